// Collections of the containers over the attribute log, outbound: what a
// change of one key writes or defers, the dirty keys' flush and its
// coalescing, full syncs between their markers and their resumption, the
// drain's steps, the orphan record of a cell, references that wait for
// their target's id.
#include "AttrLogCollectionFixtures.h"

#include <CaseNames>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace AttrLogTest;
// The id that bare adapters are mounted under here, and by which their records are picked from the
// tap. Tests that go through announce have to ask the adapter for its entityId instead.
constexpr EntityId cellId{0x41, 0};

// Only the capacity departs from the defaults. It decides how soon a writer runs out of room:
// 16384 for the fixture below, 2048 where a full sync has to be interrupted.
Kel::NboAttrLog::Limits smallLog(std::size_t capacity) {
    Kel::NboAttrLog::Limits l;
    l.capacity = capacity;
    return l;
}

struct Outbound : ::testing::Test {
    ChipWorld w{smallLog(16384)};
    Ptr<Q::CellConfig> cell = Q::cellConfigFactory("cell0");

    // The adapter reports what changes after it is mounted. Members already in the cell are not
    // written, so a test can set up its starting state before calling this.
    Ptr<CellSa> adapter(Bits bits) { return w.bareAdapter(*cell, bits, cellId); }
    // The tap's size is taken before delivering, so the result holds just the records this call
    // delivers; whatever reached the tap earlier is left out.
    std::vector<Rec> sentNow() {
        std::size_t from = w.link.tap.sent.size();
        w.link.deliver();
        return collectionRecords(w.link.tap, cellId, from);
    }
};

// The member is made before the adapter is mounted, so its creation leaves no record and the one
// record seen is the removal. A removal carries the negated attribute id, -258 for collection 258,
// and the key.
TEST_F(Outbound, RemovingAMemberWithRoomWritesOneRemovalAndLeavesNoDirtyKey) {
    cell->qorConfigIs("a", nullptr);
    Ptr<CellSa> sa = adapter(w.writer);
    cell->qorConfigDel("a");
    auto sent = sentNow();
    ASSERT_EQ(sent.size(), 1u) << describe(sent);
    EXPECT_EQ(sent[0].what, What::removal);
    EXPECT_EQ(sent[0].attr, -258);
    EXPECT_EQ(sent[0].key, "a");
    // A change that finds room needs no flow-out, so there may be none; the null test has to come
    // first because the second half dereferences it.
    EXPECT_TRUE(!sa->flowOut() || sa->flowOut()->kelIsQorConfigDirty().empty());
}

// Without room the key is only noted in the flow-out's dirty set, and the drain later writes the
// record from the collection's state. The log is filled after the adapter is mounted and before
// the member is added, so it is the addition that finds no room.
TEST_F(Outbound, AMemberAddedWithoutRoomIsDeferredAndTheFlushWritesIt) {
    Ptr<CellSa> sa = adapter(w.writer);
    fillUp(*w.link.a.out);
    std::size_t const before = w.link.a.out->committed();
    cell->qorConfigIs("a", nullptr);
    EXPECT_EQ(w.link.a.out->committed(), before) << "nothing written without room";
    ASSERT_TRUE(sa->flowOut());
    // This start value means that no full sync is owed, only dirty keys. Passed to createFlowOut
    // in the drain test further down, it yields a flow-out whose collections both count as synced.
    EXPECT_EQ(sa->flowOut()->startAttr(), 0x7fffffff);
    EXPECT_EQ(sa->flowOut()->attrId(), 258);
    EXPECT_TRUE(sa->flowOut()->kelIsQorConfigDirty().contains("a"));
    // The pending change is held in the collection's own key set; bit 0 of the dirty bit set stays
    // clear.
    EXPECT_FALSE(sa->flowOut()->kelDirtyBitSet0().value() & 1u);

    // Room has to be back before the drain runs, or the flush would be as stuck as the first
    // attempt.
    dropFillers(w.link);
    w.drain();
    auto sent = sentNow();
    ASSERT_EQ(sent.size(), 1u) << describe(sent);
    EXPECT_EQ(sent[0].what, What::instantiation);
    EXPECT_EQ(sent[0].key, "a");
    EXPECT_FALSE(sa->flowOutBase()) << "the drained flow-out is let go";
}

