// qorctl serve: keeps a model and mounts it for every client that connects.
#include "Bridge"
#include "Cli"
#include "Model"
#include "Remote"
#include "Text"

#include <qor/HwQor>

#include <Kel/Activity>
#include <Kel/Entity>
#include <Kel/Mount>
#include <Kel/Statistics>
#include <Kel/TlsTransport>
#include <Kel/Transport>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Qorctl {

namespace {

namespace Q = Hardware::Qor;

// What serve was asked to do, read from its command line.
struct ServeOptions {
    std::optional<std::string> socket;
    // "unix", or "shm" for --socket shm:PATH: a Unix socket whose clients
    // on this host move to shared memory when they can.
    std::string socketScheme = "unix";
    std::optional<Target> listen;
    std::optional<std::string> modelFile;
    // --connect: a relay of this source's model instead of a model of its own.
    std::optional<Target> upstream;
    double simulateRate = 0;
    bool allowWrite = false;
    std::vector<uid_t> allowUids;
    // Bounds over all the clients, and of one client's unread output.
    Kel::MountServer::Limits limits;
    std::chrono::milliseconds outputTimeout = Kel::Connection::Options().outputTimeout;
};

// A number given to option name, above 0 and up to most; what the number
// must be otherwise.
double numberOf(std::string const& name, std::string_view given, double most, char const* must) {
    std::string text(given);
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end || errno || !(v > 0) || v > most)
        throw UsageFailure(name + " " + quote(text) + ": " + must);
    return v;
}

// A count given to option name: digits only, from 1 to most.
std::uint64_t countOf(std::string const& name, std::string_view text, std::uint64_t most) {
    bool digits = !text.empty() && text.size() <= 19 &&
                  std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::uint64_t n = digits ? std::stoull(std::string(text)) : 0;
    if (!digits || n == 0 || n > most) {
        throw UsageFailure(name + " " + quote(std::string(text)) + ": give a number from 1 to " +
                           std::to_string(most));
    }
    return n;
}

// Reads serve's options; a wrong command line throws UsageFailure.
ServeOptions serveOptionsOf(Invocation const& inv) {
    ServeOptions o;
    if (inv.has("--socket") && inv.has("--listen"))
        throw UsageFailure("--socket and --listen exclude each other");
    if (inv.has("--model") && inv.has("--example"))
        throw UsageFailure("--model and --example exclude each other");
    if (auto v = inv.value("--socket")) {
        if (v->empty())
            throw UsageFailure("--socket needs a path");
        o.socket = std::string(*v);
        // A TCP or TLS target here is a slip for --listen, not a path.
        for (char const* other : {"tcp:", "tls:"}) {
            if (o.socket->rfind(other, 0) == 0)
                throw UsageFailure("--socket " + quote(*v) +
                                   ": a Unix socket's path (or unix:PATH, shm:PATH); "
                                   "to serve on TCP, --listen HOST:PORT");
        }
        // "unix:PATH" and "shm:PATH" name the socket's scheme; any other
        // text is the path.
        for (char const* scheme : {"unix", "shm"}) {
            std::string const prefix = std::string(scheme) + ":";
            if (o.socket->rfind(prefix, 0) != 0)
                continue;
            if (o.socket->size() == prefix.size())
                throw UsageFailure("--socket " + quote(*v) + ": no path after " + quote(prefix));
            o.socketScheme = scheme;
            o.socket = o.socket->substr(prefix.size());
        }
    }
    if (auto v = inv.value("--listen")) {
        Target t;
        try {
            t = parseTarget(*v, "--listen", true);
        } catch (CommandFailure const& e) {
            throw UsageFailure(e.what());
        }
        if (t.endpoint.scheme != "tcp")
            throw UsageFailure("--listen " + quote(*v) +
                               ": expected HOST:PORT, e.g. 127.0.0.1:4711");
        o.listen = t;
    }
    if (auto v = inv.value("--model")) {
        if (v->empty())
            throw UsageFailure("--model needs a file");
        o.modelFile = std::string(*v);
    }
    if (auto v = inv.value("--simulate")) {
        o.simulateRate = numberOf("--simulate", *v, 1e6,
                                  "the rate must be a number of changes a second above 0 and up "
                                  "to 1000000");
    }
    o.allowWrite = inv.has("--allow-write");
    constexpr std::uint64_t most = std::uint64_t{1} << 40;
    if (auto v = inv.value("--max-clients"))
        o.limits.maxConnections = countOf("--max-clients", *v, most);
    if (auto v = inv.value("--max-per-uid"))
        o.limits.maxConnectionsPerUid = countOf("--max-per-uid", *v, most);
    if (auto v = inv.value("--max-peer-entities"))
        o.limits.shared.maxPeerEntities = countOf("--max-peer-entities", *v, most);
    if (auto v = inv.value("--max-buffered"))
        o.limits.shared.maxBufferedBytes = countOf("--max-buffered", *v, most);
    if (auto v = inv.value("--output-timeout")) {
        double secs = numberOf("--output-timeout", *v, 86400,
                               "give a number of seconds above 0 and up to 86400");
        o.outputTimeout = std::chrono::milliseconds(static_cast<long long>(secs * 1000 + 0.5));
    }
    for (auto const& [name, value] : inv.options) {
        if (name != "--allow-uid")
            continue;
        std::string text(value);
        bool digits = !text.empty() && text.size() <= 10 &&
                      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        unsigned long long n = digits ? std::stoull(text) : 0;
        // (uid_t)-1 stands for "no user" in the system's calls.
        auto const most = static_cast<unsigned long long>(static_cast<uid_t>(-1)) - 1;
        if (!digits || n > most) {
            throw UsageFailure("--allow-uid " + quote(text) +
                               ": a user id is a whole number from 0 to " + std::to_string(most));
        }
        o.allowUids.push_back(static_cast<uid_t>(n));
    }
    if (!o.allowUids.empty() && o.listen)
        throw UsageFailure("--allow-uid admits users to the Unix socket; it has no meaning with "
                           "--listen");
    if (inv.has(connectOptionName)) {
        for (char const* other : {"--model", "--example", "--simulate", "--dds"}) {
            if (inv.has(other))
                throw UsageFailure(std::string("--connect and ") + other +
                                   " exclude each other: a relay serves its source's model");
        }
        // The TLS files, when given, are this side's for a TCP source too.
        o.upstream = targetOf(inv);
    }
    if (auto tls = tlsOptionsOf(inv)) {
        // With --dds they are DDS Security's identity as well (Bridge.cpp).
        if (!o.listen && !inv.has("--dds") && !(o.upstream && o.upstream->tls))
            throw UsageFailure("--tls-cert, --tls-key and --tls-ca are for TCP; they need --listen");
        if (o.listen) {
            o.listen->tls = tls;
            o.listen->endpoint.scheme = "tls";
        }
    }
    return o;
}

