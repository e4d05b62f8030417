// Peers that die: the source (qor_test_server) killed with SIGKILL at random
// points of an initial sync and of streaming, a hundred times, while this
// test mirrors it; after each restart the mirror holds exactly what the
// source holds. And mirrors (qor_test_server --mirror) killed the same way
// while a source serves them: the source goes on, with as many descriptors
// and live objects as before the first mirror came.
//
// The rounds are drawn from a seed (printed; QOR_FAULT_SEED sets it). A
// restarted source makes the same model from the same seed, generation and
// number of changes, so the model it prints is the one the mirror must
// reach, byte for byte of the digest.
#include "Processes.h"
#include "TempDir.h"

#include <Kel/Mount>
#include <Kel/ShmTransport>
#include <qor/HwQor>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdlib>
#include <ostream>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Faults;
using namespace Hardware::Qor;
using Clock = std::chrono::steady_clock;

constexpr unsigned configCount = 1000;
constexpr unsigned changesPerRequest = 1000;
constexpr int rounds = 100;

// What makes a source's model: its generation (the chip entities), the seed
// and how many changes it made from it.
struct SourceArgs {
    unsigned generation;
    std::uint64_t seed;
    unsigned changes;
};

struct TransportCase {
    char const* name;
    bool tcp;
    bool shm = false; // a Unix socket both ends leave for shared memory
};
void PrintTo(TransportCase const& c, std::ostream* os) { *os << c.name; }

class PeerDeath : public ::testing::TestWithParam<TransportCase> {
protected:
    void SetUp() override {
        tmp_ = std::make_unique<TestFiles::TempDir>("/tmp/qor-faults-XXXXXX");
        dir_ = tmp_->path();
        socketPath_ = dir_ + "/private/socket";
    }
    void TearDown() override {
        mirrorProcess_.reset();
        source_.reset();
        tmp_.reset();
    }

