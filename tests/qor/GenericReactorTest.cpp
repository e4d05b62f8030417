// Generic reactors: how an entity's changes reach the reactors of its
// generic interfaces through the interfaces' adapters, at once or deferred to
// the activity loop, and how releasing, deactivating and zombifying an
// interface takes its adapter out of the entity's reactor list.
#include "GenericFixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace GenericTest;
using Log = std::vector<std::string>;

// Stands for the activity loop that holds deferred deliveries. The tests run it by hand with
// runDeferred(), so the point at which a deferred reactor hears of a change is fixed by the test
// and not by timing.
Kel::ActivityConfig& activity() { return *Kel::ActivityConfig::current(); }

std::size_t reactorsOf(Q::QorConfig const& c) { return Q::QorConfig::notifieeListOf(c).size(); }

class GenericReactor : public ::testing::Test {
  protected:
    void SetUp() override { drainDeferred(); }
    void TearDown() override { drainDeferred(); }
};

// --- immediate delivery -------------------------------------------------------------

TEST_F(GenericReactor, EveryScalarChangeReachesEveryInterfaceOfTheEntity) {
    for (ValueRow const& r : valueRows()) {
        SCOPED_TRACE(r.type + "." + r.name);
        // The two factories return different pointer types, so both branches are converted to the
        // common entity pointer before the conditional can choose between them.
        Ptr<Kel::Entity> e =
            r.type == "QorConfig" ? Ptr<Kel::Entity>(configNew()) : Ptr<Kel::Entity>(statusNew());
        GPtr g1 = e->fwkType()->genericIf_(e.ptr(), false);
        // The flag asks for a const interface. It has to hear of changes just as the non-const g1
        // does.
        GPtr g2 = e->fwkType()->genericIf_(e.ptr(), true);
        Ptr<GenericRecorder> r1 = GenericRecorder::recorderNew();
        Ptr<GenericRecorder> r2 = GenericRecorder::recorderNew();
        r1->watch(g1);
        r2->watch(g2);
        r.mutate(*e);
        // A recorder logs a scalar change as the attribute's id in decimal. Later tests also meet
        // "id(name)" for a change keyed by a collection member, a bare id for an unkeyed
        // collection call, and "*" for the call that opens a replay.
        Log const one = {std::to_string(r.id)};
        EXPECT_EQ(r1->log, one);
        EXPECT_EQ(r2->log, one);
        // The same value again is no change.
        r.mutate(*e);
        EXPECT_EQ(r1->log, one);
        // A change made through one interface (here its clone) reaches the
        // others as well: back to the default of a fresh entity.
        GPtr g3 = g1->clone();
        Ptr<GenericRecorder> r3 = GenericRecorder::recorderNew();
        r3->watch(g3);
        // The default is read from a second, untouched entity, so the test needs no table of
        // defaults. Setting it counts as a change because the row's mutation has moved the
        // attribute away from it.
        Ptr<Kel::Entity> fresh =
            r.type == "QorConfig" ? Ptr<Kel::Entity>(configNew()) : Ptr<Kel::Entity>(statusNew());
        GPtr def = op(*fresh->fwkType()->genericIf_(fresh.ptr(), false), r.id, Op::opGet);
        op(*g3, r.id, Op::opSet, nullptr, def);
        // r1 and r2 saw both the mutation and the reset, so they hold the id twice. r3 began to
        // watch between the two and holds it once.
        Log const two = {std::to_string(r.id), std::to_string(r.id)};
        EXPECT_EQ(r1->log, two);
        EXPECT_EQ(r2->log, two);
        EXPECT_EQ(r3->log, one);
    }
}

