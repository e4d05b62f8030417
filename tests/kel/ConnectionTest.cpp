// Kel/Connection: the hello exchange and its refusals, records both ways,
// errors, barriers, heartbeats, flow control and closing, over every kind
// of transport.
#include "TransportFixtures.h"

#include <Kel/Connection>
#include <Kel/Exception>
#include <Kel/NboAttrLog>
#include <Kel/Transport>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace TransportTest;
using Kel::Connection;
using Kel::EntityId;
using Kel::Ptr;
using Kel::NboAttrLog::In;
using Kel::NboAttrLog::MsgHeader;
using Kel::NboAttrLog::tokenClose;
using Kel::NboAttrLog::tokenOpen;
using Kind8 = Kel::NboAttrLog::Wire::Kind;
using State = Connection::State;
using namespace std::chrono_literals;

// Rounds of the activity until pred holds or limit has passed.
bool runUntil(Kel::ActivityConfig& act, std::function<bool()> const& pred,
              std::chrono::milliseconds limit = 5s) {
    // A steady clock keeps the deadline right when the system time is changed during the wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the first round, so one that already holds runs no round at
    // all. The clock is looked at between rounds, so the wait can overrun limit by the length of
    // one round.
    while (!pred() && std::chrono::steady_clock::now() < deadline)
        act.runOnce(10);
    // Asked once more after the loop, so a condition that came true in the last round counts even
    // when the deadline passed in that same round.
    return pred();
}

// Keeps what the connection hands it; refuses the attribute refuseAttr.
class Handler : public Kel::RecordHandler {
  public:
    // The defaulted equality lets a test compare a whole vector of these in one check, which
    // covers the order and the number of records as well as their contents.
    struct Got {
        std::uint64_t entity;
        Kel::AttributeId attr;
        std::uint32_t value; // message records: their u32; transactions: n
        bool transaction;
        friend bool operator==(Got const&, Got const&) = default;
    };
    std::vector<Got> got;
    std::vector<State> states;
    int rooms = 0;
    // No test sends attribute -100, so nothing is refused until a test sets another id here.
    Kel::AttributeId refuseAttr = -100;
    std::function<void()> onRoom;

    // A framework record is expected to be a transaction marker. Its fields have to be read in the
    // order they lie in the record: entity, attribute, a number that is skipped, then the one kept
    // as value. A marker written with attribute 3 and the numbers 1 and 2 therefore ends up as
    // {entity, 3, 2, true}.
    void handleRecord(In& in) override {
        auto const& r = in.record();
        if (r.framework) {
            EXPECT_EQ(r.kind, Kind8::transaction);
            std::uint64_t e = in.nextU64();
            // Attribute ids may be negative. They travel zigzag-coded so that small negative ids
            // stay short, and have to be converted back before the cast.
            auto attr = static_cast<Kel::AttributeId>(Kel::NboAttrLog::unzigzag(in.nextVarint()));
            in.nextVarint();
            got.push_back({e, attr, static_cast<std::uint32_t>(in.nextVarint()), true});
            return;
        }
        // Thrown before the value is read and before anything is stored, so a refused record
        // leaves no trace in got. The connection turns the exception into a local error here and
        // an error message at the peer.
        if (r.header.attrId == refuseAttr)
            Kel::throwRangeException("attribute " + std::to_string(refuseAttr) + " is read-only");
        // The braces evaluate from left to right, and nextU32 moves the reader on past the value,
        // which is the whole payload of what send() writes.
        got.push_back({r.header.entityId.value(), r.header.attrId, in.nextU32(), false});
        in.expectEnd();
    }
    // The count goes up before onRoom runs, so a callback that writes again already sees its own
    // call counted. The first call comes when the connection goes live, not after a drain.
    void handleOutputRoom() override {
        ++rooms;
        if (onRoom)
            onRoom();
    }
    // Kept apart from Side::observed, so that tests can check that the handler and the onState
    // observer are told the same changes.
    void handleConnectionState(Connection& c) override { states.push_back(c.state()); }
};

// Writes one message record holding a single u32. The header is set first because it applies to
// the record that tokenOpen starts. No round of the activity runs in here, so a test can queue
// several records before the peer reads any.
void send(Connection& c, std::uint64_t entity, Kel::AttributeId attr, std::uint32_t value) {
    auto& o = *c.out();
    o.nextHeaderIs(MsgHeader{EntityId(entity), attr});
    o << tokenOpen << value << tokenClose;
}

// One end: the connection, its handler and what its observers saw.
struct Side {
    // Declared before c and so destroyed after it: the connection is given a plain pointer to this
    // handler.
    Handler h;
    Ptr<Connection> c;
    std::vector<std::string> peerErrors, localErrors;
    std::vector<State> observed;
    std::vector<std::uint64_t> acks;

    // Handler and observers are attached before the first round of the activity, so no state
    // change that a round brings can be missed. The activity is passed by address and has to
    // outlive the connection.
    void connect(Ptr<Kel::Transport> const& t, Connection::Options const& o,
                 Kel::ActivityConfig& act) {
        c = Connection::connectionNew(t, o, &act);
        c->handlerIs(&h);
        // This observer and the ones below capture this, so a Side must stay where it is once
        // connected; a copy or a move would leave them writing into the old object.
        c->onState = [this](Connection& x) { observed.push_back(x.state()); };
        // Flattened to "entity/attribute: text" so that one string comparison checks all three, as
        // in "5/9: a text" for entity 5 and attribute 9.
        c->onPeerError = [this](EntityId e, Kel::AttributeId a, Kel::String8 const& text) {
            peerErrors.push_back(std::to_string(e.value()) + "/" + std::to_string(a) + ": " +
                                 text.str());
        };
        c->onLocalError = [this](Kel::String8 const& text) { localErrors.push_back(text.str()); };
        c->onBarrierAck = [this](std::uint64_t seq) { acks.push_back(seq); };
    }
};

Connection::Options optionsOf(char const* name, Kel::NboAttrLog::Wire::Role role,
                              std::uint64_t idSpace) {
    Connection::Options o;
    o.name = name;
    o.role = role;
    o.idSpace = idSpace;
    return o;
}

// The id spaces of the two sides, 0x11 here and 0x22 on the right, have to differ: a peer with the
// same space is refused during the hello exchange.
Connection::Options leftOptions() {
    return optionsOf("left", Kel::NboAttrLog::Wire::Role::initiator, 0x11);
}
Connection::Options rightOptions() {
    return optionsOf("right", Kel::NboAttrLog::Wire::Role::acceptor, 0x22);
}

