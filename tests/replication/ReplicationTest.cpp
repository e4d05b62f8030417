// Two processes: a source (qor_test_server, started here) and this test as
// its mirror. The mirror must survive the source's death with its last
// state, marked stale, and converge again, with the same replica objects,
// once a new source is up; and a cell of a thousand configurations listed in
// a directory, followed through ten thousand changes and the source's
// deaths.
#include "ChildProcess.h"
#include "ModelDigest.h"
#include "TempDir.h"

#include <Kel/Mount>
#include <Kel/ShmTransport>
#include <qor/HwQor>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <sys/wait.h>
#include <unistd.h>

using namespace Hardware::Qor;
using namespace std::chrono_literals;

namespace {

// Runs activity rounds until done() or the time is up.
bool runUntil(std::function<bool()> const& done, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    auto* loop = Kel::ActivityConfig::current();
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        loop->runOnce(10);
    }
    return true;
}

// A source process; killed and reaped when it goes out of scope.
class Source : public TestProcess::Child {
public:
    explicit Source(std::vector<std::string> args) : Child(withPath(std::move(args))) {}

    // The next line the source prints (without the newline); empty at its
    // end. Bounded by the source itself, which prints at once or dies.
    std::string line() { return Child::line(24h); }

private:
    static std::vector<std::string> withPath(std::vector<std::string> args) {
        args.insert(args.begin(), QOR_TEST_SERVER_PATH);
        return args;
    }
};

// Counts the changes a replica's reactor is told of.
class StatusCounter : public QorStatus::Notifiee {
public:
    explicit StatusCounter(Kel::Ptr<QorStatus> const& s) {
        isRegisteredNotifieeIs(true);
        notifierIs(Kel::Ptr<Kel::PtrInterface const>(s.ptr()));
    }
    void onCmdSuccess() override { ++cmdSuccess; }
    void onCmdFails() override { ++cmdFails; }
    int cmdSuccess = 0;
    int cmdFails = 0;
};

struct TransportCase {
    char const* name;
    bool tcp;
    bool shm = false; // a Unix socket both ends leave for shared memory
};
// Keeps the test's listed name stable (no bytes of the object in it).
void PrintTo(TransportCase const& c, std::ostream* os) { *os << c.name; }

class Replication : public ::testing::TestWithParam<TransportCase> {
protected:
    void SetUp() override {
        tmp_ = std::make_unique<TestFiles::TempDir>("/tmp/qor-replication-XXXXXX");
        dir_ = tmp_->path();
        socketPath_ = dir_ + "/private/socket";
    }
    void TearDown() override {
        source_.reset();
        tmp_.reset();
    }

    // Starts a source of this generation and returns where it listens.
    void startSource(unsigned generation, unsigned stream = 0) {
        std::vector<std::string> args;
        if (GetParam().tcp) {
            args = {"--tcp", "127.0.0.1:" + std::to_string(port_)};
        } else {
            args = {GetParam().shm ? "--shm" : "--unix", socketPath_};
        }
        args.insert(args.end(), {"--generation", std::to_string(generation)});
        if (stream) args.insert(args.end(), {"--stream", std::to_string(stream)});
        source_ = std::make_unique<Source>(args);
        std::string l = source_->line();
        ASSERT_EQ(l.rfind("listening ", 0), 0u) << "source said: " << l;
        if (GetParam().tcp) port_ = static_cast<std::uint16_t>(std::stoul(l.substr(l.rfind(':') + 1)));
    }

    // A source with the cell of configurations (from seed, pre changes made
    // before it listens, more per "change"); returns the digest it prints.
    std::string startModelSource(unsigned generation, std::uint64_t seed, unsigned pre) {
        std::vector<std::string> args;
        if (GetParam().tcp) {
            args = {"--tcp", "127.0.0.1:" + std::to_string(port_)};
        } else {
            args = {GetParam().shm ? "--shm" : "--unix", socketPath_};
        }
        args.insert(args.end(), {"--generation", std::to_string(generation), "--configs", "1000", "--seed",
                                 std::to_string(seed), "--changes", "10000", "--pre-changes",
                                 std::to_string(pre)});
        source_ = std::make_unique<Source>(args);
        std::string l = source_->line();
        EXPECT_EQ(l.rfind("listening ", 0), 0u) << "source said: " << l;
        if (GetParam().tcp && l.rfind("listening ", 0) == 0) {
            port_ = static_cast<std::uint16_t>(std::stoul(l.substr(l.rfind(':') + 1)));
        }
        return digestLine("model ");
    }
    // The digest of the source's next line, which must start with what.
    std::string digestLine(std::string const& what) {
        std::string l = source_->line();
        EXPECT_EQ(l.rfind(what, 0), 0u) << "source said: " << l;
        return l.rfind(what, 0) == 0 ? l.substr(what.size()) : std::string("(none)");
    }

