// The client side of qorctl's connecting commands (tools/qorctl/Remote).
#include "Remote"
#include "Cli"
#include "Model"
#include "Text"

#include <Kel/Activity>
#include <Kel/Entity>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace Qorctl {

bool Target::isHostPort() const { return endpoint.scheme == "tcp" || endpoint.scheme == "tls"; }

Target unixTarget(std::string const& path, std::string const& origin) {
    Target t;
    t.endpoint.scheme = "unix";
    t.endpoint.path = Kel::String8(path);
    t.origin = origin;
    return t;
}

namespace {

// Empty text is not a number, so "name:" never counts as having a port. Signs and blanks, which
// std::stoul would accept, are refused too.
bool allDigits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

Target parseTarget(std::string_view text, std::string const& origin, bool anyPort) {
    if (text.empty())
        throw CommandFailure(origin + " is empty: give a socket path or HOST:PORT");
    Kel::EndpointUse const use = anyPort ? Kel::EndpointUse::listen : Kel::EndpointUse::connect;
    Target t;
    t.origin = origin;
    try {
        if (Kel::hasTransportScheme(text)) {
            t.endpoint = Kel::endpoint(text, use);
            return t;
        }
        // A port of digits after the last colon and no slash: TCP. Anything
        // else is a socket path (./host:1 names a socket of that name).
        auto colon = text.rfind(':');
        if (text.find('/') == std::string_view::npos && colon != std::string_view::npos &&
            allDigits(text.substr(colon + 1))) {
            t.endpoint = Kel::hostPortEndpoint(text, use);
            t.endpoint.scheme = "tcp";
            return t;
        }
    } catch (Kel::EndpointException const& e) {
        throw CommandFailure(origin + " " + quote(text) + ": " + e.reason().str());
    } catch (Kel::RangeException const& e) {
        throw CommandFailure(origin + " " + quote(text) + ": " + e.what());
    }
    return unixTarget(std::string(text), origin);
}

// All three options or none: none gives nullopt, a part of them throws. With --tls-cert alone,
// missing becomes "--tls-key and --tls-ca".
std::optional<Kel::TlsOptions> tlsOptionsOf(Invocation const& inv) {
    bool any = false;
    std::string missing;
    for (char const* n : {"--tls-cert", "--tls-key", "--tls-ca"}) {
        auto v = inv.value(n);
        if (v && v->empty())
            throw UsageFailure(std::string(n) + " needs a file");
        if (v)
            any = true;
        else
            missing += (missing.empty() ? "" : " and ") + std::string(n);
    }
    if (!any)
        return std::nullopt;
    if (!missing.empty())
        throw UsageFailure("TLS needs --tls-cert, --tls-key and --tls-ca together; " + missing +
                           " missing");
    Kel::TlsOptions o;
    // missing is empty at this point, so each of the three values exists and can be dereferenced.
    o.certificateFile = Kel::String8(std::string(*inv.value("--tls-cert")));
    o.keyFile = Kel::String8(std::string(*inv.value("--tls-key")));
    o.caFile = Kel::String8(std::string(*inv.value("--tls-ca")));
    return o;
}

std::vector<HostAddress> hostAddresses(std::string const& host, bool numericOnly) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = numericOnly ? AI_NUMERICHOST : 0;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0 || !res) {
        throw CommandFailure("cannot resolve " + quote(host) + ": " +
                             (rc ? ::gai_strerror(rc) : "no address"));
    }
    std::vector<HostAddress> r;
    for (addrinfo const* a = res; a; a = a->ai_next) {
        HostAddress h;
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ai_family == AF_INET) {
            auto const* in = reinterpret_cast<sockaddr_in const*>(a->ai_addr);
            ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            h.loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
        } else if (a->ai_family == AF_INET6) {
            auto const* in = reinterpret_cast<sockaddr_in6 const*>(a->ai_addr);
            ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
            h.loopback = IN6_IS_ADDR_LOOPBACK(&in->sin6_addr);
        } else {
            continue;
        }
        h.text = text;
        if (std::none_of(r.begin(), r.end(),
                         [&](HostAddress const& x) { return x.text == h.text; }))
            r.push_back(h);
    }
    ::freeaddrinfo(res);
    if (r.empty())
        throw CommandFailure("cannot resolve " + quote(host) + ": no IPv4 or IPv6 address");
    return r;
}

