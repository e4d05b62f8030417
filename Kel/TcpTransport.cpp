// TCP (Kel/Transport: tcpListenerNew, tcpConnect, listenerPort) and the
// "tcp:HOST:PORT" scheme.
#include <Kel/Transport>

#include <Kel/Exception>
#include <Kel/Schemes>
#include <Kel/detail/Socket>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Kel {

using detail::addressText;
using detail::errnoText;
using detail::FdGuard;
using detail::isLoopback;
using detail::isShortage;
using detail::noDelay;
using detail::numericAddress;
using detail::Resolved;

// A non-blocking listening socket bound to one numeric address. The constructor either leaves it
// listening or throws with nothing left open; accept() then hands out one peer per call until
// close().
class TcpListener : public Listener {
public:
    TcpListener(String8 const& host, std::uint16_t port, TcpListenOptions const& options) {
        Resolved r = numericAddress(host, port, true, "listen on");
        auto const* sa = reinterpret_cast<sockaddr const*>(&r.addr);
        if (!options.allowAnyAddress && !isLoopback(sa))
            throwRangeException(format("%s is not a loopback address; listening on it needs "
                                       "allowAnyAddress",
                                       host.c_str()));
        // The guard holds the descriptor while the steps below can still throw. A constructor that
        // throws gets no destructor call, so fd_ takes the descriptor over at the very end.
        FdGuard fd{::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
        if (fd.fd < 0) throwRangeException(format("cannot make a socket: %s", std::strerror(errno)));
        // SO_REUSEADDR lets a restarted process bind while old connections on the port are still
        // in TIME_WAIT.
        int one = 1;
        ::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Without this, an IPv6 wildcard socket could take IPv4 peers as well, depending on a
        // system setting.
        if (sa->sa_family == AF_INET6) ::setsockopt(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (::bind(fd.fd, sa, r.len) != 0 || ::listen(fd.fd, SOMAXCONN) != 0)
            throwRangeException(format("cannot listen on tcp:%s:%u: %s", host.c_str(),
                                       static_cast<unsigned>(port), std::strerror(errno)));
        // The address is read back from the kernel because port 0 asks it to choose one: a request
        // for port 0 may end with port_ at 40123, and local_ carries the same number.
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

    // Returns null both when no peer waits and when the process lacks a resource. shortage_ tells
    // the two apart: it is cleared on entry and set in the second case. Errors of other kinds
    // throw.
    Ptr<Transport> accept() override {
        shortage_ = String8();
        if (fd_ < 0) return nullptr;
        for (;;) {
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len,
                              SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) {
                // A signal, or a peer that gave up while still queued, says nothing about the next
                // peer, so the loop tries again.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return nullptr;
                // The listener stays open here, so a later call can succeed once resources are
                // free again.
                if (isShortage(errno)) {
                    shortage_ = format("cannot accept on tcp:%s: %s", local_.c_str(), std::strerror(errno));
                    return nullptr;
                }
                throwRangeException(
                    format("cannot accept on tcp:%s: %s", local_.c_str(), std::strerror(errno)));
            }
            noDelay(c);
            return socketTransportNew(
                c, "tcp:" + local_ + " from " + addressText(reinterpret_cast<sockaddr*>(&peer)));
        }
    }

    // Setting fd_ to -1 makes a second close(), including the destructor's, do nothing, and makes
    // accept() return null.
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

Ptr<Listener> tcpListenerNew(String8 const& host, std::uint16_t port,
                             TcpListenOptions const& options) {
    return new TcpListener(host, port, options);
}

// Walks from a wrapping listener inward until it meets a TcpListener, so that a TLS listener can
// be asked for its port too.
std::uint16_t listenerPort(Listener const& l) {
    for (Listener const* w = &l; w; w = w->inner())
        if (auto const* t = dynamic_cast<TcpListener const*>(w)) return t->port();
    throwRangeException(l.description() + " is not a TCP listener");
}

// Returns without waiting for the connection to be established, since the socket is non-blocking.
Ptr<Transport> tcpConnect(String8 const& host, std::uint16_t port) {
    Resolved r = numericAddress(host, port, false, "connect to");
    auto const* sa = reinterpret_cast<sockaddr const*>(&r.addr);
    FdGuard fd{::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (fd.fd < 0) throwRangeException(format("cannot make a socket: %s", std::strerror(errno)));
    noDelay(fd.fd);
    String8 where = "tcp:" + addressText(sa);
    // With EINPROGRESS or EINTR the connection attempt goes on in the kernel. Its outcome shows
    // when the returned transport is used.
    if (::connect(fd.fd, sa, r.len) != 0 && errno != EINPROGRESS && errno != EINTR)
        throwRangeException("cannot connect to " + where + ": " + errnoText(errno));
    return socketTransportNew(fd.release(), where);
}

namespace {

// "tcp:HOST:PORT", numeric addresses only (as tcpConnect takes them).
bool const tcpScheme = (transportSchemeIs("tcp",
                                          {.parse = hostPortEndpoint,
                                           .connect =
                                               [](Endpoint const& e, EndpointOptions const&) {
                                                   return tcpConnect(e.host, e.port);
                                               },
                                           .listen =
                                               [](Endpoint const& e, EndpointOptions const& o) {
                                                   // The tcpListen options go through unchanged, so the
                                                   // loopback rule of TcpListener holds for this scheme
                                                   // as well.
                                                   return tcpListenerNew(e.host, e.port, o.tcpListen);
                                               }}),
                        true);

} // namespace

} // namespace Kel
