// Kel/Notifiee: the order rule of a notifier's list, registration and
// notifier changes, weak notifiees, and the notification loop.
#include <Kel/Notifiee>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A minimal notifier: a name, its list of notifiees and one notification.
class Src : public Kel::PtrInterface {
  public:
    // Only declared here, because List needs the name; the definition has to wait until Src is
    // complete, since its base template takes Src itself.
    class NotifieeConst;
    using List = Kel::ListRaw<NotifieeConst>;

    static Kel::Ptr<Src> srcNew(Kel::Name n) { return new Src(std::move(n)); }
    Kel::Name const& name() const { return name_; }
    // Takes a const Src yet hands out a list that can be changed, which compiles only because
    // notifiees_ is mutable.
    static List& notifieeListOf(Src const& s) { return s.notifiees_; }
    List const& notifiees() const { return notifiees_; }

    // The id does not reach onValue(); it comes back in onNotificationException() when a callback
    // throws, so valueIs(7) with a throwing "R2" logs "R2!7".
    void valueIs(Kel::AttributeId id);

  protected:
    explicit Src(Kel::Name n) : name_(std::move(n)) {}
    ~Src() override;

  private:
    Kel::Name name_;
    mutable List notifiees_;
};

class Src::NotifieeConst
    : public Kel::TypedNotifiee<Src, Src::NotifieeConst, Kel::PtrInterface::NotifieeConst> {
  public:
    virtual void onValue() {}
};

// A registered notifiee that is not weak holds a reference and so keeps Src alive. The ones still
// listed here are therefore weak, and they must forget their notifier before the list goes, or
// their notifier() would dangle.
Src::~Src() {
    notifiees_.detachAll([](NotifieeConst* n) { n->notifierGone(); });
}

void Src::valueIs(Kel::AttributeId id) {
    if (notifiees_.empty())
        return;
    Kel::notifyAll(notifiees_, id, [](NotifieeConst& n) { n.onValue(); });
}

// Has no list of notifiees and is unrelated to Src, so it can serve as a notifier of the wrong
// type.
class Other : public Kel::PtrInterface {};

using Log = std::vector<std::string>;

// Writes each call it gets into a log shared with the other reactors, so that one vector shows the
// order of calls across all of them. The hooks let a test throw, change the list or release
// reactors from inside a callback.
class Reactor : public Src::NotifieeConst {
  public:
    static Kel::Ptr<Reactor> reactorNew(std::string tag, Log* log, bool adapter = false) {
        return new Reactor(std::move(tag), log, adapter);
    }

    std::string const tag;
    std::function<void()> onValueDo;
    std::function<void()> onExceptionDo;
    Kel::PtrInterface* reactor = nullptr; // stands in for kelRawReactor() when set
    // Counts destructions. The int must outlive the reactor, so the tests declare it before their
    // Ptrs.
    int* destroyed = nullptr;

    // Logs before it runs the hook, so a callback that throws or releases something still leaves
    // its tag.
    void onValue() override {
        log_->push_back(tag);
        if (onValueDo)
            onValueDo();
    }
    using Src::NotifieeConst::onNotificationException;
    // Writes the tag, "!" and the id, for example "R2!7", which keeps a report apart from a plain
    // call. An exception from the hook is passed on to the notification loop.
    void onNotificationException(Kel::AttributeId id) override {
        log_->push_back(tag + "!" + std::to_string(id));
        if (onExceptionDo)
            onExceptionDo();
    }
    bool isStreamAdapter() const override { return adapter_; }
    Kel::PtrInterface* kelRawReactor() const override {
        return reactor ? reactor : Src::NotifieeConst::kelRawReactor();
    }

  protected:
    Reactor(std::string t, Log* log, bool adapter)
        : tag(std::move(t)), log_(log), adapter_(adapter) {}
    ~Reactor() override {
        if (destroyed)
            ++*destroyed;
    }

  private:
    Log* log_;
    bool adapter_;
};

