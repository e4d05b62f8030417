// Walks over the collections through the generic interface: the collection
// order, starting at a key, members removed or added during a walk, what a
// walk hands out, and copies of walks.
#include "GenericFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using namespace GenericTest;
using It = GenericIf::AttributeIteratorConst;

// Members are ordered by their bit-reversed hash, and by name where the hashes are equal. With a
// 32-bit reversal, hash 1 becomes 0x80000000 and hash 2 becomes 0x40000000, so the member with
// hash 2 comes first.
bool before(std::string const& a, std::string const& b) {
    std::uint32_t ra = Kel::bitReverse(Kel::Name(a).hash());
    std::uint32_t rb = Kel::bitReverse(Kel::Name(b).hash());
    return ra != rb ? ra < rb : a < b;
}

std::vector<std::string> inCollectionOrder(std::vector<std::string> names) {
    std::sort(names.begin(), names.end(), before);
    return names;
}

// A name that sorts strictly between lo and hi (either may be empty: no
// bound), not among taken.
std::string nameBetween(std::string const& lo, std::string const& hi,
                        std::vector<std::string> const& taken) {
    // The search is deterministic, trying k0, k1 and so on, so a run can be repeated. The limit
    // keeps it finite when the gap between the bounds is too narrow.
    for (int i = 0; i < 100000; ++i) {
        std::string n = "k" + std::to_string(i);
        if (std::find(taken.begin(), taken.end(), n) != taken.end())
            continue;
        if ((lo.empty() || before(lo, n)) && (hi.empty() || before(n, hi)))
            return n;
    }
    // The empty result means that no name was found. Callers must check for it, since an empty
    // string passed on as a bound would mean no bound at all.
    return {};
}

// The member names from it to the end; each key must name the member that
// obj() gives.
std::vector<std::string> rest(It it) {
    std::vector<std::string> r;
    // The guard ends a walk that would run in circles. The largest collection in these tests has
    // 44 members, so 100 cuts off no proper walk.
    for (int guard = 0; it.nonNull() && guard < 100; ++guard, ++it) {
        GCPtr k = it.key();
        GCPtr o = it.obj();
        if (!k || !o) {
            ADD_FAILURE() << "a member without key or object";
            break;
        }
        std::string const n = nameOf(*k);
        // Key and object are fetched separately, so comparing the names shows that both belong to
        // the same member.
        EXPECT_EQ(entityOf(o)->name(), Kel::Name(n));
        r.push_back(n);
    }
    return r;
}

// Gives a printable word for the end, so that a comparison with a member name fails with a
// readable message instead of reaching through a null key.
std::string at(It const& it) { return it.nonNull() && it.key() ? nameOf(*it.key()) : "(end)"; }

class GenericWalk : public ::testing::TestWithParam<CollectionCase> {
  protected:
    void SetUp() override { fresh(); }
    // Also called in the middle of a test to start again with an empty owner. The interface must
    // be made anew with it, as the old one wraps the old owner.
    void fresh() {
        owner = GetParam().makeOwner();
        g = owner->fwkType()->genericIf_(owner.ptr(), false);
    }
    void add(std::string const& n) { GetParam().addNative(*owner, n.c_str()); }
    Kel::AttributeId id() const { return GetParam().id; }
    // The conversion makes the pointer const, not the interface: the walk still hands out
    // non-const objects when g was made as non-const.
    It walk() const { return GCPtr(g)->attributeIteratorConst(id()); }
    It walkFrom(char const* k) const { return GCPtr(g)->attributeIteratorKeyConst(id(), key(k)); }

    std::vector<std::string> const names = {"alpha", "beta", "gamma"};
    // Must stay below names, from which it is initialized.
    std::vector<std::string> const order = inCollectionOrder(names);
    Ptr<Kel::Entity> owner;
    GPtr g;
};

