// Cost of telling reactors about a change, against the usual C++ signal
// libraries and against the floor of plain code.
//
//   BM_CompareAndStore*      the floor of a mutator: compare, store if different
//   BM_RngBytesUnchanged/N   QorConfig::rngBytesIs with the value already held
//   BM_RngBytesChanged/N     rngBytesIs with a new value each time, N reactors
//   BM_VirtualCall/N         one virtual call per object over N objects
//   BM_Signals2Emit/N        boost::signals2::signal<void()> with N slots
//   BM_SigcEmit/N            sigc::signal<void()> with N slots
//
// Every reactor, slot and virtual function does the same work: it raises a
// counter through a pointer.
//
// Built only when the peers are installed (bench/install-peers.sh); the
// marker below tells bench/CMakeLists.txt so: HWQOR_BENCH_NEEDS_SIGNALS
#include <qor/HwQor>

#include <benchmark/benchmark.h>
#include <boost/signals2.hpp>
#include <sigc++/sigc++.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

using Hardware::Qor::QorConfig;

// --- the floor -----------------------------------------------------------------

struct Plain {
    unsigned rngBytes = 64;
};

// The store is marked unlikely so that the loop has the mutator's branch
// layout (the store out of line). With the store in line this loop runs
// into a front-end artefact on the machine measured and takes 2-6 times
// longer, which would flatter the mutator.
void BM_CompareAndStoreUnchanged(benchmark::State& state) {
    auto p = std::make_unique<Plain>();
    Plain* plain = p.get();
    benchmark::DoNotOptimize(plain);
    for (auto _ : state) {
        unsigned v = 64;
        benchmark::DoNotOptimize(v);
        if (plain->rngBytes != v) [[unlikely]] {
            plain->rngBytes = v;
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CompareAndStoreUnchanged);

void BM_CompareAndStoreChanged(benchmark::State& state) {
    auto p = std::make_unique<Plain>();
    Plain* plain = p.get();
    benchmark::DoNotOptimize(plain);
    unsigned i = 0;
    for (auto _ : state) {
        unsigned v = 65 + (++i & 1);
        benchmark::DoNotOptimize(v);
        if (plain->rngBytes != v) plain->rngBytes = v;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CompareAndStoreChanged);

} // namespace

// The floor of a notification: one real indirect call per object. The
// classes have external linkage and the compiler is told not to
// devirtualize, so that it cannot see through the call (with everything in
// this file it otherwise proves the only implementation and inlines it).
struct HwqorBenchCallee {
    virtual ~HwqorBenchCallee() = default;
    virtual void hit() = 0;
};
struct HwqorBenchCountingCallee : HwqorBenchCallee {
    explicit HwqorBenchCountingCallee(std::uint64_t* c) : counter(c) {}
    void hit() override { ++*counter; }
    std::uint64_t* counter;
};

namespace {

#if defined(__GNUC__) && !defined(__clang__)
#define HWQOR_BENCH_NO_DEVIRTUALIZE                                                                \
    __attribute__((optimize("no-devirtualize")))
#else
#define HWQOR_BENCH_NO_DEVIRTUALIZE
#endif

HWQOR_BENCH_NO_DEVIRTUALIZE void BM_VirtualCall(benchmark::State& state) {
    std::uint64_t counter = 0;
    std::vector<std::unique_ptr<HwqorBenchCallee>> owned;
    std::vector<HwqorBenchCallee*> callees;
    for (int i = 0; i < state.range(0); ++i) {
        owned.push_back(std::make_unique<HwqorBenchCountingCallee>(&counter));
        callees.push_back(owned.back().get());
    }
    HwqorBenchCallee** data = callees.data();
    std::size_t const n = callees.size();
    for (auto _ : state) {
        benchmark::DoNotOptimize(data);
        for (std::size_t i = 0; i < n; ++i) data[i]->hit();
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_VirtualCall)->Arg(1)->Arg(4)->Arg(16);

// --- the chip model ------------------------------------------------------------------

class Reactor : public QorConfig::Notifiee {
public:
    static Kel::Ptr<Reactor> reactorNew(std::uint64_t* counter) {
        Kel::Ptr<Reactor> r = new Reactor();
        r->counter_ = counter;
        return r;
    }
    void onRngBytes() override { ++*counter_; }

private:
    std::uint64_t* counter_ = nullptr;
};

struct Watched {
    Kel::Ptr<QorConfig> config = new QorConfig("chip0", nullptr);
    std::vector<Kel::Ptr<Reactor>> reactors;
    std::uint64_t counter = 0;

    explicit Watched(long n) {
        for (long i = 0; i < n; ++i) {
            reactors.push_back(Reactor::reactorNew(&counter));
            reactors.back()->isRegisteredNotifieeIs(true);
            reactors.back()->notifierIs(config);
        }
    }
};

void BM_RngBytesUnchanged(benchmark::State& state) {
    Watched w(state.range(0));
    QorConfig* c = w.config.ptr();
    benchmark::DoNotOptimize(c);
    for (auto _ : state) {
        unsigned v = 64;
        benchmark::DoNotOptimize(v);
        c->rngBytesIs(v);
        benchmark::ClobberMemory();
    }
    if (w.counter != 0) state.SkipWithError("a reactor was told of no change");
}
BENCHMARK(BM_RngBytesUnchanged)->Arg(0)->Arg(4);

void BM_RngBytesChanged(benchmark::State& state) {
    Watched w(state.range(0));
    QorConfig* c = w.config.ptr();
    benchmark::DoNotOptimize(c);
    unsigned i = 0;
    for (auto _ : state) {
        unsigned v = 65 + (++i & 1);
        benchmark::DoNotOptimize(v);
        c->rngBytesIs(v);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(w.counter);
    if (w.counter != static_cast<std::uint64_t>(state.iterations()) * w.reactors.size()) {
        state.SkipWithError("reactors missed changes");
    }
}
BENCHMARK(BM_RngBytesChanged)->Arg(0)->Arg(1)->Arg(4)->Arg(16);

// --- Boost.Signals2 ------------------------------------------------------------------

void BM_Signals2Emit(benchmark::State& state) {
    std::uint64_t counter = 0;
    boost::signals2::signal<void()> sig;
    std::uint64_t* p = &counter;
    for (int i = 0; i < state.range(0); ++i) sig.connect([p] { ++*p; });
    for (auto _ : state) {
        sig();
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_Signals2Emit)->Arg(0)->Arg(1)->Arg(4)->Arg(16);

// --- libsigc++ -------------------------------------------------------------------------

#if defined(HWQOR_HAVE_SIGCXX3)
using SigcSignal = sigc::signal<void()>;
#else
using SigcSignal = sigc::signal<void>;
#endif

void BM_SigcEmit(benchmark::State& state) {
    std::uint64_t counter = 0;
    SigcSignal sig;
    std::uint64_t* p = &counter;
    for (int i = 0; i < state.range(0); ++i) sig.connect([p] { ++*p; });
    for (auto _ : state) {
        sig.emit();
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_SigcEmit)->Arg(0)->Arg(1)->Arg(4)->Arg(16);

} // namespace