// Walks from head to tail until next() gives null. The cast holds because the tests put nothing
// but Reactors into these lists.
Log order(Src const& s) {
    Log r;
    for (auto* n = s.notifiees().head(); n; n = Src::List::next(n)) {
        r.push_back(static_cast<Reactor*>(n)->tag);
    }
    return r;
}

// The reactors are locals of the test bodies, so they are released before the fixture's log and
// src go.
class Notification : public ::testing::Test {
  protected:
    Kel::Ptr<Src> src = Src::srcNew("src");
    Log log;

    // Registers first and sets the notifier second, so the reactor enters the list in
    // notifierIs(). Each attached reactor adds one reference to src: with three of them
    // src->references() is 4, one being the fixture's own.
    Kel::Ptr<Reactor> attached(std::string tag, bool adapter = false) {
        Kel::Ptr<Reactor> r = Reactor::reactorNew(std::move(tag), &log, adapter);
        r->isRegisteredNotifieeIs(true);
        r->notifierIs(src);
        return r;
    }
};

// --- the list ------------------------------------------------------------------

TEST_F(Notification, StreamAdaptersGoToTheHeadOthersToTheTail) {
    auto r1 = attached("R1");
    auto r2 = attached("R2");
    EXPECT_EQ(order(*src), (Log{"R1", "R2"}));
    auto a = attached("A", true);
    EXPECT_EQ(order(*src), (Log{"A", "R1", "R2"}));
    // Each adapter goes to the very front, so adapters stand in reverse order of arrival: B before
    // A.
    auto b = attached("B", true);
    EXPECT_EQ(order(*src), (Log{"B", "A", "R1", "R2"}));
    auto r3 = attached("R3");
    EXPECT_EQ(order(*src), (Log{"B", "A", "R1", "R2", "R3"}));
    EXPECT_EQ(src->notifiees().tail(), r3.ptr());
    EXPECT_EQ(src->notifiees().size(), 5u);

    // What counts is the reactor: a notifiee acting for a stream adapter
    // goes to the head as well.
    auto adapter = Reactor::reactorNew("adapter", &log, true);
    auto c = Reactor::reactorNew("C", &log);
    // Set before C joins, as its place is chosen on joining. C's own isStreamAdapter() is false,
    // and "adapter" itself is not registered, so C alone appears in the list.
    c->reactor = adapter.ptr();
    c->isRegisteredNotifieeIs(true);
    c->notifierIs(src);
    EXPECT_EQ(order(*src), (Log{"C", "B", "A", "R1", "R2", "R3"}));

    // Leaving and coming back follows the rule again.
    r1->isRegisteredNotifieeIs(false);
    EXPECT_EQ(order(*src), (Log{"C", "B", "A", "R2", "R3"}));
    EXPECT_EQ(r1->notifier(), src.ptr()) << "still watching";
    r1->isRegisteredNotifieeIs(true);
    EXPECT_EQ(order(*src), (Log{"C", "B", "A", "R2", "R3", "R1"}));
    // A stood third and comes back first, just as R1 left the middle and came back at the tail:
    // the old place is not remembered.
    a->isRegisteredNotifieeIs(false);
    a->isRegisteredNotifieeIs(true);
    EXPECT_EQ(order(*src), (Log{"A", "C", "B", "R2", "R3", "R1"}));
    EXPECT_EQ(src->notifiees().tail(), r1.ptr());
}

TEST_F(Notification, RegistrationWaitsForTheNotifier) {
    auto r = Reactor::reactorNew("R", &log);
    r->isRegisteredNotifieeIs(true);
    EXPECT_TRUE(r->isRegisteredNotifiee());
    EXPECT_TRUE(src->notifiees().empty());
    // Registration alone takes no reference; the second one comes with notifierIs() below.
    EXPECT_EQ(src->references(), 1u);
    r->notifierIs(src);
    EXPECT_EQ(order(*src), (Log{"R"}));
    EXPECT_EQ(src->references(), 2u);
    EXPECT_EQ(r->name().str(), "src");
}

