#include <Kel/ShmTransport>

#include <Kel/Exception>
#include <Kel/Schemes>
#include <Kel/WireRecords>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace Kel {

namespace {

using Side = ShmTransport::Side;
using Control = ShmTransport::Control;

static_assert(sizeof(Control) <= ShmTransport::controlBytes);
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);

// The switch message: 16 bytes, one descriptor with them (the mapping).
//   0  "KelS"
//   4  version (1)
//   5  the sender's side (0 initiator, 1 acceptor)
//   6  two bytes, zero
//   8  the ring's size in bytes, big-endian u32
//   12 four bytes, zero
// The initiator's carries the mapping; the acceptor's answer carries it
// back, which tells the initiator that the acceptor took that mapping and
// marks where the acceptor's bytes on the socket end. Before it sends its
// message, each side stores in the mapping's sent[side] how many bytes it
// wrote on the socket before it: the kernel may join those to the message
// in one read, and the reader splits the read there.
constexpr std::uint8_t switchMagic[4] = {'K', 'e', 'l', 'S'};
constexpr std::uint8_t switchVersion = 1;
constexpr std::size_t switchBytes = 16;
constexpr std::uint64_t needSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
// Doorbells and stray bytes read from the socket per call, at most.
constexpr std::size_t drainBudget = 64 << 10;

int sideIndex(Side s) { return s == Side::initiator ? 0 : 1; }

std::atomic_ref<std::uint64_t> indexOf(Control::Index& i) { return std::atomic_ref<std::uint64_t>(i.value); }
std::atomic_ref<std::uint32_t> sleepOf(Control::Sleep& s) { return std::atomic_ref<std::uint32_t>(s.bits); }

bool isPowerOfTwo(std::size_t n) { return n && !(n & (n - 1)); }

void ringBytesCheck(std::size_t n) {
    if (!isPowerOfTwo(n) || n < ShmTransport::minRingBytes || n > ShmTransport::maxRingBytes)
        throwRangeException(format("a shared-memory ring of %zu bytes is not a power of two from %zu to %zu", n,
                                   ShmTransport::minRingBytes, ShmTransport::maxRingBytes));
}

std::size_t mapBytesFor(std::size_t ringBytes) { return ShmTransport::controlBytes + 2 * ringBytes; }

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Copies n bytes of a ring out from (or into) place pos, across its end.
void ringCopyOut(std::uint8_t* dst, std::uint8_t const* ring, std::size_t size, std::uint64_t pos,
                 std::size_t n) {
    std::size_t const at = static_cast<std::size_t>(pos & (size - 1));
    std::size_t const first = std::min(n, size - at);
    std::memcpy(dst, ring + at, first);
    std::memcpy(dst + first, ring, n - first);
}

void ringCopyIn(std::uint8_t* ring, std::size_t size, std::uint64_t pos, std::uint8_t const* src,
                std::size_t n) {
    std::size_t const at = static_cast<std::size_t>(pos & (size - 1));
    std::size_t const first = std::min(n, size - at);
    std::memcpy(ring + at, src, first);
    std::memcpy(ring, src + first, n - first);
}

// A read of the socket that takes the descriptors sent with its bytes: at
// most four, more are cut off (the kernel closes those). bytes is -1 with
// errno set on a failure; every descriptor in fds is the caller's to close.
struct Received {
    ssize_t bytes = -1;
    int fds[4] = {-1, -1, -1, -1};
    std::size_t nfds = 0;
    bool truncated = false;
};

Received receive(int sock, void* buf, std::size_t n) {
    Received got;
    iovec iov{buf, n};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof got.fds)];
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    do {
        got.bytes = ::recvmsg(sock, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (got.bytes < 0 && errno == EINTR);
    if (got.bytes < 0) return got;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        std::size_t const k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < k && got.nfds < 4; ++i)
            std::memcpy(&got.fds[got.nfds++], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
    }
    got.truncated = mh.msg_flags & MSG_CTRUNC;
    return got;
}

} // namespace

