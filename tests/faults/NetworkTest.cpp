// Network faults over TCP. A connection that goes silent (the fault plan's
// stall here; packets dropped by nft between two network namespaces made by
// the test below) is closed by the heartbeat within its time-out on both
// sides, the mirror keeps its replicas (stale) and reconnects, and once the
// network is back it converges to what the source changed meanwhile.
//
// The namespaces, their veth pair and addresses exist only for the test:
// made in SetUp, deleted in TearDown and by a guard even when the test
// fails; namespaces of an earlier run that crashed (same prefix, a process
// id that is gone) are deleted first. Without the rights or the tools the
// partition test skips and says why; the stall test runs anywhere.
#include "Processes.h"

#include "../HostCommands.h"

#include <Kel/Connection>
#include <Kel/Exception>
#include <Kel/Mount>
#include <Kel/Transport>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Faults;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

constexpr auto heartbeatInterval = 250ms;
constexpr auto heartbeatTimeout = 1500ms;

Kel::Connection::Options heartbeatOptions() {
    Kel::Connection::Options o;
    o.heartbeatInterval = heartbeatInterval;
    o.heartbeatTimeout = heartbeatTimeout;
    return o;
}

std::string heartbeatArgument() {
    return std::to_string(heartbeatInterval.count()) + ":" + std::to_string(heartbeatTimeout.count());
}

long long msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A source of the cell model, with heartbeats, and what it prints.
struct Source {
    std::unique_ptr<Process> process;
    std::uint16_t port = 0;
    std::string digest;

    // prefix: how to start it (empty, or "ip netns exec NAME").
    void start(std::vector<std::string> argv, std::string const& host) {
        std::vector<std::string> args = std::move(argv);
        args.insert(args.end(), {QOR_TEST_SERVER_PATH, "--tcp", host + ":0", "--heartbeat", heartbeatArgument(),
                                 "--generation", "2", "--configs", "1000", "--seed", "77", "--changes", "2000",
                                 "--pre-changes", "100"});
        if (host.rfind("127.", 0) != 0) args.push_back("--any-address");
        process = std::make_unique<Process>(args);
        std::string l = process->line();
        ASSERT_EQ(l.rfind("listening tcp:" + host + ":", 0), 0u) << "the source said: " << l;
        port = static_cast<std::uint16_t>(std::stoul(l.substr(l.rfind(':') + 1)));
        digest = process->lineStartingWith("model ");
        ASSERT_FALSE(digest.empty());
    }
    // Makes the source change its model; returns the digest after.
    std::string change() {
        process->send("change");
        return process->lineStartingWith("changed ");
    }
    long long mounts() {
        process->send("stats");
        std::string l = process->lineStartingWith("stats ");
        long long objects = -1, mounts = -1;
        std::sscanf(l.c_str(), "objects=%lld mounts=%lld", &objects, &mounts);
        return mounts;
    }
};

// The mirror: a mount kept connected by a Reconnector.
struct Mirror {
    Kel::Ptr<Kel::Dir> replicas = Kel::Dir::dirNew("mirror");
    Kel::Ptr<Kel::Mount> mount = Kel::Mount::mountNew(replicas);
    Kel::Ptr<Kel::Reconnector> reconnector;

    void start(Kel::Reconnector::Connect connect) {
        reconnector = Kel::Reconnector::reconnectorNew(mount, std::move(connect), heartbeatOptions());
        reconnector->backoffMin = 20ms;
        reconnector->backoffMax = 500ms;
        reconnector->start();
    }
    ~Mirror() {
        if (reconnector) reconnector->stop();
    }
    bool converges(std::string const& digest, std::chrono::milliseconds limit = 20s) {
        return runUntil([&] { return mount->isSynced() && mirrorEquals(*replicas, digest, 2); }, limit, 10);
    }
    std::string state() const {
        return std::to_string(int(mount->state())) + " (" + mount->reason().str() + "), last error " +
               reconnector->lastError().str();
    }
};

