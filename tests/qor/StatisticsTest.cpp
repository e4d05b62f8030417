// The statistics of a server's connections: ConnectionStats entities kept
// by Kel::ConnectionStatistics, mounted for the clients that ask for them,
// counting what went over each connection except their own records.
#include "../AttrLogLink.h"
#include "SocketLinkFixture.h"

#include <Kel/Statistics>
#include <Kel/Transport>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Kel::Ptr;
using Clock = Kel::ActivityConfig::Clock;
namespace Q = Hardware::Qor;

// A transport that hands everything to another one and splits what is
// written into records, each decoded by a tap and kept with its size: an
// account of the connection's output that owes nothing to the Out.
class TapTransport : public Kel::Transport {
public:
    explicit TapTransport(Ptr<Kel::Transport> inner) : inner_(std::move(inner)) {}

    int fd() const override { return inner_->fd(); }
    bool waitsForWritable() const override { return inner_->waitsForWritable(); }
    std::ptrdiff_t readSome(void* buf, std::size_t n) override {
        std::ptrdiff_t r = inner_->readSome(buf, n);
        if (r > 0) bytesRead_ += static_cast<std::uint64_t>(r);
        return r;
    }
    std::ptrdiff_t writeSome(void const* buf, std::size_t n) override {
        std::ptrdiff_t r = inner_->writeSome(buf, n);
        if (r > 0) {
            bytesWritten_ += static_cast<std::uint64_t>(r);
            auto const* p = static_cast<std::uint8_t const*>(buf);
            pending_.insert(pending_.end(), p, p + r);
            split();
        }
        return r;
    }
    void close() override {
        inner_->close();
        closed_ = true;
    }
    Kel::String8 description() const override { return "tap"; }

    AttrLogTest::Tap tap;
    std::vector<std::size_t> sizes; // of tap.sent[i], length prefix included

private:
    void split() {
        for (;;) {
            std::uint64_t len = 0;
            std::size_t i = 0;
            bool done = false;
            for (int shift = 0; i < pending_.size() && shift < 64; shift += 7) {
                std::uint8_t c = pending_[i++];
                len |= std::uint64_t{c & 0x7fu} << shift;
                if (!(c & 0x80)) {
                    done = true;
                    break;
                }
            }
            if (!done || pending_.size() < i + len) return;
            std::size_t const total = i + static_cast<std::size_t>(len);
            std::size_t const before = tap.sent.size();
            tap.feed(pending_.data(), total);
            EXPECT_EQ(tap.sent.size(), before + 1) << "one record at a time";
            sizes.push_back(total);
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(total));
        }
    }

    Ptr<Kel::Transport> inner_;
    std::vector<std::uint8_t> pending_;
};

// A server with the statistics and the clients it serves, all on
// in-memory pairs. Each client's mirror runs on a loop of its own, so that
// a test can stop it from reading.
class StatsServer {
public:
    struct Client {
        Ptr<TapTransport> tap; // the server's end
        Ptr<Kel::Connection> serverConn;
        Ptr<Kel::Mount> serverMount;
        std::unique_ptr<Kel::ActivityConfig> loop;
        Ptr<Kel::Connection> mirrorConn;
        Ptr<Kel::Mount> mirror;
        Ptr<Kel::Dir> replicas;
    };

    StatsServer() : stats(Kel::ConnectionStatistics::statisticsNew(server)) {}
    ~StatsServer() {
        for (auto& c : clients) {
            c->serverConn->close("the test is over");
            c->mirrorConn->close("the test is over");
        }
        settle();
        stats->close();
        for (auto& c : clients) {
            c->serverMount->connectionIs(nullptr);
            c->mirror->connectionIs(nullptr);
        }
        settle();
    }
    StatsServer(StatsServer const&) = delete;
    StatsServer& operator=(StatsServer const&) = delete;

