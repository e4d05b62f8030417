// Kel::FaultPlan: a transport wrapped in one splits, delays, cuts and stalls
// as its plan says, and the connections over it end in the state and with
// the reason a real fault of that kind gives (end of stream, reset,
// heartbeat time-out), over the in-memory pair and over sockets.
#include "kel/TransportFixtures.h"

#include <Kel/Connection>
#include <Kel/Exception>
#include <Kel/NboAttrLog>
#include <Kel/Transport>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace TransportTest;
using namespace std::chrono_literals;
using Kel::Connection;
using Kel::EntityId;
using Kel::Ptr;
using Kel::NboAttrLog::MsgHeader;
using Kel::NboAttrLog::tokenClose;
using Kel::NboAttrLog::tokenOpen;
using State = Connection::State;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

bool runUntil(Kel::ActivityConfig& act, std::function<bool()> const& pred,
              std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < deadline) act.runOnce(10);
    return pred();
}

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = 12345;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return v;
}

// The values of the records a connection hands it, in order.
class Handler : public Kel::RecordHandler {
public:
    std::vector<std::uint32_t> got;
    void handleRecord(Kel::NboAttrLog::In& in) override {
        got.push_back(in.nextU32());
        in.expectEnd();
    }
    void handleOutputRoom() override {}
    void handleConnectionState(Connection&) override {}
};

struct Side {
    Handler h;
    Ptr<Connection> c;
    void connect(Ptr<Kel::Transport> const& t, Connection::Options const& o, Kel::ActivityConfig& act) {
        c = Connection::connectionNew(t, o, &act);
        c->handlerIs(&h);
    }
    // Records carrying first .. first+n-1.
    void send(std::uint32_t first, std::uint32_t n) {
        auto& o = *c->out();
        for (std::uint32_t v = first; v < first + n; ++v) {
            o.nextHeaderIs(MsgHeader{EntityId(0x1100000001ull), 7});
            o << tokenOpen << v << tokenClose;
        }
        c->flush();
    }
    std::string reason() const { return c->reason().str(); }
};

std::vector<std::uint32_t> sequence(std::uint32_t first, std::uint32_t n) {
    std::vector<std::uint32_t> v;
    for (std::uint32_t i = first; i < first + n; ++i) v.push_back(i);
    return v;
}

Connection::Options options(char const* name, bool initiator, std::uint64_t idSpace,
                            std::chrono::milliseconds interval = 1000ms,
                            std::chrono::milliseconds timeout = 0ms) {
    Connection::Options o;
    o.name = name;
    o.role = initiator ? Kel::NboAttrLog::Wire::Role::initiator : Kel::NboAttrLog::Wire::Role::acceptor;
    o.idSpace = idSpace;
    o.heartbeatInterval = interval;
    o.heartbeatTimeout = timeout;
    return o;
}

// Two connections on a private activity; a's transport is wrapped in plan.
class Faults : public ::testing::TestWithParam<Kind> {
protected:
    TempDir dir;
    Kel::ActivityConfig act;
    Side a, b;
    Ptr<Kel::FaultTransport> fault;
    Ptr<Kel::Transport> peer;

    void open(Kel::FaultPlan const& plan, std::chrono::milliseconds interval = 1000ms,
              std::chrono::milliseconds timeout = 0ms) {
        Pair p = pairNew(GetParam(), dir);
        ASSERT_TRUE(p.a && p.b);
        fault = Kel::faultTransportNew(p.a, plan, &act);
        peer = p.b;
        a.h.got.clear();
        b.h.got.clear();
        a.connect(fault, options("a", true, 0x11, interval, timeout), act);
        b.connect(p.b, options("b", false, 0x22, interval, timeout), act);
    }
    bool live() {
        return runUntil(act, [&] { return a.c->isLive() && b.c->isLive(); });
    }
    bool bothClosed(std::chrono::milliseconds limit = 5s) {
        return runUntil(
            act, [&] { return a.c->state() == State::closed && b.c->state() == State::closed; }, limit);
    }
    void TearDown() override {
        if (a.c) a.c->close("test over");
        if (b.c) b.c->close("test over");
    }
};