// A key changed several times while the log lacks room goes out once, as it
// is when the flush runs.
struct Churn {
    std::string name;
    std::vector<bool> steps; // true: the key is added, false: it is removed
    // The kind of the single record expected, which follows from whether the key is present after
    // the last step.
    What sent;
};
void PrintTo(Churn const& c, std::ostream* os) { *os << c.name; }

// Outbound already derives from ::testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class Coalescing : public Outbound, public ::testing::WithParamInterface<Churn> {};

// With steps {false, true} the key is dirty after the removal and still the same one dirty key
// after the addition; the flush finds it present and writes an instantiation. A third step, false,
// leaves it absent, and the flush writes a removal instead.
TEST_P(Coalescing, TheKeyIsSentOnceAsItIsAtFlushTime) {
    // Added before the adapter is mounted, so that the first removal has a member to remove and
    // this addition is not itself a record.
    cell->qorConfigIs("k", nullptr);
    Ptr<CellSa> sa = adapter(w.writer);
    fillUp(*w.link.a.out);
    for (bool add : GetParam().steps) {
        if (add) cell->qorConfigIs("k", nullptr);
        else cell->qorConfigDel("k");
    }
    ASSERT_TRUE(sa->flowOut());
    // The dirty keys form a set, so three changes of the same key still leave one entry.
    EXPECT_EQ(sa->flowOut()->kelIsQorConfigDirty().size(), 1u);
    dropFillers(w.link);
    w.drain();
    auto sent = sentNow();
    ASSERT_EQ(sent.size(), 1u) << describe(sent);
    EXPECT_EQ(sent[0].what, GetParam().sent);
    EXPECT_EQ(sent[0].key, "k");
}

// The names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Keys, Coalescing,
                         ::testing::Values(Churn{"removedAndAddedAgain", {false, true}, What::instantiation},
                                           Churn{"removedAddedRemoved", {false, true, false}, What::removal},
                                           Churn{"removedOnly", {false}, What::removal}),
                         [](auto const& info) { return info.param.name; });

// The members exist before the cell is announced, so they travel by full sync. Four members and
// two markers make six records for 258; the empty collection 259 adds its two markers, eight in
// all.
TEST_F(Outbound, AFullSyncBracketsEveryMemberBetweenOneBeginAndOneEndMarker) {
    for (char const* n : {"a", "b", "c", "d"}) cell->qorConfigIs(n, nullptr);
    Ptr<CellSa> sa = Kel::ptr_cast<CellSa>(w.announce(cell));
    EntityId const id = sa->entityId();
    w.drain();
    std::size_t const from = 0;
    w.link.deliver();
    auto sent = collectionRecords(w.link.tap, id, from);
    std::vector<Rec> configs;
    for (Rec const& r : sent) {
        // Removals are gathered as well, so that a stray one would upset the count of six.
        if (r.attr == 258 || r.attr == -258) configs.push_back(r);
    }
    ASSERT_EQ(configs.size(), 6u) << describe(sent);
    EXPECT_EQ(configs.front().what, What::begin);
    EXPECT_EQ(configs.back().what, What::end);
    std::vector<std::string> keys;
    // Skips the markers at both ends: with six records, i runs from 1 to 4.
    for (std::size_t i = 1; i + 1 < configs.size(); ++i) {
        EXPECT_EQ(configs[i].what, What::instantiation);
        keys.push_back(configs[i].key);
    }
    // The expected order is read from the collection, since it need not be the order of insertion.
    EXPECT_EQ(keys, keysOf(cell->qorConfigCollection())) << "in the collection's order";
    // The empty descriptor collection is re-sent too: just its markers.
    ASSERT_EQ(sent.size(), 8u) << describe(sent);
    // Indexes 6 and 7 follow the six records of 258: one collection is closed before the next
    // begins.
    EXPECT_EQ(sent[6].what, What::begin);
    EXPECT_EQ(sent[6].attr, 259);
    EXPECT_EQ(sent[7].what, What::end);
    EXPECT_TRUE(w.link.refused.empty()) << w.link.refused.front();
}

