// CellConfig and CellStatus: look-up-or-create with its refusals and
// in-place updates, removal, notification of absent names, destruction,
// parenting of the members, and the order in which a collection is walked.
#include "ModelFixtures.h"

#include <Kel/Entity>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using namespace ModelTest;
using namespace Hardware::Qor;
using ::testing::HasSubstr;

// Renders a pointer the way the refusal message does, seen as a VandDesc. Null must work as well,
// since two rows of the refusal test have no descriptor on one side.
std::string strep(Kel::Entity const* e) {
    return Kel::valueToStrepOfRawPtr(e, typeid(Hardware::VandDesc)).str();
}

class Cell : public ::testing::Test {
protected:
    // The order of these members matters: the recorder is given the address of log, so log has to
    // exist before it and outlive it.
    Ptr<CellConfig> cell = cellConfigFactory("cell0");
    Ptr<Hardware::SmbusDevice> device = deviceNew("smbus0");
    Log log;
    Ptr<CellConfigRecorder> reactor = watching<CellConfigRecorder>(cell, &log);
};

TEST_F(Cell, QorConfigIsCreatesOnceAndParentsTheMember) {
    // The descriptor is made through the cell, so its creation is logged too. The log is cleared
    // before the next step to keep the two announcements apart.
    auto desc = vandDescIn(*cell, "vd0", device);
    EXPECT_EQ(log, Log{"VandDesc(vd0)"});
    EXPECT_EQ(desc->parent(), cell.ptr());
    EXPECT_EQ(desc->parentAttrId(), 259);

    // Starts as false, so a hook that does not run fails the test just like a member that is
    // missing when the reactor is told.
    bool presentWhenTold = false;
    reactor->hook = [&] { presentWhenTold = cell->qorConfig(reactor->lastKey) != nullptr; };
    log.clear();
    Ptr<QorConfig> m = cell->qorConfigIs("chip0", desc);
    EXPECT_EQ(log, Log{"QorConfig(chip0)"});
    EXPECT_TRUE(presentWhenTold);
    EXPECT_EQ(m->vandDesc(), desc);
    EXPECT_EQ(m->parent(), cell.ptr());
    EXPECT_EQ(m->parentAttrId(), 258);
    // The full name leaves out the collection between cell and member, unlike the path in an
    // entity reference, which has a step such as /qorConfig/.
    EXPECT_EQ(m->fullName().str(), "/cell0/chip0");

    Ptr<QorConfig> again = cell->qorConfigIs("chip0", desc);
    EXPECT_EQ(again, m);
    EXPECT_EQ(log.size(), 1u) << "an existing member is not announced again";
    EXPECT_EQ(cell->qorConfigCount(), 1u);
    EXPECT_EQ(cell->qorConfig("chip0"), m);

    // Created without a descriptor, asked for without one: the same.
    Ptr<QorConfig> bare = cell->qorConfigIs("chip1", nullptr);
    EXPECT_EQ(bare->vandDesc(), nullptr);
    // Two missing descriptors count as equal, so this call is a lookup and not a refusal, and it
    // adds no second entry to the log.
    EXPECT_EQ(cell->qorConfigIs("chip1", nullptr), bare);
    EXPECT_EQ(log, (Log{"QorConfig(chip0)", "QorConfig(chip1)"}));
}

TEST_F(Cell, QorConfigIsRefusesAnotherDescriptor) {
    auto d0 = vandDescIn(*cell, "vd0", device);
    auto d1 = vandDescIn(*cell, "vd1", device);
    auto loose = looseVandDesc("vdLoose", device);
    struct Row {
        char const* what;
        Ptr<SmbusVand::VandDesc> current;
        Ptr<SmbusVand::VandDesc> given;
    };
    // Covers the ways in which the given descriptor can differ from the current one, null on
    // either side included.
    std::vector<Row> const rows = {
        {"another of the cell", d0, d1},
        {"one where there was none", nullptr, d0},
        {"none where there was one", d1, nullptr},
        {"one outside the cell", d0, loose},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        Ptr<QorConfig> m = cell->qorConfigIs("chip0", row.current);
        // Creating the member was announced; clearing here lets the check below show that the
        // refused call announces nothing.
        log.clear();
        std::string const expected =
            "Reinstantiating the entity with name 'chip0' where constructor parameter attribute "
            "_vandDesc has a different value of " +
            strep(row.given.ptr()) + " than the current value of " + strep(row.current.ptr()) +
            " not allowed";
        // Were both descriptors written alike, the message check could not tell whether the given
        // and the current value stand in the right places.
        ASSERT_NE(strep(row.given.ptr()), strep(row.current.ptr()));
        try {
            cell->qorConfigIs("chip0", row.given);
            ADD_FAILURE() << "no exception";
        } catch (Kel::NameInUseException const& e) {
            EXPECT_EQ(e.message().str(), expected);
        }
        EXPECT_EQ(cell->qorConfig("chip0"), m) << "the member stays";
        EXPECT_EQ(m->vandDesc(), row.current);
        EXPECT_EQ(m->parent(), cell.ptr());
        EXPECT_TRUE(log.empty());
        // Frees the name for the next row. Otherwise the row's own set-up would be refused,
        // because it asks for chip0 with yet another descriptor.
        cell->qorConfigDel("chip0");
    }
}

