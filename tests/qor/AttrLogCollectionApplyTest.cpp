// Collections of the containers over the attribute log, inbound: member
// records applied to a replica (created, confirmed, re-created, removed),
// answered, refused with the replica left as it was, envelopes of other
// versions, transactions; a whole model mirrored, a reconnect that brings a
// replica to the source's state, and a peer that may not write.
#include "AttrLogCollectionFixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace AttrLogTest;
using Out = Kel::NboAttrLog::Out;
using Kel::String8;

// A source cell mounted on the link, two descriptors outside it announced,
// and the replica cell on the other end; records are crafted on the source's
// log as a peer would write them.
struct Replica : ::testing::Test {
    ChipWorld w;
    Ptr<Q::CellConfig> cell = Q::cellConfigFactory("cell0");
    Ptr<SmbusVand::VandDesc> vand2 = new SmbusVand::VandDesc(
        "vd2", w.dev, Hardware::PlexaAccelId(4), Hardware::SmbusId(5), Hardware::SmbusDeviceId(0x51),
        Hardware::SmbusAddrSize::twoBytes, true, Hardware::SmbusDelay::delay0us,
        Hardware::SmbusDelay::delay1ms, false, Hardware::SmbusTimeout::timeout1s,
        Hardware::PlexaAgentId(6));
    Ptr<Q::CellConfig> rep;
    EntityId cellId;
    static constexpr EntityId memberA{0x7001, 0x55};
    static constexpr EntityId memberB{0x7003, 0x55};

    void SetUp() override {
        w.announce(w.vand);
        w.announce(vand2);
        w.announce(cell);
        settle(w.link);
        cellId = w.idOf(*cell);
        rep = w.replicaOf<Q::CellConfig>(*cell);
        ASSERT_TRUE(rep);
        ASSERT_TRUE(w.link.refused.empty()) << w.link.refused.front();
    }

    std::uint64_t idOf(Kel::Entity const& e) const { return w.idOf(e).value(); }
    Kel::StreamAdapter* replicaAdapter(EntityId id) const { return w.link.b.d->reactor(id); }

    void send(std::function<void(Out&)> const& write) {
        write(*w.link.a.out);
        w.link.deliver();
    }
    void config(std::string const& name, std::uint64_t vand, EntityId member) {
        send([&](Out& o) {
            collectionRecord(o, cellId, 258, 151,
                             [&](Out& v) { v << String8(name) << static_cast<unsigned long long>(vand) << member; });
        });
    }
    void marker(AttributeId attr, std::uint32_t type) {
        send([&](Out& o) { o.transactionMarkerIs(cellId, attr, type, 0); });
    }
    std::size_t sentBack() const { return w.link.b.out->committed(); }
};

TEST_F(Replica, AnInstantiationOfAnAbsentNameCreatesTheMemberAndBindsItsAdapter) {
    config("x", idOf(*w.vand), memberA);
    ASSERT_TRUE(w.link.refused.empty()) << w.link.refused.front();
    Ptr<Q::QorConfig> x = rep->qorConfig("x");
    ASSERT_TRUE(x);
    EXPECT_EQ(x->vandDesc().ptr(),
              static_cast<Hardware::VandDesc*>(w.replicaOf<SmbusVand::VandDesc>(*w.vand).ptr()));
    EXPECT_EQ(x->parent(), rep.ptr());
    Kel::StreamAdapter* child = replicaAdapter(memberA);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->kelNotifierEntity().ptr(), x.ptr());
    EXPECT_EQ(sentBack(), 0u) << "nothing is written back";

    // The member's own records now reach it.
    send([&](Out& o) {
        writeRecord(o, memberA, 262, 0, 4, [](Out& v) { v << 777u; });
    });
    EXPECT_EQ(x->rngBytes(), 777u);
}

TEST_F(Replica, TheSameInstantiationAgainKeepsTheMemberAndConfirmsIt) {
    config("x", idOf(*w.vand), memberA);
    Ptr<Q::QorConfig> x = rep->qorConfig("x");
    marker(258, 0);
    Kel::StreamAdapter* child = replicaAdapter(memberA);
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->kel_bitSet().test(Bits::transactionMark)) << "marked by the begin marker";
    config("x", idOf(*w.vand), memberA);
    EXPECT_EQ(rep->qorConfig("x").ptr(), x.ptr()) << "the same object";
    EXPECT_FALSE(child->kel_bitSet().test(Bits::transactionMark)) << "confirmed";
    marker(258, 2);
    EXPECT_EQ(rep->qorConfig("x").ptr(), x.ptr()) << "a confirmed member stays";
    EXPECT_EQ(sentBack(), 0u);
    EXPECT_TRUE(w.link.refused.empty()) << w.link.refused.front();
}

