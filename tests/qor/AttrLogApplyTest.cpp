// Inbound records of the chip adapters (applied to the entity, or answered
// with its current value), the refusals and the sync-mode record; the
// adapters' lifecycle with their companion reactors; the containers'
// isNondestructing and orphan records. A peer's isNondestructing is never
// applied.
#include "AttrLogFixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace AttrLogTest;
using ConfigSa = Q::QorConfig::KelNboAttrLogSa;
constexpr EntityId five{5, 0};

// Counts the changes of rngBytes it is told.
class RngWatcher : public Q::QorConfig::Notifiee {
  public:
    static Ptr<RngWatcher> watcherNew(Q::QorConfig* c) {
        Ptr<RngWatcher> w = new RngWatcher();
        w->isRegisteredNotifieeIs(true);
        w->notifierIs(Ptr<Kel::PtrInterface const>(c));
        return w;
    }
    void onRngBytes() override { ++calls; }
    int calls = 0;
};

struct Inbound : ::testing::Test {
    ChipWorld w;
    Bits const writer{Bits::notificationsOn | Bits::flowControlled};
    Ptr<ConfigSa> sa;

    void SetUp() override { sa = w.bareAdapter(*w.cfg, writer, five); }

    // A record from the peer for the source's adapter, applied there; only
    // its refusals are kept (the peer does not know this bare adapter's
    // entity, and refuses what it writes).
    template <class F>
    void fromPeer(AttributeId attr, std::uint8_t lf, std::uint32_t pl, F&& values) {
        w.link.refused.clear();
        writeRecord(*w.link.b.out, five, attr, lf, pl, values);
        w.link.deliverBack();
    }
    std::vector<Sent> sentNow() {
        std::size_t from = w.link.tap.sent.size();
        w.link.deliver();
        return w.link.sentFor(five, from);
    }
};

// Without another reactor the application runs no notification loop at
// all (the companion reactor wants no calls meanwhile); with one, the loop
// calls both. Either way no echo, and the companion reactor writes the next
// change of this side's own.
TEST_F(Inbound, AnAppliedValueTellsTheReactorsAndIsNotEchoedTheNextChangeIs) {
    for (bool const watched : {true, false}) {
        SCOPED_TRACE(watched ? "another reactor watches" : "nobody else watches");
        Ptr<RngWatcher> watcher = watched ? RngWatcher::watcherNew(w.cfg.ptr()) : nullptr;
        std::uint32_t const v = watched ? 640u : 641u;
        fromPeer(262, 0, 4, [&](Out& o) { o << v; });
        EXPECT_TRUE(w.link.refused.empty()) << w.link.refused.front();
        EXPECT_EQ(w.cfg->rngBytes(), v);
        if (watcher) {
            EXPECT_EQ(watcher->calls, 1);
        }
        EXPECT_EQ(w.link.a.out->committed(), 0u) << "not written back";
        EXPECT_FALSE(sa->kel_bitSet().test(Bits::applyingUpdate));
        w.cfg->rngBytesIs(v + 100);
        auto sent = sentNow();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].payload.u32(), v + 100);
    }
}

TEST_F(Inbound, AnAnsweredRecordLeavesTheEntityAndWritesItsCurrentValue) {
    w.cfg->rngBytesIs(70);
    sentNow();
    Ptr<In> in = recordsIn([](Out& o) { writeRecord(o, five, 262, 0, 4, [](Out& v) { v << 999u; }); });
    sa->handleAttrDeserialization(262, 0, 0, in);
    EXPECT_EQ(w.cfg->rngBytes(), 70u);
    EXPECT_EQ(in->remaining(), 0u) << "the value was read";
    auto sent = sentNow();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].h.attrId, 262);
    EXPECT_EQ(sent[0].payload.u32(), 70u);
}

