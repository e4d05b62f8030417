// Replication of QorConfigs over the attribute log between two processes, in
// the scenarios bench/peers/qtro/qtro.cpp runs on Qt Remote Objects. This
// process is the source: it listens on a Unix socket (a MountServer), starts
// its replica (this program with --replica) pinned to another CPU, and
// prints the medians of its repetitions as JSON (bench/SideBySide.h).
//
//   tight    100,000 changes of rngBytes without a round in between; the time
//            until the replica has the last one, the changes it saw, and the
//            socket bytes per change (the transport's counter). With the
//            default buffer, a writer defers (and later coalesces) once the
//            log holds its high mark.
//   every    the same with a buffer that holds every change, the replica
//            checking that it saw each of them in order
//   latency  each side mounts a QorConfig of its own and mirrors the other's;
//            the source sets ping's rngBytes, the replica answers by setting
//            pong's m2InfoBytes to the same value: half the round trip
//   sync     a cell of 1000 QorConfigs: the replica's time from connect until
//            its mount says synchronised, and the bytes it read
//   slow     the replica stopped (SIGSTOP) for 5 s while the source makes
//            10 million changes, a round every 1000: the source's RSS before,
//            after the 5 s and after the catch-up, and the time from SIGCONT
//            until the replica has the last value (--buffer-kib sets the
//            buffer's capacity, and so the bound of the source's growth);
//            the peak of that growth (VmHWM) and of the Out's buffer
//   floor    the latency of a bare socket between the same two processes
//   rate     100,000 changes, a round of the source's loop every 100
//            (--yield-every): changes per second until the replica has the last
//   idle     connected, synchronised and nothing to send for 2 s (--idle-ms):
//            the CPU time each process spent meanwhile
//   fanout   the tight loop of changes with --mirrors N replicas of the one
//            source (pinned in turn to --mirror-cpus): each replica's changes
//            per second until it has the last one, their total, and the
//            source's CPU time per change (it sleeps while it waits)
//
// --spin 1 makes both loops of the latency scenarios poll without waiting;
// --spin-us N gives both activities a spin of N µs before they sleep.
// --transport shm runs the scenarios over the shared-memory transport
// (Kel/ShmTransport) instead of the Unix socket.
#include "../ReplicationEnds.h"
#include "../SideBySide.h"

#include <Kel/Mount>
#include <Kel/ShmTransport>
#include <qor/HwQor>

#include <sys/prctl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace {

using namespace sideBySide;
using Hardware::Qor::CellConfig;
using Hardware::Qor::QorConfig;
using Kel::Connection;

constexpr char const* systemName = "ours";

// A buffer that holds the 100,000 changes of "every" without deferring.
constexpr std::size_t everyCapacity = std::size_t{256} << 20;

// Lets the loop run until done(), at most limit; throws at the limit.
void runUntil(std::function<bool()> const& done, char const* what,
              std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    if (!benchEnds::runUntil(done, limit)) throw std::runtime_error(std::string("timed out: ") + what);
}

// The replica's line, served while the loop runs.
std::vector<std::string> lineFrom(Child& child, char const* word) {
    std::string line;
    runUntil([&] { return child.pollLine(line); }, word);
    return expectLine(line, word);
}

struct Server {
    std::string dir = tempDir();
    std::string path = dir + "/socket";
    Kel::Ptr<Kel::MountServer> server;

    Server(std::function<Kel::Ptr<Kel::Mount>()> setup, Connection::Options const& options,
           std::string const& transport = "unix") {
        auto listener = transport == "shm" ? Kel::shmListenerNew(path) : Kel::unixListenerNew(path);
        server = Kel::MountServer::serverNew(listener, [setup](Connection&) { return setup(); }, options);
    }
    ~Server() {
        server->close();
        for (int i = 0; i < 4; ++i) Kel::ActivityConfig::current()->runOnce(0);
        ::rmdir(dir.c_str());
    }
    Kel::Transport* transport() const {
        if (server->mountList().empty() || !server->mountList().front()->connection()) {
            throw std::runtime_error("no replica connected");
        }
        return server->mountList().front()->connection()->transport().ptr();
    }
};

Kel::Ptr<Kel::Mount> mountOf(Kel::Ptr<Kel::Entity> const& e, Kel::Ptr<Kel::Dir> const& replicas = nullptr) {
    auto m = Kel::Mount::mountNew(replicas);
    m->entityIs(e);
    return m;
}

// --- the source ------------------------------------------------------------------