// A transport kind, and whether the activities spin before they sleep (a
// socket is then read ahead by the loop's poller, not through epoll).
struct ConnectedCase {
    Kind kind;
    bool spinning;
};
void PrintTo(ConnectedCase const& c, std::ostream* os) { *os << kindName(c.kind) << (c.spinning ? " spinning" : ""); }
std::string connectedCaseName(::testing::TestParamInfo<ConnectedCase> const& info) {
    return std::string(kindName(info.param.kind)) + (info.param.spinning ? "Spinning" : "");
}

// Two connections over a transport of each kind, on a private activity.
class Connected : public ::testing::TestWithParam<ConnectedCase> {
  protected:
    Connected() {
        if (!GetParam().spinning) return;
        act.spinIs(std::chrono::microseconds(200));
        other.spinIs(std::chrono::microseconds(200));
    }
    TempDir dir;
    Kel::ActivityConfig act;
    // One side's own activity, for a test that stops it from reading (it
    // outlives the sides).
    Kel::ActivityConfig other;
    Side a, b;

    void open(Connection::Options const& ao = leftOptions(),
              Connection::Options const& bo = rightOptions(), std::size_t memory = 1 << 16) {
        Pair p = pairNew(GetParam().kind, dir, memory);
        ASSERT_TRUE(p.a && p.b);
        a.connect(p.a, ao, *aAct);
        b.connect(p.b, bo, *bAct);
    }
    bool live() {
        return runBoth([&] { return a.c->isLive() && b.c->isLive(); });
    }
    // Rounds of both activities (one, when they are the same).
    bool runBoth(std::function<bool()> const& pred, std::chrono::milliseconds limit = 5s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred() && std::chrono::steady_clock::now() < deadline) {
            aAct->runOnce(aAct == bAct ? 10 : 1);
            if (bAct != aAct) bAct->runOnce(1);
        }
        return pred();
    }
    // Each side's activity: the same one unless a test gives one side its
    // own, so that it can stop that side from reading.
    Kel::ActivityConfig* aAct = &act;
    Kel::ActivityConfig* bAct = &act;
};

TEST_P(Connected, ASpinningLoopReadsASocketAheadAndOnlyThen) {
    open();
    ASSERT_TRUE(live());
    // (The shared-memory transport has pollers of its own.)
    if (GetParam().kind != Kind::shm) {
        bool const readAhead = GetParam().spinning && GetParam().kind != Kind::memory;
        EXPECT_EQ(act.fdPollers(), readAhead ? 2u : 0u);
    }
    for (std::uint32_t v = 1; v <= 3; ++v) send(*a.c, 0x1100000001ull, 262, v);
    ASSERT_TRUE(runBoth([&] { return b.h.got.size() == 3; }));
    EXPECT_EQ(b.h.got.back().value, 3u);
}

TEST_P(Connected, HelloBothWaysThenRecordsInOrder) {
    open();
    // No round has run yet, so neither side can have read the other's hello.
    EXPECT_EQ(a.c->state(), State::handshaking);
    ASSERT_TRUE(live()) << a.c->reason() << " / " << b.c->reason();
    EXPECT_EQ(a.c->peerName(), "right");
    EXPECT_EQ(b.c->peerName(), "left");
    EXPECT_EQ(a.c->out()->peerName(), "right");
    EXPECT_EQ(a.c->peerIdSpace(), 0x22u);
    EXPECT_EQ(b.c->peerIdSpace(), 0x11u);
    EXPECT_EQ(a.c->peerRole(), Kel::NboAttrLog::Wire::Role::acceptor);
    EXPECT_EQ(b.c->peerRole(), Kel::NboAttrLog::Wire::Role::initiator);
    // Exactly one change each for handler and observer; the initial handshaking state is not
    // announced.
    EXPECT_EQ(a.h.states, (std::vector<State>{State::live}));
    EXPECT_EQ(a.observed, (std::vector<State>{State::live}));
    EXPECT_EQ(a.h.rooms, 1) << "told once it went live";
    EXPECT_EQ(a.c->reason(), "");
    // The logs of one connection are each other's reverse.
    EXPECT_EQ(a.c->out()->reverseLog(), a.c->in().ptr());
    EXPECT_EQ(a.c->in()->reverseLog(), a.c->out().ptr());
    EXPECT_EQ(a.c->out()->connection(), a.c.ptr());

    // Entity ids above 32 bits show that the full 64 bits travel, and the attribute -4 further
    // down that the sign survives.
    send(*a.c, 0x100000005, 7, 1);
    send(*a.c, 0x100000005, 8, 2);
    a.c->out()->transactionMarkerIs(EntityId(0x100000006), 3, 1, 2);
    send(*a.c, 0x100000009, -4, 3);
    send(*b.c, 0x200000001, 1, 40);
    // The two directions are independent streams, so the wait is for both counts; the order is
    // checked afterwards, within each direction.
    ASSERT_TRUE(runUntil(act, [&] { return b.h.got.size() == 4 && a.h.got.size() == 1; }));
    EXPECT_EQ(b.h.got, (std::vector<Handler::Got>{{0x100000005, 7, 1, false},
                                                   {0x100000005, 8, 2, false},
                                                   {0x100000006, 3, 2, true},
                                                   {0x100000009, -4, 3, false}}));
    EXPECT_EQ(a.h.got, (std::vector<Handler::Got>{{0x200000001, 1, 40, false}}));
    EXPECT_EQ(b.c->recordsRefused(), 0u);
}

TEST_P(Connected, RecordsSplitIntoSingleBytesArriveIntact) {
    open();
    ASSERT_TRUE(live());
    // Set after the hello exchange, so it is the records that get split. With one byte per write a
    // length, a header or a value can end in the middle of a read, and the reader has to keep the
    // partial record until the rest arrives.
    a.c->transport()->maxWriteChunkIs(1);
    auto bytesBefore = a.c->out()->bytesTotal();
    auto writesBefore = a.c->transport()->writeCalls();
    // Three entities take turns while attribute and value differ in each record, so a lost or
    // swapped record shows. For i = 4 that is entity 0x100000001, attribute 4, value 4000012; the
    // largest value, 49 * 1000003, still fits 32 bits.
    for (std::uint32_t i = 0; i < 50; ++i)
        send(*a.c, 0x100000000 + i % 3, static_cast<Kel::AttributeId>(i), i * 1000003u);
    a.c->errorIs(EntityId(5), 9, "a text that spans many single-byte writes");
    ASSERT_TRUE(runUntil(act, [&] { return b.h.got.size() == 50 && !b.peerErrors.empty(); }));
    for (std::uint32_t i = 0; i < 50; ++i)
        EXPECT_EQ(b.h.got[i], (Handler::Got{std::uint64_t{0x100000000} + i % 3, static_cast<Kel::AttributeId>(i),
                                            i * 1000003u, false}));
    EXPECT_EQ(b.peerErrors, (std::vector<std::string>{"5/9: a text that spans many single-byte writes"}));
    // Both counters are taken as differences, which leaves the hello out. If a call moves at most
    // one byte, N bytes need at least N calls.
    EXPECT_GE(a.c->transport()->writeCalls() - writesBefore, a.c->out()->bytesTotal() - bytesBefore)
        << "one byte per write";
}