    Client& connect(Kel::NboAttrLog::Limits const& limits = {}, std::size_t pipe = 1 << 16,
                    Kel::Mount::Options serverOptions = {},
                    Kel::Mount::Options mirrorOptions = {},
                    std::uint64_t asks = Kel::NboAttrLog::Wire::Ask::allStatistics) {
        auto c = std::make_unique<Client>();
        auto [mirrorEnd, serverEnd] = Kel::memoryTransportPair(pipe);
        c->tap = new TapTransport(serverEnd);
        Kel::Connection::Options so;
        so.limits = limits;
        so.role = Kel::NboAttrLog::Wire::Role::acceptor;
        so.name = "server";
        so.heartbeatInterval = 0ms; // every record is one the test caused
        c->serverConn = Kel::Connection::connectionNew(c->tap, so, server);
        c->serverMount = Kel::Mount::mountNew(nullptr, serverOptions);
        c->serverMount->entityIs(status);
        c->serverMount->entityIs(cell);
        stats->mountIs(c->serverMount, *c->serverConn);
        c->serverMount->connectionIs(c->serverConn);

        c->loop = std::make_unique<Kel::ActivityConfig>();
        Kel::Connection::Options mo;
        mo.name = Kel::String8("client" + std::to_string(clients.size() + 1));
        mo.heartbeatInterval = 0ms;
        mo.idSpace = SocketLink::mirrorIdSpace() + clients.size();
        mo.asks = asks;
        c->mirrorConn = Kel::Connection::connectionNew(mirrorEnd, mo, c->loop.get());
        c->replicas = Kel::Dir::dirNew("mirror");
        c->mirror = Kel::Mount::mountNew(c->replicas, mirrorOptions);
        c->mirror->connectionIs(c->mirrorConn);
        clients.push_back(std::move(c));
        return *clients.back();
    }

    std::vector<Kel::ActivityConfig*> loops() const {
        std::vector<Kel::ActivityConfig*> v{server};
        for (auto const& c : clients) v.push_back(c->loop.get());
        return v;
    }
    bool runUntil(std::function<bool()> const& done) {
        return SocketLink::runUntil(done, loops(), 10s);
    }
    // Until nothing is waiting anywhere: every Out empty, every drain done.
    bool settle() {
        int quiet = 0;
        return runUntil([&] {
            bool idle = true;
            for (auto const& c : clients) {
                for (auto const& conn : {c->serverConn, c->mirrorConn}) {
                    if (conn->isLive() && conn->out()->committed() != 0) idle = false;
                }
                for (auto const& m : {c->serverMount, c->mirror}) {
                    if (m->demuxer() && !m->demuxer()->flowOutIdle()) idle = false;
                }
            }
            quiet = idle ? quiet + 1 : 0;
            return quiet >= 3;
        });
    }
    bool allLive() {
        return runUntil([&] {
            for (auto const& c : clients) {
                if (!c->mirror->isSynced()) return false;
            }
            return true;
        });
    }

    // A refresh that the interval never holds back: each at a time one
    // interval (and more) later than the last.
    void refresh() {
        virtualNow_ += 1h;
        ASSERT_TRUE(stats->refreshAt(virtualNow_));
    }

    Kel::ActivityConfig* server = Kel::ActivityConfig::current();
    Ptr<Q::QorStatus> status = new Q::QorStatus("chip0-status");
    Ptr<Q::CellStatus> cell = Q::cellStatusFactory("cell0status");
    Ptr<Kel::ConnectionStatistics> stats;
    std::vector<std::unique_ptr<Client>> clients;

private:
    Clock::time_point virtualNow_ = Clock::now() + 24h;
};

// What the tap saw, without the statistics' own records.
struct Account {
    std::uint64_t records = 0, bytes = 0, own = 0, all = 0;
};
Account accountOf(TapTransport const& t, std::vector<Ptr<Kel::ConnectionStats>> const& stats) {
    std::set<std::uint64_t> ids;
    for (auto const& e : stats) ids.insert(Kel::processEntityId(*e).value());
    Account a;
    for (std::size_t i = 0; i < t.tap.sent.size(); ++i) {
        AttrLogTest::Sent const& s = t.tap.sent[i];
        bool own = !s.framework && (s.isOrphan() ? ids.count(s.orphanId.value()) != 0
                                                 : ids.count(s.h.entityId.value()) != 0);
        ++a.all;
        if (own) {
            ++a.own;
            continue;
        }
        ++a.records;
        a.bytes += t.sizes[i];
    }
    return a;
}