TEST_F(GenericReactor, ReferencesAndCountersAreForwardedToo) {
    Ptr<Q::QorConfig> c = configNew();
    Ptr<Q::QorStatus> s = statusNew();
    GPtr gc = giOf(c);
    GPtr gs = giOf(s);
    Ptr<GenericRecorder> rc = GenericRecorder::recorderNew();
    Ptr<GenericRecorder> rs = GenericRecorder::recorderNew();
    rc->watch(gc);
    rs->watch(gs);
    c->resetIs(Fru::Gpo::gpoNew("gpo0"));
    c->resetPinConfigIs(Hardware::Gpio::PinConfig::pinConfigNew("pin0"));
    // Clearing a reference is a change like setting one, so 259 is logged a second time.
    c->resetIs(nullptr);
    EXPECT_EQ(rc->log, (Log{"259", "260", "259"}));
    s->cmdFailsInc(1);
    // An increment by zero leaves the counter as it was and is not reported: the log goes from 268
    // straight to 263.
    s->cmdFailsInc(0);
    s->totalChipResetsInc(2);
    EXPECT_EQ(rs->log, (Log{"268", "263"}));
}

TEST_F(GenericReactor, NondestructingChangesRaiseNothing) {
    // Both delivery modes are tried, since a deferred interface could stay silent at the time of
    // the change and still tell its reactor once the loop runs.
    for (bool deferred : {false, true}) {
        SCOPED_TRACE(deferred);
        Ptr<Q::QorConfig> c = configNew();
        Ptr<Q::CellStatus> cell = Q::cellStatusFactory("cell0");
        GPtr gc = giOf(c);
        GPtr gcell = giOf(cell);
        Ptr<GenericRecorder> rc = GenericRecorder::recorderNew(deferred);
        Ptr<GenericRecorder> rcell = GenericRecorder::recorderNew(deferred);
        rc->watch(gc);
        rcell->watch(gcell);
        c->isNondestructingIs(true);
        cell->isNondestructingIs(true);
        // Delivers whatever the native changes may have queued before the flag is set back, so
        // that each direction of the change is tested on its own.
        activity().runDeferred();
        // Through the interfaces as well.
        op(*gc, Kel::Entity::isNondestructingId, Op::opSet, nullptr,
           Kel::genericValue(false, false));
        op(*gcell, Kel::Entity::isNondestructingId, Op::opSet, nullptr,
           Kel::genericValue(false, false));
        // Shows that the sets through the interfaces took effect. Without this, an empty log could
        // just mean that nothing had changed.
        EXPECT_FALSE(c->isNondestructing());
        EXPECT_FALSE(cell->isNondestructing());
        activity().runDeferred();
        EXPECT_TRUE(rc->log.empty()) << rc->log.size();
        EXPECT_TRUE(rcell->log.empty()) << rcell->log.size();
    }
}

// Runs the collection tests once per collection case. The case supplies the owning entity, the
// attribute id, a native way to add a member and the value that adds one through the generic
// interface.
class GenericCollectionReactor : public ::testing::TestWithParam<CollectionCase> {
  protected:
    void SetUp() override { drainDeferred(); }
    void TearDown() override { drainDeferred(); }
};

// Members are added natively and through the interface, then one is deleted. The log has the same
// form for insertion and deletion, "id(m0)" in both cases, so the entry names the member but not
// what happened to it.
TEST_P(GenericCollectionReactor, MemberChangesAreKeyedByTheMembersName) {
    Ptr<Kel::Entity> owner = GetParam().makeOwner();
    GPtr g = owner->fwkType()->genericIf_(owner.ptr(), false);
    Ptr<GenericRecorder> r = GenericRecorder::recorderNew();
    r->watch(g);
    std::string const id = std::to_string(GetParam().id);
    GetParam().addNative(*owner, "m0");
    EXPECT_EQ(r->log, Log{id + "(m0)"});
    op(*g, GetParam().id, Op::opSet, nullptr, GetParam().insertValue("m1"));
    op(*g, GetParam().id, Op::opDel, key("m0"));
    EXPECT_EQ(r->log, (Log{id + "(m0)", id + "(m1)", id + "(m0)"}));
    for (bool c : r->keyConst)
        EXPECT_FALSE(c) << "keys of a non-const interface";
}

