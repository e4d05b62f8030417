// Kel/Activity: deferred delivery through kelOnAttribute and runDeferred,
// descriptor handlers and timers.
#include <Kel/Activity>

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Log = std::vector<std::string>;

// Writes down each callback it gets as a line in a log, so a test can compare what was delivered,
// and in which order, with a list of strings: "attr 5" for a single attribute, "all" for a merged
// notification, "exception 4" for a delivery that threw. Two notifiees given the same log show
// their relative order.
class Deferred : public Kel::PtrInterface::NotifieeConst {
  public:
    // With deferring false the deferredDelivery bit stays off, which gives
    // WithoutTheBitNothingIsDeferred a notifiee that kelOnAttribute must turn down.
    static Kel::Ptr<Deferred> deferredNew(Log* log, bool deferring = true) {
        Kel::Ptr<Deferred> d = new Deferred(log);
        if (deferring)
            d->kel_bitSetIs(Kel::NotifieeBitSet(Kel::NotifieeBitSet::deferredDelivery));
        return d;
    }

    // Lets a test act from inside a delivery: queue another notifiee, or throw. It runs after the
    // log entry is written, so a throwing hook still leaves its "attr" line.
    std::function<void(Kel::AttributeId)> onAttributeDo;

    void onAttribute(Kel::AttributeId id) override {
        log_->push_back("attr " + std::to_string(id));
        if (onAttributeDo)
            onAttributeDo(id);
    }
    void onNotification() override { log_->push_back("all"); }
    using Kel::PtrInterface::NotifieeConst::onNotificationException;
    // Reached when onAttribute throws during a deferred delivery; the id is that of the attribute
    // being delivered.
    void onNotificationException(Kel::AttributeId id) override {
        log_->push_back("exception " + std::to_string(id));
    }

  private:
    // The log is borrowed and must outlive the notifiee, including any time the notifiee spends in
    // an activity's queue after the test has dropped its own pointer.
    explicit Deferred(Log* log) : log_(log) {}
    Log* log_;
};

// Deferred delivery goes through the calling thread's activity; each test
// leaves it empty.
class Deferral : public ::testing::Test {
  protected:
    // kelOnAttribute takes no activity argument, so these tests look at the current one of their
    // thread, which they share with one another.
    Kel::ActivityConfig* act = Kel::ActivityConfig::current();
    Log log;

    // Delivers what a test left queued, such as the notifiee in PendingCountSaturates. A delivery
    // can queue further notifiees, hence the repetition; the limit of 10 turns an endless exchange
    // into a failure instead of a hang. The log is a member of the fixture, so these late
    // deliveries can still write to it.
    void TearDown() override {
        for (int i = 0; i < 10 && act->pendingNotifications(); ++i)
            act->runDeferred();
        EXPECT_EQ(act->pendingNotifications(), 0u);
    }
};