// A writer that loops without looking at the buffer: its records share
// write calls, and the Out is written out whenever it reaches its high mark
// instead of growing.
TEST_P(Connected, RecordsWrittenInALoopShareWriteCalls) {
    Connection::Options ao = leftOptions();
    ao.limits.capacity = 16 << 10; // high mark 12 KiB; the records make ~100 KiB
    // The large memory pair can take all of the roughly 100 KiB while nobody reads.
    open(ao, rightOptions(), 1 << 20);
    ASSERT_TRUE(live());
    auto writesBefore = a.c->transport()->writeCalls();
    constexpr std::uint32_t n = 10000;
    std::size_t most = 0;
    // The loop runs no round of the activity, so whatever keeps the buffer small has to happen
    // inside send() itself.
    for (std::uint32_t i = 0; i < n; ++i) {
        send(*a.c, 0x100000001, 5, i);
        most = std::max(most, a.c->out()->committed());
    }
    // A record is complete before the mark is acted on, so the buffer may pass it by one record.
    // The 64 bytes allow for that: 12288 + 64 = 12352.
    EXPECT_LE(most, ao.limits.high() + 64);
    ASSERT_TRUE(runUntil(act, [&] { return b.h.got.size() == n; }));
    EXPECT_EQ(b.h.got.back().value, n - 1);
    auto writes = a.c->transport()->writeCalls() - writesBefore;
    // Fewer than 100 calls for 10000 records. Flushing about 12 KiB at a time, 100 KiB needs
    // around nine, so the bound leaves plenty of room for partial writes.
    EXPECT_LT(writes * 100, n) << writes << " write calls for " << n << " records";
}

TEST_P(Connected, BarrierIsAnsweredAfterEverythingBeforeIt) {
    open();
    ASSERT_TRUE(live());
    std::size_t appliedAtAck = 0;
    // This replaces the observer that Side::connect installed, so it has to store the sequence
    // number itself. Both ends run on one activity in one thread, which makes it possible to read
    // the other side's progress at the moment of the answer.
    a.c->onBarrierAck = [&](std::uint64_t seq) {
        a.acks.push_back(seq);
        appliedAtAck = b.h.got.size();
    };
    for (std::uint32_t i = 0; i < 100; ++i)
        send(*a.c, 0x100000001, 5, i);
    // Barriers are numbered from 1 for each connection. The second one is asked for without
    // waiting for the answer to the first.
    EXPECT_EQ(a.c->barrierIs(), 1u);
    send(*a.c, 0x100000001, 5, 100);
    EXPECT_EQ(a.c->barrierIs(), 2u);
    ASSERT_TRUE(runUntil(act, [&] { return a.c->barrierAcked() == 2; }));
    EXPECT_EQ(a.acks, (std::vector<std::uint64_t>{1, 2}));
    // appliedAtAck is overwritten by each answer, so this is the count at the second: the 100
    // records before the first barrier and the one between the two.
    EXPECT_EQ(appliedAtAck, 101u);
}

TEST_P(Connected, RefusedRecordBecomesAnErrorAtThePeerAndTheNextGoesOn) {
    open();
    ASSERT_TRUE(live());
    b.h.refuseAttr = 13;
    // The refused record sits between two good ones, which shows that the reader finds the start
    // of the next record although the handler left this one unread.
    send(*a.c, 0x100000002, 12, 1);
    send(*a.c, 0x100000002, 13, 2);
    send(*a.c, 0x100000002, 14, 3);
    ASSERT_TRUE(runUntil(act, [&] { return !a.peerErrors.empty(); }));
    EXPECT_EQ(b.h.got, (std::vector<Handler::Got>{{0x100000002, 12, 1, false},
                                                   {0x100000002, 14, 3, false}}));
    EXPECT_EQ(b.c->recordsRefused(), 1u);
    EXPECT_EQ(b.localErrors, (std::vector<std::string>{"attribute 13 is read-only"}));
    // 0x100000002 is 4294967298, so the expected text is "4294967298/13: attribute 13 is
    // read-only": the error names the entity and attribute of the refused record.
    EXPECT_EQ(a.peerErrors,
              (std::vector<std::string>{std::to_string(0x100000002) + "/13: attribute 13 is read-only"}));
    EXPECT_TRUE(a.c->isLive());
    EXPECT_TRUE(b.c->isLive());

    // Without a handler every record is refused, and said so.
    b.c->handlerIs(nullptr);
    send(*a.c, 0x100000003, 1, 1);
    // The connection stays up without a handler, so the refusal still travels back as the second
    // error.
    ASSERT_TRUE(runUntil(act, [&] { return a.peerErrors.size() == 2; }));
    EXPECT_EQ(a.peerErrors[1],
              std::to_string(0x100000003) + "/1: this connection has no handler for records");
    EXPECT_EQ(b.c->recordsRefused(), 2u);
}

TEST_P(Connected, PeerCloseEndsTheConnectionWithItsReason) {
    open();
    ASSERT_TRUE(live());
    a.c->close("done here");
    a.c->close("a second reason is ignored");
    EXPECT_EQ(a.c->state(), State::closed);
    EXPECT_EQ(a.c->reason(), "done here");
    EXPECT_TRUE(a.c->transport()->isClosed());
    EXPECT_EQ(a.observed, (std::vector<State>{State::live, State::closed}));
    EXPECT_EQ(a.h.states, (std::vector<State>{State::live, State::closed}));
    EXPECT_THROW(a.c->barrierIs(), Kel::RangeException);
    ASSERT_TRUE(runUntil(act, [&] { return b.c->state() == State::closed; }));
    EXPECT_EQ(b.c->reason(), "peer closed the connection");
    EXPECT_EQ(b.observed, (std::vector<State>{State::live, State::closed}));
    // Nothing is left on the activity: no descriptor, no heartbeat, no
    // read-ahead of a socket.
    EXPECT_EQ(act.fdReactors(), 0u);
    EXPECT_EQ(act.timers(), 0u);
    if (GetParam().spinning) {
        EXPECT_EQ(act.fdPollers(), 0u);
    }
    EXPECT_EQ(b.c->out()->committed(), 0u);
}

