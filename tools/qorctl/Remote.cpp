// The client side of qorctl's connecting commands (tools/qorctl/Remote).
#include "Remote"
#include "Cli"
#include "Model"
#include "Text"

#include <Kel/Activity>
#include <Kel/Entity>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <exception>

namespace Qorctl {

std::string Target::text() const {
    if (kind == Kind::unixSocket)
        return "unix:" + path;
    bool v6 = host.find(':') != std::string::npos;
    return (tls || tlsAsked ? "tls:" : "tcp:") + (v6 ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

namespace {

bool allDigits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Target tcpTarget(std::string_view text, std::string_view hostPort, std::string const& origin,
                 bool anyPort) {
    auto colon = hostPort.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        throw CommandFailure(origin + " " + quote(text) + ": expected HOST:PORT");
    }
    std::string_view host = hostPort.substr(0, colon);
    std::string_view port = hostPort.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    bool digits = allDigits(port) && port.size() <= 5;
    unsigned long n = digits ? std::stoul(std::string(port)) : 0;
    if (!digits || (n == 0 && !anyPort) || n > 65535) {
        throw CommandFailure(origin + " " + quote(text) + ": the port must be a number from " +
                             (anyPort ? "0" : "1") + " to 65535");
    }
    if (host.empty())
        throw CommandFailure(origin + " " + quote(text) + ": no host before the port");
    Target t;
    t.kind = Target::Kind::tcp;
    t.host = std::string(host);
    t.port = static_cast<std::uint16_t>(n);
    t.origin = origin;
    return t;
}

} // namespace

Target parseTarget(std::string_view text, std::string const& origin, bool anyPort) {
    if (text.empty())
        throw CommandFailure(origin + " is empty: give a socket path or HOST:PORT");
    if (text.starts_with("tcp:"))
        return tcpTarget(text, text.substr(4), origin, anyPort);
    if (text.starts_with("tls:")) {
        Target t = tcpTarget(text, text.substr(4), origin, anyPort);
        t.tlsAsked = true;
        return t;
    }
    Target t;
    t.origin = origin;
    if (text.starts_with("unix:")) {
        t.path = std::string(text.substr(5));
        if (t.path.empty())
            throw CommandFailure(origin + " " + quote(text) + ": no socket path after 'unix:'");
        return t;
    }
    // A port of digits after the last colon and no slash: TCP. Anything
    // else is a socket path (./host:1 names a socket of that name).
    auto colon = text.rfind(':');
    if (text.find('/') == std::string_view::npos && colon != std::string_view::npos &&
        allDigits(text.substr(colon + 1)))
        return tcpTarget(text, text, origin, anyPort);
    t.path = std::string(text);
    return t;
}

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
    o.certificateFile = Kel::String8(std::string(*inv.value("--tls-cert")));
    o.keyFile = Kel::String8(std::string(*inv.value("--tls-key")));
    o.caFile = Kel::String8(std::string(*inv.value("--tls-ca")));
    return o;
}

bool isLoopbackName(std::string const& host) {
    if (host == "localhost")
        return true;
    in_addr a4{};
    in6_addr a6{};
    if (::inet_pton(AF_INET, host.c_str(), &a4) == 1)
        return (ntohl(a4.s_addr) >> 24) == 127;
    return ::inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

namespace {

// The TLS options of inv for t, and the rule that plain TCP stays on
// loopback.
Target withTls(Target t, Invocation const& inv) {
    t.tls = tlsOptionsOf(inv);
    if (t.kind == Target::Kind::unixSocket) {
        if (t.tls)
            throw UsageFailure("--tls-cert, --tls-key and --tls-ca are for TCP; " +
                               quote(t.text()) + " is a Unix socket");
        return t;
    }
    if (!t.tls && t.tlsAsked)
        throw UsageFailure(quote(t.text()) + " needs --tls-cert, --tls-key and --tls-ca");
    if (!t.tls && !isLoopbackName(t.host))
        throw UsageFailure(quote(t.host) + " is not a loopback address; connecting beyond "
                           "loopback needs TLS: --tls-cert, --tls-key and --tls-ca");
    return t;
}

} // namespace

std::optional<Target> targetOf(Invocation const& inv) {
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
    if (!env || !*env) {
        if (tlsOptionsOf(inv))
            throw UsageFailure("--tls-cert, --tls-key and --tls-ca need a TCP target: --connect "
                               "or QORCTL_CONNECT");
        return std::nullopt;
    }
    return withTls(parseTarget(env, "QORCTL_CONNECT"), inv);
}

std::function<Kel::Ptr<Kel::Transport>()> connectFunction(Target const& target) {
    if (target.kind == Target::Kind::tcp && target.tls) {
        // The files are read once, here; every connection shares them.
        auto context = Kel::TlsContext::tlsContextNew(Kel::TlsContext::Side::client, *target.tls);
        return [host = target.host, port = target.port, context] {
            return Kel::tlsConnect(Kel::String8(host), port, context);
        };
    }
    if (target.kind == Target::Kind::tcp) {
        return [host = target.host, port = target.port] {
            return Kel::tcpConnect(Kel::String8(host), port);
        };
    }
    return [path = target.path] { return Kel::unixConnect(Kel::String8(path)); };
}

Kel::Connection::Options clientConnectionOptions() {
    Kel::Connection::Options o;
    o.name = "qorctl";
    o.heartbeatInterval = std::chrono::milliseconds(1000);
    o.heartbeatTimeout = std::chrono::milliseconds(5000);
    return o;
}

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
    for (auto it = Kel::Dir::root()->entries().begin(); it; ++it)
        names.push_back(it->entity()->name());
    ModelHandle handle(std::move(names));
}

// --- Session ----------------------------------------------------------------------

Session::Session(Target const& target, bool writable, std::chrono::milliseconds timeout,
                 std::uint64_t asks)
    : target_(target), asks_(asks) {
    mount_ = replicaMountNew(writable);
    try {
        open(timeout);
    } catch (...) {
        // No destructor runs for a constructor that throws: what the
        // replay brought so far leaves the root directory here.
        close();
        throw;
    }
}

void Session::open(std::chrono::milliseconds timeout) {
    Kel::Ptr<Kel::Transport> transport;
    try {
        transport = connectFunction(target_)();
    } catch (std::exception const& e) {
        // The transports' message names the target again; its reason is enough.
        std::string m = e.what();
        std::string again = "cannot connect to " + target_.text() + ": ";
        if (m.starts_with(again))
            m.erase(0, again.size());
        throw CommandFailure("cannot connect to " + quote(target_.text()) + " (" +
                             target_.origin + "): " + quoteMessage(m));
    }
    Kel::Connection::Options options = clientConnectionOptions();
    options.asks = asks_;
    connection_ = Kel::Connection::connectionNew(transport, options);
    connection_->onPeerError = [this](Kel::EntityId, Kel::AttributeId, Kel::String8 const& text) {
        peerErrors_.push_back(text.str());
    };
    mount_->connectionIs(connection_);
    auto over = [this] {
        auto s = connection_->state();
        return s == Kel::Connection::State::closed || s == Kel::Connection::State::refused;
    };
    bool synced = runUntil([&] { return mount_->isSynced() || over(); }, timeout);
    checkOpen("before the model arrived");
    if (!synced || !mount_->isSynced()) {
        throw CommandFailure("timed out after " + std::to_string(timeout.count()) +
                             " ms waiting for the model of " + quote(target_.text()));
    }
}

void Session::close() {
    if (connection_) {
        connection_->onPeerError = nullptr;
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
        loop->runOnce(static_cast<int>(std::min<long long>(left.count(), 50)));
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
    if (s == State::closed) {
        std::string reason = connection_->reason().str();
        throw CommandFailure("the connection to " + quote(target_.text()) + " (" +
                             target_.origin + ") closed " + what +
                             (reason.empty() ? std::string() : ": " + quoteMessage(reason)));
    }
}

void Session::barrier(std::chrono::milliseconds timeout) {
    checkOpen("before the write went out");
    std::size_t errorsBefore = peerErrors_.size();
    std::uint64_t seq = connection_->barrierIs();
    bool acked = runUntil(
        [&] { return connection_->barrierAcked() >= seq || !connection_->isLive(); }, timeout);
    if (peerErrors_.size() > errorsBefore) {
        std::string m;
        for (std::size_t i = errorsBefore; i < peerErrors_.size(); ++i)
            m += (m.empty() ? "" : "; ") + quoteMessage(peerErrors_[i]);
        throw CommandFailure(quote(target_.text()) + " refused the change: " + m);
    }
    if (connection_->barrierAcked() < seq)
        checkOpen("before the server confirmed the change");
    if (!acked) {
        throw CommandFailure("timed out after " + std::to_string(timeout.count()) +
                             " ms waiting for " + quote(target_.text()) + " to confirm the change");
    }
}

} // namespace Qorctl