TEST_F(Notification, SameNotifierAgainChangesNothing) {
    auto r1 = attached("R1");
    auto r2 = attached("R2");
    auto r3 = attached("R3");
    // Comparing the version as well as the order also catches a removal and insertion that happens
    // to restore the same order.
    std::uint32_t const v = src->notifiees().version();
    r1->notifierIs(src);
    r2->isRegisteredNotifieeIs(true);
    EXPECT_EQ(order(*src), (Log{"R1", "R2", "R3"}));
    EXPECT_EQ(src->notifiees().version(), v);
    EXPECT_EQ(src->references(), 4u);
}

TEST_F(Notification, ChangingTheNotifier) {
    auto r1 = attached("R1");
    auto r2 = attached("R2");
    Kel::Ptr<Src> src2 = Src::srcNew("src2");
    // The reactor stays registered through the change, so it moves from one list to the other and
    // its reference moves along: each Src ends with its own Ptr plus one reactor, 2.
    r1->notifierIs(src2);
    EXPECT_EQ(order(*src), (Log{"R2"}));
    EXPECT_EQ(order(*src2), (Log{"R1"}));
    EXPECT_EQ(src->references(), 2u);
    EXPECT_EQ(src2->references(), 2u);

    // A notifier of another type is no notifier of this kind: detached.
    Kel::Ptr<Other> other = new Other();
    // The old notifier is let go although the new one is refused, and no reference is taken on the
    // refused one, whose count stays 1.
    r2->notifierIs(other);
    EXPECT_EQ(r2->notifier(), nullptr);
    EXPECT_TRUE(src->notifiees().empty());
    EXPECT_EQ(src->references(), 1u);
    EXPECT_EQ(other->references(), 1u);
    EXPECT_EQ(r2->name().str(), "");

    r1->notifierIs(nullptr);
    EXPECT_TRUE(src2->notifiees().empty());
    EXPECT_EQ(src2->references(), 1u);

    // The last reference on the old notifier may be the notifiee's.
    Src* raw = src2.ptr();
    r1->notifierIs(src2);
    // From here R1 holds the one reference that keeps the second Src alive, so raw is still valid
    // for the check below.
    src2 = nullptr;
    EXPECT_EQ(raw->references(), 1u);
    // This drops that last reference, so the old Src is destroyed in the course of the change and
    // raw must not be used afterwards.
    r1->notifierIs(src);
    EXPECT_EQ(order(*src), (Log{"R1"}));
}

TEST_F(Notification, DestroyedNotifieeLeavesTheList) {
    int destroyed = 0;
    auto r1 = attached("R1");
    auto r2 = attached("R2");
    auto r3 = attached("R3");
    r2->destroyed = &destroyed;
    // Drops the only reference, as the list holds none on its members. The dying reactor takes
    // itself out of the middle, then R3 does the same at the tail, which must fall back to R1.
    r2 = nullptr;
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(order(*src), (Log{"R1", "R3"}));
    EXPECT_EQ(src->notifiees().tail(), r3.ptr());
    r3 = nullptr;
    EXPECT_EQ(src->notifiees().tail(), r1.ptr());
    EXPECT_EQ(src->references(), 2u);
}

TEST_F(Notification, WeakNotifieeHoldsNoReference) {
    auto r = Reactor::reactorNew("W", &log);
    r->isWeakReferenceIs(true);
    r->isRegisteredNotifieeIs(true);
    r->notifierIs(src);
    EXPECT_EQ(src->references(), 1u);
    EXPECT_EQ(order(*src), (Log{"W"}));
    // Switching while attached adjusts the count at once, 1 to 2 and back to 1, and leaves the
    // reactor in the list.
    r->isWeakReferenceIs(false);
    EXPECT_EQ(src->references(), 2u);
    r->isWeakReferenceIs(true);
    EXPECT_EQ(src->references(), 1u);

    src->valueIs(1);
    EXPECT_EQ(log, (Log{"W"}));

    // The notifier may go first; it detaches the weak notifiee.
    src = nullptr;
    // The fixture's Ptr was the last reference, so Src is already destroyed here, and its
    // destructor has cleared this pointer.
    EXPECT_EQ(r->notifier(), nullptr);
    // Released after its notifier, the reactor must not reach for the list that is gone.
    r = nullptr;
}