// handleAttrFlowOut returns the attribute to resume at, or 0 when nothing is left, and the loop
// hands that value back on the next pass. Ninety members do not fit into 2048 bytes at once, so
// the sync has to stop inside collection 258 and go on from its bookmark.
TEST(OutboundSync, AnInterruptedFullSyncResumesAfterTheLastMemberSentWithoutASecondBegin) {
    ChipWorld w{smallLog(2048)};
    Ptr<Q::CellConfig> cell = Q::cellConfigFactory("cell0");
    for (int i = 0; i < 90; ++i) cell->qorConfigIs(Kel::Name("m" + std::to_string(i)), nullptr);
    Ptr<CellSa> sa = Kel::ptr_cast<CellSa>(w.announce(cell));
    w.link.deliver();
    AttributeId resume = 0;
    std::vector<std::string> bookmarks;
    int passes = 0;
    // Delivering after each pass makes the room the next one needs. The bound of 20 passes turns a
    // sync that never finishes into a failure at the check below instead of an endless loop.
    do {
        resume = sa->handleAttrFlowOut(resume);
        // The bookmark is looked at only when the stop was inside this collection; it names the
        // member the next pass begins with.
        if (resume == 258) {
            ASSERT_TRUE(sa->flowOut()->bookmark());
            bookmarks.push_back(sa->flowOut()->bookmark()->string().str());
        }
        w.link.deliver();
    } while (resume != 0 && ++passes < 20);
    ASSERT_EQ(resume, 0);
    // Without at least one stop the checks on resumption would pass without testing anything.
    ASSERT_FALSE(bookmarks.empty()) << "the log was meant to fill up";

    std::vector<Rec> configs;
    // Records of all the passes are read together, so a begin or end marker repeated by a
    // resumption would turn up among the members below and fail there.
    for (Rec const& r : collectionRecords(w.link.tap, sa->entityId())) {
        if (r.attr == 258) configs.push_back(r);
    }
    ASSERT_GE(configs.size(), 2u);
    EXPECT_EQ(configs.front().what, What::begin);
    EXPECT_EQ(configs.back().what, What::end);
    std::vector<std::string> keys;
    for (std::size_t i = 1; i + 1 < configs.size(); ++i) {
        EXPECT_EQ(configs[i].what, What::instantiation) << i;
        keys.push_back(configs[i].key);
    }
    EXPECT_EQ(keys, keysOf(cell->qorConfigCollection())) << "each member once, in order";
    // Each resumption starts at the bookmarked member, the one after the
    // last sent before it.
    for (std::string const& b : bookmarks) {
        auto at = std::find(keys.begin(), keys.end(), b);
        ASSERT_NE(at, keys.end()) << b;
        // A bookmark at the first member would mean a stop before any member was sent, which would
        // not show a resumption in mid-collection.
        EXPECT_NE(at, keys.begin());
    }
    Ptr<Q::CellConfig> rep = w.replicaOf<Q::CellConfig>(*cell);
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->qorConfigCount(), 90u);
    EXPECT_TRUE(w.link.refused.empty()) << w.link.refused.front();
}

// The third of five members refers to a descriptor without an id, so the sync stops there with
// room to spare. Two members go out in the first pass; the other three and the end marker follow
// once the descriptor is announced.
TEST(OutboundSync, AFullSyncStoppedAtAMemberWhoseDescriptorHasNoIdResumesAtThatMember) {
    ChipWorld w;
    Ptr<Q::CellConfig> cell = Q::cellConfigFactory("cell0");
    for (char const* n : {"a", "b", "c", "d", "e"}) cell->qorConfigIs(n, nullptr);
    // Read from the collection rather than assumed, because the final count depends on exactly two
    // members coming before the blocked one.
    std::vector<std::string> order = keysOf(cell->qorConfigCollection());
    std::string const blocked = order[2];
    // The same name again, now with a descriptor outside the cell that the
    // log does not know yet.
    cell->qorConfigDel(Kel::Name(blocked));
    cell->qorConfigIs(Kel::Name(blocked), w.vand);
    // Taking the member out and putting it back must not have moved it, or order[2] would no
    // longer be the place where the sync stops.
    ASSERT_EQ(keysOf(cell->qorConfigCollection()), order);

    // Mounted bare: announcing the cell would announce the descriptor first.
    Ptr<CellSa> sa = w.bareAdapter(*cell, w.writer, cellId);
    // Start 0 owes a full sync of the collections, unlike the 0x7fffffff used where only dirty
    // keys are to be flushed.
    w.link.a.d->createFlowOut(sa, {}, false, 0);
    EXPECT_EQ(sa->handleAttrFlowOut(0), 258);
    ASSERT_TRUE(sa->flowOut()->bookmark());
    EXPECT_EQ(sa->flowOut()->bookmark()->string().str(), blocked);
    // The waiting member is both the bookmark and a dirty key.
    EXPECT_TRUE(sa->flowOut()->kelIsQorConfigDirty().contains(Kel::Name(blocked)));
    w.link.deliver();
    // Taken after the first pass is delivered, so that its begin marker and two members are not
    // counted below.
    std::size_t const mark = w.link.tap.sent.size();

    EXPECT_EQ(sa->handleAttrFlowOut(258), 258) << "still no id: stopped at the same member";
    // The announcement gives the descriptor its id, which is all the blocked record was waiting
    // for.
    w.announce(w.vand);
    EXPECT_EQ(sa->handleAttrFlowOut(258), 0);
    w.link.deliver();
    std::vector<Rec> after;
    for (Rec const& r : collectionRecords(w.link.tap, sa->entityId(), mark)) {
        if (r.attr == 258) after.push_back(r);
    }
    ASSERT_GE(after.size(), 2u) << describe(after);
    EXPECT_EQ(after.front().what, What::instantiation) << "no second begin marker";
    EXPECT_EQ(after.front().key, blocked);
    EXPECT_EQ(after.back().what, What::end);
    // One end marker plus the blocked member and the two after it: 1 + (5 - 2) = 4.
    EXPECT_EQ(after.size(), 1u + (order.size() - 2)) << describe(after);
}