TEST_F(Inbound, AReferenceOfIdZeroClearsItAndSetsTheMessageChannelMode) {
    w.announce(w.gpoA);
    w.cfg->resetIs(w.gpoA);
    sentNow();
    Ptr<Kel::MsgChannel::Constrainer::KelEntry> channel = new Kel::MsgChannel::Constrainer::KelEntry();
    sa->msgChannelIs(channel.ptr());
    fromPeer(259, 1, 0, [](Out& o) { o << 0ull; });
    EXPECT_TRUE(w.link.refused.empty()) << w.link.refused.front();
    EXPECT_FALSE(w.cfg->reset());
    EXPECT_EQ(channel->mode(), 1u);
    sa->msgChannelIs(nullptr);
}

TEST_F(Inbound, SecondsAndFlagsAreApplied) {
    fromPeer(273, 1, 0, [](Out& o) { o << -0.0; });
    fromPeer(261, 0, 1, [](Out& o) { o << true; });
    EXPECT_TRUE(w.link.refused.empty()) << w.link.refused.front();
    EXPECT_TRUE(std::signbit(w.cfg->resetWait()));
    EXPECT_EQ(w.cfg->resetWait(), 0.0);
    EXPECT_TRUE(w.cfg->hasBoardMac());
}

// Whether an object outlives its references is this process's business: a
// peer's isNondestructing changes nothing here, in either direction. Sent to
// the entity's source (as here: this side announced it) it is refused, so
// that the writer learns it; answered, it is told this side's state. (A
// replica takes its source's without a word: Containers below.)
TEST_F(Inbound, APeersIsNondestructingChangesNothingAndTheSourceRefusesIt) {
    class Told : public Q::QorConfig::Notifiee {
      public:
        void onIsNondestructing() override { ++calls; }
        int calls = 0;
    };
    Ptr<Told> told = new Told();
    told->isRegisteredNotifieeIs(true);
    told->notifierIs(Ptr<Kel::PtrInterface const>(w.cfg.ptr()));
    for (bool const mine : {false, true}) {
        SCOPED_TRACE(mine ? "pinned here" : "not pinned here");
        w.cfg->isNondestructingIs(mine);
        sentNow();
        told->calls = 0;
        fromPeer(6, 0, 1, [&](Out& o) { o << !mine; });
        ASSERT_EQ(w.link.refused.size(), 1u);
        EXPECT_EQ(w.link.refused[0], "isNondestructing of /chip0 is this process's own: a peer cannot change it");
        EXPECT_EQ(w.cfg->isNondestructing(), mine);
        EXPECT_EQ(told->calls, 0);
        EXPECT_EQ(w.link.a.out->committed(), 0u);
        EXPECT_FALSE(sa->kel_bitSet().test(Bits::applyingUpdate));

        Ptr<In> in = recordsIn([&](Out& o) { writeRecord(o, five, 6, 0, 1, [&](Out& v) { v << !mine; }); });
        sa->handleAttrDeserialization(6, 0, 0, in);
        EXPECT_EQ(w.cfg->isNondestructing(), mine);
        auto sent = sentNow();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].h.attrId, 6);
        EXPECT_EQ(sent[0].payload.boolean(), mine);
    }
    w.cfg->isNondestructingIs(false);
}

// Records the adapter refuses; nothing of them is applied.
struct BadRecord {
    std::string name;
    AttributeId attr;
    std::uint8_t lengthFlag;
    std::uint32_t payloadLength;
    std::vector<std::uint8_t> bytes;
    std::string refusal; // the start of the refusal's text
};
void PrintTo(BadRecord const& c, std::ostream* os) { *os << c.name; }

class InboundRefusal : public Inbound, public ::testing::WithParamInterface<BadRecord> {};

TEST_P(InboundRefusal, NothingIsApplied) {
    BadRecord const& r = GetParam();
    Ptr<RngWatcher> watcher = RngWatcher::watcherNew(w.cfg.ptr());
    fromPeer(r.attr, r.lengthFlag, r.payloadLength, [&](Out& o) {
        for (std::uint8_t b : r.bytes) o << b;
    });
    ASSERT_EQ(w.link.refused.size(), 1u);
    EXPECT_EQ(w.link.refused[0].substr(0, r.refusal.size()), r.refusal);
    EXPECT_EQ(w.cfg->rngBytes(), 64u);
    EXPECT_FALSE(w.cfg->hasBoardMac());
    EXPECT_EQ(watcher->calls, 0);
    EXPECT_FALSE(sa->kel_bitSet().test(Bits::applyingUpdate));
    EXPECT_EQ(w.link.a.out->committed(), 0u);
}