TEST(NetworkFaults, StalledConnectionIsClosedByTheHeartbeatAndTheMirrorConverges) {
    Source source;
    ASSERT_NO_FATAL_FAILURE(source.start({}, "127.0.0.1"));
    Mirror mirror;
    // The first connection goes through a fault plan; the later ones not.
    Kel::Ptr<Kel::FaultTransport> fault;
    mirror.start([&]() -> Kel::Ptr<Kel::Transport> {
        auto t = Kel::tcpConnect("127.0.0.1", source.port);
        if (fault) return t;
        fault = Kel::faultTransportNew(t, Kel::FaultPlan{});
        return fault;
    });
    ASSERT_TRUE(mirror.converges(source.digest)) << mirror.state();
    unsigned const attempts = mirror.reconnector->attempts();

    // Silence for far longer than the time-out, while the source changes.
    fault->stallIs(20s);
    auto const stalled = Clock::now();
    std::string const changed = source.change();
    ASSERT_TRUE(runUntil([&] { return mirror.mount->state() == Kel::Mount::State::stale; }, 10s))
        << mirror.state();
    std::printf("stale %lld ms after the stall began\n", msSince(stalled));
    EXPECT_TRUE(fault->isStalled()) << "detected by the heartbeat, not by the stall's end";
    EXPECT_THAT(mirror.mount->reason().str(), HasSubstr("heartbeat time-out"));
    EXPECT_TRUE(mirror.mount->replicas()->entity("cell0")) << "a stale mirror keeps its replicas";

    ASSERT_TRUE(mirror.converges(changed)) << mirror.state();
    EXPECT_GT(mirror.reconnector->attempts(), attempts);
    // The source holds the new connection's mount only.
    EXPECT_TRUE(runUntil([&] { return source.mounts() == 1; }, 5s));
}

// --- network namespaces ------------------------------------------------------------

using HostCommands::command;
using HostCommands::CommandResult;
using HostCommands::haveCommand;

constexpr char const* namespacePrefix = "qorflt-";

// Two namespaces joined by a veth pair: the source's side 10.231.0.1, the
// mirror's 10.231.0.2. Deleted when it goes, whatever happened.
class TwoHosts {
public:
    std::string const source = namespacePrefix + std::to_string(::getpid()) + "-src";
    std::string const mirror = namespacePrefix + std::to_string(::getpid()) + "-mir";
    static constexpr char const* sourceAddress = "10.231.0.1";

    // Empty when the hosts are up, else why they are not.
    std::string make() {
        HostCommands::removeStaleNamespaces(namespacePrefix);
        for (auto const& ns : {source, mirror}) {
            CommandResult r = command({"ip", "netns", "add", ns});
            if (r.status != 0) return "cannot make a network namespace (" + r.output + ")";
            made_.push_back(ns);
        }
        std::string const id = std::to_string(::getpid() % 100000);
        std::string const vs = "qfs" + id, vm = "qfm" + id;
        std::vector<std::vector<std::string>> steps = {
            {"ip", "link", "add", vs, "netns", source, "type", "veth", "peer", "name", vm, "netns", mirror},
            {"ip", "-n", source, "addr", "add", std::string(sourceAddress) + "/24", "dev", vs},
            {"ip", "-n", mirror, "addr", "add", "10.231.0.2/24", "dev", vm},
            {"ip", "-n", source, "link", "set", "lo", "up"},
            {"ip", "-n", mirror, "link", "set", "lo", "up"},
            {"ip", "-n", source, "link", "set", vs, "up"},
            {"ip", "-n", mirror, "link", "set", vm, "up"},
        };
        for (auto const& s : steps) {
            CommandResult r = command(s);
            if (r.status != 0) return "cannot set up the hosts' network: " + r.output;
        }
        return {};
    }

    // Drops every packet in and out of the mirror's host, or stops.
    std::string partitionIs(bool on) {
        CommandResult r = on ? command({"ip", "netns", "exec", mirror, "nft", "-f", "-"},
                                   "table inet qorfault {\n"
                                   "  chain in { type filter hook input priority 0; policy drop; }\n"
                                   "  chain out { type filter hook output priority 0; policy drop; }\n"
                                   "}\n")
                             : command({"ip", "netns", "exec", mirror, "nft", "delete", "table", "inet", "qorfault"});
        return r.status == 0 ? std::string() : "nft failed: " + r.output;
    }

