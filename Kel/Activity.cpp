#include <Kel/Activity>

#include <Kel/Exception>

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace Kel {

namespace {
// The fast path reads a plain pointer; the owner deletes the activity when
// the thread ends.
constinit thread_local ActivityConfig* currentActivity __attribute__((tls_model("initial-exec"))) =
    nullptr;
struct ActivityOwner {
    std::unique_ptr<ActivityConfig> activity;
    ~ActivityOwner() { currentActivity = nullptr; }
};
} // namespace

ActivityConfig* ActivityConfig::current() {
    if (ActivityConfig* a = currentActivity) return a;
    thread_local ActivityOwner owner;
    owner.activity = std::make_unique<ActivityConfig>();
    currentActivity = owner.activity.get();
    return currentActivity;
}

ActivityConfig::ActivityConfig() = default;

ActivityConfig::~ActivityConfig() {
    if (epfd_ >= 0) ::close(epfd_);
    for (auto* list : {&tasks_, &running_})
        for (Task* t : *list)
            if (t) t->posted_ = false;
    // Queued notifiees are released without delivery.
    while (!deferred_.empty()) {
        Ptr<PtrInterface::NotifieeConst> n = deferred_.deq();
        n->queued_ = false;
    }
}

void ActivityConfig::notificationEnq(Ptr<PtrInterface::NotifieeConst> n) {
    n->queued_ = true;
    deferred_.enq(std::move(n));
}

std::size_t ActivityConfig::runDeferred() {
    std::size_t n = deferred_.size();
    std::size_t done = 0;
    for (; done < n && !deferred_.empty(); ++done) {
        Ptr<PtrInterface::NotifieeConst> r = deferred_.deq();
        r->queued_ = false;
        if (r->pendingAttr() == 0) continue;
        AttributeId p = r->pendingAttr();
        struct Delivering {
            PtrInterface::NotifieeConst& n;
            explicit Delivering(PtrInterface::NotifieeConst& x) : n(x) { n.delivering_ = true; }
            ~Delivering() { n.delivering_ = false; }
        } delivering(*r);
        try {
            r->handleNotification(this);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            r->handleNotificationException(p);
        }
    }
    return done;
}

// --- descriptors -------------------------------------------------------------------

namespace {
std::uint32_t toEpoll(short events) {
    std::uint32_t e = 0;
    if (events & POLLIN) e |= EPOLLIN;
    if (events & POLLPRI) e |= EPOLLPRI;
    if (events & POLLOUT) e |= EPOLLOUT;
    return e;
}

short fromEpoll(std::uint32_t e) {
    short r = 0;
    if (e & EPOLLIN) r |= POLLIN;
    if (e & EPOLLPRI) r |= POLLPRI;
    if (e & EPOLLOUT) r |= POLLOUT;
    if (e & EPOLLERR) r |= POLLERR;
    if (e & EPOLLHUP) r |= POLLHUP;
    return r;
}

constexpr std::size_t firstEventBatch = 64;
constexpr std::size_t lastEventBatch = 1024;
} // namespace

void ActivityConfig::epollCtl(int op, int fd, short events, std::uint32_t generation) {
    epoll_event ev{};
    ev.events = toEpoll(events);
    ev.data.u64 = (std::uint64_t{generation} << 32) | static_cast<std::uint32_t>(fd);
    if (::epoll_ctl(epfd_, op, fd, &ev) == 0) return;
    // The descriptor was closed without fdReactorDel (epoll forgot it) and
    // its number reused, or the other way round.
    if (op == EPOLL_CTL_MOD && errno == ENOENT && ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0)
        return;
    if (op == EPOLL_CTL_ADD && errno == EEXIST && ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0)
        return;
    throwRangeException(format("descriptor %d cannot be watched: %s", fd, std::strerror(errno)));
}

void ActivityConfig::fdReactorIs(int fd, short events, FdHandler handler) {
    if (fd < 0) throwRangeException(format("descriptor %d cannot be watched", fd));
    if (epfd_ < 0) {
        epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epfd_ < 0)
            throwInternalException(format("epoll_create1 failed: %s", std::strerror(errno)));
        events_.resize(firstEventBatch);
    }
    if (static_cast<std::size_t>(fd) >= fds_.size()) fds_.resize(static_cast<std::size_t>(fd) + 1);
    FdSlot& s = fds_[static_cast<std::size_t>(fd)];
    if (s.generation) {
        // A replacement keeps the registration (and its generation). It
        // tells epoll again even when the events are the same: the number
        // may belong to a new descriptor if the old one was closed without
        // fdReactorDel.
        epollCtl(EPOLL_CTL_MOD, fd, events, s.generation);
        s.events = events;
        s.handler = std::move(handler);
        return;
    }
    if (++fdGeneration_ == 0) ++fdGeneration_;
    epollCtl(EPOLL_CTL_ADD, fd, events, fdGeneration_);
    s.generation = fdGeneration_;
    s.events = events;
    s.handler = std::move(handler);
    ++fdCount_;
}