namespace {

// The addresses of t's host that plain TCP may go to: all of them must be
// loopback addresses, whatever the name (a name is no promise).
std::vector<HostAddress> loopbackAddresses(Target const& t) {
    std::string const host = t.endpoint.host.str();
    std::vector<HostAddress> a = hostAddresses(host);
    for (HostAddress const& x : a) {
        if (!x.loopback) {
            throw UsageFailure(quote(host) + (x.text == host ? "" : " is " + x.text + ", which") +
                               " is not a loopback address; connecting beyond loopback needs TLS: "
                               "--tls-cert, --tls-key and --tls-ca");
        }
    }
    return a;
}

// The TLS options of inv for t (which make a tcp target tls), and the rule
// that plain TCP stays on loopback.
Target withTls(Target t, Invocation const& inv) {
    t.tls = tlsOptionsOf(inv);
    if (!t.isHostPort()) {
        if (t.tls)
            throw UsageFailure("--tls-cert, --tls-key and --tls-ca are for TCP; " +
                               quote(t.text()) +
                               (t.endpoint.scheme == "unix" ? " is a Unix socket" : " is not TCP"));
        return t;
    }
    if (!t.tls && t.endpoint.scheme == "tls")
        throw UsageFailure(quote(t.text()) + " needs --tls-cert, --tls-key and --tls-ca");
    if (t.tls)
        t.endpoint.scheme = "tls";
    else
        loopbackAddresses(t);
    return t;
}

// Whether a Unix socket is at path (a server may be listening there).
bool socketAt(std::string const& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// What a command says when it has nothing to work on.
std::string noServer(Invocation const& inv, std::string const& socket) {
    Command const* c = findCommand(inv.command);
    bool example = c && std::any_of(c->options.begin(), c->options.end(), [](Option const& o) {
                       return std::string_view(o.name) == "--example";
                   });
    return "no server to connect to: none listens on the per-user socket " + quote(socket) +
           "; start one with 'qorctl serve', name another with --connect or QORCTL_CONNECT" +
           (example ? ", or use the built-in example with --example" : "");
}

} // namespace

std::optional<Target> targetOf(Invocation const& inv) {
    if (inv.has("--example")) {
        if (inv.has(connectOptionName))
            throw UsageFailure("--example and --connect exclude each other");
        if (tlsOptionsOf(inv))
            throw UsageFailure("--tls-cert, --tls-key and --tls-ca are for a server; --example is "
                               "the built-in model of this process");
        return std::nullopt;
    }
    if (auto v = inv.value(connectOptionName)) {
        Target t;
        try {
            t = parseTarget(*v, connectOptionName);
        } catch (CommandFailure const& e) {
            throw UsageFailure(e.what());
        }
        return withTls(t, inv);
    }
    char const* env = std::getenv("QORCTL_CONNECT");
    if (env && *env)
        return withTls(parseTarget(env, "QORCTL_CONNECT"), inv);
    if (tlsOptionsOf(inv))
        throw UsageFailure("--tls-cert, --tls-key and --tls-ca need a TCP target: --connect "
                           "or QORCTL_CONNECT");
    std::string socket = Kel::defaultSocketPath("qorctl").str();
    if (!socketAt(socket))
        throw CommandFailure(noServer(inv, socket));
    return unixTarget(socket, perUserOrigin);
}

std::function<Kel::Ptr<Kel::Transport>()> connectFunction(Target const& target) {
    if (!target.isHostPort())
        return [endpoint = target.endpoint] { return Kel::endpointConnect(endpoint); };
    Kel::EndpointOptions options;
    if (target.tls) {
        // The files are read once, here; every connection shares them. The
        // server's certificate must name what the user gave, not the
        // address it stood for.
        Kel::TlsOptions o = *target.tls;
        if (o.serverName.empty())
            o.serverName = target.endpoint.host;
        options.tls = Kel::TlsContext::tlsContextNew(Kel::TlsContext::Side::client, o);
    }
    // The name is resolved at every attempt (a reconnect may find it
    // elsewhere), and each address tried in turn while one is refused at
    // once.
    return [target, options]() -> Kel::Ptr<Kel::Transport> {
        std::string const host = target.endpoint.host.str();
        std::vector<HostAddress> addresses;
        try {
            addresses = target.tls ? hostAddresses(host) : loopbackAddresses(target);
        } catch (std::exception const& e) {
            Kel::throwRangeException(e.what());
        }
        std::string failures;
        for (HostAddress const& a : addresses) {
            try {
                Kel::Endpoint at = target.endpoint;
                at.host = Kel::String8(a.text);
                return Kel::endpointConnect(at, options);
            } catch (std::exception const& e) {
                std::string m = e.what();
                std::string prefix = "cannot connect to tcp:";
                if (m.starts_with(prefix) && m.find(": ") != std::string::npos)
                    m.erase(0, m.find(": ") + 2);
                failures += (failures.empty() ? "" : "; ") + (a.text == host ? m : a.text + ": " + m);
            }
        }
        Kel::throwRangeException(failures);
    };
}

namespace {

// How long the probe below waits for a connect, a send and an answer.
constexpr suseconds_t tlsProbeTimeoutUs = 500000;

// Whether what listens at host:port answers a TLS ClientHello with a TLS
// record (a ServerHello or an alert): a plain client there is closed
// without a word, and this tells it why. Bounded: a short connect and read.
bool speaksTls(std::string const& host, std::uint16_t port) {
    std::vector<HostAddress> addresses;
    try {
        addresses = hostAddresses(host);
    } catch (CommandFailure const&) {
        return false;
    }
    // A TLS 1.2 ClientHello with two cipher suites and no extensions: any
    // TLS server answers it, if only with an alert.
    static constexpr unsigned char hello[] = {
        0x16, 0x03, 0x01, 0x00, 0x2f, // record: handshake, 47 bytes
        0x01, 0x00, 0x00, 0x2b,       // ClientHello, 43 bytes
        0x03, 0x03,                   // TLS 1.2
        1,    2,    3,    4,    5,    6,    7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
        17,   18,   19,   20,   21,   22,   23, 24, 25, 26, 27, 28, 29, 30, 31, 32, // random
        0x00,                                                                       // no session id
        0x00, 0x04, 0xc0, 0x2b, 0x13, 0x01,                                         // cipher suites
        0x01, 0x00, // no compression
    };
    for (HostAddress const& a : addresses) {
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
            ::inet_pton(AF_INET, a.text.c_str(), &in4->sin_addr) == 1) {
            in4->sin_family = AF_INET;
            in4->sin_port = htons(port);
            len = sizeof *in4;
        } else if (auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
                   ::inet_pton(AF_INET6, a.text.c_str(), &in6->sin6_addr) == 1) {
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            len = sizeof *in6;
        } else {
            continue;
        }
        int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        timeval tv{0, tlsProbeTimeoutUs};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        unsigned char reply[3] = {};
        bool tls =
            ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
            ::send(fd, hello, sizeof hello, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof hello) &&
            ::recv(fd, reply, sizeof reply, MSG_WAITALL) == 3 &&
            (reply[0] == 0x15 || reply[0] == 0x16) && reply[1] == 0x03 && reply[2] <= 0x04;
        ::close(fd);
        if (tls)
            return true;
    }
    return false;
}

} // namespace