TEST_P(Faults, SplitWritesPassAtMostTheChunkAndArriveIntact) {
    for (std::size_t chunk : {1u, 7u, 1000u}) {
        SCOPED_TRACE(chunk);
        Pair p = pairNew(GetParam(), dir);
        ASSERT_TRUE(p.a && p.b);
        Kel::FaultPlan plan;
        plan.writeChunk = chunk;
        auto f = Kel::faultTransportNew(p.a, plan, &act);
        auto const data = pattern(5000);
        std::vector<std::uint8_t> got(data.size() + 1);
        std::size_t sent = 0, received = 0;
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (received < data.size() && std::chrono::steady_clock::now() < deadline) {
            if (sent < data.size()) {
                std::ptrdiff_t w = f->writeSome(data.data() + sent, data.size() - sent);
                ASSERT_GE(w, 0) << f->error().c_str();
                ASSERT_LE(static_cast<std::size_t>(w), chunk);
                sent += static_cast<std::size_t>(w);
            }
            waitFor({{p.b->fd(), POLLIN}}, 10);
            std::ptrdiff_t r = p.b->readSome(got.data() + received, got.size() - received);
            ASSERT_GE(r, 0) << p.b->error().c_str();
            received += static_cast<std::size_t>(r);
        }
        got.resize(received);
        EXPECT_EQ(got, data);
        EXPECT_EQ(f->bytesWritten(), data.size());
        EXPECT_GE(f->writeCalls(), (data.size() + chunk - 1) / chunk);
    }
    // Records split at every byte arrive whole, in order.
    Kel::FaultPlan plan;
    plan.writeChunk = 3;
    open(plan);
    ASSERT_TRUE(live());
    a.send(0, 200);
    b.send(1000, 20);
    ASSERT_TRUE(runUntil(act, [&] { return b.h.got.size() == 200 && a.h.got.size() == 20; }));
    EXPECT_EQ(b.h.got, sequence(0, 200));
    EXPECT_EQ(a.h.got, sequence(1000, 20));
}

// Where a cut happens and what each side then says.
struct CutCase {
    char const* name;
    bool afterWritten; // else after read
    std::uint64_t byte; // counted from the first byte after the hello
};

class Cut : public Faults {};

TEST_P(Cut, CutAtAByteClosesBothSidesWithTheirReasons) {
    for (CutCase const& k : {CutCase{"written 1", true, 1}, CutCase{"written 2", true, 2},
                             CutCase{"written 57", true, 57}, CutCase{"read 1", false, 1},
                             CutCase{"read 100", false, 100}}) {
        SCOPED_TRACE(k.name);
        // The hello is as long as it is: learn it from a connection without
        // a cut, then cut at that offset plus the case's byte.
        Kel::FaultPlan none;
        open(none);
        ASSERT_TRUE(live());
        std::uint64_t const hello = k.afterWritten ? fault->bytesWritten() : fault->bytesRead();
        a.c->close("next case");
        b.c->close("next case");

        Kel::FaultPlan plan;
        (k.afterWritten ? plan.cutAfterWritten : plan.cutAfterRead) = hello + k.byte;
        open(plan);
        if (k.byte > 0) {
            ASSERT_TRUE(live());
        }
        // Records far more than the cut lets through: from a for a cut of
        // what it writes (b only reads, so it sees every byte before the
        // end), from b for a cut of what a reads.
        if (k.afterWritten && a.c->isLive()) a.send(0, 100);
        if (!k.afterWritten && b.c->isLive()) b.send(0, 100);
        ASSERT_TRUE(bothClosed()) << "a: " << a.reason() << ", b: " << b.reason();
        EXPECT_EQ(a.reason(), "connection cut by the fault plan");
        EXPECT_TRUE(fault->isCut());
        if (k.afterWritten) {
            EXPECT_EQ(fault->bytesWritten(), hello + k.byte);
            // A TCP reset may throw away what was not yet sent; the others
            // hand over every byte before the end.
            if (GetParam() == Kind::tcp) EXPECT_LE(peer->bytesRead(), hello + k.byte);
            else EXPECT_EQ(peer->bytesRead(), hello + k.byte);
        } else {
            EXPECT_EQ(fault->bytesRead(), hello + k.byte);
        }
        // b reads the end, or a write of b finds a closed end first.
        switch (GetParam()) {
        case Kind::memory:
            if (k.afterWritten) EXPECT_EQ(b.reason(), "peer closed the connection");
            else EXPECT_THAT(b.reason(), MatchesRegex("peer closed the connection|the other end is closed"));
            break;
        case Kind::tcp: EXPECT_THAT(b.reason(), HasSubstr("reset")); break;
        case Kind::unixSocket:
        case Kind::shm:
            EXPECT_THAT(b.reason(), MatchesRegex("peer closed the connection|.*reset.*|Broken pipe"));
            break;
        }
        EXPECT_EQ(a.c->transport()->fd(), -1) << "the descriptors are released";
    }
}

// A stall as long as the test needs: a connection with a heartbeat
// time-out shorter than it closes, on both sides, by the heartbeat.
struct StallCase {
    char const* name;
    bool byPlan; // the plan's stall after a byte, else stallIs once live
};

class Stall : public Faults {};

