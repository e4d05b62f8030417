// A mirror's mount that cannot make what its peer announces: this
// executable links libKel alone, so the chip model's types are unknown
// here, as in a program that mirrors without the package's types. A peer
// written by hand over an in-memory pair announces a chip's configuration;
// the mirror's mount fails with the reason and closes the connection, and
// its Reconnector reports it and does not try again. A peer that said it
// brings no entities only has the record refused.
#include <Kel/Mount>
#include <Kel/NboAttrLog>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Kel::Ptr;
using Kel::String8;
using State = Kel::Mount::State;
namespace Wire = Kel::NboAttrLog::Wire;

bool runUntil(std::function<bool()> const& done, std::chrono::milliseconds limit = 5s) {
    auto const end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        Kel::ActivityConfig::current()->runOnce(5);
    }
    return true;
}

// The announcement of a chip's configuration, as a source writes it.
void announceChip(Kel::NboAttrLog::Out& out) {
    Kel::NboAttrLog::MsgHeader h;
    h.entityId = Wire::orphanEntityId;
    h.attrId = Wire::orphanAttrId;
    h.lengthFlag = 1;
    out.nextHeaderIs(h);
    out << Kel::NboAttrLog::tokenOpen;
    out.currentPayloadSectionIs(1);
    out << Kel::NboAttrLog::TypeId(String8("Hardware::Qor::QorConfig"));
    out.currentPayloadSectionIs(3);
    out << String8("chip0");
    out.currentPayloadSectionIs(4);
    out << Kel::EntityId(0x11, 0x22);
    out << Kel::NboAttrLog::tokenClose;
}

struct Case {
    char const* name;
    // The entities the peer says its replay brings.
    unsigned replays;
    State after;
    bool closed;
};

class MountFailure : public ::testing::TestWithParam<Case> {};

TEST_P(MountFailure, AnAnnouncementOfAnUnknownTypeEndsTheSyncOfAPeerThatReplays) {
    Case const& c = GetParam();
    auto [mirrorEnd, sourceEnd] = Kel::memoryTransportPair();
    Kel::Connection::Options so;
    so.role = Wire::Role::acceptor;
    so.idSpace = std::uint64_t{Kel::processIdSpace()} + 1;
    Ptr<Kel::Connection> source = Kel::Connection::connectionNew(sourceEnd, so);
    std::vector<std::string> peerErrors;
    source->onPeerError = [&](Kel::EntityId, Kel::AttributeId, String8 const& t) { peerErrors.push_back(t.str()); };

    auto mount = Kel::Mount::mountNew(Kel::Dir::dirNew("mirror"));
    std::vector<State> states;
    mount->onState = [&](State s) { states.push_back(s); };
    bool given = false;
    auto reconnector = Kel::Reconnector::reconnectorNew(
        mount,
        [&, t = mirrorEnd]() -> Ptr<Kel::Transport> {
            if (given) Kel::throwRangeException("the peer is gone");
            given = true;
            return t;
        },
        Kel::Connection::Options{});
    reconnector->backoffMin = 5ms;
    std::vector<std::pair<std::string, bool>> errors;
    reconnector->onError = [&](String8 const& why, bool retrying) { errors.emplace_back(why.str(), retrying); };
    reconnector->start();

    ASSERT_TRUE(runUntil([&] { return source->isLive(); }));
    source->out()->replayBeginIs(c.replays, 0);
    announceChip(*source->out());
    source->flush();
    ASSERT_TRUE(runUntil([&] { return !peerErrors.empty(); }));
    runUntil([] { return false; }, 50ms);

    std::string const reason = "unknown type 'Hardware::Qor::QorConfig' announced";
    EXPECT_EQ(peerErrors, std::vector<std::string>{reason}) << "the peer learns why";
    EXPECT_EQ(mount->state(), c.after);
    EXPECT_EQ(source->state() == Kel::Connection::State::closed, c.closed) << source->reason().c_str();
    if (c.after == State::failed) {
        EXPECT_EQ(mount->reason().str(), reason);
        EXPECT_EQ(states, (std::vector<State>{State::syncing, State::failed}));
        EXPECT_EQ(errors, (std::vector<std::pair<std::string, bool>>{{reason, false}}));
        EXPECT_FALSE(reconnector->isRunning());
        EXPECT_EQ(reconnector->attempts(), 1u) << "not tried again: it would fail the same way";
        EXPECT_EQ(reconnector->lastError().str(), reason);
    } else {
        EXPECT_EQ(states, (std::vector<State>{State::syncing, State::live}));
        EXPECT_TRUE(errors.empty());
        EXPECT_TRUE(reconnector->isRunning());
    }
    reconnector->stop();
    source->close("the test is over");
    mount->connectionIs(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, MountFailure,
    ::testing::Values(Case{"APeerThatReplaysAChip", 1, State::failed, true},
                      Case{"APeerThatSaidItBringsNothing", 0, State::live, false}),
    [](auto const& info) { return std::string(info.param.name); });

// Every failed attempt reaches onError with the reason, and the reconnector
// goes on trying.
TEST(ReconnectorErrors, EachFailedConnectIsReportedAndRetried) {
    auto mount = Kel::Mount::mountNew(Kel::Dir::dirNew("mirror"));
    auto reconnector = Kel::Reconnector::reconnectorNew(
        mount, []() -> Ptr<Kel::Transport> { Kel::throwRangeException("connection refused"); },
        Kel::Connection::Options{});
    reconnector->backoffMin = 1ms;
    reconnector->backoffMax = 2ms;
    std::vector<std::pair<std::string, bool>> errors;
    reconnector->onError = [&](String8 const& why, bool retrying) { errors.emplace_back(why.str(), retrying); };
    reconnector->start();
    ASSERT_TRUE(runUntil([&] { return errors.size() >= 3; }));
    reconnector->stop();
    for (auto const& [why, retrying] : errors) {
        EXPECT_EQ(why, "connection refused");
        EXPECT_TRUE(retrying);
    }
    EXPECT_GE(reconnector->attempts(), 3u);
    EXPECT_EQ(mount->state(), State::idle);
}

} // namespace