std::string connectFailure(Target const& target, std::string reason) {
    std::string again = "cannot connect to " + target.text() + ": ";
    if (reason.starts_with(again))
        reason.erase(0, again.size());
    std::string hint;
    if (target.origin == perUserOrigin) {
        hint = "; its server is gone: start one with 'qorctl serve'";
    } else if (target.endpoint.scheme == "tcp" &&
               speaksTls(target.endpoint.host.str(), target.endpoint.port)) {
        Target tls = target;
        tls.endpoint.scheme = "tls";
        hint = "; the server speaks TLS: connect to " + quote(tls.text()) +
               " with --tls-cert, --tls-key and --tls-ca";
    }
    return "cannot connect to " + quote(target.text()) + " (" + target.origin +
           "): " + quoteMessage(reason) + hint;
}

Kel::Connection::Options clientConnectionOptions() {
    Kel::Connection::Options o;
    o.name = "qorctl";
    o.heartbeatInterval = heartbeatInterval;
    o.heartbeatTimeout = clientHeartbeatTimeout;
    return o;
}

Kel::Connection::Options serverConnectionOptions(std::string const& name) {
    Kel::Connection::Options o;
    o.role = Kel::NboAttrLog::Wire::Role::acceptor;
    o.name = Kel::String8(name);
    o.heartbeatInterval = heartbeatInterval;
    o.heartbeatTimeout = serverHeartbeatTimeout;
    return o;
}