TEST_P(Stall, StallLongerThanTheTimeOutEndsBothSidesByTheHeartbeat) {
    for (StallCase const& k : {StallCase{"stallIs", false}, StallCase{"plan", true}}) {
        SCOPED_TRACE(k.name);
        Kel::FaultPlan plan;
        if (k.byPlan) {
            plan.stallAfterWritten = 300; // past the hello, inside the records
            plan.stallTime = 60s;
        }
        open(plan, 50ms, 400ms);
        ASSERT_TRUE(live());
        if (!k.byPlan) fault->stallIs(60s);
        a.send(0, 100);
        ASSERT_TRUE(fault->isStalled());
        std::uint64_t const readBefore = fault->bytesRead();
        std::uint64_t const writtenBefore = fault->bytesWritten();
        b.send(0, 100);
        // Heartbeats of b keep coming; a hears none of them.
        ASSERT_TRUE(bothClosed()) << "a: " << a.reason() << ", b: " << b.reason();
        EXPECT_THAT(a.reason(), HasSubstr("heartbeat time-out: nothing heard for 400 ms"));
        // b hears nothing either; whichever heartbeat fires first ends it, or
        // a's, whose close then reaches b (b's side is not stalled): as the
        // end of the stream, or as a reset when b's records still wait unread
        // in a's socket.
        EXPECT_THAT(b.reason(), ::testing::AnyOf(HasSubstr("heartbeat time-out: nothing heard for 400 ms"),
                                                 HasSubstr("peer closed the connection"),
                                                 HasSubstr("Connection reset by peer")));
        EXPECT_EQ(fault->bytesRead(), readBefore);
        EXPECT_EQ(fault->bytesWritten(), writtenBefore);
        EXPECT_LT(b.h.got.size(), 100u);
        EXPECT_TRUE(a.h.got.empty());
    }
}

TEST_P(Stall, ShortStallDelaysRecordsAndLosesNone) {
    Kel::FaultPlan plan;
    open(plan, 50ms, 5000ms);
    ASSERT_TRUE(live());
    fault->stallIs(200ms);
    a.send(0, 50);
    b.send(100, 50);
    // Nothing passes while the stall lasts (a state, not a time: the check
    // runs only while it holds).
    while (fault->isStalled()) {
        act.runOnce(10);
        if (fault->isStalled()) {
            ASSERT_TRUE(a.h.got.empty());
            ASSERT_TRUE(b.h.got.empty());
        }
    }
    ASSERT_TRUE(runUntil(act, [&] { return a.h.got.size() == 50 && b.h.got.size() == 50; }));
    EXPECT_EQ(b.h.got, sequence(0, 50));
    EXPECT_EQ(a.h.got, sequence(100, 50));
    EXPECT_TRUE(a.c->isLive() && b.c->isLive()) << a.reason() << " / " << b.reason();
}

// Delayed writes, with room for all of them or for a few bytes only (the
// writer is then turned away and woken when the held bytes have gone on).
struct DelayCase {
    char const* name;
    std::chrono::milliseconds delay;
    std::size_t capacity;
};

class Delay : public Faults {};

TEST_P(Delay, DelayedWritesArriveLaterWholeAndInOrder) {
    for (DelayCase const& k : {DelayCase{"ample", 30ms, 1 << 20}, DelayCase{"256 bytes", 1ms, 256}}) {
        SCOPED_TRACE(k.name);
        Kel::FaultPlan plan;
        open(plan);
        ASSERT_TRUE(live());
        a.c->close("next");
        b.c->close("next");
        plan.writeDelay = k.delay;
        plan.delayCapacity = k.capacity;
        open(plan);
        ASSERT_TRUE(live());
        std::uint64_t const before = fault->inner()->bytesWritten();
        a.send(0, 2000);
        // Held, not sent: the timer that sends them has not run yet.
        EXPECT_GT(fault->bytesHeld(), 0u);
        EXPECT_LE(fault->bytesHeld(), k.capacity);
        EXPECT_EQ(fault->inner()->bytesWritten(), before);
        ASSERT_TRUE(runUntil(act, [&] { return b.h.got.size() == 2000; }, 20s)) << b.h.got.size();
        EXPECT_EQ(b.h.got, sequence(0, 2000));
        EXPECT_EQ(fault->bytesHeld(), 0u);
        EXPECT_TRUE(a.c->isLive() && b.c->isLive());
    }
}

// A manual cut of a live connection, and a closed wrapper, release
// everything and say why.
TEST_P(Faults, ManualCutEndsALiveConnectionAndClosingReleasesTheDescriptors) {
    Kel::FaultPlan plan;
    open(plan);
    ASSERT_TRUE(live());
    fault->cutIs();
    ASSERT_TRUE(bothClosed()) << a.reason() << " / " << b.reason();
    EXPECT_EQ(a.reason(), "connection cut by the fault plan");
    EXPECT_EQ(fault->fd(), -1);
    EXPECT_TRUE(fault->inner()->isClosed());
    char byte;
    EXPECT_EQ(fault->readSome(&byte, 1), Kel::Transport::failed);
    EXPECT_EQ(fault->writeSome(&byte, 1), Kel::Transport::failed);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Faults,
                         ::testing::Values(Kind::memory, Kind::unixSocket, Kind::tcp, Kind::shm), kindParamName);
INSTANTIATE_TEST_SUITE_P(Kinds, Cut, ::testing::Values(Kind::memory, Kind::unixSocket, Kind::tcp, Kind::shm),
                         kindParamName);
INSTANTIATE_TEST_SUITE_P(Kinds, Stall,
                         ::testing::Values(Kind::memory, Kind::unixSocket, Kind::tcp, Kind::shm), kindParamName);
INSTANTIATE_TEST_SUITE_P(Kinds, Delay,
                         ::testing::Values(Kind::memory, Kind::unixSocket, Kind::tcp, Kind::shm), kindParamName);

} // namespace