// Starting from attribute 6, below both collections, the drain has to step through 258 and 259
// even when neither has anything to write. The second half shows why: a dirty key in the last
// collection alone is still reached.
TEST_F(Outbound, TheDrainWithNothingDirtyGoesThroughEveryCollectionAndReturnsZero) {
    cell->qorConfigIs("a", nullptr);
    Ptr<CellSa> sa = adapter(w.writer);
    w.link.a.d->createFlowOut(sa, {}, false, 0x7fffffff);
    auto f = sa->flowOut();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->kelQorConfigHasSynced());
    EXPECT_TRUE(f->kelVandDescHasSynced());
    EXPECT_EQ(sa->handleAttrFlowOut(6), 0);
    EXPECT_EQ(f->attrId(), 259) << "the last step's cursor";
    // The member "a" is not written: it was there before the adapter and is not dirty.
    EXPECT_EQ(w.link.a.out->committed(), 0u);

    // A key of the last collection alone is reached from 6.
    f->kelIsVandDescDirtyIs("gone", true);
    EXPECT_EQ(sa->handleAttrFlowOut(6), 0);
    auto sent = sentNow();
    ASSERT_EQ(sent.size(), 1u) << describe(sent);
    // The key "gone" was never a member. The flush goes by the collection's state, finds the key
    // absent and writes a removal.
    EXPECT_EQ(sent[0].what, What::removal);
    EXPECT_EQ(sent[0].attr, -259);
    EXPECT_TRUE(f->kelIsVandDescDirty().empty());
}

TEST(OutboundOrphan, ACellStatusAnnouncesItsTypeNameAndId) {
    ChipWorld w;
    Ptr<Q::CellStatus> c0 = Q::cellStatusFactory("c0");
    Ptr<Kel::StreamAdapter> sa = w.announce(c0);
    w.link.deliver();
    ASSERT_FALSE(w.link.tap.sent.empty());
    Sent const& o = w.link.tap.sent.front();
    ASSERT_TRUE(o.isOrphan());
    EXPECT_EQ(o.typeName, "Hardware::Qor::CellStatus");
    // Reading advances through the payload, so a copy is read. It ends right after the name; the
    // id is checked apart from it.
    Payload p = o.payload;
    EXPECT_EQ(p.str(), "c0");
    EXPECT_TRUE(p.atEnd());
    EXPECT_EQ(o.orphanId, sa->entityId());
}

// The values set before the container tells its reactors cannot travel as changes, as the member
// has no adapter yet. They have to reach the peer along with or after the member's instantiation.
TEST(OutboundMembers, AMemberCreatedAndChangedBeforeItsContainerToldReachesThePeerWithItsValues) {
    ChipWorld w;
    Ptr<Q::CellStatus> cell = Q::cellStatusFactory("st");
    w.announce(cell);
    w.sync();
    // newQorStatus tells no one: the member changes first, then the
    // container's reactors learn of it.
    Ptr<Q::QorStatus> s = cell->newQorStatus("s0");
    s->cmdSuccessIs(17);
    s->rngCapableIs(true);
    cell->qorStatusNotify("s0");
    settle(w.link);
    Ptr<Q::CellStatus> rep = w.replicaOf<Q::CellStatus>(*cell);
    ASSERT_TRUE(rep);
    Ptr<Q::QorStatus> r = rep->qorStatus("s0");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cmdSuccess(), 17u);
    EXPECT_TRUE(r->rngCapable());
}