TEST(ConnectionStatistics, OutboundCountsAreTheWireLessTheStatisticsOwnRecords) {
    StatsServer s;
    std::vector<StatsServer::Client*> cs{&s.connect(), &s.connect()};
    ASSERT_TRUE(s.allLive());
    ASSERT_TRUE(s.settle());

    // Rounds of model changes and refreshes, each refresh's own records
    // going out before the next one counts.
    struct Round {
        unsigned changes;
    };
    for (Round r : {Round{0}, Round{5}, Round{0}, Round{17}, Round{0}}) {
        for (unsigned i = 0; i < r.changes; ++i) s.status->cmdSuccessInc(1);
        ASSERT_TRUE(s.settle());
        s.refresh();
        for (auto* c : cs) {
            SCOPED_TRACE(c->mirrorConn->options().name.str());
            Account const a = accountOf(*c->tap, s.stats->entities());
            ASSERT_EQ(c->tap->bytesWritten(), c->serverConn->out()->bytesTotal())
                << "everything written has gone to the transport";
            ASSERT_GT(a.own, 0u) << "the statistics sent records of their own";
            Ptr<Kel::ConnectionStats> e = s.stats->entityFor(*c->serverConn);
            ASSERT_TRUE(e);
            EXPECT_EQ(e->recordsOut(), a.records);
            EXPECT_EQ(e->bytesOut(), a.bytes);
            EXPECT_EQ(e->recordsOut() + a.own, c->serverConn->out()->records());
            EXPECT_EQ(e->recordsIn(), c->mirrorConn->out()->records());
            EXPECT_EQ(e->bytesIn(), c->mirrorConn->transport()->bytesWritten());
            EXPECT_EQ(e->state(), "live");
            EXPECT_EQ(e->peer(), c->mirrorConn->options().name);
            EXPECT_FALSE(e->lastFullSync().empty());
        }
    }

    // The mirrors hold the same counts as the server, under the slots' names.
    ASSERT_TRUE(s.settle());
    for (auto* c : cs) {
        for (auto const& e : s.stats->entities()) {
            auto* r = dynamic_cast<Kel::ConnectionStats*>(c->replicas->entity(e->name()));
            ASSERT_NE(r, nullptr) << e->name().string();
            EXPECT_EQ(r->recordsOut(), e->recordsOut());
            EXPECT_EQ(r->bytesIn(), e->bytesIn());
            EXPECT_EQ(r->lastFullSync(), e->lastFullSync());
        }
    }
}