TEST_F(Replica, AnInstantiationWithAnotherDescriptorMakesTheMemberAnew) {
    config("x", idOf(*w.vand), memberA);
    Ptr<Q::QorConfig> old = rep->qorConfig("x");
    config("x", idOf(*vand2), memberB);
    ASSERT_TRUE(w.link.refused.empty()) << w.link.refused.front();
    Ptr<Q::QorConfig> x = rep->qorConfig("x");
    ASSERT_TRUE(x);
    EXPECT_NE(x.ptr(), old.ptr());
    EXPECT_EQ(x->vandDesc().ptr(),
              static_cast<Hardware::VandDesc*>(w.replicaOf<SmbusVand::VandDesc>(*vand2).ptr()));
    EXPECT_EQ(old->parent(), nullptr) << "the old member left the cell";
    ASSERT_TRUE(replicaAdapter(memberB));
    EXPECT_EQ(replicaAdapter(memberB)->kelNotifierEntity().ptr(), x.ptr());
    EXPECT_FALSE(replicaAdapter(memberA)) << "the old member's adapter left the log";
    EXPECT_EQ(sentBack(), 0u);
}

TEST_F(Replica, ARemovalOfAnAbsentNameChangesNothing) {
    config("x", 0, memberA);
    send([&](Out& o) { collectionRecord(o, cellId, -258, 0, [](Out& v) { v << String8("nope"); }); });
    EXPECT_TRUE(w.link.refused.empty()) << w.link.refused.front();
    EXPECT_EQ(rep->qorConfigCount(), 1u);
    EXPECT_EQ(sentBack(), 0u);

    send([&](Out& o) { collectionRecord(o, cellId, -258, 0, [](Out& v) { v << String8("x"); }); });
    EXPECT_EQ(rep->qorConfigCount(), 0u);
    EXPECT_FALSE(replicaAdapter(memberA));
    EXPECT_EQ(sentBack(), 0u) << "an applied removal is not echoed";
}

TEST_F(Replica, ADescriptorInstantiationCarriesTheTwelveArguments) {
    send([&](Out& o) {
        collectionRecord(o, cellId, 259, 151, [&](Out& v) {
            v << String8("vdx") << static_cast<unsigned long long>(idOf(*w.dev)) << std::uint8_t{9}
              << std::uint8_t{10} << std::uint8_t{0x52} << 2u << true << 50u << 100u << true << 25u
              << std::uint8_t{7} << memberA;
        });
    });
    ASSERT_TRUE(w.link.refused.empty()) << w.link.refused.front();
    Ptr<SmbusVand::VandDesc> d = rep->vandDesc("vdx");
    ASSERT_TRUE(d);
    EXPECT_EQ(nameOf(d->device().ptr()), "bus0");
    EXPECT_EQ(d->plexaAccelId(), Hardware::PlexaAccelId(9));
    EXPECT_EQ(d->busId(), Hardware::SmbusId(10));
    EXPECT_EQ(d->deviceId(), Hardware::SmbusDeviceId(0x52));
    EXPECT_EQ(d->addrSize(), Hardware::SmbusAddrSize::twoBytes);
    EXPECT_TRUE(d->writeNoStopReadCurrent());
    EXPECT_EQ(d->writeDelay(), Hardware::SmbusDelay::delay50us);
    EXPECT_EQ(d->readDelay(), Hardware::SmbusDelay::delay100us);
    EXPECT_TRUE(d->bug30005ExtraDelays());
    EXPECT_EQ(d->busTimeout(), Hardware::SmbusTimeout::timeout25ms);
    EXPECT_EQ(d->smbusAgentId(), Hardware::PlexaAgentId(7));
    ASSERT_TRUE(replicaAdapter(memberA));
    EXPECT_EQ(replicaAdapter(memberA)->kelNotifierEntity().ptr(), d.ptr());
}

// Records the replica refuses, each leaving it as it was: the member x
// (descriptor vd0) stays, no other appears, nothing is sent back.
struct Refusal {
    std::string name;
    AttributeId attr;
    std::function<void(Out&, Replica&)> payload;
    std::string message;
};
void PrintTo(Refusal const& c, std::ostream* os) { *os << c.name; }

