// The scenarios of bench/side-by-side/ours.cpp on Qt Remote Objects: a
// Config (config.rep, compiled by repc) hosted by a QRemoteObjectHost on
// its local (Unix-socket) transport, and replicas acquired by a
// QRemoteObjectNode in another process. This process is the source; it
// starts its replica (this program with --replica) pinned to another CPU and
// prints the medians of its repetitions as JSON (bench/SideBySide.h).
//
//   tight, every  100,000 changes of rngBytes without returning to the event
//                 loop in between; the time until the replica has the last,
//                 the changes it saw (Qt Remote Objects sends each one: both
//                 scenarios run the same code), the bytes per change (the
//                 source's write counters in /proc/self/io)
//   latency       each side hosts a Config of its own and holds a replica of
//                 the other's (two sockets: a host serves, a node acquires);
//                 the source sets ping's rngBytes, the replica answers by
//                 setting pong's m2InfoBytes: half the round trip
//   sync          1000 Configs, each remoted under its own name: the
//                 replica's time from connecting until all 1000 replicas are
//                 initialised, and the bytes it read (/proc/self/io)
//   slow          the replica stopped (SIGSTOP) for 5 s while the source makes
//                 10 million changes, returning to its event loop every 1000:
//                 the source's RSS before, after the 5 s and after the
//                 catch-up, and the time from SIGCONT until the replica has
//                 the last value
//
// --spin 1 makes both event loops of the latency scenario poll without waiting.
#include "../../SideBySide.h"

#include "rep_config_merged.h"

#include <QCoreApplication>
#include <QRemoteObjectHost>
#include <QRemoteObjectNode>
#include <QSocketNotifier>
#include <QUrl>

#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace sideBySide;

constexpr char const* systemName = "qtro";

QUrl localUrl(std::string const& path) { return QUrl(QString::fromStdString("local:" + path)); }