TEST(ConnectionStatistics, DeferredAndCoalescedUnderASmallBuffer) {
    StatsServer s;
    Kel::NboAttrLog::Limits small;
    small.capacity = 1024;
    small.highWater = 256;
    small.lowWater = 64;
    StatsServer::Client& c = s.connect(small, 64);
    ASSERT_TRUE(s.allLive());
    ASSERT_TRUE(s.settle());
    Kel::NboAttrLog::Out const& out = *c.serverConn->out();

    // The mirror stops reading: the pipe and then the buffer fill.
    unsigned written = 0;
    while (out.hasSufficientBuffer()) {
        s.status->cmdSuccessInc(1);
        ASSERT_LT(++written, 1000u) << "the buffer never filled";
    }
    ASSERT_EQ(out.deferred(), 0u);
    // Each burst changes one attribute or one member key n times: the first
    // change is deferred, every later one finds it dirty and coalesces.
    struct Burst {
        void (*change)(StatsServer& s, unsigned i);
        unsigned n;
    };
    Burst const bursts[] = {
        {[](StatsServer& s, unsigned) { s.status->cmdSuccessInc(1); }, 10},
        {[](StatsServer& s, unsigned) { s.status->cmdFailsInc(1); }, 3},
        {[](StatsServer& s, unsigned) { s.status->cmdInvalidInc(1); }, 1},
        // A member key: added, removed, added again.
        {[](StatsServer& s, unsigned i) {
             if (i % 2) s.cell->qorStatusDel("chip9");
             else s.cell->qorStatusIs("chip9");
         },
         3},
        {[](StatsServer& s, unsigned) { s.cell->qorStatusIs("chip8"); }, 1},
    };
    std::uint64_t deferred = 0, coalesced = 0;
    for (Burst const& b : bursts) {
        for (unsigned i = 0; i < b.n; ++i) b.change(s, i);
        deferred += b.n;
        coalesced += b.n - 1;
    }
    EXPECT_EQ(out.deferred(), deferred);
    EXPECT_EQ(out.coalesced(), coalesced);

    // The statistics refresh while the buffer lacks room: their own
    // changes wait too, and are not counted.
    s.refresh();
    s.refresh();
    Ptr<Kel::ConnectionStats> e = s.stats->entityFor(*c.serverConn);
    EXPECT_EQ(e->recordsDeferred(), deferred);
    EXPECT_EQ(e->recordsCoalesced(), coalesced);
    EXPECT_EQ(e->bufferUse(), out.bytesBuffered());
    EXPECT_GE(e->bufferUse(), small.low());
    EXPECT_EQ(e->bufferBound(), small.capacity);
    EXPECT_EQ(out.deferred(), deferred);

    // Reading again, the mirror gets the latest state.
    ASSERT_TRUE(s.settle());
    auto* r = dynamic_cast<Q::QorStatus*>(c.replicas->entity("chip0-status"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cmdSuccess(), s.status->cmdSuccess());
    EXPECT_EQ(r->cmdFails(), 3u);
    EXPECT_EQ(r->cmdInvalid(), 1u);
    auto* rc = dynamic_cast<Q::CellStatus*>(c.replicas->entity("cell0status"));
    ASSERT_NE(rc, nullptr);
    EXPECT_TRUE(rc->qorStatus("chip9"));
    EXPECT_TRUE(rc->qorStatus("chip8"));
}

// Two mirrors of one entity fall behind at different changes: each counts
// the deferrals of the changes it missed, from its own first one, and each
// gets the latest values, whatever the other's state.
TEST(ConnectionStatistics, MirrorsBehindFromDifferentChangesCountTheirOwnDeferrals) {
    StatsServer s;
    Kel::NboAttrLog::Limits small;
    small.capacity = 1024;
    small.highWater = 256;
    small.lowWater = 64;
    Kel::NboAttrLog::Limits larger;
    larger.capacity = 8192;
    larger.highWater = 2048;
    larger.lowWater = 512;
    StatsServer::Client& a = s.connect(small, 64);
    StatsServer::Client& b = s.connect(larger, 64);
    ASSERT_TRUE(s.allLive());
    ASSERT_TRUE(s.settle());
    Kel::NboAttrLog::Out const& outA = *a.serverConn->out();
    Kel::NboAttrLog::Out const& outB = *b.serverConn->out();

    // Neither mirror reads: a's buffer fills first.
    unsigned written = 0;
    while (outA.hasSufficientBuffer()) {
        s.status->cmdSuccessInc(1);
        ASSERT_LT(++written, 1000u) << "a's buffer never filled";
    }
    ASSERT_TRUE(outB.hasSufficientBuffer());
    ASSERT_EQ(outA.deferred(), 0u);
    std::uint64_t deferredA = 0, coalescedA = 0, deferredB = 0, coalescedB = 0;

    for (int i = 0; i < 3; ++i) s.status->cmdFailsInc(1);
    deferredA += 3;
    coalescedA += 2;
    EXPECT_EQ(outA.deferred(), deferredA);
    EXPECT_EQ(outA.coalesced(), coalescedA);
    EXPECT_EQ(outB.deferred(), 0u);

    // Then b's: a misses every one of these too.
    unsigned n = 0;
    while (outB.hasSufficientBuffer()) {
        s.status->cmdSuccessInc(1);
        ++n;
        ASSERT_LT(n, 10000u) << "b's buffer never filled";
    }
    deferredA += n;
    coalescedA += n - 1;
    EXPECT_EQ(outA.deferred(), deferredA);
    EXPECT_EQ(outA.coalesced(), coalescedA);
    EXPECT_EQ(outB.deferred(), 0u);

    // Both behind: cmdSuccess is dirty for a already, not for b.
    for (int i = 0; i < 4; ++i) s.status->cmdSuccessInc(1);
    for (int i = 0; i < 2; ++i) s.status->cmdInvalidInc(1);
    deferredA += 6;
    coalescedA += 4 + 1;
    deferredB += 6;
    coalescedB += 3 + 1;
    EXPECT_EQ(outA.deferred(), deferredA);
    EXPECT_EQ(outA.coalesced(), coalescedA);
    EXPECT_EQ(outB.deferred(), deferredB);
    EXPECT_EQ(outB.coalesced(), coalescedB);

    // Reading again, both get the latest values and count nothing more.
    ASSERT_TRUE(s.settle());
    for (StatsServer::Client* c : {&a, &b}) {
        auto* r = dynamic_cast<Q::QorStatus*>(c->replicas->entity("chip0-status"));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->cmdSuccess(), s.status->cmdSuccess());
        EXPECT_EQ(r->cmdFails(), 3u);
        EXPECT_EQ(r->cmdInvalid(), 2u);
    }
    EXPECT_EQ(outA.deferred(), deferredA);
    EXPECT_EQ(outB.deferred(), deferredB);

    // Caught up, a change is written at once again, to both.
    s.status->cmdFailsInc(1);
    EXPECT_EQ(outA.deferred(), deferredA);
    EXPECT_EQ(outB.deferred(), deferredB);
    ASSERT_TRUE(s.settle());
    for (StatsServer::Client* c : {&a, &b}) {
        auto* r = dynamic_cast<Q::QorStatus*>(c->replicas->entity("chip0-status"));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->cmdFails(), 4u);
    }
}