class Refused : public Replica, public ::testing::WithParamInterface<Refusal> {};

void vandArgs(Out& v, Replica& r, std::uint8_t accel, std::uint8_t bus) {
    v << String8("vdx") << static_cast<unsigned long long>(r.idOf(*r.w.dev)) << accel << bus
      << std::uint8_t{0x52} << 1u << false << 10u << 10u << false << 35u << std::uint8_t{1};
}

TEST_P(Refused, TheReplicaStaysAsItWas) {
    config("x", idOf(*w.vand), memberA);
    Ptr<Q::QorConfig> x = rep->qorConfig("x");
    ASSERT_TRUE(w.link.refused.empty()) << w.link.refused.front();
    std::size_t const adapters = w.link.b.d->reactors();
    Refusal const& c = GetParam();
    send([&](Out& o) {
        collectionRecord(o, cellId, c.attr, c.attr > 0 ? 151 : 0, [&](Out& v) { c.payload(v, *this); });
    });
    ASSERT_EQ(w.link.refused.size(), 1u);
    EXPECT_NE(w.link.refused[0].find(c.message), std::string::npos) << w.link.refused[0];
    EXPECT_EQ(keysOf(rep->qorConfigCollection()), std::vector<std::string>{"x"});
    EXPECT_EQ(rep->qorConfig("x").ptr(), x.ptr());
    EXPECT_EQ(x->vandDesc().ptr(),
              static_cast<Hardware::VandDesc*>(w.replicaOf<SmbusVand::VandDesc>(*w.vand).ptr()));
    EXPECT_EQ(rep->vandDescCount(), 0u);
    EXPECT_EQ(w.link.b.d->reactors(), adapters);
    EXPECT_EQ(sentBack(), 0u);
    EXPECT_FALSE(rep->kelNboAttrLogSa(Ptr<Out const>(w.link.b.out.ptr()))->kel_bitSet().test(Bits::applyingUpdate));
}

INSTANTIATE_TEST_SUITE_P(
    Records, Refused,
    ::testing::Values(
        Refusal{"plexaAccelIdAbove7f", 259,
                [](Out& v, Replica& r) { vandArgs(v, r, 0x80, 1), v << Replica::memberB; },
                "PlexaAccelId::value > 0x7f not allowed"},
        Refusal{"busIdAbove7f", 259,
                [](Out& v, Replica& r) { vandArgs(v, r, 1, 0x80), v << Replica::memberB; },
                "SmbusId::value > 0x7f not allowed"},
        Refusal{"unknownDevice", 259,
                [](Out& v, Replica& r) {
                    v << String8("vdx") << 0x12345677ull << std::uint8_t{1};
                    (void)r;
                },
                "unknown entity id"},
        Refusal{"descriptorOfAnotherType", 258,
                [](Out& v, Replica& r) {
                    v << String8("x") << static_cast<unsigned long long>(r.idOf(*r.w.dev)) << Replica::memberB;
                },
                "Entity is the wrong type"},
        Refusal{"memberIdOfTheCellItself", 258,
                [](Out& v, Replica& r) { v << String8("y") << 0ull << r.cellId; },
                "on this connection"},
        Refusal{"memberIdOfAnotherMember", 258,
                [](Out& v, Replica&) { v << String8("y") << 0ull << Replica::memberA; },
                "on this connection"},
        Refusal{"nullMemberId", 258, [](Out& v, Replica&) { v << String8("y") << 0ull << EntityId(); },
                "reserved entity id"},
        Refusal{"trailingBytes", 258,
                [](Out& v, Replica&) { v << String8("y") << 0ull << Replica::memberB << std::uint8_t{0}; },
                ""},
        Refusal{"truncated", 258, [](Out& v, Replica&) { v << String8("y") << 0ull; }, ""},
        Refusal{"envelopeArgumentsEndInsideTheKnownArguments", 144,
                [](Out& v, Replica&) {
                    // Envelope of 8 bytes: the arguments end at offset 9,
                    // inside the name and the descriptor.
                    v << std::uint16_t{8} << std::uint16_t{9} << 258 << 0u << String8("y") << 0ull
                      << Replica::memberB;
                },
                "before the known arguments end"},
        Refusal{"envelopeLongerThanTheRecord", 144,
                [](Out& v, Replica&) { v << std::uint16_t{400} << std::uint16_t{0} << 258; }, ""},
        Refusal{"envelopeWithoutKnownCandidate", 144,
                [](Out& v, Replica&) { v << std::uint16_t{8} << std::uint16_t{0} << 300 << 0u; },
                "unknown attribute 144"}),
    [](auto const& info) { return info.param.name; });

