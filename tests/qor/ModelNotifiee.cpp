// Reactors of the chip model: the order in which a change is told, failing
// reactors, reactors released or added while a change is being told, the
// registration protocol and weak reactors.
#include "ModelFixtures.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ModelTest;
using Hardware::Qor::QorConfig;
using Hardware::Qor::QorStatus;

// Each test gets a new chip configuration and an empty log. The recorders are locals of the test
// bodies, so they are gone before the log they write to.
class Loop : public ::testing::Test {
protected:
    Ptr<QorConfig> c = new QorConfig("chip0", nullptr);
    Log log;

    // Sets adapter before watch(), because the entity places adapters and ordinary reactors
    // differently when they register. The caller has to keep the returned Ptr, or the reactor
    // leaves again at once.
    Ptr<ConfigRecorder> attached(std::string tag, bool adapter = false) {
        Ptr<ConfigRecorder> r = ConfigRecorder::recorderNew(&log, std::move(tag));
        r->adapter = adapter;
        r->watch(c);
        return r;
    }
};

// Ordinary reactors are told in the order they registered, adapters ahead of them with the newest
// first. R1, R2, A gives A, R1, R2; adding B puts it before A; adding R3 puts it at the end.
TEST_F(Loop, StreamAdaptersAreToldFirstLatestFirst) {
    auto r1 = attached("R1");
    auto r2 = attached("R2");
    auto a = attached("A", true);
    c->rngBytesIs(65);
    EXPECT_EQ(log, (Log{"A:RngBytes", "R1:RngBytes", "R2:RngBytes"}));

    log.clear();
    auto b = attached("B", true);
    // Uses a value other than the 65 stored above, so there is a change to tell.
    c->rngBytesIs(66);
    EXPECT_EQ(log, (Log{"B:RngBytes", "A:RngBytes", "R1:RngBytes", "R2:RngBytes"}));

    log.clear();
    auto r3 = attached("R3");
    c->cmdTimeoutIs(1.0);
    EXPECT_EQ(log, (Log{"B:CmdTimeout", "A:CmdTimeout", "R1:CmdTimeout", "R2:CmdTimeout",
                        "R3:CmdTimeout"}));
}

// The failing reactor hears of it with the attribute's identifier; the
// change stands and the others are still told.
TEST_F(Loop, AThrowingReactorIsToldAndTheLoopGoesOn) {
    auto r1 = attached("R1");
    auto r2 = attached("R2");
    // The recorder has already written its callback entry when this throws, so the log shows the
    // callback first and the exception entry after it.
    r1->hook = [] { throw std::runtime_error("reactor failed"); };

    Ptr<Fru::Gpo> gpo = Fru::Gpo::gpoNew("gpo0");
    // One change to try: the callback's log text, the identifier expected in the exception entry,
    // the mutation, and a check that the entity holds the new value.
    struct Row {
        char const* callback;
        int id;
        std::function<void()> change;
        std::function<bool()> holdsNew;
    };
    // The chip's own identifiers are written as plain numbers, so renumbering the attributes makes
    // this test fail. The rows share one entity, and each sets a different attribute so that each
    // makes a real change.
    std::vector<Row> const rows = {
        {"RngBytes", 262, [&] { c->rngBytesIs(65); }, [&] { return c->rngBytes() == 65; }},
        {"Reset", 259, [&] { c->resetIs(gpo); }, [&] { return c->reset() == gpo; }},
        {"HasBoardMac", 261, [&] { c->hasBoardMacIs(true); }, [&] { return c->hasBoardMac(); }},
        {"CmdTimeout", 277, [&] { c->cmdTimeoutIs(1.5); }, [&] { return c->cmdTimeout() == 1.5; }},
        {"IsNondestructing", Kel::Entity::isNondestructingId,
         [&] { c->isNondestructingIs(true); }, [&] { return c->isNondestructing(); }},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.callback);
        log.clear();
        // The reactor's exception must be caught inside the loop and not reach the code that
        // called the mutator.
        EXPECT_NO_THROW(row.change());
        EXPECT_TRUE(row.holdsNew());
        std::string const cb = row.callback;
        // For the first row this is "R1:RngBytes", "R1:exception(262)", "R2:RngBytes": the handler
        // runs straight after the failure, before the next reactor is told.
        EXPECT_EQ(log, (Log{"R1:" + cb, "R1:exception(" + std::to_string(row.id) + ")",
                            "R2:" + cb}));
    }
    // R1 still has its throwing hook here, so this change takes the exception path once more; its
    // entries are not checked.
    c->isNondestructingIs(false);
    r1->hook = nullptr;
    // The one reference is the local r1 itself. A reference kept after an exception would show up
    // here as a higher count.
    EXPECT_EQ(r1->references(), 1u) << "the loop keeps no reference";
    EXPECT_EQ(r2->references(), 1u);
}