ShmTransport::ShmTransport(Ptr<Transport> const& socket, Side side, ShmOptions const& options)
    : socket_(socket), side_(side), sock_(socket->fd()), switchTimeout_(options.switchTimeout),
      wantRing_(options.ringBytes) {
    ringBytesCheck(wantRing_);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_UNIX)
        throwRangeException(socket->description() + " is not a Unix socket: shared memory is set up over one");
    // Our descriptor: an epoll one over the socket, an eventfd of ours and
    // the switch's timer.
    selfFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    pollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    if (selfFd_ < 0 || pollFd_ < 0 || timerFd_ < 0 || ::epoll_ctl(pollFd_, EPOLL_CTL_ADD, sock_, &ev) != 0 ||
        ::epoll_ctl(pollFd_, EPOLL_CTL_ADD, selfFd_, &ev) != 0 ||
        ::epoll_ctl(pollFd_, EPOLL_CTL_ADD, timerFd_, &ev) != 0) {
        int e = errno;
        closeFd(selfFd_);
        closeFd(pollFd_);
        closeFd(timerFd_);
        throwRangeException(format("cannot make the descriptors of a shared-memory transport: %s", std::strerror(e)));
    }
    std::string const d = socket->description().str();
    description_ = d.rfind("unix:", 0) == 0 ? String8("shm:" + d.substr(5)) : String8("shm over " + d);
    refusal_ = socket->refusal();
    // Shared memory is for the two processes of one user; another user's
    // peer (a listener that lets it in) stays on the socket.
    if (std::optional<uid_t> uid = socket->peerUid(); uid && *uid != ::geteuid())
        declined_ = format("the peer runs as another user (uid %u)", static_cast<unsigned>(*uid));
}

ShmTransport::~ShmTransport() { close(); }

std::uint8_t* ShmTransport::ringOf(Side writer) const {
    if (!map_) return nullptr;
    return static_cast<std::uint8_t*>(map_) + controlBytes + (writer == Side::initiator ? 0 : ringBytes_);
}

void ShmTransport::activityIs(ActivityConfig* a) {
    if (polled_ && activity_ != a) {
        activity_->fdPollerDel(pollFd_);
        polled_ = false;
    }
    activity_ = a;
    pollerCheck();
}

// The loop is told of the rings from the first call on.
void ShmTransport::pollerCheck() {
    if (polled_ || closed_) return;
    if (!activity_) activity_ = ActivityConfig::current();
    activity_->fdPollerIs(pollFd_, this);
    polled_ = true;
}

std::ptrdiff_t ShmTransport::closedError() {
    error_ = "the transport is closed";
    return failed;
}

// A violation of the peer's: this side uses nothing of the mapping from
// now on, and every call fails with the reason.
std::ptrdiff_t ShmTransport::fail(String8 const& why) {
    if (!broken_) {
        broken_ = true;
        error_ = why;
    }
    return failed;
}

// --- offering and setting up --------------------------------------------------------

std::uint64_t ShmTransport::offers() const {
    return closed_ || switching_ || !declined_.empty() ? 0 : NboAttrLog::Wire::Offer::sharedMemory;
}

void ShmTransport::peerOffersIs(std::uint64_t peerOffers) {
    if (closed_ || broken_ || switching_ || !declined_.empty()) return;
    if (!(peerOffers & NboAttrLog::Wire::Offer::sharedMemory)) {
        declined_ = "the peer does not offer shared memory";
        return;
    }
    // The acceptor takes the initiator's switch when it comes.
    if (side_ == Side::acceptor) return;
    try {
        sharedIs();
    } catch (RangeException const& e) {
        // No mapping: the bytes stay on the socket, which is all the
        // acceptor sees of it.
        declined_ = e.what();
    }
}

bool ShmTransport::watchesForSwitch() const {
    if (inShared_) return false;
    return side_ == Side::acceptor ? declined_.empty() : switching_;
}

void ShmTransport::mappingIs(void* map, std::size_t ringBytes) {
    map_ = map;
    mapBytes_ = mapBytesFor(ringBytes);
    ringBytes_ = ringBytes;
    control_ = static_cast<Control*>(map);
    outRing_ = ringOf(side_);
    inRing_ = ringOf(peer());
}

void ShmTransport::mappingDel() {
    if (map_) ::munmap(map_, mapBytes_);
    map_ = nullptr;
    control_ = nullptr;
    inRing_ = outRing_ = nullptr;
    closeFd(memFd_);
}