std::string directoryOf(std::string const& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Where serve listens, and how its clients find it. The one place that
// turns the options into a listener.
struct Listening {
    Kel::Ptr<Kel::Listener> listener;
    Target target;
    // The directory opened to the users of --allow-uid (0711), closed again
    // (0700) when serve stops.
    std::string openedDirectory;
    // The socket's directory when serve made it: it goes with the socket,
    // so that a stopped serve leaves nothing behind (qorctl demo's server
    // among them, stopped because the demo was killed).
    std::string madeDirectory;

    ~Listening() {
        if (listener)
            listener->close();
        if (!openedDirectory.empty())
            ::chmod(openedDirectory.c_str(), 0700);
        if (!madeDirectory.empty())
            ::rmdir(madeDirectory.c_str()); // only while empty
    }
};

void listen(ServeOptions const& o, Listening& l) {
    Kel::EndpointOptions eo;
    if (o.listen) {
        Target const& t = *o.listen;
        std::string const hostPort = t.text().substr(t.endpoint.scheme.size() + 1);
        // The listeners take numeric addresses only, so no name is looked up.
        std::vector<HostAddress> addresses;
        try {
            addresses = hostAddresses(t.endpoint.host.str(), true);
        } catch (CommandFailure const&) {
            throw CommandFailure("--listen " + quote(hostPort) +
                                 ": not a numeric address; give 127.0.0.1 or ::1");
        }
        bool loopback = std::all_of(addresses.begin(), addresses.end(),
                                    [](HostAddress const& a) { return a.loopback; });
        if (!loopback && !t.tls) {
            throw CommandFailure("--listen " + quote(hostPort) +
                                 ": not a loopback address; serving other hosts needs TLS "
                                 "(--tls-cert, --tls-key and --tls-ca), and without it serve "
                                 "listens on loopback addresses only");
        }
        try {
            // With TLS any address: the certificates decide who gets in.
            if (t.tls)
                eo.tls = Kel::TlsContext::tlsContextNew(Kel::TlsContext::Side::server, *t.tls);
            l.listener = Kel::endpointListen(t.endpoint, eo);
        } catch (std::exception const& e) {
            throw CommandFailure("cannot listen on " + quote(t.text()) + ": " +
                                 quoteMessage(e.what()));
        }
        l.target = t;
        l.target.endpoint.port = Kel::listenerPort(*l.listener);
        return;
    }
    std::string path = o.socket ? *o.socket : Kel::defaultSocketPath("qorctl").str();
    l.target = unixTarget(path, o.socket ? "--socket" : perUserOrigin);
    l.target.endpoint.scheme = Kel::String8(o.socketScheme);
    std::string dir = directoryOf(path);
    if (!o.allowUids.empty()) {
        // A directory of ours that an earlier serve with --allow-uid left
        // open (it did not get to close it) is ours to close again; any other
        // mode is refused by the listener as usual.
        struct stat st{};
        if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 07777) == 0711)
            ::chmod(dir.c_str(), 0700);
    }
    eo.unixListen.allowedUids = o.allowUids;
    struct stat before{};
    bool const makesDirectory = ::lstat(dir.c_str(), &before) != 0 && errno == ENOENT;
    try {
        l.listener = Kel::endpointListen(l.target.endpoint, eo);
    } catch (std::exception const& e) {
        throw CommandFailure("cannot listen on " + quote(l.target.text()) + ": " +
                             quoteMessage(e.what()));
    }
    if (makesDirectory)
        l.madeDirectory = dir;
    if (!o.allowUids.empty()) {
        // The other users must reach the socket: through the directory
        // (search only, no listing) and with write permission on the
        // socket. Who may talk is then decided by the peer's credentials,
        // which the listener checks on every connection.
        if (::chmod(dir.c_str(), 0711) != 0 || ::chmod(path.c_str(), 0666) != 0) {
            int e = errno;
            ::chmod(dir.c_str(), 0700);
            throw CommandFailure("cannot open " + quote(dir) + " to the users of --allow-uid: " +
                                 std::strerror(e));
        }
        l.openedDirectory = dir;
    }
}

