// qorctl serve under load: more clients than it has descriptors for, two
// thousand idle clients, twenty thousand that come and go, and a simulation
// whose process is stopped and continued. The server stays up, serves the
// next client, costs the same per idle client whatever their number, and is
// after any number of closed connections as it was. Memory figures are
// printed, not asserted.
#include "ChildProcess.h"
#include "LiveServe.h"
#include "Swarm.h"
#include "TlsPki.h"
#include "../tools/MiniJson"

#include <Kel/Statistics>
#include <Kel/TlsTransport>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using LiveServe::qorctl;
using LiveServe::Server;
using LiveServe::TempDir;

enum class Wire { unixSocket, tcp, tls };

struct Transport {
    char const* name;
    Wire wire;
};
void PrintTo(Transport const& t, std::ostream* os) { *os << t.name; }

// A serve of the test's, and how its clients reach it.
class Serving {
public:
    Serving(Wire wire, std::vector<std::string> args, TlsPki::Pki const* pki = nullptr) : wire_(wire) {
        if (wire == Wire::unixSocket) {
            args.insert(args.begin(), {"--socket", dir_ / "socket"});
        } else {
            args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
            if (wire == Wire::tls) {
                for (auto const& o : pki->options("server")) args.push_back(o);
                Kel::TlsOptions t;
                t.certificateFile = Kel::String8(pki->dir / "client.pem");
                t.keyFile = Kel::String8(pki->dir / "client.key");
                t.caFile = Kel::String8(pki->dir / "ca.pem");
                tls_ = Kel::TlsContext::tlsContextNew(Kel::TlsContext::Side::client, t);
            }
        }
        server_ = std::make_unique<Server>(args, dir_.path());
        if (auto t = server_->listening()) target_ = *t;
    }

    bool listening() const { return !target_.empty(); }
    std::string const& target() const { return target_; }
    Server& server() { return *server_; }
    pid_t pid() const { return server_->pid(); }
    // Whether serve still runs (it has not exited, for whatever reason).
    bool running() const { return ::kill(server_->pid(), 0) == 0 && ::waitpid(server_->pid(), nullptr, WNOHANG) == 0; }

    Swarm::Swarm::Connect connect() const {
        if (wire_ == Wire::unixSocket) {
            std::string path = target_.substr(5);
            return [path] { return Kel::unixConnect(Kel::String8(path)); };
        }
        std::uint16_t port = static_cast<std::uint16_t>(std::stoi(target_.substr(target_.rfind(':') + 1)));
        if (wire_ == Wire::tls) {
            Kel::Ptr<Kel::TlsContext> tls = tls_;
            return [port, tls] { return Kel::tlsConnect("127.0.0.1", port, tls); };
        }
        return [port] { return Kel::tcpConnect("127.0.0.1", port); };
    }

    // How often serve's standard error says text so far.
    std::size_t said(std::string const& text) const {
        std::string e = server_->errorText();
        std::size_t n = 0;
        for (std::size_t at = e.find(text); at != std::string::npos; at = e.find(text, at + 1)) ++n;
        return n;
    }

private:
    Wire wire_;
    TempDir dir_;
    std::unique_ptr<Server> server_;
    std::string target_;
    Kel::Ptr<Kel::TlsContext> tls_;
};

class ServeDescriptors : public ::testing::TestWithParam<Transport> {
protected:
    static void SetUpTestSuite() {
        if (TlsPki::haveOpenssl()) pki_ = std::make_unique<TlsPki::Pki>();
    }
    static void TearDownTestSuite() { pki_.reset(); }
    static std::unique_ptr<TlsPki::Pki> pki_;
};
std::unique_ptr<TlsPki::Pki> ServeDescriptors::pki_;

