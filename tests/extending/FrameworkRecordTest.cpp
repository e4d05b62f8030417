// The worked example of docs/extending.md, "A framework record kind": the
// replayBegin record, the last kind added, from its writer on one side's
// log through its reader to the observer of the peer's connection.
#include <Kel/Activity>
#include <Kel/Connection>
#include <Kel/Transport>
#include <Kel/WireRecords>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

namespace {

using namespace std::chrono_literals;
using Kel::Ptr;

bool runUntil(Kel::ActivityConfig& loop, std::function<bool()> const& done) {
    auto const end = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        loop.runOnce(10);
    }
    return true;
}

TEST(FrameworkRecord, AReplayBeginReachesThePeersConnection) {
    Kel::ActivityConfig& loop = *Kel::ActivityConfig::current();
    auto [one, other] = Kel::memoryTransportPair();
    Kel::Connection::Options a;
    a.role = Kel::NboAttrLog::Wire::Role::acceptor;
    Kel::Connection::Options b;
    b.idSpace = std::uint64_t{Kel::processIdSpace()} + 1;
    Ptr<Kel::Connection> writer = Kel::Connection::connectionNew(one, a);
    Ptr<Kel::Connection> reader = Kel::Connection::connectionNew(other, b);
    std::pair<std::uint64_t, std::uint64_t> told{};
    reader->onReplayBegin = [&](std::uint64_t entities, std::uint64_t bytes) {
        told = {entities, bytes};
    };
    ASSERT_TRUE(runUntil(loop, [&] { return writer->isLive() && reader->isLive(); }));

    writer->out()->replayBeginIs(12, 4096);
    ASSERT_TRUE(runUntil(loop, [&] { return told.first != 0; }));
    EXPECT_EQ(told, (std::pair<std::uint64_t, std::uint64_t>{12, 4096}));
    EXPECT_EQ(reader->state(), Kel::Connection::State::live);

    writer->close("the test is over");
    reader->close("the test is over");
    for (int i = 0; i < 4; ++i) loop.runOnce(0);
}

} // namespace