// The entities every client gets: what the root directory lists (in its
// order; a mount sends what they refer to first). Framework entities that
// are served beside the model join here.
void mountServed(Kel::Mount& m) {
    for (auto it = Kel::Dir::root()->entries().begin(); it; ++it)
        m.entityIs(Kel::Ptr<Kel::Entity>(it->entity()));
}

// Makes the chips live: rate changes a second in all, from the activity's
// timers. Most changes count commands on a status; every fourth changes a
// configuration instead.
class Simulation {
  public:
    Simulation(double rate, Kel::ActivityConfig* loop) : rate_(rate), loop_(loop) {
        for (auto it = Kel::Dir::root()->entries().begin(); it; ++it) {
            Kel::Entity* e = it->entity();
            if (auto* cell = dynamic_cast<Q::CellConfig*>(e)) {
                for (auto m = cell->qorConfigCollection().begin(); m; ++m)
                    if (m.value())
                        configs_.push_back(m.value());
            } else if (auto* status = dynamic_cast<Q::CellStatus*>(e)) {
                for (auto m = status->qorStatusCollection().begin(); m; ++m)
                    if (m.value())
                        statuses_.push_back(m.value());
            }
        }
    }
    ~Simulation() {
        if (timer_)
            loop_->timerDel(timer_);
    }
    Simulation(Simulation const&) = delete;
    Simulation& operator=(Simulation const&) = delete;

    // Whether there is anything to change.
    bool hasChips() const { return !configs_.empty() || !statuses_.empty(); }

    void start() {
        last_ = Kel::ActivityConfig::Clock::now();
        timer_ = loop_->periodicTimerIs(period(), [this] { tick(); });
    }

