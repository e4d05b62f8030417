// Kel::HashMap: collection order, lookups, the change counter, walks that
// survive changes, bounds, and the references the map holds.
#include <Kel/HashMap>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// Constructions minus destructions of Node. The reference test compares it with its value at the
// start to see that nodes really are destroyed, not merely dropped from the map.
int liveNodes = 0;

// The constructor and destructor are private: nodes come from nodeNew() and end when the last Ptr
// to them lets go, so no test can put one on the stack or delete it.
class Node : public Kel::PtrInterface {
  public:
    static Kel::Ptr<Node> nodeNew(Kel::Name n) { return new Node(std::move(n)); }
    Kel::Name fwkKey() const { return name_; }
    std::string str() const { return name_.string().str(); }

    // No test touches this link. Being a Ptr, it holds a reference for as long as it points to a
    // node, so a link left set would show in the references() counts below.
    Kel::Ptr<Node> hashNext_;

  private:
    explicit Node(Kel::Name n) : name_(std::move(n)) { ++liveNodes; }
    ~Node() override { --liveNodes; }
    Kel::Name name_;
};

using Map = Kel::HashMap<Node>;

// Lets the std algorithms order plain strings by the rule of Kel::Name. Two Names are built for
// each comparison.
bool collectionLess(std::string const& a, std::string const& b) {
    return Kel::Name::collectionLess(Kel::Name(a), Kel::Name(b));
}

// Two different names of the same hash (so of the same bit-reversed hash).
// A birthday search over "k<i>" finds one quickly; the known pair is tried
// first.
std::pair<std::string, std::string> const& collidingNames() {
    // The initializer of a static local runs once, so a search, if one is needed, is paid for by
    // the first caller alone.
    static std::pair<std::string, std::string> const pair = [] {
        auto hash = [](std::string const& s) { return Kel::Name(s).hash(); };
        std::string a = "k32728", b = "k261234";
        if (hash(a) != hash(b)) {
            std::unordered_map<std::uint32_t, std::string> seen;
            // With 32-bit hashes an even chance of a collision comes at about 77,000 names, so
            // 4,000,000 leave ample room. If none turned up, the known pair would stay, and the
            // ASSERT in CollidingNamesAreOrderedByName would say so.
            for (unsigned i = 0; i < 4000000u; ++i) {
                std::string s = "k" + std::to_string(i);
                // emplace() keeps an entry that is already there. When nothing was inserted,
                // it->second is therefore the earlier name and s the later one, and they differ
                // because i does.
                auto [it, fresh] = seen.emplace(hash(s), s);
                if (!fresh) {
                    a = it->second;
                    b = s;
                    break;
                }
            }
        }
        // Callers rely on a coming first. The known pair is swapped here: "k261234" sorts before
        // "k32728".
        if (b < a)
            std::swap(a, b);
        return std::make_pair(a, b);
    }();
    return pair;
}

std::vector<std::string> walk(Map const& m) {
    std::vector<std::string> r;
    for (auto it = m.begin(); it; ++it)
        r.push_back(it->str());
    // The iterator converts to false at the end, which is what stops the loop above.
    return r;
}

std::vector<std::string> sortedByCollection(std::vector<std::string> v) {
    std::sort(v.begin(), v.end(), collectionLess);
    return v;
}

// The colliding pair first, then n - 2 other names.
std::vector<std::string> memberNames(std::size_t n) {
    std::vector<std::string> v;
    auto const& [a, b] = collidingNames();
    // With n of 1 only the first of the pair is taken, as for a table of one bucket in
    // HashMapOrder.
    for (std::string const& s : {a, b}) {
        if (v.size() < n)
            v.push_back(s);
    }
    // memberNames(20) is thus the pair and m0 to m17. VersionRisesOnEveryChange counts on m3 being
    // among them.
    for (std::size_t i = 0; v.size() < n; ++i)
        v.push_back("m" + std::to_string(i));
    return v;
}

// An ASSERT in a helper leaves the helper alone: the caller goes on with a partly filled map, and
// the test is marked as failed.
void insertAll(Map& m, std::vector<std::string> const& names) {
    for (auto const& s : names)
        ASSERT_TRUE(m.insert(Node::nodeNew(s))) << s;
}