    Kel::Ptr<Kel::Transport> connect() {
        if (GetParam().shm) return lastShm_ = Kel::shmConnect(socketPath_);
        return GetParam().tcp ? Kel::tcpConnect("127.0.0.1", port_) : Kel::unixConnect(socketPath_);
    }

    std::unique_ptr<TestFiles::TempDir> tmp_;
    std::string dir_;
    std::string socketPath_;
    // The transport shm made last, to see that it moved to the rings.
    Kel::Ptr<Kel::ShmTransport> lastShm_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Source> source_;
};

template <class T>
Kel::Ptr<T> replica(Kel::Dir& d, char const* name) {
    return Kel::Ptr<T>(dynamic_cast<T*>(d.entity(name)));
}

TEST_P(Replication, MirrorSurvivesTheSourcesDeathAndConverges) {
    startSource(1, 20);
    auto mirror = Kel::Dir::dirNew("mirror");
    auto mount = Kel::Mount::mountNew(mirror);
    auto reconnector = Kel::Reconnector::reconnectorNew(
        mount, [this] { return connect(); }, Kel::Connection::Options{});
    reconnector->backoffMin = 20ms;
    reconnector->backoffMax = 200ms;
    reconnector->start();

    ASSERT_TRUE(runUntil([&] { return mount->state() == Kel::Mount::State::live; }))
        << "mount state " << int(mount->state()) << ": " << mount->reason().c_str() << " / " << reconnector->lastError().c_str();
    Kel::Ptr<QorConfig> cfg = replica<QorConfig>(*mirror, "chip0");
    Kel::Ptr<QorStatus> st = replica<QorStatus>(*mirror, "chip0-status");
    ASSERT_TRUE(cfg && st);
    EXPECT_EQ(cfg->rngBytes(), 1001u);
    EXPECT_EQ(cfg->cmdTimeout(), 2.5);
    EXPECT_TRUE(cfg->hasBoardMac());
    ASSERT_TRUE(cfg->reset());
    EXPECT_EQ(cfg->reset()->name(), Kel::Name("reset0"));
    ASSERT_TRUE(cfg->resetPinConfig());
    EXPECT_EQ(st->cmdSuccess(), 100u);

    // The source streams; the mirror follows to the end.
    Kel::Ptr<StatusCounter> counter = new StatusCounter(st);
    ASSERT_TRUE(runUntil([&] { return st->cmdFails() == 20; })) << st->cmdFails();

    // The source dies: the mirror keeps its last state, marked stale.
    source_->kill();
    ASSERT_TRUE(runUntil([&] { return mount->state() == Kel::Mount::State::stale; }));
    EXPECT_EQ(replica<QorConfig>(*mirror, "chip0"), cfg);
    EXPECT_EQ(cfg->rngBytes(), 1001u);
    EXPECT_EQ(st->cmdFails(), 20u);
    EXPECT_FALSE(mount->reason().empty()) << "attempts " << reconnector->attempts() << " " << reconnector->lastError().c_str();

    // A new source of another generation: the same replicas converge to it,
    // and their reactors are told of what changed.
    int toldBefore = counter->cmdSuccess;
    startSource(2);
    ASSERT_TRUE(runUntil([&] { return mount->state() == Kel::Mount::State::live; }))
        << "mount state " << int(mount->state()) << ": " << mount->reason().c_str() << " / " << reconnector->lastError().c_str();
    EXPECT_EQ(replica<QorConfig>(*mirror, "chip0"), cfg);
    EXPECT_EQ(replica<QorStatus>(*mirror, "chip0-status"), st);
    EXPECT_EQ(cfg->rngBytes(), 1002u);
    EXPECT_EQ(cfg->cmdTimeout(), 3.5);
    EXPECT_FALSE(cfg->hasBoardMac());
    EXPECT_EQ(st->cmdSuccess(), 200u);
    EXPECT_EQ(st->cmdFails(), 0u);
    EXPECT_EQ(counter->cmdSuccess, toldBefore + 1) << reconnector->attempts();
    EXPECT_GE(reconnector->attempts(), 2u);
    reconnector->stop();
}

