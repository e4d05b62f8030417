// The activity loop: what one round costs as the number of idle
// descriptors grows, and timers coming and going.
//
//   BM_RoundWithIdle/N      one pipe written and served per round, N idle
//                           pipes registered as well (epoll: flat in N)
//   BM_PollRoundWithIdle/N  the same round by hand with poll(2) over all
//                           N + 1 descriptors, for comparison
//   BM_TimerSetDelete/N     a timer set and deleted with N others waiting
//   BM_TimerFire/N          a zero timer set and fired in a round, N others
//                           waiting
#include <Kel/Activity>

#include <benchmark/benchmark.h>

#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

namespace {

struct Pipes {
    explicit Pipes(int n) : fds(static_cast<std::size_t>(n)) {
        for (auto& p : fds)
            if (::pipe(p.data()) != 0)
                p = {-1, -1};
    }
    ~Pipes() {
        for (auto& p : fds) {
            ::close(p[0]);
            ::close(p[1]);
        }
    }
    std::vector<std::array<int, 2>> fds;
};

void BM_RoundWithIdle(benchmark::State& state) {
    Kel::ActivityConfig act;
    Pipes idle(static_cast<int>(state.range(0)));
    Pipes busy(1);
    for (auto& p : idle.fds)
        act.fdReactorIs(p[0], POLLIN, [](int, short) {});
    int rd = busy.fds[0][0], wr = busy.fds[0][1];
    long served = 0;
    act.fdReactorIs(rd, POLLIN, [&](int, short) {
        char c;
        benchmark::DoNotOptimize(::read(rd, &c, 1));
        ++served;
    });
    for (auto _ : state) {
        benchmark::DoNotOptimize(::write(wr, "x", 1));
        act.runOnce(1000);
    }
    if (served != static_cast<long>(state.iterations()))
        state.SkipWithError("a round did not serve the busy pipe");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RoundWithIdle)->Arg(0)->Arg(10)->Arg(100)->Arg(1000)->Arg(5000);

void BM_PollRoundWithIdle(benchmark::State& state) {
    Pipes idle(static_cast<int>(state.range(0)));
    Pipes busy(1);
    int rd = busy.fds[0][0], wr = busy.fds[0][1];
    std::vector<pollfd> pfds;
    for (auto _ : state) {
        benchmark::DoNotOptimize(::write(wr, "x", 1));
        // As a poll(2) loop does: the set rebuilt each round, then scanned.
        pfds.clear();
        for (auto& p : idle.fds)
            pfds.push_back(pollfd{p[0], POLLIN, 0});
        pfds.push_back(pollfd{rd, POLLIN, 0});
        ::poll(pfds.data(), pfds.size(), 1000);
        for (pollfd const& p : pfds) {
            if (p.revents & POLLIN) {
                char c;
                benchmark::DoNotOptimize(::read(p.fd, &c, 1));
            }
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PollRoundWithIdle)->Arg(0)->Arg(10)->Arg(100)->Arg(1000)->Arg(5000);

void BM_TimerSetDelete(benchmark::State& state) {
    Kel::ActivityConfig act;
    for (int i = 0; i < state.range(0); ++i)
        act.timerIs(std::chrono::hours(1) + std::chrono::seconds(i), [] {});
    for (auto _ : state) {
        auto id = act.timerIs(std::chrono::minutes(30), [] {});
        act.timerDel(id);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_TimerSetDelete)->Arg(0)->Arg(100)->Arg(10000)->Arg(100000);

void BM_TimerFire(benchmark::State& state) {
    Kel::ActivityConfig act;
    for (int i = 0; i < state.range(0); ++i)
        act.timerIs(std::chrono::hours(1) + std::chrono::seconds(i), [] {});
    long fired = 0;
    for (auto _ : state) {
        act.timerIs(Kel::ActivityConfig::Clock::duration::zero(), [&] { ++fired; });
        act.runOnce(0);
    }
    if (fired != static_cast<long>(state.iterations()))
        state.SkipWithError("a zero timer did not fire in its round");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_TimerFire)->Arg(0)->Arg(100)->Arg(10000)->Arg(100000);

} // namespace