struct RefreshStep {
    std::chrono::milliseconds at; // after the first refresh
    bool refreshes;
};

TEST(ConnectionStatistics, RefreshesAtMostOncePerInterval) {
    StatsServer s;
    StatsServer::Client& c = s.connect();
    ASSERT_TRUE(s.allLive());
    ASSERT_TRUE(s.settle());
    Ptr<Kel::ConnectionStats> e = s.stats->entityFor(*c.serverConn);
    Clock::time_point const t0 = Clock::now() + 24h;
    ASSERT_TRUE(s.stats->refreshAt(t0));
    RefreshStep const steps[] = {
        {0ms, false}, {999ms, false}, {1000ms, true}, {1500ms, false},
        {1999ms, false}, {2000ms, true}, {5000ms, true}, {5001ms, false},
    };
    for (RefreshStep const& st : steps) {
        SCOPED_TRACE(st.at.count());
        // Something to count each time, so that a refresh shows.
        s.status->cmdSuccessInc(1);
        ASSERT_TRUE(s.settle());
        std::uint64_t const shown = e->recordsOut();
        std::uint64_t const refreshes = s.stats->refreshes();
        EXPECT_EQ(s.stats->refreshAt(t0 + st.at), st.refreshes);
        EXPECT_EQ(s.stats->refreshes(), refreshes + (st.refreshes ? 1 : 0));
        if (st.refreshes) EXPECT_GT(e->recordsOut(), shown);
        else EXPECT_EQ(e->recordsOut(), shown);
    }
}