// Each case starts from a preset pending value, passes the ids through the gate and then checks
// the pending value and what one delivery makes of it. A single attribute, even repeated, stays
// itself; a second, different one turns the pending value into -1, and a return to the first does
// not undo that. The unkeyed preset ends as -2 and is not overwritten by the -1 of a merge.
TEST_F(Deferral, GateQueuesOnceAndMergesAttributes) {
    struct Case {
        char const* what;
        Kel::AttributeId preset;
        std::vector<Kel::AttributeId> ids;
        Kel::AttributeId pending;
        Log delivered;
    };
    Case const cases[] = {
        {"one", 0, {5}, 5, {"attr 5"}},
        {"same twice", 0, {5, 5}, 5, {"attr 5"}},
        {"two", 0, {5, 9}, -1, {"all"}},
        {"back to the first", 0, {5, 9, 5}, -1, {"all"}},
        {"everything, unkeyed",
         Kel::PtrInterface::NotifieeConst::pendingAllUnkeyed,
         {5, 9},
         -2,
         {"all"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        auto d = Deferred::deferredNew(&log);
        // Sets the pending value without queueing. In the unkeyed case the gate must therefore
        // queue a notifiee that already has something pending, so a nonzero pending value cannot
        // stand for being queued.
        d->pendingAttrIs(c.preset);
        std::uint8_t count = 0;
        for (Kel::AttributeId id : c.ids)
            EXPECT_TRUE(d->kelOnAttribute(id, &count));
        // The count goes up for each call, merged or not: ids 5, 9, 5 give 3 while the queue holds
        // one entry.
        EXPECT_EQ(count, c.ids.size());
        EXPECT_EQ(d->pendingAttr(), c.pending);
        EXPECT_TRUE(d->isQueued());
        EXPECT_EQ(act->pendingNotifications(), 1u) << "queued once";
        // One reference is d, the other the queue's; it keeps a notifiee alive until its delivery
        // and is given back by runDeferred, which brings the number down to 1 below.
        EXPECT_EQ(d->references(), 2u) << "the queue holds it";
        EXPECT_TRUE(log.empty()) << "nothing delivered yet";

        // The result counts notifiees, not attributes, so it is 1 even where three ids were
        // merged.
        EXPECT_EQ(act->runDeferred(), 1u);
        EXPECT_EQ(log, c.delivered);
        EXPECT_EQ(d->pendingAttr(), 0);
        EXPECT_FALSE(d->isQueued());
        EXPECT_EQ(d->references(), 1u);
    }
}

// The counter is one byte wide. From 253, four calls would wrap it to 1; it has to go 254, 255 and
// then stay at 255.
TEST_F(Deferral, PendingCountSaturates) {
    auto d = Deferred::deferredNew(&log);
    std::uint8_t count = 253;
    for (int i = 0; i < 4; ++i)
        d->kelOnAttribute(5, &count);
    EXPECT_EQ(count, 255);
    EXPECT_TRUE(d->kelOnAttribute(6, nullptr)) << "the count is optional";
    EXPECT_EQ(act->pendingNotifications(), 1u);
}

// A false return goes with no trace at all: count, pending value and queue stay as they were.
TEST_F(Deferral, WithoutTheBitNothingIsDeferred) {
    auto d = Deferred::deferredNew(&log, false);
    std::uint8_t count = 0;
    EXPECT_FALSE(d->kelOnAttribute(5, &count));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(d->pendingAttr(), 0);
    EXPECT_FALSE(d->isQueued());
    EXPECT_EQ(act->pendingNotifications(), 0u);

    // The notification bits are replaced as a whole; the state bits stay.
    Kel::NotifieeBitSet state;
    state.set(Kel::NotifieeBitSet::wasRegistered | Kel::NotifieeBitSet::readOnlyProxy);
    d->kel_bitSetIs(state);
    // Of the two bits set before, wasRegistered is state and survives, while readOnlyProxy is
    // replaced and so cleared. In the argument, suspended is state too and is not taken over,
    // which leaves deferredDelivery and wasRegistered.
    d->notificationFlagsIs(Kel::NotifieeBitSet(Kel::NotifieeBitSet::deferredDelivery |
                                               Kel::NotifieeBitSet::suspended));
    EXPECT_EQ(d->kel_bitSet().value(),
              Kel::NotifieeBitSet::deferredDelivery | Kel::NotifieeBitSet::wasRegistered);
    EXPECT_TRUE(d->kelOnAttribute(5, &count));
}

// During its own delivery a notifiee is not deferred again: the callbacks
// of the delivery go through. Another notifiee queued meanwhile waits for
// the next round.
TEST_F(Deferral, DeliveryRunsCallbacksAndLaterQueuesWait) {
    auto d = Deferred::deferredNew(&log);
    auto e = Deferred::deferredNew(&log);
    // Bounds the exchange between d and e. d delivers 1 and queues e with 2 (again becomes 1), e
    // delivers 2 and queues d with 3 (again becomes 0), and d delivers 3 and queues nothing.
    int again = 2;
    d->onAttributeDo = [&](Kel::AttributeId id) {
        EXPECT_TRUE(d->isDelivering());
        // If this call were deferred, d would stay queued with attribute 11 and the log and
        // pending value checked below would differ.
        EXPECT_FALSE(d->kelOnAttribute(id + 10, nullptr)) << "not deferred during delivery";
        if (again-- > 0)
            e->kelOnAttribute(id + 1, nullptr);
    };
    e->onAttributeDo = [&](Kel::AttributeId id) {
        if (again-- > 0)
            d->kelOnAttribute(id + 1, nullptr);
    };
    d->kelOnAttribute(1, nullptr);
    EXPECT_EQ(act->runDeferred(), 1u);
    EXPECT_FALSE(d->isDelivering());
    EXPECT_EQ(log, (Log{"attr 1"}));
    EXPECT_EQ(d->pendingAttr(), 0);
    EXPECT_EQ(act->pendingNotifications(), 1u);
    // runOnce delivers e, whose callback queues d again; that new entry is why the result is true
    // although no descriptor or timer is set.
    EXPECT_TRUE(act->runOnce(0)) << "still something to deliver";
    EXPECT_EQ(log, (Log{"attr 1", "attr 2"}));
    EXPECT_FALSE(act->runOnce(0)) << "nothing left to wait for";
    EXPECT_EQ(log, (Log{"attr 1", "attr 2", "attr 3"}));
    // The hooks refer to locals of this test. Should something still be queued after a failed
    // check, TearDown would deliver it once those locals are gone, so the hooks are removed first.
    d->onAttributeDo = nullptr;
    e->onAttributeDo = nullptr;
}

// The exception must not leave runDeferred, nor keep good, queued after bad, from its delivery in
// the same call.
TEST_F(Deferral, ThrowingDeliveryIsReportedToTheNotifiee) {
    auto bad = Deferred::deferredNew(&log);
    auto good = Deferred::deferredNew(&log);
    bad->onAttributeDo = [](Kel::AttributeId) { throw std::runtime_error("boom"); };
    bad->kelOnAttribute(4, nullptr);
    good->kelOnAttribute(8, nullptr);
    EXPECT_NO_THROW(act->runDeferred());
    EXPECT_EQ(log, (Log{"attr 4", "exception 4", "attr 8"}));
}

// Uses an activity of its own, destroyed at the end of the inner block, and queues into it
// directly, since kelOnAttribute names no activity.
TEST(Activity, DestroyedActivityReleasesItsQueueUndelivered) {
    Log log;
    auto d = Deferred::deferredNew(&log);
    {
        Kel::ActivityConfig act;
        // Gives the notifiee something to deliver, so that the empty log at the end shows the
        // delivery was dropped rather than that there was none.
        d->pendingAttrIs(3);
        act.notificationEnq(d);
        EXPECT_TRUE(d->isQueued());
        EXPECT_EQ(d->references(), 2u);
    }
    EXPECT_FALSE(d->isQueued());
    EXPECT_EQ(d->references(), 1u);
    EXPECT_TRUE(log.empty());
}

// --- descriptors -------------------------------------------------------------------

class Pipe {
  public:
    // The pipe is left in blocking mode, which matters to get().
    Pipe() { EXPECT_EQ(::pipe(fd_), 0); }
    ~Pipe() {
        ::close(fd_[0]);
        ::close(fd_[1]);
    }
    int rd() const { return fd_[0]; }
    void put(char c) const { EXPECT_EQ(::write(fd_[1], &c, 1), 1); }
    // Blocks on an empty pipe, so call it where a byte is known to be there. Handlers use it to
    // take the byte that made them ready; left unread, it would make the level-triggered
    // descriptor ready again in the next round.
    char get() const {
        char c = 0;
        EXPECT_EQ(::read(fd_[0], &c, 1), 1);
        return c;
    }

  private:
    int fd_[2] = {-1, -1};
};

TEST(Activity, ReadableDescriptorCallsItsHandler) {
    Kel::ActivityConfig act;
    Pipe p;
    Log got;
    act.fdReactorIs(p.rd(), POLLIN, [&](int fd, short revents) {
        EXPECT_EQ(fd, p.rd());
        EXPECT_TRUE(revents & POLLIN);
        got.push_back(std::string("first ") + p.get());
    });
    // True means that something is still registered to wait for, not that a handler ran.
    EXPECT_TRUE(act.runOnce(0));
    EXPECT_TRUE(got.empty()) << "nothing written yet";

    p.put('a');
    EXPECT_TRUE(act.runOnce(5000));
    EXPECT_EQ(got, (Log{"first a"}));

    // Setting a handler again replaces it.
    act.fdReactorIs(p.rd(), POLLIN,
                    [&](int, short) { got.push_back(std::string("second ") + p.get()); });
    EXPECT_EQ(act.fdReactors(), 1u);
    p.put('b');
    act.runOnce(5000);
    EXPECT_EQ(got, (Log{"first a", "second b"}));

    act.fdReactorDel(p.rd());
    p.put('c');
    EXPECT_FALSE(act.runOnce(0)) << "nothing left to wait for";
    EXPECT_EQ(got.size(), 2u);
}

TEST(Activity, HandlerRemovedByAnEarlierHandlerIsNotCalled) {
    Kel::ActivityConfig act;
    Pipe p1, p2;
    // Ready descriptors are served in ascending order of number, and which pipe has the lower one
    // is not fixed. Sorting them makes the removing handler the first to run; hi is registered
    // first, so order of registration would give the opposite result.
    Pipe const& lo = p1.rd() < p2.rd() ? p1 : p2;
    Pipe const& hi = p1.rd() < p2.rd() ? p2 : p1;
    int hiCalls = 0, loCalls = 0;
    act.fdReactorIs(hi.rd(), POLLIN, [&](int, short) { ++hiCalls; });
    act.fdReactorIs(lo.rd(), POLLIN, [&](int, short) {
        ++loCalls;
        lo.get();
        act.fdReactorDel(hi.rd());
    });
    // Both pipes are ready before the round starts, so hi's event has been collected with lo's
    // when lo's handler removes it.
    lo.put('x');
    hi.put('y');
    act.runOnce(5000);
    EXPECT_EQ(loCalls, 1);
    EXPECT_EQ(hiCalls, 0);
}

TEST(Activity, RedispatchServesReadyDescriptorsButNotFromAHandler) {
    Kel::ActivityConfig act;
    Pipe p;
    int calls = 0;
    act.fdReactorIs(p.rd(), POLLIN, [&](int, short) {
        ++calls;
        act.redispatch(); // the byte is still there: serving again would recurse
    });
    p.put('x');
    act.runOnce(5000);
    EXPECT_EQ(calls, 1);
    // The call made inside the handler is counted although it served nothing.
    EXPECT_EQ(act.redispatches(), 1u);

    act.redispatch(); // not from a handler: serves without waiting
    EXPECT_EQ(calls, 2);
    p.get();
}

// Many descriptors, most of them idle; handlers that remove, add and
// replace descriptors while the round runs.
class ManyPipes : public ::testing::Test {
  protected:
    // Each pipe takes two descriptors, so the process must be allowed more than 2000 open ones.
    static constexpr int count = 1000;
    Kel::ActivityConfig act;
    std::vector<std::unique_ptr<Pipe>> pipes;
    // Counts by index into pipes, not by descriptor number. The parentheses matter: a braced
    // {count, 0} would make a vector of two elements.
    std::vector<int> calls = std::vector<int>(count, 0);

    void SetUp() override {
        for (int i = 0; i < count; ++i) {
            pipes.push_back(std::make_unique<Pipe>());
            watch(i);
        }
        ASSERT_EQ(act.fdReactors(), static_cast<std::size_t>(count));
    }
    // Calling it again for the same pipe replaces the handler. The byte is read and counted before
    // also runs, so also may remove or replace this very registration without leaving the pipe
    // ready.
    void watch(int i, std::function<void()> also = {}) {
        act.fdReactorIs(pipes[i]->rd(), POLLIN, [this, i, also](int fd, short revents) {
            EXPECT_EQ(fd, pipes[i]->rd());
            EXPECT_TRUE(revents & POLLIN);
            ++calls[i];
            pipes[i]->get();
            if (also)
                also();
        });
    }
    // Lists the indices in ascending order, one entry per call, so pipe 3 served twice would
    // appear as 3, 3. The order of service is not shown, and a comparison does not depend on how
    // descriptor numbers were given out.
    std::vector<int> called() const {
        std::vector<int> r;
        for (int i = 0; i < count; ++i)
            for (int n = 0; n < calls[i]; ++n)
                r.push_back(i);
        return r;
    }
};

TEST_F(ManyPipes, OnlyReadyDescriptorsAreServed) {
    pipes[3]->put('a');
    pipes[999]->put('b');
    pipes[500]->put('c');
    EXPECT_TRUE(act.runOnce(5000));
    EXPECT_EQ(called(), (std::vector<int>{3, 500, 999}));
    EXPECT_TRUE(act.runOnce(0));
    EXPECT_EQ(called().size(), 3u) << "level-triggered, but all bytes were read";
}

TEST_F(ManyPipes, HandlersRemoveAndAddDescriptorsDuringTheRound) {
    // Descriptors are served in ascending order, so the pipe with the
    // lowest read end acts first.
    std::vector<int> order(count);
    for (int i = 0; i < count; ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return pipes[a]->rd() < pipes[b]->rd(); });
    // From here on, first to fourth name pipes by their place in the order of service, not by
    // their index in pipes.
    int first = order[0], second = order[1], third = order[2], fourth = order[3];

    // first removes second and itself, and registers fourth anew with a
    // handler that must not see this round's event of the old registration.
    int fresh = 0;
    watch(first, [&] {
        // The byte in second's pipe is never read. The pipe stays readable, so the removal alone
        // is what keeps its handler from running.
        act.fdReactorDel(pipes[second]->rd());
        act.fdReactorDel(pipes[first]->rd());
        act.fdReactorDel(pipes[fourth]->rd());
        act.fdReactorIs(pipes[fourth]->rd(), POLLIN, [&](int, short) {
            ++fresh;
            pipes[fourth]->get();
        });
    });
    // third replaces its own handler while it runs.
    int replaced = 0;
    // calls[third] counts the old handler and replaced the new one, so the two stay apart: one
    // call in this round to the old, and a later byte to the new.
    watch(third, [&] {
        act.fdReactorIs(pipes[third]->rd(), POLLIN, [&](int, short) {
            ++replaced;
            pipes[third]->get();
        });
    });
    for (int i : {first, second, third, fourth})
        pipes[i]->put('x');
    act.runOnce(5000);
    EXPECT_EQ(calls[first], 1);
    EXPECT_EQ(calls[second], 0) << "removed by an earlier handler";
    EXPECT_EQ(calls[third], 1);
    EXPECT_EQ(calls[fourth], 0) << "the event belonged to the removed registration";
    EXPECT_EQ(fresh, 0);
    // first and second are gone; fourth was removed and registered again, so 1000 becomes 998.
    EXPECT_EQ(act.fdReactors(), static_cast<std::size_t>(count - 2));

    pipes[third]->put('y');
    // The byte written to fourth before the first round is still unread, so the new registration
    // finds its pipe ready without another write. The loop is bounded so that a lost registration
    // fails the check instead of hanging.
    for (int i = 0; i < 3 && fresh == 0; ++i)
        act.runOnce(5000);
    EXPECT_EQ(fresh, 1) << "the new registration is served from the next round";
    act.runOnce(0);
    EXPECT_EQ(replaced, 1);
    EXPECT_EQ(calls[third], 1);

    pipes[first]->put('z');
    act.runOnce(0);
    EXPECT_EQ(calls[first], 1) << "removed itself";
    // The read succeeds because nobody was called to take the byte; had a handler consumed it,
    // this would block.
    pipes[first]->get();
}

TEST(Activity, InterestChangesAndHangUpIsReported) {
    Kel::ActivityConfig act;
    int fd[2];
    ASSERT_EQ(::pipe(fd), 0);
    std::vector<short> wr, rd;
    act.fdReactorIs(fd[1], POLLIN, [&](int, short r) { wr.push_back(r); });
    act.fdReactorIs(fd[0], 0, [&](int, short r) { rd.push_back(r); });
    act.runOnce(0);
    EXPECT_TRUE(wr.empty()) << "a write end is never readable";

    // An empty pipe has room, so the write end is ready at once and would be again in each round,
    // which is why its interest is set to 0 before the next step.
    act.fdEventsIs(fd[1], POLLOUT);
    act.runOnce(5000);
    ASSERT_EQ(wr.size(), 1u);
    EXPECT_EQ(wr[0], POLLOUT);

    act.fdEventsIs(fd[1], 0);
    act.fdEventsIs(fd[0], POLLIN);
    act.fdEventsIs(12345, POLLIN); // not registered: ignored
    act.runOnce(0);
    EXPECT_EQ(wr.size(), 1u);
    EXPECT_TRUE(rd.empty());

    // Removed from the activity before it is closed. Closing the last write end is what makes the
    // read end report a hang-up.
    act.fdReactorDel(fd[1]);
    ::close(fd[1]);
    act.runOnce(5000);
    ASSERT_EQ(rd.size(), 1u);
    EXPECT_TRUE(rd[0] & POLLHUP) << rd[0];
    act.fdReactorDel(fd[0]);
    ::close(fd[0]);
}

// epoll refuses regular files, such as the one tmpfile gives, and -1 is no descriptor. A refused
// registration must leave no entry behind, hence the count of 0.
TEST(Activity, DescriptorsEpollCannotWatchAreRefused) {
    Kel::ActivityConfig act;
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_THROW(act.fdReactorIs(::fileno(f), POLLIN, [](int, short) {}), Kel::RangeException);
    EXPECT_THROW(act.fdReactorIs(-1, POLLIN, [](int, short) {}), Kel::RangeException);
    EXPECT_EQ(act.fdReactors(), 0u);
    std::fclose(f);
}

// A descriptor closed without fdReactorDel, its number then reused.
TEST(Activity, ReusedDescriptorNumberIsWatchedAgain) {
    Kel::ActivityConfig act;
    int fd[2];
    ASSERT_EQ(::pipe(fd), 0);
    act.fdReactorIs(fd[0], POLLIN, [](int, short) {});
    ::close(fd[0]);
    ::close(fd[1]);
    // pipe takes the lowest free numbers, so the read end gets the number just closed. The kernel
    // drops a closed descriptor from its epoll set by itself while the activity still has its old
    // record; registering again must add the descriptor anew, not merely change that record.
    Pipe p;
    int calls = 0;
    act.fdReactorIs(p.rd(), POLLIN, [&](int, short) {
        ++calls;
        p.get();
    });
    p.put('x');
    act.runOnce(5000);
    EXPECT_EQ(calls, 1);
}

// --- timers ------------------------------------------------------------------------

TEST(Activity, DueTimersFireInOrderOnce) {
    Kel::ActivityConfig act;
    Log fired;
    // One time for t1 and t2 makes them tie. t3 counts its zero delay from a later reading of the
    // clock, so it cannot come before t1.
    auto now = Kel::ActivityConfig::Clock::now();
    act.timerIs(now, [&] { fired.push_back("t1"); });
    auto t2 = act.timerIs(now, [&] { fired.push_back("t2"); });
    act.timerIs(Kel::ActivityConfig::Clock::duration::zero(), [&] { fired.push_back("t3"); });
    auto later = act.timerIs(std::chrono::hours(1), [&] { fired.push_back("later"); });
    act.timerDel(t2);
    EXPECT_NE(t2, later);

    EXPECT_TRUE(act.runOnce(5000)) << "the later timer is still waiting";
    EXPECT_EQ(fired, (Log{"t1", "t3"}));
    act.runOnce(0);
    EXPECT_EQ(fired.size(), 2u) << "fired once";

    act.timerDel(later);
    EXPECT_FALSE(act.runOnce(0));
    EXPECT_EQ(fired.size(), 2u);
}

TEST(Activity, DeletedTimerNeverFires) {
    Kel::ActivityConfig act;
    bool fired = false;
    auto id = act.timerIs(Kel::ActivityConfig::Clock::duration::zero(), [&] { fired = true; });
    act.timerDel(id);
    // Also shows that an id which was never given out is harmless to delete.
    act.timerDel(id + 100); // unknown: ignored
    EXPECT_FALSE(act.runOnce(0));
    EXPECT_FALSE(fired);
}

TEST(Activity, TimersFireByTimeThenBySetting) {
    Kel::ActivityConfig act;
    using std::chrono::milliseconds;
    // A base in the past makes all the timers due at once, so a single round that does not wait
    // fires them and only their order is tested.
    auto base = Kel::ActivityConfig::Clock::now() - std::chrono::seconds(1);
    std::vector<int> fired;
    std::vector<Kel::ActivityConfig::TimerId> ids;
    // Due times 9, 8, ..., 0 ms after base, each twice.
    for (int i = 0; i < 20; ++i)
        ids.push_back(act.timerIs(base + milliseconds(9 - i / 2), [&fired, i] { fired.push_back(i); }));
    // Takes one timer out of each of three pairs. Timers 18 and 19 are due at 0 ms, so with 19
    // gone 18 fires first, alone; 16 and 17, due at 1 ms, follow in the order they were set, and
    // so on up to 0 and 1 at 9 ms.
    for (int i : {4, 11, 19})
        act.timerDel(ids[i]);
    EXPECT_EQ(act.timers(), 17u);
    act.runOnce(0);
    EXPECT_EQ(fired, (std::vector<int>{18, 16, 17, 14, 15, 12, 13, 10, 8, 9, 6, 7, 5, 2, 3, 0, 1}));
    EXPECT_EQ(act.timers(), 0u);
}

// If the new timer fired in the same round, a timer that sets itself again with no delay would
// keep that round from ending.
TEST(Activity, TimerSetByATimerWaitsForTheNextRound) {
    Kel::ActivityConfig act;
    int first = 0, second = 0;
    act.timerIs(Kel::ActivityConfig::Clock::duration::zero(), [&] {
        ++first;
        act.timerIs(Kel::ActivityConfig::Clock::duration::zero(), [&] { ++second; });
    });
    act.runOnce(0);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    act.runOnce(0);
    EXPECT_EQ(second, 1);
}

TEST(Activity, OldTimerIdLeavesTheNextTimerOfItsSlotAlone) {
    Kel::ActivityConfig act;
    bool fired = false;
    auto old = act.timerIs(std::chrono::hours(1), [] {});
    act.timerDel(old);
    // May take the slot that old has just freed. The ids must differ even so, or the second
    // timerDel(old) would remove this timer.
    auto next = act.timerIs(Kel::ActivityConfig::Clock::duration::zero(), [&] { fired = true; });
    EXPECT_NE(old, next);
    act.timerDel(old);
    act.runOnce(0);
    EXPECT_TRUE(fired);
}

// A repeating timer fires once per round at most, goes on until deleted
// (here by its own handler), and frees its slot then.
TEST(Activity, RepeatingTimerFiresUntilItsHandlerDeletesIt) {
    Kel::ActivityConfig act;
    int fired = 0;
    // Declared ahead of the timer because the handler needs the id that periodicTimerIs returns.
    // The handler first runs inside runOnce, when the id has been stored.
    Kel::ActivityConfig::TimerId id = 0;
    id = act.periodicTimerIs(std::chrono::milliseconds(1), [&] {
        if (++fired == 3)
            act.timerDel(id);
    });
    EXPECT_EQ(act.timers(), 1u);
    for (int round = 0; round < 1000 && act.timers() != 0; ++round)
        act.runOnce(100);
    EXPECT_EQ(fired, 3);
    EXPECT_EQ(act.timers(), 0u);
    EXPECT_FALSE(act.runOnce(0));
    act.timerDel(id); // gone already: ignored
}

// Ticks missed while the loop did not run (a stopped process) are not made
// up for in a burst: the timer fires once, and its next tick is a period
// or less away.
TEST(Activity, RepeatingTimerSkipsTheTicksItMissed) {
    Kel::ActivityConfig act;
    using std::chrono::milliseconds;
    int fired = 0;
    auto id = act.periodicTimerIs(milliseconds(20), [&] { ++fired; });
    std::this_thread::sleep_for(milliseconds(300)); // fifteen ticks missed
    // The timer is long overdue, so it fires in a round that does not wait: one call stands for
    // all fifteen ticks.
    act.runOnce(0);
    EXPECT_EQ(fired, 1);
    // A burst would fire again in each of these rounds.
    for (int round = 0; round < 5; ++round)
        act.runOnce(0);
    // One more is allowed, since the next tick may fall due while the five short rounds run.
    EXPECT_LE(fired, 2);
    // And it goes on at its rate.
    int before = fired;
    // At most one tick fires per round, so the loop stops at exactly two more.
    for (int round = 0; round < 100 && fired < before + 2; ++round)
        act.runOnce(200);
    EXPECT_EQ(fired, before + 2);
    act.timerDel(id);
}

// A handler that deletes its repeating timer and sets another, which may
// take the same slot, leaves the new one alone.
TEST(Activity, RepeatingTimerReplacedByItsHandlerLeavesTheNewOneAlone) {
    Kel::ActivityConfig act;
    int first = 0, second = 0;
    Kel::ActivityConfig::TimerId id = 0;
    id = act.periodicTimerIs(std::chrono::milliseconds(1), [&] {
        ++first;
        // The handler is still running for the deleted timer. When it returns, the loop must
        // neither set that timer again nor free the slot, which may by then belong to the timer
        // set on the next line.
        act.timerDel(id);
        act.timerIs(Kel::ActivityConfig::Clock::duration::zero(), [&] { ++second; });
    });
    for (int round = 0; round < 1000 && second == 0; ++round)
        act.runOnce(100);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(act.timers(), 0u);
}

// Deleting and setting many timers keeps the heap small: deleted entries
// are dropped when they outnumber the live ones.
TEST(Activity, ManyDeletedTimersAreForgotten) {
    Kel::ActivityConfig act;
    int fired = 0;
    // Due after all the timers deleted below, so their entries would come before it in the heap.
    auto keep = act.timerIs(std::chrono::hours(2), [&] { ++fired; });
    for (int i = 0; i < 100000; ++i)
        act.timerDel(act.timerIs(std::chrono::hours(1), [&] { ++fired; }));
    // Live timers are what counts here: 100000 deleted ones leave 1. Nor may deleted entries pass
    // for something to wait for, as the false from runOnce below shows.
    EXPECT_EQ(act.timers(), 1u);
    act.timerDel(keep);
    EXPECT_FALSE(act.runOnce(0));
    EXPECT_EQ(fired, 0);
}

// --- posted tasks ----------------------------------------------------------------

class Task : public Kel::ActivityConfig::Task {
  public:
    // Looked up when the task runs, so a test may set it after posting. runs goes up even if it is
    // empty.
    std::function<void()> run;
    int runs = 0;
    void handleTask() override {
        ++runs;
        if (run)
            run();
    }
};

TEST(Activity, PostedTaskRunsOnceBeforeTheWait) {
    Kel::ActivityConfig act;
    Pipe p;
    Task t, gone;
    act.fdReactorIs(p.rd(), POLLIN, [&](int, short) { p.get(); });
    act.taskIs(&t);
    // Posting a task that is already posted adds nothing, so tasks() is 1 after gone is deleted
    // and t runs once.
    act.taskIs(&t);
    act.taskIs(&gone);
    act.taskDel(&gone);
    EXPECT_TRUE(t.isPosted());
    EXPECT_FALSE(gone.isPosted());
    EXPECT_EQ(act.tasks(), 1u);
    // The task writes the byte the round then waits for: it ran first.
    t.run = [&] { p.put('x'); };
    // If the task ran after the wait, the pipe would stay empty and the round would last its full
    // 5 seconds; the limit of 4 tells the two cases apart.
    auto start = std::chrono::steady_clock::now();
    act.runOnce(5000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(t.runs, 1);
    EXPECT_EQ(gone.runs, 0);
    EXPECT_FALSE(t.isPosted());
    EXPECT_EQ(act.tasks(), 0u);
}

TEST(Activity, TaskPostedByAHandlerRunsAtTheEndOfItsRound) {
    Kel::ActivityConfig act;
    Pipe p;
    Task t, second, dropped;
    std::vector<std::string> log;
    act.fdReactorIs(p.rd(), POLLIN, [&](int, short) {
        p.get();
        log.push_back("handler");
        act.taskIs(&t);
    });
    t.run = [&] {
        log.push_back("task");
        act.taskDel(&dropped); // posted with it, deleted before its turn
        act.taskIs(&second);   // posted while tasks run: the next call
    };
    dropped.run = [&] { log.push_back("dropped"); };
    second.run = [&] { log.push_back("second"); };
    p.put('x');
    // Nothing is posted when this round begins, so the handler comes first and t runs at its end.
    // dropped is not posted yet, and deleting it does nothing here.
    act.runOnce(5000);
    EXPECT_EQ(log, (std::vector<std::string>{"handler", "task"}));
    EXPECT_EQ(act.tasks(), 1u) << "second waits";

    // The queue now holds second, t and dropped, in that order.
    act.taskIs(&t);
    act.taskIs(&dropped);
    act.runOnce(0);
    // Before the wait: second, then t, which drops dropped and posts second
    // again; it runs at the end of the round.
    EXPECT_EQ(log, (std::vector<std::string>{"handler", "task", "second", "task", "second"}));
    EXPECT_FALSE(dropped.isPosted());
    EXPECT_EQ(dropped.runs, 0);
    EXPECT_EQ(act.tasks(), 0u);
}

// The task outlives the activity. It must not go on claiming to be posted in a queue that no
// longer exists.
TEST(Activity, DestroyedActivityUnpostsItsTasks) {
    Task t;
    {
        Kel::ActivityConfig act;
        act.taskIs(&t);
    }
    EXPECT_FALSE(t.isPosted());
}

} // namespace