TEST_F(Cell, VandDescIsUpdatesTheSameDeviceInPlace) {
    auto desc = vandDescIn(*cell, "vd0", device, 2);
    // The descriptor gets its own log, so that a change told to its reactors can be told apart
    // from news about the cell's collection.
    Log descLog;
    auto descReactor = watching<VandDescRecorder>(desc, &descLog);
    log.clear();

    EXPECT_EQ(vandDescIn(*cell, "vd0", device, 2), desc);
    EXPECT_TRUE(descLog.empty()) << "nothing differs";

    // The bus id may change on an existing descriptor, so the same entity comes back with 3
    // instead of 2, and just that one attribute is announced.
    auto updated = vandDescIn(*cell, "vd0", device, 3);
    EXPECT_EQ(updated, desc);
    EXPECT_EQ(desc->busId().value, 3);
    EXPECT_EQ(descLog, Log{"BusId"});
    EXPECT_TRUE(log.empty()) << "the cell's reactors are not told";
    EXPECT_EQ(cell->vandDescCount(), 1u);

    auto other = deviceNew("smbus1");
    try {
        // The device is fixed at construction, so a different one is refused. The call also asks
        // for bus id 4, which shows below that the refusal comes before any attribute is written.
        vandDescIn(*cell, "vd0", other, 4);
        ADD_FAILURE() << "no exception";
    } catch (Kel::NameInUseException const& e) {
        EXPECT_THAT(e.message().str(), HasSubstr("constructor parameter attribute _device "));
        EXPECT_THAT(e.message().str(), HasSubstr("'vd0'"));
    }
    EXPECT_EQ(desc->device(), device);
    EXPECT_EQ(desc->busId().value, 3) << "a refused call changes nothing";
    EXPECT_EQ(descLog, Log{"BusId"});
    EXPECT_TRUE(log.empty());
}

TEST_F(Cell, QorConfigDelGivesTheMemberBackUnparented) {
    Ptr<QorConfig> m = cell->qorConfigIs("chip0", nullptr);
    log.clear();
    // Removing an unknown name gives null and tells no one.
    EXPECT_EQ(cell->qorConfigDel("nope"), nullptr);
    EXPECT_TRUE(log.empty());

    // The starting values are the opposite of what is expected, so the test also fails if the hook
    // is not called at all.
    struct Seen {
        bool present = true;
        bool parented = true;
        std::uint32_t count = 99;
    } seen;
    // Looks at the cell from inside the notification: by then the member must be out of the
    // collection, without a parent, and no longer counted.
    reactor->hook = [&] {
        seen = {cell->qorConfig(reactor->lastKey) != nullptr, m->parent() != nullptr,
                cell->qorConfigCount()};
    };
    Ptr<QorConfig> removed = cell->qorConfigDel("chip0");
    EXPECT_EQ(removed, m);
    EXPECT_EQ(log, Log{"QorConfig(chip0)"});
    EXPECT_FALSE(seen.present) << "told after the member is gone";
    EXPECT_FALSE(seen.parented);
    EXPECT_EQ(seen.count, 0u);
    EXPECT_EQ(m->parent(), nullptr);
    // Drops the second pointer of the test, so that m is the one reference left and the count
    // below shows whether the cell still holds one.
    removed = nullptr;
    EXPECT_EQ(m->references(), 1u) << "the cell let it go";

    EXPECT_EQ(cell->qorConfigDel("chip0"), nullptr);
    EXPECT_EQ(log.size(), 1u);
}

