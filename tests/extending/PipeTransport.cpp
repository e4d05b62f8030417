// One end of a pipe pair: what Kel::Transport asks of a transport, all of it.
#include "PipeTransport.h"

#include <Kel/Exception>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace Extending {

namespace {

// A write to a pipe that nobody reads any more raises SIGPIPE, which would
// end the process; a transport reports a failure instead. The signal is
// held back for the write and, when the write raised it, taken away again
// (one that was waiting already stays).
ssize_t writeWithoutSignal(int fd, void const* buf, std::size_t n) {
    sigset_t pipe, old, waiting;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    sigpending(&waiting);
    bool const before = sigismember(&waiting, SIGPIPE) == 1;
    ssize_t const r = ::write(fd, buf, n);
    int const e = errno;
    if (r < 0 && e == EPIPE && !before) {
        timespec const now{0, 0};
        sigtimedwait(&pipe, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = e;
    return r;
}

class PipeTransport : public Kel::Transport {
public:
    // Owns in (what it reads) and out (what it writes), both non-blocking.
    PipeTransport(int in, int out, Kel::String8 description)
        : in_(in), out_(out), poll_(::epoll_create1(EPOLL_CLOEXEC)),
          description_(std::move(description)) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = in_;
        if (poll_ < 0 || ::epoll_ctl(poll_, EPOLL_CTL_ADD, in_, &ev) != 0) {
            int const e = errno;
            close();
            Kel::throwRangeException("cannot watch " + description_ + ": " + std::strerror(e));
        }
    }
    ~PipeTransport() override { close(); }

    // Readable when bytes (or the end) arrive, and when a write that found
    // the pipe full may try again: that is all the owner watches, so a
    // transport whose descriptor is not the one it writes to tells of room
    // this way, and says it does not wait for writability.
    int fd() const override { return poll_; }
    bool waitsForWritable() const override { return false; }

    std::ptrdiff_t readSome(void* buf, std::size_t n) override {
        ++readCalls_;
        if (closed_) return fail("the transport is closed");
        // The owner writes after every readiness; a write that finds no
        // room asks to be woken again.
        roomWantedIs(false);
        for (;;) {
            ssize_t const r = ::read(in_, buf, n);
            if (r > 0) {
                bytesRead_ += static_cast<std::uint64_t>(r);
                return r;
            }
            if (r == 0) return n ? endOfStream : wouldBlock; // the writer closed
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return wouldBlock;
            return fail(std::strerror(errno));
        }
    }

    std::ptrdiff_t writeSome(void const* buf, std::size_t n) override {
        ++writeCalls_;
        if (closed_) return fail("the transport is closed");
        if (maxWriteChunk_) n = std::min(n, maxWriteChunk_);
        for (;;) {
            ssize_t const r = writeWithoutSignal(out_, buf, n);
            if (r >= 0) {
                bytesWritten_ += static_cast<std::uint64_t>(r);
                roomWantedIs(static_cast<std::size_t>(r) < n);
                return r;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                roomWantedIs(true);
                return 0; // nothing fits now
            }
            return fail(std::strerror(errno)); // EPIPE: the reader closed
        }
    }

    void close() override {
        if (closed_) return;
        closed_ = true;
        for (int* fd : {&in_, &out_, &poll_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    Kel::String8 description() const override { return description_; }

private:
    std::ptrdiff_t fail(Kel::String8 why) {
        error_ = std::move(why);
        return failed;
    }

    // Whether fd() also becomes readable when the pipe written to has room.
    void roomWantedIs(bool wanted) {
        if (wanted == roomWanted_) return;
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.fd = out_;
        if (::epoll_ctl(poll_, wanted ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, out_, &ev) == 0)
            roomWanted_ = wanted;
    }

    int in_;
    int out_;
    int poll_;
    bool roomWanted_ = false;
    Kel::String8 description_;
};

} // namespace

std::pair<Kel::Ptr<Kel::Transport>, Kel::Ptr<Kel::Transport>>
pipeTransportPair(Kel::String8 const& description) {
    int ab[2], ba[2];
    if (::pipe2(ab, O_NONBLOCK | O_CLOEXEC) != 0)
        Kel::throwRangeException("cannot make a pipe: " + Kel::String8(std::strerror(errno)));
    if (::pipe2(ba, O_NONBLOCK | O_CLOEXEC) != 0) {
        int const e = errno;
        ::close(ab[0]);
        ::close(ab[1]);
        Kel::throwRangeException("cannot make a pipe: " + Kel::String8(std::strerror(e)));
    }
    Kel::Ptr<Kel::Transport> a;
    try {
        a = new PipeTransport(ba[0], ab[1], description);
    } catch (...) {
        ::close(ab[0]);
        ::close(ba[1]);
        throw;
    }
    Kel::Ptr<Kel::Transport> b = new PipeTransport(ab[0], ba[1], description);
    return {a, b};
}

} // namespace Extending