// The source's connection options: --buffer-kib sets its buffer's capacity.
Connection::Options sourceOptions(Args const& a) {
    Connection::Options o;
    if (a.bufferKiB) o.limits.capacity = a.bufferKiB << 10;
    return o;
}

void changes(Args const& a, bool every) {
    Report r(systemName, a.scenario);
    for (int rep = 0; rep < a.reps; ++rep) {
        Kel::Ptr<QorConfig> cfg = new QorConfig("chip0", nullptr);
        Connection::Options o;
        if (every) o.limits.capacity = everyCapacity;
        if (a.bufferKiB) o.limits.capacity = a.bufferKiB << 10;
        Server s([cfg] { return mountOf(cfg); }, o, a.transport);
        Child child(replicaArgs(a, s.path), a.replicaCpu);
        lineFrom(child, "ready");
        unsigned const base = cfg->rngBytes();
        unsigned const last = base + static_cast<unsigned>(a.changes);
        child.send("expect " + std::to_string(last));
        lineFrom(child, "armed");
        std::uint64_t const bytes0 = s.transport()->bytesWritten();
        std::int64_t const t0 = nowNs();
        for (unsigned v = base + 1; v <= last; ++v) cfg->rngBytesIs(v);
        auto done = lineFrom(child, "done");
        std::int64_t const t1 = std::stoll(done.at(1));
        double const seen = std::stod(done.at(2));
        bool const inOrder = done.at(3) == "1";
        if (every && (seen != static_cast<double>(a.changes) || !inOrder)) {
            throw std::runtime_error("the replica missed changes: saw " + done.at(2) + ", in order " + done.at(3));
        }
        r.add("time_ms", static_cast<double>(t1 - t0) / 1e6);
        r.add("seen", seen);
        r.add("in_order", inOrder ? 1 : 0);
        r.add("bytes_per_change",
              static_cast<double>(s.transport()->bytesWritten() - bytes0) / static_cast<double>(a.changes));
    }
    r.print();
}

class Pong : public QorConfig::Notifiee {
public:
    explicit Pong(QorConfig* c) {
        isRegisteredNotifieeIs(true);
        notifierIs(Kel::Ptr<Kel::PtrInterface const>(c));
    }
    void onM2InfoBytes() override { value = notifier()->m2InfoBytes(); }
    unsigned value = 0;
};

void latency(Args const& a) {
    Report r(systemName, a.scenario);
    auto* loop = Kel::ActivityConfig::current();
    for (int rep = 0; rep < a.reps; ++rep) {
        Kel::Ptr<QorConfig> ping = new QorConfig("ping", nullptr);
        Kel::Ptr<Kel::Dir> replicas = Kel::Dir::dirNew("replicas");
        Server s([ping, replicas] { return mountOf(ping, replicas); }, Connection::Options{}, a.transport);
        Child child(replicaArgs(a, s.path), a.replicaCpu);
        lineFrom(child, "ready");
        QorConfig* pong = nullptr;
        runUntil([&] { return (pong = dynamic_cast<QorConfig*>(replicas->entity("pong"))) != nullptr; },
                 "the replica's pong");
        Kel::Ptr<Pong> told = new Pong(pong);
        std::vector<double> rtt;
        rtt.reserve(a.roundTrips);
        unsigned v = ping->rngBytes();
        for (unsigned i = 0; i < a.roundTrips; ++i) {
            ++v;
            std::int64_t const t0 = nowNs();
            ping->rngBytesIs(v);
            while (told->value != v) loop->runOnce(a.spin ? 0 : 1000);
            rtt.push_back(static_cast<double>(nowNs() - t0));
        }
        r.add("one_way_median_us", median(rtt) / 2 / 1e3);
        r.add("one_way_p99_us", percentile(rtt, 0.99) / 2 / 1e3);
    }
    r.print();
}