TEST(OutboundMembers, AMemberRemovedOnTheSourceTakesItsAdapterOffTheLog) {
    ChipWorld w;
    Ptr<Q::CellStatus> cell = Q::cellStatusFactory("st");
    // This reference keeps the member alive after the cell drops it, so that it can still be
    // changed below.
    Ptr<Q::QorStatus> s = cell->qorStatusIs("s0").ptr();
    w.announce(cell);
    settle(w.link);
    ASSERT_TRUE(w.adapterOf(*s));
    // The id and the reactor count are taken while the adapter is still mounted; afterwards they
    // show that this one adapter went and the others stayed.
    EntityId const id = w.idOf(*s);
    std::size_t const adapters = w.link.a.d->reactors();
    cell->qorStatusDel("s0");
    EXPECT_FALSE(w.link.a.d->reactor(id));
    EXPECT_EQ(w.link.a.d->reactors(), adapters - 1);
    EXPECT_FALSE(w.adapterOf(*s));
    // A change to a member already off the log must not lead to a record that the peer refuses.
    s->cmdFailsIs(3);
    w.link.deliver();
    EXPECT_FALSE(w.replicaOf<Q::CellStatus>(*cell)->qorStatus("s0"));
    EXPECT_TRUE(w.link.refused.empty()) << w.link.refused.front();
}

// A member whose instantiation waits for another entity's id writes nothing
// under its own id before that record is out (the peer would refuse it);
// what changed meanwhile follows the record.
class WaitingForAnId : public ::testing::TestWithParam<WaitingMember> {};

TEST_P(WaitingForAnId, NothingPrecedesTheInstantiationAndTheMirrorEndsEqual) {
    ChipWorld w;
    Ptr<Q::CellConfig> cell = Q::cellConfigFactory("cell0");
    w.announce(cell);
    settle(w.link);
    Ptr<Kel::Entity> awaited = GetParam().makeAndChange(*cell);
    // Settled once with the awaited entity still unannounced: a record sent too early under the
    // member's id would be refused here.
    settle(w.link);
    EXPECT_TRUE(w.link.refused.empty()) << w.link.refused.front();
    // What the source's mount does for an entity a writer wants the id of.
    w.announce(awaited);
    settle(w.link);
    EXPECT_TRUE(w.link.refused.empty()) << w.link.refused.front();
    Ptr<Q::CellConfig> rep = w.replicaOf<Q::CellConfig>(*cell);
    ASSERT_TRUE(rep);
    expectSameCell(*cell, *rep);
}

INSTANTIATE_TEST_SUITE_P(Members, WaitingForAnId, ::testing::ValuesIn(waitingMembers()),
                         CaseNames::ByPrintTo());


// --- child adapters -------------------------------------------------------------------