TEST_F(Cell, DelAllTellsEveryReactorOfEveryMember) {
    cell->qorConfigDelAll();
    cell->vandDescDelAll();
    EXPECT_TRUE(log.empty()) << "nothing to remove";

    // Keeps the members alive after the removal, so that their parent and reference count can
    // still be read.
    std::vector<Ptr<QorConfig>> members;
    for (char const* n : {"chip0", "chip1", "chip2"}) members.push_back(cell->qorConfigIs(n, nullptr));
    Log log2;
    auto second = watching<CellConfigRecorder>(cell, &log2);
    std::vector<std::string> stillPresent;
    for (auto const& r : {reactor, second}) {
        // The hook captures the raw pointer under the same name. Capturing the Ptr would make the
        // reactor hold a reference to itself through its own hook, and it would not be freed.
        r->hook = [&, r = r.ptr()] {
            if (cell->qorConfig(r->lastKey)) stillPresent.push_back(r->lastKey.string().str());
        };
    }
    log.clear();
    cell->qorConfigDelAll();
    // The walk order depends on the hashes of the names, so the set is checked here and the order
    // is only compared between the two reactors.
    EXPECT_THAT(log, ::testing::UnorderedElementsAre("QorConfig(chip0)", "QorConfig(chip1)",
                                                     "QorConfig(chip2)"));
    EXPECT_EQ(log2, log) << "both reactors, in the same order";
    // A reactor told of one removal must not find that member any more, whichever of the two is
    // called first.
    EXPECT_TRUE(stillPresent.empty());
    EXPECT_EQ(cell->qorConfigCount(), 0u);
    for (auto const& m : members) {
        EXPECT_EQ(m->parent(), nullptr);
        EXPECT_EQ(m->references(), 1u);
    }
}

TEST_F(Cell, NotifyTellsEvenAnAbsentName) {
    // Notifying does not look the name up: the reactors get the key as given, and no member is
    // created by it.
    cell->qorConfigNotify("ghost");
    cell->vandDescNotify("ghostDesc");
    EXPECT_EQ(log, (Log{"QorConfig(ghost)", "VandDesc(ghostDesc)"}));
    EXPECT_EQ(cell->qorConfigCount(), 0u);
}

TEST_F(Cell, NewMembersRefuseANameInUseAndAreNotAnnounced) {
    // Unlike qorConfigIs, this call insists on creating the member. It does set the parent and the
    // attribute id, but the reactors hear nothing.
    Ptr<QorConfig> m = cell->newQorConfig("chip0", nullptr);
    auto d = cell->newVandDesc("vd0", device, Hardware::PlexaAccelId(1), Hardware::SmbusId(2),
                               Hardware::SmbusDeviceId(3), Hardware::SmbusAddrSize::none, false,
                               Hardware::SmbusDelay::delay0us, Hardware::SmbusDelay::delay0us,
                               false, Hardware::SmbusTimeout::timeout25ms,
                               Hardware::PlexaAgentId(0));
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(m->parent(), cell.ptr());
    EXPECT_EQ(m->parentAttrId(), 258);
    EXPECT_EQ(d->parent(), cell.ptr());
    EXPECT_EQ(d->parentAttrId(), 259);

    // The name is taken, so even the call that would add a descriptor to a member without one is
    // refused, and m keeps its null.
    EXPECT_THROW(cell->newQorConfig("chip0", d), Kel::NameInUseException);
    EXPECT_THROW(vandDescIn(*cell, "vd0", deviceNew("smbus9")), Kel::NameInUseException);
    EXPECT_EQ(cell->qorConfig("chip0"), m);
    EXPECT_EQ(m->vandDesc(), nullptr);
    EXPECT_EQ(cell->qorConfigCount(), 1u);
    // One reference is d itself and the other is the cell's. A third would mean that the failed
    // construction had leaked one.
    EXPECT_EQ(d->references(), 2u) << "the refused member did not keep the descriptor";
    EXPECT_TRUE(log.empty());
}