// A mirror's write reaches the server; the statistics refuse it whatever
// the mount allows, the model takes it.
TEST(ConnectionStatistics, WritesFromAMirrorAreRefused) {
    StatsServer s;
    Kel::Mount::Options serverOptions;
    serverOptions.allowPeerWrites = true;
    Kel::Mount::Options mirrorOptions;
    mirrorOptions.writable = true;
    StatsServer::Client& c = s.connect({}, 1 << 16, serverOptions, mirrorOptions);
    ASSERT_TRUE(s.allLive());
    ASSERT_TRUE(s.settle());
    s.refresh();
    ASSERT_TRUE(s.settle());
    std::vector<std::string> errors;
    c.mirrorConn->onPeerError = [&](Kel::EntityId, Kel::AttributeId, Kel::String8 const& text) {
        errors.push_back(text.str());
    };

    Ptr<Kel::ConnectionStats> e = s.stats->entityFor(*c.serverConn);
    auto* replica = dynamic_cast<Kel::ConnectionStats*>(c.replicas->entity(e->name()));
    ASSERT_NE(replica, nullptr);
    std::uint64_t const before = e->recordsIn();
    replica->recordsInIs(before + 1000);
    c.mirrorConn->barrierIs();
    ASSERT_TRUE(s.runUntil([&] { return c.mirrorConn->barrierAcked() > 0; }));
    ASSERT_TRUE(s.settle());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("readonly"), std::string::npos) << errors[0];
    EXPECT_EQ(e->recordsIn(), before);
    EXPECT_EQ(replica->recordsIn(), before) << "the replica is given the server's value back";

    // The same mirror may write the model.
    auto* status = dynamic_cast<Q::QorStatus*>(c.replicas->entity("chip0-status"));
    ASSERT_NE(status, nullptr);
    status->cmdFailsIs(7);
    c.mirrorConn->barrierIs();
    ASSERT_TRUE(s.runUntil([&] { return c.mirrorConn->barrierAcked() > 1; }));
    EXPECT_EQ(s.status->cmdFails(), 7u);
    EXPECT_EQ(errors.size(), 1u);

    // Through the generic interface the counts read, and refuse writes.
    Ptr<Kel::GenericIf> g = Kel::KelType::genericIf(e.ptr(), false);
    Ptr<Kel::GenericIf> v = g->attributeOp("recordsIn", Kel::GenericIf::AttributeOp::opGet);
    EXPECT_EQ(Kel::nativeValue<unsigned long long>(*v), before);
    EXPECT_THROW(g->attributeOp("recordsIn", Kel::GenericIf::AttributeOp::opSet, nullptr, v),
                 Kel::GenericIf::OpNotSupportedException);
}

// Statistics go to the clients that ask for them in their hello: none, the
// entity of their own connection, or those of every connection, also of
// connections that come later.
struct Asking {
    char const* name;
    std::uint64_t asks;
    bool own, others;
};

void PrintTo(Asking const& a, std::ostream* os) { *os << a.name; }

class StatisticsAsked : public testing::TestWithParam<Asking> {};

TEST_P(StatisticsAsked, AreWhatTheClientGets) {
    namespace Ask = Kel::NboAttrLog::Wire::Ask;
    StatsServer s;
    StatsServer::Client& before = s.connect({}, 1 << 16, {}, {}, 0);
    StatsServer::Client& c = s.connect({}, 1 << 16, {}, {}, GetParam().asks);
    ASSERT_TRUE(s.allLive());
    StatsServer::Client& after = s.connect({}, 1 << 16, {}, {}, Ask::ownStatistics);
    ASSERT_TRUE(s.allLive());
    ASSERT_TRUE(s.settle());
    EXPECT_EQ(s.stats->entities().size(), 3u) << "every connection is counted";
    EXPECT_EQ(s.stats->subscribers(), GetParam().asks ? 2u : 1u);
    auto has = [&](StatsServer::Client& who, StatsServer::Client& of) {
        Ptr<Kel::ConnectionStats> e = s.stats->entityFor(*of.serverConn);
        return e && dynamic_cast<Kel::ConnectionStats*>(who.replicas->entity(e->name()));
    };
    EXPECT_EQ(has(c, c), GetParam().own);
    EXPECT_EQ(has(c, before), GetParam().others);
    EXPECT_EQ(has(c, after), GetParam().others) << "a connection that came later";
    EXPECT_FALSE(has(before, before)) << "a client that asks nothing gets nothing";
    EXPECT_FALSE(has(before, c));
    EXPECT_TRUE(has(after, after));
    EXPECT_FALSE(has(after, c));
    std::size_t model = 0;
    for (auto it = c.replicas->entries().begin(); it; ++it)
        model += dynamic_cast<Kel::ConnectionStats*>(it->entity()) == nullptr;
    EXPECT_EQ(model, 2u) << "the model is there whatever was asked";
}