// 80 clients against a descriptor limit of 64: serve keeps serving the ones
// it has (a simulation goes on changing the model for them), stops
// accepting and says so once, and once they close it serves a new one.
TEST_P(ServeDescriptors, ALimitOf64With80ClientsKeepsItUpAndItServesOnceOthersClose) {
    if (GetParam().wire == Wire::tls && !pki_) GTEST_SKIP() << "the openssl command is not installed: no certificates";
    Serving s(GetParam().wire, {"--simulate", "50"}, pki_.get());
    ASSERT_TRUE(s.listening()) << s.server().errorText();
    rlimit const sixtyFour{64, 64};
    ASSERT_EQ(::prlimit(s.pid(), RLIMIT_NOFILE, &sixtyFour, nullptr), 0) << std::strerror(errno);

    Swarm::Swarm swarm(s.connect());
    swarm.add(80);
    ASSERT_TRUE(swarm.runUntil([&] { return s.said("not accepting connections for now") > 0; }, 10s))
        << "serve said: " << s.server().errorText();
    swarm.runFor(500ms);
    ASSERT_TRUE(s.running()) << "serve said: " << s.server().errorText();
    std::size_t const served = swarm.synced();
    std::printf("[ descriptors ] %zu of 80 clients served under the limit of 64, %zu ended\n", served,
                swarm.ended());
    ASSERT_GE(served, 10u);
    ASSERT_LT(served + swarm.ended(), 80u) << "some wait for a descriptor";
    EXPECT_NE(s.server().errorText().find("Too many open files"), std::string::npos) << s.server().errorText();

    // Those it has go on being served.
    std::uint64_t before = 0;
    for (std::size_t i = 0; i < swarm.size(); ++i) before += swarm[i].synced() ? swarm[i].records : 0;
    swarm.runFor(1s);
    std::uint64_t after = 0;
    for (std::size_t i = 0; i < swarm.size(); ++i) after += swarm[i].synced() ? swarm[i].records : 0;
    EXPECT_GT(after, before) << "the served clients were sent the model's changes";
    EXPECT_EQ(swarm.synced(), served) << "and none of them was dropped";
    EXPECT_EQ(s.said("not accepting connections for now"), 1u) << "said once: " << s.server().errorText();

    // They all go (also those that waited); a newcomer gets in.
    swarm.close(0, swarm.size());
    swarm.add(1);
    Swarm::Client& newcomer = swarm[swarm.size() - 1];
    ASSERT_TRUE(swarm.runUntil([&] { return newcomer.synced(); }, 15s))
        << "serve said: " << s.server().errorText();
    EXPECT_TRUE(s.running());
    // Said once accepting works with nothing left waiting (a retry tells,
    // at most a second later).
    swarm.runUntil([&] { return s.said("accepting connections again") > 0; }, 5s);
    EXPECT_EQ(s.said("accepting connections again"), 1u) << s.server().errorText();
}

INSTANTIATE_TEST_SUITE_P(Transports, ServeDescriptors,
                         ::testing::Values(Transport{"Unix", Wire::unixSocket}, Transport{"Tcp", Wire::tcp},
                                           Transport{"Tls", Wire::tls}),
                         [](::testing::TestParamInfo<Transport> const& i) { return std::string(i.param.name); });

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Holds n idle clients of a server started by start; prints how long it
// took and the memory the server grew by; answers the growth in kB (0 when
// they were not all held within limit).
std::uint64_t holdIdle(char const* what, pid_t pid, Swarm::Swarm::Connect connect, std::size_t n) {
    Swarm::Memory const before = Swarm::memoryOf(pid);
    Swarm::Swarm swarm(std::move(connect));
    auto const start = std::chrono::steady_clock::now();
    // In batches, as clients arrive, not all in one burst of the backlog.
    for (std::size_t added = 0; added < n; added += 100) {
        swarm.add(std::min<std::size_t>(100, n - added));
        swarm.runFor(5ms);
    }
    bool const held = swarm.runUntil([&] { return swarm.synced() == n; }, 60s);
    double const took = secondsSince(start);
    // Idle for a second and a half: the server's heartbeats, nothing else.
    swarm.runFor(1500ms);
    Swarm::Memory const after = Swarm::memoryOf(pid);
    std::printf("[ idle ] %s: %zu of %zu clients held after %.2f s; "
                "resident %llu kB before, %llu kB with them (%.1f kB a client); %zu live after 1.5 s "
                "idle\n",
                what, swarm.synced(), n, took, static_cast<unsigned long long>(before.rssKb),
                static_cast<unsigned long long>(after.rssKb),
                static_cast<double>(after.rssKb - std::min(after.rssKb, before.rssKb)) / static_cast<double>(n),
                swarm.count([](Swarm::Client const& c) { return c.live(); }));
    EXPECT_TRUE(held) << swarm.synced() << " of " << n << " held after " << took << " s";
    EXPECT_EQ(swarm.count([](Swarm::Client const& c) { return c.live(); }), n) << "all of them stay";
    return held ? after.rssKb - std::min(after.rssKb, before.rssKb) : 0;
}