TEST_F(Outbound, AChildAdapterIsAnnouncedByAnInstantiationRecordEachTimeItIsAskedFor) {
    Ptr<Q::QorConfig> a = cell->qorConfigIs("a", w.vand).ptr();
    Ptr<CellSa> sa = adapter(w.writer);
    w.announce(w.vand);
    w.link.deliver();
    // Taken after the descriptor's own announcement is delivered, so the tap's entry at this index
    // is the child's instantiation.
    std::size_t const from = w.link.tap.sent.size();
    Ptr<Q::QorConfig::KelNboAttrLogSa> child =
        sa->qorConfigNboAttrLogAdapterIs(w.writer, a, 1, w.link.a.out, nullptr);
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->announcedToPeer());
    EXPECT_FALSE(sa->qorConfigNboAttrLogAdapter(Ptr<Q::QorConfig const>(a.ptr())))
        << "the container keeps no table of its children for others";
    EXPECT_EQ(w.link.a.d->reactor(child->entityId()), child.ptr());
    EXPECT_EQ(child->entityId(), Kel::processEntityId(*a)) << "the process-wide id";

    // Asked again: the same adapter, announced again, unless it says to skip.
    EXPECT_EQ(sa->qorConfigNboAttrLogAdapterIs(w.writer, a, 1, w.link.a.out, nullptr).ptr(), child.ptr());
    // Keeps the writer's bits and adds the one that suppresses the record. Three requests for the
    // adapter therefore give two instantiations.
    Bits const skip(w.writer.value() | Bits::skipInstantiation);
    EXPECT_EQ(sa->qorConfigNboAttrLogAdapterIs(skip, a, 1, w.link.a.out, nullptr).ptr(), child.ptr());
    w.link.deliver();
    auto sent = collectionRecords(w.link.tap, cellId, from);
    ASSERT_EQ(sent.size(), 2u) << describe(sent);
    Payload p = w.link.tap.sent[from].payload;
    EXPECT_EQ(p.str(), "a");
    EXPECT_EQ(p.u64(), w.idOf(*w.vand).value()) << "the descriptor by its id";
    EXPECT_EQ(EntityId(p.u64()), child->entityId()) << "the member's own id last";
    EXPECT_TRUE(p.atEnd());

    // Taking the child off returns the adapter, removes it from the log's reactors and clears its
    // log; a second call finds nothing and returns null.
    EXPECT_EQ(sa->qorConfigNboAttrLogAdapterDel(a).ptr(), child.ptr());
    EXPECT_FALSE(w.link.a.d->reactor(child->entityId()));
    EXPECT_FALSE(child->nboAttrLogOut());
    EXPECT_FALSE(sa->qorConfigNboAttrLogAdapterDel(a)) << "none left to take off";
}

TEST_F(Outbound, AnInstantiationTheLogAbandonsIsWrittenAgainWhole) {
    Ptr<CellSa> sa = adapter(w.writer);
    // Set after the adapter is mounted and before the member is added, so the fault strikes the
    // member's record. One complete record arrives, so the peer sees nothing of the abandoned
    // attempt.
    w.link.a.out->recordFaultAtIs(1);
    cell->qorConfigIs("a", nullptr);
    auto sent = sentNow();
    ASSERT_EQ(sent.size(), 1u) << describe(sent);
    EXPECT_EQ(sent[0].what, What::instantiation);
    EXPECT_EQ(sent[0].key, "a");
}

TEST(OutboundMembers, ATypeObjectMountsAContainersChildThroughTheContainersAdapter) {
    ChipWorld w;
    Ptr<Q::CellStatus> cell = Q::cellStatusFactory("st");
    // newQorStatus tells no reactor, so the record counted below comes from the mount through the
    // type object.
    Ptr<Q::QorStatus> s = cell->newQorStatus("s0");
    Ptr<StatusCellSa> sa = w.bareAdapter(*cell, w.writer, cellId);
    auto attrOf = [](char const* name, AttributeId id) {
        return Ptr<Kel::KelAttr const>(new Kel::KelAttr(name, id, Q::CellStatus::_fwkType(),
                                                        Q::QorStatus::_fwkType(), nullptr,
                                                        Kel::KelAttr::AttrFlags{},
                                                        Kel::KelAttr::KelAttrIntrospectionFlags{}));
    };
    Ptr<Kel::KelAttr const> attr = attrOf("qorStatus", 258);
    Q::CellStatus::_fwkType()->childAttrLogIs(attr, s, w.link.a.out);
    EXPECT_TRUE(w.adapterOf(*s));
    auto sent = [&] {
        w.link.deliver();
        return collectionRecords(w.link.tap, cellId);
    }();
    ASSERT_EQ(sent.size(), 1u) << describe(sent);
    EXPECT_EQ(sent[0].what, What::instantiation);
    EXPECT_EQ(sent[0].key, "s0");

    // An attribute that does not lead to this child in a CellStatus is rejected by exception.
    EXPECT_THROW(Q::CellStatus::_fwkType()->childAttrLogIs(attrOf("vandDesc", 259), s, w.link.a.out),
                 Kel::RangeException);
    // Constructed directly, this status belongs to no cell, so there is no container adapter to
    // mount it through.
    Ptr<Q::QorStatus> loose = new Q::QorStatus("loose");
    EXPECT_THROW(Q::CellStatus::_fwkType()->childAttrLogIs(attr, loose, w.link.a.out), Kel::RangeException);
}

// --- directories ------------------------------------------------------------------