TEST_P(GenericWalk, OfAnEmptyCollectionStandsOnNothing) {
    It it = walk();
    EXPECT_FALSE(it.nonNull());
    EXPECT_FALSE(static_cast<bool>(it));
    EXPECT_EQ(it.obj(), nullptr);
    EXPECT_EQ(it.key(), nullptr);
    // Stepping on from the end is allowed and stays at the end.
    ++it;
    EXPECT_FALSE(it.nonNull());
    EXPECT_EQ(it.attrId(), id());
}

TEST_P(GenericWalk, VisitsTheMembersInCollectionOrderWhateverTheInsertionOrder) {
    std::vector<std::string> insertion = names;
    // next_permutation visits all arrangements only when it starts from the sorted one; three
    // names give six insertion orders.
    std::sort(insertion.begin(), insertion.end());
    do {
        SCOPED_TRACE(insertion[0] + "," + insertion[1] + "," + insertion[2]);
        fresh();
        for (std::string const& n : insertion)
            add(n);
        EXPECT_EQ(rest(walk()), order);
    } while (std::next_permutation(insertion.begin(), insertion.end()));
}

TEST_P(GenericWalk, StartsAtAKeyOrAtWhatWouldFollowIt) {
    for (std::string const& n : names)
        add(n);
    for (std::size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(order[i]);
        // The walk includes the member named by the key: starting at order[1] gives order[1] and
        // order[2].
        EXPECT_EQ(
            rest(walkFrom(order[i].c_str())),
            std::vector<std::string>(order.begin() + static_cast<std::ptrdiff_t>(i), order.end()));
    }
    // None of these three names is in the collection. They fall before the first member, between
    // the first two and after the last, which covers the ways a start key can miss.
    std::string const first = nameBetween("", order[0], names);
    std::string const middle = nameBetween(order[0], order[1], names);
    std::string const last = nameBetween(order[2], "", names);
    ASSERT_FALSE(first.empty() || middle.empty() || last.empty());
    EXPECT_EQ(rest(walkFrom(first.c_str())), order) << first;
    EXPECT_EQ(rest(walkFrom(middle.c_str())),
              std::vector<std::string>(order.begin() + 1, order.end()))
        << middle;
    It end = walkFrom(last.c_str());
    EXPECT_FALSE(end.nonNull()) << last << " follows every member, found " << at(end);
    EXPECT_EQ(end.obj(), nullptr);

    // A missing key is an error of type, not a request to start at the beginning.
    EXPECT_TRUE(isError(thrown([&] { GCPtr(g)->attributeIteratorKeyConst(id(), nullptr); }),
                        typeError, "name"));
}

TEST_P(GenericWalk, GoesOnAfterTheCurrentMemberIsRemoved) {
    for (std::string const& n : names)
        add(n);
    It it = walk();
    ++it;
    ASSERT_EQ(at(it), order[1]);
    // The iterator stands on the member being removed. It has to find its successor afterwards,
    // although the member it would step from is no longer in the collection.
    EXPECT_TRUE(op(*g, id(), Op::opDel, key(order[1].c_str())));
    ++it;
    EXPECT_EQ(at(it), order[2]);

    // The second walk starts with two members left, order[0] and order[2]; removing the first one
    // tests the same at the head of the collection.
    It first = walk();
    ASSERT_EQ(at(first), order[0]);
    EXPECT_TRUE(op(*g, id(), Op::opDel, key(order[0].c_str())));
    ++first;
    EXPECT_EQ(at(first), order[2]);
    ++first;
    EXPECT_FALSE(first.nonNull());
}