Kel::Ptr<Kel::Reconnector> clientReconnectorNew(Kel::Ptr<Kel::Mount> const& mount,
                                                Kel::Reconnector::Connect connect,
                                                Kel::Connection::Options const& options) {
    Kel::Ptr<Kel::Reconnector> r = Kel::Reconnector::reconnectorNew(mount, std::move(connect), options);
    r->backoffMin = reconnectBackoffMin;
    r->backoffMax = reconnectBackoffMax;
    return r;
}

// Mounts on the process's root directory, which is why replicasDel and the readers of replicas
// walk that directory.
Kel::Ptr<Kel::Mount> replicaMountNew(bool writable) {
    Kel::Mount::Options o;
    o.writable = writable;
    return Kel::Mount::mountNew(Kel::Ptr<Kel::Dir>(Kel::Dir::root()), o);
}

void replicasDel(Kel::Mount& mount) {
    mount.connectionIs(nullptr);
    // A connecting command keeps nothing but replicas in the root directory;
    // the model handle's teardown lets them go the way a local model goes.
    std::vector<Kel::Name> names;
    // The names are copied out first, so that the removal does not change the directory while it
    // is being walked.
    for (auto it = Kel::Dir::root()->entries().begin(); it; ++it)
        names.push_back(it->entity()->name());
    ModelHandle handle(std::move(names));
}

// --- Session ----------------------------------------------------------------------

std::chrono::milliseconds clientTimeout() {
    char const* env = std::getenv("QORCTL_TIMEOUT");
    if (!env || !*env)
        return defaultClientTimeout;
    char* end = nullptr;
    errno = 0;
    double seconds = std::strtod(env, &end);
    if (*end || errno || !(seconds > 0) || seconds > longestTimeout) {
        throw CommandFailure("QORCTL_TIMEOUT " + quote(env) +
                             ": a number of seconds above 0 and up to " +
                             std::to_string(static_cast<long long>(longestTimeout)));
    }
    return std::chrono::milliseconds(
        std::max<long long>(1, static_cast<long long>(seconds * 1000)));
}

std::string secondsText(std::chrono::milliseconds d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(d.count()) / 1000);
    return buf;
}

std::string replayState(std::uint64_t entities, std::uint64_t total) {
    if (entities == 0 && total == 0)
        return "the server has not begun its replay";
    return "its replay stopped after " + std::to_string(entities) +
           (total ? " of " + std::to_string(total) : std::string()) + " entities";
}

