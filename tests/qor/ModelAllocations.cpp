// The change path of a mutator allocates nothing: not without reactors, and
// not with the few reactors a chip usually has (their snapshot is inline).
// This file replaces the global allocation functions of the test program;
// they count only inside allocationsDuring().
#include "ModelFixtures.h"

#include <Kel/NboAttrLog>
#include <Kel/NboAttrLogFlow>
#include <hardware/Fru>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

namespace {
thread_local bool counting = false;
thread_local long allocations = 0;
} // namespace

// The program's one counter, for the other allocation tests of this program
// (AttrLogSocketTest.cpp): counting on clears it, off answers the count.
namespace AllocationCount {
long countingIs(bool on) {
    counting = on;
    if (on) allocations = 0;
    return allocations;
}
} // namespace AllocationCount

// Kept out of line: inlined into a caller, the free() of a block that came
// from a new-expression looks like a mismatch to the compiler.
[[gnu::noinline]] void* operator new(std::size_t n) {
    if (counting) ++allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t n) { return ::operator new(n); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace ModelTest;
using Hardware::Qor::QorConfig;
using Hardware::Qor::QorStatus;

template <class F>
long allocationsDuring(F&& f) {
    allocations = 0;
    counting = true;
    f();
    counting = false;
    return allocations;
}

// Does nothing but count, so that only the framework could allocate.
class Counter : public QorConfig::Notifiee {
public:
    static Ptr<Counter> counterNew(int* calls) {
        Ptr<Counter> c = new Counter();
        c->calls_ = calls;
        return c;
    }
    void onRngBytes() override { ++*calls_; }

private:
    int* calls_ = nullptr;
};

class StatusCounter : public QorStatus::Notifiee {
public:
    static Ptr<StatusCounter> counterNew(int* calls) {
        Ptr<StatusCounter> c = new StatusCounter();
        c->calls_ = calls;
        return c;
    }
    void onCmdSuccess() override { ++*calls_; }

private:
    int* calls_ = nullptr;
};

std::vector<int>* sink = nullptr;

TEST(ModelAllocations, TheCounterSeesAllocations) {
    EXPECT_GE(allocationsDuring([] {
                  sink = new std::vector<int>(100);
                  delete sink;
              }),
              2);
}

TEST(ModelAllocations, ChangingAValueAllocatesNothing) {
    Ptr<QorConfig> c = new QorConfig("chip0", nullptr);
    unsigned v = 64;
    EXPECT_EQ(allocationsDuring([&] { c->rngBytesIs(++v); }), 0) << "no reactor";
    EXPECT_EQ(allocationsDuring([&] { c->rngBytesIs(v); }), 0) << "unchanged";
    EXPECT_EQ(c->rngBytes(), v);

    int calls = 0;
    std::vector<Ptr<Counter>> reactors;
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE(std::to_string(n) + " reactors");
        reactors.push_back(Counter::counterNew(&calls));
        reactors.back()->isRegisteredNotifieeIs(true);
        reactors.back()->notifierIs(c);
        calls = 0;
        EXPECT_EQ(allocationsDuring([&] { c->rngBytesIs(++v); }), 0);
        EXPECT_EQ(calls, n);
        EXPECT_EQ(allocationsDuring([&] { c->rngBytesIs(v); }), 0);
        EXPECT_EQ(calls, n);
    }
}

TEST(ModelAllocations, IncrementingACounterAllocatesNothing) {
    Ptr<QorStatus> s = new QorStatus("chip0");
    int calls = 0;
    std::vector<Ptr<StatusCounter>> reactors;
    EXPECT_EQ(allocationsDuring([&] { s->cmdSuccessInc(1); }), 0);
    for (int n = 1; n <= 4; ++n) {
        reactors.push_back(StatusCounter::counterNew(&calls));
        reactors.back()->isRegisteredNotifieeIs(true);
        reactors.back()->notifierIs(s);
    }
    EXPECT_EQ(allocationsDuring([&] { s->cmdSuccessInc(1); }), 0);
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(s->cmdSuccess(), 2u);
}

// A change that a stream adapter writes into a log with room: the record
// goes into the log's buffer, which keeps its capacity once the transport
// has taken the bytes.
TEST(ModelAllocations, WritingAChangeToTheAttributeLogAllocatesNothing) {
    Ptr<Kel::NboAttrLog::Out> out = Kel::NboAttrLog::Out::outNew();
    Ptr<Kel::NboAttrLog::In> in = Kel::NboAttrLog::In::inNew();
    Ptr<Kel::NboAttrLog::Demuxer> d = Kel::NboAttrLog::Demuxer::demuxerNew(out, in);
    Kel::NotifieeBitSet bits(Kel::NotifieeBitSet::notificationsOn | Kel::NotifieeBitSet::flowControlled);
    Ptr<Fru::Gpo> gpoA = Fru::Gpo::gpoNew("rstA"), gpoB = Fru::Gpo::gpoNew("rstB");
    Ptr<QorConfig> c = new QorConfig("chip0", nullptr);
    Ptr<QorStatus> s = new QorStatus("chip0");
    for (Ptr<Kel::Entity> e : {Ptr<Kel::Entity>(gpoA), Ptr<Kel::Entity>(gpoB), Ptr<Kel::Entity>(c),
                               Ptr<Kel::Entity>(s)}) {
        d->announceIs(e, bits, 0, nullptr);
    }
    d->flowOutRound();
    auto change = [&](unsigned i) {
        c->rngBytesIs(i);
        s->cmdSuccessInc(1);
        c->resetIs(i % 2 ? gpoA : gpoB);
        out->consumed(out->committed());
    };
    out->consumed(out->committed());
    for (unsigned i = 0; i < 8; ++i) change(i + 1000);
    std::uint64_t before = out->records();
    EXPECT_EQ(allocationsDuring([&] {
                  for (unsigned i = 0; i < 100; ++i) change(i);
              }),
              0);
    EXPECT_EQ(out->records(), before + 300);
}

} // namespace