// The mirror's digest of its replicas of the source's cell and directory;
// empty while it has none.
std::string mirroredDigest(Kel::Dir& mirror) {
    Kel::Ptr<CellConfig> cell = replica<CellConfig>(mirror, "cell0");
    Kel::Ptr<AllConfigDir> dir = replica<AllConfigDir>(mirror, "configs");
    if (!cell || !dir) return {};
    return ReplicationModel::digestOf(*cell, *dir);
}

// Runs the loop until the mount is live and the mirror's digest is want
// (checked every 20 ms: a digest walks the whole model).
bool converges(Kel::Mount& mount, Kel::Dir& mirror, std::string const& want, std::string& had) {
    auto next = std::chrono::steady_clock::now();
    return runUntil(
        [&] {
            if (mount.state() != Kel::Mount::State::live) return false;
            if (std::chrono::steady_clock::now() < next) return false;
            next = std::chrono::steady_clock::now() + 20ms;
            had = mirroredDigest(mirror);
            return had == want;
        },
        60s);
}

TEST_P(Replication, AMirrorFollowsACellOfAThousandConfigsThroughChangesAndRestarts) {
    std::string const initial = startModelSource(1, 11, 0);
    auto mirror = Kel::Dir::dirNew("mirror");
    auto mount = Kel::Mount::mountNew(mirror);
    auto reconnector = Kel::Reconnector::reconnectorNew(
        mount, [this] { return connect(); }, Kel::Connection::Options{});
    reconnector->backoffMin = 20ms;
    reconnector->backoffMax = 200ms;
    reconnector->start();

    std::string had;
    ASSERT_TRUE(converges(*mount, *mirror, initial, had))
        << "initial sync: mirror " << had << ", source " << initial << "; mount state " << int(mount->state())
        << ": " << mount->reason().c_str();
    if (GetParam().shm) {
        // The sync may come whole on the socket before the source takes
        // the switch: the answer follows.
        ASSERT_TRUE(lastShm_);
        EXPECT_TRUE(runUntil([&] { return lastShm_->isShared(); })) << lastShm_->declined();
    }
    Kel::Ptr<CellConfig> cell = replica<CellConfig>(*mirror, "cell0");
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->qorConfigCount(), 1000u);
    EXPECT_EQ(replica<AllConfigDir>(*mirror, "configs")->qorConfigCount(), 1000u);

    // Ten thousand changes, made as the source's loop runs.
    source_->send("change");
    std::string const changed = digestLine("changed ");
    EXPECT_NE(changed, initial);
    ASSERT_TRUE(converges(*mount, *mirror, changed, had)) << "after the changes: mirror " << had << ", source " << changed;

    // Killed; a new source with other changes: the same replica cell
    // converges to it.
    source_->kill();
    ASSERT_TRUE(runUntil([&] { return mount->state() == Kel::Mount::State::stale; }));
    EXPECT_EQ(mirroredDigest(*mirror), changed) << "a stale mirror keeps its state";
    std::string const second = startModelSource(2, 12, 3000);
    ASSERT_TRUE(converges(*mount, *mirror, second, had)) << "after a restart: mirror " << had << ", source " << second;
    EXPECT_EQ(replica<CellConfig>(*mirror, "cell0"), cell) << "the same replica";

    // Killed in the middle of its changes; the next source's state wins.
    source_->send("change");
    source_->kill();
    ASSERT_TRUE(runUntil([&] { return mount->state() == Kel::Mount::State::stale; }));
    std::string const third = startModelSource(3, 13, 500);
    ASSERT_TRUE(converges(*mount, *mirror, third, had)) << "after a second restart: mirror " << had << ", source " << third;
    EXPECT_EQ(replica<CellConfig>(*mirror, "cell0"), cell);
    EXPECT_GE(reconnector->attempts(), 3u);
    reconnector->stop();
}

INSTANTIATE_TEST_SUITE_P(Transports, Replication,
                         ::testing::Values(TransportCase{"unix", false}, TransportCase{"shm", false, true},
                                           TransportCase{"tcp", true}),
                         [](auto const& info) { return std::string(info.param.name); });

} // namespace