Session::Session(Target const& target, bool writable, std::uint64_t asks)
    : target_(target), asks_(asks), timeout_(clientTimeout()) {
    mount_ = replicaMountNew(writable);
    try {
        open();
    } catch (...) {
        // No destructor runs for a constructor that throws: what the
        // replay brought so far leaves the root directory here.
        close();
        throw;
    }
}

void Session::open() {
    Kel::Ptr<Kel::Transport> transport;
    try {
        transport = connectFunction(target_)();
    } catch (std::exception const& e) {
        throw CommandFailure(connectFailure(target_, e.what()));
    }
    Kel::Connection::Options options = clientConnectionOptions();
    // A relay says whether its source is live: a model it cannot vouch
    // for is not answered from.
    options.asks = asks_ | Kel::NboAttrLog::Wire::Ask::upstreamState;
    connection_ = Kel::Connection::connectionNew(transport, options);
    connection_->onPeerError = [this](Kel::EntityId, Kel::AttributeId, Kel::String8 const& text) {
        peerErrors_.push_back(text.str());
    };
    // A local error is either a record of the server's that this side
    // refused (the connection counts those) or one of ours that the log
    // could not take: a flow-out gives such a record up and says so here.
    connection_->onLocalError = [this](Kel::String8 const& text) {
        std::uint64_t refused = connection_->recordsRefused();
        if (refused != refusedSeen_) {
            refusedSeen_ = refused;
            return;
        }
        writeErrors_.push_back(text.str());
    };
    mount_->onProgress = [this](std::uint64_t n, std::uint64_t total, std::uint64_t) {
        entities_ = n;
        if (total)
            totalEntities_ = total;
    };
    mount_->connectionIs(connection_);
    auto over = [this] {
        auto s = connection_->state();
        return s == Kel::Connection::State::closed || s == Kel::Connection::State::refused;
    };
    // However large the model, the wait goes on while records arrive; a
    // replay that stalls (or a server that never begins one) is given up.
    auto applied = [this] {
        Kel::NboAttrLog::Demuxer* d = mount_->demuxer();
        return d ? d->recordsApplied() : 0;
    };
    // Stale on a connection that is up: a relay whose source is not live.
    auto sourceGone = [this] { return mount_->state() == Kel::Mount::State::stale; };
    bool synced = false;
    for (std::uint64_t seen = applied();;) {
        synced = runUntil(
            [&] { return mount_->isSynced() || over() || sourceGone() || applied() != seen; },
            timeout_);
        if (!synced || mount_->isSynced() || over() || sourceGone())
            break;
        seen = applied();
    }
    checkOpen("before the model arrived");
    if (sourceGone()) {
        throw CommandFailure(quote(target_.text()) + " relays a source that is not live: " +
                             quoteMessage(mount_->reason().str()));
    }
    if (!synced || !mount_->isSynced()) {
        throw CommandFailure("no model from " + quote(target_.text()) + ": " +
                             replayState(entities_, totalEntities_) + ", and nothing came for " +
                             secondsText(timeout_));
    }
}

void Session::close() {
    if (mount_)
        mount_->onProgress = nullptr;
    if (connection_) {
        connection_->onPeerError = nullptr;
        connection_->onLocalError = nullptr;
        connection_->close("done");
    }
    if (mount_)
        replicasDel(*mount_);
    connection_ = nullptr;
    mount_ = nullptr;
}

Session::~Session() { close(); }

bool Session::runUntil(std::function<bool()> const& done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    Kel::ActivityConfig* loop = Kel::ActivityConfig::current();
    while (!done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        loop->runOnce(static_cast<int>(std::min(left, loopRound).count()));
    }
    return true;
}

void Session::checkOpen(char const* what) {
    using State = Kel::Connection::State;
    State s = connection_->state();
    if (s == State::refused) {
        throw CommandFailure(quote(target_.text()) + " refused the connection: " +
                             quoteMessage(connection_->reason().str()));
    }
    if (s == State::closed && connection_->in()->bytesTotal() == 0) {
        // Not a word from the server: the connect itself failed (TCP
        // reports a refusal only once the connection has begun).
        throw CommandFailure(connectFailure(target_, connection_->reason().str()));
    }
    if (s == State::closed) {
        std::string reason = connection_->reason().str();
        throw CommandFailure("the connection to " + quote(target_.text()) + " (" +
                             target_.origin + ") closed " + what +
                             (reason.empty() ? std::string() : ": " + quoteMessage(reason)));
    }
}