TEST_P(GenericWalk, ReachesAMemberAddedAfterTheCurrentOne) {
    for (std::string const& n : names)
        add(n);
    // The new name has to sort directly after the member the walk stands on, otherwise the next
    // step would not show whether the addition was noticed.
    std::string const added = nameBetween(order[0], order[1], names);
    ASSERT_FALSE(added.empty());
    It it = walk();
    ASSERT_EQ(at(it), order[0]);
    add(added);
    ++it;
    EXPECT_EQ(at(it), added);
    EXPECT_EQ(rest(it), (std::vector<std::string>{added, order[1], order[2]}));

    // Many additions behind the current member (the table grows meanwhile).
    It at1 = walkFrom(order[1].c_str());
    std::vector<std::string> all = {order[0], added, order[1], order[2]};
    for (int i = 0; i < 40; ++i) {
        std::string n = "m" + std::to_string(i);
        add(n);
        all.push_back(n);
    }
    std::vector<std::string> expected;
    for (std::string const& n : inCollectionOrder(all)) {
        // Names that sort before order[1] are already behind the walk and must not turn up,
        // although they were added after it started.
        if (before(order[1], n))
            expected.push_back(n);
    }
    // Steps off order[1] first, since the expected list starts with what follows it.
    ++at1;
    EXPECT_EQ(rest(at1), expected);
}

TEST_P(GenericWalk, KeysAreConstAndObjectsFollowTheInterface) {
    for (std::string const& n : names)
        add(n);
    It it = walk();
    ASSERT_TRUE(it.nonNull());
    EXPECT_TRUE(it.key()->isConst()) << "keys are const even on a non-const interface";
    EXPECT_EQ(it.key()->type(), Kel::Builtin<Kel::Name>::_fwkType());
    EXPECT_FALSE(it.obj()->isConst());

    GPtr cg = owner->fwkType()->genericIf_(owner.ptr(), true);
    It cit = GCPtr(cg)->attributeIteratorConst(id());
    // rest() uses up a copy, so cit still stands at the start and can be asked for its interface
    // below.
    EXPECT_EQ(rest(cit), order);
    for (It i = GCPtr(cg)->attributeIteratorConst(id()); i.nonNull(); ++i) {
        EXPECT_TRUE(i.obj()->isConst());
        EXPECT_TRUE(i.key()->isConst());
    }
    EXPECT_EQ(cit.genericIf(), cg.ptr());
}

TEST_P(GenericWalk, CopiesWalkOnTheirOwn) {
    for (std::string const& n : names)
        add(n);
    std::uint32_t const count = countOf(*g, id());
    {
        It a = walk();
        It b = a;
        // Moving the copy must leave the original on its member, so the position cannot be shared
        // between them.
        ++b;
        EXPECT_EQ(at(a), order[0]);
        EXPECT_EQ(at(b), order[1]);
        It c(std::move(b));
        EXPECT_EQ(at(c), order[1]);
        It d;
        EXPECT_FALSE(d.nonNull());
        // Assigning to an iterator that stood on nothing takes over the position as it is now; the
        // two steps of a that follow must not carry d along.
        d = a;
        ++a;
        ++a;
        EXPECT_EQ(at(d), order[0]);
        EXPECT_EQ(at(a), order[2]);
        d = c;
        EXPECT_EQ(at(d), order[1]);
        // Several iterators stand on members at this point. The count is taken here and again
        // after they are destroyed, so neither holding nor releasing a position may change the
        // collection.
        EXPECT_EQ(countOf(*g, id()), count);
    }
    EXPECT_EQ(countOf(*g, id()), count);
    // The members are still there and whole.
    EXPECT_EQ(rest(walk()), order);
}

TEST_P(GenericWalk, OutlivesTheInterfaceThatMadeIt) {
    for (std::string const& n : names)
        add(n);
    It it = walk();
    // Both references of the fixture are dropped before the walk takes a step, so the iterator
    // itself has to keep alive what it walks over.
    g = nullptr;
    owner = nullptr;
    EXPECT_EQ(rest(it), order);
}

// Two names of the same hash, the smaller first.
std::pair<std::string, std::string> const& sameHash() {
    // Computed once and shared by the parameterized runs, as the search is costly. With evenly
    // spread 32-bit hashes a first match is to be expected after roughly 80,000 names, far below
    // the limit.
    static std::pair<std::string, std::string> const p =
        []() -> std::pair<std::string, std::string> {
        std::unordered_map<std::uint32_t, std::string> seen;
        for (int i = 0; i < 4000000; ++i) {
            std::string n = "t" + std::to_string(i);
            auto [it, fresh] = seen.emplace(Kel::Name(n).hash(), n);
            // A failed emplace means that an earlier name has this hash. minmax yields references,
            // but the declared return type copies both strings before n goes out of scope.
            if (!fresh)
                return std::minmax(it->second, n);
        }
        return {};
    }();
    return p;
}