TEST(HashMapNames, CollidingNamesAreOrderedByName) {
    auto const& [a, b] = collidingNames();
    Kel::Name na(a), nb(b);
    // Fails when no collision could be found. The comparisons that follow would then no longer
    // test the tie-break by name.
    ASSERT_EQ(na.hash(), nb.hash()) << "no colliding pair found";
    ASSERT_NE(na, nb);
    EXPECT_TRUE(Kel::Name::collectionLess(na, nb));
    EXPECT_FALSE(Kel::Name::collectionLess(nb, na));
    EXPECT_FALSE(Kel::Name::collectionLess(na, na));
}

// --- order -----------------------------------------------------------------

// For every table size from 1 to 1024 buckets, with as many members as fit
// (the colliding pair among them), every insertion order and every way of
// reaching that table size walks in collection order.
class HashMapOrder : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HashMapOrder, WalkFollowsCollectionOrder) {
    std::size_t const buckets = GetParam();
    // No more members than buckets, so that inserting them does not outgrow a table sized
    // beforehand. The check of m.buckets() after the insertions depends on it.
    std::vector<std::string> names = memberNames(std::min<std::size_t>(buckets, 60));
    std::vector<std::string> const expected = sortedByCollection(names);

    // Five orders in the end: the names as generated, the exact reverse of the expected walk, and
    // three shuffles.
    std::vector<std::vector<std::string>> orders{names, expected};
    std::reverse(orders.back().begin(), orders.back().end());
    // Seeded with the bucket count, so a failing shuffle comes back on the next run.
    std::mt19937 rng(static_cast<unsigned>(buckets));
    for (int i = 0; i < 3; ++i) {
        std::shuffle(names.begin(), names.end(), rng);
        orders.push_back(names);
    }