// The cost of an idle client does not grow with their number: two
// thousand are held at once, beside the test server's figure for the same.
TEST(ServeLoad, TwoThousandIdleClientsAreHeld) {
    constexpr std::size_t n = 2000;
    if (!Swarm::descriptorsAtLeast(2 * n + 200))
        GTEST_SKIP() << "the descriptor limit's hard bound is below " << 2 * n + 200
                     << ": two thousand clients and the server's ends do not fit";
    std::uint64_t serveKb = 0, testServerKb = 0;
    {
        Serving s(Wire::unixSocket, {});
        ASSERT_TRUE(s.listening()) << s.server().errorText();
        serveKb = holdIdle("qorctl serve --example", s.pid(), s.connect(), n);
        EXPECT_TRUE(s.running()) << s.server().errorText();
    }
    {
        TempDir dir;
        std::string const path = dir / "socket";
        TestProcess::Child server({QOR_TEST_SERVER_PATH, "--unix", path, "--generation", "1"});
        ASSERT_EQ(server.line(), "listening unix:" + path);
        testServerKb = holdIdle("qor_test_server", server.pid(),
                                [path] { return Kel::unixConnect(Kel::String8(path)); }, n);
    }
    if (serveKb && testServerKb)
        std::printf("[ idle ] qorctl serve grew by %.2f times what qor_test_server grew by\n",
                    static_cast<double>(serveKb) / static_cast<double>(testServerKb));
}

// The entities of a watch --once --json document, and how many of them are
// connection statistics.
struct Document {
    std::size_t bytes = 0, entities = 0, statistics = 0;
};
Document documentOf(std::string const& target) {
    auto r = qorctl({"watch", "--once", "--json", "--all-stats", "--connect", target});
    EXPECT_EQ(r.status, 0) << r.err;
    Document d;
    d.bytes = r.out.size();
    std::string error;
    auto v = MiniJson::parse(r.out, &error);
    EXPECT_TRUE(v) << error;
    if (!v) return d;
    for (auto const& e : v->items) {
        ++d.entities;
        if (auto const* t = e.find("type"); t && t->text == "Kel::ConnectionStats") ++d.statistics;
    }
    return d;
}