// While only one change to a collection is pending, its key is kept and the delivery names the
// member. A second change before the loop runs leaves no single key to report, so one call without
// a key stands for both.
TEST_P(GenericCollectionReactor, DeferredChangesEndInOneCallPerCollection) {
    Ptr<Kel::Entity> owner = GetParam().makeOwner();
    GPtr g = owner->fwkType()->genericIf_(owner.ptr(), false);
    Ptr<GenericRecorder> r = GenericRecorder::recorderNew(true);
    r->watch(g);
    std::string const id = std::to_string(GetParam().id);

    GetParam().addNative(*owner, "m0");
    EXPECT_TRUE(r->log.empty()) << "deferred";
    activity().runDeferred();
    EXPECT_EQ(r->log, Log{id + "(m0)"}) << "one change: the keyed call";

    r->log.clear();
    GetParam().addNative(*owner, "m1");
    GetParam().addNative(*owner, "m2");
    EXPECT_TRUE(r->log.empty());
    activity().runDeferred();
    EXPECT_EQ(r->log, Log{id}) << "several: one unkeyed call";

    r->log.clear();
    // m1 and m2 were two changes and ended in an unkeyed call. That delivery must also reset the
    // count, or this single deletion would be counted as a third change and lose its key.
    op(*g, GetParam().id, Op::opDel, key("m1"));
    activity().runDeferred();
    EXPECT_EQ(r->log, Log{id + "(m1)"}) << "the count starts again after a delivery";
}

INSTANTIATE_TEST_SUITE_P(All, GenericCollectionReactor, ::testing::ValuesIn(collectionCases()),
                         printCase);

// --- deferred delivery of scalars ----------------------------------------------------

TEST_F(GenericReactor, OneDeferredScalarChangeIsDeliveredAsItself) {
    Ptr<Q::QorConfig> c = configNew();
    GPtr g = giOf(c);
    Ptr<GenericRecorder> r = GenericRecorder::recorderNew(true);
    r->watch(g);
    c->cmdTimeoutIs(11.0);
    // Two sets of the same attribute still count as one changed attribute, so 277 is delivered
    // once, by a single run item, and no replay follows.
    c->cmdTimeoutIs(12.0);
    EXPECT_TRUE(r->log.empty());
    EXPECT_EQ(activity().runDeferred(), 1u);
    EXPECT_EQ(r->log, Log{"277"});
    // A later change is deferred again.
    c->rngBytesIs(1);
    EXPECT_EQ(r->log, Log{"277"});
    activity().runDeferred();
    EXPECT_EQ(r->log, (Log{"277", "262"}));
}

// Two different changed attributes are enough to switch from a single delivery to a replay. The
// replay does not pick out the changed ones: only two were set here, yet all the replayed ids are
// told.
TEST_F(GenericReactor, SeveralDeferredScalarChangesEndInAReplayOfEveryAttribute) {
    Ptr<Q::QorConfig> c = configNew();
    GPtr g = giOf(c);
    Ptr<GenericRecorder> r = GenericRecorder::recorderNew(true);
    r->watch(g);
    c->cmdTimeoutIs(11.0);
    c->hasBoardMacIs(true);
    EXPECT_TRUE(r->log.empty());
    // The counter belongs to the loop and runs on across tests, so only the difference from this
    // reading means anything.
    std::uint64_t const redispatches = activity().redispatches();
    activity().runDeferred();
    // The replay is "*" followed by 16 ids. They are not contiguous: 272, 274 and 276 are not
    // among them.
    Log const replay = {"*",   "259", "260", "261", "262", "263", "264", "265", "266",
                        "267", "268", "269", "270", "271", "273", "275", "277"};
    EXPECT_EQ(r->log, replay);
    EXPECT_EQ(activity().redispatches() - redispatches, 17u);
    // One redispatch before each step of the replay: before the nondestructing
    // step (which tells nothing) and before each attribute.
    std::vector<std::uint64_t> at;
    for (std::uint64_t n : r->redispatchesAt)
        at.push_back(n - redispatches);
    // "*" is logged before any redispatch, hence 0. Redispatch 1 precedes the silent
    // nondestructing step, so no entry carries it. Then 259 is logged at 2, 260 at 3, and so on up
    // to 277 at 17, which accounts for all 17 redispatches.
    std::vector<std::uint64_t> expected = {0};
    for (std::uint64_t i = 2; i <= 17; ++i)
        expected.push_back(i);
    EXPECT_EQ(at, expected);
    // Nothing is left pending.
    r->log.clear();
    activity().runDeferred();
    EXPECT_TRUE(r->log.empty());
}