// A refusal in the middle of an application leaves the companion reactor
// wanting calls: the next change of this side's own goes out.
TEST_P(InboundRefusal, TheNextChangeHereIsStillWritten) {
    BadRecord const& r = GetParam();
    fromPeer(r.attr, r.lengthFlag, r.payloadLength, [&](Out& o) {
        for (std::uint8_t b : r.bytes) o << b;
    });
    ASSERT_EQ(w.link.refused.size(), 1u);
    w.cfg->rngBytesIs(66);
    auto sent = sentNow();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].h.attrId, 262);
    EXPECT_EQ(sent[0].payload.u32(), 66u);
}

INSTANTIATE_TEST_SUITE_P(
    Records, InboundRefusal,
    ::testing::Values(
        BadRecord{"trailingByte", 262, 1, 0, {0, 0, 0, 9, 1}, ""},
        BadRecord{"truncated", 262, 1, 0, {0, 0}, ""},
        BadRecord{"boolOfTwo", 261, 0, 1, {2}, ""},
        BadRecord{"isNondestructingOfTwoBytes", 6, 1, 0, {1, 0}, ""},
        BadRecord{"constant", 276, 1, 0, {}, "unknown attribute 276 for Hardware::Qor::QorConfig /chip0"},
        BadRecord{"constructorArgument", 258, 1, 0, {}, "unknown attribute 258"},
        BadRecord{"unknownId", 300, 1, 0, {}, "unknown attribute 300"},
        BadRecord{"unknownEntity", 259, 1, 0, {0, 0, 0, 0, 0, 0, 0, 99}, ""}),
    [](auto const& info) { return info.param.name; });

TEST_F(Inbound, AReadOnlyRemoteRefusesTheWriteAndAnswersWithTheCurrentValue) {
    sa->kel_bitSetIs(Bits(writer.value() | Bits::readOnlyRemote));
    w.link.a.out->peerNameIs("mirror");
    fromPeer(262, 0, 4, [](Out& o) { o << 1234u; });
    ASSERT_EQ(w.link.refused.size(), 1u);
    EXPECT_EQ(w.link.refused[0], "write-update from readonly proxy: /chip0 peerName: mirror");
    EXPECT_EQ(w.cfg->rngBytes(), 64u);
    EXPECT_FALSE(sa->kel_bitSet().test(Bits::applyingUpdate));
    auto sent = sentNow();
    ASSERT_EQ(sent.size(), 1u) << "the peer is told the value that stands";
    EXPECT_EQ(sent[0].payload.u32(), 64u);
}

TEST_F(Inbound, ANestedApplicationIsRefusedAndLeavesTheOuterMark) {
    sa->kel_bitSetIs(Bits(writer.value() | Bits::applyingUpdate));
    try {
        sa->handleAttrDeserialization(262, 0, 0, nullptr);
        FAIL() << "not refused";
    } catch (Kel::InternalException const& e) {
        EXPECT_EQ(std::string(e.what()), "entity reactor is already active");
    }
    EXPECT_TRUE(sa->kel_bitSet().test(Bits::applyingUpdate));
}

TEST_F(Inbound, WithoutAnyInputNothingIsRead) {
    Ptr<Kel::NboAttrLog::Out> nolog;
    sa->doRemountSelf(nolog);
    EXPECT_NO_THROW(sa->handleAttrDeserialization(262, 0, 0, nullptr));
    EXPECT_FALSE(sa->kel_bitSet().test(Bits::applyingUpdate));
}

