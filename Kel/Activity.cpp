#include <Kel/Activity>

#include <poll.h>

#include <cerrno>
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
        if (r->kelPendingAttr() == 0) continue;
        AttributeId p = r->kelPendingAttr();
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

void ActivityConfig::fdReactorIs(int fd, short events, FdHandler handler) {
    fds_[fd] = FdEntry{events, std::move(handler)};
}

void ActivityConfig::fdReactorDel(int fd) { fds_.erase(fd); }

ActivityConfig::TimerId ActivityConfig::timerIs(Clock::time_point when, TimerHandler handler) {
    TimerId id = nextTimer_++;
    timers_.emplace(when, std::make_pair(id, std::move(handler)));
    return id;
}

void ActivityConfig::timerDel(TimerId id) {
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.first == id) {
            timers_.erase(it);
            return;
        }
    }
}

int ActivityConfig::timeoutFor(int timeoutMs) const {
    if (!deferred_.empty()) return 0;
    if (timers_.empty()) return timeoutMs;
    auto now = Clock::now();
    auto first = timers_.begin()->first;
    long long ms = first <= now ? 0
                                : std::chrono::duration_cast<std::chrono::milliseconds>(first - now)
                                          .count() +
                                      1;
    if (timeoutMs < 0 || ms < timeoutMs) return static_cast<int>(ms);
    return timeoutMs;
}

void ActivityConfig::serveIo(int timeoutMs) {
    inIo_ = true;
    struct Reset {
        bool& b;
        ~Reset() { b = false; }
    } reset{inIo_};

    std::vector<pollfd> pfds;
    pfds.reserve(fds_.size());
    for (auto const& [fd, e] : fds_) pfds.push_back(pollfd{fd, e.events, 0});
    int wait = timeoutFor(timeoutMs);
    if (!pfds.empty() || wait != 0) {
        int r = ::poll(pfds.data(), pfds.size(), wait);
        if (r < 0 && errno != EINTR) throwInternalException("poll failed");
        if (r > 0) {
            for (pollfd const& p : pfds) {
                if (!p.revents) continue;
                auto it = fds_.find(p.fd);
                if (it == fds_.end()) continue; // removed by an earlier handler
                FdHandler h = it->second.handler;
                h(p.fd, p.revents);
            }
        }
    }
    auto now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
        TimerHandler h = std::move(timers_.begin()->second.second);
        timers_.erase(timers_.begin());
        h();
    }
}

bool ActivityConfig::runOnce(int timeoutMs) {
    runDeferred();
    if (fds_.empty() && timers_.empty()) return !deferred_.empty();
    serveIo(timeoutMs);
    return !(fds_.empty() && timers_.empty() && deferred_.empty());
}

void ActivityConfig::run() {
    stopped_ = false;
    while (!stopped_ && runOnce(-1)) {
    }
}

void ActivityConfig::redispatch() {
    ++redispatches_;
    if (inIo_ || (fds_.empty() && timers_.empty())) return;
    serveIo(0);
}

} // namespace Kel