// Lets the event loop run until done(), at most limitMs; throws at the limit.
void runUntil(std::function<bool()> const& done, char const* what, int limitMs = 120000) {
    std::int64_t const end = nowNs() + std::int64_t{limitMs} * 1000000;
    while (!done()) {
        if (nowNs() > end) throw std::runtime_error(std::string("timed out: ") + what);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

std::vector<std::string> lineFrom(Child& child, char const* word, int limitMs = 120000) {
    std::string line;
    runUntil([&] { return child.pollLine(line); }, word, limitMs);
    return expectLine(line, word);
}

struct Dir {
    std::string path = tempDir();
    ~Dir() {
        ::unlink((path + "/socket").c_str());
        ::unlink((path + "/a").c_str());
        ::unlink((path + "/b").c_str());
        ::rmdir(path.c_str());
    }
};

// --- the source ------------------------------------------------------------------

void changes(Args const& a, bool every) {
    Report r(systemName, a.scenario);
    for (int rep = 0; rep < a.reps; ++rep) {
        Dir d;
        std::string const path = d.path + "/socket";
        QRemoteObjectHost host(localUrl(path));
        ConfigSimpleSource cfg;
        if (!host.enableRemoting(&cfg, QStringLiteral("chip0"))) throw std::runtime_error("enableRemoting failed");
        Child child(replicaArgs(a, path), a.replicaCpu);
        lineFrom(child, "ready");
        quint32 const base = cfg.rngBytes();
        quint32 const last = base + static_cast<quint32>(a.changes);
        child.send("expect " + std::to_string(last));
        lineFrom(child, "armed");
        std::uint64_t const bytes0 = ioCounter("wchar");
        std::int64_t const t0 = nowNs();
        for (quint32 v = base + 1; v <= last; ++v) cfg.setRngBytes(v);
        auto done = lineFrom(child, "done");
        std::uint64_t const bytes1 = ioCounter("wchar");
        std::int64_t const t1 = std::stoll(done.at(1));
        double const seen = std::stod(done.at(2));
        bool const inOrder = done.at(3) == "1";
        if (every && (seen != static_cast<double>(a.changes) || !inOrder)) {
            throw std::runtime_error("the replica missed changes: saw " + done.at(2) + ", in order " + done.at(3));
        }
        r.add("time_ms", static_cast<double>(t1 - t0) / 1e6);
        r.add("seen", seen);
        r.add("in_order", inOrder ? 1 : 0);
        r.add("bytes_per_change", static_cast<double>(bytes1 - bytes0) / static_cast<double>(a.changes));
    }
    r.print();
}

void latency(Args const& a) {
    Report r(systemName, a.scenario);
    for (int rep = 0; rep < a.reps; ++rep) {
        Dir d;
        QRemoteObjectHost host(localUrl(d.path + "/a"));
        ConfigSimpleSource ping;
        if (!host.enableRemoting(&ping, QStringLiteral("ping"))) throw std::runtime_error("enableRemoting failed");
        Child child(replicaArgs(a, d.path), a.replicaCpu);
        lineFrom(child, "ready");
        QRemoteObjectNode node;
        if (!node.connectToNode(localUrl(d.path + "/b"))) throw std::runtime_error("connectToNode failed");
        std::unique_ptr<ConfigReplica> pong(node.acquire<ConfigReplica>(QStringLiteral("pong")));
        runUntil([&] { return pong->isInitialized(); }, "the replica's pong");
        std::vector<double> rtt;
        rtt.reserve(a.roundTrips);
        quint32 v = ping.rngBytes();
        for (unsigned i = 0; i < a.roundTrips; ++i) {
            ++v;
            std::int64_t const t0 = nowNs();
            ping.setRngBytes(v);
            while (pong->m2InfoBytes() != v) {
                QCoreApplication::processEvents(a.spin ? QEventLoop::AllEvents : QEventLoop::WaitForMoreEvents);
            }
            rtt.push_back(static_cast<double>(nowNs() - t0));
        }
        r.add("one_way_median_us", median(rtt) / 2 / 1e3);
        r.add("one_way_p99_us", percentile(rtt, 0.99) / 2 / 1e3);
    }
    r.print();
}

void sync(Args const& a) {
    Report r(systemName, a.scenario);
    std::vector<std::unique_ptr<ConfigSimpleSource>> configs;
    for (unsigned i = 0; i < a.objects; ++i) {
        auto c = std::make_unique<ConfigSimpleSource>();
        c->setRngBytes(i);
        c->setMaxResponseSize(512 + i % 7);
        c->setCmdTimeout(2.5 + i % 3);
        configs.push_back(std::move(c));
    }
    for (int rep = 0; rep < a.reps; ++rep) {
        Dir d;
        std::string const path = d.path + "/socket";
        QRemoteObjectHost host(localUrl(path));
        for (unsigned i = 0; i < a.objects; ++i) {
            if (!host.enableRemoting(configs[i].get(), QString::fromStdString("chip" + std::to_string(i)))) {
                throw std::runtime_error("enableRemoting failed");
            }
        }
        Child child(replicaArgs(a, path), a.replicaCpu);
        auto w = lineFrom(child, "synced");
        r.add("time_ms", std::stod(w.at(1)) / 1e6);
        r.add("bytes", std::stod(w.at(2)));
        r.add("bytes_back", std::stod(w.at(3)));
        for (auto& c : configs) host.disableRemoting(c.get());
    }
    r.print();
}

void slow(Args const& a) {
    Report r(systemName, a.scenario);
    for (int rep = 0; rep < a.reps; ++rep) {
        Dir d;
        std::string const path = d.path + "/socket";
        auto host = std::make_unique<QRemoteObjectHost>(localUrl(path));
        ConfigSimpleSource cfg;
        if (!host->enableRemoting(&cfg, QStringLiteral("chip0"))) throw std::runtime_error("enableRemoting failed");
        Child child(replicaArgs(a, path), a.replicaCpu);
        lineFrom(child, "ready");
        quint32 const base = cfg.rngBytes();
        quint32 const last = base + static_cast<quint32>(a.slowChanges);
        child.send("expect " + std::to_string(last));
        lineFrom(child, "armed");
        std::uint64_t const rss0 = rssBytes();
        ::kill(child.pid(), SIGSTOP);
        std::int64_t const tStop = nowNs();
        unsigned n = 0;
        for (quint32 v = base + 1; v <= last; ++v) {
            cfg.setRngBytes(v);
            if (++n % 1000 == 0) QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
        std::int64_t const tChanged = nowNs();
        while (nowNs() < tStop + std::int64_t{a.stopMs} * 1000000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            ::usleep(1000);
        }
        std::uint64_t const rssStopped = rssBytes();
        ::kill(child.pid(), SIGCONT);
        std::int64_t const tCont = nowNs();
        auto done = lineFrom(child, "done", 600000);
        std::uint64_t const rssAfter = rssBytes();
        r.add("rss_before_mib", static_cast<double>(rss0) / (1 << 20));
        r.add("rss_stopped_mib", static_cast<double>(rssStopped) / (1 << 20));
        r.add("rss_after_mib", static_cast<double>(rssAfter) / (1 << 20));
        r.add("rss_growth_mib", (static_cast<double>(rssStopped) - static_cast<double>(rss0)) / (1 << 20));
        r.add("changes_s", static_cast<double>(tChanged - tStop) / 1e9);
        r.add("catch_up_ms", static_cast<double>(std::stoll(done.at(1)) - tCont) / 1e6);
        r.add("seen", std::stod(done.at(2)));
    }
    r.print();
}

// --- the replica -------------------------------------------------------------------

int replica(Args const& a) {
    Input input;
    QRemoteObjectNode node;
    std::unique_ptr<QRemoteObjectHost> host;
    std::unique_ptr<ConfigSimpleSource> pong;
    std::string socket = a.socket;
    if (a.scenario == "latency") {
        host = std::make_unique<QRemoteObjectHost>(localUrl(a.socket + "/b"));
        pong = std::make_unique<ConfigSimpleSource>();
        if (!host->enableRemoting(pong.get(), QStringLiteral("pong"))) throw std::runtime_error("enableRemoting failed");
        socket = a.socket + "/a";
    }

    std::uint64_t const read0 = ioCounter("rchar");
    std::uint64_t const written0 = ioCounter("wchar");
    std::int64_t const t0 = nowNs();
    if (!node.connectToNode(localUrl(socket))) throw std::runtime_error("connectToNode failed");
    std::vector<std::unique_ptr<ConfigReplica>> replicas;
    unsigned const count = a.scenario == "sync" ? a.objects : 1;
    for (unsigned i = 0; i < count; ++i) {
        std::string const name = a.scenario == "sync" ? "chip" + std::to_string(i)
                                 : a.scenario == "latency" ? "ping"
                                                           : "chip0";
        replicas.emplace_back(node.acquire<ConfigReplica>(QString::fromStdString(name)));
    }
    // Counted as the replicas say so, rather than by asking each of them in turn.
    unsigned initialised = 0;
    for (auto& rp : replicas) {
        QObject::connect(rp.get(), &QRemoteObjectReplica::initialized, [&initialised] { ++initialised; });
    }
    runUntil([&] { return initialised == count; }, "initialised", 60000);
    std::int64_t const t1 = nowNs();

    ConfigReplica* cfg = replicas.front().get();
    quint32 last = cfg->rngBytes();
    quint32 expected = 0;
    std::uint64_t seen = 0;
    bool inOrder = true;
    bool armed = false;
    if (a.scenario == "sync") {
        if (replicas.back()->rngBytes() != count - 1) throw std::runtime_error("a replica without its source's value");
        say("synced " + std::to_string(t1 - t0) + " " + std::to_string(ioCounter("rchar") - read0) + " " +
            std::to_string(ioCounter("wchar") - written0));
    } else if (a.scenario == "latency") {
        QObject::connect(cfg, &ConfigReplica::rngBytesChanged, [&](quint32 v) { pong->setM2InfoBytes(v); });
        say("ready");
    } else {
        QObject::connect(cfg, &ConfigReplica::rngBytesChanged, [&](quint32 v) {
            ++seen;
            inOrder = inOrder && v == last + 1;
            last = v;
            if (armed && v == expected) {
                say("done " + std::to_string(nowNs()) + " " + std::to_string(seen) + " " + (inOrder ? "1" : "0"));
                armed = false;
            }
        });
        say("ready " + std::to_string(cfg->rngBytes()));
    }

    bool running = true;
    QSocketNotifier stdinReady(0, QSocketNotifier::Read);
    QObject::connect(&stdinReady, &QSocketNotifier::activated, [&] {
        std::vector<std::string> lines;
        if (!input.read(lines)) {
            stdinReady.setEnabled(false);
            QCoreApplication::quit();
            running = false;
            return;
        }
        for (auto const& l : lines) {
            auto w = words(l);
            if (w.size() == 2 && w[0] == "expect") {
                expected = static_cast<quint32>(std::stoul(w[1]));
                seen = 0;
                inOrder = true;
                last = cfg->rngBytes();
                armed = true;
                say("armed");
            }
        }
    });
    if (a.spin) {
        while (running) QCoreApplication::processEvents(QEventLoop::AllEvents);
        return 0;
    }
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char** argv) {
    Args const a = parseArgs(argc, argv);
    QCoreApplication app(argc, argv);
    try {
        if (a.replica) return a.scenario == "floor" ? floorEcho(a) : replica(a);
        if (a.scenario == "floor") floorLatency(a, "bare");
        else if (a.scenario == "tight") changes(a, false);
        else if (a.scenario == "every") changes(a, true);
        else if (a.scenario == "latency") latency(a);
        else if (a.scenario == "sync") sync(a);
        else if (a.scenario == "slow") slow(a);
        else usage(argv[0]); // rate and idle: ours alone (the shared-memory transport's figures)
    } catch (std::exception const& e) {
        std::fprintf(stderr, "%s%s: %s\n", argv[0], a.replica ? " (replica)" : "", e.what());
        return 1;
    }
    return 0;
}