TEST(SyncMode, ReachesEveryAdapterOfTheEntityUnderAProcessWideIdOnly) {
    ChipWorld w;
    LogEnd other;
    Bits bits(Bits::notificationsOn);
    for (EntityId id : {EntityId{7, 0}, EntityId{8, 0}}) {
        SCOPED_TRACE(id.low);
        Ptr<Q::QorConfig> cfg = new Q::QorConfig(Kel::Name("c" + std::to_string(id.low)), nullptr);
        auto here = w.bareAdapter(*cfg, bits, id);
        auto there = Kel::ptr_cast<ConfigSa>(
            Ptr<Kel::Entity::KelNboAttrLogSa>(cfg->kelNboAttrLogSaIs(bits, 0, other.out, nullptr)));
        other.d->reactorIs(id, there);
        writeRecord(*w.link.b.out, id, 135, 0, 4, [](Out& o) { o << 2u; });
        w.link.deliverBack();
        bool const unified = id.low & 1u;
        EXPECT_EQ(here->syncMode(), unified ? 2u : 0u);
        EXPECT_EQ(there->syncMode(), unified ? 2u : 0u);
        EXPECT_FALSE(here->kel_bitSet().test(Bits::syncModeChanging));
        EXPECT_FALSE(there->kel_bitSet().test(Bits::syncModeChanging));
        other.d->reactorDel(id);
        w.link.a.d->reactorDel(id);
    }
    EXPECT_TRUE(w.link.refused.empty()) << w.link.refused.front();
}

// --- lifecycle --------------------------------------------------------------------------

struct Lifecycle : ::testing::Test {
    ChipWorld w;
    Bits const bits{Bits::notificationsOn};
    std::size_t reactors() const { return Q::QorConfig::notifieeListOf(*w.cfg).size(); }
    Ptr<ConfigSa> adapterIs(Bits b) {
        return Kel::ptr_cast<ConfigSa>(Ptr<Kel::Entity::KelNboAttrLogSa>(
            w.cfg->kelNboAttrLogSaIs(b, 0, w.link.a.out, nullptr)));
    }
    bool writes() {
        std::uint64_t before = w.link.a.out->records();
        w.cfg->rngBytesIs(w.cfg->rngBytes() + 1);
        return w.link.a.out->records() == before + 1;
    }
};

TEST_F(Lifecycle, TheCompanionReactorStandsAtTheHeadWeakActiveWithOnlyNotificationsOn) {
    Ptr<RngWatcher> watcher = RngWatcher::watcherNew(w.cfg.ptr());
    auto refs = w.cfg->references();
    Ptr<ConfigSa> sa = adapterIs(bits);
    EXPECT_EQ(w.cfg->references(), refs + 1) << "the adapter's reference; the reactor holds none";
    auto* r = sa->kelReactorAdapter();
    ASSERT_TRUE(r);
    EXPECT_EQ(Q::QorConfig::notifieeListOf(*w.cfg).head(), r);
    EXPECT_EQ(reactors(), 2u);
    EXPECT_EQ(r->kelRawReactor(), sa.ptr());
    EXPECT_EQ(r->kel_bitSet().value(), Bits::notificationsOn);
    EXPECT_TRUE(r->hasNotificationActive());
    EXPECT_EQ(r->references(), 1u);
    EXPECT_TRUE(sa->hasNotificationActive());
    EXPECT_FALSE(sa->isRegisteredNotifiee()) << "the list holds the reactor, not the adapter";
    EXPECT_EQ(sa->notifier(), w.cfg);
}

TEST_F(Lifecycle, AskingTwiceGivesTheSameAdapterWithTheNewNotificationFlags) {
    Ptr<ConfigSa> a = adapterIs(bits);
    w.link.a.d->reactorIs(five, a);
    Ptr<ConfigSa> b = adapterIs(Bits(Bits::notificationsOn | Bits::deferAll | Bits::flowControlled));
    EXPECT_EQ(a, b);
    EXPECT_EQ(reactors(), 1u);
    EXPECT_TRUE(a->kel_bitSet().test(Bits::deferAll));
    Ptr<ConfigSa> c = adapterIs(Bits(Bits::notificationsOn | Bits::deferAll | Bits::flowControlled));
    EXPECT_EQ(a, c);
}

