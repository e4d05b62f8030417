// AllConfigDir and AllStatusDir: listing, replacing, removing and refusing
// null; entries refer to entities that live in their cells. And whole models
// built and dropped in different orders, which must leave nothing behind.
#include "ModelFixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ModelTest;
using namespace Hardware::Qor;

// What differs between the two directories.
struct ConfigSide {
    using Dir = AllConfigDir;
    using Cell = CellConfig;
    using Member = QorConfig;
    using DirRecorder = AllConfigDirRecorder;
    using MemberRecorder = ConfigRecorder;
    // Name of the callback as the directory's recorder logs it, without the key; told() adds the
    // key in parentheses. SideName reuses it to label the test cases.
    static constexpr char const* callback = "QorConfig";
    // Compared character for character in NullIsRefused, including the quotation mark at its end.
    static constexpr char const* nullMessage =
        "null _qorConfig parameter to mutator for Hardware::Qor::AllConfigDir::qorConfig not "
        "allowed\"";

    static Ptr<Dir> dirNew() { return allConfigDirFactory("all"); }
    static Ptr<Cell> cellNew(Kel::Name n) { return cellConfigFactory(std::move(n)); }
    // Creates the member through its cell, so the cell is its parent and owns a reference. The
    // null descriptor is hidden here because the status side takes no such argument.
    static Ptr<Member> memberIn(Cell& c, Kel::Name n) { return c.qorConfigIs(std::move(n), nullptr); }
    static Ptr<Member> removeFromCell(Cell& c, Kel::Name const& n) { return c.qorConfigDel(n); }
    static void list(Dir& d, Ptr<Member> const& m) { d.qorConfigIs(m); }
    static Ptr<Member> listed(Dir const& d, Kel::Name const& n) { return d.qorConfig(n); }
    static Ptr<Member> unlist(Dir& d, Kel::Name const& n) { return d.qorConfigDel(n); }
    static void unlistAll(Dir& d) { d.qorConfigDelAll(); }
    static void notify(Dir& d, Kel::Name const& n) { d.qorConfigNotify(n); }
    static std::uint32_t count(Dir const& d) { return d.qorConfigCount(); }
};

// Offers the same type names and static functions as ConfigSide, with the same signatures, so the
// typed tests compile against either. A function added to one side for a test must be added to the
// other too.
struct StatusSide {
    using Dir = AllStatusDir;
    using Cell = CellStatus;
    using Member = QorStatus;
    using DirRecorder = AllStatusDirRecorder;
    using MemberRecorder = StatusRecorder;
    static constexpr char const* callback = "QorStatus";
    static constexpr char const* nullMessage =
        "null _qorStatus parameter to mutator for Hardware::Qor::AllStatusDir::qorStatus not "
        "allowed\"";

    static Ptr<Dir> dirNew() { return allStatusDirFactory("all"); }
    static Ptr<Cell> cellNew(Kel::Name n) { return cellStatusFactory(std::move(n)); }
    static Ptr<Member> memberIn(Cell& c, Kel::Name n) { return c.qorStatusIs(std::move(n)); }
    static Ptr<Member> removeFromCell(Cell& c, Kel::Name const& n) { return c.qorStatusDel(n); }
    static void list(Dir& d, Ptr<Member> const& m) { d.qorStatusIs(m); }
    static Ptr<Member> listed(Dir const& d, Kel::Name const& n) { return d.qorStatus(n); }
    static Ptr<Member> unlist(Dir& d, Kel::Name const& n) { return d.qorStatusDel(n); }
    static void unlistAll(Dir& d) { d.qorStatusDelAll(); }
    static void notify(Dir& d, Kel::Name const& n) { d.qorStatusNotify(n); }
    static std::uint32_t count(Dir const& d) { return d.qorStatusCount(); }
};

// GoogleTest builds a new fixture for each case, so the directory, cell and log start empty every
// time. The tests reach the members through this->, as names in a dependent base class need.
template <class Side>
class Directory : public ::testing::Test {
protected:
    using Dir = typename Side::Dir;
    using Member = typename Side::Member;

    // The order of the members matters: the reactor is initialised from dir and the address of
    // log, so both must come before it. Destruction runs in reverse, so the reactor goes before
    // the log it writes to.
    Ptr<Dir> dir = Side::dirNew();
    Ptr<typename Side::Cell> cell = Side::cellNew("cell0");
    Log log;
    Ptr<typename Side::DirRecorder> reactor = watching<typename Side::DirRecorder>(dir, &log);