TEST_F(GenericReactor, SeveralDeferredStatusChangesReplayEveryStatusAttribute) {
    Ptr<Q::QorStatus> s = statusNew();
    GPtr g = giOf(s);
    Ptr<GenericRecorder> r = GenericRecorder::recorderNew(true);
    r->watch(g);
    s->cmdFailsInc(1);
    s->rngCapableIs(true);
    activity().runDeferred();
    // Here the ids are contiguous: 258 to 272 give 15 entries after the "*".
    Log replay = {"*"};
    for (int id = 258; id <= 272; ++id)
        replay.push_back(std::to_string(id));
    EXPECT_EQ(r->log, replay);
}

// Unlike scalars, collections are not replayed in full. After the opening "*", each changed
// collection gets one call by the usual rule: 258 had one change and keeps its key c0, while 259
// had two and is told without a key.
TEST_F(GenericReactor, DeferredChangesOfTwoCollectionsEndInANotificationAndEachChange) {
    Ptr<Q::CellConfig> cell = Q::cellConfigFactory("cell0");
    GPtr g = giOf(cell);
    Ptr<GenericRecorder> r = GenericRecorder::recorderNew(true);
    r->watch(g);
    cell->qorConfigIs("c0", nullptr);
    op(*g, 259, Op::opSet, nullptr, list(vandDescArgs("v0", nullptr)));
    op(*g, 259, Op::opSet, nullptr, list(vandDescArgs("v1", nullptr)));
    EXPECT_TRUE(r->log.empty());
    activity().runDeferred();
    EXPECT_EQ(r->log, (Log{"*", "258(c0)", "259"}));
}

// Deferral is decided per interface, not per entity. One change to the entity reaches rn during
// the set and rl only when the loop runs, because they watch two different interfaces.
TEST_F(GenericReactor, AnImmediateReactorIsToldAtOnceAlongsideADeferredInterface) {
    Ptr<Q::QorConfig> c = configNew();
    GPtr now = giOf(c);
    GPtr later = giOf(c);
    Ptr<GenericRecorder> rn = GenericRecorder::recorderNew(false);
    Ptr<GenericRecorder> rl = GenericRecorder::recorderNew(true);
    rn->watch(now);
    rl->watch(later);
    c->cmdTimeoutIs(1.0);
    EXPECT_EQ(rn->log, Log{"277"});
    EXPECT_TRUE(rl->log.empty());
    activity().runDeferred();
    EXPECT_EQ(rl->log, Log{"277"});
    // Once the deferred reactor leaves, its interface delivers at once again.
    rl->notifierIs(nullptr);
    Ptr<GenericRecorder> r2 = GenericRecorder::recorderNew(false);
    r2->watch(later);
    // No runDeferred() follows, so the entry in r2 can only come from delivery during the set.
    c->cmdTimeoutIs(2.0);
    EXPECT_EQ(r2->log, Log{"277"});
}

TEST_F(GenericReactor, AReactorMayLetItsInterfaceGoDuringAReplay) {
    Ptr<Q::QorConfig> c = configNew();
    std::size_t const base = reactorsOf(*c);
    Ptr<GenericRecorder> r = GenericRecorder::recorderNew(true);
    {
        // Once this block ends, the recorder is the only holder of the interface. The hook's
        // notifierIs(nullptr) therefore gives up the last reference while the interface is in the
        // middle of its replay.
        GPtr g = giOf(c);
        r->watch(g);
    }
    r->hook = [&] { r->notifierIs(nullptr); };
    c->cmdTimeoutIs(11.0);
    c->hasBoardMacIs(true);
    activity().runDeferred();
    // The replay stops after the call in which the reactor left; none of the attribute calls
    // follow.
    EXPECT_EQ(r->log, Log{"*"});
    EXPECT_EQ(reactorsOf(*c), base);
    // Only the test's own pointer is left, so the interface released mid-replay did not leak its
    // reference to the entity.
    EXPECT_EQ(c->references(), 1u);
}

