// The fault wrapper of the tests (Kel/FaultTransport).
#include <Kel/FaultTransport>

#include <Kel/Activity>
#include <Kel/Exception>
#include <Kel/detail/Socket>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Kel {

using detail::eventfdReset;
using detail::eventfdSignal;
using detail::FdGuard;

namespace {
constexpr char const* cutText = "connection cut by the fault plan";
}

// Makes one epoll descriptor that watches both the inner transport and an eventfd, so wake() can
// make it readable even while the inner one is not watched.
FaultTransport::FaultTransport(Ptr<Transport> const& inner, FaultPlan const& plan,
                               ActivityConfig* activity)
    : inner_(inner), plan_(plan), activity_(activity ? activity : ActivityConfig::current()) {
    refusal_ = inner_->refusal();
    // Guarded until setup is done, because the destructor does not run when a constructor throws.
    FdGuard p{::epoll_create1(EPOLL_CLOEXEC)};
    FdGuard w{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
    if (p.fd < 0 || w.fd < 0)
        throwRangeException(format("cannot make the fault plan's descriptors: %s", std::strerror(errno)));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = w.fd;
    if (::epoll_ctl(p.fd, EPOLL_CTL_ADD, w.fd, &ev) != 0)
        throwRangeException(format("cannot watch the fault plan's eventfd: %s", std::strerror(errno)));
    pollFd_ = p.release();
    wakeFd_ = w.release();
    interestIs(EPOLLIN);
    // A plan that stalls or cuts before the first byte does so at once.
    if (plan_.stallAfterWritten == 0) stallIs(plan_.stallTime);
}

FaultTransport::~FaultTransport() { close(); }

// Keeps interest_ equal to what epoll has registered, with 0 for not registered. That picks the
// operation: 0 to EPOLLIN adds, EPOLLIN to EPOLLIN | EPOLLOUT modifies, and back to 0 deletes.
void FaultTransport::interestIs(std::uint32_t events) {
    int const fd = inner_->isClosed() ? -1 : inner_->fd();
    if (events == interest_ || fd < 0 || pollFd_ < 0) {
        if (fd < 0) interest_ = 0;
        return;
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    int const op = interest_ == 0 ? EPOLL_CTL_ADD : events == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    // A failed add or change leaves interest_ as it was, so the next call tries again; a failed
    // delete counts as done.
    if (::epoll_ctl(pollFd_, op, fd, &ev) == 0 || op == EPOLL_CTL_DEL) interest_ = events;
}

void FaultTransport::wake() {
    if (wakeFd_ >= 0) eventfdSignal(wakeFd_);
}

// Keeps the reason that cut() stored and fills in the general text only when there is none.
std::ptrdiff_t FaultTransport::cutError() {
    if (error_.empty()) error_ = cutText;
    return failed;
}

void FaultTransport::cut(String8 const& why) {
    if (cut_ || closed_) return;
    cut_ = true;
    error_ = why;
    // Must come before the inner close, since removal from epoll needs the open descriptor.
    interestIs(0);
    if (!inner_->isClosed()) {
        // A zero linger time makes the close of a TCP socket a reset.
        linger l{1, 0};
        ::setsockopt(inner_->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        inner_->close();
    }
    // Delayed bytes not yet passed on are lost with the connection.
    held_.clear();
    heldBytes_ = 0;
    if (timer_) {
        activity_->timerDel(timer_);
        timer_ = 0;
    }
    // The owner learns of it from its next call.
    wake();
}

void FaultTransport::cutIs() { cut(cutText); }

// Overlapping stalls end at the later time: with 100 ms left, a new stall of 30 ms changes
// nothing.
void FaultTransport::stallIs(std::chrono::milliseconds time) {
    if (cut_ || closed_) return;
    auto const end = std::chrono::steady_clock::now() + time;
    if (!stalled_ || end > stallEnd_) stallEnd_ = end;
    stalled_ = true;
    interestIs(0);
    // With the inner descriptor unwatched and the eventfd reset, nothing wakes the owner until the
    // stall ends.
    eventfdReset(wakeFd_);
    timerArm();
}

void FaultTransport::stallEnds() {
    stalled_ = false;
    interestIs(EPOLLIN);
    writerTurnedAway_ = false;
    // The owner may have data to read or a write to repeat, so it is woken in either case.
    wake();
}

// One timer serves both stalls and delays. A stall takes precedence because held bytes cannot move
// during it: with bytes due in 50 ms and a stall of 200 ms, it fires at 200 and the overdue bytes
// go then.
void FaultTransport::timerArm() {
    if (timer_) {
        activity_->timerDel(timer_);
        timer_ = 0;
    }
    if (cut_ || closed_) return;
    auto next = std::chrono::steady_clock::time_point::max();
    if (stalled_) next = stallEnd_;
    else if (!held_.empty()) next = held_.front().due;
    if (next == std::chrono::steady_clock::time_point::max()) return;
    timer_ = activity_->timerIs(next, [this] {
        // Cleared first, so the code run from here does not delete the timer that is just firing
        // and can arm a new one.
        timer_ = 0;
        timerFired();
    });
}

void FaultTransport::timerFired() {
    // The callback holds only a plain pointer; this reference keeps the object alive through the
    // calls below.
    Ptr<FaultTransport> keep(this);
    if (stalled_ && std::chrono::steady_clock::now() >= stallEnd_) stallEnds();
    pushHeld();
    if (!timer_) timerArm();
}

std::ptrdiff_t FaultTransport::passOn(std::uint8_t const* p, std::size_t n) {
    std::ptrdiff_t r = inner_->writeSome(p, n);
    // Asks for writability only when the inner transport says it waits for that.
    if (r == 0 && inner_->waitsForWritable()) interestIs(EPOLLIN | EPOLLOUT);
    return r;
}

// Moves delayed bytes that are due to the inner transport; false when it
// failed.
bool FaultTransport::pushHeld() {
    // A stall or a close is no failure: only a cut gives false.
    if (stalled_ || cut_ || closed_) return !cut_;
    auto const now = std::chrono::steady_clock::now();
    // Chunks are queued in order with the same delay, so if the front is not due, none behind it
    // is.
    while (!held_.empty() && held_.front().due <= now) {
        Held& h = held_.front();
        std::ptrdiff_t r = passOn(h.bytes.data() + h.offset, h.bytes.size() - h.offset);
        if (r < 0) {
            String8 e = inner_->error();
            cut(e.empty() ? String8("the transport failed") : e);
            return false;
        }
        if (r == 0) break;
        // A partly sent chunk stays at the front, and the offset marks where to go on.
        h.offset += static_cast<std::size_t>(r);
        heldBytes_ -= static_cast<std::size_t>(r);
        if (h.offset == h.bytes.size()) held_.pop_front();
    }
    if (writerTurnedAway_ && heldBytes_ < plan_.delayCapacity) {
        writerTurnedAway_ = false;
        wake();
    }
    if (!held_.empty() && !timer_ && held_.front().due > now) timerArm();
    return true;
}

std::ptrdiff_t FaultTransport::readSome(void* buf, std::size_t n) {
    ++readCalls_;
    if (closed_) {
        error_ = "the transport is closed";
        return failed;
    }
    if (cut_) return cutError();
    // Reset before the work below, so that a wake raised by it, as by cut(), remains set for the
    // owner.
    eventfdReset(wakeFd_);
    if (stalled_) return wouldBlock;
    // The owner writes after every readiness: a wait for room is asked
    // for again by the write that finds none.
    if (interest_ & EPOLLOUT) interestIs(EPOLLIN);
    if (!pushHeld()) return cutError();
    std::size_t want = n;
    if (plan_.cutAfterRead != FaultPlan::never) {
        // The min keeps the unsigned subtraction from wrapping. With a cut after 10 bytes and 7
        // read, a request for 100 is trimmed to 3; those are still returned, and the next call
        // reports the failure.
        std::uint64_t const left = plan_.cutAfterRead - std::min(read_, plan_.cutAfterRead);
        if (left == 0) {
            cut(cutText);
            return cutError();
        }
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, left));
    }
    std::ptrdiff_t r = inner_->readSome(buf, want);
    if (r > 0) {
        read_ += static_cast<std::uint64_t>(r);
        bytesRead_ += static_cast<std::uint64_t>(r);
        if (read_ == plan_.cutAfterRead) cut(cutText);
    } else if (r == failed) {
        error_ = inner_->error();
    }
    return r;
}

// May accept fewer bytes than offered, as each limit trims m in turn. With n 100, a chunk of 40, a
// cut after 60 and 40 already written, m goes to 40 and then to 20, which triggers the cut.
std::ptrdiff_t FaultTransport::writeSome(void const* buf, std::size_t n) {
    ++writeCalls_;
    if (closed_) {
        error_ = "the transport is closed";
        return failed;
    }
    if (cut_) return cutError();
    if (stalled_) {
        writerTurnedAway_ = true;
        return 0;
    }
    std::size_t m = n;
    if (plan_.writeChunk) m = std::min(m, plan_.writeChunk);
    if (plan_.cutAfterWritten != FaultPlan::never) {
        std::uint64_t const left = plan_.cutAfterWritten - std::min(written_, plan_.cutAfterWritten);
        if (left == 0) {
            cut(cutText);
            return cutError();
        }
        m = static_cast<std::size_t>(std::min<std::uint64_t>(m, left));
    }
    // Trimmed so that the count lands exactly on the threshold, since the stall below is started
    // by an equality test.
    if (plan_.stallAfterWritten != FaultPlan::never && written_ < plan_.stallAfterWritten)
        m = static_cast<std::size_t>(std::min<std::uint64_t>(m, plan_.stallAfterWritten - written_));
    auto const* p = static_cast<std::uint8_t const*>(buf);
    std::ptrdiff_t r;
    if (plan_.writeDelay.count() > 0) {
        if (!pushHeld()) return cutError();
        // Room left in the delay queue; when it is full, the writer is turned away until pushHeld
        // frees some.
        m = std::min(m, plan_.delayCapacity - std::min(heldBytes_, plan_.delayCapacity));
        if (m == 0) {
            writerTurnedAway_ = true;
            return 0;
        }
        held_.push_back(Held{std::chrono::steady_clock::now() + plan_.writeDelay,
                             std::vector<std::uint8_t>(p, p + m), 0});
        heldBytes_ += m;
        if (!timer_) timerArm();
        r = static_cast<std::ptrdiff_t>(m);
    } else {
        r = passOn(p, m);
        if (r < 0) {
            error_ = inner_->error();
            return r;
        }
    }
    // Delayed bytes count as written once queued, before the inner transport has seen them.
    written_ += static_cast<std::uint64_t>(r);
    bytesWritten_ += static_cast<std::uint64_t>(r);
    // If both thresholds fall on the same byte, the cut wins.
    if (r > 0 && written_ == plan_.cutAfterWritten) cut(cutText);
    else if (r > 0 && written_ == plan_.stallAfterWritten) stallIs(plan_.stallTime);
    return r;
}

void FaultTransport::close() {
    if (closed_) return;
    // Set first, so that calls made from here on find the transport closed and arm no new timer.
    closed_ = true;
    if (timer_) {
        activity_->timerDel(timer_);
        timer_ = 0;
    }
    interestIs(0);
    inner_->close();
    held_.clear();
    heldBytes_ = 0;
    if (pollFd_ >= 0) ::close(pollFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    // With -1 here, a later wake() or interestIs() does nothing instead of touching a descriptor
    // number reused elsewhere.
    pollFd_ = wakeFd_ = -1;
}

String8 FaultTransport::description() const { return inner_->description() + " with faults"; }

Ptr<FaultTransport> faultTransportNew(Ptr<Transport> const& inner, FaultPlan const& plan,
                                      ActivityConfig* activity) {
    // Checked before construction, because the constructor uses inner at once.
    if (!inner) throwRangeException("a fault plan needs a transport to wrap");
    return new FaultTransport(inner, plan, activity);
}

} // namespace Kel
