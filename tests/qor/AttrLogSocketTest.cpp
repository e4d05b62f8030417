// The chip model's replication over real connections in one process: a
// source mount and a mirror mount, each on its own Kel::Connection over a
// Unix-domain socket. Every scalar of the catalogue round-trips, told once
// and not echoed; a mirror that stops reading costs the source its buffer
// and then gets the latest state; replicas live on across a reconnect; a
// write from a mirror is refused or applied as the source allows; a change
// during a replay is not lost; and the steady path allocates nothing.
#include "SocketLinkFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <sys/ioctl.h>

namespace {

using namespace SocketLink;

// --- the catalogue's scalars as cases ------------------------------------------------

enum class Form { boolean, u32, seconds, reference };

// A value of any scalar: flags, numbers and the bit pattern of seconds as an
// integer (so that NaN payloads and -0.0 compare exactly), references as the
// source-side entity (null allowed).
struct Value {
    std::uint64_t bits = 0;
    Kel::Entity* entity = nullptr;
};

template <class V>
constexpr Form formOf() {
    if constexpr (std::is_same_v<V, bool>) return Form::boolean;
    else if constexpr (std::is_same_v<V, unsigned int>) return Form::u32;
    else if constexpr (std::is_same_v<V, double>) return Form::seconds;
    else return Form::reference;
}

template <class V>
Value valueOf(V const& v) {
    if constexpr (std::is_same_v<V, double>) return {std::bit_cast<std::uint64_t>(v), nullptr};
    else if constexpr (std::is_arithmetic_v<V>) return {static_cast<std::uint64_t>(v), nullptr};
    else return {0, v.ptr()};
}

template <class V>
V fromValue(Value const& v) {
    if constexpr (std::is_same_v<V, bool>) return v.bits != 0;
    else if constexpr (std::is_same_v<V, unsigned int>) return static_cast<unsigned int>(v.bits);
    else if constexpr (std::is_same_v<V, double>) return std::bit_cast<double>(v.bits);
    else return V(dynamic_cast<typename V::element_type*>(v.entity));
}

// A reference's targets: one the source mounts, and a new one, never
// announced before the change that refers to it.
struct Targets {
    std::function<Ptr<Kel::Entity>(Chip&)> announced;
    std::function<Ptr<Kel::Entity>()> fresh;
};

template <class V>
Targets targetsOf() {
    if constexpr (std::is_same_v<V, Ptr<Fru::Gpo>>) {
        return {[](Chip& c) { return Ptr<Kel::Entity>(c.gpoA); },
                [] { return Ptr<Kel::Entity>(Fru::Gpo::gpoNew("rstNew")); }};
    } else if constexpr (std::is_same_v<V, Ptr<Hardware::Gpio::PinConfig>>) {
        return {[](Chip& c) { return Ptr<Kel::Entity>(c.pinA); },
                [] { return Ptr<Kel::Entity>(Hardware::Gpio::PinConfig::pinConfigNew("pinNew")); }};
    } else {
        static_assert(formOf<V>() != Form::reference, "a reference type without targets");
        return {};
    }
}

struct AttrCase {
    std::string type;
    std::string name;
    AttributeId id;
    Form form;
    std::function<Kel::Entity*(Chip&)> entity;
    std::function<void(Kel::Entity&, Value const&)> set;
    std::function<Value(Kel::Entity const&)> get;
    Targets targets;
};

void PrintTo(AttrCase const& c, std::ostream* os) { *os << c.type << "." << c.name; }

#define SOCKET_CASE_OF(Cls, member, name, id, V)                                                   \
    AttrCase{#Cls,                                                                                 \
             #name,                                                                                \
             id,                                                                                   \
             formOf<V>(),                                                                          \
             [](Chip& c) -> Kel::Entity* { return c.member.ptr(); },                               \
             [](Kel::Entity& e, Value const& v) { static_cast<Q::Cls&>(e).name##Is(fromValue<V>(v)); }, \
             [](Kel::Entity const& e) { return valueOf(static_cast<Q::Cls const&>(e).name()); },  \
             targetsOf<V>()},
#define SOCKET_CASE_value(Cls, member, name, id, T) SOCKET_CASE_OF(Cls, member, name, id, T)
#define SOCKET_CASE_counter(Cls, member, name, id, T) SOCKET_CASE_OF(Cls, member, name, id, T)
#define SOCKET_CASE_reference(Cls, member, name, id, T) SOCKET_CASE_OF(Cls, member, name, id, Ptr<T>)
// Constants and the constructor reference never change: nothing to send.
#define SOCKET_CASE_ctorRef(Cls, member, name, id, T)
#define SOCKET_CASE_constant(Cls, member, name, id, T)
#define SOCKET_CASE(Cls, member, name, Cap, id, kind, T, def)                                      \
    SOCKET_CASE_##kind(Cls, member, name, id, T)
#define SOCKET_CONFIG_CASE(...) SOCKET_CASE(QorConfig, cfg, __VA_ARGS__)
#define SOCKET_STATUS_CASE(...) SOCKET_CASE(QorStatus, st, __VA_ARGS__)

std::vector<AttrCase> scalarCases() {
    return {HWQOR_QOR_CONFIG_ATTRS(SOCKET_CONFIG_CASE) HWQOR_QOR_STATUS_ATTRS(SOCKET_STATUS_CASE)};
}

std::string caseName(::testing::TestParamInfo<AttrCase> const& info) {
    return info.param.type + "_" + info.param.name;
}

// Quiet NaNs with payloads of their own, one of each sign.
constexpr std::uint64_t nanA = 0x7ff8000000000123ull;
constexpr std::uint64_t nanB = 0xfff8000000000042ull;

// The values a case sends, each a change by the mutators' rule: -0.0 comes
// after a NaN, not after 0.0 (which it equals); a NaN after a NaN is a change.
std::vector<Value> valuesFor(AttrCase const& c, Chip& chip, Ptr<Kel::Entity> const& fresh) {
    switch (c.form) {
    case Form::boolean: {
        std::uint64_t now = c.get(*c.entity(chip)).bits;
        return {{now ^ 1}, {now}};
    }
    case Form::u32: return {{0xffffffffull}, {0}, {7}};
    case Form::seconds:
        return {{std::bit_cast<std::uint64_t>(0.0)},
                {nanA},
                {nanB},
                {std::bit_cast<std::uint64_t>(-0.0)},
                {std::bit_cast<std::uint64_t>(1e300)}};
    case Form::reference: {
        Kel::Entity* a = c.targets.announced(chip).ptr();
        return {{0, a}, {0, nullptr}, {0, fresh.ptr()}, {0, a}};
    }
    }
    return {};
}

std::string text(Value const& v, Form f) {
    std::ostringstream os;
    if (f == Form::reference) os << "&" << (v.entity ? v.entity->name().string().str() : "null");
    else os << "0x" << std::hex << v.bits;
    return os.str();
}

class AttrLogSocketScalars : public ::testing::TestWithParam<AttrCase> {};

// The mirror is writable (the source does not allow peer writes): a change
// applied there that went back out would reach the source's In and be
// refused, where a read-only replica would only swallow it.
TEST_P(AttrLogSocketScalars, RoundTripsToldOnceOnEachSideAndNothingComesBack) {
    AttrCase const& c = GetParam();
    Link link({}, Kel::Mount::Options{.writable = true});
    link.connectByListener();
    ASSERT_TRUE(link.runUntilLive()) << link.mirror->reason().c_str();
    Kel::Entity* src = c.entity(link.chip);
    Kel::Entity* rep = link.replicaOf(src);
    ASSERT_TRUE(rep);
    ASSERT_NE(rep, src);
    Ptr<Kel::PtrInterface> holdSource, holdMirror;
    Tally* atSource = tallyOn(holdSource, src);
    Tally* atMirror = tallyOn(holdMirror, rep);
    Ptr<Kel::Entity> fresh = c.targets.fresh ? c.targets.fresh() : nullptr;

    // The value as the mirror should hold it: references to the mirror's
    // replica of the target, which must exist.
    auto arrived = [&](Value const& v) {
        Value got = c.get(*rep);
        if (c.form != Form::reference) return got.bits == v.bits;
        Kel::Entity* want = link.replicaOf(v.entity);
        return (!v.entity || want) && got.entity == want;
    };

    for (Value const& v : valuesFor(c, link.chip, fresh)) {
        SCOPED_TRACE("value " + text(v, c.form));
        int const mirrorTold = atMirror->total(), sourceTold = atSource->total();
        int const told = atMirror->told(c.id);
        std::uint64_t const sourceIn = link.sourceConn->in()->records();
        std::uint64_t const applied = link.source->demuxer()->recordsApplied();
        c.set(*src, v);
        ASSERT_TRUE(link.run([&] { return arrived(v); })) << "the mirror has " << text(c.get(*rep), c.form);
        ASSERT_TRUE(link.settle());
        EXPECT_EQ(atMirror->told(c.id), told + 1);
        EXPECT_EQ(atMirror->total(), mirrorTold + 1) << "no other attribute is told";
        EXPECT_EQ(atSource->total(), sourceTold + 1) << "told by the change, not again";
        EXPECT_EQ(link.sourceConn->in()->records(), sourceIn + 1) << "only the barrier's answer came back";
        EXPECT_EQ(link.source->demuxer()->recordsApplied(), applied);
        EXPECT_EQ(link.sourceConn->recordsRefused() + link.mirrorConn->recordsRefused(), 0u);
    }
    if (fresh) {
        Kel::Entity* r = link.replicaOf(fresh.ptr());
        ASSERT_TRUE(r) << "the new target was announced";
        EXPECT_EQ(r->fwkType(), fresh->fwkType());
    }
    EXPECT_TRUE(link.mirrorPeerErrors.empty()) << link.mirrorPeerErrors.front().text;
    EXPECT_TRUE(link.sourcePeerErrors.empty()) << link.sourcePeerErrors.front().text;
    EXPECT_TRUE(link.mirrorLocalErrors.empty()) << link.mirrorLocalErrors.front();
    EXPECT_TRUE(link.sourceLocalErrors.empty()) << link.sourceLocalErrors.front();
    EXPECT_TRUE(link.live());
}

INSTANTIATE_TEST_SUITE_P(Catalogue, AttrLogSocketScalars, ::testing::ValuesIn(scalarCases()), caseName);

// --- a reader that stops ------------------------------------------------------------

// The largest rngBytes record: a full 64-bit entity id (docs/wire-format.md).
constexpr std::size_t oneRecord = 19;
// The smallest: the same entity and attribute as the record before (the
// connection speaks version 2; 9 bytes in version 1).
constexpr std::size_t smallestRecord = 6;

// Bytes waiting in the receive queue of a socket.
std::size_t queuedAt(Kel::Transport const& t) {
    int n = 0;
    if (::ioctl(t.fd(), FIONREAD, &n) != 0) return static_cast<std::size_t>(-1);
    return static_cast<std::size_t>(n);
}

// The mirror runs on a loop of its own, which the test stops running: it
// reads nothing while the source changes one attribute a million times.
TEST(AttrLogSocketFlowControl, CostsTheSourceItsBufferThenGetsTheLatestValueNotTheBacklog) {
    Kel::ActivityConfig mirrorLoop;
    Link link({}, {}, &mirrorLoop);
    link.limits.capacity = 64 << 10;
    link.connectBySocketpair();
    ASSERT_TRUE(link.runUntilLive());
    ASSERT_TRUE(link.settle());
    Ptr<Q::QorConfig> rep = link.replica<Q::QorConfig>("chip0");
    ASSERT_TRUE(rep);

    Kel::NboAttrLog::Out const& out = *link.sourceConn->out();
    Kel::NboAttrLog::In const& mirrorIn = *link.mirrorConn->in();
    Kel::NboAttrLog::Demuxer const& mirrorDemuxer = *link.mirror->demuxer();
    std::uint64_t const appliedAtStop = mirrorDemuxer.recordsApplied();
    std::uint64_t const readAtStop = mirrorIn.records();
    std::size_t const bound = link.limits.capacity + oneRecord;
    std::size_t peakBuffered = 0, peakCapacity = 0;
    bool deferred = false;
    auto sample = [&] {
        peakBuffered = std::max(peakBuffered, out.bytesBuffered());
        peakCapacity = std::max(peakCapacity, out.bufferCapacity());
        deferred = deferred || !out.hasSufficientBuffer();
    };
    constexpr unsigned changes = 1'000'000;
    for (unsigned i = 1; i <= changes; ++i) {
        link.chip.cfg->rngBytesIs(i);
        if (i % 1000 == 0) {
            sample();
            Kel::ActivityConfig::current()->runOnce(0);
            sample();
        }
    }
    EXPECT_TRUE(deferred) << "the buffer reached its high mark";
    EXPECT_LE(peakBuffered, link.limits.high() + oneRecord);
    EXPECT_LE(peakBuffered, bound);
    EXPECT_LE(peakCapacity, bound) << "the buffer's memory";
    EXPECT_LE(out.bufferPeak(), link.limits.capacity) << "the buffer's memory at its peak, growth included";
    ASSERT_EQ(mirrorIn.records(), readAtStop) << "the mirror read nothing meanwhile";

    // On its way: what the Out holds and what the socket holds, as the
    // counters and the kernel tell it.
    Kel::Transport const& sent = *link.sourceConn->transport();
    Kel::Transport const& received = *link.mirrorConn->transport();
    std::uint64_t const inSocket = sent.bytesWritten() - received.bytesRead();
    EXPECT_EQ(inSocket, queuedAt(received));
    EXPECT_EQ(out.bytesTotal() - sent.bytesWritten(), out.committed());
    std::uint64_t const bytesOnTheWay = out.bytesTotal() - mirrorIn.bytesTotal();
    EXPECT_EQ(bytesOnTheWay, out.committed() + inSocket);
    std::uint64_t const recordsOnTheWay = out.records() - mirrorIn.records();
    EXPECT_LE(recordsOnTheWay * smallestRecord, bytesOnTheWay);
    EXPECT_LT(recordsOnTheWay, changes / 10);

    ASSERT_TRUE(link.run([&] { return rep->rngBytes() == changes; })) << rep->rngBytes();
    ASSERT_TRUE(link.settle());
    std::uint64_t const applied = mirrorDemuxer.recordsApplied() - appliedAtStop;
    EXPECT_LE(applied, recordsOnTheWay + 1) << "the backlog, then one record of the one attribute changed";
    EXPECT_TRUE(link.live());
    EXPECT_TRUE(link.mirrorLocalErrors.empty()) << link.mirrorLocalErrors.front();
}

// --- several mirrors, one of them slow -----------------------------------------------

// Three mirrors of one source, each on a connection of its own; one of them
// (on a loop of its own) stops reading. The source changes rngBytes in
// rounds of its loop, which the fast mirrors share: they are told of as
// many changes as they were with all three reading, the stopped one costs
// the source its own buffer and defers alone, and once it reads again it
// ends with the source's value.
TEST(AttrLogSocketFanOut, ASlowMirrorHoldsNoFastOneBackAndEndsEqual) {
    auto chip = std::make_shared<Chip>();
    Kel::ActivityConfig slowLoop;
    Link fastA({}, {}, nullptr, chip);
    Link fastB({}, {}, nullptr, chip);
    Link slow({}, {}, &slowLoop, chip);
    std::vector<Link*> const links{&fastA, &fastB, &slow};
    for (Link* l : links) {
        l->limits.capacity = 16 << 10;
        l->connectBySocketpair(16 << 10);
    }
    std::vector<Kel::ActivityConfig*> const all{Kel::ActivityConfig::current(), &slowLoop};
    ASSERT_TRUE(runUntil([&] { return fastA.live() && fastB.live() && slow.live(); }, all));
    for (Link* l : links) ASSERT_TRUE(l->settle());
    std::vector<Ptr<ConfigTold>> told;
    for (Link* l : links) {
        Ptr<Q::QorConfig> rep = l->replica<Q::QorConfig>("chip0");
        ASSERT_TRUE(rep);
        told.push_back(ConfigTold::toldNew(rep.ptr()));
    }

    // A phase: so many rounds of 100 changes, each followed by one round
    // of the loops given; the changes each mirror was told of meanwhile.
    unsigned v = chip->cfg->rngBytes();
    auto phase = [&](std::vector<Kel::ActivityConfig*> const& loops) {
        std::vector<int> before;
        for (auto const& t : told) before.push_back(t->total());
        for (int round = 0; round < 500; ++round) {
            for (int i = 0; i < 100; ++i) chip->cfg->rngBytesIs(++v);
            for (auto* loop : loops) loop->runOnce(0);
        }
        std::vector<int> during;
        for (std::size_t i = 0; i < told.size(); ++i) during.push_back(told[i]->total() - before[i]);
        return during;
    };
    std::vector<int> const together = phase(all);
    Kel::NboAttrLog::Out const& slowOut = *slow.sourceConn->out();
    std::uint64_t const slowDeferred = slowOut.deferred();
    std::vector<int> const stalled = phase({Kel::ActivityConfig::current()});

    for (std::size_t fast : {0u, 1u}) {
        EXPECT_GE(stalled[fast], together[fast] * 9 / 10) << "fast mirror " << fast << " kept its pace";
        EXPECT_GE(stalled[fast], 50000 * 9 / 10) << "fast mirror " << fast << " was told of most changes";
        EXPECT_EQ(fastA.sourceConn->out()->deferred() + fastB.sourceConn->out()->deferred(), 0u);
    }
    EXPECT_LT(stalled[2], stalled[0] / 4) << "the stopped mirror read only what was on its way";
    EXPECT_GT(slowOut.deferred(), slowDeferred) << "the stopped mirror's writers deferred";
    EXPECT_LE(slowOut.bufferPeak(), slow.limits.capacity);
    EXPECT_TRUE(slow.live());

    Ptr<Q::QorConfig> const slowRep = slow.replica<Q::QorConfig>("chip0");
    ASSERT_TRUE(runUntil([&] { return slowRep->rngBytes() == v; }, all)) << slowRep->rngBytes() << " of " << v;
    for (Link* l : links) {
        ASSERT_TRUE(l->settle());
        EXPECT_EQ(l->replica<Q::QorConfig>("chip0")->rngBytes(), v);
        EXPECT_TRUE(l->mirrorLocalErrors.empty()) << l->mirrorLocalErrors.front();
    }
    EXPECT_LT(told[2]->total(), told[0]->total()) << "the stopped mirror got the latest value, not the backlog";
}

// Mirrors come and go while the source streams: one joins (its replay runs
// between the rounds of changes), one leaves mid-stream. The mirror that
// stays is told of changes in every phase, the one that left costs the
// source nothing more, and the joiner ends with the source's value.
TEST(AttrLogSocketFanOut, AMirrorJoiningAndOneLeavingMidStreamLeaveTheOthersEqual) {
    auto chip = std::make_shared<Chip>();
    auto stays = std::make_unique<Link>(Kel::Mount::Options{}, Kel::Mount::Options{}, nullptr, chip);
    auto leaves = std::make_unique<Link>(Kel::Mount::Options{}, Kel::Mount::Options{}, nullptr, chip);
    for (Link* l : {stays.get(), leaves.get()}) {
        l->limits.capacity = 16 << 10;
        l->connectBySocketpair(16 << 10);
    }
    auto* loop = Kel::ActivityConfig::current();
    ASSERT_TRUE(runUntil([&] { return stays->live() && leaves->live(); }, {loop}));
    Ptr<Q::QorConfig> const kept = stays->replica<Q::QorConfig>("chip0");
    ASSERT_TRUE(kept);
    Ptr<ConfigTold> const told = ConfigTold::toldNew(kept.ptr());

    unsigned v = chip->cfg->rngBytes();
    // So many rounds of 100 changes, each followed by one round of the
    // loop; what the mirror that stays was told of meanwhile.
    auto stream = [&](int rounds) {
        int const before = told->total();
        for (int round = 0; round < rounds; ++round) {
            for (int i = 0; i < 100; ++i) chip->cfg->rngBytesIs(++v);
            loop->runOnce(0);
        }
        return told->total() - before;
    };
    EXPECT_GT(stream(200), 0);

    auto joins = std::make_unique<Link>(Kel::Mount::Options{}, Kel::Mount::Options{}, nullptr, chip);
    joins->limits.capacity = 16 << 10;
    joins->connectBySocketpair(16 << 10);
    EXPECT_GT(stream(200), 0) << "told while the joiner's replay ran";
    EXPECT_TRUE(joins->live()) << "the joiner's replay ended while the source streamed";

    leaves.reset();
    EXPECT_GT(stream(200), 0) << "told after the other mirror left";
    EXPECT_EQ(chip->cfg->rngBytes(), v);

    for (Link* l : {stays.get(), joins.get()}) {
        Ptr<Q::QorConfig> const rep = l->replica<Q::QorConfig>("chip0");
        ASSERT_TRUE(rep);
        ASSERT_TRUE(l->run([&] { return rep->rngBytes() == v; })) << rep->rngBytes() << " of " << v;
        ASSERT_TRUE(l->settle());
        EXPECT_EQ(rep->rngBytes(), v);
        EXPECT_TRUE(l->mirrorLocalErrors.empty()) << l->mirrorLocalErrors.front();
        EXPECT_TRUE(l->sourceLocalErrors.empty()) << l->sourceLocalErrors.front();
    }
}

// --- a reconnect --------------------------------------------------------------------

TEST(AttrLogSocketReconnect, TheSameReplicasLiveOnAndAreToldOnlyOfWhatChangedMeanwhile) {
    Link link;
    Chip& chip = link.chip;
    std::vector<std::pair<std::string, bool>> announced;
    link.mirror->onReplica = [&](Ptr<Kel::Entity> const& e, bool rebound) {
        announced.emplace_back(e->name().string().str(), rebound);
    };
    link.connectByListener();
    ASSERT_TRUE(link.runUntilLive());
    chip.cfg->rngBytesIs(100);
    chip.cfg->resetIs(chip.gpoA);
    chip.st->cmdSuccessIs(5);
    ASSERT_TRUE(link.settle());

    std::vector<Ptr<Kel::Entity>> sources = chip.roots();
    sources.push_back(chip.vand);
    sources.push_back(chip.dev);
    std::vector<Kel::Entity*> replicas;
    for (auto const& e : sources) {
        replicas.push_back(link.replicaOf(e.ptr()));
        ASSERT_TRUE(replicas.back()) << e->name().string().str();
    }
    ASSERT_EQ(announced.size(), sources.size());
    Ptr<Q::QorConfig> cfg = link.replica<Q::QorConfig>("chip0");
    Ptr<Q::QorStatus> st = link.replica<Q::QorStatus>("chip0-status");
    Ptr<ConfigTold> cfgTold = ConfigTold::toldNew(cfg.ptr());
    Ptr<StatusTold> stTold = StatusTold::toldNew(st.ptr());

    link.sourceConn->close("dropped by the test");
    ASSERT_TRUE(link.run([&] { return link.mirror->state() == Kel::Mount::State::stale; }));
    EXPECT_FALSE(link.mirror->reason().empty());
    EXPECT_EQ(cfg->rngBytes(), 100u) << "the replica keeps its last value";
    EXPECT_EQ(Ptr<Kel::Entity>(cfg->reset()), Ptr<Kel::Entity>(link.replicaOf(chip.gpoA.ptr())));
    EXPECT_EQ(st->cmdSuccess(), 5u);

    // Meanwhile at the source; hasBoardMac changes and changes back.
    chip.cfg->rngBytesIs(200);
    chip.cfg->resetIs(chip.gpoB);
    chip.cfg->cmdTimeoutIs(-0.0);
    chip.cfg->hasBoardMacIs(true);
    chip.cfg->hasBoardMacIs(false);
    chip.st->cmdSuccessInc(1);
    EXPECT_EQ(cfgTold->total() + stTold->total(), 0) << "nothing reaches a stale mirror";

    announced.clear();
    link.connectByListener();
    ASSERT_TRUE(link.runUntilLive()) << link.mirror->reason().c_str();
    ASSERT_TRUE(link.settle());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        EXPECT_EQ(link.replicaOf(sources[i].ptr()), replicas[i]) << sources[i]->name().string().str();
    }
    EXPECT_EQ(announced.size(), sources.size());
    for (auto const& [name, rebound] : announced) EXPECT_TRUE(rebound) << name;
    EXPECT_EQ(cfg->rngBytes(), 200u);
    EXPECT_EQ(Ptr<Kel::Entity>(cfg->reset()), Ptr<Kel::Entity>(link.replicaOf(chip.gpoB.ptr())));
    EXPECT_TRUE(cfg->cmdTimeout() == 0.0 && std::signbit(cfg->cmdTimeout()));
    EXPECT_EQ(st->cmdSuccess(), 6u);
    EXPECT_EQ(cfgTold->told(262), 1);
    EXPECT_EQ(cfgTold->told(259), 1);
    EXPECT_EQ(cfgTold->told(277), 1);
    EXPECT_EQ(cfgTold->total(), 3) << "hasBoardMac is as it was";
    EXPECT_EQ(stTold->told(267), 1);
    EXPECT_EQ(stTold->total(), 1);
}

// --- writes from a mirror -----------------------------------------------------------

TEST(AttrLogSocketPeerWrite, ARefusedWriteIsAnsweredWithTheRefusalAndTheSourcesValue) {
    Link link({}, Kel::Mount::Options{.writable = true});
    link.connectByListener();
    ASSERT_TRUE(link.runUntilLive());
    link.chip.cfg->rngBytesIs(4096);
    ASSERT_TRUE(link.settle());
    Ptr<Q::QorConfig> rep = link.replica<Q::QorConfig>("chip0");
    ASSERT_TRUE(rep);
    ASSERT_EQ(rep->rngBytes(), 4096u);

    rep->rngBytesIs(999);
    EXPECT_EQ(rep->rngBytes(), 999u) << "the local change stands until the answer";
    std::uint64_t const seq = link.mirrorConn->barrierIs();
    ASSERT_TRUE(link.run([&] { return link.mirrorConn->barrierAcked() >= seq; }));
    ASSERT_EQ(link.mirrorPeerErrors.size(), 1u);
    Link::PeerError const& e = link.mirrorPeerErrors[0];
    std::string const prefix = "write-update from readonly proxy: ";
    EXPECT_EQ(e.text.substr(0, prefix.size()), prefix) << e.text;
    EXPECT_NE(e.text.find(link.chip.cfg->fullName().str()), std::string::npos) << e.text;
    EXPECT_EQ(e.attr, 262);
    EXPECT_EQ(e.entity, link.mirror->demuxer()->adapterFor(rep.ptr())->entityId());
    EXPECT_EQ(link.chip.cfg->rngBytes(), 4096u) << "the source is unchanged";
    EXPECT_EQ(rep->rngBytes(), 4096u) << "the replica is back to the source's value";
    EXPECT_EQ(link.sourceConn->recordsRefused(), 1u);
    EXPECT_TRUE(link.mirrorLocalErrors.empty()) << link.mirrorLocalErrors.front();
    EXPECT_TRUE(link.sourcePeerErrors.empty()) << link.sourcePeerErrors.front().text;
}

TEST(AttrLogSocketPeerWrite, AnAllowedWriteIsAppliedAtTheSourceNotEchoedAndReachesAnotherMirror) {
    Link writer(Kel::Mount::Options{.allowPeerWrites = true}, Kel::Mount::Options{.writable = true});
    Link other({}, {}, nullptr, writer.chipPtr);
    writer.connectByListener();
    other.connectByListener();
    ASSERT_TRUE(writer.run([&] { return writer.live() && other.live(); }));
    Ptr<Q::QorConfig> wrote = writer.replica<Q::QorConfig>("chip0");
    Ptr<Q::QorConfig> seen = other.replica<Q::QorConfig>("chip0");
    ASSERT_TRUE(wrote && seen);
    Ptr<ConfigTold> toldThere = ConfigTold::toldNew(seen.ptr());
    std::uint64_t const appliedAtWriter = writer.mirror->demuxer()->recordsApplied();

    wrote->rngBytesIs(999);
    std::uint64_t const seq = writer.mirrorConn->barrierIs();
    ASSERT_TRUE(writer.run([&] { return writer.mirrorConn->barrierAcked() >= seq; }));
    EXPECT_EQ(writer.chip.cfg->rngBytes(), 999u) << "applied at the source";
    ASSERT_TRUE(other.run([&] { return seen->rngBytes() == 999u; }));
    ASSERT_TRUE(other.settle());
    ASSERT_TRUE(writer.settle());
    EXPECT_EQ(toldThere->told(262), 1);
    EXPECT_EQ(toldThere->total(), 1);
    EXPECT_EQ(writer.mirror->demuxer()->recordsApplied(), appliedAtWriter) << "not echoed to the writer";
    EXPECT_EQ(wrote->rngBytes(), 999u);
    for (Link const* l : {&writer, &other}) {
        EXPECT_TRUE(l->mirrorPeerErrors.empty()) << l->mirrorPeerErrors.front().text;
        EXPECT_TRUE(l->sourceLocalErrors.empty()) << l->sourceLocalErrors.front();
    }
}

// --- a change during the replay -----------------------------------------------------

// The mirror's value of c is the source's: bit for bit, references to the
// replica of the source's target.
bool sameAtMirror(AttrCase const& c, Link const& link) {
    Kel::Entity* src = c.entity(link.chip);
    Kel::Entity* rep = link.replicaOf(src);
    if (!rep) return false;
    Value want = c.get(*src), got = c.get(*rep);
    if (c.form != Form::reference) return got.bits == want.bits;
    return got.entity == link.replicaOf(want.entity) && (!want.entity || got.entity);
}

// A small buffer, a budget of one record per drain, a hundred more entities
// and a mirror that reads nothing yet: the source's replay stops part-way
// through the chip's configuration, some of its attributes sent and some
// not, its drain queue part-way too.
struct AttrLogSocketReplay : ::testing::Test {
    Kel::ActivityConfig mirrorLoop;
    Link link{{}, {}, &mirrorLoop};
    std::vector<Ptr<Q::QorStatus>> others;
    std::vector<AttrCase> const cases = scalarCases();