TEST_F(GenericReactor, AReactorMayReleaseInterfacesDuringAnImmediateChange) {
    Ptr<Q::QorConfig> c = configNew();
    std::size_t const base = reactorsOf(*c);
    Ptr<GenericRecorder> r1 = GenericRecorder::recorderNew();
    Ptr<GenericRecorder> r2 = GenericRecorder::recorderNew();
    {
        GPtr g1 = giOf(c);
        GPtr g2 = giOf(c);
        r1->watch(g1);
        r2->watch(g2);
    }
    // The first reactor to hear of the change lets both interfaces go.
    auto releaseBoth = [&] {
        r1->notifierIs(nullptr);
        r2->notifierIs(nullptr);
    };
    r1->hook = releaseBoth;
    r2->hook = releaseBoth;
    c->cmdTimeoutIs(12.0);
    // The sum is checked, not each log, so the test does not depend on the order in which the list
    // is walked. One recorder hears of the change and the other must not be called after its
    // release.
    EXPECT_EQ(r1->log.size() + r2->log.size(), 1u);
    EXPECT_EQ(reactorsOf(*c), base);
    c->cmdTimeoutIs(13.0);
    EXPECT_EQ(r1->log.size() + r2->log.size(), 1u);
    EXPECT_EQ(c->references(), 1u);
}

// --- adapters in the entity's reactor list -------------------------------------------

TEST_F(GenericReactor, EachInterfaceHasOneAdapterInTheEntitysList) {
    Ptr<Q::QorConfig> c = configNew();
    std::size_t const base = reactorsOf(*c);
    GPtr g1 = giOf(c);
    EXPECT_EQ(reactorsOf(*c), base + 1);
    GPtr g2 = giOf(c, true);
    // A const interface and a clone each bring an adapter of their own; none of the three shares
    // one. Each adapter leaves as soon as its interface is released.
    GPtr g3 = g1->clone();
    EXPECT_EQ(reactorsOf(*c), base + 3);
    g2 = nullptr;
    g3 = nullptr;
    EXPECT_EQ(reactorsOf(*c), base + 1);
    g1 = nullptr;
    EXPECT_EQ(reactorsOf(*c), base);
    EXPECT_EQ(c->references(), 1u) << "the interfaces gave up their references";
}

// An interface without a generic reactor keeps its adapter in the list,
// but the adapter wants no calls, so a change that only it watches runs no
// notification loop; the first generic reactor changes that, and the last
// one to leave changes it back.
TEST_F(GenericReactor, AnAdapterWantsCallsOnlyWhileItsInterfaceHasReactors) {
    Ptr<Q::QorConfig> c = configNew();
    auto const& list = Q::QorConfig::notifieeListOf(*c);
    std::uint32_t const base = list.callable();
    GPtr g = giOf(c);
    EXPECT_EQ(list.callable(), base) << "no generic reactor yet";
    EXPECT_FALSE(c->hasNotifiees());
    c->rngBytesIs(100);

    Ptr<GenericRecorder> r1 = GenericRecorder::recorderNew();
    Ptr<GenericRecorder> r2 = GenericRecorder::recorderNew(true);
    r1->watch(g);
    EXPECT_EQ(list.callable(), base + 1);
    r2->watch(g);
    EXPECT_EQ(list.callable(), base + 1) << "one adapter, however many reactors";
    c->rngBytesIs(101);
    drainDeferred();
    EXPECT_EQ(r1->log, Log{"262"});
    EXPECT_EQ(r2->log, Log{"262"});

    r1->notifierIs(nullptr);
    EXPECT_EQ(list.callable(), base + 1) << "the deferred reactor is still there";
    r2->isRegisteredNotifieeIs(false);
    EXPECT_EQ(list.callable(), base);
    c->rngBytesIs(102);
    drainDeferred();
    EXPECT_EQ(r1->log, Log{"262"});
    EXPECT_EQ(r2->log, Log{"262"});

    // A clone starts without reactors; deactivating an interface that has
    // one takes its adapter, and its wish for calls, out of the list.
    r1->watch(g);
    GPtr h = g->clone();
    EXPECT_EQ(list.callable(), base + 1);
    g->hasNotificationActiveIs(false);
    EXPECT_EQ(list.callable(), base);
    g->hasNotificationActiveIs(true);
    EXPECT_EQ(list.callable(), base + 1);
    r1->notifierIs(nullptr);
    g = nullptr;
    h = nullptr;
    EXPECT_EQ(list.callable(), base);
    EXPECT_EQ(list.size(), reactorsOf(*c));
}

