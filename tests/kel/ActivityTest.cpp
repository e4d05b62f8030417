// Kel/Activity: deferred delivery through kelOnAttribute and runDeferred,
// descriptor handlers and timers.
#include <Kel/Activity>

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Log = std::vector<std::string>;

class Deferred : public Kel::PtrInterface::NotifieeConst {
  public:
    static Kel::Ptr<Deferred> deferredNew(Log* log, bool deferring = true) {
        Kel::Ptr<Deferred> d = new Deferred(log);
        if (deferring)
            d->kel_bitSetIs(Kel::NotifieeBitSet(Kel::NotifieeBitSet::deferredDelivery));
        return d;
    }

    std::function<void(Kel::AttributeId)> onAttributeDo;

    void onAttribute(Kel::AttributeId id) override {
        log_->push_back("attr " + std::to_string(id));
        if (onAttributeDo)
            onAttributeDo(id);
    }
    void onNotification() override { log_->push_back("all"); }
    using Kel::PtrInterface::NotifieeConst::onNotificationException;
    void onNotificationException(Kel::AttributeId id) override {
        log_->push_back("exception " + std::to_string(id));
    }

  private:
    explicit Deferred(Log* log) : log_(log) {}
    Log* log_;
};

// Deferred delivery goes through the calling thread's activity; each test
// leaves it empty.
class Deferral : public ::testing::Test {
  protected:
    Kel::ActivityConfig* act = Kel::ActivityConfig::current();
    Log log;

    void TearDown() override {
        for (int i = 0; i < 10 && act->pendingNotifications(); ++i)
            act->runDeferred();
        EXPECT_EQ(act->pendingNotifications(), 0u);
    }
};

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
        d->kelPendingAttrIs(c.preset);
        std::uint8_t count = 0;
        for (Kel::AttributeId id : c.ids)
            EXPECT_TRUE(d->kelOnAttribute(id, &count));
        EXPECT_EQ(count, c.ids.size());
        EXPECT_EQ(d->kelPendingAttr(), c.pending);
        EXPECT_TRUE(d->kelIsQueued());
        EXPECT_EQ(act->pendingNotifications(), 1u) << "queued once";
        EXPECT_EQ(d->references(), 2u) << "the queue holds it";
        EXPECT_TRUE(log.empty()) << "nothing delivered yet";

        EXPECT_EQ(act->runDeferred(), 1u);
        EXPECT_EQ(log, c.delivered);
        EXPECT_EQ(d->kelPendingAttr(), 0);
        EXPECT_FALSE(d->kelIsQueued());
        EXPECT_EQ(d->references(), 1u);
    }
}

TEST_F(Deferral, PendingCountSaturates) {
    auto d = Deferred::deferredNew(&log);
    std::uint8_t count = 253;
    for (int i = 0; i < 4; ++i)
        d->kelOnAttribute(5, &count);
    EXPECT_EQ(count, 255);
    EXPECT_TRUE(d->kelOnAttribute(6, nullptr)) << "the count is optional";
    EXPECT_EQ(act->pendingNotifications(), 1u);
}

TEST_F(Deferral, WithoutTheBitNothingIsDeferred) {
    auto d = Deferred::deferredNew(&log, false);
    std::uint8_t count = 0;
    EXPECT_FALSE(d->kelOnAttribute(5, &count));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(d->kelPendingAttr(), 0);
    EXPECT_FALSE(d->kelIsQueued());
    EXPECT_EQ(act->pendingNotifications(), 0u);

    // The notification bits are replaced as a whole; the state bits stay.
    Kel::NotifieeBitSet state;
    state.set(Kel::NotifieeBitSet::wasRegistered | Kel::NotifieeBitSet::readOnlyProxy);
    d->kel_bitSetIs(state);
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
    int again = 2;
    d->onAttributeDo = [&](Kel::AttributeId id) {
        EXPECT_TRUE(d->kelIsDelivering());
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
    EXPECT_FALSE(d->kelIsDelivering());
    EXPECT_EQ(log, (Log{"attr 1"}));
    EXPECT_EQ(d->kelPendingAttr(), 0);
    EXPECT_EQ(act->pendingNotifications(), 1u);
    EXPECT_TRUE(act->runOnce(0)) << "still something to deliver";
    EXPECT_EQ(log, (Log{"attr 1", "attr 2"}));
    EXPECT_FALSE(act->runOnce(0)) << "nothing left to wait for";
    EXPECT_EQ(log, (Log{"attr 1", "attr 2", "attr 3"}));
    d->onAttributeDo = nullptr;
    e->onAttributeDo = nullptr;
}

TEST_F(Deferral, ThrowingDeliveryIsReportedToTheNotifiee) {
    auto bad = Deferred::deferredNew(&log);
    auto good = Deferred::deferredNew(&log);
    bad->onAttributeDo = [](Kel::AttributeId) { throw std::runtime_error("boom"); };
    bad->kelOnAttribute(4, nullptr);
    good->kelOnAttribute(8, nullptr);
    EXPECT_NO_THROW(act->runDeferred());
    EXPECT_EQ(log, (Log{"attr 4", "exception 4", "attr 8"}));
}

TEST(Activity, DestroyedActivityReleasesItsQueueUndelivered) {
    Log log;
    auto d = Deferred::deferredNew(&log);
    {
        Kel::ActivityConfig act;
        d->kelPendingAttrIs(3);
        act.notificationEnq(d);
        EXPECT_TRUE(d->kelIsQueued());
        EXPECT_EQ(d->references(), 2u);
    }
    EXPECT_FALSE(d->kelIsQueued());
    EXPECT_EQ(d->references(), 1u);
    EXPECT_TRUE(log.empty());
}

// --- descriptors -------------------------------------------------------------------

class Pipe {
  public:
    Pipe() { EXPECT_EQ(::pipe(fd_), 0); }
    ~Pipe() {
        ::close(fd_[0]);
        ::close(fd_[1]);
    }
    int rd() const { return fd_[0]; }
    void put(char c) const { EXPECT_EQ(::write(fd_[1], &c, 1), 1); }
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
    Pipe const& lo = p1.rd() < p2.rd() ? p1 : p2;
    Pipe const& hi = p1.rd() < p2.rd() ? p2 : p1;
    int hiCalls = 0, loCalls = 0;
    act.fdReactorIs(hi.rd(), POLLIN, [&](int, short) { ++hiCalls; });
    act.fdReactorIs(lo.rd(), POLLIN, [&](int, short) {
        ++loCalls;
        lo.get();
        act.fdReactorDel(hi.rd());
    });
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
    EXPECT_EQ(act.redispatches(), 1u);

    act.redispatch(); // not from a handler: serves without waiting
    EXPECT_EQ(calls, 2);
    p.get();
}

// --- timers ------------------------------------------------------------------------

TEST(Activity, DueTimersFireInOrderOnce) {
    Kel::ActivityConfig act;
    Log fired;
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
    act.timerDel(id + 100); // unknown: ignored
    EXPECT_FALSE(act.runOnce(0));
    EXPECT_FALSE(fired);
}

} // namespace