// --- the loop ----------------------------------------------------------------------

TEST_F(Notification, ThrowingCallbackIsReportedAndTheLoopGoesOn) {
    struct Case {
        char const* what;
        std::function<void()> doThrow;
    };
    // One exception of the library, one of the standard library and one that is no exception class
    // at all, so a handler for std::exception alone would not do.
    Case const cases[] = {
        {"Kel range", [] { Kel::throwRangeException("bad"); }},
        {"std", [] { throw std::runtime_error("bad"); }},
        {"int", [] { throw 5; }},
    };
    auto r1 = attached("R1");
    auto r2 = attached("R2");
    auto r3 = attached("R3");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        r2->onValueDo = c.doThrow;
        EXPECT_NO_THROW(src->valueIs(7));
        // R2 logs its tag before it throws, and its report comes at once, before R3 gets its turn.
        EXPECT_EQ(log, (Log{"R1", "R2", "R2!7", "R3"}));
    }
    EXPECT_EQ(r2->references(), 1u) << "the snapshot let go";
}

// Each callback runs under a guard that expects anything, nested in the
// caller's; the report of a callback's exception runs outside that guard,
// whether or not the list changed during the loop.
TEST_F(Notification, EachCallbackRunsUnderAGuardAndItsReportOutsideIt) {
    for (bool changes : {false, true}) {
        SCOPED_TRACE(changes ? "the list changes during the loop" : "the list stays as it is");
        std::vector<int> depths;
        auto inCallback = [&] {
            depths.push_back(Kel::Expect::depth());
            EXPECT_TRUE(Kel::Expect::expecting(Kel::ExceptionIds::range));
        };
        auto r1 = attached("R1");
        auto r2 = attached("R2");
        auto r3 = attached("R3");
        r1->onValueDo = [&] {
            inCallback();
            // R2 leaves the list before its turn but is still referenced by its Ptr, so it is
            // called all the same. A notifiee that has been released, in contrast, is skipped.
            if (changes)
                r2->isRegisteredNotifieeIs(false);
        };
        r2->onValueDo = [&] {
            inCallback();
            throw std::runtime_error("bad");
        };
        r2->onExceptionDo = [&] {
            // Pushed as a negative number to tell a report from a callback in the same vector.
            depths.push_back(-Kel::Expect::depth());
            EXPECT_FALSE(Kel::Expect::expecting(Kel::ExceptionIds::range));
        };
        r3->onValueDo = inCallback;
        {
            // This guard makes depth 1 and expects another id than range. Callbacks therefore see
            // depth 2 with range expected, and R2's report sees depth 1 without it, which gives 2,
            // 2, -1, 2.
            Kel::Expect outer(Kel::ExceptionIds::internal);
            src->valueIs(2);
            EXPECT_EQ(Kel::Expect::depth(), 1);
        }
        EXPECT_EQ(Kel::Expect::depth(), 0);
        EXPECT_EQ(depths, (std::vector<int>{2, 2, -1, 2}));
        EXPECT_EQ(log, (Log{"R1", "R2", "R2!2", "R3"}));
        log.clear();
        r1->isRegisteredNotifieeIs(false);
        r2->isRegisteredNotifieeIs(false);
        r3->isRegisteredNotifieeIs(false);
    }
}

TEST_F(Notification, ExceptionFromTheReportLeavesTheLoop) {
    auto r1 = attached("R1");
    auto r2 = attached("R2");
    r1->onValueDo = [] { throw std::runtime_error("callback"); };
    r1->onExceptionDo = [] { throw std::logic_error("report"); };
    // The exception from the report replaces the callback's and passes out of valueIs(), so R2 is
    // not called. The counts of 1 below show that the loop gave back its references on this way
    // out too.
    EXPECT_THROW(src->valueIs(3), std::logic_error);
    EXPECT_EQ(log, (Log{"R1", "R1!3"}));
    EXPECT_EQ(r1->references(), 1u);
    EXPECT_EQ(r2->references(), 1u);
}