TEST_F(Replica, AnEnvelopeNamesTheAttributeByItsFirstKnownCandidate) {
    // Candidates 300 and 258; the arguments end 4 bytes after the known
    // ones (an argument of a newer version, skipped).
    send([&](Out& o) {
        collectionRecord(o, cellId, 144, 0, [&](Out& v) {
            std::uint16_t const envelope = 12;
            std::uint16_t const argsEnd = envelope + 4 + (1 + 1) + 8 + 4;
            v << envelope << argsEnd << 300 << 258 << 0u << String8("e") << 0ull << 0xabcdef01u << memberA;
        });
    });
    ASSERT_TRUE(w.link.refused.empty()) << w.link.refused.front();
    ASSERT_TRUE(rep->qorConfig("e"));
    EXPECT_FALSE(rep->qorConfig("e")->vandDesc());
    EXPECT_EQ(replicaAdapter(memberA)->kelNotifierEntity().ptr(), rep->qorConfig("e").ptr());

    send([&](Out& o) {
        collectionRecord(o, cellId, -144, 0, [&](Out& v) {
            v << std::uint16_t{8} << std::uint16_t{0} << -258 << String8("e");
        });
    });
    ASSERT_TRUE(w.link.refused.empty()) << w.link.refused.front();
    EXPECT_FALSE(rep->qorConfig("e"));
}

// --- answers ---------------------------------------------------------------------------

struct Answer {
    std::string name;
    AttributeId attr;
    std::string key;
    What written;
};
void PrintTo(Answer const& c, std::ostream* os) { *os << c.name; }

class Answered : public ::testing::TestWithParam<Answer> {};

TEST_P(Answered, ChangeNothingAndWriteTheKeysLocalState) {
    ChipWorld w;
    Ptr<Q::CellConfig> cell = Q::cellConfigFactory("cell0");
    Ptr<Q::QorConfig> a = cell->qorConfigIs("a", nullptr).ptr();
    Ptr<CellSa> sa = Kel::ptr_cast<CellSa>(w.announce(cell));
    settle(w.link);
    std::size_t const from = w.link.tap.sent.size();
    Answer const& c = GetParam();
    Ptr<Kel::NboAttrLog::In> in = recordsIn([&](Out& o) {
        collectionRecord(o, sa->entityId(), c.attr, c.attr > 0 ? 151 : 0, [&](Out& v) {
            v << String8(c.key);
            if (c.attr > 0) v << 0ull << Replica::memberA;
        });
    });
    sa->handleAttrDeserialization(c.attr, 0, 0, in);
    EXPECT_EQ(keysOf(cell->qorConfigCollection()), std::vector<std::string>{"a"});
    EXPECT_EQ(cell->qorConfig("a").ptr(), a.ptr());
    w.link.deliver();
    auto sent = collectionRecords(w.link.tap, sa->entityId(), from);
    ASSERT_EQ(sent.size(), 1u) << describe(sent);
    EXPECT_EQ(sent[0].what, c.written);
    EXPECT_EQ(sent[0].key, c.key);
}

INSTANTIATE_TEST_SUITE_P(
    Records, Answered,
    ::testing::Values(Answer{"instantiationOfAPresentKey", 258, "a", What::instantiation},
                      Answer{"instantiationOfAnAbsentKey", 258, "ghost", What::removal},
                      Answer{"removalOfAPresentKey", -258, "a", What::instantiation},
                      Answer{"removalOfAnAbsentKey", -258, "ghost", What::removal}),
    [](auto const& info) { return info.param.name; });

// --- transactions -----------------------------------------------------------------------

