// Kel::Relay in one process over in-memory pairs: a source, a relay of it
// and mirrors of the relay. The relay follows the mirrors that come and
// go, and keeps nothing of one whose connection ended.
#include <Kel/Mount>
#include <Kel/Transport>
#include <qor/HwQor>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace Q = Hardware::Qor;

// Waits by running the current activity's loop on the test's own thread until done() holds. The
// condition is tested before the clock, so one that already holds succeeds without running the
// loop. The result is false once the limit has passed.
bool runUntil(std::function<bool()> const& done, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        Kel::ActivityConfig::current()->runOnce(5);
    }
    return true;
}

// Options for one end of a pair. The two ends of a connection get opposite roles, acceptor and
// initiator, and different id spaces.
Kel::Connection::Options sideOptions(Kel::NboAttrLog::Wire::Role role, std::uint64_t idSpace) {
    Kel::Connection::Options o;
    o.role = role;
    o.idSpace = idSpace;
    return o;
}

class RelayMounts : public ::testing::Test {
protected:
    // Builds the chain source, upstream, relay. The source's end accepts, and the upstream mount
    // initiates and keeps its replicas in the directory "relayed". The loop is not run here, so a
    // test starts before upstream has synchronised and has to wait for it.
    RelayMounts() {
        cell->qorConfigIs("chip1", nullptr)->rngBytesIs(256);
        source = Kel::Mount::mountNew(nullptr);
        source->entityIs(cell);
        auto [up, down] = Kel::memoryTransportPair();
        sourceEnd = Kel::Connection::connectionNew(
            down, sideOptions(Kel::NboAttrLog::Wire::Role::acceptor, 0x5e1));
        source->connectionIs(sourceEnd);
        upstream = Kel::Mount::mountNew(Kel::Dir::dirNew("relayed"));
        upstream->connectionIs(Kel::Connection::connectionNew(
            up, sideOptions(Kel::NboAttrLog::Wire::Role::initiator, 0x5e2)));
        relay = Kel::Relay::relayNew(upstream);
        setup = relay->setup();
    }
    // Disconnects the mounts from the far end back to the source, so that none is still connected
    // when the members are destroyed. Mirrors that a test has closed go through the same call.
    ~RelayMounts() override {
        for (auto& m : mirrors) m.mount->connectionIs(nullptr);
        for (auto& d : downstream) d->connectionIs(nullptr);
        upstream->connectionIs(nullptr);
        source->connectionIs(nullptr);
    }

    // The connection is kept beside the mount so that a test can close it or ask whether it is
    // live.
    struct Mirror {
        Kel::Ptr<Kel::Mount> mount;
        Kel::Ptr<Kel::Connection> connection;
    };
    // A mirror of the relay, connected as a MountServer connects one.
    Mirror& mirrorNew() {
        auto [mine, relays] = Kel::memoryTransportPair();
        Kel::Connection::Options ro = sideOptions(Kel::NboAttrLog::Wire::Role::acceptor, 0x5e3);
        Kel::Ptr<Kel::Connection> c = Kel::Connection::connectionNew(relays, ro);
        // The relay's setup function supplies the mount for its side of this connection; the
        // caller then attaches the connection to it.
        Kel::Ptr<Kel::Mount> d = setup(*c);
        d->connectionIs(c);
        downstream.push_back(d);
        // Each mirror gets an id space of its own: 0x5e4 for the first, 0x5e5 for the second,
        // clear of the 0x5e1 to 0x5e3 used by the other ends.
        Kel::Connection::Options mo = sideOptions(Kel::NboAttrLog::Wire::Role::initiator, 0x5e4 + mirrors.size());
        mo.asks = Kel::NboAttrLog::Wire::Ask::upstreamState;
        Mirror m{Kel::Mount::mountNew(Kel::Dir::dirNew("mirror")), Kel::Connection::connectionNew(mine, mo)};
        m.mount->connectionIs(m.connection);
        mirrors.push_back(m);
        return mirrors.back();
    }
    // Null until the mirror has both the cell and its chip. The raw pointer keeps nothing alive,
    // so use it only while the replica cell holds the chip.
    static Q::QorConfig* chip1(Mirror const& m) {
        auto c = m.mount->replica<Q::CellConfig>("cell0");
        return c ? c->qorConfig("chip1").ptr() : nullptr;
    }