  private:
    // A tick at most every shortestTick; each makes the changes due for the
    // time since the last one, so the rate holds while a tick runs late. A
    // stop (SIGSTOP, a debugger) is not made up for: the timer skips the
    // ticks it missed, and the time counted is at most catchUpTicks
    // periods, so the changes go on at their rate rather than all at once.
    static constexpr std::chrono::duration<double> shortestTick{0.01};
    static constexpr int catchUpTicks = 2;
    Kel::ActivityConfig::Clock::duration period() const {
        return std::chrono::duration_cast<Kel::ActivityConfig::Clock::duration>(
            std::max(shortestTick, std::chrono::duration<double>(1.0 / rate_)));
    }
    void tick() {
        auto const now = Kel::ActivityConfig::Clock::now();
        auto const elapsed = std::min(now - last_, catchUpTicks * period());
        last_ = now;
        owed_ += std::chrono::duration<double>(elapsed).count() * rate_;
        while (owed_ >= 1) {
            owed_ -= 1;
            change(done_++);
        }
    }
    void change(std::uint64_t n) {
        bool config = !configs_.empty() && (statuses_.empty() || n % 4 == 3);
        if (config) {
            Q::QorConfig* c = configs_[(n / 4) % configs_.size()].ptr();
            if ((n / 4) % 2 == 0)
                c->cmdTimeoutIs(c->cmdTimeout() >= 10.0 ? 2.5 : c->cmdTimeout() + 0.5);
            else
                c->rngBytesIs(c->rngBytes() >= 512 ? 64 : c->rngBytes() + 64);
            return;
        }
        // Each status in turn; of eight of its changes, one is a failed
        // command and one a chip reset.
        std::uint64_t k = statusChanges_++;
        Q::QorStatus* s = statuses_[k % statuses_.size()].ptr();
        switch ((k / statuses_.size()) % 8) {
        case 3: s->cmdFailsInc(1); break;
        case 7: s->totalChipResetsInc(1); break;
        default: s->cmdSuccessInc(1); break;
        }
    }

    double rate_;
    Kel::ActivityConfig* loop_;
    Kel::ActivityConfig::TimerId timer_ = 0;
    Kel::ActivityConfig::Clock::time_point last_{};
    double owed_ = 0;
    std::uint64_t done_ = 0;
    std::uint64_t statusChanges_ = 0;
    std::vector<Kel::Ptr<Q::QorConfig>> configs_;
    std::vector<Kel::Ptr<Q::QorStatus>> statuses_;
};

// SIGINT and SIGTERM arrive as a readable descriptor of the activity, so
// that serve stops between rounds, not inside one.
class StopSignals {
  public:
    StopSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        if (::sigprocmask(SIG_BLOCK, &set_, &old_) != 0)
            throw CommandFailure(std::string("cannot block SIGINT and SIGTERM: ") +
                                 std::strerror(errno));
        fd_ = ::signalfd(-1, &set_, SFD_NONBLOCK | SFD_CLOEXEC);
        if (fd_ < 0) {
            int e = errno;
            ::sigprocmask(SIG_SETMASK, &old_, nullptr);
            throw CommandFailure(std::string("cannot make a signalfd: ") + std::strerror(e));
        }
    }
    ~StopSignals() {
        ::close(fd_);
        ::sigprocmask(SIG_SETMASK, &old_, nullptr);
    }
    StopSignals(StopSignals const&) = delete;
    StopSignals& operator=(StopSignals const&) = delete;
    int fd() const { return fd_; }
    // The signal that arrived (0 for none).
    int take() {
        signalfd_siginfo si{};
        if (::read(fd_, &si, sizeof si) != static_cast<ssize_t>(sizeof si))
            return 0;
        return static_cast<int>(si.ssi_signo);
    }

  private:
    sigset_t set_{};
    sigset_t old_{};
    int fd_ = -1;
};

// The relay of serve --connect: a mirror of the source, kept connected,
// whose replicas every client gets; what becomes of the source is said on
// standard output ("source live TARGET", "source stale TARGET: REASON").
class Relaying {
  public:
    Relaying(Target const& upstream, bool writable, std::ostream& out)
        : upstream_(upstream), out_(out) {
        mount_ = replicaMountNew(writable);
        // Before the relay, which keeps it and adds its own.
        mount_->onState = [this](Kel::Mount::State s) { said(s); };
        Kel::Mount::Options downstream;
        downstream.allowPeerWrites = writable;
        relay_ = Kel::Relay::relayNew(mount_, downstream);
        reconnector_ = clientReconnectorNew(mount_, connectFunction(upstream_), clientConnectionOptions());
        // A source that cannot be reached at all leaves the mount as it was:
        // why is said here (once for each new reason, not at every attempt).
        reconnector_->onError = [this](Kel::String8 const& why, bool) {
            if (mount_->state() == Kel::Mount::State::idle)
                say("source stale " + upstream_.text() + ": " + why.str());
        };
    }
    // After the listening line: what becomes of the source is said after it.
    void start() { reconnector_->start(); }
    ~Relaying() {
        reconnector_->stop();
        relay_ = nullptr;
        replicasDel(*mount_);
    }
    Relaying(Relaying const&) = delete;
    Relaying& operator=(Relaying const&) = delete;