TEST_F(GenericReactor, AReleasedInterfaceLeavesTheListAndTellsNobody) {
    Ptr<Q::QorConfig> c = configNew();
    std::size_t const base = reactorsOf(*c);
    Ptr<GenericRecorder> weak = GenericRecorder::recorderNew();
    Ptr<GenericRecorder> strong = GenericRecorder::recorderNew();
    {
        GPtr g = giOf(c);
        weak->watch(g);
        // A weak reactor does not keep its interface alive. When g goes out of scope the interface
        // goes with it, its adapter leaves the list and the reactor's notifier becomes null.
        weak->isWeakReferenceIs(true);
        GPtr h = giOf(c);
        strong->watch(h);
    }
    // The strong reactor keeps its interface; the weak one does not.
    EXPECT_EQ(reactorsOf(*c), base + 1);
    EXPECT_EQ(weak->notifier(), nullptr);
    c->cmdTimeoutIs(3.0);
    EXPECT_TRUE(weak->log.empty());
    EXPECT_EQ(strong->log, Log{"277"});
    strong->notifierIs(nullptr);
    EXPECT_EQ(reactorsOf(*c), base);
    c->cmdTimeoutIs(4.0);
    EXPECT_EQ(strong->log, Log{"277"});
}

TEST_F(GenericReactor, AQueuedInterfaceReleasedBeforeDeliveryTellsNobody) {
    Ptr<Q::QorConfig> c = configNew();
    std::size_t const base = reactorsOf(*c);
    Ptr<GenericRecorder> r = GenericRecorder::recorderNew(true);
    {
        GPtr g = giOf(c);
        r->watch(g);
        c->cmdTimeoutIs(3.0);
        // The change is already queued at this point. The reactor leaves and the block then drops
        // the interface, so the loop later runs with a delivery whose target is gone.
        r->notifierIs(nullptr);
    }
    activity().runDeferred();
    EXPECT_TRUE(r->log.empty());
    EXPECT_EQ(reactorsOf(*c), base);
    c->cmdTimeoutIs(4.0);
    activity().runDeferred();
    EXPECT_TRUE(r->log.empty());
}

TEST_F(GenericReactor, DeactivatingAnInterfaceTakesItsAdapterOut) {
    Ptr<Q::QorConfig> c = configNew();
    std::size_t const base = reactorsOf(*c);
    GPtr g = giOf(c);
    Ptr<GenericRecorder> r = GenericRecorder::recorderNew();
    r->watch(g);
    ASSERT_EQ(reactorsOf(*c), base + 1);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        g->hasNotificationActiveIs(false);
        EXPECT_FALSE(g->hasNotificationActive());
        EXPECT_EQ(reactorsOf(*c), base);
        // The value differs in each round (20.0, then 21.0), so the set is a real change each time
        // and the empty log shows that delivery was off, not that nothing happened.
        c->cmdTimeoutIs(20.0 + round);
        EXPECT_TRUE(r->log.empty());
        g->hasNotificationActiveIs(true);
        EXPECT_TRUE(g->hasNotificationActive());
        EXPECT_EQ(reactorsOf(*c), base + 1);
        c->rngBytesIs(100u + static_cast<unsigned>(round));
        // Only 262 appears. The timeout change made while the interface was inactive is lost to
        // the reactor and is not made up for on reactivation.
        EXPECT_EQ(r->log, Log{"262"});
        r->log.clear();
    }
    // Twice the same state is one change.
    g->hasNotificationActiveIs(true);
    EXPECT_EQ(reactorsOf(*c), base + 1);
    g->hasNotificationActiveIs(false);
    // Activation is a state and not a count: after two deactivations, a single activation is
    // enough to bring the adapter back.
    g->hasNotificationActiveIs(false);
    EXPECT_EQ(reactorsOf(*c), base);
    g->hasNotificationActiveIs(true);
    EXPECT_EQ(reactorsOf(*c), base + 1);
}