TEST(Transactions, AReSendOfSomeMembersDeletesTheOthersWithoutARemovalRecord) {
    ChipWorld w;
    Ptr<Q::CellConfig> cell = Q::cellConfigFactory("cell0");
    for (char const* n : {"a", "b", "c"}) cell->qorConfigIs(n, nullptr);
    Ptr<CellSa> sa = Kel::ptr_cast<CellSa>(w.announce(cell));
    settle(w.link);
    Ptr<Q::CellConfig> rep = w.replicaOf<Q::CellConfig>(*cell);
    ASSERT_TRUE(rep);
    ASSERT_EQ(rep->qorConfigCount(), 3u);
    Ptr<Q::QorConfig> a = rep->qorConfig("a");

    // c goes while the source's adapter is not listening; a full re-send
    // follows.
    sa->kel_bitSetIs(Bits(sa->kel_bitSet().value() | Bits::suspended));
    cell->qorConfigDel("c");
    sa->kel_bitSetIs(Bits(sa->kel_bitSet().value() & ~Bits::suspended));
    EXPECT_EQ(w.link.a.out->committed(), 0u);
    w.link.a.d->createFlowOut(sa, {}, false, 0);
    settle(w.link);
    EXPECT_EQ(keysOf(rep->qorConfigCollection()), keysOf(cell->qorConfigCollection()));
    EXPECT_EQ(rep->qorConfigCount(), 2u);
    EXPECT_EQ(rep->qorConfig("a").ptr(), a.ptr()) << "the members kept are the same objects";
    EXPECT_EQ(w.link.b.out->committed(), 0u) << "the deletion is not sent back";
    EXPECT_TRUE(w.link.refused.empty()) << w.link.refused.front();
}

struct MarkerWorld : Replica {
    // x and y bound to the replica's log, z made on the replica alone.
    void SetUp() override {
        Replica::SetUp();
        config("x", 0, memberA);
        config("y", 0, memberB);
        // The replica's writer refuses to send it (a read-only proxy).
        rep->qorConfigIs("z", nullptr);
        ASSERT_EQ(rep->qorConfigCount(), 3u);
        ASSERT_EQ(sentBack(), 0u);
    }
    Kel::StreamAdapter& child(EntityId id) { return *replicaAdapter(id); }
};

TEST_F(MarkerWorld, AnEndMarkerAloneDeletesMarkedMembersAndThoseWithoutAnAdapter) {
    Kel::StreamAdapter& y = child(memberB);
    y.kel_bitSetIs(Bits(y.kel_bitSet().value() | Bits::transactionMark));
    marker(258, 2);
    EXPECT_EQ(keysOf(rep->qorConfigCollection()), std::vector<std::string>{"x"});
    EXPECT_EQ(sentBack(), 0u);
    EXPECT_TRUE(w.link.refused.empty()) << w.link.refused.front();
}

TEST_F(MarkerWorld, AnAbortMarkerChangesNoMember) {
    marker(258, 0);
    marker(258, 1);
    EXPECT_EQ(rep->qorConfigCount(), 3u);
    EXPECT_TRUE(child(memberA).kel_bitSet().test(Bits::transactionMark)) << "the marks stay";
}

TEST_F(MarkerWorld, MarkersOfAnotherAttributeTouchNoMember) {
    for (std::uint32_t type : {0u, 2u}) marker(6, type);
    for (std::uint32_t type : {0u, 2u}) marker(259, type);
    EXPECT_EQ(rep->qorConfigCount(), 3u);
    EXPECT_FALSE(child(memberA).kel_bitSet().test(Bits::transactionMark));
    EXPECT_TRUE(w.link.refused.empty()) << w.link.refused.front();
}

TEST(Transactions, ADirectoryEndMarkerDeletesOnlyTheEntriesMarkedBefore) {
    ChipWorld w;
    Ptr<Q::CellStatus> cell = Q::cellStatusFactory("st");
    for (char const* n : {"p", "q"}) cell->qorStatusIs(n);
    Ptr<Q::AllStatusDir> dir = Q::allStatusDirFactory("statuses");
    for (char const* n : {"p", "q"}) dir->qorStatusIs(cell->qorStatus(n));
    w.announce(cell);
    Ptr<Kel::StreamAdapter> sa = w.announce(dir);
    settle(w.link);
    Ptr<Q::AllStatusDir> rep = w.replicaOf<Q::AllStatusDir>(*dir);
    ASSERT_TRUE(rep);
    ASSERT_EQ(rep->qorStatusCount(), 2u);
    rep->qorStatusCollection().find("p")->kelMarkedForDeletionIs(true);
    w.link.a.out->transactionMarkerIs(sa->entityId(), 258, 2, 0);
    w.link.deliver();
    EXPECT_EQ(keysOf(rep->qorStatusCollection()), std::vector<std::string>{"q"});
    EXPECT_TRUE(w.replicaOf<Q::CellStatus>(*cell)->qorStatus("p")) << "the member itself stays";

    // A begin marker marks every entry; each one re-sent is confirmed.
    w.link.a.out->transactionMarkerIs(sa->entityId(), 258, 0, 0);
    w.link.deliver();
    EXPECT_TRUE(rep->qorStatusCollection().find("q")->kelMarkedForDeletion());
    dir->qorStatusDel("q");
    dir->qorStatusIs(cell->qorStatus("q"));
    w.link.deliver();
    EXPECT_FALSE(rep->qorStatusCollection().find("q")->kelMarkedForDeletion());
    EXPECT_TRUE(w.link.refused.empty()) << w.link.refused.front();
}

