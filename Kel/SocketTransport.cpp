// A transport over a connected stream socket (Kel/Transport:
// socketTransportNew), what the Unix and TCP listeners and connects make.
#include <Kel/Transport>

#include <Kel/detail/Socket>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace Kel {

namespace {

using detail::errnoText;
using detail::setNonBlockingCloexec;

class SocketTransport : public Transport, public ActivityConfig::Poller {
public:
    SocketTransport(int fd, String8 description) : fd_(fd), description_(std::move(description)) {
        setNonBlockingCloexec(fd_);
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0 &&
            ss.ss_family == AF_UNIX) {
            ucred cred{};
            socklen_t cl = sizeof cred;
            if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0 && cl == sizeof cred)
                peerUid_ = cred.uid;
        }
    }
    ~SocketTransport() override { close(); }

    int fd() const override { return fd_; }

    std::ptrdiff_t readSome(void* buf, std::size_t n) override {
        ++readCalls_;
        if (closed_) return closedError();
        if (n && aheadPos_ < aheadLen_) {
            std::size_t const k = std::min(n, aheadLen_ - aheadPos_);
            std::memcpy(buf, ahead_.get() + aheadPos_, k);
            aheadPos_ += k;
            return static_cast<std::ptrdiff_t>(k);
        }
        if (aheadEnd_ == endOfStream) return n ? endOfStream : wouldBlock;
        if (aheadEnd_ == failed) {
            error_ = errnoText(aheadErrno_);
            return failed;
        }
        for (;;) {
            ssize_t r = ::recv(fd_, buf, n, MSG_DONTWAIT);
            if (r > 0) {
                bytesRead_ += static_cast<std::uint64_t>(r);
                return r;
            }
            if (r == 0) return n ? endOfStream : wouldBlock;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return wouldBlock;
            error_ = errnoText(errno);
            return failed;
        }
    }

    std::ptrdiff_t writeSome(void const* buf, std::size_t n) override {
        ++writeCalls_;
        if (closed_) return closedError();
        if (maxWriteChunk_) n = std::min(n, maxWriteChunk_);
        for (;;) {
            // MSG_NOSIGNAL: a peer gone away is an EPIPE here, not a SIGPIPE.
            ssize_t r = ::send(fd_, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r >= 0) {
                bytesWritten_ += static_cast<std::uint64_t>(r);
                return r;
            }
            if (errno == EINTR) continue;
            // Also while a connect is under way: the socket becomes
            // writable when it is done.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            error_ = errnoText(errno);
            return failed;
        }
    }

    void close() override {
        if (closed_) return;
        closed_ = true;
        ::close(fd_);
        fd_ = -1;
    }

    String8 description() const override { return description_; }
    std::optional<uid_t> peerUid() const override { return peerUid_; }

    // --- reading ahead while the loop spins ----------------------------------------
    ActivityConfig::Poller* spinPoller() override { return this; }
    // One read of the socket into the read-ahead; ready when it holds
    // bytes, or the end or an error that readSome is to report.
    bool isReady() override {
        if (aheadPos_ < aheadLen_ || aheadEnd_ != 0) return true;
        if (closed_) return false;
        if (!ahead_) ahead_ = std::make_unique<char[]>(aheadBytes);
        for (;;) {
            ssize_t r = ::recv(fd_, ahead_.get(), aheadBytes, MSG_DONTWAIT);
            if (r > 0) {
                aheadPos_ = 0;
                aheadLen_ = static_cast<std::size_t>(r);
                bytesRead_ += static_cast<std::uint64_t>(r);
                return true;
            }
            if (r == 0) {
                aheadEnd_ = endOfStream;
                return true;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            aheadErrno_ = errno;
            aheadEnd_ = failed;
            return true;
        }
    }
    // epoll watches the socket itself; what was read ahead keeps the loop
    // awake, as the socket no longer shows it.
    bool sleepIs() override { return !(aheadPos_ < aheadLen_ || aheadEnd_ != 0); }
    void awakeIs() override {}

private:
    static constexpr std::size_t aheadBytes = 65536;

    std::ptrdiff_t closedError() {
        error_ = "the transport is closed";
        return failed;
    }

    int fd_;
    String8 description_;
    std::optional<uid_t> peerUid_;
    // Read ahead by isReady, handed out first by readSome; made at the
    // first read ahead.
    std::unique_ptr<char[]> ahead_;
    std::size_t aheadPos_ = 0;
    std::size_t aheadLen_ = 0;
    std::ptrdiff_t aheadEnd_ = 0; // endOfStream or failed once seen ahead
    int aheadErrno_ = 0;
};

} // namespace

Ptr<Transport> socketTransportNew(int fd, String8 description) {
    return new SocketTransport(fd, std::move(description));
}

} // namespace Kel