void ShmTransport::mappingNew() {
    int fd = ::memfd_create("kel-shm", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) throwRangeException(format("cannot make shared memory: %s", std::strerror(errno)));
    std::size_t const bytes = mapBytesFor(wantRing_);
    struct stat st{};
    void* map = MAP_FAILED;
    if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0 ||
        ::fcntl(fd, F_ADD_SEALS, static_cast<int>(needSeals)) != 0 || ::fstat(fd, &st) != 0 ||
        (map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == MAP_FAILED) {
        int e = errno;
        ::close(fd);
        throwRangeException(format("cannot make shared memory of %zu bytes: %s", bytes, std::strerror(e)));
    }
    memFd_ = fd;
    memDev_ = st.st_dev;
    memIno_ = st.st_ino;
    mappingIs(map, wantRing_);
}

void ShmTransport::sharedIs() {
    if (switching_ || closed_ || broken_ || !declined_.empty() || side_ == Side::acceptor) return;
    mappingNew();
    switching_ = true;
    // The answer is due by the deadline; the timer makes our descriptor
    // readable then, and the read that follows fails if it has not come.
    switchDeadline_ = ActivityConfig::Clock::now() + switchTimeout_;
    auto const ms = std::max<std::chrono::milliseconds::rep>(switchTimeout_.count(), 1);
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    when.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    ::timerfd_settime(timerFd_, 0, &when, nullptr);
    switchSent();
}

// The initiator's switch unanswered past its deadline: a peer that offered
// shared memory and does not follow. Fails with the reason.
bool ShmTransport::switchLate() {
    if (side_ != Side::initiator || !switching_ || inShared_) return false;
    if (ActivityConfig::Clock::now() < switchDeadline_) return false;
    fail(format("the peer offered shared memory and did not answer the switch within %lld ms",
                static_cast<long long>(switchTimeout_.count())));
    return true;
}

// Sends our switch message if it has not gone; true once it has.
bool ShmTransport::switchSent() {
    if (outShared_) return true;
    if (!switching_ || memFd_ < 0 || broken_ || !control_) return false;
    std::uint8_t msg[switchBytes] = {};
    std::memcpy(msg, switchMagic, sizeof switchMagic);
    msg[4] = switchVersion;
    msg[5] = static_cast<std::uint8_t>(sideIndex(side_));
    auto const r32 = static_cast<std::uint32_t>(ringBytes_);
    msg[8] = static_cast<std::uint8_t>(r32 >> 24);
    msg[9] = static_cast<std::uint8_t>(r32 >> 16);
    msg[10] = static_cast<std::uint8_t>(r32 >> 8);
    msg[11] = static_cast<std::uint8_t>(r32);
    // Where our socket bytes end and the message begins, for the peer's
    // read that may bring both. Our writes wait meanwhile, so it holds.
    indexOf(control_->sent[sideIndex(side_)]).store(socket_->bytesWritten(), std::memory_order_release);
    iovec iov{msg, sizeof msg};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &memFd_, sizeof(int));
    ssize_t r;
    do {
        r = ::sendmsg(sock_, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        // A full socket: tried again once it has room. A peer gone: the
        // read side tells.
        if (errno == EAGAIN || errno == EWOULDBLOCK) socketWritableIs(true);
        return false;
    }
    // A Unix stream socket takes a message this small whole.
    closeFd(memFd_);
    outShared_ = true;
    socketWritableIs(false);
    if (wakeOwed_) {
        wakeOwed_ = false;
        doorbell();
    }
    return true;
}