void ActivityConfig::fdEventsIs(int fd, short events) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= fds_.size()) return;
    FdSlot& s = fds_[static_cast<std::size_t>(fd)];
    if (!s.generation || s.events == events) return;
    epollCtl(EPOLL_CTL_MOD, fd, events, s.generation);
    s.events = events;
}

void ActivityConfig::fdReactorDel(int fd) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= fds_.size()) return;
    FdSlot& s = fds_[static_cast<std::size_t>(fd)];
    if (!s.generation) return;
    // Fails harmlessly when the descriptor is already closed.
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    s.generation = 0;
    s.events = 0;
    // A handler that removes itself is still running: serveFds holds it
    // and drops it afterwards. Any other is destroyed here.
    FdHandler old = std::move(s.handler);
    s.handler = nullptr;
    --fdCount_;
}

void ActivityConfig::serveFds(int n) {
    // Ascending descriptor order, as poll(2) served them: deterministic,
    // and only the ready ones are sorted.
    std::sort(events_.begin(), events_.begin() + n, [](epoll_event const& a, epoll_event const& b) {
        return static_cast<std::uint32_t>(a.data.u64) < static_cast<std::uint32_t>(b.data.u64);
    });
    for (int i = 0; i < n; ++i) {
        std::uint64_t data = events_[static_cast<std::size_t>(i)].data.u64;
        std::uint32_t events = events_[static_cast<std::size_t>(i)].events;
        auto fd = static_cast<std::size_t>(static_cast<std::uint32_t>(data));
        auto generation = static_cast<std::uint32_t>(data >> 32);
        if (fd >= fds_.size()) continue;
        FdSlot* s = &fds_[fd];
        // Removed (perhaps registered again) by an earlier handler.
        if (s->generation != generation || !s->handler) continue;
        // An earlier handler may have narrowed what this one waits for.
        short revents = static_cast<short>(fromEpoll(events) & (s->events | POLLERR | POLLHUP));
        if (!revents) continue;
        callHandler(fd, revents);
    }
    if (static_cast<std::size_t>(n) == events_.size() && events_.size() < lastEventBatch)
        events_.resize(events_.size() * 2);
}

void ActivityConfig::callHandler(std::size_t fd, short revents) {
    FdSlot& s = fds_[fd];
    // The handler is moved out while it runs, so that it may replace or
    // remove itself; it goes back unless that happened.
    struct Running {
        ActivityConfig& a;
        std::size_t fd;
        std::uint32_t generation;
        FdHandler h;
        ~Running() {
            if (fd < a.fds_.size()) {
                FdSlot& slot = a.fds_[fd];
                if (slot.generation == generation && !slot.handler) slot.handler = std::move(h);
            }
        }
    } running{*this, fd, s.generation, std::move(s.handler)};
    running.h(static_cast<int>(fd), revents);
}