TEST_F(Notification, NotifieesRegisteredDuringTheLoopWaitForTheNext) {
    auto r1 = attached("R1");
    auto r2 = attached("R2");
    Kel::Ptr<Reactor> late, lateAdapter;
    r1->onValueDo = [&] {
        // Attaches on the first run only; the second notification would otherwise add two more.
        if (late)
            return;
        late = attached("late");
        lateAdapter = attached("lateA", true);
    };
    src->valueIs(1);
    EXPECT_EQ(log, (Log{"R1", "R2"}));
    log.clear();
    src->valueIs(1);
    // Now both are called at their places in the list: the adapter ahead of R1, the other after
    // R2.
    EXPECT_EQ(log, (Log{"lateA", "R1", "R2", "late"}));
}

TEST_F(Notification, NotifieeReleasedByAnEarlierCallbackIsSkipped) {
    int destroyed = 0;
    auto r1 = attached("R1");
    auto r2 = attached("R2");
    auto r3 = attached("R3");
    auto r4 = attached("R4");
    r2->destroyed = &destroyed;
    r3->destroyed = &destroyed;
    // R2 goes while the list is still as the loop found it, R3 when R2 has already left it. Both
    // must be skipped, and R4 behind them must still be reached.
    r1->onValueDo = [&] {
        r2 = nullptr;
        r3 = nullptr;
    };
    src->valueIs(1);
    EXPECT_EQ(log, (Log{"R1", "R4"}));
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(order(*src), (Log{"R1", "R4"}));

    // A notifiee may also let itself go during its own callback.
    log.clear();
    r1->destroyed = &destroyed;
    // R1 was already called when it lets go, so it is logged once, and it is gone when valueIs()
    // returns.
    r1->onValueDo = [&] { r1 = nullptr; };
    src->valueIs(1);
    EXPECT_EQ(log, (Log{"R1", "R4"}));
    EXPECT_EQ(destroyed, 3);
    EXPECT_EQ(order(*src), (Log{"R4"}));
}

TEST_F(Notification, SnapshotsLargerThanTheirInlineStorage) {
    std::vector<Kel::Ptr<Reactor>> rs;
    Log all;
    for (int i = 0; i < 20; ++i) {
        rs.push_back(attached("R" + std::to_string(i)));
        all.push_back(rs.back()->tag);
    }
    src->valueIs(1);
    EXPECT_EQ(log, all);

    {
        // The inline storage holds 2 while the list has 20 members, so the snapshot has to move
        // beyond it.
        Kel::SnapshotIterator<Src::NotifieeConst, 2> snap(src->notifiees());
        EXPECT_EQ(snap.size(), 20u);
        // The snapshot keeps its members when the list changes: from then on
        // it holds a reference on each one it has not reached.
        rs[1]->isRegisteredNotifieeIs(false);
        // One reference is the vector's and one the snapshot's. R1 counts too, although it has
        // just left the list.
        for (auto const& r : rs)
            EXPECT_EQ(r->references(), 2u);
        Log walked;
        for (int i = 0; i < 5; ++i) {
            walked.push_back(static_cast<Reactor*>(snap.current())->tag);
            // Gives back the current member's reference and moves on. After five drops R0 is at 1
            // again, while R10, not yet reached, stays at 2.
            snap.drop();
        }
        EXPECT_EQ(walked, (Log{"R0", "R1", "R2", "R3", "R4"}));
        EXPECT_EQ(rs[0]->references(), 1u);
        EXPECT_EQ(rs[10]->references(), 2u);
    } // the rest is let go unwalked
    // The snapshot's destructor must also release the fifteen members it did not walk.
    for (auto const& r : rs)
        EXPECT_EQ(r->references(), 1u);
}

} // namespace
