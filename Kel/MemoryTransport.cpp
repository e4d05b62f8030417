// The in-memory pair (Kel/Transport: memoryTransportPair).
#include <Kel/Transport>

#include <Kel/Exception>
#include <Kel/detail/Socket>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace Kel {

namespace {

using detail::eventfdReset;
using detail::eventfdSignal;

//
// Two byte rings, one per direction, and one eventfd per end. The eventfd of
// an end is readable while its incoming ring holds bytes or the other end
// has closed (the ring going from empty to not empty signals it; a read
// that empties it resets it). A writer takes what fits and never waits for
// writability; instead, when the reader consumes from a ring whose writer
// was turned away, it signals the writer's eventfd as well, so that the
// writer's read handler runs, finds nothing to read, and writes again. An
// owner of an end must therefore try to write after every readiness of its
// descriptor (the connection does). A mutex makes the pair usable from two
// threads; the eventfd updates happen under it, so no wakeup is lost.

class ByteRing {
public:
    explicit ByteRing(std::size_t capacity) : buf_(capacity) {}

    std::size_t size() const { return size_; }
    std::size_t room() const { return buf_.size() - size_; }

    std::size_t put(std::uint8_t const* p, std::size_t n) {
        n = std::min(n, room());
        std::size_t tail = (head_ + size_) % buf_.size();
        std::size_t first = std::min(n, buf_.size() - tail);
        std::memcpy(buf_.data() + tail, p, first);
        std::memcpy(buf_.data(), p + first, n - first);
        size_ += n;
        return n;
    }
    std::size_t take(std::uint8_t* p, std::size_t n) {
        n = std::min(n, size_);
        std::size_t first = std::min(n, buf_.size() - head_);
        std::memcpy(p, buf_.data() + head_, first);
        std::memcpy(p + first, buf_.data(), n - first);
        head_ = (head_ + n) % buf_.size();
        size_ -= n;
        return n;
    }

    bool writerWaiting = false;

private:
    std::vector<std::uint8_t> buf_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

struct MemoryShared {
    explicit MemoryShared(std::size_t capacity) : rings{ByteRing(capacity), ByteRing(capacity)} {}
    std::mutex mutex;
    ByteRing rings[2];    // rings[i]: written by end i, read by the other
    int efd[2] = {-1, -1}; // efd[i]: end i's descriptor
    bool closed[2] = {false, false};
};


class MemoryTransport : public Transport {
public:
    MemoryTransport(std::shared_ptr<MemoryShared> s, int side) : s_(std::move(s)), side_(side) {}
    ~MemoryTransport() override { close(); }

    int fd() const override { return s_->efd[side_]; }
    bool waitsForWritable() const override { return false; }

    std::ptrdiff_t readSome(void* buf, std::size_t n) override {
        ++readCalls_;
        std::lock_guard<std::mutex> lock(s_->mutex);
        if (closed_) return closedError();
        ByteRing& in = s_->rings[1 - side_];
        std::size_t got = in.take(static_cast<std::uint8_t*>(buf), n);
        if (got && in.writerWaiting) {
            in.writerWaiting = false;
            eventfdSignal(s_->efd[1 - side_]);
        }
        if (in.size() == 0) {
            if (s_->closed[1 - side_]) {
                if (!got) return endOfStream;
            } else {
                eventfdReset(s_->efd[side_]);
            }
        }
        bytesRead_ += got;
        return got ? static_cast<std::ptrdiff_t>(got) : wouldBlock;
    }

    std::ptrdiff_t writeSome(void const* buf, std::size_t n) override {
        ++writeCalls_;
        if (maxWriteChunk_) n = std::min(n, maxWriteChunk_);
        std::lock_guard<std::mutex> lock(s_->mutex);
        if (closed_) return closedError();
        if (s_->closed[1 - side_]) {
            error_ = "the other end is closed";
            return failed;
        }
        ByteRing& out = s_->rings[side_];
        bool wasEmpty = out.size() == 0;
        std::size_t put = out.put(static_cast<std::uint8_t const*>(buf), n);
        if (put < n) out.writerWaiting = true;
        if (put && wasEmpty) eventfdSignal(s_->efd[1 - side_]);
        bytesWritten_ += put;
        return static_cast<std::ptrdiff_t>(put);
    }

    void close() override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        if (closed_) return;
        closed_ = true;
        s_->closed[side_] = true;
        ::close(s_->efd[side_]);
        s_->efd[side_] = -1;
        // The other end reads what is left, then the end of the stream.
        eventfdSignal(s_->efd[1 - side_]);
    }

    String8 description() const override { return "memory"; }

private:
    std::ptrdiff_t closedError() {
        error_ = "the transport is closed";
        return failed;
    }

    std::shared_ptr<MemoryShared> s_;
    int side_;
};

} // namespace

std::pair<Ptr<Transport>, Ptr<Transport>> memoryTransportPair(std::size_t capacity) {
    auto s = std::make_shared<MemoryShared>(std::max<std::size_t>(capacity, 1));
    for (int& efd : s->efd) {
        efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (efd < 0) {
            int e = errno;
            for (int f : s->efd)
                if (f >= 0) ::close(f);
            throwRangeException(format("cannot make an eventfd: %s", std::strerror(e)));
        }
    }
    Ptr<Transport> a = new MemoryTransport(s, 0);
    Ptr<Transport> b = new MemoryTransport(s, 1);
    return {a, b};
}

} // namespace Kel