// A cell being destroyed removes every member, telling its (weak) reactors,
// configurations first, then descriptors, each collection in its order.
TEST(CellConfigLifetime, DestructionTellsEveryRemoval) {
    // The members are created before any reactor watches, so the log will hold nothing but the
    // removals.
    Ptr<CellConfig> cell = cellConfigFactory("cell0");
    auto device = deviceNew("smbus0");
    std::vector<Ptr<Kel::Entity>> members;
    std::vector<Kel::Name> configs = {"chip0", "chip1", "chip2"};
    std::vector<Kel::Name> descs = {"vd0", "vd1"};
    // Descriptors come first because the configurations need one: members[0] is vd0, and all three
    // configurations refer to it.
    for (auto const& n : descs) members.push_back(vandDescIn(*cell, n, device));
    for (auto const& n : configs) {
        members.push_back(cell->qorConfigIs(n, Kel::ptr_cast<SmbusVand::VandDesc>(members[0])));
    }

    Log log;
    auto weak = CellConfigRecorder::recorderNew(&log);
    // Has to be set before watch(): a recorder with a strong reference would keep the cell alive,
    // and the destruction under test would not happen.
    weak->isWeakReferenceIs(true);
    weak->watch(cell);
    {
        // A strong reactor keeps the cell; once it goes the cell can go.
        Log ignored;
        auto strong = watching<CellConfigRecorder>(cell, &ignored);
        // Gives up the test's own reference. The strong recorder still holds the cell until the
        // end of this block, which is where the destruction takes place.
        cell = nullptr;
        EXPECT_NE(weak->notifier(), nullptr);
    }

    // The expected log follows the collection order of the names and not the order in which they
    // were added.
    std::sort(configs.begin(), configs.end(), Kel::Name::collectionLess);
    std::sort(descs.begin(), descs.end(), Kel::Name::collectionLess);
    Log expected;
    for (auto const& n : configs) expected.push_back("QorConfig(" + n.string().str() + ")");
    for (auto const& n : descs) expected.push_back("VandDesc(" + n.string().str() + ")");
    EXPECT_EQ(log, expected);
    // The weak reactor's pointer to its notifier is cleared when the cell goes, so it does not
    // dangle.
    EXPECT_EQ(weak->notifier(), nullptr);
    for (auto const& m : members) {
        SCOPED_TRACE(m->name().string().str());
        EXPECT_EQ(m->parent(), nullptr);
        // The members outlive the cell because the test holds them. For vd0 that is one reference
        // from the vector and three from the configurations, 4 in all; the others have just the
        // vector's.
        EXPECT_EQ(m->references(), m->name() == Kel::Name("vd0") ? 4u : 1u)
            << "only the test (and the configurations' descriptor) hold them";
    }
}

// --- CellStatus ---------------------------------------------------------------

TEST(CellStatusMembers, LookUpOrCreateLeavesCountersAlone) {
    Ptr<CellStatus> cell = cellStatusFactory("cell0");
    Log log;
    auto r = watching<CellStatusRecorder>(cell, &log);
    Ptr<QorStatus> s = cell->qorStatusIs("chip0");
    EXPECT_EQ(log, Log{"QorStatus(chip0)"});
    EXPECT_EQ(s->parent(), cell.ptr());
    EXPECT_EQ(s->parentAttrId(), 258);
    // Values other than the initial ones, so that a second qorStatusIs that recreated or reset the
    // member would show.
    s->cmdSuccessIs(5);
    s->rngCapableIs(true);

    EXPECT_EQ(cell->qorStatusIs("chip0"), s);
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(s->cmdSuccess(), 5u);
    EXPECT_TRUE(s->rngCapable());

    // No member has this name, yet the reactor is told; the entry also counts toward the total of
    // three checked below.
    cell->qorStatusNotify("ghost");
    EXPECT_EQ(log, (Log{"QorStatus(chip0)", "QorStatus(ghost)"}));

    Ptr<QorStatus> removed = cell->qorStatusDel("chip0");
    EXPECT_EQ(removed, s);
    EXPECT_EQ(s->parent(), nullptr);
    EXPECT_EQ(s->cmdSuccess(), 5u) << "removal keeps the counters";
    EXPECT_EQ(log.back(), "QorStatus(chip0)");
    EXPECT_EQ(cell->qorStatusDel("chip0"), nullptr);
    // The three entries are the creation, the notification for ghost and the removal. The second
    // removal found nothing and added none.
    EXPECT_EQ(log.size(), 3u);

    Ptr<QorStatus> made = cell->newQorStatus("chip1");
    EXPECT_EQ(log.size(), 3u) << "newQorStatus announces nothing";
    // A second creation under the same name is refused, where qorStatusIs would have returned the
    // existing member.
    EXPECT_THROW(cell->newQorStatus("chip1"), Kel::NameInUseException);
    EXPECT_EQ(cell->qorStatus("chip1"), made);
}

