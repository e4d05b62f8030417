// The worked example of docs/extending.md, "An entity type's own record":
// a doorbell's rings reach a mirror over a socket, once each, also when the
// log is full; a ring record that is bad, or comes from a peer that may not
// ring, is refused and rings nothing.
#include "Doorbell.h"

#include <Kel/Activity>
#include <Kel/Connection>
#include <Kel/Mount>
#include <Kel/NboAttrLogFlow>
#include <Kel/Transport>
#include <Kel/WireRecords>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/socket.h>

namespace {

using namespace std::chrono_literals;
using Extending::Doorbell;
using Kel::EntityId;
using Kel::Ptr;

// A source mount that writes the bell and a mirror mount, connected over a
// socketpair and run by this thread's loop.
class Bells {
public:
    Bells() {
        source->entityIs(bell);
        connect();
    }
    ~Bells() {
        for (auto const& c : {sourceConn, mirrorConn}) c->close("the test is over");
        source->connectionIs(nullptr);
        mirror->connectionIs(nullptr);
        for (int i = 0; i < 4; ++i) loop.runOnce(0);
    }
    Bells(Bells const&) = delete;
    Bells& operator=(Bells const&) = delete;

    // A new pair of connections. small: the source's log and its socket
    // hold a few KiB, so that a burst of rings fills them.
    void connect(bool small = false) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            throw std::runtime_error("socketpair failed");
        }
        if (small) {
            int const bytes = 4096;
            ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
        }
        Kel::Connection::Options s;
        s.role = Kel::NboAttrLog::Wire::Role::acceptor;
        s.name = "source";
        if (small) s.limits.capacity = 4096;
        Kel::Connection::Options m;
        m.name = "mirror";
        // Both ends are in this process: the mirror's ids must differ.
        m.idSpace = std::uint64_t{Kel::processIdSpace()} + 1;
        if (sourceConn) sourceConn->close("reconnecting");
        if (mirrorConn) mirrorConn->close("reconnecting");
        sourceConn = Kel::Connection::connectionNew(Kel::socketTransportNew(fds[0], "source"), s);
        mirrorConn = Kel::Connection::connectionNew(Kel::socketTransportNew(fds[1], "mirror"), m);
        source->connectionIs(sourceConn);
        mirror->connectionIs(mirrorConn);
    }

    bool runUntil(std::function<bool()> const& done) {
        auto const end = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            loop.runOnce(10);
        }
        return true;
    }
    bool live() { return runUntil([this] { return mirror->isSynced(); }); }
    // Everything the source wrote has been applied: the mirror answered a
    // barrier sent after it.
    bool settled() {
        if (!runUntil([this] { return source->demuxer()->flowOutIdle(); })) return false;
        std::uint64_t const seq = sourceConn->barrierIs();
        return runUntil([&] { return sourceConn->barrierAcked() >= seq; });
    }
    Ptr<Doorbell> replica() const { return mirror->replica<Doorbell>("front"); }

    Kel::ActivityConfig& loop = *Kel::ActivityConfig::current();
    Ptr<Doorbell> bell = Doorbell::doorbellNew("front");
    Ptr<Kel::Mount> source = Kel::Mount::mountNew(nullptr);
    Ptr<Kel::Mount> mirror = Kel::Mount::mountNew(Kel::Dir::dirNew("mirror"));
    Ptr<Kel::Connection> sourceConn;
    Ptr<Kel::Connection> mirrorConn;
};

