// Kel::detail::FlatMap: the same answers as a node-based map under random
// churn, walks that survive erasure, tombstones that do not pile up, and
// values let go of when their entries go.
#include <Kel/detail/FlatMap>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>

namespace {

using Kel::detail::FlatMap;

// Keys whose std::hash is the identity and whose low bits never change
// (entity ids look like this): the map's mixing has to spread them.
std::uint64_t clusteredKey(std::uint32_t n) { return (std::uint64_t{0xABCD1234} << 32) | (n << 1) | 1u; }

TEST(FlatMap, AgreesWithAnOrderedMapUnderRandomChurn) {
    FlatMap<std::uint64_t, int> m;
    std::map<std::uint64_t, int> ref;
    std::mt19937 rng(19);
    for (int step = 0; step < 200000; ++step) {
        std::uint64_t k = clusteredKey(rng() % 5000);
        switch (rng() % 3) {
        case 0:
            m[k] = step;
            ref[k] = step;
            break;
        case 1:
            EXPECT_EQ(m.erase(k), ref.erase(k));
            break;
        default: {
            auto it = m.find(k);
            auto r = ref.find(k);
            ASSERT_EQ(it == m.end(), r == ref.end()) << k;
            if (r != ref.end()) {
                EXPECT_EQ(it->second, r->second);
            }
        }
        }
        ASSERT_EQ(m.size(), ref.size());
    }
    std::map<std::uint64_t, int> walked;
    for (auto const& [k, v] : m) EXPECT_TRUE(walked.emplace(k, v).second) << "visited twice: " << k;
    EXPECT_EQ(walked, ref);
}

TEST(FlatMap, TryEmplaceSaysWhetherItMadeTheEntry) {
    FlatMap<int, int> m;
    auto [a, madeA] = m.tryEmplace(7);
    EXPECT_TRUE(madeA);
    EXPECT_EQ(a->second, 0);
    a->second = 3;
    auto [b, madeB] = m.tryEmplace(7);
    EXPECT_FALSE(madeB);
    EXPECT_EQ(b->second, 3);
    EXPECT_TRUE(m.contains(7));
    EXPECT_FALSE(m.contains(8));
}

TEST(FlatMap, ErasingWhileWalkingVisitsEveryEntryOnce) {
    FlatMap<std::uint64_t, int> m;
    for (std::uint32_t i = 0; i < 1000; ++i) m[clusteredKey(i)] = static_cast<int>(i);
    std::set<std::uint64_t> seen;
    for (auto it = m.begin(); it != m.end();) {
        EXPECT_TRUE(seen.insert(it->first).second);
        it = (it->second % 2) ? m.erase(it) : ++it;
    }
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_EQ(m.size(), 500u);
    for (auto const& [k, v] : m) EXPECT_EQ(v % 2, 0);
}

TEST(FlatMap, TombstonesDoNotGrowTheTable) {
    // A table that holds a few entries while many come and go stays small:
    // the erased slots are reused or swept when it rebuilds.
    FlatMap<std::uint64_t, int> m;
    for (std::uint32_t i = 0; i < 8; ++i) m[clusteredKey(i)] = 1;
    for (std::uint32_t i = 8; i < 100000; ++i) {
        m[clusteredKey(i)] = 1;
        m.erase(clusteredKey(i - 8));
    }
    EXPECT_EQ(m.size(), 8u);
    EXPECT_LE(m.capacity(), 64u);
    for (std::uint32_t i = 100000 - 8; i < 100000; ++i) EXPECT_TRUE(m.contains(clusteredKey(i)));
}

TEST(FlatMap, LetsGoOfValuesWhenEntriesGo) {
    auto held = std::make_shared<int>(1);
    FlatMap<int, std::shared_ptr<int>> m;
    m[1] = held;
    m[2] = held;
    EXPECT_EQ(held.use_count(), 3);
    m.erase(1);
    EXPECT_EQ(held.use_count(), 2);
    FlatMap<int, std::shared_ptr<int>> moved(std::move(m));
    EXPECT_TRUE(m.empty()); // NOLINT(bugprone-use-after-move): a moved-from map is empty and usable
    m[3] = held;
    EXPECT_EQ(held.use_count(), 3);
    moved.clear();
    m.clear();
    EXPECT_EQ(held.use_count(), 1);
}

} // namespace