namespace {

// The messages from, each once, in quotes; one that came again and again
// (the records that followed a refused one) with how often.
std::string messagesText(std::vector<std::string> const& all, std::size_t from) {
    std::vector<std::pair<std::string, unsigned>> seen;
    for (std::size_t i = from; i < all.size(); ++i) {
        auto it = std::find_if(seen.begin(), seen.end(),
                               [&](auto const& s) { return s.first == all[i]; });
        if (it == seen.end())
            seen.emplace_back(all[i], 1);
        else
            ++it->second;
    }
    std::string m;
    for (auto const& [text, n] : seen) {
        m += (m.empty() ? "" : "; ") + quoteMessage(text);
        if (n > 1)
            m += " (" + std::to_string(n) + " times)";
    }
    return m;
}

bool isReadOnlyRefusal(std::string const& text) {
    return text.starts_with("write-update from readonly proxy: ");
}

} // namespace

void Session::barrier() {
    checkOpen("before the write went out");
    auto const timeout = timeout_;
    auto const end = std::chrono::steady_clock::now() + timeout;
    auto left = [&end] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now()));
    };
    // Every write since the last barrier is this one's: the errors since then.
    std::size_t const errorsBefore = peerErrorsSeen_;
    std::size_t const writeErrorsBefore = writeErrorsSeen_;
    struct Answered {
        Session& s;
        ~Answered() {
            s.peerErrorsSeen_ = s.peerErrors_.size();
            s.writeErrorsSeen_ = s.writeErrors_.size();
        }
    } answered{*this};
    auto writeFailed = [&] {
        if (writeErrors_.size() == writeErrorsBefore)
            return;
        throw CommandFailure(
            "the change could not be sent to " + quote(target_.text()) +
            ", so it did not change there: " + messagesText(writeErrors_, writeErrorsBefore));
    };
    // What the change left waiting in a flow-out (a record to write again
    // whole, one whose target has no id on the log yet, one the buffer had
    // no room for) goes out first: the barrier's answer covers only what
    // was sent before it.
    Kel::NboAttrLog::Demuxer* demuxer = mount_->demuxer();
    bool drained = runUntil(
        [&] {
            return !connection_->isLive() || writeErrors_.size() > writeErrorsBefore || !demuxer ||
                   demuxer->flowOutIdle();
        },
        left());
    writeFailed();
    checkOpen("before the write went out");
    if (!drained) {
        throw CommandFailure("the change did not go out to " + quote(target_.text()) + " within " +
                             secondsText(timeout));
    }
    std::uint64_t seq = connection_->barrierIs();
    bool acked = runUntil(
        [&] { return connection_->barrierAcked() >= seq || !connection_->isLive(); }, left());
    writeFailed();
    if (peerErrors_.size() > errorsBefore) {
        bool readOnly = std::any_of(peerErrors_.begin() + static_cast<std::ptrdiff_t>(errorsBefore),
                                    peerErrors_.end(), isReadOnlyRefusal);
        throw CommandFailure(quote(target_.text()) +
                             " refused the change: " + messagesText(peerErrors_, errorsBefore) +
                             (readOnly ? "; the server takes no writes (start 'qorctl serve' "
                                         "with --allow-write to let clients change the model)"
                                       : ""));
    }
    if (connection_->barrierAcked() < seq)
        checkOpen("before the server confirmed the change");
    if (!acked) {
        throw CommandFailure(quote(target_.text()) + " did not confirm the change within " +
                             secondsText(timeout) + ", so it may or may not have been applied");
    }
}

} // namespace Qorctl