// Takes the peer's mapping: it must be sealed against resizing and hold a
// control block and two rings of a size this side takes, or a peer could
// cut it short under us (and our next access would be a SIGBUS).
bool ShmTransport::takeMapping(int memfd) {
    int const seals = ::fcntl(memfd, F_GET_SEALS);
    if (seals < 0) {
        fail("the peer's shared memory is not a memory file: " + String8(std::strerror(errno)));
        return false;
    }
    if ((static_cast<std::uint64_t>(seals) & needSeals) != needSeals) {
        fail("the peer's shared memory is not sealed against resizing");
        return false;
    }
    struct stat st{};
    if (::fstat(memfd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= static_cast<off_t>(controlBytes) ||
        (static_cast<std::uint64_t>(st.st_size) - controlBytes) % 2) {
        fail(format("the peer's shared memory has %lld bytes, not a control block of %zu and two rings",
                    static_cast<long long>(st.st_size), controlBytes));
        return false;
    }
    std::size_t const ring = static_cast<std::size_t>((static_cast<std::uint64_t>(st.st_size) - controlBytes) / 2);
    if (!isPowerOfTwo(ring) || ring < minRingBytes || ring > wantRing_) {
        fail(format("the peer asks for shared-memory rings of %zu bytes; this side takes a power of two from %zu "
                    "to %zu",
                    ring, minRingBytes, wantRing_));
        return false;
    }
    void* map = ::mmap(nullptr, mapBytesFor(ring), PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (map == MAP_FAILED) {
        fail("cannot map the peer's shared memory: " + String8(std::strerror(errno)));
        return false;
    }
    mappingIs(map, ring);
    memDev_ = st.st_dev;
    memIno_ = st.st_ino;
    return true;
}

// The first bytes of the peer's switch came with its descriptor, at the end
// of got bytes read into buf: checks the descriptor, splits the read where
// the peer's count says, and keeps the message's part. The bytes before it
// (0 or more) are the caller's; failed on a violation, with nothing of the
// peer's mapping kept.
std::ptrdiff_t ShmTransport::switchArrived(std::uint8_t* buf, std::size_t got, int fd) {
    struct Closing {
        int& fd;
        ~Closing() { closeFd(fd); }
    } closing{fd};
    if (side_ == Side::acceptor) {
        if (!takeMapping(fd)) return failed;
        // Our answer carries the same mapping back.
        memFd_ = std::exchange(fd, -1);
    } else {
        struct stat st{};
        if (::fstat(fd, &st) != 0 || st.st_dev != memDev_ || st.st_ino != memIno_)
            return fail("the peer answered the switch to shared memory with another mapping");
    }
    // The peer's count, read once: the message starts in this read, and
    // the read ends within it (the kernel ends a read after a message that
    // carries a descriptor).
    std::uint64_t const at = indexOf(control_->sent[sideIndex(peer())]).load(std::memory_order_acquire);
    std::uint64_t const from = socketIn_;
    std::uint64_t const to = socketIn_ + got;
    if (at < from || at >= to || to - at > switchBytes) {
        if (side_ == Side::acceptor) mappingDel();
        return fail(format("the peer's switch to shared memory is not where it says: it follows %llu bytes of the "
                           "peer's, and this read brought bytes %llu to %llu",
                           static_cast<unsigned long long>(at), static_cast<unsigned long long>(from),
                           static_cast<unsigned long long>(to)));
    }
    std::size_t const before = static_cast<std::size_t>(at - from);
    pendingBytes_ = got - before;
    std::memcpy(pending_, buf + before, pendingBytes_);
    pendingStarted_ = true;
    socketIn_ = to;
    bytesRead_ += before;
    if (pendingBytes_ == switchBytes && !switchMessage()) return failed;
    if (before) return static_cast<std::ptrdiff_t>(before);
    return pendingStarted_ ? readSwitchRest() : wouldBlock;
}

// The rest of a switch message whose first bytes came: wouldBlock when it
// is still on its way or is whole now (inShared_ then), failed on a
// violation.
std::ptrdiff_t ShmTransport::readSwitchRest() {
    while (pendingStarted_) {
        Received const got = receive(sock_, pending_ + pendingBytes_, switchBytes - pendingBytes_);
        ssize_t const r = got.bytes;
        if (r < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return wouldBlock;
            error_ = String8(std::strerror(errno));
            return failed;
        }
        // A second descriptor within the message: malformed.
        for (std::size_t i = 0; i < got.nfds; ++i) ::close(got.fds[i]);
        if (got.nfds || got.truncated || r == 0) {
            if (side_ == Side::acceptor) mappingDel();
            return fail(r == 0 ? String8("the peer's switch to shared memory ended early")
                               : String8("the peer's switch to shared memory is malformed"));
        }
        pendingBytes_ += static_cast<std::size_t>(r);
        socketIn_ += static_cast<std::uint64_t>(r);
        if (pendingBytes_ == switchBytes && !switchMessage()) return failed;
    }
    return wouldBlock;
}

// The peer's switch message is whole in pending_: checks it and switches
// our reading to its ring (the acceptor answers). False on a violation.
bool ShmTransport::switchMessage() {
    std::uint8_t const* m = pending_;
    pendingBytes_ = 0;
    pendingStarted_ = false;
    auto const ring = (std::size_t{m[8]} << 24) | (std::size_t{m[9]} << 16) | (std::size_t{m[10]} << 8) | m[11];
    String8 why;
    if (std::memcmp(m, switchMagic, sizeof switchMagic) != 0 || m[4] != switchVersion ||
        m[5] != sideIndex(peer()) || m[6] || m[7] || m[12] || m[13] || m[14] || m[15])
        why = "the peer's switch to shared memory is malformed";
    else if (ring != ringBytes_)
        why = format("the peer's switch to shared memory names rings of %zu bytes; its mapping holds rings of %zu",
                     ring, ringBytes_);
    if (!why.empty()) {
        if (side_ == Side::acceptor) mappingDel();
        fail(why);
        return false;
    }
    inShared_ = true;
    switching_ = true;
    if (side_ == Side::acceptor) switchSent();
    else {
        itimerspec off{};
        ::timerfd_settime(timerFd_, 0, &off, nullptr);
    }
    return true;
}

// --- the socket ---------------------------------------------------------------------

// Before any switch can come: the socket's bytes as they are (a descriptor
// sent meanwhile is dropped by the kernel, unread).
std::ptrdiff_t ShmTransport::readPlain(void* buf, std::size_t n) {
    std::ptrdiff_t const r = socket_->readSome(buf, n);
    if (r > 0) {
        socketIn_ += static_cast<std::uint64_t>(r);
        bytesRead_ += static_cast<std::uint64_t>(r);
    } else if (r == endOfStream) {
        socketEnded_ = true;
    } else if (r == failed) {
        error_ = socket_->error();
    }
    return r;
}

// While a switch may come: the socket's bytes, up to a message that
// carries a descriptor, which must be the peer's switch.
std::ptrdiff_t ShmTransport::readWatching(void* buf, std::size_t n) {
    auto* into = static_cast<std::uint8_t*>(buf);
    Received const got = receive(sock_, into, n);
    ssize_t const r = got.bytes;
    if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return wouldBlock;
        error_ = String8(std::strerror(errno));
        return failed;
    }
    if (!got.nfds && !got.truncated) {
        if (r == 0) {
            socketEnded_ = true;
            return endOfStream;
        }
        socketIn_ += static_cast<std::uint64_t>(r);
        bytesRead_ += static_cast<std::uint64_t>(r);
        return r;
    }
    // Every descriptor that came is ours to close, whatever follows.
    if (got.nfds != 1 || got.truncated) {
        for (std::size_t i = 0; i < got.nfds; ++i) ::close(got.fds[i]);
        return fail("the peer's switch to shared memory is malformed");
    }
    return switchArrived(into, static_cast<std::size_t>(r), got.fds[0]);
}

// Our descriptor tells of the socket's room while a write to it waits.
void ShmTransport::socketWritableIs(bool wanted) {
    if (wanted == socketOutWatched_ || pollFd_ < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN | (wanted ? EPOLLOUT : 0u);
    if (::epoll_ctl(pollFd_, EPOLL_CTL_MOD, sock_, &ev) == 0) socketOutWatched_ = wanted;
}

std::ptrdiff_t ShmTransport::writeSocket(void const* buf, std::size_t n) {
    std::ptrdiff_t const r = socket_->writeSome(buf, n);
    if (r < 0) {
        error_ = socket_->error();
        return r;
    }
    bytesWritten_ += static_cast<std::uint64_t>(r);
    socketWritableIs(static_cast<std::size_t>(r) < n);
    return r;
}

// Once shared, a byte on the socket is a doorbell, and its end the peer's.
// Reads what is there (bounded); false on a failure of the socket.
bool ShmTransport::drainSocket(bool toTheEnd) {
    if (socketEnded_) return true;
    std::uint8_t scratch[512];
    std::size_t total = 0;
    while (total < drainBudget) {
        ssize_t r = ::recv(sock_, scratch, sizeof scratch, MSG_DONTWAIT);
        if (r > 0) {
            total += static_cast<std::size_t>(r);
            // A short read took all there was: a caller that only clears
            // doorbells need not make a second call to hear so.
            if (!toTheEnd && static_cast<std::size_t>(r) < sizeof scratch) return true;
            continue;
        }
        if (r == 0) {
            socketEnded_ = true;
            return true;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        // A peer that goes with our doorbells unread leaves a reset: nothing
        // but doorbells travels here, so it is the end like any other.
        if (errno == ECONNRESET) {
            socketEnded_ = true;
            return true;
        }
        error_ = String8(std::strerror(errno));
        return false;
    }
    return true;
}

// Whether the peer's end of the socket has come, without taking anything
// the socket still carries for the reader; false on a failure of it.
bool ShmTransport::peerGoneCheck() {
    if (inShared_) return drainSocket();
    if (socketEnded_) return true;
    std::uint8_t byte;
    ssize_t r;
    do {
        r = ::recv(sock_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r == 0 || (r < 0 && errno == ECONNRESET)) socketEnded_ = true;
    return true;
}

void ShmTransport::selfWake() {
    if (selfWoken_) return;
    std::uint64_t one = 1;
    if (::write(selfFd_, &one, sizeof one) == sizeof one) selfWoken_ = true;
}

void ShmTransport::doorbell() {
    static constexpr std::uint8_t ring = 0;
    ssize_t r;
    do {
        r = ::send(sock_, &ring, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    // A full socket holds doorbells the peer has yet to read: it wakes
    // anyway. A peer gone is the read side's news.
    ++wakeUps_;
}

// The peer's sleep word, after our store to its ring's index: rings its
// doorbell if it sleeps for that. The indexes' stores, the sleep words'
// changes and the loads after them are all sequentially consistent (no
// fences, which the thread sanitizer cannot follow): of our index store
// and the peer's arm() one comes first in their single order, so either
// the peer's look after arming sees our index, or we see its word here.
void ShmTransport::wakePeerFor(std::uint32_t bit) {
    auto word = sleepOf(control_->sleep[sideIndex(peer())]);
    if (!(word.load(std::memory_order_seq_cst) & bit)) return;
    if (word.exchange(0, std::memory_order_relaxed) == 0) return;
    if (outShared_) doorbell();
    else wakeOwed_ = true;
}

void ShmTransport::arm(std::uint32_t bits) {
    sleepOf(control_->sleep[sideIndex(side_)]).fetch_or(bits, std::memory_order_seq_cst);
}

// --- the rings ----------------------------------------------------------------------

// Whether our loop serves the ring itself: it reads it while it spins and
// arms our sleep word before it sleeps. A transport read without one (or
// through a wrapper's descriptor) arms it whenever it has read the ring
// empty.
bool ShmTransport::loopServes() const {
    return polled_ && (activity_->fdEvents(pollFd_) & POLLIN);
}

std::ptrdiff_t ShmTransport::readRing(void* buf, std::size_t n) {
    auto tail = indexOf(control_->tail[sideIndex(peer())]);
    auto* out = static_cast<std::uint8_t*>(buf);
    std::size_t got = 0;
    bool drained = false;
    while (got < n) {
        // The peer's index, read once and checked before anything uses it.
        std::uint64_t const t = tail.load(std::memory_order_seq_cst);
        std::uint64_t const avail = t - inHead_;
        if (avail > ringBytes_)
            return fail(format("the peer's shared-memory ring is corrupt: its write index %llu is %s our "
                               "read position %llu (the ring holds %zu bytes)",
                               static_cast<unsigned long long>(t),
                               t < inHead_ ? "behind" : "more than the ring ahead of",
                               static_cast<unsigned long long>(inHead_), ringBytes_));
        if (avail) {
            std::size_t const take = static_cast<std::size_t>(std::min<std::uint64_t>(avail, n - got));
            // Copied out before anything reads it: what the peer writes
            // meanwhile changes our copy at most, which the log checks.
            ringCopyOut(out + got, inRing_, ringBytes_, inHead_, take);
            inHead_ += take;
            got += take;
            indexOf(control_->head[sideIndex(peer())]).store(inHead_, std::memory_order_seq_cst);
            continue;
        }
        if (got || drained) break;
        // Empty: the doorbells that woke us go, and the socket tells whether
        // the peer is gone; then one more look, for the bytes it wrote
        // before it went.
        if (!drainSocket()) return failed;
        drained = true;
        if (!socketEnded_) break;
    }
    // Without our loop to read the ring and to arm before it sleeps: the
    // peer is to ring for what comes after our last look, and bytes left
    // make our descriptor readable, as a socket's is while it holds some.
    if (!loopServes()) {
        if (tail.load(std::memory_order_seq_cst) == inHead_) arm(wakeOnData);
        if (tail.load(std::memory_order_seq_cst) != inHead_) selfWake();
    }
    if (got) {
        wakePeerFor(wakeOnRoom);
        bytesRead_ += got;
        return static_cast<std::ptrdiff_t>(got);
    }
    return socketEnded_ && n ? endOfStream : wouldBlock;
}

std::ptrdiff_t ShmTransport::writeRing(void const* buf, std::size_t n) {
    auto head = indexOf(control_->head[sideIndex(side_)]);
    auto const* in = static_cast<std::uint8_t const*>(buf);
    bool const served = loopServes();
    std::size_t put = 0;
    bool armedHere = false;
    while (put < n) {
        // The peer's index, read once and checked before anything uses it.
        std::uint64_t const h = head.load(std::memory_order_seq_cst);
        std::uint64_t const used = outTail_ - h;
        if (used > ringBytes_)
            return fail(format("the peer's shared-memory ring is corrupt: its read index %llu is %s our "
                               "write position %llu (the ring holds %zu bytes)",
                               static_cast<unsigned long long>(h),
                               h > outTail_ ? "ahead of" : "more than the ring behind",
                               static_cast<unsigned long long>(outTail_), ringBytes_));
        std::size_t const take = static_cast<std::size_t>(std::min<std::uint64_t>(ringBytes_ - used, n - put));
        if (take) {
            ringCopyIn(outRing_, ringBytes_, outTail_, in + put, take);
            outTail_ += take;
            put += take;
            indexOf(control_->tail[sideIndex(side_)]).store(outTail_, std::memory_order_seq_cst);
            continue;
        }
        // Full. A peer gone never makes room: look whether it is.
        if (!armedHere) {
            if (!peerGoneCheck()) return failed;
            if (socketEnded_) {
                error_ = String8(std::strerror(EPIPE));
                return failed;
            }
        }
        // Our loop arms before it sleeps; else we arm and look once more,
        // so that room made after the last look rings.
        if (armedHere || served) break;
        arm(wakeOnRoom);
        armedHere = true;
    }
    turnedAway_ = put < n;
    if (put) {
        wakePeerFor(wakeOnData);
        bytesWritten_ += put;
    }
    return static_cast<std::ptrdiff_t>(put);
}

std::ptrdiff_t ShmTransport::readSome(void* buf, std::size_t n) {
    ++readCalls_;
    if (closed_) return closedError();
    if (broken_ || switchLate()) return failed;
    pollerCheck();
    if (selfWoken_) {
        std::uint64_t v;
        if (::read(selfFd_, &v, sizeof v) == sizeof v) selfWoken_ = false;
    }
    if (switching_ && !outShared_) switchSent();
    // Nothing asked: the doorbells go (a writer woken for room), nothing else.
    if (n == 0) return inShared_ && !drainSocket() ? failed : wouldBlock;
    if (inShared_) {
        if (doorbellOwed_) {
            doorbellOwed_ = false;
            if (!drainSocket(false)) return failed;
        }
        return readRing(buf, n);
    }
    std::ptrdiff_t r;
    if (pendingStarted_) r = readSwitchRest();
    else r = watchesForSwitch() ? readWatching(buf, n) : readPlain(buf, n);
    // A switch whole, with nothing of the socket before it: the ring's
    // bytes come next.
    if (r == wouldBlock && inShared_) return readRing(buf, n);
    return r;
}

std::ptrdiff_t ShmTransport::writeSome(void const* buf, std::size_t n) {
    ++writeCalls_;
    if (closed_) return closedError();
    if (broken_) return failed;
    pollerCheck();
    if (maxWriteChunk_) n = std::min(n, maxWriteChunk_);
    // Once switching, nothing goes on the socket before our switch message:
    // the count it carries in the mapping is fixed when it goes.
    if (switching_ && !outShared_ && !switchSent()) return 0;
    if (!outShared_) return writeSocket(buf, n);
    if (socketEnded_) {
        error_ = String8(std::strerror(EPIPE));
        return failed;
    }
    return writeRing(buf, n);
}

// --- the activity ------------------------------------------------------------------

bool ShmTransport::isReady() {
    if (closed_) return false;
    if (broken_) return true; // the handler learns of it
    if (inShared_ && indexOf(control_->tail[sideIndex(peer())]).load(std::memory_order_seq_cst) != inHead_)
        return true;
    return turnedAway_ && outShared_ &&
           outTail_ - indexOf(control_->head[sideIndex(side_)]).load(std::memory_order_seq_cst) < ringBytes_;
}

bool ShmTransport::sleepIs() {
    if (closed_ || broken_ || !control_) return true;
    std::uint32_t bits = 0;
    if (inShared_) bits |= wakeOnData;
    if (turnedAway_ && outShared_) bits |= wakeOnRoom;
    if (!bits) return true;
    arm(bits);
    if (isReady()) return false;
    armed_ = true;
    ++sleeps_;
    return true;
}

void ShmTransport::awakeIs() {
    if (!armed_ || closed_) return;
    armed_ = false;
    // Awake, we read the ring ourselves: the peer need not ring. A word the
    // peer took already means a doorbell: the next read takes it with the
    // ring's bytes, so that the loop does not wake for it once more.
    if (sleepOf(control_->sleep[sideIndex(side_)]).exchange(0, std::memory_order_relaxed) == 0) doorbellOwed_ = true;
}

void ShmTransport::close() {
    if (closed_) return;
    closed_ = true;
    if (polled_) activity_->fdPollerDel(pollFd_);
    polled_ = false;
    // The peer learns of it from the socket's end, after every byte.
    socket_->close();
    sock_ = -1;
    closeFd(pollFd_);
    closeFd(selfFd_);
    closeFd(timerFd_);
    mappingDel();
    pendingBytes_ = 0;
    pendingStarted_ = false;
}

// --- making them ---------------------------------------------------------------------

Ptr<ShmTransport> shmTransportNew(Ptr<Transport> const& unixSocket, ShmTransport::Side side,
                                  ShmOptions const& options) {
    if (!unixSocket) throwRangeException("shared memory needs a Unix socket to set it up");
    return new ShmTransport(unixSocket, side, options);
}

Ptr<ShmTransport> shmConnect(String8 const& path, ShmOptions const& options) {
    return shmTransportNew(unixConnect(path), ShmTransport::Side::initiator, options);
}

namespace {

class ShmListener : public Listener {
public:
    ShmListener(String8 const& path, UnixListenOptions const& options, ShmOptions const& shm)
        : path_(path), shm_(shm) {
        ringBytesCheck(shm.ringBytes);
        inner_ = unixListenerNew(path, options);
    }
    ~ShmListener() override { close(); }

    int fd() const override { return inner_->fd(); }
    Ptr<Transport> accept() override {
        Ptr<Transport> t = inner_->accept();
        shortage_ = inner_->shortage();
        // A refused peer hears why on its socket; nothing is mapped for it.
        if (!t || !t->refusal().empty()) return t;
        return shmTransportNew(t, ShmTransport::Side::acceptor, shm_);
    }
    void close() override { inner_->close(); }
    String8 description() const override { return "shm:" + path_; }
    Listener const* inner() const override { return inner_.ptr(); }

private:
    Ptr<Listener> inner_;
    String8 path_;
    ShmOptions shm_;
};

// "shm:PATH": a Unix socket at PATH that moves to shared memory when both
// ends offer it.
bool const shmScheme = (transportSchemeIs("shm",
                                          {.connect =
                                               [](Endpoint const& e, EndpointOptions const&) {
                                                   return Ptr<Transport>(shmConnect(e.path));
                                               },
                                           .listen =
                                               [](Endpoint const& e, EndpointOptions const& o) {
                                                   return shmListenerNew(e.path, o.unixListen);
                                               }}),
                        true);

} // namespace

Ptr<Listener> shmListenerNew(String8 const& path, UnixListenOptions const& options, ShmOptions const& shm) {
    return new ShmListener(path, options, shm);
}

} // namespace Kel
