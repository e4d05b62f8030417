// A steady round of the activity loop allocates nothing: ready descriptors,
// timers coming due and posted tasks, once the loop's own arrays have grown.
// This file replaces the global allocation functions of the test program;
// they count only inside allocationsDuring().
#include <Kel/Activity>

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

namespace {
thread_local bool counting = false;
thread_local long allocations = 0;
} // namespace

// Kept out of line: inlined into a caller, the free() of a block that came
// from a new-expression looks like a mismatch to the compiler.
[[gnu::noinline]] void* operator new(std::size_t n) {
    if (counting)
        ++allocations;
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t n) { return ::operator new(n); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

template <class F>
long allocationsDuring(F&& f) {
    allocations = 0;
    counting = true;
    f();
    counting = false;
    return allocations;
}

class Flush : public Kel::ActivityConfig::Task {
  public:
    int runs = 0;
    void handleTask() override { ++runs; }
};

TEST(ActivityAllocations, SteadyRoundsAllocateNothing) {
    Kel::ActivityConfig act;
    constexpr int pipes = 50;
    int fds[pipes][2];
    int served = 0, ticks = 0;
    Flush task;
    for (auto& p : fds) {
        ASSERT_EQ(::pipe(p), 0);
        act.fdReactorIs(p[0], POLLIN, [&, rd = p[0]](int, short) {
            char c;
            EXPECT_EQ(::read(rd, &c, 1), 1);
            ++served;
            act.taskIs(&task);
        });
    }
    // A timer that sets itself again, as a heartbeat does.
    std::function<void()> tick = [&] {
        ++ticks;
        act.timerIs(Kel::ActivityConfig::Clock::duration::zero(), [&] { tick(); });
    };
    auto round = [&] {
        for (auto& p : fds)
            EXPECT_EQ(::write(p[1], "x", 1), 1);
        act.runOnce(5000);
    };
    act.timerIs(Kel::ActivityConfig::Clock::duration::zero(), [&] { tick(); });
    for (int i = 0; i < 3; ++i)
        round(); // the loop's arrays grow here

    long n = allocationsDuring([&] {
        for (int i = 0; i < 100; ++i)
            round();
    });
    EXPECT_EQ(n, 0);
    EXPECT_EQ(served, 103 * pipes);
    EXPECT_GE(ticks, 100);
    EXPECT_EQ(task.runs, 103);
    for (auto& p : fds) {
        act.fdReactorDel(p[0]);
        ::close(p[0]);
        ::close(p[1]);
    }
}

} // namespace