// rate: the source yields to its loop every yieldEvery changes, as a
// program that makes changes between other work does.
void rate(Args const& a) {
    Report r(systemName, a.scenario);
    auto* loop = Kel::ActivityConfig::current();
    for (int rep = 0; rep < a.reps; ++rep) {
        Kel::Ptr<QorConfig> cfg = new QorConfig("chip0", nullptr);
        Server s([cfg] { return mountOf(cfg); }, Connection::Options{}, a.transport);
        Child child(replicaArgs(a, s.path), a.replicaCpu);
        lineFrom(child, "ready");
        unsigned const base = cfg->rngBytes();
        unsigned const last = base + static_cast<unsigned>(a.changes);
        child.send("expect " + std::to_string(last));
        lineFrom(child, "armed");
        std::int64_t const t0 = nowNs();
        unsigned n = 0;
        for (unsigned v = base + 1; v <= last; ++v) {
            cfg->rngBytesIs(v);
            if (++n % a.yieldEvery == 0) loop->runOnce(0);
        }
        auto done = lineFrom(child, "done");
        std::int64_t const t1 = std::stoll(done.at(1));
        r.add("changes_per_s_millions", static_cast<double>(a.changes) / (static_cast<double>(t1 - t0) / 1e9) / 1e6);
        r.add("seen", std::stod(done.at(2)));
    }
    r.print();
}

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// idle: connected and synchronised, nothing to send; the CPU both spend.
void idle(Args const& a) {
    Report r(systemName, a.scenario);
    auto* loop = Kel::ActivityConfig::current();
    for (int rep = 0; rep < a.reps; ++rep) {
        Kel::Ptr<QorConfig> cfg = new QorConfig("chip0", nullptr);
        Server s([cfg] { return mountOf(cfg); }, Connection::Options{}, a.transport);
        Child child(replicaArgs(a, s.path), a.replicaCpu);
        lineFrom(child, "ready");
        child.send("cpu");
        double const replica0 = std::stod(lineFrom(child, "cpu").at(1));
        double const source0 = cpuSeconds();
        std::int64_t const end = nowNs() + std::int64_t{a.idleMs} * 1000000;
        while (nowNs() < end) loop->runOnce(static_cast<int>(std::max<std::int64_t>(1, (end - nowNs()) / 1000000)));
        double const source1 = cpuSeconds();
        child.send("cpu");
        double const replica1 = std::stod(lineFrom(child, "cpu").at(1));
        double const seconds = a.idleMs / 1e3;
        r.add("source_cpu_percent", (source1 - source0) / seconds * 100);
        r.add("replica_cpu_percent", (replica1 - replica0) / seconds * 100);
    }
    r.print();
}

void fanout(Args const& a) {
    Report r(systemName, a.scenario);
    auto* loop = Kel::ActivityConfig::current();
    for (int rep = 0; rep < a.reps; ++rep) {
        Kel::Ptr<QorConfig> cfg = new QorConfig("chip0", nullptr);
        Connection::Options const o = sourceOptions(a);
        Server s([cfg] { return mountOf(cfg); }, o, a.transport);
        std::vector<std::unique_ptr<Child>> mirrors;
        for (unsigned i = 0; i < a.mirrors; ++i) {
            int const cpu = a.mirrorCpus.empty() ? a.replicaCpu : a.mirrorCpus[i % a.mirrorCpus.size()];
            mirrors.push_back(std::make_unique<Child>(replicaArgs(a, s.path), cpu));
        }
        for (auto& m : mirrors) lineFrom(*m, "ready");
        unsigned const base = cfg->rngBytes();
        unsigned const last = base + static_cast<unsigned>(a.changes);
        for (auto& m : mirrors) {
            m->send("expect " + std::to_string(last));
            lineFrom(*m, "armed");
        }
        // The replicas' lines wake the loop, so that the source sleeps
        // while it waits and its CPU time is what it spent on them.
        for (auto& m : mirrors) loop->fdReactorIs(m->fd(), POLLIN, [](int, short) {});
        double const cpu0 = cpuSeconds();
        std::int64_t const t0 = nowNs();
        for (unsigned v = base + 1; v <= last; ++v) cfg->rngBytesIs(v);
        std::vector<double> rates;
        double seenLeast = static_cast<double>(a.changes);
        std::string line;
        for (auto& m : mirrors) {
            std::int64_t const end = nowNs() + std::int64_t{120} * 1000000000;
            while (!m->pollLine(line)) {
                if (nowNs() > end) throw std::runtime_error("timed out: done");
                loop->runOnce(100);
            }
            auto done = expectLine(line, "done");
            rates.push_back(static_cast<double>(a.changes) / (static_cast<double>(std::stoll(done.at(1)) - t0) / 1e9));
            seenLeast = std::min(seenLeast, std::stod(done.at(2)));
        }
        double const cpu1 = cpuSeconds();
        for (auto& m : mirrors) loop->fdReactorDel(m->fd());
        double total = 0;
        for (double x : rates) total += x;
        r.add("per_mirror_least_mchanges_s", *std::min_element(rates.begin(), rates.end()) / 1e6);
        r.add("per_mirror_median_mchanges_s", median(rates) / 1e6);
        r.add("total_mchanges_s", total / 1e6);
        r.add("source_cpu_ns_per_change", (cpu1 - cpu0) / static_cast<double>(a.changes) * 1e9);
        r.add("seen_least", seenLeast);
    }
    r.print();
}