// A peer that says why before it closes (an error record of no entity, as
// qorctl's DDS bridge sends when its model loses its writer): the reason of
// the close carries it; an error record about an entity does not.
TEST_P(Connected, APeersFarewellBeforeItsCloseIsPartOfTheReason) {
    open();
    ASSERT_TRUE(live());
    a.c->errorIs(EntityId(5), 9, "about one entity");
    a.c->errorIs(EntityId(), 0, "dds: model 'h0' lost its writer");
    a.c->flush();
    a.c->close("dds: model 'h0' lost its writer");
    ASSERT_TRUE(runUntil(act, [&] { return b.c->state() == State::closed; }));
    EXPECT_EQ(b.c->reason(), "peer closed the connection: dds: model 'h0' lost its writer");
}

TEST_P(Connected, SilentPeerTimesOut) {
    // The left side hears nothing: the right one never sends a heartbeat.
    Connection::Options ao = leftOptions(), bo = rightOptions();
    ao.heartbeatInterval = 20ms;
    ao.heartbeatTimeout = 150ms;
    // An interval of zero turns the sending of heartbeats off.
    bo.heartbeatInterval = 0ms;
    open(ao, bo);
    ASSERT_TRUE(live());
    auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(runUntil(act, [&] { return a.c->state() == State::closed; }));
    // The 150 ms run from the last thing heard, which lies a little before since was taken. The
    // bound of 100 ms leaves 50 ms for that.
    EXPECT_GE(std::chrono::steady_clock::now() - since, 100ms) << "not before its time";
    EXPECT_EQ(a.c->reason(), "heartbeat time-out: nothing heard for 150 ms");
    // The left side sends no message records here, so these are its hello and heartbeats. More
    // than three means at least three heartbeats even if the hello is counted.
    EXPECT_GT(b.c->in()->records(), 3u) << "the left side did send heartbeats";
}

TEST_P(Connected, HeartbeatsKeepAnIdleConnectionAlive) {
    Connection::Options ao = leftOptions(), bo = rightOptions();
    ao.heartbeatInterval = bo.heartbeatInterval = 20ms;
    ao.heartbeatTimeout = bo.heartbeatTimeout = 200ms;
    open(ao, bo);
    ASSERT_TRUE(live());
    // Taken once live, so the hello exchange is not part of the difference below.
    auto heard = b.c->in()->records();
    // The condition is a lost connection, so the wait is expected to run its full 600 ms. That is
    // three times the 200 ms time-out, enough for a missing heartbeat to end the connection.
    EXPECT_FALSE(runUntil(act, [&] { return !a.c->isLive() || !b.c->isLive(); }, 600ms))
        << a.c->reason() << " / " << b.c->reason();
    // At one every 20 ms about 30 fit into 600 ms; asking for 10 leaves slack for a loaded
    // machine.
    EXPECT_GE(b.c->in()->records() - heard, 10u);
}

// The in-memory pair and sockets (with their own buffers) alike: a writer
// that fills the Out past its high mark is told when it has drained.
TEST_P(Connected, OutputRoomAfterTheBufferDrained) {
    Connection::Options ao = leftOptions();
    ao.limits.capacity = 64 << 10; // high mark 48 KiB, low 16 KiB
    // A memory pair of 4 KiB is much smaller than the high mark, so it fills early and the records
    // back up in the Out.
    open(ao, rightOptions(), 4 << 10);
    ASSERT_TRUE(live());
    // Going live has already counted once, so the check at the end compares with this number and
    // not with zero.
    int roomsBefore = a.h.rooms;
    std::size_t most = 0;
    std::uint32_t sent = 0;
    // Keep writing while there is room, as a flow-out would; the high mark
    // is reached within the first burst on every transport.
    auto write = [&] {
        while (a.c->out()->hasSufficientBuffer() && sent < 200000) {
            send(*a.c, 0x100000001, 5, sent++);
            most = std::max(most, a.c->out()->committed());
        }
    };
    // Installed before the first burst: from then on the writing is driven by the room callback
    // alone, and a call missed here would stall the test.
    a.h.onRoom = write;
    write();
    // No round has run since the burst began, so the loop stopped at the mark and not because all
    // 200000 records were out.
    EXPECT_FALSE(a.c->out()->hasSufficientBuffer());
    // Generous: 200,000 records through small buffers on a loaded machine.
    ASSERT_TRUE(runUntil(act, [&] { return b.h.got.size() == sent && sent == 200000; }, 60s))
        << b.h.got.size() << " of " << sent;
    // At least one call came after the buffer had filled; without it the remaining records would
    // never have been written.
    EXPECT_GT(a.h.rooms, roomsBefore);
    EXPECT_LE(most, ao.limits.high() + 64) << "flushed at the high mark, never far past it";
    EXPECT_EQ(b.h.got.back().value, sent - 1);
}

// The side that sends and does not read: barriers, each of which its peer
// answers, written while its own activity does not run. The sockets'
// buffers are made small, so that the kernel does not take in all the
// answers.
void socketBuffersIs(Side& x, Side& y, int bytes) {
    for (Side* s : {&x, &y}) {
        int const fd = s->c->transport()->fd();
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
}
std::uint64_t barriersUnread(Side& sender, Side& peer, Kel::ActivityConfig& peers, std::size_t n) {
    socketBuffersIs(sender, peer, 4096);
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < n; ++i) {
        last = sender.c->barrierIs();
        if (i % 64 == 0) peers.runOnce(0);
    }
    for (int i = 0; i < 50; ++i) peers.runOnce(1);
    return last;
}

// An acceptor whose peer sends and does not read stops reading it once its
// Out holds the high mark, so that answers do not pile up; once the peer
// reads, it reads again, and every record is answered.
TEST_P(Connected, AnAcceptorStopsReadingAPeerThatDoesNotReadAndGoesOnWhenItDoes) {
    aAct = &other;
    Connection::Options bo = rightOptions();
    bo.limits.capacity = 4 << 10;
    open(leftOptions(), bo, 4 << 10);
    ASSERT_TRUE(live());
    std::uint64_t const last = barriersUnread(a, b, act, 100000);
    EXPECT_TRUE(b.c->isInputPaused());
    EXPECT_LE(b.c->out()->bytesBuffered(), bo.limits.capacity) << "no more answers than its Out holds";
    EXPECT_LT(b.c->in()->bytesBuffered(), 512u << 10) << "and no more waiting input than a read takes";
    EXPECT_LT(a.c->barrierAcked(), last);

    socketBuffersIs(a, b, 1 << 20);
    ASSERT_TRUE(runBoth([&] { return a.c->barrierAcked() == last; }, 30s))
        << a.c->barrierAcked() << " of " << last << " answered";
    EXPECT_FALSE(b.c->isInputPaused());
    EXPECT_GE(b.c->inputPauses(), 1u);
    EXPECT_TRUE(b.c->isLive());
}