// An exception from a callback is caught and handed to the reactor's handler, but one from the
// handler itself ends the loop and reaches the caller. The two exceptions have unrelated types, so
// EXPECT_THROW shows which of them came out.
TEST_F(Loop, AThrowingExceptionHandlerLeavesTheMutator) {
    auto r1 = attached("R1");
    auto r2 = attached("R2");
    r1->hook = [] { throw std::runtime_error("reactor failed"); };
    r1->exceptionHook = [](Kel::AttributeId) { throw std::logic_error("handler failed"); };

    EXPECT_THROW(c->rngBytesIs(65), std::logic_error);
    EXPECT_EQ(c->rngBytes(), 65u) << "the value stays stored";
    EXPECT_EQ(log, (Log{"R1:RngBytes", "R1:exception(262)"})) << "R2 is not told";
    EXPECT_EQ(r1->references(), 1u) << "the loop released its references";
    EXPECT_EQ(r2->references(), 1u);
    EXPECT_EQ(c->notifiees().size(), 2u);

    // Nothing is left behind: the next change is told as usual.
    r1->hook = nullptr;
    // The throwing exceptionHook is still installed, but it is not reached once the callback no
    // longer fails.
    log.clear();
    c->rngBytesIs(66);
    EXPECT_EQ(log, (Log{"R1:RngBytes", "R2:RngBytes"}));
}

// R1's hook drops R3, which is then skipped although it was registered when the change began. R2
// drops itself during its own callback, and the loop still finds its way to R4. That leaves three
// entries in the log and two reactors in the list.
TEST_F(Loop, AReactorReleasedByAnEarlierOneIsNotTold) {
    auto r1 = attached("R1");
    auto r2 = attached("R2");
    auto r3 = attached("R3");
    auto r4 = attached("R4");
    int destroyed = 0;
    r2->destroyed = &destroyed;
    r3->destroyed = &destroyed;
    r1->hook = [&] {
        r3 = nullptr; // a later one: skipped
    };
    r2->hook = [&] {
        r2 = nullptr; // itself, while being told: it finishes
    };

    c->rngBytesIs(65);
    EXPECT_EQ(log, (Log{"R1:RngBytes", "R2:RngBytes", "R4:RngBytes"}));
    EXPECT_EQ(destroyed, 2) << "both went once the loop let them go";
    EXPECT_EQ(c->notifiees().size(), 2u);
    EXPECT_EQ(c->references(), 3u) << "the entity, R1 and R4";

    log.clear();
    // R1's hook runs again, but r3 is already null, so this time it releases nothing.
    c->rngBytesIs(66);
    EXPECT_EQ(log, (Log{"R1:RngBytes", "R4:RngBytes"}));
}

// Releasing the reactor right after the current one: the skip happens
// before anything else runs.
TEST_F(Loop, ReleasingTheLastReactorsEndsTheLoop) {
    auto r1 = attached("R1");
    auto r2 = attached("R2");
    auto r3 = attached("R3");
    // After this hook no reactor is left behind R1. The loop has to notice that and stop, not go
    // on to the R2 it would have told next.
    r1->hook = [&] {
        r2 = nullptr;
        r3 = nullptr;
    };
    c->rngBytesIs(65);
    EXPECT_EQ(log, Log{"R1:RngBytes"});
    EXPECT_EQ(c->notifiees().size(), 1u);
}