// --- a whole model -------------------------------------------------------------------------

// A pair of logs whose replica end binds re-announced roots.
struct HostedLink {
    explicit HostedLink(ReplicaHost& host) { link.b.d->hostIs(&host); }
    ~HostedLink() {
        link.b.d->hostIs(nullptr);
        link.a.d->clear();
        link.b.d->clear();
    }
    Link link;
    void mount(Model const& m) {
        for (auto const& e : m.roots()) {
            link.a.d->announceIs(e, Bits(Bits::notificationsOn | Bits::flowControlled), 0, nullptr);
        }
        settle(link);
    }
};

TEST(MirroredModel, IsMirroredMemberByMemberAndFollowsItsChanges) {
    Model m;
    ReplicaHost host;
    HostedLink l(host);
    l.mount(m);
    ASSERT_TRUE(l.link.refused.empty()) << l.link.refused.front();
    Mirrored r = replicasIn(*host.dir);
    expectMirrored(m, r);
    EXPECT_EQ(nameOf(r.cell->qorConfig("chip1")->reset().ptr()), "reset0")
        << "what the members refer to outside the cell came first";
    EXPECT_TRUE(host.dir->entity("smbus0")) << "the descriptors' device too";

    // Changes from now on: a member added (with a new descriptor), one
    // removed, scalars of members, the listings.
    Ptr<SmbusVand::VandDesc> v3 = m.cell->newVandDesc(
        "vand3", m.dev, Hardware::PlexaAccelId(9), Hardware::SmbusId(1), Hardware::SmbusDeviceId(0x40),
        Hardware::SmbusAddrSize::twoBytes, true, Hardware::SmbusDelay::delay0us,
        Hardware::SmbusDelay::delay0us, false, Hardware::SmbusTimeout::timeout100ms,
        Hardware::PlexaAgentId(2));
    m.cell->vandDescNotify("vand3");
    Ptr<Q::QorConfig> c3 = m.cell->qorConfigIs("chip3", v3).ptr();
    c3->rngBytesIs(99);
    m.configs->qorConfigIs(c3);
    m.configs->qorConfigDel("chip0");
    m.cell->qorConfigDel("chip0");
    m.cell->qorConfig("chip2")->maxRngVerifyFailIs(9);
    m.status->qorStatus("chip2")->cmdFailsInc(4);
    m.statuses->qorStatusDel("chip1");
    settle(l.link);
    ASSERT_TRUE(l.link.refused.empty()) << l.link.refused.front();
    expectMirrored(m, r);
}

