// Records valid in framing and wrong in content, generated from fixed seeds
// and applied to a replica one at a time (the generator is the one the
// crafted-records fuzz target drives from its input): a refused record
// leaves the replica's whole model, read through the generic interface, as
// it was; an accepted one changes only what it names. In both versions of
// the format.
//
// QOR_CRAFTED_SEED and QOR_CRAFTED_WORLDS give another first seed and
// another count of worlds, for longer runs.
#include "../../fuzz/CraftedRecords.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

namespace {

std::uint64_t envNumber(char const* name, std::uint64_t fallback) {
    char const* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 0) : fallback;
}

struct Engine {
    explicit Engine(std::uint64_t seed) : rng(seed) {}
    std::uint64_t next() { return rng(); }
    std::mt19937_64 rng;
};

// The kind of a step, from its description's first word.
std::string kindOf(std::string const& what) { return what.substr(0, what.find(' ')); }

// Worlds of crafted records in one wire format version.
void refusedOnesChangeNothingAndAcceptedOnesOnlyWhatTheyName(std::uint32_t version) {
    std::uint64_t const first = envNumber("QOR_CRAFTED_SEED", 1);
    std::uint64_t const worlds = envNumber("QOR_CRAFTED_WORLDS", 12);
    constexpr int recordsPerWorld = 400;
    // Refusals and acceptances of each kind of record, over all worlds.
    std::map<std::string, std::pair<unsigned, unsigned>> seen;
    std::map<std::string, unsigned> reasons;
    for (std::uint64_t seed = first; seed < first + worlds; ++seed) {
        ::CraftedRecords::World w(version);
        ASSERT_EQ(w.refused, 0u);
        ASSERT_FALSE(w.snapshot().empty());
        Engine engine(seed);
        ::CraftedRecords::Generator<Engine> gen(w, engine);
        for (int i = 0; i < recordsPerWorld; ++i) {
            ::CraftedRecords::Step const s = gen.step();
            if (!s.written) continue;
            auto& [refused, accepted] = seen[kindOf(s.what)];
            ++(s.refused ? refused : accepted);
            if (s.refused) ++reasons[s.refusal.substr(0, 24)];
            ASSERT_TRUE(s.violation.empty())
                << "seed " << seed << ", record " << i << ": " << s.what
                << (s.refused ? " (refused: " + s.refusal + ")" : std::string(" (accepted)")) << ": "
                << s.violation;
        }
    }
    // The generator reaches every kind of record, and each kind is refused
    // for some content; all but markers and orphans also get through.
    for (char const* kind : {"scalar", "member", "reference", "removal", "marker", "envelope", "orphan"}) {
        SCOPED_TRACE(kind);
        EXPECT_GT(seen[kind].first, 0u) << "never refused";
    }
    for (char const* kind : {"scalar", "member", "reference", "removal", "envelope"}) {
        SCOPED_TRACE(kind);
        EXPECT_GT(seen[kind].second, 0u) << "never accepted";
    }
    EXPECT_GT(reasons.size(), 10u) << "few different refusals";
}

// The version connections speak by default keeps the name this test has
// always had; version 1, still spoken to older peers, has its own.
TEST(CraftedRecords, RefusedOnesChangeNothingAndAcceptedOnesOnlyWhatTheyName) {
    refusedOnesChangeNothingAndAcceptedOnesOnlyWhatTheyName(2);
}

TEST(CraftedRecords, RefusedOnesChangeNothingAndAcceptedOnesOnlyWhatTheyNameInVersion1) {
    refusedOnesChangeNothingAndAcceptedOnesOnlyWhatTheyName(1);
}

} // namespace