    // Builds the expected log entry, for example "QorConfig(chip0)" for the configuration side.
    std::string told(std::string const& key) const { return std::string(Side::callback) + "(" + key + ")"; }
};

using Sides = ::testing::Types<ConfigSide, StatusSide>;
// Cases are named by the member type the directory lists.
struct SideName {
    // The index passed by GoogleTest is ignored, because the callback name already tells the two
    // sides apart.
    template <class Side> static std::string GetName(int) { return Side::callback; }
};
TYPED_TEST_SUITE(Directory, Sides, SideName);

TYPED_TEST(Directory, ListingTheSameEntityAgainTellsOnce) {
    using Side = TypeParam;
    auto m = Side::memberIn(*this->cell, "chip0");
    // The count is taken before listing and compared as a difference, so the test does not depend
    // on how many references the cell and the local hold.
    auto const refs = m->references();
    bool listedWhenTold = false;
    // Looks the entity up from inside the callback, which shows that the entry is in place before
    // anyone is told.
    this->reactor->hook = [&] { listedWhenTold = Side::listed(*this->dir, "chip0") == m; };

    Side::list(*this->dir, m);
    EXPECT_EQ(this->log, Log{this->told("chip0")});
    EXPECT_TRUE(listedWhenTold);
    Side::list(*this->dir, m);
    EXPECT_EQ(this->log.size(), 1u);
    EXPECT_EQ(Side::count(*this->dir), 1u);
    EXPECT_EQ(Side::listed(*this->dir, "chip0"), m);
    EXPECT_EQ(m->references(), refs + 1) << "one reference for the entry";
    EXPECT_EQ(m->parent(), this->cell.ptr()) << "listing does not reparent";
    EXPECT_EQ(m->parentAttrId(), 258);
}

TYPED_TEST(Directory, AnotherEntityOfTheSameNameReplacesTheFirst) {
    using Side = TypeParam;
    // A second cell lets two separate entities share the name "chip0", each with its own parent.
    // The directory is keyed by name, so they compete for one entry.
    auto cell1 = Side::cellNew("cell1");
    auto first = Side::memberIn(*this->cell, "chip0");
    auto second = Side::memberIn(*cell1, "chip0");
    Side::list(*this->dir, first);
    // Taken after listing, so it includes the directory's own reference; replacement must bring it
    // down by exactly one.
    auto const firstRefs = first->references();
    Side::list(*this->dir, second);
    // One entry from listing the first and one from the replacement. The removed entity gets no
    // callback of its own, since the key stays in use.
    EXPECT_EQ(this->log, (Log{this->told("chip0"), this->told("chip0")}));
    EXPECT_EQ(Side::count(*this->dir), 1u);
    EXPECT_EQ(Side::listed(*this->dir, "chip0"), second);
    EXPECT_EQ(first->references(), firstRefs - 1) << "the replaced one is released";
    EXPECT_EQ(first->parent(), this->cell.ptr());

    EXPECT_EQ(Side::unlist(*this->dir, "chip0"), second);
    EXPECT_EQ(this->log.size(), 3u);
    EXPECT_EQ(Side::count(*this->dir), 0u);
    // Removing a missing name returns null instead of throwing, and the log stays at three
    // entries.
    EXPECT_EQ(Side::unlist(*this->dir, "chip0"), nullptr);
    EXPECT_EQ(this->log.size(), 3u) << "nothing to remove, no one told";
    EXPECT_EQ(second->parent(), cell1.ptr()) << "removal from a directory does not unparent";
}

TYPED_TEST(Directory, NullIsRefused) {
    using Side = TypeParam;
    // One entry is put in first so that the count of 1 at the end proves the refused call left the
    // directory as it was.
    Side::list(*this->dir, Side::memberIn(*this->cell, "chip0"));
    this->log.clear();
    try {
        Side::list(*this->dir, nullptr);
        // Reached just when the call returns normally; without it the test would pass even if null
        // were accepted.
        ADD_FAILURE() << "no exception";
    } catch (Kel::RangeException const& e) {
        EXPECT_EQ(e.message().str(), Side::nullMessage);
    }
    EXPECT_TRUE(this->log.empty());
    EXPECT_EQ(Side::count(*this->dir), 1u);
}