TEST_F(Loop, AReactorRegisteredDuringTheLoopIsToldNextTime) {
    auto r1 = attached("R1");
    auto r2 = attached("R2");
    // Declared outside the hook so that the new reactors outlive it; a local Ptr inside the hook
    // would detach them as soon as it returned.
    Ptr<ConfigRecorder> late;
    Ptr<ConfigRecorder> lateAdapter;
    r1->hook = [&] {
        // The hook runs at the second change too. Without this guard it would replace both
        // reactors in the middle of that loop.
        if (late) return;
        late = attached("late");
        lateAdapter = attached("lateA", true);
    };
    c->rngBytesIs(65);
    // The late reactor stands behind R2 in the list, where the running loop could have reached it,
    // yet it is not told of the change during which it registered.
    EXPECT_EQ(log, (Log{"R1:RngBytes", "R2:RngBytes"}));

    log.clear();
    c->rngBytesIs(66);
    EXPECT_EQ(log, (Log{"lateA:RngBytes", "R1:RngBytes", "R2:RngBytes", "late:RngBytes"}));
}

// --- registration ---------------------------------------------------------

TEST(ModelRegistration, RegisterThenWatch) {
    Ptr<QorConfig> c = new QorConfig("chip0", nullptr);
    Log log;
    Ptr<ConfigRecorder> r = ConfigRecorder::recorderNew(&log);
    // A reactor takes its name from its notifier, so the name is empty until one is set.
    EXPECT_EQ(r->name().str(), "");

    r->isRegisteredNotifieeIs(true);
    EXPECT_TRUE(r->isRegisteredNotifiee());
    EXPECT_TRUE(c->notifiees().empty()) << "no notifier yet: no list changes";
    EXPECT_EQ(c->references(), 1u);

    r->notifierIs(c);
    EXPECT_EQ(r->notifier(), c.ptr());
    EXPECT_EQ(c->notifiees().head(), r.ptr());
    EXPECT_EQ(c->notifiees().size(), 1u);
    EXPECT_EQ(c->references(), 2u) << "a reactor holds its entity";
    EXPECT_EQ(r->name().str(), "chip0");

    // The version catches what the size would miss: taking the reactor off the list and putting it
    // back leaves the size at 1.
    std::uint32_t const version = c->notifiees().version();
    r->notifierIs(c);
    r->isRegisteredNotifieeIs(true);
    EXPECT_EQ(c->notifiees().version(), version) << "the same entity again changes nothing";
    EXPECT_EQ(c->notifiees().size(), 1u);
    EXPECT_EQ(c->references(), 2u);

    c->rngBytesIs(65);
    EXPECT_EQ(log, Log{"RngBytes"});

    // Unregistered, it keeps watching but hears nothing.
    r->isRegisteredNotifieeIs(false);
    // Clearing the flag takes the reactor off the list but leaves its notifier alone. The log
    // therefore stays at the one entry made before.
    EXPECT_TRUE(c->notifiees().empty());
    EXPECT_EQ(r->notifier(), c.ptr());
    c->rngBytesIs(66);
    EXPECT_EQ(log.size(), 1u);
}

// The two steps may come in either order. A reactor is on the list while it has both a notifier
// and the flag, and the change to 65, made in between, is not told later.
TEST(ModelRegistration, WatchThenRegister) {
    Ptr<QorConfig> c = new QorConfig("chip0", nullptr);
    Log log;
    Ptr<ConfigRecorder> r = ConfigRecorder::recorderNew(&log);
    r->notifierIs(c);
    EXPECT_TRUE(c->notifiees().empty());
    c->rngBytesIs(65);
    EXPECT_TRUE(log.empty());
    r->isRegisteredNotifieeIs(true);
    EXPECT_EQ(c->notifiees().size(), 1u);
    c->rngBytesIs(66);
    EXPECT_EQ(log, Log{"RngBytes"});
}