TEST(CellStatusLifetime, DestructionTellsEveryRemoval) {
    Ptr<CellStatus> cell = cellStatusFactory("cell0");
    std::vector<Kel::Name> names = {"a", "b", "c", "d"};
    // Holding the members here lets the hook and the final checks look at them while the cell is
    // going away and afterwards.
    std::vector<Ptr<QorStatus>> members;
    for (auto const& n : names) members.push_back(cell->qorStatusIs(n));
    Log log;
    auto weak = CellStatusRecorder::recorderNew(&log);
    weak->isWeakReferenceIs(true);
    weak->watch(cell);
    std::vector<bool> parentedWhenTold;
    // Finds the member in the test's own vector by the key it was told, because the cell is
    // already being destroyed and should not be asked.
    weak->hook = [&] {
        for (auto const& m : members) {
            if (m->name() == weak->lastKey) parentedWhenTold.push_back(m->parent() != nullptr);
        }
    };

    // The recorder is weak, so this was the last reference: the destructor runs within this
    // assignment, and the log is complete on the next line.
    cell = nullptr;
    std::sort(names.begin(), names.end(), Kel::Name::collectionLess);
    Log expected;
    for (auto const& n : names) expected.push_back("QorStatus(" + n.string().str() + ")");
    EXPECT_EQ(log, expected);
    // Comparing the whole vector checks two things: four notifications matched a member, and none
    // of these members still had a parent at that moment.
    EXPECT_EQ(parentedWhenTold, std::vector<bool>(names.size(), false));
    for (auto const& m : members) EXPECT_EQ(m->parent(), nullptr);
    EXPECT_EQ(weak->notifier(), nullptr);
}

// --- iteration order ------------------------------------------------------------

std::vector<std::string> collectionOrder(std::vector<std::string> names) {
    // Works the order out from hash and name instead of using Kel::Name::collectionLess, so the
    // test does not rest on the comparison function of the library. Equal reversed hashes fall
    // back to the name.
    std::sort(names.begin(), names.end(), [](std::string const& a, std::string const& b) {
        Kel::Name na(a), nb(b);
        std::uint32_t ra = Kel::bitReverse(na.hash()), rb = Kel::bitReverse(nb.hash());
        return ra != rb ? ra < rb : a < b;
    });
    return names;
}

template <class Map>
std::vector<std::string> walk(Map const& map) {
    std::vector<std::string> r;
    // The iterator itself is the loop condition: it turns false at the end, so no end() is
    // compared.
    for (auto it = map.begin(); it; ++it) r.push_back(it.value()->name().string().str());
    return r;
}

TEST(CollectionOrder, MembersAreWalkedByBitReversedHashWhateverTheInsertionOrder) {
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) names.push_back("chip" + std::to_string(i));
    std::vector<std::string> const expected = collectionOrder(names);
    // If the expected order happened to equal the insertion order, a collection that merely kept
    // insertion order would pass the first round.
    ASSERT_NE(expected, names) << "the order should differ from insertion order";

    std::vector<std::vector<std::string>> orders = {names, names, names};
    std::reverse(orders[1].begin(), orders[1].end());
    // The fixed seed makes the shuffle repeatable, so that a failure can be reproduced.
    std::shuffle(orders[2].begin(), orders[2].end(), std::mt19937(7));

    for (std::size_t o = 0; o < orders.size(); ++o) {
        SCOPED_TRACE("insertion order " + std::to_string(o));
        // New cells and directories for each round, so that nothing left from an earlier insertion
        // order can influence this one.
        Ptr<CellConfig> cc = cellConfigFactory("cell0");
        Ptr<CellStatus> cs = cellStatusFactory("cell0");
        Ptr<AllConfigDir> dc = allConfigDirFactory("all");
        Ptr<AllStatusDir> ds = allStatusDirFactory("all");
        for (auto const& n : orders[o]) {
            // The directories list the entities that the cells have just made, and must walk them
            // in the same order as the cells.
            dc->qorConfigIs(cc->qorConfigIs(n, nullptr));
            ds->qorStatusIs(cs->qorStatusIs(n));
        }
        EXPECT_EQ(walk(cc->qorConfigCollection()), expected);
        EXPECT_EQ(walk(cs->qorStatusCollection()), expected);
        EXPECT_EQ(walk(dc->qorConfigCollection()), expected);
        EXPECT_EQ(walk(ds->qorStatusCollection()), expected);

        // Removing members leaves the others in order.
        std::vector<std::string> rest;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // Removes positions 0, 3, 6 and so on up to 39, which is 14 of the 40. Both the first
            // and the last member are among them, so the ends of the walk are tested along with
            // the middle.
            if (i % 3 == 0) cc->qorConfigDel(expected[i]);
            else rest.push_back(expected[i]);
        }
        EXPECT_EQ(walk(cc->qorConfigCollection()), rest);
    }
}

} // namespace
