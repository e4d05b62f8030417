/*
 * Moves bytes over an in-memory pair, Unix sockets or TCP without making the caller wait, and can
 * wrap such a transport to inject cuts, stalls and delays. The owner waits on a descriptor, then
 * reads and writes: a read gives a count, wouldBlock, endOfStream or failed, while a write gives 0
 * when nothing fits. Listeners and connect functions open their descriptor under a guard, and the
 * transport or listener takes it over once setup has succeeded. Setup errors are thrown; errors on
 * an open transport are returned as failed, with the reason in error_.
 */
#include <Kel/Transport>

#include <Kel/Activity>
#include <Kel/Exception>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace Kel {

namespace {

String8 errnoText(int e) { return String8(std::strerror(e)); }

// The status flags (F_SETFL) and the descriptor flags (F_SETFD) are separate sets, hence two
// rounds. Each one ORs into the value read back so that other flags survive, and skips the write
// when the bit is already there.
void setNonBlockingCloexec(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0 && !(fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    int fdfl = ::fcntl(fd, F_GETFD);
    if (fdfl >= 0 && !(fdfl & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC);
}

// Turns off Nagle's algorithm so that small writes leave at once. The result is ignored: a failure
// costs latency, not correctness.
void noDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Closes a descriptor on scope exit unless released.
struct FdGuard {
    // A negative value means there is nothing to close, which covers both a failed open and a
    // released guard.
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
    // After this the caller must close the descriptor; the guard holds -1.
    int release() { return std::exchange(fd, -1); }
};

// --- the in-memory pair ------------------------------------------------------------------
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
    // The capacity must be at least 1, because put and take compute indexes modulo the buffer
    // size. memoryTransportPair raises a 0 to 1.
    explicit ByteRing(std::size_t capacity) : buf_(capacity) {}

    std::size_t size() const { return size_; }
    std::size_t room() const { return buf_.size() - size_; }

    // Copies in at most two pieces, up to the end of the buffer and then from its start. With
    // capacity 8, head_ 6, size_ 1 and n 4, tail is 7, so one byte goes to index 7 and three to
    // 0..2, and size_ becomes 5.
    std::size_t put(std::uint8_t const* p, std::size_t n) {
        n = std::min(n, room());
        std::size_t tail = (head_ + size_) % buf_.size();
        std::size_t first = std::min(n, buf_.size() - tail);
        std::memcpy(buf_.data() + tail, p, first);
        std::memcpy(buf_.data(), p + first, n - first);
        size_ += n;
        return n;
    }
    // Mirrors put. With capacity 8, head_ 6, size_ 5 and n 5, two bytes come from indexes 6 and 7
    // and three from 0..2; head_ becomes 11 % 8 = 3 and size_ 0.
    std::size_t take(std::uint8_t* p, std::size_t n) {
        n = std::min(n, size_);
        std::size_t first = std::min(n, buf_.size() - head_);
        std::memcpy(p, buf_.data() + head_, first);
        std::memcpy(p + first, buf_.data(), n - first);
        head_ = (head_ + n) % buf_.size();
        size_ -= n;
        return n;
    }

    // Set by a write that could not place all its bytes and cleared by the next read that frees
    // room, so a writer is signalled once per refusal and not on every read.
    bool writerWaiting = false;

private:
    std::vector<std::uint8_t> buf_;
    std::size_t head_ = 0;
    // Kept beside head_ because a full and an empty ring would otherwise look alike: in both, the
    // tail index equals head_.
    std::size_t size_ = 0;
};

// Both ends hold this through a shared_ptr, so the rings outlive whichever end goes first and the
// other can still drain its incoming bytes.
struct MemoryShared {
    explicit MemoryShared(std::size_t capacity) : rings{ByteRing(capacity), ByteRing(capacity)} {}
    std::mutex mutex;
    ByteRing rings[2];    // rings[i]: written by end i, read by the other
    int efd[2] = {-1, -1}; // efd[i]: end i's descriptor
    bool closed[2] = {false, false};
};

// Adds one to the eventfd's counter. Several signals before a reset merge into one readiness, so a
// signal says "look again" and not how often. A negative descriptor is an end that has already
// closed.
void signal(int efd) {
    if (efd < 0) return;
    std::uint64_t one = 1;
    while (::write(efd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// One read fetches the whole counter and zeroes it, however many signals came before. At zero the
// non-blocking read fails with EAGAIN, which ends the loop as well.
void reset(int efd) {
    if (efd < 0) return;
    std::uint64_t v;
    while (::read(efd, &v, sizeof v) < 0 && errno == EINTR) {
    }
}

class MemoryTransport : public Transport {
public:
    // side is 0 or 1: this end writes rings[side] and reads rings[1 - side].
    MemoryTransport(std::shared_ptr<MemoryShared> s, int side) : s_(std::move(s)), side_(side) {}
    ~MemoryTransport() override { close(); }

    int fd() const override { return s_->efd[side_]; }
    // An eventfd is writable nearly all the time, so waiting for writability would spin. Room is
    // announced through readability instead.
    bool waitsForWritable() const override { return false; }

    std::ptrdiff_t readSome(void* buf, std::size_t n) override {
        ++readCalls_;
        std::lock_guard<std::mutex> lock(s_->mutex);
        if (closed_) return closedError();
        ByteRing& in = s_->rings[1 - side_];
        std::size_t got = in.take(static_cast<std::uint8_t*>(buf), n);
        // Room has just appeared for a writer that was turned away, so its descriptor is made
        // readable although no bytes wait there for it.
        if (got && in.writerWaiting) {
            in.writerWaiting = false;
            signal(s_->efd[1 - side_]);
        }
        // Readiness is dropped only when the ring is empty and the peer still open. After the
        // peer's close the eventfd stays readable, so the owner keeps being woken until it sees
        // the end. Bytes taken by this call are returned first; endOfStream comes with the next
        // one.
        if (in.size() == 0) {
            if (s_->closed[1 - side_]) {
                if (!got) return endOfStream;
            } else {
                reset(s_->efd[side_]);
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
        // Checked before the ring's room, since bytes put there now would have no reader.
        if (s_->closed[1 - side_]) {
            error_ = "the other end is closed";
            return failed;
        }
        ByteRing& out = s_->rings[side_];
        // Must be noted before put changes the size. A ring that already holds bytes has its
        // reader's eventfd set, because readSome resets it only on an empty ring.
        bool wasEmpty = out.size() == 0;
        std::size_t put = out.put(static_cast<std::uint8_t const*>(buf), n);
        // A short write counts as a refusal too: with n 10 and room 4, four bytes go in and the
        // reader will signal this end when it takes some.
        if (put < n) out.writerWaiting = true;
        if (put && wasEmpty) signal(s_->efd[1 - side_]);
        bytesWritten_ += put;
        return static_cast<std::ptrdiff_t>(put);
    }

    // Safe to repeat: the second call, such as the destructor's after an explicit close, returns
    // early.
    void close() override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        if (closed_) return;
        closed_ = true;
        s_->closed[side_] = true;
        ::close(s_->efd[side_]);
        // Done under the mutex, so the peer's next signal finds -1 and not a number the kernel may
        // have handed out again.
        s_->efd[side_] = -1;
        // The other end reads what is left, then the end of the stream.
        signal(s_->efd[1 - side_]);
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

// --- sockets -----------------------------------------------------------------------------

class SocketTransport : public Transport {
public:
    // Takes ownership of fd. Only a Unix socket can name its peer's user, so peerUid_ stays empty
    // for TCP and also when the kernel does not answer.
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
        for (;;) {
            ssize_t r = ::recv(fd_, buf, n, MSG_DONTWAIT);
            if (r > 0) {
                bytesRead_ += static_cast<std::uint64_t>(r);
                return r;
            }
            // recv returns 0 at the end of the stream but also for a zero-length request, so n
            // decides which of the two it was.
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
        // maxWriteChunk_ of 0 means no limit; any other value forces short writes of at most that
        // size.
        if (maxWriteChunk_) n = std::min(n, maxWriteChunk_);
        for (;;) {
            // MSG_NOSIGNAL: a peer gone away is an EPIPE here, not a SIGPIPE.
            ssize_t r = ::send(fd_, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            // The count may be smaller than n; the caller has to offer the rest again.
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
        // The kernel may reuse the number, so it must not be kept; closed_ stops later reads and
        // writes before they reach the -1.
        fd_ = -1;
    }

    String8 description() const override { return description_; }
    std::optional<uid_t> peerUid() const override { return peerUid_; }

private:
    std::ptrdiff_t closedError() {
        error_ = "the transport is closed";
        return failed;
    }

    int fd_;
    String8 description_;
    std::optional<uid_t> peerUid_;
};

// --- addresses ---------------------------------------------------------------------------

sockaddr_un unixAddress(String8 const& path) {
    // Zero-initialising matters: the copy below brings no terminator of its own and relies on the
    // zeros after it.
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.empty()) throwRangeException("the socket path is empty");
    // The comparison is >= to leave one byte for the terminating zero. Where sun_path has 108
    // bytes, a path of 107 fits and one of 108 is rejected.
    if (path.size() >= sizeof a.sun_path)
        throwRangeException(format("the socket path %s is too long (at most %zu bytes)",
                                   path.c_str(), sizeof a.sun_path - 1));
    std::memcpy(a.sun_path, path.data(), path.size());
    return a;
}

// "/run/x/socket" gives "/run/x", "/socket" gives "/", and a bare "socket" gives ".".
String8 directoryOf(String8 const& path) {
    std::string const& p = path.str();
    auto slash = p.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return String8(p.substr(0, slash));
}

// "127.0.0.1:4711" or "[::1]:4711".
String8 addressText(sockaddr const* sa) {
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (sa->sa_family == AF_INET) {
        auto const* in = reinterpret_cast<sockaddr_in const*>(sa);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        return format("%s:%u", host, port);
    }
    if (sa->sa_family == AF_INET6) {
        auto const* in6 = reinterpret_cast<sockaddr_in6 const*>(sa);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
        return format("[%s]:%u", host, port);
    }
    return "?";
}

bool isLoopback(sockaddr const* sa) {
    if (sa->sa_family == AF_INET) {
        auto const* in = reinterpret_cast<sockaddr_in const*>(sa);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (sa->sa_family == AF_INET6) {
        auto const* in6 = reinterpret_cast<sockaddr_in6 const*>(sa);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
        return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// An accept that failed for want of descriptors or kernel memory: the peer
// waits, and the listener with it, until some are free.
bool isShortage(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

// Numeric addresses only: a name would need a resolver that may block.
struct Resolved {
    sockaddr_storage addr{};
    socklen_t len = 0;
};
// what is the verb phrase for the error text, such as "listen on". Throws for anything that is not
// a numeric address.
Resolved numericAddress(String8 const& host, std::uint16_t port, bool passive,
                        char const* what) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The two numeric flags make getaddrinfo parse the text alone, with no DNS or service lookup.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    addrinfo* res = nullptr;
    String8 service = format("%u", static_cast<unsigned>(port));
    // Brackets around an IPv6 address are accepted, as URLs write them.
    String8 bare = host;
    // "[::1]" has 5 characters, so substr(1, 3) yields "::1".
    if (host.size() >= 2 && host.str().front() == '[' && host.str().back() == ']')
        bare = String8(host.str().substr(1, host.size() - 2));
    int rc = ::getaddrinfo(bare.c_str(), service.c_str(), &hints, &res);
    if (rc != 0 || !res)
        throwRangeException(format("cannot %s tcp:%s:%u: %s is not a numeric IPv4 or IPv6 address",
                                   what, host.c_str(), static_cast<unsigned>(port), host.c_str()));
    Resolved r;
    // Copied out because freeaddrinfo releases the whole result list, the address included.
    std::memcpy(&r.addr, res->ai_addr, res->ai_addrlen);
    r.len = res->ai_addrlen;
    ::freeaddrinfo(res);
    return r;
}

// --- listeners ---------------------------------------------------------------------------

class UnixListener : public Listener {
public:
    // The order matters: the directory is proved private before a socket file appears in it, and
    // the file gets its mode before listen, so no peer can connect while the mode is still what
    // bind gave it.
    UnixListener(String8 const& path, UnixListenOptions const& options)
        : path_(path), options_(options) {
        privateDirectoryIs(directoryOf(path));
        sockaddr_un a = unixAddress(path);
        FdGuard fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
        if (fd.fd < 0) throwRangeException(format("cannot make a socket: %s", std::strerror(errno)));
        // bind creates the socket file and reports EADDRINUSE if anything at all exists at the
        // path, so only that error leads to the check for a leftover.
        if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (errno != EADDRINUSE)
                throwRangeException(
                    format("cannot listen on %s: %s", path.c_str(), std::strerror(errno)));
            replaceStale(a);
            // Tried once more only. If another process took the path in between, this fails and is
            // reported.
            if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                throwRangeException(
                    format("cannot listen on %s: %s", path.c_str(), std::strerror(errno)));
        }
        // The directory keeps everyone else out already; the mode is the
        // second fence (and the one that lets others in with allowAnyUid).
        struct stat st{};
        if (::chmod(path.c_str(), options.allowAnyUid ? 0666 : 0600) != 0 ||
            ::stat(path.c_str(), &st) != 0) {
            // Saved first, because unlink may overwrite errno before the message is built.
            int e = errno;
            ::unlink(path.c_str());
            throwRangeException(format("cannot set the mode of %s: %s", path.c_str(), std::strerror(e)));
        }
        // Device and inode identify the file this listener made; close compares them before
        // removing the path.
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        if (::listen(fd.fd, SOMAXCONN) != 0) {
            int e = errno;
            ::unlink(path.c_str());
            throwRangeException(format("cannot listen on %s: %s", path.c_str(), std::strerror(e)));
        }
        // Released last: the destructor does not run when a constructor throws, so until here the
        // guard is what closes the descriptor.
        fd_ = fd.release();
    }
    ~UnixListener() override { close(); }

    int fd() const override { return fd_; }

    // Null means either that nobody is waiting or that resources ran out; a non-empty shortage_
    // tells the second case. Other failures throw.
    Ptr<Transport> accept() override {
        // Cleared on every call, so the text describes this attempt and not an earlier one.
        shortage_ = String8();
        if (fd_ < 0) return nullptr;
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) {
                // ECONNABORTED is a peer that left before it was accepted; the next one in the
                // queue may be fine.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return nullptr;
                if (isShortage(errno)) {
                    shortage_ = format("cannot accept on unix:%s: %s", path_.c_str(), std::strerror(errno));
                    return nullptr;
                }
                throwRangeException(format("cannot accept on %s: %s", path_.c_str(),
                                           std::strerror(errno)));
            }
            Ptr<Transport> t = socketTransportNew(c, "unix:" + path_);
            std::optional<uid_t> uid = t->peerUid();
            // A refused peer is still returned, marked with the reason, so the caller must look at
            // the refusal before serving it. An unknown user is refused even with allowAnyUid.
            if (!uid || !allowed(*uid))
                t->refusalIs(uid ? format("user %u may not connect to %s", static_cast<unsigned>(*uid),
                                          path_.c_str())
                                 : format("the user of the peer on %s is unknown", path_.c_str()));
            return t;
        }
    }

    void close() override {
        if (fd_ < 0) return;
        ::close(fd_);
        fd_ = -1;
        // Only our own socket file: a later server may have replaced it.
        struct stat st{};
        // lstat and not stat, so that a symbolic link now at the path is compared as itself and
        // not as its target.
        if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
            ::unlink(path_.c_str());
    }

    String8 description() const override { return "unix:" + path_; }

private:
    // The server's own effective user passes even when allowedUids is empty.
    bool allowed(uid_t uid) const {
        return options_.allowAnyUid || uid == ::geteuid() ||
               std::find(options_.allowedUids.begin(), options_.allowedUids.end(), uid) !=
                   options_.allowedUids.end();
    }

    // Something is at the path already: a socket nobody answers on is the
    // leftover of a dead server and goes; anything else stays.
    void replaceStale(sockaddr_un const& a) {
        // A symbolic link is not followed and so counts as "not a socket". If lstat fails, the
        // connect below decides.
        struct stat st{};
        if (::lstat(path_.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
            throwRangeException(format("cannot listen on %s: it exists and is not a socket",
                                       path_.c_str()));
        FdGuard probe{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
        if (probe.fd < 0) throwRangeException(format("cannot make a socket: %s", std::strerror(errno)));
        int rc;
        do {
            // Connecting is the test for life: a listening server accepts or has a full queue,
            // while a file left by a dead one gives ECONNREFUSED.
            rc = ::connect(probe.fd, reinterpret_cast<sockaddr const*>(&a), sizeof a);
        } while (rc != 0 && errno == EINTR);
        // A full backlog (EAGAIN) is a live server too.
        if (rc == 0 || errno == EAGAIN)
            throwRangeException(format("a server is already listening on %s", path_.c_str()));
        // Any other error, such as a lack of permission, does not prove the server dead, so the
        // file stays.
        if (errno != ECONNREFUSED)
            throwRangeException(format("cannot listen on %s: %s", path_.c_str(), std::strerror(errno)));
        // ENOENT means someone else removed the file meanwhile, which serves the same end.
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
            throwRangeException(format("cannot remove the stale socket %s: %s", path_.c_str(),
                                       std::strerror(errno)));
    }

    String8 path_;
    UnixListenOptions options_;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

} // namespace

// TCP peers carry no user id, so unlike UnixListener this one marks no refusals; the loopback
// check in the constructor is what limits who can reach it.
class TcpListener : public Listener {
public:
    TcpListener(String8 const& host, std::uint16_t port, TcpListenOptions const& options) {
        Resolved r = numericAddress(host, port, true, "listen on");
        auto const* sa = reinterpret_cast<sockaddr const*>(&r.addr);
        if (!options.allowAnyAddress && !isLoopback(sa))
            throwRangeException(format("%s is not a loopback address; listening on it needs "
                                       "allowAnyAddress",
                                       host.c_str()));
        FdGuard fd{::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
        if (fd.fd < 0) throwRangeException(format("cannot make a socket: %s", std::strerror(errno)));
        // SO_REUSEADDR lets a restarted server bind while connections of the previous run are
        // still in TIME_WAIT.
        int one = 1;
        ::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Keeps an IPv6 socket from taking IPv4 traffic too, as "::" could otherwise do depending
        // on the system's setting.
        if (sa->sa_family == AF_INET6) ::setsockopt(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (::bind(fd.fd, sa, r.len) != 0 || ::listen(fd.fd, SOMAXCONN) != 0)
            throwRangeException(format("cannot listen on tcp:%s:%u: %s", host.c_str(),
                                       static_cast<unsigned>(port), std::strerror(errno)));
        // Port 0 lets the kernel choose, so the address is read back from the socket: local_ and
        // port_ hold the real port and not the one asked for.
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        ::getsockname(fd.fd, reinterpret_cast<sockaddr*>(&bound), &len);
        local_ = addressText(reinterpret_cast<sockaddr*>(&bound));
        port_ = bound.ss_family == AF_INET6
                    ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                    : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        fd_ = fd.release();
    }
    ~TcpListener() override { close(); }

    int fd() const override { return fd_; }

    // Follows the same contract as the Unix listener: null for nobody waiting or for a shortage,
    // with shortage_ telling them apart.
    Ptr<Transport> accept() override {
        shortage_ = String8();
        if (fd_ < 0) return nullptr;
        for (;;) {
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len,
                              SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return nullptr;
                if (isShortage(errno)) {
                    shortage_ = format("cannot accept on tcp:%s: %s", local_.c_str(), std::strerror(errno));
                    return nullptr;
                }
                throwRangeException(
                    format("cannot accept on tcp:%s: %s", local_.c_str(), std::strerror(errno)));
            }
            // Set on each accepted socket here; tcpConnect does the same for the connecting side.
            noDelay(c);
            return socketTransportNew(
                c, "tcp:" + local_ + " from " + addressText(reinterpret_cast<sockaddr*>(&peer)));
        }
    }

    void close() override {
        if (fd_ < 0) return;
        ::close(fd_);
        fd_ = -1;
    }

    String8 description() const override { return "tcp:" + local_; }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    String8 local_;
    std::uint16_t port_ = 0;
};

// Each direction gets its own ring of the given capacity. Closing one end leaves the other able to
// read what was already written.
std::pair<Ptr<Transport>, Ptr<Transport>> memoryTransportPair(std::size_t capacity) {
    auto s = std::make_shared<MemoryShared>(std::max<std::size_t>(capacity, 1));
    for (int& efd : s->efd) {
        efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (efd < 0) {
            int e = errno;
            // Entries not reached yet are still -1 from MemoryShared, so this closes just the
            // descriptors that were made.
            for (int f : s->efd)
                if (f >= 0) ::close(f);
            throwRangeException(format("cannot make an eventfd: %s", std::strerror(e)));
        }
    }
    Ptr<Transport> a = new MemoryTransport(s, 0);
    Ptr<Transport> b = new MemoryTransport(s, 1);
    return {a, b};
}

Ptr<Transport> socketTransportNew(int fd, String8 description) {
    return new SocketTransport(fd, std::move(description));
}

Ptr<Listener> unixListenerNew(String8 const& path, UnixListenOptions const& options) {
    return new UnixListener(path, options);
}

Ptr<Listener> tcpListenerNew(String8 const& host, std::uint16_t port,
                             TcpListenOptions const& options) {
    return new TcpListener(host, port, options);
}

// Follows inner() through wrapping listeners until a TcpListener turns up, and throws when the
// chain ends without one.
std::uint16_t listenerPort(Listener const& l) {
    for (Listener const* w = &l; w; w = w->inner())
        if (auto const* t = dynamic_cast<TcpListener const*>(w)) return t->port();
    throwRangeException(l.description() + " is not a TCP listener");
}

Ptr<Transport> unixConnect(String8 const& path) {
    sockaddr_un a = unixAddress(path);
    FdGuard fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (fd.fd < 0) throwRangeException(format("cannot make a socket: %s", std::strerror(errno)));
    int rc;
    do {
        rc = ::connect(fd.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } while (rc != 0 && errno == EINTR);
    // A Unix connect completes at once or fails at once; EAGAIN is a full
    // backlog, which leaves the socket unconnected.
    if (rc != 0)
        throwRangeException(
            format("cannot connect to unix:%s: %s", path.c_str(), std::strerror(errno)));
    return socketTransportNew(fd.release(), "unix:" + path);
}

// May return before the connection stands. Until then writes give 0, and a connection that fails
// later shows up as an error from a read or write, not as an exception here.
Ptr<Transport> tcpConnect(String8 const& host, std::uint16_t port) {
    Resolved r = numericAddress(host, port, false, "connect to");
    auto const* sa = reinterpret_cast<sockaddr const*>(&r.addr);
    FdGuard fd{::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (fd.fd < 0) throwRangeException(format("cannot make a socket: %s", std::strerror(errno)));
    noDelay(fd.fd);
    String8 where = "tcp:" + addressText(sa);
    // EINPROGRESS is the normal answer of a non-blocking connect. After EINTR the connect also
    // goes on in the background, so calling it again would be wrong.
    if (::connect(fd.fd, sa, r.len) != 0 && errno != EINPROGRESS && errno != EINTR)
        throwRangeException("cannot connect to " + where + ": " + errnoText(errno));
    return socketTransportNew(fd.release(), where);
}

// Creates first and examines afterwards, which leaves no gap between a check and the creation.
// Only the last component is made; a missing parent is an error. An existing directory is accepted
// or rejected as it is, its mode is not repaired.
void privateDirectoryIs(String8 const& path) {
    if (::mkdir(path.c_str(), 0700) == 0) {
        // The umask may have taken bits away; the owner needs all three.
        if (::chmod(path.c_str(), 0700) != 0)
            throwRangeException(
                format("cannot set the mode of %s: %s", path.c_str(), std::strerror(errno)));
        return;
    }
    if (errno != EEXIST)
        throwRangeException(
            format("cannot make the directory %s: %s", path.c_str(), std::strerror(errno)));
    struct stat st{};
    // lstat: a symbolic link planted in a shared directory is not followed.
    if (::lstat(path.c_str(), &st) != 0)
        throwRangeException(format("cannot examine %s: %s", path.c_str(), std::strerror(errno)));
    if (!S_ISDIR(st.st_mode))
        throwRangeException(format("%s is not a directory", path.c_str()));
    // An owner could change the mode again at will, so a directory of another user is rejected
    // whatever its mode.
    if (st.st_uid != ::geteuid())
        throwRangeException(format("the directory %s belongs to user %u, not to this user (%u)",
                                   path.c_str(), static_cast<unsigned>(st.st_uid),
                                   static_cast<unsigned>(::geteuid())));
    // 077 covers all group and other bits: 0700 & 077 is 0 and passes, while 0750 & 077 is 050 and
    // throws.
    if (st.st_mode & 077)
        throwRangeException(format("the directory %s has mode %04o; it must let no one else in "
                                   "(0700)",
                                   path.c_str(), static_cast<unsigned>(st.st_mode & 07777)));
}

// An empty variable counts as unset. For name "x" and user 1000 this gives
// "/run/user/1000/x/socket" with XDG_RUNTIME_DIR at "/run/user/1000", and "/tmp/x-1000/socket"
// with neither variable set. The user id keeps users apart in a shared temporary directory, and
// the last directory is one privateDirectoryIs can own.
String8 defaultSocketPath(String8 const& name) {
    char const* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg) return String8(xdg) + "/" + name + "/socket";
    char const* tmp = std::getenv("TMPDIR");
    String8 base = tmp && *tmp ? String8(tmp) : String8("/tmp");
    return base + "/" + name + format("-%u", static_cast<unsigned>(::geteuid())) + "/socket";
}

// --- faults ------------------------------------------------------------------------------

namespace {
constexpr char const* cutText = "connection cut by the fault plan";
}

// An epoll descriptor is itself readable while something it watches is ready. pollFd_ thus joins
// the inner transport's readiness with wakeFd_, through which this class wakes the owner on its
// own account. A null activity falls back to the current one.
FaultTransport::FaultTransport(Ptr<Transport> const& inner, FaultPlan const& plan,
                               ActivityConfig* activity)
    : inner_(inner), plan_(plan), activity_(activity ? activity : ActivityConfig::current()) {
    // Copied so that wrapping a refused peer does not lose the refusal.
    refusal_ = inner_->refusal();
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
    // Writability is not watched yet; passOn asks for it once the inner transport is full.
    interestIs(EPOLLIN);
    // A plan that stalls or cuts before the first byte does so at once.
    if (plan_.stallAfterWritten == 0) stallIs(plan_.stallTime);
}

FaultTransport::~FaultTransport() { close(); }

// interest_ mirrors what epoll has registered for the inner descriptor, with 0 for not registered.
// Closing a descriptor takes it out of epoll, so for a closed inner transport only interest_ needs
// resetting.
void FaultTransport::interestIs(std::uint32_t events) {
    int const fd = inner_->isClosed() ? -1 : inner_->fd();
    if (events == interest_ || fd < 0 || pollFd_ < 0) {
        if (fd < 0) interest_ = 0;
        return;
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    // From 0 to EPOLLIN is an ADD, from EPOLLIN to EPOLLIN | EPOLLOUT a MOD, and anything to 0 a
    // DEL.
    int const op = interest_ == 0 ? EPOLL_CTL_ADD : events == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    // A failed ADD or MOD leaves interest_ as it was, so a later call tries again; a DEL counts as
    // done either way.
    if (::epoll_ctl(pollFd_, op, fd, &ev) == 0 || op == EPOLL_CTL_DEL) interest_ = events;
}

void FaultTransport::wake() {
    if (wakeFd_ >= 0) signal(wakeFd_);
}

// Keeps a reason already recorded by cut and falls back to the general text.
std::ptrdiff_t FaultTransport::cutError() {
    if (error_.empty()) error_ = cutText;
    return failed;
}

// Only the first cut counts, so its reason stays. pollFd_ and wakeFd_ remain open until close,
// since the owner still has to be woken to find the error.
void FaultTransport::cut(String8 const& why) {
    if (cut_ || closed_) return;
    cut_ = true;
    error_ = why;
    // Must come before the inner close, while its descriptor can still be taken out of epoll.
    interestIs(0);
    if (!inner_->isClosed()) {
        // A zero linger time makes the close of a TCP socket a reset.
        linger l{1, 0};
        ::setsockopt(inner_->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        // On an inner transport that is no socket, such as the memory pair, the linger option just
        // fails and this is an ordinary close.
        inner_->close();
    }
    // Delayed bytes are dropped although the writer was told they were written, as with data lost
    // in a broken connection.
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

void FaultTransport::stallIs(std::chrono::milliseconds time) {
    if (cut_ || closed_) return;
    auto const end = std::chrono::steady_clock::now() + time;
    // Overlapping stalls do not add up, the later end wins: with 100 ms left, a new stall of 50 ms
    // changes nothing and one of 200 ms extends it.
    if (!stalled_ || end > stallEnd_) stallEnd_ = end;
    stalled_ = true;
    // Without this a readable inner transport would wake the owner again and again, while readSome
    // keeps answering wouldBlock.
    interestIs(0);
    reset(wakeFd_);
    timerArm();
}

// The owner is woken in any case: bytes may have arrived during the stall, and a writer that got 0
// has to try again.
void FaultTransport::stallEnds() {
    stalled_ = false;
    interestIs(EPOLLIN);
    writerTurnedAway_ = false;
    wake();
}

// Keeps at most one timer, replacing the old one with the next moment that matters.
void FaultTransport::timerArm() {
    if (timer_) {
        activity_->timerDel(timer_);
        timer_ = 0;
    }
    if (cut_ || closed_) return;
    auto next = std::chrono::steady_clock::time_point::max();
    // A stall comes first because no held bytes move during it. Otherwise the front block is the
    // earliest, since all blocks get the same delay and are queued in order of writing.
    if (stalled_) next = stallEnd_;
    else if (!held_.empty()) next = held_.front().due;
    if (next == std::chrono::steady_clock::time_point::max()) return;
    // The callback holds a plain this; cut and close delete the timer, and the destructor calls
    // close. timer_ is zeroed first so that timerFired can arm a new one and nobody deletes a
    // timer that has already fired.
    timer_ = activity_->timerIs(next, [this] {
        timer_ = 0;
        timerFired();
    });
}

void FaultTransport::timerFired() {
    // Holds a reference for the length of the call, so the object stays alive even if the owner
    // lets go of it meanwhile.
    Ptr<FaultTransport> keep(this);
    if (stalled_ && std::chrono::steady_clock::now() >= stallEnd_) stallEnds();
    pushHeld();
    // pushHeld may have armed a timer already. If a stall is still running it returned at once,
    // and this arms for the stall's end.
    if (!timer_) timerArm();
}

std::ptrdiff_t FaultTransport::passOn(std::uint8_t const* p, std::size_t n) {
    std::ptrdiff_t r = inner_->writeSome(p, n);
    // Asks for writability only from a transport that uses it; a memory end reports new room
    // through its readable descriptor, which is watched already.
    if (r == 0 && inner_->waitsForWritable()) interestIs(EPOLLIN | EPOLLOUT);
    return r;
}

// Moves delayed bytes that are due to the inner transport; false when it
// failed.
bool FaultTransport::pushHeld() {
    // A stall or an earlier close is not a failure, so only a cut gives false.
    if (stalled_ || cut_ || closed_) return !cut_;
    auto const now = std::chrono::steady_clock::now();
    while (!held_.empty() && held_.front().due <= now) {
        Held& h = held_.front();
        std::ptrdiff_t r = passOn(h.bytes.data() + h.offset, h.bytes.size() - h.offset);
        if (r < 0) {
            String8 e = inner_->error();
            cut(e.empty() ? String8("the transport failed") : e);
            return false;
        }
        // The inner transport is full. Stopping here keeps the bytes in order.
        if (r == 0) break;
        // A block may go out in parts: of 100 bytes with 60 taken, offset becomes 60, heldBytes_
        // drops by 60, and the next push starts at byte 60.
        h.offset += static_cast<std::size_t>(r);
        heldBytes_ -= static_cast<std::size_t>(r);
        if (h.offset == h.bytes.size()) held_.pop_front();
    }
    // Room is available again for a writer that got 0; clearing the flag first makes this one wake
    // per refusal.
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
    // Consumes the wake that may have led to this call; left set, it would keep pollFd_ readable
    // for good.
    reset(wakeFd_);
    if (stalled_) return wouldBlock;
    // The owner writes after every readiness: a wait for room is asked
    // for again by the write that finds none.
    if (interest_ & EPOLLOUT) interestIs(EPOLLIN);
    // Readiness may have come from writability, so due bytes are moved here as well as on the
    // timer.
    if (!pushHeld()) return cutError();
    std::size_t want = n;
    if (plan_.cutAfterRead != FaultPlan::never) {
        // The inner min keeps the subtraction from wrapping. With cutAfterRead 100, read_ 90 and n
        // 64, left is 10, so exactly 10 bytes are requested.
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
        // The caller still gets the bytes that reached the limit; the error comes with its next
        // call.
        if (read_ == plan_.cutAfterRead) cut(cutText);
    } else if (r == failed) {
        error_ = inner_->error();
    }
    return r;
}

std::ptrdiff_t FaultTransport::writeSome(void const* buf, std::size_t n) {
    ++writeCalls_;
    if (closed_) {
        error_ = "the transport is closed";
        return failed;
    }
    if (cut_) return cutError();
    // Looks like a full transport to the writer; the flag records that it is owed another try.
    if (stalled_) {
        writerTurnedAway_ = true;
        return 0;
    }
    // m shrinks through each limit in turn. With n 1000, writeChunk 256, cutAfterWritten 300 and
    // written_ 100, it goes to 256 and then to 200.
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
    // Makes the count land exactly on the stall point, which the equality test at the end needs.
    // Once written_ has reached it the limit no longer applies, so the plan stalls there once.
    if (plan_.stallAfterWritten != FaultPlan::never && written_ < plan_.stallAfterWritten)
        m = static_cast<std::size_t>(std::min<std::uint64_t>(m, plan_.stallAfterWritten - written_));
    auto const* p = static_cast<std::uint8_t const*>(buf);
    std::ptrdiff_t r;
    if (plan_.writeDelay.count() > 0) {
        // Due bytes go first, which may free capacity for this write.
        if (!pushHeld()) return cutError();
        // With delayCapacity 1000, heldBytes_ 900 and m 200, only 100 bytes are accepted; at full
        // capacity the writer gets 0 and is woken by pushHeld later.
        m = std::min(m, plan_.delayCapacity - std::min(heldBytes_, plan_.delayCapacity));
        if (m == 0) {
            writerTurnedAway_ = true;
            return 0;
        }
        // The bytes are copied because the caller may reuse its buffer as soon as this returns.
        held_.push_back(Held{std::chrono::steady_clock::now() + plan_.writeDelay,
                             std::vector<std::uint8_t>(p, p + m), 0});
        heldBytes_ += m;
        if (!timer_) timerArm();
        r = static_cast<std::ptrdiff_t>(m);
    } else {
        r = passOn(p, m);
        // The inner failure is passed on with its text, but without a cut: the inner transport
        // stays as it is.
        if (r < 0) {
            error_ = inner_->error();
            return r;
        }
    }
    // With a delay these count bytes accepted into the queue, not yet passed on, so the plan's
    // limits refer to what the writer was told.
    written_ += static_cast<std::uint64_t>(r);
    bytesWritten_ += static_cast<std::uint64_t>(r);
    // When both limits fall on the same count, the cut wins. r > 0 keeps an empty write from
    // triggering either again.
    if (r > 0 && written_ == plan_.cutAfterWritten) cut(cutText);
    else if (r > 0 && written_ == plan_.stallAfterWritten) stallIs(plan_.stallTime);
    return r;
}

void FaultTransport::close() {
    if (closed_) return;
    closed_ = true;
    if (timer_) {
        activity_->timerDel(timer_);
        timer_ = 0;
    }
    // Order matters: the inner descriptor leaves epoll while both are still open, and this
    // object's own descriptors go last.
    interestIs(0);
    inner_->close();
    held_.clear();
    heldBytes_ = 0;
    if (pollFd_ >= 0) ::close(pollFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    pollFd_ = wakeFd_ = -1;
}

String8 FaultTransport::description() const { return inner_->description() + " with faults"; }

Ptr<FaultTransport> faultTransportNew(Ptr<Transport> const& inner, FaultPlan const& plan,
                                      ActivityConfig* activity) {
    // Checked here because the constructor uses inner at once.
    if (!inner) throwRangeException("a fault plan needs a transport to wrap");
    return new FaultTransport(inner, plan, activity);
}

} // namespace Kel