    // Starts a source; returns the digest of the model it prints (empty if
    // it printed none).
    std::string startSource(SourceArgs const& a, std::vector<std::string> const& extra = {}) {
        std::vector<std::string> argv{QOR_TEST_SERVER_PATH,
                                      GetParam().tcp ? "--tcp" : GetParam().shm ? "--shm" : "--unix",
                                      GetParam().tcp ? "127.0.0.1:" + std::to_string(port_) : socketPath_,
                                      "--generation",
                                      std::to_string(a.generation),
                                      "--configs",
                                      std::to_string(configCount),
                                      "--seed",
                                      std::to_string(a.seed),
                                      "--changes",
                                      std::to_string(changesPerRequest),
                                      "--pre-changes",
                                      std::to_string(a.changes)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        source_ = std::make_unique<Process>(argv);
        std::string l = source_->line();
        if (GetParam().tcp) {
            EXPECT_EQ(l.rfind("listening tcp:127.0.0.1:", 0), 0u) << l;
            if (l.rfind("listening tcp:127.0.0.1:", 0) == 0) port_ = static_cast<std::uint16_t>(std::stoul(l.substr(l.rfind(':') + 1)));
        } else {
            EXPECT_EQ(l, "listening " + scheme() + ":" + socketPath_);
        }
        return source_->lineStartingWith("model ");
    }

    std::string scheme() const { return GetParam().tcp ? "tcp" : GetParam().shm ? "shm" : "unix"; }
    std::string where() const {
        return GetParam().tcp ? "tcp:127.0.0.1:" + std::to_string(port_) : scheme() + ":" + socketPath_;
    }
    // The mirror's side of a connection. Over TCP its receive buffer is
    // kept small, so that the source cannot run far ahead of what the
    // mirror has read: a kill then really cuts a sync short.
    Kel::Ptr<Kel::Transport> connect() const {
        if (GetParam().shm) return Kel::shmConnect(Kel::String8(socketPath_));
        if (!GetParam().tcp) return Kel::unixConnect(Kel::String8(socketPath_));
        auto t = Kel::tcpConnect("127.0.0.1", port_);
        int small = 32768;
        ::setsockopt(t->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        return t;
    }

    // The source's live objects and mounts, as it reports them.
    struct Stats {
        long long objects = -1;
        long long mounts = -1;
        int fds = -1;
    };
    Stats stats() {
        Stats s;
        source_->send("stats");
        std::string l = source_->lineStartingWith("stats ");
        std::sscanf(l.c_str(), "objects=%lld mounts=%lld", &s.objects, &s.mounts);
        s.fds = descriptorsOf(source_->pid());
        return s;
    }

    std::unique_ptr<TestFiles::TempDir> tmp_;
    std::string dir_;
    std::string socketPath_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Process> source_;
    std::unique_ptr<Process> mirrorProcess_;
};

std::chrono::microseconds uniformBelow(std::mt19937_64& rng, Clock::duration span) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
    return std::chrono::microseconds(us > 0 ? static_cast<long long>(rng() % static_cast<std::uint64_t>(us)) : 0);
}

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

TEST_P(PeerDeath, SourceKilledAtRandomPointsTheMirrorEqualsItAfterEachRestart) {
    std::mt19937_64 rng(seedFromEnvironment(20261224));
    auto mirror = Kel::Dir::dirNew("mirror");
    auto mount = Kel::Mount::mountNew(mirror);
    Clock::time_point syncingSince{};
    mount->onState = [&](Kel::Mount::State s) {
        if (s == Kel::Mount::State::syncing) syncingSince = Clock::now();
    };
    auto reconnector = Kel::Reconnector::reconnectorNew(
        mount, [this] { return connect(); }, Kel::Connection::Options{});
    reconnector->backoffMin = 5ms;
    reconnector->backoffMax = 20ms;
    reconnector->start();
    auto converged = [&](std::string const& digest, unsigned generation) {
        return runUntil([&] { return mount->isSynced() && mirrorEquals(*mirror, digest, generation); }, 10s);
    };

    // A first source, followed through a sync and one batch of changes:
    // how long these take sets the range of the kill points.
    SourceArgs args{1, rng(), 0};
    auto start = Clock::now();
    std::string digest = startSource(args);
    ASSERT_FALSE(digest.empty());
    ASSERT_TRUE(converged(digest, args.generation)) << mount->reason().c_str();
    Clock::duration const syncSpan = Clock::now() - syncingSince;
    start = Clock::now();
    source_->send("change");
    std::string const changed = source_->lineStartingWith("changed ");
    ASSERT_TRUE(converged(changed, args.generation));
    Clock::duration const streamSpan = Clock::now() - start;
    // The premise: a restart with the changes made regenerates the model.
    source_->kill();
    args.changes += changesPerRequest;
    ASSERT_EQ(startSource(args), changed);
    ASSERT_TRUE(converged(changed, args.generation));
    std::printf("sync %lld ms, %u changes %lld ms\n", ms(syncSpan), changesPerRequest, ms(streamSpan));
    std::uint64_t const syncBytes = mount->connection()->transport()->bytesRead();

    // Where the mirror stood at each kill, for the record.
    int killedWhile[5] = {};
    for (int round = 0; round < rounds; ++round) {
        bool const duringSync = rng() % 2 == 0;
        std::chrono::microseconds wait{};
        if (duringSync) {
            // A new source; killed before, while or just after the mirror
            // takes its state.
            source_->kill();
            args = SourceArgs{static_cast<unsigned>(rng() % 9 + 1), rng(), static_cast<unsigned>(rng() % 500)};
            auto const started = Clock::now();
            digest = startSource(args);
            // Mostly counted from the start of the sync, sometimes from the
            // source's start, before the mirror has even connected.
            wait = uniformBelow(rng, syncSpan);
            if (rng() % 4 != 0) {
                ASSERT_TRUE(runUntil([&] { return syncingSince >= started; }, 5s))
                    << "round " << round << ": mount state " << int(mount->state());
                wait -= std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - syncingSince);
            }
        } else {
            // The mirror follows the source's changes; killed in the middle.
            source_->send("change");
            args.changes += changesPerRequest;
            wait = uniformBelow(rng, streamSpan);
        }
        runFor(wait);
        ++killedWhile[static_cast<int>(mount->state())];
        source_->kill();
        ASSERT_TRUE(runUntil([&] { return mount->state() == Kel::Mount::State::stale; }))
            << "round " << round << ": mount state " << int(mount->state());
        EXPECT_TRUE(replica<CellConfig>(*mirror, "cell0")) << "a stale mirror keeps its replicas";

        std::string const restarted = startSource(args);
        if (duringSync) {
            ASSERT_EQ(restarted, digest) << "round " << round;
        }
        ASSERT_TRUE(converged(restarted, args.generation))
            << "round " << round << (duringSync ? " (sync)" : " (streaming)") << ", killed after "
            << wait.count() << " us: mirror " << mirroredDigest(*mirror) << ", source " << restarted
            << "; mount state " << int(mount->state()) << ": " << mount->reason().c_str();
    }
    std::printf("the mirror was idle %d, syncing %d, live %d, stale %d times at the kill; a whole sync is %llu "
                "bytes\n",
                killedWhile[0], killedWhile[1], killedWhile[2], killedWhile[3],
                static_cast<unsigned long long>(syncBytes));
    reconnector->stop();
}