INSTANTIATE_TEST_SUITE_P(
    Asks, StatisticsAsked,
    testing::Values(Asking{"Nothing", 0, false, false},
                    Asking{"Own", Kel::NboAttrLog::Wire::Ask::ownStatistics, true, false},
                    Asking{"All", Kel::NboAttrLog::Wire::Ask::allStatistics, true, true},
                    Asking{"Both", Kel::NboAttrLog::Wire::Ask::ownStatistics |
                                       Kel::NboAttrLog::Wire::Ask::allStatistics,
                           true, true}),
    [](testing::TestParamInfo<Asking> const& i) { return std::string(i.param.name); });

// A closed connection's entity keeps its last counts for a while, then
// goes: the entities are as many as the connections. Its number goes to a
// later connection once no client that follows every connection (and keeps
// the old replica, which no record removes) is left; till then the next
// connection gets a new one.
TEST(ConnectionStatistics, ClosedConnectionsGoAfterAWhile) {
    namespace Ask = Kel::NboAttrLog::Wire::Ask;
    StatsServer s;
    StatsServer::Client& a = s.connect();
    StatsServer::Client& b = s.connect();
    ASSERT_TRUE(s.allLive());
    ASSERT_TRUE(s.settle());
    Ptr<Kel::ConnectionStats> ea = s.stats->entityFor(*a.serverConn);
    ASSERT_TRUE(ea);
    EXPECT_EQ(ea->name().string(), "connection1");
    a.mirrorConn->close("gone");
    ASSERT_TRUE(s.runUntil([&] { return !a.serverConn->isLive(); }));
    EXPECT_EQ(ea->state(), "closed") << "its final counts, at once";
    EXPECT_EQ(s.stats->entityFor(*a.serverConn), nullptr);
    EXPECT_EQ(s.stats->entities().size(), 2u) << "kept for a while";
    ASSERT_TRUE(s.settle());
    auto* seen = dynamic_cast<Kel::ConnectionStats*>(b.replicas->entity("connection1"));
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->state(), "closed") << "the other client was told";

    EXPECT_EQ(s.stats->expireAt(Clock::now()), 0u) << "not yet";
    EXPECT_EQ(s.stats->expireAt(Clock::now() + Kel::ConnectionStatistics::Options().keepClosed), 1u);
    ASSERT_EQ(s.stats->entities().size(), 1u);
    EXPECT_EQ(s.stats->entities()[0], s.stats->entityFor(*b.serverConn));
    ASSERT_TRUE(s.settle());
    EXPECT_FALSE(ea->hasNotifiees()) << "no adapter of it is left on any connection";
    EXPECT_EQ(seen, dynamic_cast<Kel::ConnectionStats*>(b.replicas->entity("connection1")))
        << "b keeps its replica as it last was";

    // b follows every connection: the next one gets a number of its own.
    StatsServer::Client& c = s.connect({}, 1 << 16, {}, {}, Ask::ownStatistics);
    ASSERT_TRUE(s.runUntil([&] { return c.mirror->isSynced(); }));
    Ptr<Kel::ConnectionStats> ec = s.stats->entityFor(*c.serverConn);
    ASSERT_TRUE(ec);
    EXPECT_EQ(ec->name().string(), "connection3");
    s.refresh();
    ASSERT_TRUE(s.settle());
    auto* third = dynamic_cast<Kel::ConnectionStats*>(b.replicas->entity("connection3"));
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->peer(), "client3");
    EXPECT_TRUE(b.mirrorConn->isLive()) << "and nothing was refused";

    // Once b is gone too, the lowest number is free again.
    b.mirrorConn->close("gone");
    ASSERT_TRUE(s.runUntil([&] { return !b.serverConn->isLive(); }));
    EXPECT_EQ(s.stats->expireAt(Clock::now() + Kel::ConnectionStatistics::Options().keepClosed), 1u);
    StatsServer::Client& d = s.connect({}, 1 << 16, {}, {}, 0);
    ASSERT_TRUE(s.runUntil([&] { return d.mirror->isSynced(); }));
    Ptr<Kel::ConnectionStats> ed = s.stats->entityFor(*d.serverConn);
    ASSERT_TRUE(ed);
    EXPECT_EQ(ed->name().string(), "connection1");
    EXPECT_NE(ed, ea);
}