TYPED_TEST(Directory, AnEntityRemovedFromItsCellStaysListedAndAlive) {
    using Side = TypeParam;
    auto m = Side::memberIn(*this->cell, "chip0");
    Side::list(*this->dir, m);
    // A weak reactor on the entity shows whether it still exists.
    Log memberLog;
    auto probe = Side::MemberRecorder::recorderNew(&memberLog);
    probe->isWeakReferenceIs(true);
    probe->watch(m);
    // A raw pointer adds no reference. The local m has to be cleared next, so that the cell and
    // the directory are the two remaining owners.
    auto* raw = m.ptr();
    m = nullptr;

    // The returned Ptr is a temporary that is released at the end of this statement. After that
    // the directory's reference is the last one, which gives the count of 1 below.
    EXPECT_EQ(Side::removeFromCell(*this->cell, "chip0"), raw);
    EXPECT_EQ(probe->notifier(), raw) << "the directory keeps it";
    EXPECT_EQ(raw->references(), 1u);
    EXPECT_EQ(raw->parent(), nullptr);
    EXPECT_EQ(Side::listed(*this->dir, "chip0"), raw);

    this->log.clear();
    // The returned Ptr is discarded, so the last reference goes here and the entity is destroyed.
    // From this point raw must not be dereferenced; the probe is asked instead.
    Side::unlist(*this->dir, "chip0");
    EXPECT_EQ(this->log, Log{this->told("chip0")});
    EXPECT_EQ(probe->notifier(), nullptr) << "released by the directory, it is gone";
}

TYPED_TEST(Directory, DelAllAndNotify) {
    using Side = TypeParam;
    for (char const* n : {"a", "b", "c"}) Side::list(*this->dir, Side::memberIn(*this->cell, n));
    this->log.clear();
    std::vector<bool> listedWhenTold;
    // At each callback the hook looks up the key just reported. Three false results mean each
    // entry was already gone when its removal was told.
    this->reactor->hook = [&] {
        listedWhenTold.push_back(Side::listed(*this->dir, this->reactor->lastKey) != nullptr);
    };
    Side::unlistAll(*this->dir);
    // The order of the callbacks is left open; what counts is one for each name.
    EXPECT_THAT(this->log, ::testing::UnorderedElementsAre(this->told("a"), this->told("b"),
                                                           this->told("c")));
    EXPECT_EQ(listedWhenTold, std::vector<bool>(3, false));
    EXPECT_EQ(Side::count(*this->dir), 0u);
    EXPECT_NE(Side::memberIn(*this->cell, "a"), nullptr) << "the cell still has them";

    this->log.clear();
    Side::unlistAll(*this->dir);
    EXPECT_TRUE(this->log.empty());
    // A notification by hand is passed on even for a name that was never listed, and it adds no
    // entry.
    Side::notify(*this->dir, "ghost");
    EXPECT_EQ(this->log, Log{this->told("ghost")});
}

TYPED_TEST(Directory, DestroyingTheDirectoryTellsNothingAndReleasesTheEntities) {
    using Side = TypeParam;
    auto m1 = Side::memberIn(*this->cell, "chip0");
    auto m2 = Side::memberIn(*this->cell, "chip1");
    Side::list(*this->dir, m1);
    Side::list(*this->dir, m2);
    // The fixture's reactor starts out strong and would keep the directory alive. Made weak, it
    // lets the directory go when dir is cleared, and then finds itself without a notifier.
    this->reactor->isWeakReferenceIs(true);
    this->log.clear();
    EXPECT_EQ(m1->references(), 3u) << "test, cell and directory";

    this->dir = nullptr;
    EXPECT_TRUE(this->log.empty());
    EXPECT_EQ(this->reactor->notifier(), nullptr);
    EXPECT_EQ(m1->references(), 2u);
    EXPECT_EQ(m2->references(), 2u);
    EXPECT_EQ(m1->parent(), this->cell.ptr());
}

// --- whole models ---------------------------------------------------------------

// A small system: two cells of each kind with chips, descriptors, reset
// lines and pin configurations, every entity listed in the system
// directories, and reactors (strong and weak) on everything.
struct Model {
    // Members are destroyed in reverse order, so a Model that is simply left to go out of scope
    // drops its reactors first, then the directories, then the cells.
    Log log; // first, so that it outlives every reactor
    std::vector<Ptr<CellConfig>> configCells;
    std::vector<Ptr<CellStatus>> statusCells;
    Ptr<AllConfigDir> allConfig = allConfigDirFactory("allConfig");
    Ptr<AllStatusDir> allStatus = allStatusDirFactory("allStatus");
    // Reactors of different types share one list through their common base. These strong ones also
    // keep the entities they watch alive, which is what makes the order of dropping interesting.
    std::vector<Ptr<Kel::PtrInterface>> reactors;
    std::vector<Ptr<Kel::PtrInterface>> weakReactors;