// --- pollers and spinning ------------------------------------------------------------

void ActivityConfig::fdPollerIs(int fd, Poller* p) {
    if (fd < 0 || !p) throwRangeException(format("descriptor %d cannot have a poller", fd));
    for (PollerSlot& ps : pollers_) {
        if (ps.fd == fd) {
            std::erase(asleep_, ps.poller);
            ps.poller = p;
            return;
        }
    }
    pollers_.push_back(PollerSlot{fd, p});
}

void ActivityConfig::fdPollerDel(int fd) {
    for (std::size_t i = 0; i < pollers_.size(); ++i) {
        if (pollers_[i].fd != fd) continue;
        std::erase(asleep_, pollers_[i].poller);
        pollers_.erase(pollers_.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
}

bool ActivityConfig::pollerCounts(int fd) const { return fdEvents(fd) & POLLIN; }

bool ActivityConfig::servePollers() {
    bool served = false;
    // Handlers may add and remove pollers: each slot is read afresh.
    for (std::size_t i = 0; i < pollers_.size(); ++i) {
        PollerSlot const ps = pollers_[i];
        // A descriptor whose handler does not want reads now waits (and
        // one that is running already is not called again from inside it).
        if (!pollerCounts(ps.fd) || !fds_[static_cast<std::size_t>(ps.fd)].handler) continue;
        if (!ps.poller->isReady()) continue;
        callHandler(static_cast<std::size_t>(ps.fd), POLLIN);
        served = true;
    }
    return served;
}

bool ActivityConfig::timerDue() {
    dropStaleTimers();
    return !timerHeap_.empty() && timerHeap_.front().when <= Clock::now();
}

namespace {
// Tells the core that this is a spin loop (it yields to its hyperthread
// sibling, and leaves the loop without a pipeline flush).
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Turns of a spin between two looks at the descriptors, the timers and the
// clock while there are pollers: they are memory reads, epoll_wait is a
// system call. Without pollers (sockets only) every turn asks epoll: a
// socket's readiness shows nowhere else, and the pauses between would only
// add to the latency.
constexpr unsigned spinTurnsPerSyscall = 32;
} // namespace

bool ActivityConfig::spinFor(int waitMs) {
    ++spins_;
    auto limit = spin_;
    if (waitMs > 0) limit = std::min<std::chrono::nanoseconds>(limit, std::chrono::milliseconds(waitMs));
    auto const end = Clock::now() + limit;
    unsigned const every = pollers_.empty() ? 1 : spinTurnsPerSyscall;
    for (unsigned turn = 0;; ++turn) {
        if (servePollers()) {
            ++spinsServed_;
            return true;
        }
        if (turn % every == 0) {
            if (fdCount_) {
                int n = ::epoll_wait(epfd_, events_.data(), static_cast<int>(events_.size()), 0);
                if (n < 0 && errno != EINTR)
                    throwInternalException(format("epoll_wait failed: %s", std::strerror(errno)));
                if (n > 0) {
                    serveFds(n);
                    ++spinsServed_;
                    return true;
                }
            }
            if (timerDue()) return true;
            if (Clock::now() >= end) return false;
        }
        if (every > 1) cpuRelax();
    }
}

// --- timers --------------------------------------------------------------------------

namespace {
struct Later {
    template <class E>
    bool operator()(E const& a, E const& b) const {
        return a.when != b.when ? a.when > b.when : a.seq > b.seq;
    }
};
} // namespace

ActivityConfig::TimerId ActivityConfig::timerIs(Clock::time_point when, TimerHandler handler) {
    return timerSlotNew(when, std::move(handler), Clock::duration{0});
}

ActivityConfig::TimerId ActivityConfig::periodicTimerIs(Clock::duration period,
                                                        TimerHandler handler) {
    period = std::max<Clock::duration>(period, std::chrono::milliseconds(1));
    return timerSlotNew(Clock::now() + period, std::move(handler), period);
}

ActivityConfig::TimerId ActivityConfig::timerSlotNew(Clock::time_point when, TimerHandler handler,
                                                     Clock::duration period) {
    std::uint32_t index;
    if (!freeTimerSlots_.empty()) {
        index = freeTimerSlots_.back();
        freeTimerSlots_.pop_back();
    } else {
        index = static_cast<std::uint32_t>(timerSlots_.size());
        timerSlots_.emplace_back();
    }
    TimerSlot& s = timerSlots_[index];
    // The high word counts the slot's uses, so an old id never matches a
    // later timer in the same slot (and no id is 0).
    if (++s.uses == 0) ++s.uses;
    s.id = (TimerId{s.uses} << 32) | index;
    s.handler = std::move(handler);
    s.period = period;
    timerHeap_.push_back(TimerEntry{when, timerSeq_++, s.id});
    std::push_heap(timerHeap_.begin(), timerHeap_.end(), Later{});
    ++timerCount_;
    return s.id;
}

void ActivityConfig::timerDel(TimerId id) {
    auto index = static_cast<std::uint32_t>(id);
    if (id == 0 || index >= timerSlots_.size() || timerSlots_[index].id != id) return;
    TimerSlot& s = timerSlots_[index];
    s.id = 0;
    TimerHandler old = std::move(s.handler);
    s.handler = nullptr;
    freeTimerSlots_.push_back(index);
    --timerCount_;
    // Entries of deleted timers stay in the heap until they surface; when
    // they outnumber the live ones the heap is rebuilt without them, so it
    // stays within twice the live timers.
    if (timerHeap_.size() > 2 * timerCount_ + 32) {
        std::erase_if(timerHeap_, [this](TimerEntry const& e) {
            return timerSlots_[static_cast<std::uint32_t>(e.id)].id != e.id;
        });
        std::make_heap(timerHeap_.begin(), timerHeap_.end(), Later{});
    }
}

void ActivityConfig::dropStaleTimers() {
    while (!timerHeap_.empty() &&
           timerSlots_[static_cast<std::uint32_t>(timerHeap_.front().id)].id !=
               timerHeap_.front().id) {
        std::pop_heap(timerHeap_.begin(), timerHeap_.end(), Later{});
        timerHeap_.pop_back();
    }
}

void ActivityConfig::serveTimers() {
    auto now = Clock::now();
    // Timers set by the handlers wait for the next round, even when due.
    std::uint64_t seqEnd = timerSeq_;
    for (;;) {
        dropStaleTimers();
        if (timerHeap_.empty()) return;
        TimerEntry const& top = timerHeap_.front();
        if (top.when > now || top.seq >= seqEnd) return;
        TimerId id = top.id;
        auto when = top.when;
        std::pop_heap(timerHeap_.begin(), timerHeap_.end(), Later{});
        timerHeap_.pop_back();
        auto index = static_cast<std::uint32_t>(id);
        auto period = timerSlots_[index].period;
        if (period == Clock::duration{0}) {
            TimerHandler h = std::move(timerSlots_[index].handler);
            timerSlots_[index].handler = nullptr;
            timerSlots_[index].id = 0;
            freeTimerSlots_.push_back(index);
            --timerCount_;
            h();
            continue;
        }
        // A repeating timer keeps its slot while its handler runs (which may
        // delete it, and may set timers that reuse the slot: the id tells).
        TimerHandler h = std::move(timerSlots_[index].handler);
        h();
        TimerSlot& s = timerSlots_[index];
        if (s.id != id) continue;
        s.handler = std::move(h);
        // The next tick on the timer's phase; missed ticks are skipped, not
        // fired in a burst.
        auto next = when + period;
        if (next <= now) next += ((now - next) / period + 1) * period;
        timerHeap_.push_back(TimerEntry{next, timerSeq_++, id});
        std::push_heap(timerHeap_.begin(), timerHeap_.end(), Later{});
    }
}

// --- posted tasks ----------------------------------------------------------------------

void ActivityConfig::taskIs(Task* t) {
    if (t->posted_) return;
    t->posted_ = true;
    tasks_.push_back(t);
    ++taskCount_;
}

void ActivityConfig::taskDel(Task* t) {
    if (!t->posted_) return;
    t->posted_ = false;
    --taskCount_;
    for (auto* list : {&tasks_, &running_})
        for (Task*& p : *list)
            if (p == t) p = nullptr;
}

void ActivityConfig::runTasks() {
    // Tasks posted while these run wait for the next call; both lists keep
    // their capacity.
    if (tasks_.empty() || !running_.empty()) return;
    running_.swap(tasks_);
    struct Clear {
        std::vector<Task*>& v;
        std::vector<Task*>& rest;
        std::size_t& i;
        ~Clear() {
            // After an exception the tasks not yet run stay posted.
            for (std::size_t j = i; j < v.size(); ++j)
                if (v[j]) rest.push_back(v[j]);
            v.clear();
        }
    };
    std::size_t i = 0;
    Clear clear{running_, tasks_, i};
    for (; i < running_.size(); ) {
        Task* t = running_[i++];
        if (!t) continue;
        t->posted_ = false;
        --taskCount_;
        t->handleTask();
    }
}

// --- rounds --------------------------------------------------------------------------

int ActivityConfig::timeoutFor(int timeoutMs) {
    if (!deferred_.empty() || taskCount_) return 0;
    dropStaleTimers();
    if (timerHeap_.empty()) return timeoutMs;
    auto now = Clock::now();
    auto first = timerHeap_.front().when;
    long long ms =
        first <= now
            ? 0
            : std::chrono::duration_cast<std::chrono::milliseconds>(first - now).count() + 1;
    if (timeoutMs < 0 || ms < timeoutMs) return static_cast<int>(ms);
    return timeoutMs;
}

void ActivityConfig::serveIo(int timeoutMs) {
    inIo_ = true;
    struct Reset {
        bool& b;
        ~Reset() { b = false; }
    } reset{inIo_};

    // What was posted since the last round goes out before waiting.
    runTasks();
    int wait = timeoutFor(timeoutMs);
    if (wait == 0 || spin_.count() == 0 || !spinFor(wait)) {
        // The pollers arm their descriptors' wake-ups only when the loop
        // really sleeps; one that has something after all keeps it awake.
        if (wait != 0) {
            for (PollerSlot const& ps : pollers_) {
                if (!pollerCounts(ps.fd)) continue;
                if (ps.poller->sleepIs()) asleep_.push_back(ps.poller);
                else wait = 0;
            }
        }
        int n = 0;
        if (fdCount_) {
            n = ::epoll_wait(epfd_, events_.data(), static_cast<int>(events_.size()), wait);
            if (n < 0 && errno != EINTR)
                throwInternalException(format("epoll_wait failed: %s", std::strerror(errno)));
        } else if (wait != 0) {
            ::poll(nullptr, 0, wait);
        }
        // Told before any handler runs, which may drop its poller.
        for (Poller* p : asleep_) p->awakeIs();
        asleep_.clear();
        if (n > 0) serveFds(n);
        servePollers();
    }
    serveTimers();
    runTasks();
}

bool ActivityConfig::runOnce(int timeoutMs) {
    runDeferred();
    if (!fdCount_ && !timerCount_ && !taskCount_) return !deferred_.empty();
    serveIo(timeoutMs);
    return fdCount_ || timerCount_ || taskCount_ || !deferred_.empty();
}

void ActivityConfig::run() {
    stopped_ = false;
    while (!stopped_ && runOnce(-1)) {
    }
}

void ActivityConfig::redispatch() {
    ++redispatches_;
    if (inIo_ || (!fdCount_ && !timerCount_ && !taskCount_)) return;
    serveIo(0);
}

} // namespace Kel