    // A TCP connection from inside the mirror's host: the socket is made
    // in its namespace (this thread enters it for the connect and comes
    // back), and stays there.
    Kel::Ptr<Kel::Transport> connectFromMirror(std::uint16_t port) const {
        int here = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int there = ::open(("/run/netns/" + mirror).c_str(), O_RDONLY | O_CLOEXEC);
        if (here < 0 || there < 0 || ::setns(there, CLONE_NEWNET) != 0) {
            if (here >= 0) ::close(here);
            if (there >= 0) ::close(there);
            Kel::throwRangeException("cannot enter the mirror's network namespace");
        }
        Kel::Ptr<Kel::Transport> t;
        std::string failure;
        try {
            t = Kel::tcpConnect(sourceAddress, port);
        } catch (Kel::Exception const& e) {
            failure = e.what();
        }
        int const back = ::setns(here, CLONE_NEWNET);
        ::close(here);
        ::close(there);
        if (back != 0) std::abort(); // the test's own sockets would land in the wrong namespace
        if (!t) Kel::throwRangeException(Kel::String8(failure));
        return t;
    }

    void remove() {
        for (auto const& ns : made_) command({"ip", "netns", "del", ns});
        made_.clear();
    }
    ~TwoHosts() { remove(); }

private:
    std::vector<std::string> made_;
};

class Partition : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root (CAP_NET_ADMIN); "
                                              "NetworkFaults.Stalled* covers the heartbeat";
        for (char const* tool : {"ip", "nft"}) {
            if (!haveCommand(tool))
                GTEST_SKIP() << tool << " is not installed (iproute2, nftables); NetworkFaults.Stalled* covers "
                                        "the heartbeat";
        }
        hosts_ = std::make_unique<TwoHosts>();
        std::string why = hosts_->make();
        if (!why.empty()) GTEST_SKIP() << why << "; NetworkFaults.Stalled* covers the heartbeat";
    }
    void TearDown() override {
        source_.process.reset();
        if (hosts_) hosts_->remove();
    }

    std::unique_ptr<TwoHosts> hosts_;
    Source source_;
};

TEST_F(Partition, TenSecondsDuringStreamingAreDetectedByTheHeartbeatAndTheMirrorConverges) {
    ASSERT_NO_FATAL_FAILURE(source_.start({"ip", "netns", "exec", hosts_->source}, TwoHosts::sourceAddress));
    Mirror mirror;
    mirror.start([this] { return hosts_->connectFromMirror(source_.port); });
    ASSERT_TRUE(mirror.converges(source_.digest)) << mirror.state();
    EXPECT_EQ(source_.mounts(), 1);

    // Streaming, then the partition, which holds 10 s whatever happens.
    std::string const before = source_.change();
    ASSERT_TRUE(mirror.converges(before)) << mirror.state();
    ASSERT_EQ(hosts_->partitionIs(true), "");
    auto const cut = Clock::now();
    auto const healed = cut + 10s;
    std::string const during = source_.change();

    // Both sides notice by the heartbeat, while the partition lasts.
    ASSERT_TRUE(runUntil([&] { return mirror.mount->state() == Kel::Mount::State::stale; }, 9s, 10))
        << mirror.state();
    std::printf("the mirror stale %lld ms into the partition\n", msSince(cut));
    EXPECT_THAT(mirror.mount->reason().str(), HasSubstr("heartbeat time-out"));
    EXPECT_TRUE(mirror.replicas->entity("cell0")) << "a stale mirror keeps its replicas";
    auto sourceDropped = [&] { return source_.mounts() == 0; };
    auto const sourceDeadline = cut + 9s;
    bool dropped = false;
    while (!dropped && Clock::now() < sourceDeadline) {
        dropped = sourceDropped();
        if (!dropped) runFor(50ms);
    }
    EXPECT_TRUE(dropped) << "the source's heartbeat closes its side";
    std::printf("the source dropped its mount %lld ms into the partition\n", msSince(cut));
    EXPECT_FALSE(mirrorEquals(*mirror.replicas, during, 2)) << "nothing passes the partition";

    // The mirror keeps trying (connects that time out) until the network is back.
    runFor(std::chrono::duration_cast<std::chrono::microseconds>(healed - Clock::now()));
    EXPECT_NE(mirror.mount->state(), Kel::Mount::State::live);
    ASSERT_EQ(hosts_->partitionIs(false), "");
    auto const back = Clock::now();
    ASSERT_TRUE(mirror.converges(during)) << mirror.state();
    std::printf("converged %lld ms after the partition ended\n", msSince(back));
    EXPECT_EQ(source_.mounts(), 1);
}

} // namespace