TEST(OutboundDirectory, AReferenceWaitsForItsMembersCellAndGoesOutOnceTheCellIsMounted) {
    // The directory refers to its entries by id and is announced before the cell that owns the
    // entry. The sync writes its begin marker and then stops, because the chip has no id yet;
    // announcing the cell supplies it, and the reference and the end marker complete the same
    // sync.
    ChipWorld w;
    Ptr<Q::CellConfig> cell = Q::cellConfigFactory("cell0");
    Ptr<Q::QorConfig> chip = cell->qorConfigIs("chip0", nullptr).ptr();
    Ptr<Q::AllConfigDir> dir = Q::allConfigDirFactory("configs");
    dir->qorConfigIs(chip);
    Ptr<ConfigDirSa> sa = Kel::ptr_cast<ConfigDirSa>(w.announce(dir));
    w.drain();
    w.link.deliver();
    auto refs = collectionRecords(w.link.tap, sa->entityId());
    ASSERT_EQ(refs.size(), 1u) << describe(refs);
    EXPECT_EQ(refs[0].what, What::begin) << "the reference itself waits";
    // The flow-out has to outlive the stalled drain, since it holds the key still to be sent.
    ASSERT_TRUE(sa->flowOut());
    EXPECT_TRUE(sa->flowOut()->kelIsQorConfigDirty().contains("chip0"));
    Ptr<Q::AllConfigDir> rep = w.replicaOf<Q::AllConfigDir>(*dir);
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->qorConfigCount(), 0u);

    w.announce(cell);
    settle(w.link);
    refs = collectionRecords(w.link.tap, sa->entityId());
    // Three records in total over both phases: the begin marker is not repeated when the sync goes
    // on.
    ASSERT_EQ(refs.size(), 3u) << describe(refs);
    EXPECT_EQ(refs[1].what, What::reference);
    EXPECT_EQ(refs[1].ref, w.idOf(*chip).value());
    EXPECT_EQ(refs[2].what, What::end);
    Ptr<Q::CellConfig> repCell = w.replicaOf<Q::CellConfig>(*cell);
    ASSERT_TRUE(repCell);
    ASSERT_EQ(rep->qorConfigCount(), 1u);
    EXPECT_EQ(rep->qorConfig("chip0").ptr(), repCell->qorConfig("chip0").ptr())
        << "the entry is the replica cell's member";
    EXPECT_FALSE(sa->flowOutBase());
    EXPECT_TRUE(w.link.refused.empty()) << w.link.refused.front();
}

// The cell is announced and settled first, so the member has an id and the reference can go out at
// once instead of waiting.
TEST(OutboundDirectory, AChangeOfTheListingIsOneRecord) {
    ChipWorld w;
    Ptr<Q::CellStatus> cell = Q::cellStatusFactory("st");
    Ptr<Q::QorStatus> s0 = cell->qorStatusIs("s0").ptr();
    Ptr<Q::AllStatusDir> dir = Q::allStatusDirFactory("statuses");
    w.announce(cell);
    Ptr<StatusDirSa> sa = Kel::ptr_cast<StatusDirSa>(w.announce(dir));
    settle(w.link);
    // Taken after settling, so the markers of the empty directory's full sync are not counted.
    std::size_t from = w.link.tap.sent.size();
    dir->qorStatusIs(s0);
    w.link.deliver();
    auto sent = collectionRecords(w.link.tap, sa->entityId(), from);
    ASSERT_EQ(sent.size(), 1u) << describe(sent);
    EXPECT_EQ(sent[0].what, What::reference);
    EXPECT_EQ(sent[0].ref, w.idOf(*s0).value());
    Ptr<Q::AllStatusDir> rep = w.replicaOf<Q::AllStatusDir>(*dir);
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->qorStatus("s0").ptr(), w.replicaOf<Q::CellStatus>(*cell)->qorStatus("s0").ptr());

    from = w.link.tap.sent.size();
    dir->qorStatusDel("s0");
    w.link.deliver();
    sent = collectionRecords(w.link.tap, sa->entityId(), from);
    ASSERT_EQ(sent.size(), 1u) << describe(sent);
    // An entry is added by the member's id but removed by its key.
    EXPECT_EQ(sent[0].what, What::removal);
    EXPECT_EQ(sent[0].key, "s0");
    EXPECT_EQ(rep->qorStatusCount(), 0u);
    EXPECT_TRUE(w.replicaOf<Q::CellStatus>(*cell)->qorStatus("s0")) << "only the listing went";
}

} // namespace