    Kel::MountServer::Setup setup() const { return relay_->setup(); }

  private:
    void said(Kel::Mount::State s) {
        if (s == Kel::Mount::State::live)
            say("source live " + upstream_.text());
        else if (s != Kel::Mount::State::syncing)
            say("source stale " + upstream_.text() + ": " + relay_->upstreamReason().str());
    }
    void say(std::string const& line) {
        if (line == lastSaid_)
            return;
        lastSaid_ = line;
        out_ << line << std::endl;
    }

    Target upstream_;
    std::ostream& out_;
    std::string lastSaid_;
    Kel::Ptr<Kel::Mount> mount_;
    Kel::Ptr<Kel::Relay> relay_;
    Kel::Ptr<Kel::Reconnector> reconnector_;
};

} // namespace

int runServe(Invocation const& inv) {
    ServeOptions o;
    try {
        o = serveOptionsOf(inv);
    } catch (UsageFailure const& e) {
        return usageError(inv.err, e.what(), findCommand(inv.command));
    }
    if (auto e = ddsServeUsageError(inv)) // --dds (Bridge.cpp)
        return usageError(inv.err, *e, findCommand(inv.command));
    try {
        // A client that goes away mid-write is the connection's business.
        std::signal(SIGPIPE, SIG_IGN);
        std::optional<ModelHandle> model;
        if (!o.upstream)
            model.emplace(o.modelFile ? loadModelFile(*o.modelFile) : buildExampleModel());
        StopSignals signals;
        Listening where;
        listen(o, where);

        Kel::ActivityConfig* loop = Kel::ActivityConfig::current();
        Kel::Mount::Options mo;
        mo.allowPeerWrites = o.allowWrite;
        Kel::Connection::Options co = serverConnectionOptions("qorctl serve");
        co.outputTimeout = o.outputTimeout;
        // The statistics of the connections, for the clients that ask
        // (qorctl stats, watch --stats).
        Kel::Ptr<Kel::ConnectionStatistics> stats = Kel::ConnectionStatistics::statisticsNew(loop);
        std::unique_ptr<Relaying> relaying;
        Kel::MountServer::Setup setup = [mo](Kel::Connection&) {
            Kel::Ptr<Kel::Mount> m = Kel::Mount::mountNew(nullptr, mo);
            mountServed(*m);
            return m;
        };
        if (o.upstream) {
            relaying = std::make_unique<Relaying>(*o.upstream, o.allowWrite, inv.out);
            setup = relaying->setup();
        }
        Kel::Ptr<Kel::MountServer> server =
            Kel::MountServer::serverNew(where.listener, stats->setupOf(setup), co, o.limits);
        // What the operator should know: accepting paused for lack of
        // descriptors and resumed, peers refused for a limit.
        server->onNotice = [&inv](Kel::String8 const& text) {
            inv.err << "qorctl: serve: " << text.str() << std::endl;
        };

        std::unique_ptr<Simulation> simulation;
        if (o.simulateRate > 0) {
            simulation = std::make_unique<Simulation>(o.simulateRate, loop);
            if (!simulation->hasChips())
                inv.err << "qorctl: serve: --simulate: the model has no chips to change\n";
            simulation->start();
        }

        int stoppedBy = 0;
        loop->fdReactorIs(signals.fd(), POLLIN, [&](int, short) {
            if (int s = signals.take()) {
                stoppedBy = s;
            }
        });
        DdsServingPtr dds = ddsServingNew(inv); // --dds: publishes the model (Bridge.cpp)
        inv.out << "listening " << where.target.text() << std::endl;
        if (relaying)
            relaying->start();
        if (dds)
            ddsServingAnnounce(*dds, inv.out);
        while (!stoppedBy)
            loop->runOnce(-1);
        loop->fdReactorDel(signals.fd());
        simulation.reset();
        server->close();
        stats->close();
        where.listener->close();
        server = nullptr;
        relaying.reset();
        // What the connections still had in the activity goes with them.
        loop->runOnce(0);
        return exitOk;
    } catch (CommandFailure const& e) {
        inv.err << "qorctl: serve: " << e.what() << "\n";
    } catch (std::exception const& e) {
        inv.err << "qorctl: serve: " << quoteMessage(e.what()) << "\n";
    }
    return exitFailure;
}

} // namespace Qorctl