TEST_P(PeerDeath, MirrorKilledAtRandomPointsTheSourceKeepsItsDescriptorsAndObjects) {
    std::mt19937_64 rng(seedFromEnvironment(20261225));
    // The source streams a counter (a change a millisecond) besides its
    // model, so that a mirror that is synchronised is also being written to.
    ASSERT_FALSE(startSource(SourceArgs{3, rng(), 100}, {"--stream", "1000000000"}).empty());
    Stats const baseline = stats();
    ASSERT_GT(baseline.objects, 0);
    ASSERT_EQ(baseline.mounts, 0);

    // One whole sync first: its length sets the range of the kill points.
    auto start = Clock::now();
    mirrorProcess_ = std::make_unique<Process>(
        std::vector<std::string>{QOR_TEST_SERVER_PATH, "--mirror", where()});
    ASSERT_EQ(mirrorProcess_->line(), "synced");
    Clock::duration const syncSpan = Clock::now() - start;

    for (int round = 0; round <= rounds; ++round) {
        bool const duringSync = rng() % 2 == 0;
        std::chrono::microseconds wait{};
        if (round > 0) {
            mirrorProcess_ = std::make_unique<Process>(
                std::vector<std::string>{QOR_TEST_SERVER_PATH, "--mirror", where()});
            if (duringSync) {
                wait = uniformBelow(rng, syncSpan);
                mirrorProcess_->line(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
            } else {
                ASSERT_EQ(mirrorProcess_->line(), "synced") << "round " << round;
                wait = uniformBelow(rng, 20ms);
                std::this_thread::sleep_for(wait);
            }
        }
        mirrorProcess_->kill();
        // The source notices the end of the connection by itself; what the
        // connection held goes with it.
        Stats now;
        auto const end = Clock::now() + 5s;
        while (Clock::now() < end) {
            now = stats();
            if (now.mounts == 0 && now.objects == baseline.objects && now.fds == baseline.fds) break;
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_EQ(now.mounts, 0) << "round " << round;
        ASSERT_EQ(now.fds, baseline.fds) << "round " << round << (duringSync ? " (sync)" : " (streaming)");
        ASSERT_EQ(now.objects, baseline.objects)
            << "round " << round << (duringSync ? " (sync)" : " (streaming)") << ", killed after " << wait.count()
            << " us";
    }
    EXPECT_EQ(::kill(source_->pid(), 0), 0) << "the source is still running";
}

INSTANTIATE_TEST_SUITE_P(Transports, PeerDeath,
                         ::testing::Values(TransportCase{"unix", false}, TransportCase{"shm", false, true},
                                           TransportCase{"tcp", true}),
                         [](auto const& info) { return std::string(info.param.name); });

} // namespace