TEST_P(GenericWalk, MembersOfTheSameHashFollowEachOtherByName) {
    auto const& [a, b] = sameHash();
    ASSERT_FALSE(a.empty()) << "no two names of the same hash found";
    ASSERT_EQ(Kel::Name(a).hash(), Kel::Name(b).hash());
    // The larger name is added first and an unrelated one comes between, so insertion order cannot
    // produce the expected result by chance.
    add(b);
    add("alpha");
    add(a);
    std::vector<std::string> const all = inCollectionOrder({a, b, "alpha"});
    EXPECT_EQ(rest(walk()), all);
    auto pos = std::find(all.begin(), all.end(), b) - all.begin();
    EXPECT_EQ(rest(walkFrom(b.c_str())), std::vector<std::string>(all.begin() + pos, all.end()));
    // The hash alone does not settle the start here: the name must be compared too, to stand on a
    // and not on b.
    It it = walkFrom(a.c_str());
    ASSERT_EQ(at(it), a);
    // With a removed, the successor has the same hash. A step that looked only for a greater hash
    // would skip b.
    EXPECT_TRUE(op(*g, id(), Op::opDel, key(a.c_str())));
    ++it;
    EXPECT_EQ(at(it), b) << "after removing " << a;
}

INSTANTIATE_TEST_SUITE_P(All, GenericWalk, ::testing::ValuesIn(collectionCases()), printCase);

TEST(GenericWalkOther, ADirectoryWalkGivesTheListedEntities) {
    Ptr<Q::AllConfigDir> dir = Q::allConfigDirFactory("all");
    std::vector<Ptr<Q::QorConfig>> listed = {configNew("c0"), configNew("c1"), configNew("c2")};
    for (auto const& c : listed)
        dir->qorConfigIs(c);
    GPtr g = giOf(dir);
    std::size_t seen = 0;
    for (It it = GCPtr(g)->attributeIteratorConst(258); it.nonNull(); ++it) {
        Kel::Entity const* e = entityOf(it.obj());
        EXPECT_EQ(it.obj()->type(), Q::QorConfig::_fwkType());
        // Members are matched by identity, not by name, so a copy of a listed entity would not
        // pass.
        auto found =
            std::find_if(listed.begin(), listed.end(), [&](auto const& c) { return c.ptr() == e; });
        EXPECT_NE(found, listed.end());
        ++seen;
    }
    EXPECT_EQ(seen, listed.size());
}

TEST(GenericWalkOther, OnlyCollectionsCanBeWalked) {
    Ptr<Q::CellConfig> cell = Q::cellConfigFactory("cell0");
    Ptr<Q::QorConfig> c = configNew();
    struct Case {
        GPtr g;
        Kel::AttributeId id;
        char const* name;
    };
    // The rows take two entity types and three attributes that are not collections; the error must
    // name the attribute and the refused operation.
    for (Case const& x : {Case{giOf(cell), 1, "name"}, Case{giOf(cell), 260, "attr260"},
                          Case{giOf(c), 277, "cmdTimeout"}}) {
        SCOPED_TRACE(x.name);
        EXPECT_TRUE(isNotSupported(thrown([&] { GCPtr(x.g)->attributeIteratorConst(x.id); }),
                                   x.name, Op::opGet));
        // A start key makes no difference: the attribute is refused in the same way.
        EXPECT_TRUE(
            isNotSupported(thrown([&] { GCPtr(x.g)->attributeIteratorKeyConst(x.id, key("a")); }),
                           x.name, Op::opGet));
    }
}

} // namespace