    Kel::Ptr<Q::CellConfig> cell = Q::cellConfigFactory("cell0");
    Kel::Ptr<Kel::Mount> source, upstream;
    Kel::Ptr<Kel::Connection> sourceEnd;
    Kel::Ptr<Kel::Relay> relay;
    Kel::MountServer::Setup setup;
    std::vector<Kel::Ptr<Kel::Mount>> downstream;
    // A vector would move its elements as it grows, and the reference first would dangle after the
    // second mirrorNew().
    std::deque<Mirror> mirrors; // references to them stay valid
};

TEST_F(RelayMounts, EveryMirrorFollowsTheSourceAndAClosedOneLeavesNothingBehind) {
    // One mirror joins before the relay has its data and one after, so both ways of catching up
    // are covered.
    Mirror& first = mirrorNew();
    ASSERT_TRUE(runUntil([&] { return upstream->isSynced(); }));
    Mirror& second = mirrorNew();
    ASSERT_TRUE(runUntil([&] { return first.mount->isSynced() && second.mount->isSynced(); }))
        << first.mount->reason() << " / " << second.mount->reason();
    EXPECT_EQ(relay->mounts(), 2u);
    ASSERT_TRUE(chip1(first) && chip1(second));
    EXPECT_EQ(chip1(second)->rngBytes(), 256u);

    cell->qorConfig("chip1")->rngBytesIs(1024);
    ASSERT_TRUE(runUntil([&] { return chip1(first)->rngBytes() == 1024 && chip1(second)->rngBytes() == 1024; }));

    first.connection->close("done");
    // The fixture's downstream list still holds the closed mirror's mount, so the count can fall
    // only because the relay itself lets go of it.
    ASSERT_TRUE(runUntil([&] { return relay->mounts() == 1; })) << "the closed mirror's mount stays";
    cell->qorConfig("chip1")->rngBytesIs(2048);
    EXPECT_TRUE(runUntil([&] { return chip1(second)->rngBytes() == 2048; })) << "the other one goes on";
}

TEST_F(RelayMounts, AMirrorOfARelayWithoutItsSourceIsStaleUntilTheSourceIsThere) {
    // Cut before the loop has run even once, so the relay has never had its source's data.
    upstream->connectionIs(nullptr);
    Mirror& m = mirrorNew();
    ASSERT_TRUE(runUntil([&] { return m.mount->state() == Kel::Mount::State::stale; }));
    EXPECT_EQ(m.mount->reason(), "the relay is not connected to its source yet");
    // Stale is about the data, not the link: the mirror's own connection to the relay stays up.
    EXPECT_TRUE(m.connection->isLive());

    // A fresh pair with the constructor's roles and id spaces. The mirror is left alone and has to
    // recover over the connection it already has.
    auto [up, down] = Kel::memoryTransportPair();
    sourceEnd = Kel::Connection::connectionNew(down, sideOptions(Kel::NboAttrLog::Wire::Role::acceptor, 0x5e1));
    source->connectionIs(sourceEnd);
    upstream->connectionIs(
        Kel::Connection::connectionNew(up, sideOptions(Kel::NboAttrLog::Wire::Role::initiator, 0x5e2)));
    ASSERT_TRUE(runUntil([&] { return m.mount->isSynced() && chip1(m); })) << m.mount->reason();
    EXPECT_EQ(chip1(m)->rngBytes(), 256u);
    EXPECT_TRUE(m.mount->isUpstreamLive());
}

} // namespace