    for (std::size_t o = 0; o < orders.size(); ++o) {
        SCOPED_TRACE("insertion order " + std::to_string(o));
        {
            SCOPED_TRACE("table sized first");
            Map m;
            m.bucketsIs(buckets);
            insertAll(m, orders[o]);
            EXPECT_EQ(m.buckets(), buckets);
            EXPECT_EQ(walk(m), expected);
        }
        {
            SCOPED_TRACE("grown from empty, then resized");
            Map m;
            insertAll(m, orders[o]);
            EXPECT_EQ(walk(m), expected);
            // Depending on what growth arrived at, this enlarges the table, shrinks it or leaves
            // it alone. The walk has to be the same before and after.
            m.bucketsIs(buckets);
            EXPECT_EQ(m.buckets(), buckets);
            EXPECT_EQ(walk(m), expected);
        }
        {
            SCOPED_TRACE("shrunk from 1024");
            Map m;
            m.bucketsIs(1024);
            insertAll(m, orders[o]);
            // For a bucket count of 1 this brings members spread over 1024 buckets together in a
            // single one.
            m.bucketsIs(buckets);
            EXPECT_EQ(m.buckets(), buckets);
            EXPECT_EQ(walk(m), expected);
            // A walk could be right while lookups go to the wrong bucket, so the names are also
            // looked up one by one.
            for (auto const& s : orders[o])
                EXPECT_NE(m.find(s), nullptr) << s;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(TableSizes, HashMapOrder,
                         ::testing::Values(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024),
                         [](auto const& i) { return "buckets" + std::to_string(i.param); });

TEST(HashMap, BucketsIsOnAnEmptyMapSizesTheTable) {
    for (std::size_t n : {0u, 1u, 3u, 4u, 1000u}) {
        Map m;
        m.bucketsIs(n);
        // The smallest power of two that is at least n, and 1 for 0: 3 gives 4, 4 stays 4, and
        // 1000 gives 1024.
        std::size_t want = 1;
        while (want < n)
            want <<= 1;
        EXPECT_EQ(m.buckets(), want) << n;
        EXPECT_TRUE(m.begin().atEnd());
    }
}

// --- find, insert, remove ----------------------------------------------------

TEST(HashMap, FindInsertRemoveByKey) {
    auto const& [a, b] = collidingNames();
    Map m;
    EXPECT_EQ(m.find(a), nullptr);
    EXPECT_EQ(m.remove(Kel::Name(a)), nullptr);

    Kel::Ptr<Node> na = Node::nodeNew(a);
    ASSERT_TRUE(m.insert(na));
    EXPECT_EQ(m.find(a), na.ptr());
    // b has the hash of a, so comparing hashes alone would find the wrong member here.
    EXPECT_EQ(m.find(b), nullptr) << "same hash, other name";
    EXPECT_EQ(m.remove(Kel::Name(b)), nullptr);

    // Another node with the same key. The map must keep na rather than replace it, which the
    // pointer comparison below can tell apart.
    Kel::Ptr<Node> dup = Node::nodeNew(a);
    std::uint32_t v = m.version();
    EXPECT_FALSE(m.insert(dup));
    EXPECT_EQ(m.version(), v) << "a refused insertion is no change";
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(m.find(a), na.ptr()) << "the member already present stays";
    EXPECT_FALSE(m.insert(nullptr));

    Kel::Ptr<Node> nb = Node::nodeNew(b);
    ASSERT_TRUE(m.insert(nb));
    EXPECT_EQ(m.find(b), nb.ptr());
    // remove() hands back the member itself, not just a flag. After it b must still be found,
    // though it shares the hash of the removed name.
    EXPECT_EQ(m.remove(Kel::Name(a)), na);
    EXPECT_EQ(m.find(a), nullptr);
    EXPECT_EQ(m.find(b), nb.ptr());
    EXPECT_EQ(m.size(), 1u);
}

// Removing through an iterator returns the member and leaves the iterator on it. The next ++ finds
// its way from there to the member that followed, order[3].
TEST(HashMap, RemoveByIteratorKeepsItOnTheRemovedMember) {
    Map m;
    insertAll(m, memberNames(10));
    std::vector<std::string> const order = walk(m);

    auto it = m.begin();
    ++it;
    ++it;
    Kel::Ptr<Node> gone = m.remove(it);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->str(), order[2]);
    EXPECT_EQ(it.ptr(), gone.ptr());
    EXPECT_EQ(m.find(order[2]), nullptr);
    ++it;
    ASSERT_FALSE(it.atEnd());
    EXPECT_EQ(it->str(), order[3]);

    Map::Iterator end = m.begin();
    while (end)
        ++end;
    // Nothing is under an iterator at the end, so removal gives null.
    EXPECT_EQ(m.remove(end), nullptr);
    ++end;
    EXPECT_TRUE(end.atEnd()) << "stepping at the end stays there";
}

TEST(HashMap, VersionRisesOnEveryChange) {
    Map m;
    std::uint32_t last = m.version();
    // Each call compares with the value seen by the previous call, so one call covers exactly the
    // changes since then. Any rise counts; a step of one is not asked for.
    auto rose = [&] {
        bool r = m.version() > last;
        last = m.version();
        return r;
    };
    for (auto const& s : memberNames(20)) {
        ASSERT_TRUE(m.insert(Node::nodeNew(s)));
        EXPECT_TRUE(rose()) << "insert " << s;
    }
    EXPECT_TRUE(m.remove(Kel::Name("m3")));
    EXPECT_TRUE(rose());
    EXPECT_FALSE(m.remove(Kel::Name("absent")));
    EXPECT_FALSE(rose());
    auto it = m.begin();
    EXPECT_TRUE(m.remove(it));
    EXPECT_TRUE(rose());
    m.clear();
    EXPECT_TRUE(rose());
    m.clear();
    EXPECT_FALSE(rose()) << "clearing an empty map changes nothing";
}

// --- walks under change --------------------------------------------------------

TEST(HashMapWalk, RemovingTheCurrentMemberGoesOnWithTheNext) {
    Map m;
    insertAll(m, memberNames(40));
    std::vector<std::string> const order = walk(m);

    std::vector<std::string> visited, kept;
    std::size_t i = 0;
    for (auto it = m.begin(); it; ++it, ++i) {
        visited.push_back(it->str());
        // Even positions are removed through the iterator. Odd multiples of 3, such as 3, 9 and
        // 15, are removed by key behind its back, and the others, such as 1, 5 and 7, stay.
        if (i % 2 == 0) {
            ASSERT_TRUE(m.remove(it));
        } else if (i % 3 == 0) {
            ASSERT_TRUE(m.remove(Kel::Name(it->fwkKey())));
        } else {
            kept.push_back(it->str());
        }
    }
    EXPECT_EQ(visited, order);
    EXPECT_EQ(walk(m), kept);
}

TEST(HashMapWalk, RemovingTheNextMemberSkipsIt) {
    Map m;
    insertAll(m, memberNames(12));
    std::vector<std::string> order = walk(m);
    auto it = m.begin();
    ++it;
    // Takes out the member the iterator would step to. The step must land on order[3], so a
    // successor looked up before the removal would be out of date.
    ASSERT_TRUE(m.remove(Kel::Name(order[2])));
    ++it;
    EXPECT_EQ(it->str(), order[3]);
}

// Members inserted during a walk are visited when they come after the
// current member in collection order, and never otherwise; growth of the
// table on the way visits nobody twice.
TEST(HashMapWalk, InsertionsDuringTheWalk) {
    Map m;
    insertAll(m, memberNames(16));
    std::vector<std::string> const before = walk(m);
    std::string const current = before[5];

    std::vector<std::string> added, behind;
    for (int i = 0; i < 200; ++i)
        added.push_back("new" + std::to_string(i));
    for (auto const& s : added) {
        if (collectionLess(current, s))
            behind.push_back(s);
    }
    // The new names must lie on both sides of the current member, or one half of the rule would go
    // untested.
    ASSERT_FALSE(behind.empty());
    ASSERT_LT(behind.size(), added.size());

    std::vector<std::string> visited;
    for (auto it = m.begin(); it; ++it) {
        visited.push_back(it->str());
        // Runs once if the walk is right. A second visit of this member would insert the same
        // names again, and insertAll() would fail on them.
        if (it->str() == current)
            insertAll(m, added);
    }
    // The first six members, the current one included, are unaffected. Behind them the old members
    // and the new ones merge in collection order.
    std::vector<std::string> expected(before.begin(), before.begin() + 6);
    std::vector<std::string> rest(before.begin() + 6, before.end());
    rest.insert(rest.end(), behind.begin(), behind.end());
    rest = sortedByCollection(rest);
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(visited, expected);
}

TEST(HashMapWalk, ResizingDuringTheWalkVisitsEachMemberOnce) {
    for (std::size_t target : {1024u, 1u}) {
        SCOPED_TRACE(target);
        Map m;
        insertAll(m, memberNames(20));
        // Starts at the opposite extreme: from 1 bucket when the walk will grow the table to 1024,
        // and from 1024 when it will shrink it to 1.
        m.bucketsIs(target == 1 ? 1024 : 1);
        std::vector<std::string> const order = walk(m);
        std::vector<std::string> visited;
        for (auto it = m.begin(); it; ++it) {
            visited.push_back(it->str());
            if (visited.size() == 2)
                m.bucketsIs(target);
            // Keeps a walk that goes round in circles from running on for ever. One entry too many
            // already makes the comparison below fail.
            if (visited.size() > order.size())
                break;
        }
        EXPECT_EQ(visited, order);
    }
}

// --- bounds --------------------------------------------------------------------

TEST(HashMap, LowerAndUpperBoundMatchTheSortedOrder) {
    auto const& [a, b] = collidingNames();
    std::vector<std::string> probes;
    for (int i = 0; i < 60; ++i)
        probes.push_back("absent" + std::to_string(i));
    for (std::size_t buckets : {32u, 1024u}) {
        SCOPED_TRACE(buckets);
        Map m;
        m.bucketsIs(buckets);
        insertAll(m, memberNames(20));
        std::vector<std::string> const order = walk(m);
        // Sixty names that are not members and the twenty that are, so the bounds are asked for
        // both between members and exactly on one.
        std::vector<std::string> all = probes;
        all.insert(all.end(), order.begin(), order.end());
        for (auto const& k : all) {
            SCOPED_TRACE(k);
            // The std algorithms serve as the reference. They need a range sorted by the same
            // comparison, which the walk in collection order provides.
            auto lo = std::lower_bound(order.begin(), order.end(), k, collectionLess);
            auto up = std::upper_bound(order.begin(), order.end(), k, collectionLess);
            auto l = m.lowerBound(k), u = m.upperBound(k);
            // An end on either side becomes the text "<end>", which is no member's name. A
            // mismatch is then reported instead of an end iterator being dereferenced.
            EXPECT_EQ(l.atEnd() ? std::string("<end>") : l->str(),
                      lo == order.end() ? std::string("<end>") : *lo);
            EXPECT_EQ(u.atEnd() ? std::string("<end>") : u->str(),
                      up == order.end() ? std::string("<end>") : *up);
        }
        // Ties of the hash: a comes before b.
        EXPECT_EQ(m.upperBound(a)->str(), b);
        // The lower bound of b must step past a, although both have the same hash.
        EXPECT_EQ(m.lowerBound(b)->str(), b);
        EXPECT_TRUE(m.upperBound(order.back()).atEnd());
        // A bound iterator walks on like any other.
        std::vector<std::string> tail;
        for (auto it = m.lowerBound(order[7]); it; ++it)
            tail.push_back(it->str());
        EXPECT_EQ(tail, std::vector<std::string>(order.begin() + 7, order.end()));
    }
    Map empty;
    EXPECT_TRUE(empty.lowerBound(a).atEnd());
    EXPECT_TRUE(empty.upperBound(a).atEnd());
}

// --- references ------------------------------------------------------------------

TEST(HashMap, HoldsOneReferencePerMember) {
    // Later counts are relative to this, so nodes that exist already do not matter.
    int const live = liveNodes;
    std::vector<Kel::Ptr<Node>> held;
    {
        Map m;
        for (auto const& s : memberNames(30)) {
            // held keeps one reference of its own, and the map is to add exactly one. That makes
            // the 2 expected below.
            held.push_back(Node::nodeNew(s));
            ASSERT_TRUE(m.insert(held.back()));
        }
        for (auto const& n : held)
            EXPECT_EQ(n->references(), 2u) << n->str();
        m.bucketsIs(1024);
        m.bucketsIs(1);
        for (auto const& n : held)
            EXPECT_EQ(n->references(), 2u) << "after resizing";

        // A refused insertion must not leave a reference behind, so dup stays at 1.
        Kel::Ptr<Node> dup = Node::nodeNew(held[0]->fwkKey());
        EXPECT_FALSE(m.insert(dup));
        EXPECT_EQ(dup->references(), 1u);

        // The Ptr that remove() returns is a temporary that ends with the statement, leaving the
        // reference in held.
        m.remove(held[1]->fwkKey());
        EXPECT_EQ(held[1]->references(), 1u);

        // Members held by the map alone go with it.
        for (int i = 0; i < 10; ++i)
            m.insert(Node::nodeNew("only" + std::to_string(i)));
        // 31 is the thirty nodes in held and dup. The ten others belong to the map alone.
        EXPECT_EQ(liveNodes, live + 31 + 10);

        m.clear();
        EXPECT_TRUE(m.empty());
        for (auto const& n : held)
            EXPECT_EQ(n->references(), 1u) << "after clear";
        EXPECT_EQ(liveNodes, live + 31);

        // Fills the map again, so that the end of the block tests the destructor with both kinds
        // of member: those also held outside and those that are not.
        for (auto const& n : held)
            m.insert(n);
        for (int i = 0; i < 10; ++i)
            m.insert(Node::nodeNew("only" + std::to_string(i)));
    }
    for (auto const& n : held)
        EXPECT_EQ(n->references(), 1u) << "after destruction";
    held.clear();
    // dup went with the block and held has just let go of the rest, so the count is back where it
    // began.
    EXPECT_EQ(liveNodes, live);
}

} // namespace