    void SetUp() override {
        link.limits.capacity = 4 << 10;
        for (int i = 0; i < 100; ++i) {
            others.push_back(new Q::QorStatus(Kel::Name("status" + std::to_string(i))));
            link.source->entityIs(others.back());
        }
        link.connectBySocketpair(1); // the kernel's smallest send buffer
        link.source->demuxer()->flowOutBudgetIs(1);
        Kel::NboAttrLog::Out const& out = *link.sourceConn->out();
        ASSERT_TRUE(link.runSource([&] { return link.sourceConn->isLive() && !out.hasSufficientBuffer(); }));
        std::uint64_t const written = out.records();
        for (int i = 0; i < 4; ++i) Kel::ActivityConfig::current()->runOnce(0);
        ASSERT_EQ(out.records(), written) << "stalled: the socket is full";
        ASSERT_EQ(link.mirrorConn->in()->records(), 0u) << "the mirror has read nothing";
        Kel::StreamAdapter* sa = link.source->demuxer()->adapterFor(link.chip.cfg.ptr());
        ASSERT_TRUE(sa);
        ASSERT_TRUE(sa->flowOutBase()) << "the replay has not ended";
        ASSERT_EQ(sa->flowOutBase()->startAttr(), 0) << "a full replay";
        AttributeId lastScalar = 0;
        for (AttrCase const& c : cases) {
            if (c.type == "QorConfig") lastScalar = std::max(lastScalar, c.id);
        }
        ASSERT_GT(sa->resumeAttr(), cases.front().id) << "some of it was sent";
        ASSERT_LE(sa->resumeAttr(), lastScalar) << "some was not";
    }