TEST_F(Lifecycle, ANullLogIsRefusedAndNothingIsMade) {
    try {
        w.cfg->kelNboAttrLogSaIs(bits, 0, nullptr, nullptr);
        FAIL() << "not refused";
    } catch (Kel::RangeException const& e) {
        EXPECT_EQ(std::string(e.what()), "null ValidPtr");
    }
    EXPECT_EQ(reactors(), 0u);
}

TEST_F(Lifecycle, NotificationOffLeavesTheListAndOnComesBack) {
    Ptr<ConfigSa> sa = w.bareAdapter(*w.cfg, bits, five);
    sa->hasNotificationActiveIs(false);
    EXPECT_EQ(reactors(), 0u);
    EXPECT_FALSE(sa->kelReactorAdapter()->hasNotificationActive());
    EXPECT_FALSE(writes());
    sa->hasNotificationActiveIs(true);
    EXPECT_EQ(reactors(), 1u);
    EXPECT_TRUE(writes());
}

TEST_F(Lifecycle, AZombieRoundTripSwitchesBothOffAndOnAgain) {
    Ptr<ConfigSa> sa = w.bareAdapter(*w.cfg, bits, five);
    sa->kelDoZombieReactors(true);
    EXPECT_TRUE(sa->kelMarkedForDeletion());
    EXPECT_TRUE(sa->kelReactorAdapter()->kelMarkedForDeletion());
    EXPECT_FALSE(sa->hasNotificationActive());
    EXPECT_EQ(reactors(), 0u);
    EXPECT_FALSE(writes());
    sa->kelDoZombieReactors(false);
    EXPECT_FALSE(sa->kelMarkedForDeletion());
    EXPECT_FALSE(sa->kelReactorAdapter()->kelMarkedForDeletion());
    EXPECT_TRUE(sa->hasNotificationActive());
    EXPECT_TRUE(sa->kelReactorAdapter()->hasNotificationActive());
    EXPECT_EQ(reactors(), 1u);
    EXPECT_TRUE(writes());
}

TEST_F(Lifecycle, ZeroReferencesOfTheEntitySwitchesTheReactorOff) {
    Ptr<ConfigSa> sa = w.bareAdapter(*w.cfg, bits, five);
    sa->kelReactorAdapter()->onZeroReferences();
    EXPECT_FALSE(sa->hasNotificationActive());
    EXPECT_EQ(reactors(), 0u);
    sa->hasNotificationActiveIs(true);
    EXPECT_EQ(reactors(), 1u) << "the registration was remembered";
}

TEST_F(Lifecycle, AfterTheAdapterGoesItsReactorIsDetachedAndDoesNothing) {
    Ptr<ConfigSa> sa = adapterIs(bits);
    w.link.a.d->reactorIs(five, sa);
    Ptr<ConfigSa::KelNboAttrLogSaAdapter_> r(sa->kelReactorAdapter());
    w.link.a.d->reactorDel(five);
    sa = nullptr;
    EXPECT_EQ(r->rawAdapter(), nullptr);
    EXPECT_FALSE(r->kelReactorAdapter());
    EXPECT_EQ(r->notifierRaw(), nullptr);
    EXPECT_EQ(reactors(), 0u);
    w.cfg->rngBytesIs(99);
    r->onRngBytes();
    r->onNotificationException(262);
    r->onZeroReferences();
    EXPECT_EQ(w.link.a.out->committed(), 0u);
}

TEST_F(Lifecycle, AWeakAdapterHoldsNoReferenceOnItsEntity) {
    auto refs = w.cfg->references();
    Ptr<ConfigSa> sa = adapterIs(Bits(Bits::notificationsOn | Bits::weakReferenceRequested));
    EXPECT_TRUE(sa->isWeakReference());
    EXPECT_EQ(w.cfg->references(), refs);
    sa = nullptr;
    EXPECT_EQ(w.cfg->references(), refs);
}

// --- the containers ----------------------------------------------------------------------

struct ContainerCase {
    std::string type;
    std::function<Ptr<Kel::Entity>()> make;
};
void PrintTo(ContainerCase const& c, std::ostream* os) { *os << c.type; }

