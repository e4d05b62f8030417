// The pool allocator's per-thread lists when threads end: what a thread
// held comes back to the threads after it, whether it allocated the objects
// itself or freed what another thread allocated, so a process that starts
// and ends threads does not grow.
#include <Kel/Ptr>

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A framework-allocated object of a pooled size.
struct Blob : Kel::VFPtrInterface {
    char bytes[40] = {};
};

constexpr std::size_t blobs = 20000; // several chunks' worth

std::vector<Blob*> allocate() {
    std::vector<Blob*> v;
    v.reserve(blobs);
    for (std::size_t i = 0; i < blobs; ++i) v.push_back(new Blob());
    return v;
}

void release(std::vector<Blob*> const& v) {
    for (Blob* b : v) delete b;
}

struct Churn {
    char const* name;
    void (*run)();
};

void PrintTo(Churn const& c, std::ostream* os) { *os << c.name; }

Churn const churns[] = {
    {"AllocatedAndFreedByTheThread", [] { std::thread([] { release(allocate()); }).join(); }},
    {"FreedByAnotherThread",
     [] {
         std::vector<Blob*> v;
         std::thread([&] { v = allocate(); }).join();
         std::thread([&] { release(v); }).join();
     }},
};

class ThreadPools : public ::testing::TestWithParam<Churn> {};

TEST_P(ThreadPools, ThreadsThatEndLeaveTheirNodesToTheThreadsAfterThem) {
    long long const live = Kel::VFPtrInterface::liveObjects();
    GetParam().run();
    std::size_t const chunks = Kel::VFPtrInterface::poolChunks();
    if (chunks == 0) GTEST_SKIP() << "built without the pool allocator";
    for (int i = 0; i < 20; ++i) GetParam().run();
    EXPECT_EQ(Kel::VFPtrInterface::poolChunks(), chunks);
    EXPECT_EQ(Kel::VFPtrInterface::liveObjects(), live);
}

INSTANTIATE_TEST_SUITE_P(Churns, ThreadPools, ::testing::ValuesIn(churns),
                         [](auto const& info) { return std::string(info.param.name); });

} // namespace