TEST(MirroredModel, AfterAReconnectTheReplicaIsTheSourcesStateWithTheSameObjects) {
    Model m;
    ReplicaHost host;
    Mirrored r;
    std::uint32_t told = 0;
    std::uint32_t toldOther = 0;
    struct Counter : Q::QorConfig::Notifiee {
        std::uint32_t* rng;
        std::uint32_t* other;
        void onRngBytes() override { ++*rng; }
        void onMaxResponseSize() override { ++*other; }
        void onHasBoardMac() override { ++*other; }
    };
    Ptr<Counter> counter = new Counter();
    counter->rng = &told;
    counter->other = &toldOther;
    {
        HostedLink first(host);
        first.mount(m);
        r = replicasIn(*host.dir);
        expectMirrored(m, r);
        counter->isRegisteredNotifieeIs(true);
        counter->notifierIs(Ptr<Kel::PtrInterface const>(r.cell->qorConfig("chip1").ptr()));
    }
    Ptr<Q::QorConfig> chip1 = r.cell->qorConfig("chip1");
    Ptr<Q::QorConfig> chip2 = r.cell->qorConfig("chip2");

    // While the connection is down: a member goes, one comes, one changes.
    m.configs->qorConfigDel("chip0");
    m.cell->qorConfigDel("chip0");
    Ptr<Q::QorConfig> c4 = m.cell->qorConfigIs("chip4", nullptr).ptr();
    m.configs->qorConfigIs(c4);
    m.cell->qorConfig("chip1")->rngBytesIs(4096);
    m.statuses->qorStatusDel("chip2");
    m.status->qorStatusDel("chip2");

    HostedLink second(host);
    second.mount(m);
    ASSERT_TRUE(second.link.refused.empty()) << second.link.refused.front();
    Mirrored again = replicasIn(*host.dir);
    EXPECT_EQ(again.cell.ptr(), r.cell.ptr()) << "the roots bind by type and name";
    EXPECT_EQ(again.configs.ptr(), r.configs.ptr());
    expectMirrored(m, again);
    EXPECT_EQ(r.cell->qorConfig("chip1").ptr(), chip1.ptr()) << "members kept are the same objects";
    EXPECT_EQ(r.cell->qorConfig("chip2").ptr(), chip2.ptr());
    EXPECT_FALSE(r.cell->qorConfig("chip0"));
    EXPECT_TRUE(r.cell->qorConfig("chip4"));
    EXPECT_EQ(told, 1u) << "the reactor is told of what changed";
    EXPECT_EQ(toldOther, 0u) << "and of nothing else";
    counter->notifierIs(Ptr<Kel::PtrInterface const>());
}

// --- a peer that may not write ---------------------------------------------------------------

struct ReadOnlyPeer : ::testing::Test {
    ChipWorld w;
    Ptr<Q::CellConfig> cell = Q::cellConfigFactory("cell0");
    Ptr<Q::QorConfig> a = cell->qorConfigIs("a", nullptr).ptr();
    Ptr<Q::QorConfig> b = cell->qorConfigIs("b", nullptr).ptr();
    EntityId cellId;
    void SetUp() override {
        w.writer = Bits(w.writer.value() | Bits::readOnlyRemote);
        w.announce(cell);
        settle(w.link);
        cellId = w.idOf(*cell);
        ASSERT_TRUE(w.link.refused.empty()) << w.link.refused.front();
    }
    void fromPeer(std::function<void(Out&)> const& write) {
        write(*w.link.b.out);
        w.link.deliverBack();
    }
    void expectUnchanged() {
        ASSERT_EQ(cell->qorConfigCount(), 2u);
        EXPECT_EQ(cell->qorConfig("a").ptr(), a.ptr());
        EXPECT_EQ(cell->qorConfig("b").ptr(), b.ptr());
        for (std::string const& e : w.link.refused) {
            EXPECT_NE(e.find("write-update from readonly proxy: "), std::string::npos) << e;
        }
    }
};

TEST_F(ReadOnlyPeer, InstantiationsAndRemovalsAreRefusedAndAnsweredWithTheSourcesState) {
    std::size_t const from = w.link.tap.sent.size();
    fromPeer([&](Out& o) {
        collectionRecord(o, cellId, 258, 151, [](Out& v) { v << String8("z") << 0ull << Replica::memberA; });
        collectionRecord(o, cellId, -258, 0, [](Out& v) { v << String8("a"); });
    });
    EXPECT_EQ(w.link.refused.size(), 2u);
    expectUnchanged();
    EXPECT_FALSE(cell->qorConfig("z"));
    w.link.deliver();
    auto answers = collectionRecords(w.link.tap, cellId, from);
    ASSERT_EQ(answers.size(), 2u) << describe(answers);
    EXPECT_EQ(answers[0].what, What::removal) << "z is not on the source";
    EXPECT_EQ(answers[0].key, "z");
    EXPECT_EQ(answers[1].what, What::instantiation) << "a is";
    EXPECT_EQ(answers[1].key, "a");
}

TEST_F(ReadOnlyPeer, ACraftedPairOfMarkersDeletesNothing) {
    fromPeer([&](Out& o) {
        o.transactionMarkerIs(cellId, 258, 0, 0);
        o.transactionMarkerIs(cellId, 258, 2, 0);
    });
    EXPECT_EQ(w.link.refused.size(), 2u);
    expectUnchanged();
}

} // namespace