    // R is named by the caller and E is deduced from the argument. The recorder is put in the list
    // that matches its strength, and that list keeps it alive after this function returns.
    template <class R, class E>
    void watch(Ptr<E> const& e, bool weak) {
        Ptr<R> r = R::recorderNew(&log);
        r->isWeakReferenceIs(weak);
        r->watch(e);
        (weak ? weakReactors : reactors).push_back(r);
    }

    Model() {
        auto device = deviceNew("smbus0");
        for (int c = 0; c < 2; ++c) {
            std::string const cellName = "cell" + std::to_string(c);
            Ptr<CellConfig> cc = cellConfigFactory(cellName);
            Ptr<CellStatus> cs = cellStatusFactory(cellName);
            // Strength alternates: the first configuration cell is watched weakly and the second
            // strongly, and the status cells the other way round. Every order of dropping thus
            // meets both cases.
            watch<CellConfigRecorder>(cc, c == 0);
            watch<CellStatusRecorder>(cs, c == 1);
            for (int i = 0; i < 3; ++i) {
                // Gives chip0 to chip2 in the first cell and chip10 to chip12 in the second. The
                // names must differ across cells, because the directories are keyed by name and a
                // repeat would replace an earlier entry.
                std::string const n = "chip" + std::to_string(c * 10 + i);
                auto desc = vandDescIn(*cc, "vd" + n, device);
                Ptr<QorConfig> q = cc->qorConfigIs(n, desc);
                q->resetIs(Fru::Gpo::gpoNew("gpo" + n));
                q->resetPinConfigIs(Hardware::Gpio::PinConfig::pinConfigNew("pin" + n));
                Ptr<QorStatus> s = cs->qorStatusIs(n);
                allConfig->qorConfigIs(q);
                allStatus->qorStatusIs(s);
                // In each round one of the three entities is watched weakly and the other two
                // strongly: the configuration for i = 0, the status for i = 1, the descriptor for
                // i = 2.
                watch<ConfigRecorder>(q, i == 0);
                watch<StatusRecorder>(s, i == 1);
                watch<VandDescRecorder>(desc, i == 2);
                // Done after the watchers are attached, so callbacks have really run through them
                // before anything is dropped; 32 differs from the default 64 and is therefore
                // told.
                q->rngBytesIs(32);
                s->cmdSuccessInc(1);
            }
            configCells.push_back(cc);
            statusCells.push_back(cs);
        }
        watch<AllConfigDirRecorder>(allConfig, true);
        watch<AllStatusDirRecorder>(allStatus, false);
    }

    // Releases the model's own references. Entities with a strong reactor live on until
    // dropReactors().
    void dropEntities() {
        configCells.clear();
        statusCells.clear();
        allConfig = nullptr;
        allStatus = nullptr;
    }
    void dropReactors() {
        reactors.clear();
        weakReactors.clear();
    }
};

class WholeModel : public ::testing::Test {
protected:
    // Builds and drops a whole model before counting, so that objects created once and kept are
    // already in the baseline and are not taken for leftovers.
    void SetUp() override {
        // Type objects and other one-time state are made on first use.
        { Model warmUp; }
        baseline = Kel::VFPtrInterface::liveObjects();
    }
    long long baseline = 0;
};

TEST_F(WholeModel, EntitiesBeforeReactors) {
    {
        // The inner block ends the Model's life before the count is read again; the same pattern
        // is used in the other two tests.
        Model m;
        m.dropEntities();
        EXPECT_GT(Kel::VFPtrInterface::liveObjects(), baseline) << "strong reactors keep some";
        m.dropReactors();
    }
    EXPECT_EQ(Kel::VFPtrInterface::liveObjects(), baseline);
}

// The opposite order: the strong references of the reactors go first, so the entities are then
// released with no one watching.
TEST_F(WholeModel, ReactorsBeforeEntities) {
    {
        Model m;
        m.dropReactors();
        m.dropEntities();
    }
    EXPECT_EQ(Kel::VFPtrInterface::liveObjects(), baseline);
}

// Takes the model apart in stages. Configuration cells are emptied explicitly before they go,
// while status cells are dropped with their members still inside, so both ways of losing members
// are covered. Strongly watched members survive until the reactors are dropped last.
TEST_F(WholeModel, DirectoriesFirstThenCellsWhileReactorsWatch) {
    {
        Model m;
        m.allConfig = nullptr;
        m.allStatus = nullptr;
        // Cells removing their members while the members' reactors hold them.
        for (auto& c : m.configCells) c->qorConfigDelAll();
        m.configCells.clear();
        m.statusCells.clear();
        m.dropReactors();
    }
    EXPECT_EQ(Kel::VFPtrInterface::liveObjects(), baseline);
}

} // namespace
