// Who may connect to a Unix-socket server: a client of another user is kept
// out by the socket's private directory, and when the file permissions let
// it through all the same (widened by hand), the server's check of the
// peer's user id refuses it with a refusal record naming the user, and
// mounts nothing for it. A user the listener allows is served: the check
// is what refuses, not something else. The client is a child that drops to
// uid 65534; where the test cannot change uids it is skipped.
#include "RawPeer.h"

#include <Kel/Mount>
#include <Kel/Transport>
#include <qor/HwQor>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Role = Kel::NboAttrLog::Wire::Role;

constexpr uid_t otherUid = 65534;

// What the child saw, one line each: "connect <errno>", "hello",
// "refusal <text>", "announcement <name>", "closed".
std::string childSession(std::string const& path) {
    std::string r;
    int fd = RawPeer::unixSocketConnect(path);
    if (fd < 0) return "connect " + std::to_string(errno) + "\n";
    RawPeer::Peer peer(fd);
    peer.hello(Role::initiator, 0x5151);
    auto const end = std::chrono::steady_clock::now() + 5s;
    // Until the server closes, or has sent its announcements.
    while (!peer.closed() && std::chrono::steady_clock::now() < end) {
        peer.pump(10);
        bool announced = false;
        for (auto const& g : peer.got()) announced = announced || !g.name.empty();
        if (announced) break;
    }
    for (auto const& g : peer.got()) {
        if (g.framework && g.kind == RawPeer::Kind::hello) r += "hello\n";
        else if (g.framework && g.kind == RawPeer::Kind::refusal) r += "refusal " + g.text + "\n";
        else if (!g.framework && !g.name.empty()) r += "announcement " + g.name + "\n";
    }
    if (peer.closed()) r += "closed\n";
    return r;
}

// A child of uid 65534 runs childSession; its lines come back through a
// pipe while this process runs the server's loop. The child is killed and
// reaped whatever happens.
class OtherUser {
public:
    explicit OtherUser(std::string const& path) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(p[0]);
            std::string r;
            if (::setgroups(0, nullptr) != 0 || ::setgid(otherUid) != 0 || ::setuid(otherUid) != 0) {
                r = "setuid " + std::to_string(errno) + "\n";
            } else {
                try {
                    r = childSession(path);
                } catch (std::exception const& e) {
                    r = std::string("exception ") + e.what() + "\n";
                }
            }
            ssize_t n = ::write(p[1], r.data(), r.size());
            (void)n;
            ::_exit(0);
        }
        ::close(p[1]);
        fd_ = p[0];
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~OtherUser() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap();
        }
        if (fd_ >= 0) ::close(fd_);
    }
    OtherUser(OtherUser const&) = delete;
    OtherUser& operator=(OtherUser const&) = delete;

    // Runs the loop until the child has ended (bounded); its lines.
    std::string result() {
        std::string out;
        RawPeer::runUntil(
            [&] {
                char buf[4096];
                ssize_t n;
                while ((n = ::read(fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
                return n == 0; // the child closed its end: it is done
            },
            nullptr, 10s);
        // The server notices the close and drops the connection.
        RawPeer::runUntil([] { return false; }, nullptr, 20ms);
        return out;
    }

private:
    void reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    pid_t pid_ = -1;
    int fd_ = -1;
};

struct UidCase {
    std::string name;
    Kel::UnixListenOptions options;
    // The directory and the socket made reachable by anyone.
    bool widened;
    // Lines the child must have seen.
    std::vector<std::string> expected;
    // Whether the server sets the client up (mounts its entities for it).
    bool served;
};
void PrintTo(UidCase const& c, std::ostream* os) { *os << c.name; }

class PeerUid : public ::testing::TestWithParam<UidCase> {};

TEST_P(PeerUid, AnotherUserIsKeptOutOrServedAsTheListenerSays) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing to uid 65534 needs root; this runs as uid " << ::geteuid();
    UidCase const& c = GetParam();
    RawPeer::TempDir dir;
    std::string const path = dir.path() + "/socket";
    Kel::Ptr<Hardware::Qor::QorConfig> cfg = new Hardware::Qor::QorConfig("chip0", nullptr);
    int mounted = 0;
    auto server = Kel::MountServer::serverNew(
        Kel::unixListenerNew(Kel::String8(path), c.options),
        [&](Kel::Connection&) {
            ++mounted;
            Kel::Ptr<Kel::Mount> m = Kel::Mount::mountNew(nullptr);
            m->entityIs(cfg);
            return m;
        },
        Kel::Connection::Options{});
    if (c.widened) {
        ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    }

    OtherUser child(path);
    std::string const seen = child.result();
    ASSERT_EQ(seen.find("setuid "), std::string::npos) << seen;
    for (std::string const& line : c.expected) {
        EXPECT_NE(seen.find(line), std::string::npos) << "expected \"" << line << "\" in:\n" << seen;
    }
    // Served, nothing is refused; refused, nothing is announced.
    EXPECT_EQ(seen.find(c.served ? "refusal" : "announcement"), std::string::npos) << seen;
    EXPECT_EQ(mounted, c.served ? 1 : 0);
    server->close();
}

Kel::UnixListenOptions allowing(uid_t uid) {
    Kel::UnixListenOptions o;
    o.allowedUids = {uid};
    return o;
}

INSTANTIATE_TEST_SUITE_P(
    Listeners, PeerUid,
    ::testing::Values(
        UidCase{"privateDirectory", {}, false, {"connect " + std::to_string(EACCES)}, false},
        UidCase{"widenedPermissions",
                {},
                true,
                {"refusal user 65534 may not connect to ", "closed"},
                false},
        UidCase{"allowedUid", allowing(otherUid), true, {"hello", "announcement chip0"}, true}),
    [](auto const& info) { return info.param.name; });

} // namespace