// An initiator reads on whatever its Out holds: two peers that both write
// more than the other reads never wait for each other.
TEST_P(Connected, AnInitiatorReadsWithAFullOutput) {
    bAct = &other;
    Connection::Options ao = leftOptions();
    ao.limits.capacity = 4 << 10;
    open(ao, rightOptions(), 4 << 10);
    ASSERT_TRUE(live());
    std::uint64_t const last = barriersUnread(b, a, act, 100000);
    EXPECT_FALSE(a.c->isInputPaused());
    EXPECT_EQ(a.c->inputPauses(), 0u);
    EXPECT_FALSE(a.c->out()->hasSufficientBuffer()) << "its answers wait for the peer";
    socketBuffersIs(a, b, 1 << 20);
    ASSERT_TRUE(runBoth([&] { return b.c->barrierAcked() == last; }, 30s));
}

// A peer that leaves a full output unread past the output time-out is
// closed with the reason.
TEST_P(Connected, AnOutputLeftUnreadPastItsTimeOutCloses) {
    aAct = &other;
    Connection::Options bo = rightOptions();
    bo.limits.capacity = 4 << 10;
    bo.outputTimeout = 300ms;
    open(leftOptions(), bo, 4 << 10);
    ASSERT_TRUE(live());
    barriersUnread(a, b, act, 100000);
    ASSERT_TRUE(runUntil(act, [&] { return !b.c->isLive(); }, 5s));
    EXPECT_EQ(b.c->state(), State::closed);
    EXPECT_NE(b.c->reason().str().find("output time-out: the peer has not read its output for 300 ms"),
              std::string::npos)
        << b.c->reason();
    EXPECT_TRUE(b.c->closedOverLimit());
}

// The buffers a burst made grow are given back at the next heartbeat once
// they are empty.
TEST_P(Connected, BuffersABurstGrewAreGivenBack) {
    Connection::Options ao = leftOptions();
    ao.heartbeatInterval = 50ms;
    Connection::Options bo = rightOptions();
    bo.heartbeatInterval = 50ms;
    open(ao, bo);
    ASSERT_TRUE(live());
    for (std::uint32_t i = 0; i < 40000; ++i) send(*a.c, 0x100000001, 5, i);
    std::size_t const grown = a.c->out()->bufferCapacity();
    ASSERT_GT(grown, 256u << 10);
    ASSERT_TRUE(runBoth([&] { return b.h.got.size() == 40000; }, 20s));
    EXPECT_TRUE(runBoth([&] {
        return a.c->out()->bufferCapacity() <= (64u << 10) && b.c->in()->bufferCapacity() <= (128u << 10);
    }, 2s)) << a.c->out()->bufferCapacity() << " and " << b.c->in()->bufferCapacity() << " bytes kept";
}

INSTANTIATE_TEST_SUITE_P(Kinds, Connected,
                         ::testing::Values(ConnectedCase{Kind::memory, false}, ConnectedCase{Kind::unixSocket, false},
                                           ConnectedCase{Kind::tcp, false}, ConnectedCase{Kind::shm, false},
                                           ConnectedCase{Kind::unixSocket, true}, ConnectedCase{Kind::tcp, true}),
                         connectedCaseName);

// --- refusals between two connections --------------------------------------------------