TEST_F(GenericReactor, ZombieReactorsAreToldNothingUntilRevived) {
    Ptr<Q::QorConfig> c = configNew();
    std::size_t const base = reactorsOf(*c);
    GPtr g = giOf(c);
    Ptr<GenericRecorder> r = GenericRecorder::recorderNew();
    r->watch(g);
    // Zombifying takes the adapter out of the list, as deactivating does, but the recorder stays
    // attached and needs no new watch() after the revival.
    g->kelDoZombieReactors(true);
    EXPECT_EQ(reactorsOf(*c), base);
    c->cmdTimeoutIs(5.0);
    EXPECT_TRUE(r->log.empty());
    g->kelDoZombieReactors(false);
    EXPECT_EQ(reactorsOf(*c), base + 1);
    c->cmdTimeoutIs(6.0);
    // One entry, for 6.0 alone. The change to 5.0 made during the zombie phase is not delivered
    // afterwards.
    EXPECT_EQ(r->log, Log{"277"});
}

TEST_F(GenericReactor, AChangeQueuedBeforeZombifyingIsNotDeliveredToTheZombie) {
    // Scalar and collection changes are both tried, as their pending changes are delivered in
    // different ways.
    for (bool scalar : {true, false}) {
        SCOPED_TRACE(scalar ? "QorConfig" : "AllConfigDir");
        Ptr<Q::QorConfig> c = configNew();
        Ptr<Q::AllConfigDir> dir = Q::allConfigDirFactory("all");
        GPtr g = scalar ? giOf(c) : giOf(dir);
        Ptr<GenericRecorder> r = GenericRecorder::recorderNew(true);
        r->watch(g);
        if (scalar)
            c->cmdTimeoutIs(5.0);
        else
            dir->qorConfigIs(c);
        g->kelDoZombieReactors(true);
        activity().runDeferred();
        // front() is evaluated only if the expectation fails, which means the log has an entry to
        // show.
        EXPECT_TRUE(r->log.empty()) << r->log.front();
        g->kelDoZombieReactors(false);
        // Runs anything still queued after the revival, so that it is not carried into the next
        // round.
        activity().runDeferred();
    }
}

TEST_F(GenericReactor, AZombieRoundTripLeavesTheInterfaceAsItWas) {
    Ptr<Q::QorConfig> c = configNew();
    std::size_t const base = reactorsOf(*c);
    GPtr g = giOf(c);
    Ptr<GenericRecorder> r = GenericRecorder::recorderNew();
    r->watch(g);
    g->kelDoZombieReactors(true);
    g->kelDoZombieReactors(false);
    // Reviving must restore the active flag as well as the adapter. If the flag stayed false, the
    // deactivation below would be no change of state and would leave the adapter in the list.
    EXPECT_TRUE(g->hasNotificationActive()) << "revived, the interface is active again";
    // Deactivating it then takes its adapter out, as before the round trip.
    g->hasNotificationActiveIs(false);
    EXPECT_EQ(reactorsOf(*c), base);
    c->cmdTimeoutIs(7.0);
    EXPECT_TRUE(r->log.empty());
    g->hasNotificationActiveIs(true);
    EXPECT_EQ(reactorsOf(*c), base + 1);
}

TEST_F(GenericReactor, AReactorThatLeavesStopsDeferredDelivery) {
    Ptr<Q::QorConfig> c = configNew();
    GPtr g = giOf(c);
    {
        // The recorder leaves by being destroyed at the end of the block, without an explicit
        // notifierIs(nullptr). The interface must drop its deferred mode then too, or r would hear
        // nothing until the loop ran.
        Ptr<GenericRecorder> gone = GenericRecorder::recorderNew(true);
        gone->watch(g);
    }
    Ptr<GenericRecorder> r = GenericRecorder::recorderNew(false);
    r->watch(g);
    c->cmdTimeoutIs(8.0);
    EXPECT_EQ(r->log, Log{"277"}) << "no deferred reactor is left";
}

} // namespace