void sync(Args const& a) {
    Report r(systemName, a.scenario);
    Kel::Ptr<CellConfig> cell = Hardware::Qor::cellConfigFactory("cell0");
    for (unsigned i = 0; i < a.objects; ++i) {
        Kel::Ptr<QorConfig> c = cell->qorConfigIs(Kel::Name("chip" + std::to_string(i)), nullptr).ptr();
        c->rngBytesIs(i);
        c->maxResponseSizeIs(512 + i % 7);
        c->cmdTimeoutIs(2.5 + i % 3);
    }
    for (int rep = 0; rep < a.reps; ++rep) {
        Server s([cell] { return mountOf(cell); }, Connection::Options{}, a.transport);
        Child child(replicaArgs(a, s.path), a.replicaCpu);
        auto w = lineFrom(child, "synced");
        r.add("time_ms", std::stod(w.at(1)) / 1e6);
        r.add("bytes", std::stod(w.at(2)));
        r.add("bytes_back", std::stod(w.at(3)));
    }
    r.print();
}

void slow(Args const& a) {
    Report r(systemName, a.scenario);
    auto* loop = Kel::ActivityConfig::current();
    for (int rep = 0; rep < a.reps; ++rep) {
        Kel::Ptr<QorConfig> cfg = new QorConfig("chip0", nullptr);
        Connection::Options const o = sourceOptions(a);
        Server s([cfg] { return mountOf(cfg); }, o, a.transport);
        Child child(replicaArgs(a, s.path), a.replicaCpu);
        lineFrom(child, "ready");
        unsigned const base = cfg->rngBytes();
        unsigned const last = base + static_cast<unsigned>(a.slowChanges);
        child.send("expect " + std::to_string(last));
        lineFrom(child, "armed");
        hwmReset();
        std::uint64_t const rss0 = rssBytes();
        std::uint64_t const hwm0 = hwmBytes();
        ::kill(child.pid(), SIGSTOP);
        std::int64_t const tStop = nowNs();
        unsigned n = 0;
        for (unsigned v = base + 1; v <= last; ++v) {
            cfg->rngBytesIs(v);
            if (++n % 1000 == 0) loop->runOnce(0);
        }
        std::int64_t const tChanged = nowNs();
        while (nowNs() < tStop + std::int64_t{a.stopMs} * 1000000) loop->runOnce(10);
        std::uint64_t const rssStopped = rssBytes();
        std::uint64_t const hwmStopped = hwmBytes();
        ::kill(child.pid(), SIGCONT);
        std::int64_t const tCont = nowNs();
        auto done = lineFrom(child, "done");
        std::uint64_t const rssAfter = rssBytes();
        r.add("rss_before_mib", static_cast<double>(rss0) / (1 << 20));
        r.add("rss_stopped_mib", static_cast<double>(rssStopped) / (1 << 20));
        r.add("rss_after_mib", static_cast<double>(rssAfter) / (1 << 20));
        r.add("rss_growth_mib", (static_cast<double>(rssStopped) - static_cast<double>(rss0)) / (1 << 20));
        r.add("buffer_bound_mib", static_cast<double>(o.limits.capacity) / (1 << 20));
        // The peak of the stall, whenever it was: what a bound has to hold.
        r.add("hwm_growth_kib", (static_cast<double>(hwmStopped) - static_cast<double>(hwm0)) / 1024);
        r.add("out_peak_kib", static_cast<double>(s.server->mountList().front()->connection()->out()->bufferPeak()) / 1024);
        r.add("changes_s", static_cast<double>(tChanged - tStop) / 1e9);
        r.add("catch_up_ms", static_cast<double>(std::stoll(done.at(1)) - tCont) / 1e6);
        r.add("seen", std::stod(done.at(2)));
    }
    r.print();
}

// --- the replica -------------------------------------------------------------------

// Counts the replica's rngBytes changes, and says "done" at the expected one.
class Follower : public QorConfig::Notifiee {
public:
    explicit Follower(QorConfig* c) : last(c->rngBytes()) {
        isRegisteredNotifieeIs(true);
        notifierIs(Kel::Ptr<Kel::PtrInterface const>(c));
    }
    void onRngBytes() override {
        unsigned const v = notifier()->rngBytes();
        ++seen;
        inOrder = inOrder && v == last + 1;
        last = v;
        if (armed && v == expected) {
            say("done " + std::to_string(nowNs()) + " " + std::to_string(seen) + " " + (inOrder ? "1" : "0"));
            armed = false;
        }
    }
    void expect(unsigned v) {
        expected = v;
        seen = 0;
        inOrder = true;
        last = notifier()->rngBytes();
        armed = true;
    }
    unsigned last;
    unsigned expected = 0;
    std::uint64_t seen = 0;
    bool inOrder = true;
    bool armed = false;
};