    void expectTheSourcesValues() {
        for (AttrCase const& c : cases) EXPECT_TRUE(sameAtMirror(c, link)) << c.type << "." << c.name;
        EXPECT_TRUE(link.mirrorLocalErrors.empty()) << link.mirrorLocalErrors.front();
        EXPECT_TRUE(link.sourceLocalErrors.empty()) << link.sourceLocalErrors.front();
    }
};

// Every scalar of the chip changes meanwhile, rngBytes many times.
TEST_F(AttrLogSocketReplay, ChangesWhileTheReplayRunsEndAtTheMirror) {
    for (AttrCase const& c : cases) c.set(*c.entity(link.chip), valuesFor(c, link.chip, nullptr).front());
    for (unsigned v = 1; v <= 1000; ++v) link.chip.cfg->rngBytesIs(v);

    ASSERT_TRUE(link.runUntilLive()) << link.mirror->reason().c_str();
    ASSERT_TRUE(link.settle());
    expectTheSourcesValues();
    EXPECT_EQ(link.replica<Q::QorConfig>("chip0")->rngBytes(), 1000u);
}

// The mirror goes away with the source's drain stopped part-way: the source
// closes cleanly and serves the next mirror in full.
TEST_F(AttrLogSocketReplay, AMirrorLostMidwayLeavesTheSourceToServeTheNext) {
    link.mirrorConn->close("the mirror goes away");
    ASSERT_TRUE(link.runSource([&] { return !link.sourceConn->isLive(); }));
    EXPECT_EQ(link.sourceConn->state(), Kel::Connection::State::closed);
    EXPECT_FALSE(link.sourceConn->reason().empty());
    EXPECT_TRUE(link.source->demuxer()->flowOutIdle()) << "nothing left scheduled";

    link.chip.cfg->rngBytesIs(4242);
    link.connectBySocketpair();
    ASSERT_TRUE(link.runUntilLive()) << link.mirror->reason().c_str();
    ASSERT_TRUE(link.settle());
    expectTheSourcesValues();
    EXPECT_EQ(link.replica<Q::QorConfig>("chip0")->rngBytes(), 4242u);
    for (auto const& st : others) EXPECT_TRUE(link.replicaOf(st.ptr())) << st->name().string().str();
}

// --- the steady path allocates nothing --------------------------------------------

} // namespace