TEST(ConnectionRefusal, BothSidesLearnTheReason) {
    struct Case {
        char const* what;
        // Equal numbers here are themselves the cause of the refusal in the last row.
        std::uint64_t leftSpace, rightSpace;
        // This text is given to the acceptor's connection through its options, while the next one
        // is put on its transport before the connection exists.
        char const* acceptorRefusal;
        char const* transportRefusal;
        std::string reason;
        // Whether the initiator may have seen the acceptor's hello alone:
        // the refusal follows the initiator's hello there.
        bool mayGoLiveFirst;
    };
    Case const cases[] = {
        {"acceptor refuses", 0x11, 0x22, "not today", "", "not today", true},
        {"listener refused the user", 0x11, 0x22, "", "user 65534 may not connect to /x/socket",
         "user 65534 may not connect to /x/socket", false},
        {"same id space", 0, 0, "", "", "peer uses the same entity-id space", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Kel::ActivityConfig act;
        auto [ta, tb] = Kel::memoryTransportPair();
        // Has to be set before the transport is handed to the connection below.
        tb->refusalIs(c.transportRefusal);
        Side a, b;
        auto bo = optionsOf("right", Kel::NboAttrLog::Wire::Role::acceptor, c.rightSpace);
        bo.refusal = c.acceptorRefusal;
        a.connect(ta, optionsOf("left", Kel::NboAttrLog::Wire::Role::initiator, c.leftSpace), act);
        b.connect(tb, bo, act);
        // Waits for refused on both sides, so an end that merely closed runs into the time-out and
        // prints the reasons.
        ASSERT_TRUE(runUntil(act, [&] {
            return a.c->state() == State::refused && b.c->state() == State::refused;
        })) << a.c->reason() << " / " << b.c->reason();
        EXPECT_EQ(a.c->reason(), c.reason);
        EXPECT_EQ(b.c->reason(), c.reason);
        EXPECT_EQ(b.observed, (std::vector<State>{State::refused}));
        ASSERT_FALSE(a.observed.empty());
        EXPECT_EQ(a.observed.back(), State::refused);
        // In the first row the initiator may show live and then refused, or refused alone,
        // depending on what it read together. In the other two rows it must go straight to refused
        // and never be told of room.
        if (!c.mayGoLiveFirst) {
            EXPECT_EQ(a.observed, (std::vector<State>{State::refused}));
            EXPECT_EQ(a.h.rooms, 0) << "never live";
        }
    }
}

// A listener's refusal is sent and the socket closed before the refused
// client has written its hello: the client's write then fails, and what it
// reads afterwards, not the broken pipe, is the reason.
TEST(ConnectionRefusal, ARefusalThatClosedTheSocketBeforeOurHelloIsStillRead) {
    TempDir dir;
    Kel::ActivityConfig act;
    Pair p = pairNew(Kind::unixSocket, dir);
    ASSERT_TRUE(p.b);
    p.b->refusalIs("user 65534 may not connect to /x/socket");
    Side a, b;
    // Only the acceptor is connected at first. It reaches refused while the other end has written
    // nothing.
    b.connect(p.b, optionsOf("right", Kel::NboAttrLog::Wire::Role::acceptor, 0x22), act);
    ASSERT_TRUE(runUntil(act, [&] { return b.c->state() == State::refused; }));
    a.connect(p.a, optionsOf("left", Kel::NboAttrLog::Wire::Role::initiator, 0x11), act);
    // Stops at either end state, so a connection that closed with a broken pipe fails at the next
    // check with its reason instead of after five seconds.
    ASSERT_TRUE(runUntil(act, [&] {
        return a.c->state() == State::refused || a.c->state() == State::closed;
    }));
    EXPECT_EQ(a.c->state(), State::refused) << a.c->reason();
    EXPECT_EQ(a.c->reason(), "user 65534 may not connect to /x/socket");
}

// --- a raw peer that sends bytes made by hand --------------------------------------------

std::vector<std::uint8_t> helloBytes(char const* magic, std::uint8_t version, std::uint64_t idSpace) {
    // The length byte first (the body stays below 128 bytes), then the body.
    std::vector<std::uint8_t> body{0, 0x81};
    // Exactly four characters are taken, so magic must have at least four.
    for (int i = 0; i < 4; ++i)
        body.push_back(static_cast<std::uint8_t>(magic[i]));
    body.push_back(version);
    body.push_back(1); // initiator
    // A varint: seven bits at a time, lowest first, with the top bit set while more follow. 0x5151
    // becomes d1 a2 01. The loop tests at its end so that zero still gives one byte.
    do {
        std::uint8_t b = idSpace & 0x7f;
        idSpace >>= 7;
        body.push_back(idSpace ? b | 0x80 : b);
    } while (idSpace);
    // The length of the name, then the name itself; a side that accepts this hello reports "raw"
    // as its peer's name.
    body.push_back(3);
    body.insert(body.end(), {'r', 'a', 'w'});
    // The length does not count its own byte: with id space 9 the vector holds 13 bytes and the
    // first one says 12.
    body[0] = static_cast<std::uint8_t>(body.size() - 1);
    return body;
}

// The other end of a memory pair, read as records.
struct RawPeer {
    explicit RawPeer(Ptr<Kel::Transport> transport) : t(std::move(transport)) {}
    Ptr<Kel::Transport> t;
    Ptr<In> in = In::inNew();
    std::vector<std::pair<Kind8, std::string>> seen; // refusals with their text
    bool ended = false;

    // A short write would leave half a record behind and spoil the test, so the pair has to take
    // all the bytes in one call.
    void put(std::vector<std::uint8_t> const& bytes) {
        EXPECT_EQ(t->writeSome(bytes.data(), bytes.size()), static_cast<std::ptrdiff_t>(bytes.size()));
    }
    // Reads until nothing more comes, then splits the bytes into records. It does not wait, so the
    // connection must have written what the test looks for before this is called.
    void take() {
        for (;;) {
            std::uint8_t* p = in->space(4096);
            std::ptrdiff_t r = t->readSome(p, 4096);
            // Zero or less stops the loop, but endOfStream alone sets ended, and once set it stays
            // set over later calls.
            if (r <= 0) {
                ended |= r == Kel::Transport::endOfStream;
                break;
            }
            in->filled(static_cast<std::size_t>(r));
        }
        while (in->nextRecordIs()) {
            auto const& rec = in->record();
            ASSERT_TRUE(rec.framework);
            // The text of a refusal is read; the payload of other records is left unread, and
            // nextRecordIs steps over it.
            seen.emplace_back(rec.kind, rec.kind == Kind8::refusal ? in->nextString().str() : "");
        }
    }
};

TEST(ConnectionHandshake, BadPeersAreRefusedOrClosedWithTheReason) {
    constexpr std::uint64_t ours = 0x5151;
    struct Case {
        char const* what;
        std::vector<std::uint8_t> bytes;
        State state;
        std::string reason;
        bool refusalSent;
    };
    // Keeps the length byte, the kind byte and the four bytes of the magic. The length is set to
    // the 5 bytes that remain, so the framing is correct and the fault shows only when the hello's
    // next field is read.
    std::vector<std::uint8_t> truncated = helloBytes("KelA", 1, 9);
    truncated.resize(6);
    truncated[0] = 5;
    // The first three rows are whole hellos with unacceptable contents and get a refusal record.
    // The last three break the protocol itself, and the connection closes without one.
    Case const cases[] = {
        {"another version", helloBytes("KelA", 2, 9), State::refused,
         "attribute log version 2 is not supported; this side speaks version 1", true},
        {"bad magic", helloBytes("HTTP", 1, 9), State::refused, "not an attribute log (bad magic)",
         true},
        {"our id space", helloBytes("KelA", 1, ours), State::refused,
         "peer uses the same entity-id space", true},
        {"a message before the hello", {3, 0x02, 0x05, 0x0e}, State::closed,
         "protocol error: expected hello", false},
        {"an empty record", {0}, State::closed, "protocol error: record of length 0", false},
        {"hello cut short", truncated, State::closed,
         "protocol error: bad hello: record too short: varint runs past the end of the record",
         false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Kel::ActivityConfig act;
        auto [mine, theirs] = Kel::memoryTransportPair();
        RawPeer raw{theirs};
        Side s;
        s.connect(mine, optionsOf("srv", Kel::NboAttrLog::Wire::Role::acceptor, ours), act);
        raw.put(c.bytes);
        ASSERT_TRUE(runUntil(act, [&] { return s.c->state() != State::handshaking; }));
        EXPECT_EQ(s.c->state(), c.state);
        EXPECT_EQ(s.c->reason(), c.reason);
        raw.take();
        EXPECT_TRUE(raw.ended) << "closed after";
        // An assertion, because the next line reads the first element.
        ASSERT_GE(raw.seen.size(), 1u);
        EXPECT_EQ(raw.seen[0].first, Kind8::hello) << "sent without waiting for the peer's";
        if (c.refusalSent)
            EXPECT_EQ(raw.seen, (std::vector<std::pair<Kind8, std::string>>{
                                    {Kind8::hello, ""}, {Kind8::refusal, c.reason}}));
        else
            EXPECT_EQ(raw.seen.size(), 1u);
    }
}

TEST(ConnectionHandshake, FramingFaultAfterTheHelloCloses) {
    Kel::ActivityConfig act;
    auto [mine, theirs] = Kel::memoryTransportPair();
    RawPeer raw{theirs};
    Side s;
    s.connect(mine, rightOptions(), act);
    // Version 1 and id space 9, different from the right side's 0x22, so this hello is accepted.
    raw.put(helloBytes("KelA", 1, 9));
    ASSERT_TRUE(runUntil(act, [&] { return s.c->isLive(); }));
    EXPECT_EQ(s.c->peerName(), "raw");
    raw.put({2, 0x40, 0x00}); // bit 0x40 of a message flag byte
    // Unlike a record that the handler refuses, a fault in the framing ends the connection: the
    // reader cannot tell where the next record starts.
    ASSERT_TRUE(runUntil(act, [&] { return s.c->state() == State::closed; }));
    EXPECT_EQ(s.c->reason(), "protocol error: message record flag byte 0x40 has bit 0x40 set");
}

// --- transports that fail ------------------------------------------------------------------

TEST(ConnectionTransport, ResetByThePeerClosesWithTheReason) {
    TempDir dir;
    Kel::ActivityConfig act;
    Pair p = pairNew(Kind::tcp, dir);
    ASSERT_TRUE(p.a && p.b);
    Side s;
    // No round runs between this and the wait for readable bytes below, so connecting itself has
    // to send the hello.
    s.connect(p.a, leftOptions(), act);
    // Lingering switched on with a time of zero makes close() drop the TCP connection with a reset
    // instead of an orderly end.
    linger lg{1, 0};
    ASSERT_EQ(::setsockopt(p.b->fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
    // Unread bytes at the close make it a reset on every stack.
    ASSERT_TRUE(waitFor({{p.b->fd(), POLLIN}}, 5000));
    p.b->close();
    ASSERT_TRUE(runUntil(act, [&] { return s.c->state() == State::closed; }));
    EXPECT_EQ(s.c->reason(), "Connection reset by peer");
}

TEST(ConnectionTransport, ConnectThatFailsLaterClosesWithTheReason) {
    std::uint16_t port;
    {
        // Port 0 lets the system pick a free one. The listener is gone at the end of this block,
        // so nothing is listening on that port when the client tries it.
        auto l = Kel::tcpListenerNew("127.0.0.1", 0);
        port = Kel::listenerPort(*l);
    }
    Ptr<Kel::Transport> t;
    // Some systems report the refusal from the connect call itself. The test is about a failure
    // that arrives later, so it is skipped there.
    try {
        t = Kel::tcpConnect("127.0.0.1", port);
    } catch (Kel::RangeException const& e) {
        GTEST_SKIP() << "refused at once here: " << e.what();
    }
    Kel::ActivityConfig act;
    Side s;
    s.connect(t, leftOptions(), act);
    // The transport was handed over while still connecting; the failure is found during a round
    // and becomes the reason.
    ASSERT_TRUE(runUntil(act, [&] { return s.c->state() == State::closed; }));
    EXPECT_EQ(s.c->reason(), "Connection refused");
}

// --- lifetime ---------------------------------------------------------------------------

TEST(ConnectionLifetime, DroppedFromItsOwnObserverOrByItsOwner) {
    Kel::ActivityConfig act;
    auto [ta, tb] = Kel::memoryTransportPair();
    Side a, b;
    a.connect(ta, leftOptions(), act);
    b.connect(tb, rightOptions(), act);
    ASSERT_TRUE(runUntil(act, [&] { return a.c->isLive() && b.c->isLive(); }));
    // The last reference goes inside the state callback.
    bool told = false;
    // Replaces the observer from Side::connect, so b.observed gets no further entries.
    b.c->onState = [&](Connection& c) {
        // Read before the reference is dropped on the next line. That may destroy the connection
        // and with it this lambda, so nothing may be used after it.
        told = c.state() == State::closed;
        b.c = nullptr;
    };
    a.c = nullptr; // dropped by its owner: closed without observers
    // Still just the live entry: dropping the last reference closes the connection without calling
    // back into an owner that may be half gone.
    EXPECT_EQ(a.observed, (std::vector<State>{State::live}));
    ASSERT_TRUE(runUntil(act, [&] { return told; }));
    EXPECT_FALSE(b.c);
    EXPECT_EQ(act.fdReactors(), 0u);
    EXPECT_EQ(act.timers(), 0u);
    // No postponed task is left either, which could otherwise run on a connection that no longer
    // exists.
    EXPECT_EQ(act.tasks(), 0u);
}

TEST(ConnectionLifetime, ProcessIdSpaceIsStableAndNewAfterFork) {
    std::uint32_t mine = Kel::processIdSpace();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(Kel::processIdSpace(), mine);
    // The pipe brings the child's number back, since the two processes share no memory after the
    // fork.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child inherits whatever the parent had already computed, so this call has to notice
        // the fork and produce a new number. The child then leaves through _exit, which keeps it
        // from running the rest of the tests and the exit handlers.
        std::uint32_t v = Kel::processIdSpace();
        ::_exit(::write(p[1], &v, sizeof v) == sizeof v ? 0 : 1);
    }
    ::close(p[1]);
    std::uint32_t theirs = 0;
    // The parent's write end is closed by now, so if the child dies without writing, the read
    // returns 0 and fails the check instead of blocking.
    EXPECT_EQ(::read(p[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
    ::close(p[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_NE(theirs, 0u);
    EXPECT_NE(theirs, mine);
    // The fork changes the number in the child alone.
    EXPECT_EQ(Kel::processIdSpace(), mine);
}

// --- a relay's connection: upstream state and barriers it answers itself --------------

// Two connections over an in-memory pair, on a private activity.
struct OverMemory {
    explicit OverMemory(Connection::Options const& ao, Connection::Options const& bo) {
        auto [ta, tb] = Kel::memoryTransportPair();
        a.connect(ta, ao, act);
        b.connect(tb, bo, act);
    }
    bool live() {
        return runUntil(act, [&] { return a.c->isLive() && b.c->isLive(); });
    }
    Kel::ActivityConfig act;
    Side a, b;
};

// Only a peer that asked gets upstream records: one that did not would
// take the unknown kind for a framing fault.
TEST(ConnectionUpstream, GoesOnlyToAPeerThatAskedForIt) {
    for (bool asks : {false, true}) {
        SCOPED_TRACE(asks ? "asked" : "not asked");
        Connection::Options mo = rightOptions();
        if (asks) mo.asks = Kel::NboAttrLog::Wire::Ask::upstreamState;
        OverMemory p(leftOptions(), mo);
        Side &relay = p.a, &mirror = p.b;
        std::vector<std::string> told;
        mirror.c->onUpstream = [&](bool live, Kel::String8 const& why) {
            told.push_back((live ? "live:" : "stale:") + why.str());
        };
        ASSERT_TRUE(p.live());
        relay.c->upstreamIs(false, "peer closed the connection");
        relay.c->upstreamIs(true, "");
        std::uint64_t const seq = relay.c->barrierIs();
        ASSERT_TRUE(runUntil(p.act, [&] { return relay.c->barrierAcked() == seq; }));
        EXPECT_EQ(told, asks ? (std::vector<std::string>{"stale:peer closed the connection", "live:"})
                             : std::vector<std::string>{});
        EXPECT_TRUE(mirror.c->isLive());
        EXPECT_TRUE(mirror.localErrors.empty());
    }
}

TEST(ConnectionBarriers, AnObserverOfThePeersBarriersAnswersThemWhenItWill) {
    OverMemory p(leftOptions(), rightOptions());
    Side &writer = p.a, &relay = p.b;
    std::vector<std::uint64_t> held;
    relay.c->onPeerBarrier = [&](std::uint64_t seq) { held.push_back(seq); };
    ASSERT_TRUE(p.live());
    std::uint64_t const first = writer.c->barrierIs();
    std::uint64_t const second = writer.c->barrierIs();
    ASSERT_TRUE(runUntil(p.act, [&] { return held.size() == 2; }));
    p.act.runOnce(10);
    EXPECT_TRUE(writer.acks.empty()) << "not answered before the observer says so";
    relay.c->errorIs(EntityId(), 0, "refused upstream");
    relay.c->barrierAnswerIs(first);
    ASSERT_TRUE(runUntil(p.act, [&] { return writer.acks.size() == 1; }));
    EXPECT_EQ(writer.acks.front(), first);
    EXPECT_EQ(writer.peerErrors, (std::vector<std::string>{"0/0: refused upstream"})) << "the error first";
    relay.c->barrierAnswerIs(second);
    ASSERT_TRUE(runUntil(p.act, [&] { return writer.acks.size() == 2; }));
    EXPECT_EQ(writer.c->barrierAcked(), second);
}

TEST(ConnectionLifetime, ReplayBeginAndErrorsReachTheObservers) {
    Kel::ActivityConfig act;
    auto [ta, tb] = Kel::memoryTransportPair();
    Side a, b;
    a.connect(ta, leftOptions(), act);
    b.connect(tb, rightOptions(), act);
    std::vector<std::uint64_t> replay;
    b.c->onReplayBegin = [&](std::uint64_t e, std::uint64_t n) { replay = {e, n}; };
    // Sent before the error on the same stream, so once the error has arrived this has been
    // handled too, and one wait covers both.
    a.c->out()->replayBeginIs(3, 1000);
    a.c->errorIs(EntityId(0x100000007), -2, "gone");
    ASSERT_TRUE(runUntil(act, [&] { return !b.peerErrors.empty(); }));
    EXPECT_EQ(replay, (std::vector<std::uint64_t>{3, 1000}));
    EXPECT_EQ(b.peerErrors, (std::vector<std::string>{std::to_string(0x100000007) + "/-2: gone"}));
}

// The hello carries what a peer asks; the acceptor learns it before the
// connection is live, and a hello that asks nothing says nothing of it.
TEST(ConnectionHandshake, TheHelloCarriesWhatThePeerAsks) {
    for (std::uint64_t asks : {std::uint64_t{0}, Kel::NboAttrLog::Wire::Ask::allStatistics, std::uint64_t{300}}) {
        SCOPED_TRACE(asks);
        Kel::ActivityConfig act;
        auto [ta, tb] = Kel::memoryTransportPair();
        Connection::Options ao = leftOptions();
        ao.asks = asks;
        Side a, b;
        a.connect(ta, ao, act);
        b.connect(tb, rightOptions(), act);
        std::vector<State> atHello;
        std::uint64_t seen = 99;
        b.c->onPeerHello = [&](Connection& c) {
            atHello.push_back(c.state());
            seen = c.peerAsks();
        };
        ASSERT_TRUE(runUntil(act, [&] { return a.c->isLive() && b.c->isLive(); }));
        EXPECT_EQ(seen, asks);
        EXPECT_EQ(atHello, std::vector<State>{State::handshaking});
        EXPECT_EQ(a.c->peerAsks(), 0u);
    }
}

// Connections that share bounds count what their buffers hold there and
// give it back when they go; one whose buffers pass the shared bound (a
// record that does not end, held as it arrives) is refused with the reason.
TEST(ConnectionShared, BuffersPastTheSharedBoundRefuseTheConnection) {
    Kel::ActivityConfig act;
    Kel::SharedLimits::Options so;
    so.maxBufferedBytes = 96 << 10;
    so.floorBytes = 16 << 10;
    Ptr<Kel::SharedLimits> shared = Kel::SharedLimits::sharedLimitsNew(so);
    auto [ta, tb] = Kel::memoryTransportPair(256 << 10);
    Connection::Options bo = rightOptions();
    bo.shared = shared;
    Side a, b;
    a.connect(ta, leftOptions(), act);
    b.connect(tb, bo, act);
    ASSERT_TRUE(runUntil(act, [&] { return a.c->isLive() && b.c->isLive(); }));
    // A record of 200 KiB of which 150 KiB arrive.
    std::vector<std::uint8_t> bytes = {0x80, 0xa4, 0x0c};
    bytes.resize(bytes.size() + (150 << 10), 0x02);
    ASSERT_EQ(ta->writeSome(bytes.data(), bytes.size()), static_cast<std::ptrdiff_t>(bytes.size()));
    ASSERT_TRUE(runUntil(act, [&] { return !b.c->isLive(); }));
    EXPECT_EQ(b.c->state(), State::refused);
    EXPECT_NE(b.c->reason().str().find("the server's buffers are full"), std::string::npos) << b.c->reason();
    EXPECT_TRUE(b.c->closedOverLimit());
    EXPECT_EQ(shared->bufferedBytes(), 0u) << "given back";
    EXPECT_GT(shared->bufferedBytesPeak(), so.maxBufferedBytes);
    ASSERT_TRUE(runUntil(act, [&] { return !a.c->isLive(); }));
    EXPECT_NE(a.c->reason().str().find("the server's buffers are full"), std::string::npos)
        << "the peer is told: " << a.c->reason();
}

} // namespace