TEST(DoorbellRing, ReachesTheMirrorOnceEvenThroughAFullLogAndAReconnect) {
    Bells b;
    ASSERT_TRUE(b.live()) << b.mirror->reason();
    ASSERT_TRUE(b.replica());
    b.bell->ringIs(1);
    b.bell->ringIs(2);
    ASSERT_TRUE(b.settled());
    EXPECT_EQ(b.replica()->rings(), 3u);

    // A small log fills after a few hundred rings: the rest wait, are
    // counted, and go out together once it has room.
    b.connect(true);
    ASSERT_TRUE(b.live()) << b.mirror->reason();
    EXPECT_EQ(b.replica()->rings(), 3u) << "a replay rings the bell again";
    std::uint64_t const recordsBefore = b.sourceConn->out()->records();
    for (int i = 0; i < 2000; ++i) b.bell->ringIs(1);
    ASSERT_TRUE(b.settled());
    EXPECT_EQ(b.replica()->rings(), 2003u);
    EXPECT_LT(b.sourceConn->out()->records() - recordsBefore, 2000u)
        << "no ring waited for room";
    EXPECT_EQ(b.bell->rings(), 2003u);
}

TEST(DoorbellRing, AMirrorsRingStaysWithTheMirror) {
    Bells b;
    ASSERT_TRUE(b.live()) << b.mirror->reason();
    b.replica()->ringIs(5);
    ASSERT_TRUE(b.settled());
    EXPECT_EQ(b.replica()->rings(), 5u);
    EXPECT_EQ(b.bell->rings(), 0u);
}

// A ring record as a peer may craft it, given to the bell's adapter
// through the demuxer of a log, as a connection does.
struct BadRing {
    std::string name;
    std::function<void(Kel::NboAttrLog::Out&, EntityId)> write;
    bool readOnlySource; // the bell is a source whose peer may not write
    std::string refusal;
};

void PrintTo(BadRing const& c, std::ostream* os) { *os << c.name; }

class DoorbellRecords : public ::testing::TestWithParam<BadRing> {};

TEST_P(DoorbellRecords, ABadRingIsRefusedAndRingsNothing) {
    using namespace Kel::NboAttrLog;
    Ptr<Out> out = Out::outNew();
    Ptr<In> in = In::inNew();
    Ptr<Demuxer> demuxer = Demuxer::demuxerNew(out, in);
    Ptr<Doorbell> bell = Doorbell::doorbellNew("front");
    Kel::NotifieeBitSet bits(Kel::NotifieeBitSet::notificationsOn);
    if (GetParam().readOnlySource) bits.set(Kel::NotifieeBitSet::readOnlyRemote, true);
    EntityId const id(5, 0);
    demuxer->reactorIs(id, Ptr<Kel::StreamAdapter>(bell->kelNboAttrLogSaIs(bits, 0, out, nullptr)));

    Ptr<Out> peer = Out::outNew();
    GetParam().write(*peer, id);
    std::memcpy(in->space(peer->committed()), peer->data(), peer->committed());
    in->filled(peer->committed());
    ASSERT_TRUE(in->nextRecordIs());
    try {
        demuxer->handleRecord(*in);
        ADD_FAILURE() << "the ring was taken";
    } catch (Kel::Exception const& e) {
        EXPECT_EQ(std::string(e.what()).substr(0, GetParam().refusal.size()), GetParam().refusal);
    }
    EXPECT_EQ(bell->rings(), 0u);
    demuxer->clear();
}

INSTANTIATE_TEST_SUITE_P(
    Crafted, DoorbellRecords,
    ::testing::Values(
        BadRing{"cutShort",
                [](Kel::NboAttrLog::Out& o, EntityId id) {
                    Kel::NboAttrLog::writeMessage(
                        o, id, Extending::ringRecordId,
                        [](Kel::NboAttrLog::Out& v) { v << std::uint16_t{1}; });
                },
                false, "record too short: u32 needs 4 bytes, 2 left"},
        BadRing{"trailingBytes",
                [](Kel::NboAttrLog::Out& o, EntityId id) {
                    Kel::NboAttrLog::writeMessage(o, id, Extending::ringRecordId,
                                                  [](Kel::NboAttrLog::Out& v) {
                                                      v << 1u << std::uint8_t{0};
                                                  });
                },
                false, "1 bytes left after the value"},
        BadRing{"toAReadOnlySource",
                [](Kel::NboAttrLog::Out& o, EntityId id) { Extending::writeRing(o, id, 1); }, true,
                "write-update from readonly proxy: "}),
    [](auto const& info) { return info.param.name; });

} // namespace
