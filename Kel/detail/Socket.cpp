/*
 * Small helpers over POSIX descriptors and socket addresses, with no state shared between them.
 * Descriptor setup and eventfd calls ignore failures, while building an address from text throws a
 * range exception when the text does not fit. Text goes to a socket address through unixAddress or
 * numericAddress, and addressText turns an IP one back into text. No name lookup happens here, so
 * hosts must be numeric.
 */
#include <Kel/detail/Socket>

#include <Kel/Exception>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Kel::detail {

String8 errnoText(int e) { return String8(std::strerror(e)); }

void setNonBlockingCloexec(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    // F_SETFL replaces the whole set of status flags, so the new bit is added to those just read;
    // a descriptor that already has it costs no second call.
    if (fl >= 0 && !(fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    int fdfl = ::fcntl(fd, F_GETFD);
    if (fdfl >= 0 && !(fdfl & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC);
}

void noDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

FdGuard::~FdGuard() {
    if (fd >= 0) ::close(fd);
}

void eventfdSignal(int efd) {
    if (efd < 0) return;
    std::uint64_t one = 1;
    // Only an interrupted write is retried. A full counter on a non-blocking eventfd gives EAGAIN
    // and ends the loop, which loses nothing: the descriptor is readable already.
    while (::write(efd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void eventfdReset(int efd) {
    if (efd < 0) return;
    std::uint64_t v;
    while (::read(efd, &v, sizeof v) < 0 && errno == EINTR) {
    }
}

bool isShortage(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

sockaddr_un unixAddress(String8 const& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.empty()) throwRangeException("the socket path is empty");
    // The last byte stays free for the terminating zero, which a{} has already put there: with a
    // sun_path of 108 bytes, 107 pass and 108 throw.
    if (path.size() >= sizeof a.sun_path)
        throwRangeException(format("the socket path %s is too long (at most %zu bytes)",
                                   path.c_str(), sizeof a.sun_path - 1));
    std::memcpy(a.sun_path, path.data(), path.size());
    return a;
}

String8 directoryOf(String8 const& path) {
    std::string const& p = path.str();
    auto slash = p.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // The root keeps its slash: "/s" gives "/", while "/run/s" gives "/run" and a bare "s" gives
    // ".".
    if (slash == 0) return "/";
    return String8(p.substr(0, slash));
}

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

bool isIpAddress(String8 const& host) {
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

String8 withoutBrackets(String8 const& host) {
    // The size test comes first because front() and back() need a non-empty string.
    if (host.size() >= 2 && host.str().front() == '[' && host.str().back() == ']')
        return String8(host.str().substr(1, host.size() - 2));
    return host;
}

Resolved numericAddress(String8 const& host, std::uint16_t port, bool passive, char const* what) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    addrinfo* res = nullptr;
    String8 service = format("%u", static_cast<unsigned>(port));
    // Brackets around an IPv6 address are accepted, as URLs write them.
    String8 bare = withoutBrackets(host);
    int rc = ::getaddrinfo(bare.c_str(), service.c_str(), &hints, &res);
    if (rc != 0 || !res)
        throwRangeException(format("cannot %s tcp:%s:%u: %s is not a numeric IPv4 or IPv6 address",
                                   what, host.c_str(), static_cast<unsigned>(port), host.c_str()));
    Resolved r;
    // The first result is copied out, since freeaddrinfo releases the memory it lies in.
    std::memcpy(&r.addr, res->ai_addr, res->ai_addrlen);
    r.len = res->ai_addrlen;
    ::freeaddrinfo(res);
    return r;
}

} // namespace Kel::detail
