// Two processes: a source (qor_test_server, started here) and this test as
// its mirror. The mirror must survive the source's death with its last
// state, marked stale, and converge again, with the same replica objects,
// once a new source is up.
#include <Kel/Mount>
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
#include <string>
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
class Source {
public:
    Source(std::vector<std::string> args) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            std::vector<char*> argv;
            static std::string path = QOR_TEST_SERVER_PATH;
            argv.push_back(path.data());
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = ::fdopen(fds[0], "r");
    }
    ~Source() {
        kill();
        if (out_) std::fclose(out_);
    }
    Source(Source const&) = delete;
    Source& operator=(Source const&) = delete;

    // The next line the source prints (without the newline); empty at its
    // end. Bounded by the source itself, which prints at once or dies.
    std::string line() {
        char buf[512];
        if (!out_ || !std::fgets(buf, sizeof buf, out_)) return {};
        std::string s = buf;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::FILE* out_ = nullptr;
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
};
// Keeps the test's listed name stable (no bytes of the object in it).
void PrintTo(TransportCase const& c, std::ostream* os) { *os << c.name; }

class Replication : public ::testing::TestWithParam<TransportCase> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qor-replication-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        socketPath_ = dir_ + "/private/socket";
    }
    void TearDown() override {
        source_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Starts a source of this generation and returns where it listens.
    void startSource(unsigned generation, unsigned stream = 0) {
        std::vector<std::string> args;
        if (GetParam().tcp) {
            args = {"--tcp", "127.0.0.1:" + std::to_string(port_)};
        } else {
            args = {"--unix", socketPath_};
        }
        args.insert(args.end(), {"--generation", std::to_string(generation)});
        if (stream) args.insert(args.end(), {"--stream", std::to_string(stream)});
        source_ = std::make_unique<Source>(args);
        std::string l = source_->line();
        ASSERT_EQ(l.rfind("listening ", 0), 0u) << "source said: " << l;
        if (GetParam().tcp) port_ = static_cast<std::uint16_t>(std::stoul(l.substr(l.rfind(':') + 1)));
    }

    Kel::Ptr<Kel::Transport> connect() const {
        return GetParam().tcp ? Kel::tcpConnect("127.0.0.1", port_) : Kel::unixConnect(socketPath_);
    }

    std::string dir_;
    std::string socketPath_;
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

INSTANTIATE_TEST_SUITE_P(Transports, Replication,
                         ::testing::Values(TransportCase{"unix", false},
                                           TransportCase{"tcp", true}),
                         [](auto const& info) { return std::string(info.param.name); });

} // namespace