// Answers every ping with the same value as pong.
class Echo : public QorConfig::Notifiee {
public:
    Echo(QorConfig* ping, Kel::Ptr<QorConfig> pong) : pong_(std::move(pong)) {
        isRegisteredNotifieeIs(true);
        notifierIs(Kel::Ptr<Kel::PtrInterface const>(ping));
    }
    void onRngBytes() override { pong_->m2InfoBytesIs(notifier()->rngBytes()); }

private:
    Kel::Ptr<QorConfig> pong_;
};

int replica(Args const& a) {
    ::prctl(PR_SET_NAME, "side-replica");
    auto* loop = Kel::ActivityConfig::current();
    loop->spinIs(std::chrono::microseconds(a.spinUs));
    Input input;
    Kel::Ptr<Kel::Dir> replicas = Kel::Dir::dirNew("mirror");
    Kel::Ptr<Kel::Mount> mount = Kel::Mount::mountNew(replicas);
    Kel::Ptr<QorConfig> pong;
    if (a.scenario == "latency") {
        pong = new QorConfig("pong", nullptr);
        mount->entityIs(pong);
    }
    std::int64_t const t0 = nowNs();
    Kel::Ptr<Kel::Transport> t = a.transport == "shm" ? Kel::Ptr<Kel::Transport>(Kel::shmConnect(a.socket))
                                                      : Kel::unixConnect(a.socket);
    Kel::Ptr<Connection> c = Connection::connectionNew(t, Connection::Options{});
    mount->connectionIs(c);
    char const* root = a.scenario == "sync" ? "cell0" : a.scenario == "latency" ? "ping" : "chip0";
    runUntil([&] { return mount->isSynced() && replicas->entity(root); }, "synchronised", std::chrono::seconds(60));
    std::int64_t const t1 = nowNs();

    Kel::Ptr<Follower> follower;
    Kel::Ptr<Echo> echo;
    if (a.scenario == "sync") {
        auto* cell = dynamic_cast<CellConfig*>(replicas->entity(root));
        if (!cell || cell->qorConfigCount() != a.objects) throw std::runtime_error("synchronised without every member");
        if (c->recordsRefused()) throw std::runtime_error("the replica refused records of the sync");
        say("synced " + std::to_string(t1 - t0) + " " + std::to_string(c->transport()->bytesRead()) + " " +
            std::to_string(c->transport()->bytesWritten()));
    } else if (a.scenario == "latency") {
        echo = new Echo(dynamic_cast<QorConfig*>(replicas->entity(root)), pong);
        say("ready");
    } else {
        auto* cfg = dynamic_cast<QorConfig*>(replicas->entity(root));
        follower = new Follower(cfg);
        say("ready " + std::to_string(cfg->rngBytes()));
    }
    bool running = true;
    loop->fdReactorIs(0, POLLIN, [&](int, short) {
        std::vector<std::string> lines;
        if (!input.read(lines)) {
            loop->fdReactorDel(0);
            loop->stop();
            running = false;
            return;
        }
        for (auto const& l : lines) {
            auto w = words(l);
            if (w.size() == 2 && w[0] == "expect" && follower) {
                follower->expect(static_cast<unsigned>(std::stoul(w[1])));
                say("armed");
            }
            if (w.size() == 1 && w[0] == "cpu") say("cpu " + std::to_string(cpuSeconds()));
        }
    });
    if (a.spin) {
        while (running) loop->runOnce(0);
    } else {
        loop->run();
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Args const a = parseArgs(argc, argv);
    Kel::ActivityConfig::current()->spinIs(std::chrono::microseconds(a.spinUs));
    try {
        if (a.replica) return a.scenario == "floor" ? floorEcho(a) : replica(a);
        if (a.scenario == "floor") floorLatency(a, "bare");
        else if (a.scenario == "tight") changes(a, false);
        else if (a.scenario == "every") changes(a, true);
        else if (a.scenario == "latency") latency(a);
        else if (a.scenario == "sync") sync(a);
        else if (a.scenario == "rate") rate(a);
        else if (a.scenario == "idle") idle(a);
        else if (a.scenario == "fanout") fanout(a);
        else slow(a);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "%s%s: %s\n", argv[0], a.replica ? " (replica)" : "", e.what());
        return 1;
    }
    return 0;
}