// Connections that come and go over a real listener, asking for their own
// statistics, for every connection's or for none, leave nothing behind once
// their entities' time is up: the server's objects are as they were, and
// no more closed ones stay than keepClosedMost while they come and go.
TEST(ConnectionStatistics, ConnectionsThatComeAndGoLeaveNothingBehind) {
    namespace Ask = Kel::NboAttrLog::Wire::Ask;
    SocketLink::PrivateDir dir;
    Kel::ActivityConfig* loop = Kel::ActivityConfig::current();
    Ptr<Q::QorStatus> status = new Q::QorStatus("chip0-status");
    Ptr<Q::CellStatus> cell = Q::cellStatusFactory("cell0status");
    Kel::ConnectionStatistics::Options so;
    so.keepClosed = 50ms;
    so.keepClosedMost = 8;
    Ptr<Kel::ConnectionStatistics> stats = Kel::ConnectionStatistics::statisticsNew(loop, so);
    Kel::Connection::Options co;
    co.heartbeatInterval = 0ms;
    std::string const path = dir / "socket";
    Ptr<Kel::MountServer> server = Kel::MountServer::serverNew(
        Kel::unixListenerNew(Kel::String8(path)), stats->setupOf([&](Kel::Connection&) {
            Ptr<Kel::Mount> m = Kel::Mount::mountNew(nullptr);
            m->entityIs(status);
            m->entityIs(cell);
            return m;
        }),
        co);
    auto run = [&](std::function<bool()> const& done) { return SocketLink::runUntil(done, {loop}, 10s); };

    // Clients each with their mirror; a round of them connects, syncs and goes.
    std::size_t mostKept = 0;
    auto round = [&](std::size_t n, std::size_t first) {
        struct Client {
            Ptr<Kel::Connection> c;
            Ptr<Kel::Mount> mirror;
        };
        std::vector<Client> clients;
        for (std::size_t i = 0; i < n; ++i) {
            Kel::Connection::Options o;
            o.heartbeatInterval = 0ms;
            o.idSpace = SocketLink::mirrorIdSpace() + first + i;
            std::uint64_t const asks[] = {0, Ask::ownStatistics, Ask::allStatistics};
            o.asks = asks[(first + i) % 3];
            Client cl{Kel::Connection::connectionNew(Kel::unixConnect(Kel::String8(path)), o), nullptr};
            cl.mirror = Kel::Mount::mountNew(Kel::Dir::dirNew("mirror"));
            cl.mirror->connectionIs(cl.c);
            clients.push_back(cl);
        }
        EXPECT_TRUE(run([&] {
            for (auto const& cl : clients)
                if (!cl.mirror->isSynced()) return false;
            return true;
        }));
        for (auto const& cl : clients) cl.c->close("done");
        EXPECT_TRUE(run([&] { return server->connections() == 0; }));
        mostKept = std::max(mostKept, stats->entities().size());
        for (auto const& cl : clients) cl.mirror->connectionIs(nullptr);
    };
    auto settled = [&] {
        return run([&] { return server->mounts() == 0 && stats->entities().empty(); });
    };

    // Once, so that what stays for the process's life is there.
    round(3, 0);
    ASSERT_TRUE(settled());
    long long const baseline = Kel::VFPtrInterface::liveObjects();
    for (std::size_t r = 0; r < 10; ++r) round(30, 3 + 30 * r);
    EXPECT_EQ(mostKept, so.keepClosedMost) << "no more closed ones stayed";
    ASSERT_TRUE(settled());
    EXPECT_EQ(Kel::VFPtrInterface::liveObjects(), baseline);
    EXPECT_EQ(stats->subscribers(), 0u);
    server->close();
    stats->close();
}

} // namespace