// The program's allocation counter, defined with its replacement of
// operator new in ModelAllocations.cpp: counting on clears it, off answers
// the count.
namespace AllocationCount {
long countingIs(bool on);
} // namespace AllocationCount

namespace {

template <class F>
long allocationsDuring(F&& f) {
    AllocationCount::countingIs(true);
    f();
    return AllocationCount::countingIs(false);
}

std::vector<int>* probe = nullptr;

// Both ends run on this thread, so the counter sees the source writing and
// sending and the mirror reading, applying and telling its reactor.
TEST(AttrLogSocketAllocations, TenThousandChangesAllocateNothingOnEitherSide) {
    if (allocationsDuring([] {
            probe = new std::vector<int>(100);
            delete probe;
        }) == 0) {
        GTEST_SKIP() << "the allocation counter sees nothing in this build (a sanitizer's allocator?)";
    }
    Link link;
    link.connectBySocketpair();
    ASSERT_TRUE(link.runUntilLive());
    ASSERT_TRUE(link.settle());
    Ptr<Q::QorConfig> rep = link.replica<Q::QorConfig>("chip0");
    ASSERT_TRUE(rep);
    Ptr<ConfigTold> told = ConfigTold::toldNew(rep.ptr());
    Kel::NboAttrLog::Demuxer const& mirrorDemuxer = *link.mirror->demuxer();
    constexpr unsigned burst = 10'000;
    // Changes with a round of the loop every hundred, as a busy source has.
    auto changes = [&](unsigned from) {
        for (unsigned i = 0; i < burst; ++i) {
            link.chip.cfg->rngBytesIs(from + i);
            if (i % 100 == 99) Kel::ActivityConfig::current()->runOnce(0);
        }
    };
    // The warm-up grows the buffers, queues and tables to their sizes.
    changes(1);
    ASSERT_TRUE(link.run([&] { return rep->rngBytes() == burst; }));
    ASSERT_TRUE(link.settle());

    std::uint64_t const applied = mirrorDemuxer.recordsApplied();
    EXPECT_EQ(allocationsDuring([&] { changes(burst + 1); }), 0);
    std::uint64_t const appliedMeanwhile = mirrorDemuxer.recordsApplied() - applied;
    EXPECT_GT(appliedMeanwhile, burst * 9 / 10) << "the mirror applied while it was counted";
    ASSERT_TRUE(link.run([&] { return rep->rngBytes() == 2 * burst; }));
    EXPECT_EQ(told->told(262), static_cast<int>(2 * burst)) << "every change was applied and told";
}

} // namespace