class Containers : public ::testing::TestWithParam<ContainerCase> {};

TEST_P(Containers, AnnounceTheirNameAndSendIsNondestructingWhichPinsNothingAtThePeer) {
    ChipWorld w;
    Ptr<Kel::Entity> e = GetParam().make();
    w.announce(e);
    w.sync();
    ASSERT_FALSE(w.link.tap.sent.empty());
    Sent const& o = w.link.tap.sent.front();
    ASSERT_TRUE(o.isOrphan());
    EXPECT_EQ(o.typeName, "Hardware::Qor::" + GetParam().type);
    Payload p = o.payload;
    EXPECT_EQ(p.str(), "box");
    EXPECT_TRUE(p.atEnd());
    Ptr<Kel::Entity> rep(w.link.b.d->entity(w.idOf(*e)));
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->fwkType(), e->fwkType());
    EXPECT_EQ(rep->name(), Kel::Name("box"));

    std::size_t from = w.link.tap.sent.size();
    e->isNondestructingIs(true);
    w.link.deliver();
    auto sent = w.link.sentFor(w.idOf(*e), from);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].h.attrId, 6);
    EXPECT_EQ(sent[0].h.lengthFlag, 0);
    EXPECT_EQ(sent[0].h.payloadLength, 1u);
    EXPECT_FALSE(rep->isNondestructing());
    e->isNondestructingIs(false);
    w.link.deliver();
    EXPECT_FALSE(rep->isNondestructing());
    EXPECT_TRUE(w.link.refused.empty()) << w.link.refused.front();
}

INSTANTIATE_TEST_SUITE_P(
    Types, Containers,
    ::testing::Values(ContainerCase{"CellConfig", [] { return Ptr<Kel::Entity>(Q::cellConfigFactory("box")); }},
                      ContainerCase{"CellStatus", [] { return Ptr<Kel::Entity>(Q::cellStatusFactory("box")); }},
                      ContainerCase{"AllConfigDir", [] { return Ptr<Kel::Entity>(Q::allConfigDirFactory("box")); }},
                      ContainerCase{"AllStatusDir", [] { return Ptr<Kel::Entity>(Q::allStatusDirFactory("box")); }}),
    [](auto const& info) { return info.param.type; });

TEST(ContainerFlowOut, AReplayFlowOutResendsEveryCollectionADeferralOneOnlyFlushes) {
    ChipWorld w;
    Ptr<Q::CellConfig> cell = Q::cellConfigFactory("box");
    auto sa = w.bareAdapter(*cell, Bits(Bits::notificationsOn), five);
    auto f = Kel::ptr_cast<Q::CellConfig::KelNboAttrLogSa::FlowOut>(sa->flowOutIs(w.link.a.out, {}, false, 0));
    EXPECT_EQ(f->kelDirtyBitSet0().value(), 1u) << "isNondestructing dirty, no collection synced";
    f->kelIsIsNondestructingDirtyIs(false);
    EXPECT_TRUE(f->hasDirtyAttributes()) << "the collections' full syncs are still to come";
    f->kelQorConfigHasSyncedIs(true);
    f->kelVandDescHasSyncedIs(true);
    EXPECT_FALSE(f->hasDirtyAttributes());
    auto late = Kel::ptr_cast<Q::CellConfig::KelNboAttrLogSa::FlowOut>(sa->flowOutIs(w.link.a.out, {}, false, 259));
    EXPECT_EQ(late->kelDirtyBitSet0().value(), 2u) << "only the collection before 259 counts as synced";
    auto deferral = Kel::ptr_cast<Q::CellConfig::KelNboAttrLogSa::FlowOut>(
        sa->flowOutIs(w.link.a.out, {}, false, 0x7fffffff));
    EXPECT_EQ(deferral->kelDirtyBitSet0().value(), 6u);
    EXPECT_FALSE(deferral->hasDirtyAttributes());
    deferral->kelIsVandDescDirtyIs("vd", true);
    EXPECT_TRUE(deferral->hasDirtyAttributes());
}

} // namespace
