// Kel/Activity: pollers (readiness that memory shows before a descriptor
// does) and the bounded spin before a round sleeps.
#include <Kel/Activity>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A poller over a flag, on a pipe whose read end the loop watches; it
// counts what the loop asks of it.
struct FlagPoller : Kel::ActivityConfig::Poller {
    std::atomic<bool> ready{false};
    bool refuseSleep = false;
    int asked = 0, sleeps = 0, awakes = 0;
    bool isReady() override {
        ++asked;
        return ready.load();
    }
    bool sleepIs() override {
        ++sleeps;
        return !refuseSleep && !ready.load();
    }
    void awakeIs() override { ++awakes; }
};

struct Pipe {
    int fd[2];
    Pipe() { EXPECT_EQ(::pipe2(fd, O_CLOEXEC | O_NONBLOCK), 0); }
    ~Pipe() {
        ::close(fd[0]);
        ::close(fd[1]);
    }
};

TEST(ActivityPoller, AReadyPollerCallsItsHandlerWithoutItsDescriptor) {
    Kel::ActivityConfig loop;
    Pipe p;
    FlagPoller poller;
    int called = 0;
    loop.fdReactorIs(p.fd[0], POLLIN, [&](int, short revents) {
        ++called;
        EXPECT_EQ(revents, POLLIN);
        poller.ready = false;
    });
    loop.fdPollerIs(p.fd[0], &poller);
    loop.runOnce(0);
    EXPECT_EQ(called, 0);
    poller.ready = true;
    loop.runOnce(0);
    EXPECT_EQ(called, 1) << "served though the pipe is empty";
    EXPECT_EQ(poller.sleeps, 0) << "a round that does not wait does not sleep";
    loop.fdPollerDel(p.fd[0]);
    poller.ready = true;
    loop.runOnce(0);
    EXPECT_EQ(called, 1);
    EXPECT_EQ(loop.fdPollers(), 0u);
}

TEST(ActivityPoller, ASleepIsArmedAndEndsWithAWakeOrIsRefused) {
    Kel::ActivityConfig loop;
    Pipe p;
    FlagPoller poller;
    loop.fdReactorIs(p.fd[0], POLLIN, [&](int fd, short) {
        char c;
        while (::read(fd, &c, 1) > 0) {
        }
    });
    loop.fdPollerIs(p.fd[0], &poller);
    loop.runOnce(5);
    EXPECT_EQ(poller.sleeps, 1);
    EXPECT_EQ(poller.awakes, 1);
    // A poller that has something after all keeps the loop from sleeping.
    poller.refuseSleep = true;
    auto t0 = std::chrono::steady_clock::now();
    loop.runOnce(2000);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms) << "it did not sleep";
    EXPECT_EQ(poller.sleeps, 2);
}

TEST(ActivityPoller, APollerWhoseHandlerDoesNotReadIsLeftAlone) {
    Kel::ActivityConfig loop;
    Pipe p;
    FlagPoller poller;
    int called = 0;
    loop.fdReactorIs(p.fd[0], 0, [&](int, short) { ++called; });
    loop.fdPollerIs(p.fd[0], &poller);
    poller.ready = true;
    loop.runOnce(1);
    EXPECT_EQ(called, 0);
    EXPECT_EQ(poller.sleeps, 0);
    EXPECT_EQ(poller.asked, 0);
    loop.fdEventsIs(p.fd[0], POLLIN);
    loop.runOnce(0);
    EXPECT_EQ(called, 1);
}

// A loop that spins catches what comes within its spin without sleeping;
// with nothing coming it sleeps once the spin is over.
TEST(ActivitySpin, ServesWhatComesWithinTheSpin) {
    Kel::ActivityConfig loop;
    loop.spinIs(2s);
    EXPECT_EQ(loop.spin(), 2s);
    Pipe p;
    FlagPoller poller;
    int called = 0;
    loop.fdReactorIs(p.fd[0], POLLIN, [&](int, short) {
        ++called;
        poller.ready = false;
    });
    loop.fdPollerIs(p.fd[0], &poller);
    std::thread writer([&] {
        std::this_thread::sleep_for(20ms);
        poller.ready = true;
    });
    loop.runOnce(5000);
    writer.join();
    EXPECT_EQ(called, 1);
    EXPECT_EQ(loop.spins(), 1u);
    EXPECT_EQ(loop.spinsServed(), 1u);
    EXPECT_EQ(poller.sleeps, 0) << "served while spinning, never asleep";
}

TEST(ActivitySpin, SleepsOnceTheSpinIsOverAndKeepsTimers) {
    Kel::ActivityConfig loop;
    loop.spinIs(1ms);
    Pipe p;
    FlagPoller poller;
    loop.fdReactorIs(p.fd[0], POLLIN, [](int, short) {});
    loop.fdPollerIs(p.fd[0], &poller);
    bool fired = false;
    loop.timerIs(30ms, [&] { fired = true; });
    while (!fired) loop.runOnce(1000);
    EXPECT_GE(loop.spins(), 1u);
    EXPECT_EQ(loop.spinsServed(), 0u);
    EXPECT_GE(poller.sleeps, 1) << "after the spin the loop slept";
    // A descriptor that becomes readable while it spins ends the spin too.
    loop.spinIs(5s);
    ASSERT_EQ(::write(p.fd[1], "x", 1), 1);
    auto t0 = std::chrono::steady_clock::now();
    loop.runOnce(10000);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(loop.spinsServed(), 1u);
}

TEST(ActivitySpin, OffByDefaultAndNeverWhenTheRoundDoesNotWait) {
    Kel::ActivityConfig loop;
    EXPECT_EQ(loop.spin(), 0ns);
    loop.timerIs(1ms, [] {});
    loop.runOnce(50);
    EXPECT_EQ(loop.spins(), 0u);
    loop.spinIs(1s);
    loop.timerIs(0ms, [] {});
    loop.runOnce(0);
    EXPECT_EQ(loop.spins(), 0u);
    loop.spinIs(-5ms);
    EXPECT_EQ(loop.spin(), 0ns);
}

} // namespace
