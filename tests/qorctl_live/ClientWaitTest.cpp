// Every client command waits for a bounded time and says why it gave up:
// against a server that says hello and then sends nothing of a model (it
// answers heartbeats, so the connection itself stays up), and against a
// TCP port where nobody listens.
#include "LiveServe.h"

#include <Kel/Activity>
#include <Kel/Connection>
#include <Kel/Transport>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using LiveServe::TempDir;

::testing::AssertionResult holds(std::string const& text, std::string const& part) {
    if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no '" << part << "' in:\n" << text;
}

// The server's side of each connection: its records are taken and dropped;
// nothing is mounted, so no replay ever begins.
class Mute : public Kel::RecordHandler {
public:
    void handleRecord(Kel::NboAttrLog::In&) override {}
    void handleOutputRoom() override {}
    void handleConnectionState(Kel::Connection&) override {}
};

// A listener in a private directory whose connections say hello, answer
// heartbeats and send nothing else, served while the test runs its loop.
class MuteServer {
public:
    MuteServer() : listener_(Kel::unixListenerNew(Kel::String8(dir_ / "run/socket"))) {}
    ~MuteServer() {
        for (auto const& c : connections_) c->close("the test is over");
        listener_->close();
        for (int i = 0; i < 4; ++i) Kel::ActivityConfig::current()->runOnce(0);
    }
    std::string target() const { return "unix:" + dir_ / "run/socket"; }
    std::string const& dir() const { return dir_.path(); }

    // Serves until pid has exited (its exit status) or the limit is up (-1,
    // and it is killed).
    int serveUntilExit(pid_t pid, std::chrono::milliseconds limit) {
        auto const end = std::chrono::steady_clock::now() + limit;
        Kel::Connection::Options o;
        o.role = Kel::NboAttrLog::Wire::Role::acceptor;
        o.name = "mute";
        o.heartbeatInterval = 100ms;
        while (std::chrono::steady_clock::now() < end) {
            while (Kel::Ptr<Kel::Transport> t = listener_->accept()) {
                connections_.push_back(Kel::Connection::connectionNew(t, o));
                connections_.back()->handlerIs(&mute_);
            }
            Kel::ActivityConfig::current()->runOnce(10);
            int ws = 0;
            if (::waitpid(pid, &ws, WNOHANG) == pid) return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        }
        return LiveServe::detail::reap(pid, 0ms);
    }

private:
    TempDir dir_;
    Kel::Ptr<Kel::Listener> listener_;
    Mute mute_;
    std::vector<Kel::Ptr<Kel::Connection>> connections_;
};

struct WaitCase {
    char const* name;
    std::vector<std::string> args; // --connect is added after the command
    char const* message;
    bool follows = false; // watch: tells of the connection on stdout
};
void PrintTo(WaitCase const& c, std::ostream* os) { *os << c.name; }

class ClientWaits : public ::testing::TestWithParam<WaitCase> {};

TEST_P(ClientWaits, EndAfterTheTimeoutWithTheReason) {
    WaitCase const& c = GetParam();
    MuteServer server;
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"--connect", server.target()});
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out && err);
    pid_t pid = LiveServe::detail::spawn(args, {{"QORCTL_TIMEOUT", "0.5"}}, fileno(out), fileno(err));
    int status = server.serveUntilExit(pid, 20s);
    std::string const printed = LiveServe::detail::slurp(out), said = LiveServe::detail::slurp(err);
    EXPECT_EQ(status, 1) << "it must end by itself, with a failure; it said: " << said;
    if (c.follows)
        EXPECT_TRUE(holds(printed, " connected: " + server.target() + "\n"));
    else
        EXPECT_EQ(printed, "");
    EXPECT_TRUE(holds(said, std::string(c.message) + " from '" + server.target() +
                                "': the server has not begun its replay, and nothing came for 0.5 s"));
}

INSTANTIATE_TEST_SUITE_P(
    Mute, ClientWaits,
    ::testing::Values(WaitCase{"Show", {"show"}, "no model"},
                      WaitCase{"Get", {"get", "/cell0", "name"}, "no model"},
                      WaitCase{"Set", {"set", "/cell0/chip0", "rngBytes", "1"}, "no model"},
                      WaitCase{"Stats", {"stats"}, "no model"},
                      WaitCase{"WatchOnce", {"watch", "--once"}, "no synchronised model"},
                      WaitCase{"Watch", {"watch"}, "no synchronised model", true}),
    [](auto const& info) { return std::string(info.param.name); });

// A loopback port nobody listens on (one the system just gave out and took
// back): the connect is refused, and the command says so as such.
TEST(ClientWaitsTcp, ARefusedConnectIsSaidToBeOne) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ::close(fd);
    std::string const target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"get", "/cell0", "name"}, {"stats"}, {"watch", "--once"}}) {
        args.insert(args.begin() + 1, {"--connect", target});
        LiveServe::Result r = LiveServe::qorctl(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_TRUE(holds(r.err, "cannot connect to 'tcp:" + target + "' (--connect): \"Connection refused\""))
            << args[0];
    }
}

} // namespace