// Twenty thousand connects and closes, of clients that ask for their own
// statistics, for every connection's, or for none, while a client that
// follows every connection's stays: afterwards the server holds what it
// held before, and a new client is sent what it was sent before.
TEST(ServeLoad, TwentyThousandConnectsAndClosesLeaveItAsItWas) {
    namespace Ask = Kel::NboAttrLog::Wire::Ask;
    if (!Swarm::descriptorsAtLeast(1200)) GTEST_SKIP() << "fewer than 1200 descriptors allowed";
    Serving s(Wire::unixSocket, {});
    ASSERT_TRUE(s.listening()) << s.server().errorText();
    Document const before = documentOf(s.target());
    Swarm::Memory const memoryBefore = Swarm::memoryOf(s.pid());
    EXPECT_EQ(before.statistics, 1u) << "the watch's own connection";

    Swarm::Swarm follower(s.connect(), Ask::allStatistics);
    follower.add(1);
    ASSERT_TRUE(follower.runUntil([&] { return follower.synced() == 1; }, 10s));

    Swarm::Swarm churn(s.connect());
    constexpr std::size_t batch = 250;
    Swarm::Memory peak;
    auto comeAndGo = [&](std::size_t total) {
        for (std::size_t done = 0; done < total; done += batch) {
            // Of each batch one asks for every connection's statistics, the
            // others for their own or for none.
            churn.asksIs(Ask::allStatistics);
            churn.add(1);
            churn.asksIs((done / batch) % 2 ? Ask::ownStatistics : 0);
            churn.add(batch - 1);
            ASSERT_TRUE(churn.runUntil([&] { return churn.synced() + churn.ended() == batch; }, 20s))
                << churn.synced() << " of a batch of " << batch << " synced after " << done << " connects";
            if (Swarm::Memory m = Swarm::memoryOf(s.pid()); m.rssKb > peak.rssKb) peak = m;
            churn.closeAll();
        }
    };
    // Under the sanitizers, whose memory figures hold nothing to a bound,
    // a fifth of them.
    std::size_t const total = Swarm::memoryIsTheProgram ? 20000 : 4000;
    auto const start = std::chrono::steady_clock::now();
    comeAndGo(total / 2);
    Swarm::Memory const half = Swarm::memoryOf(s.pid());
    comeAndGo(total / 2);
    double const took = secondsSince(start);
    // The closed connections' statistics stay a few seconds, then go.
    follower.runFor(Kel::ConnectionStatistics::Options().keepClosed + 1500ms);
    ASSERT_EQ(follower.synced(), 1u) << "the follower stayed";
    Swarm::Memory const memoryAfter = Swarm::memoryOf(s.pid());
    Document const after = documentOf(s.target());
    std::printf("[ churn ] %zu connects and closes in %.1f s; the server's resident memory %llu kB "
                "before, %llu kB at most on the way, %llu kB after half of them, %llu kB after all; "
                "a watch --once --json --all-stats document of %zu bytes (%zu entities) before and "
                "%zu bytes (%zu entities) after\n",
                total, took, static_cast<unsigned long long>(memoryBefore.rssKb),
                static_cast<unsigned long long>(peak.rssKb), static_cast<unsigned long long>(half.rssKb),
                static_cast<unsigned long long>(memoryAfter.rssKb), before.bytes, before.entities,
                after.bytes, after.entities);
    EXPECT_TRUE(s.running()) << s.server().errorText();
    // The follower's connection is counted now besides the watch's.
    EXPECT_EQ(after.statistics, 2u);
    EXPECT_EQ(after.entities, before.entities + 1);
    EXPECT_LT(after.bytes, before.bytes * 3 / 2);
    // The allocator keeps what 250 connections at once took; the second
    // half adds nothing to it.
    if (Swarm::memoryIsTheProgram) {
        EXPECT_LT(memoryAfter.rssKb, half.rssKb + 4 * 1024);
        EXPECT_LT(memoryAfter.rssKb, memoryBefore.rssKb + 16 * 1024);
    }
}

// serve --simulate 100, stopped (SIGSTOP) for three seconds and continued:
// the changes go on at their rate, not the missed three seconds' worth at
// once.
TEST(ServeSimulation, StoppedAndContinuedDoesNotBurst) {
    Serving s(Wire::unixSocket, {"--simulate", "100"});
    ASSERT_TRUE(s.listening()) << s.server().errorText();
    Swarm::Swarm watcher(s.connect());
    watcher.add(1);
    ASSERT_TRUE(watcher.runUntil([&] { return watcher.synced() == 1; }, 10s));
    Swarm::Client& w = watcher[0];
    auto countIn = [&](std::chrono::milliseconds t) {
        std::uint64_t const from = w.records;
        watcher.runFor(t);
        return w.records - from;
    };
    std::uint64_t const running = countIn(1000ms);
    ASSERT_TRUE(s.server().pid() > 0);
    ::kill(s.pid(), SIGSTOP);
    watcher.runFor(3000ms);
    ::kill(s.pid(), SIGCONT);
    std::uint64_t const first = countIn(300ms);
    std::uint64_t const later = countIn(1000ms);
    std::printf("[ simulate ] records a second before the stop: %llu; in the first 0.3 s after it: "
                "%llu; in the second after that: %llu\n",
                static_cast<unsigned long long>(running), static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(later));
    EXPECT_GE(running, 50u) << "about 100 changes a second";
    EXPECT_LT(first, 80u) << "three seconds' worth (300 changes) came at once";
    EXPECT_GE(later, 50u) << "and the rate goes on";
    EXPECT_TRUE(w.live());
}

} // namespace