// The status has the same name as the configuration, so it is the type that counts. The call
// compiles because notifierIs() takes the common base, and the mismatch, found at run time, leaves
// the reactor without a notifier.
TEST(ModelRegistration, AnEntityOfAnotherTypeDetaches) {
    Ptr<QorConfig> c = new QorConfig("chip0", nullptr);
    Ptr<QorStatus> s = new QorStatus("chip0");
    Log log;
    auto r = watching<ConfigRecorder>(c, &log);
    auto other = watching<ConfigRecorder>(c, &log, "other");

    r->notifierIs(s);
    EXPECT_EQ(r->notifier(), nullptr);
    EXPECT_EQ(r->name().str(), "");
    EXPECT_EQ(c->notifiees().size(), 1u);
    EXPECT_EQ(c->notifiees().head(), other.ptr());
    EXPECT_EQ(c->references(), 2u) << "only the other reactor holds it now";
    EXPECT_EQ(s->references(), 1u) << "nothing taken on the status";
    EXPECT_TRUE(s->notifiees().empty());

    c->rngBytesIs(65);
    EXPECT_EQ(log, Log{"other:RngBytes"});
    EXPECT_TRUE(r->isRegisteredNotifiee()) << "still registered, waiting for a notifier";
    // The flag was kept, so setting a fitting notifier is enough to put the reactor back on the
    // list.
    r->notifierIs(c);
    EXPECT_EQ(c->notifiees().size(), 2u);
}

TEST(ModelRegistration, ADestroyedReactorLeavesTheList) {
    Ptr<QorConfig> c = new QorConfig("chip0", nullptr);
    Log log;
    auto r1 = watching<ConfigRecorder>(c, &log, "R1");
    auto r2 = watching<ConfigRecorder>(c, &log, "R2");
    auto r3 = watching<ConfigRecorder>(c, &log, "R3");
    // This was the last reference to R2, so the reactor is destroyed here. It stood in the middle,
    // which tests that R1 and R3 stay linked in their order.
    r2 = nullptr;
    EXPECT_EQ(c->notifiees().size(), 2u);
    // One reference from the local c and one from each of the two reactors left.
    EXPECT_EQ(c->references(), 3u);
    c->rngBytesIs(65);
    EXPECT_EQ(log, (Log{"R1:RngBytes", "R3:RngBytes"}));
    r1 = nullptr;
    r3 = nullptr;
    EXPECT_TRUE(c->notifiees().empty());
    EXPECT_EQ(c->references(), 1u);
}

TEST(ModelRegistration, AWeakReactorOutlivesItsEntity) {
    Ptr<QorConfig> c = new QorConfig("chip0", nullptr);
    Log log;
    Ptr<ConfigRecorder> r = ConfigRecorder::recorderNew(&log);
    // Set before watch(), so no reference is taken when the notifier is set and the count stays at
    // 1.
    r->isWeakReferenceIs(true);
    r->watch(c);
    EXPECT_EQ(c->references(), 1u) << "a weak reactor holds nothing";
    c->rngBytesIs(65);
    EXPECT_EQ(log, Log{"RngBytes"});

    // Switching the flag with a notifier set takes or gives up the reference.
    r->isWeakReferenceIs(false);
    EXPECT_EQ(c->references(), 2u);
    r->isWeakReferenceIs(true);
    EXPECT_EQ(c->references(), 1u);

    int destroyed = 0;
    r->destroyed = &destroyed;
    // The reactor is weak, so this is the last reference and the entity is destroyed. On its way
    // out it must clear the reactor's notifier, or the reactor would keep a pointer to freed
    // memory.
    c = nullptr;
    EXPECT_EQ(r->notifier(), nullptr);
    EXPECT_EQ(r->name().str(), "");
    EXPECT_EQ(destroyed, 0);

    // It can watch another entity, and goes without touching the old one.
    Ptr<QorConfig> c2 = new QorConfig("chip1", nullptr);
    // The registered flag survived the entity's end, so the notifier alone attaches the reactor
    // here.
    r->notifierIs(c2);
    EXPECT_EQ(c2->notifiees().size(), 1u);
    c2->rngBytesIs(65);
    EXPECT_EQ(log, (Log{"RngBytes", "RngBytes"}));
    // A weak reactor has no reference to give back, but it must still take itself off the list of
    // the entity it watches.
    r = nullptr;
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(c2->notifiees().empty());
}

} // namespace
