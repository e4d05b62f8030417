// Kel/Transport: the in-memory pair, socket transports, Unix and TCP
// listeners, private directories; the conformance suite on the first three.
#include "TransportConformance.h"
#include "TransportFixtures.h"

#include <Kel/Exception>
#include <Kel/Transport>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <pwd.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace TransportTest;
using Kel::Transport;
using TransportConformance::EveryTransport;
using TransportConformance::pattern;
using TransportConformance::pump;
using TransportConformance::TransportKind;

// --- the same behaviour over every kind -----------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    Kinds, EveryTransport,
    ::testing::Values(
        TransportKind{"Memory", [](TempDir const& d) { return pairNew(Kind::memory, d); }},
        TransportKind{"Unix", [](TempDir const& d) { return pairNew(Kind::unixSocket, d); }},
        TransportKind{"Tcp", [](TempDir const& d) { return pairNew(Kind::tcp, d); }},
        TransportKind{"Shm", [](TempDir const& d) { return pairNew(Kind::shm, d); }}),
    TransportConformance::kindName);

// --- the in-memory pair ------------------------------------------------------------------

TEST(MemoryTransport, TakesWhatFitsAndWakesTheWriterWhenRoomComes) {
    // The capacity of ten bytes decides every count below: 7 go in, then 3 of the next 6, and
    // after that none until b reads.
    auto [a, b] = Kel::memoryTransportPair(10);
    EXPECT_EQ(a->description(), "memory");
    EXPECT_FALSE(a->waitsForWritable());
    EXPECT_FALSE(readable(b->fd())) << "nothing sent yet";

    EXPECT_EQ(a->writeSome("0123456", 7), 7);
    EXPECT_TRUE(readable(b->fd()));
    // A write can be partial: 7 + 3 fills the ten bytes, so "789" is taken and "abc" is not. The
    // caller has to offer the rest again, and a full pair answers 0 rather than failing.
    EXPECT_EQ(a->writeSome("789abc", 6), 3) << "what fits";
    EXPECT_EQ(a->writeSome("x", 1), 0) << "full";
    EXPECT_FALSE(readable(a->fd())) << "no wakeup before the reader took anything";

    char buf[16];
    // Taking 4 of the 10 bytes leaves 6 waiting and makes room for 4, which is why the next write
    // of six is cut to "abcd".
    EXPECT_EQ(b->readSome(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_TRUE(readable(b->fd())) << "bytes are still waiting";
    EXPECT_TRUE(readable(a->fd())) << "the writer that was turned away is woken";
    // One descriptor tells a both that bytes have come and that there is room again. A read that
    // finds nothing still has to clear it, or a poll loop would keep waking for room it already
    // knows about.
    EXPECT_EQ(a->readSome(buf, sizeof buf), Transport::wouldBlock) << "nothing for a to read";
    EXPECT_FALSE(readable(a->fd())) << "the read cleared the wakeup";

    EXPECT_EQ(a->writeSome("abcdef", 6), 4);
    EXPECT_EQ(b->readSome(buf, sizeof buf), 10);
    EXPECT_EQ(std::string(buf, 10), "456789abcd");
    EXPECT_FALSE(readable(b->fd())) << "drained";
    EXPECT_EQ(b->readSome(buf, sizeof buf), Transport::wouldBlock);

    // The ring wraps around.
    for (int i = 0; i < 5; ++i) {
        // Five rounds of 7 bytes move 35 through a capacity of ten, so positions must pass the end
        // several times without losing or reordering bytes.
        EXPECT_EQ(a->writeSome("wxyz123", 7), 7);
        EXPECT_EQ(b->readSome(buf, sizeof buf), 7);
        EXPECT_EQ(std::string(buf, 7), "wxyz123");
    }
    // Only accepted bytes count: 7 + 3 + 4 from the writes above and 5 * 7 from the loop, 49 in
    // all. What a partial write turned away is not included.
    EXPECT_EQ(a->bytesWritten(), 7u + 3 + 4 + 35);
    EXPECT_EQ(b->bytesRead(), a->bytesWritten());
}

TEST(MemoryTransport, CloseWakesThePeerAndReleasesTheDescriptor) {
    auto [a, b] = Kel::memoryTransportPair();
    // Kept from before the close so that the number can still be probed at the end. Nothing in
    // between may open a descriptor, since the system could hand out the same number again.
    int afd = a->fd();
    a->close();
    EXPECT_TRUE(readable(b->fd()));
    char c;
    EXPECT_EQ(b->readSome(&c, 1), Transport::endOfStream);
    // Unlike the wakeup for room, the end of the stream is not used up by reading it, so a reader
    // that polls again still learns of it.
    EXPECT_TRUE(readable(b->fd())) << "the end stays visible";
    EXPECT_EQ(b->writeSome("x", 1), Transport::failed);
    EXPECT_EQ(b->error(), "the other end is closed");
    EXPECT_EQ(::fcntl(afd, F_GETFD), -1) << "the eventfd is closed";
}

// --- private directories and the default path ---------------------------------------------

mode_t modeOf(std::string const& p) {
    // lstat reports on a symbolic link itself instead of following it. If the call fails, the
    // zeroed st makes the result 0 besides the recorded failure.
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // Drops the file type bits and keeps the permissions together with setuid, setgid and sticky.
    return st.st_mode & 07777;
}

TEST(PrivateDirectory, MadeWith0700EvenUnderAStrictUmask) {
    TempDir dir;
    // This umask strips every permission from a new directory: 0700 & ~0777 is 0. The directory
    // can only end up as 0700 if its mode is set apart from the umask. The umask belongs to the
    // whole process, so it is put back before anything else is made.
    mode_t old = ::umask(0777);
    Kel::privateDirectoryIs(Kel::String8(dir / "a"));
    ::umask(old);
    EXPECT_EQ(modeOf(dir / "a"), 0700u);
    EXPECT_NO_THROW(Kel::privateDirectoryIs(Kel::String8(dir / "a"))) << "existing and private";
}

TEST(PrivateDirectory, RefusesWhatIsNotPrivate) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "wide").c_str(), 0700), 0);
    // chmod is not subject to the umask, so the mode is exactly the 0750 that the expected message
    // quotes.
    ASSERT_EQ(::chmod((dir / "wide").c_str(), 0750), 0);
    std::ofstream(dir / "file") << "x";
    // The link leads to a real directory, so being told that it is not one shows that the link
    // itself is examined and not its target.
    ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "link").c_str()), 0);

    struct Case {
        std::string path, text;
    };
    std::vector<Case> cases = {
        {dir / "wide", "the directory " + (dir / "wide") + " has mode 0750; it must let no one "
                       "else in (0700)"},
        {dir / "file", dir / "file" + std::string(" is not a directory")},
        {dir / "link", dir / "link" + std::string(" is not a directory")},
        {dir / "missing/below", "cannot make the directory " + (dir / "missing/below") +
                                    ": No such file or directory"},
    };
    // Another user's directory: one made ours and given away when running
    // as root, the root directory otherwise.
    if (::geteuid() == 0) {
        // Mode 0700 leaves the owner as the only thing wrong with this directory. 65534 need not
        // be a known user, because chown takes any number from root.
        ASSERT_EQ(::mkdir((dir / "theirs").c_str(), 0700), 0);
        ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
        cases.push_back({dir / "theirs", "the directory " + (dir / "theirs") +
                                             " belongs to user 65534, not to this user (0)"});
    } else {
        cases.push_back({"/", "the directory / belongs to user 0, not to this user (" +
                                  std::to_string(::geteuid()) + ")"});
    }
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        // thrownBy turns an accepted directory into "(nothing thrown)", so a missing refusal shows
        // up as a plain text mismatch.
        EXPECT_EQ(thrownBy([&] { Kel::privateDirectoryIs(Kel::String8(c.path)); }), c.text);
    }
    // A directory that is too open is refused, not quietly tightened.
    EXPECT_EQ(modeOf(dir / "wide"), 0750u) << "left as it was";
}

// Holds one environment variable for a scope: the constructor remembers its value, is() changes
// it, and the destructor puts it back even when a test leaves early. The environment is shared by
// the whole process, so a value left behind would reach later tests. The name is kept as a pointer
// and must outlive the object, as a string literal does.
class Environment {
  public:
    explicit Environment(char const* name) : name_(name) {
        // An unset variable gives null and leaves old_ without a value, which is distinct from a
        // variable set to "". The text is copied because a later setenv may invalidate what getenv
        // returned.
        if (char const* v = std::getenv(name))
            old_ = v;
    }
    ~Environment() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // Null removes the variable, while "" sets it to an empty value; the cases below need both.
    void is(char const* v) {
        if (v)
            ::setenv(name_, v, 1);
        else
            ::unsetenv(name_);
    }

  private:
    char const* name_;
    std::optional<std::string> old_;
};

TEST(PrivateDirectory, DefaultSocketPathFollowsTheEnvironment) {
    Environment xdg("XDG_RUNTIME_DIR"), tmp("TMPDIR");
    std::string uid = std::to_string(::geteuid());
    struct Case {
        char const* xdg;
        char const* tmp;
        std::string path;
    };
    // XDG_RUNTIME_DIR wins and needs no user id in the path. Set but empty, it counts as unset,
    // and TMPDIR comes next, then /tmp; under these two the directory name carries the user id.
    Case const cases[] = {
        {"/run/user/7", "/var/tmp", "/run/user/7/qorctl/socket"},
        {"", "/var/tmp", "/var/tmp/qorctl-" + uid + "/socket"},
        {nullptr, nullptr, "/tmp/qorctl-" + uid + "/socket"},
    };
    for (auto const& c : cases) {
        xdg.is(c.xdg);
        tmp.is(c.tmp);
        EXPECT_EQ(Kel::defaultSocketPath("qorctl").str(), c.path);
    }
}

// --- Unix listeners ----------------------------------------------------------------------

class UnixListen : public ::testing::Test {
  protected:
    TempDir dir;
    // Built from dir, so it must stay declared after it. Nothing makes srv beforehand: the
    // listener does, unless a test has done so itself.
    std::string path = dir / "srv/socket";
};

TEST_F(UnixListen, PrivateDirectorySocketModeAndCleanup) {
    struct Case {
        bool anyUid;
        mode_t mode;
    };
    // Both rounds use the same path, so the second also shows that a closed listener leaves the
    // way free. Only the socket's mode follows allowAnyUid; the directory stays 0700 in either
    // case.
    for (Case c : {Case{false, 0600}, Case{true, 0666}}) {
        SCOPED_TRACE(c.anyUid);
        Kel::UnixListenOptions o;
        o.allowAnyUid = c.anyUid;
        auto l = Kel::unixListenerNew(Kel::String8(path), o);
        EXPECT_EQ(l->description(), "unix:" + path);
        EXPECT_EQ(modeOf(dir / "srv"), 0700u);
        EXPECT_EQ(modeOf(path), c.mode);
        EXPECT_EQ(::fcntl(l->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ(l->accept(), nullptr) << "nobody is waiting";
        l->close();
        EXPECT_FALSE(std::filesystem::exists(path)) << "closing removes the socket";
    }
}

TEST_F(UnixListen, AcceptedPeerOfTheSameUser) {
    auto l = Kel::unixListenerNew(Kel::String8(path));
    // Connecting completes against the listener's queue before anyone accepts, so a single thread
    // can play both ends.
    auto c = Kel::unixConnect(Kel::String8(path));
    auto s = acceptOne(*l);
    ASSERT_TRUE(s);
    EXPECT_EQ(c->description(), "unix:" + path);
    EXPECT_EQ(s->peerUid(), std::optional<uid_t>(::geteuid()));
    EXPECT_EQ(c->peerUid(), std::optional<uid_t>(::geteuid()));
    EXPECT_EQ(s->refusal(), "");
    EXPECT_EQ(::fcntl(s->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // O_NONBLOCK is a status flag, read with F_GETFL, whereas close-on-exec is a descriptor flag,
    // read with F_GETFD.
    EXPECT_EQ(::fcntl(c->fd(), F_GETFL) & O_NONBLOCK, O_NONBLOCK);
}

TEST_F(UnixListen, StaleSocketIsReplacedALiveOneIsNot) {
    // bind does not make missing directories, and the listener that follows insists on a private
    // one.
    Kel::privateDirectoryIs(Kel::String8(dir / "srv"));
    {
        // A dead server's socket: bound, never unlinked.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Copies at most one byte less than the array holds; the zeroed structure supplies the
        // terminating NUL.
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(fd);
        ASSERT_TRUE(std::filesystem::exists(path));
    }
    auto l = Kel::unixListenerNew(Kel::String8(path));
    EXPECT_EQ(thrownBy([&] { Kel::unixListenerNew(Kel::String8(path)); }),
              "a server is already listening on " + path);
    // The first listener still serves (after the refused one's probe, which
    // it may see first).
    auto c = Kel::unixConnect(Kel::String8(path));
    EXPECT_EQ(c->writeSome("hi", 2), 2);
    std::string got;
    // Two rounds are enough: the refused listener's probe may be first in the queue, and the
    // client comes next. The probe brings no bytes, so got stays empty and the loop goes on to the
    // second peer.
    for (int i = 0; i < 2 && got.empty(); ++i) {
        auto s = acceptOne(*l);
        ASSERT_TRUE(s);
        char buf[4];
        std::ptrdiff_t r = s->readSome(buf, sizeof buf);
        if (r > 0)
            got.assign(buf, static_cast<std::size_t>(r));
    }
    EXPECT_EQ(got, "hi");
}

TEST_F(UnixListen, AFileThatIsNotASocketIsLeftAlone) {
    Kel::privateDirectoryIs(Kel::String8(dir / "srv"));
    // Only a leftover socket may be replaced. A regular file at the path could be someone's data,
    // so it has to survive the refusal.
    std::ofstream(path) << "data";
    EXPECT_EQ(thrownBy([&] { Kel::unixListenerNew(Kel::String8(path)); }),
              "cannot listen on " + path + ": it exists and is not a socket");
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST_F(UnixListen, CloseLeavesASuccessorsSocketAlone) {
    auto first = Kel::unixListenerNew(Kel::String8(path));
    // Stands in for a successor taking over the path: first still holds its open socket, but the
    // name is free, so second can bind there.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    auto second = Kel::unixListenerNew(Kel::String8(path));
    // Closing must recognise that the socket now at the path is not its own. Unlinking by name
    // alone would leave second running but unreachable.
    first->close();
    EXPECT_TRUE(std::filesystem::exists(path));
    auto c = Kel::unixConnect(Kel::String8(path));
    EXPECT_TRUE(acceptOne(*second));
    second->close();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(UnixListen, ConnectingToNothingSaysWhy) {
    EXPECT_EQ(thrownBy([&] { Kel::unixConnect(Kel::String8(path)); }),
              "cannot connect to unix:" + path + ": No such file or directory");
    // A Unix socket address has 108 bytes for the path including its NUL, hence the limit of 107.
    // A longer path is refused instead of being cut, which would name a different socket.
    std::string longPath(200, 'x');
    EXPECT_EQ(thrownBy([&] { Kel::unixConnect(Kel::String8(longPath)); }),
              "the socket path " + longPath + " is too long (at most 107 bytes)");
}

// A peer of another user, in a child process. Its effective user id (the
// one the socket credentials carry) is nobody's; its file-system user id
// stays root's so that it can still pass the private directory, which only
// the server's user may enter. It stays connected until destroyed.
class PeerAsNobody {
  public:
    // Returns in the parent without waiting for the child to connect, so the caller has to watch
    // the listener and failed() together.
    PeerAsNobody(std::string const& path, uid_t uid) {
        if (::pipe(hold_) != 0)
            return;
        child_ = ::fork();
        // The child closes its own copy of the write end first. While it held that copy, its read
        // below would never see the end of the pipe. The alarm ends the child after ten seconds if
        // the parent never lets go.
        if (child_ == 0) {
            ::alarm(10);
            ::close(hold_[1]);
            // seteuid also moves the file-system user id, so setfsuid(0) has to come after it. The
            // other way round, the child would be turned away at the private directory.
            if (::seteuid(uid) != 0)
                ::_exit(2);
            ::setfsuid(0);
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                ::_exit(3);
            char c;
            // Nothing is ever written to the pipe: the read blocks until the parent closes its
            // end, and then returns 0.
            while (::read(hold_[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(hold_[0]);
    }
    // The pipe is closed before waiting, because that is what lets the child exit. Waiting first
    // would block until the child's alarm.
    ~PeerAsNobody() {
        ::close(hold_[1]);
        if (child_ > 0) {
            int status;
            ::waitpid(child_, &status, 0);
        }
    }
    // The child's exit code if it gave up (2: seteuid, 3: connect).
    std::optional<int> failed() {
        int status = 0;
        // WNOHANG keeps this from blocking, so it can be asked again and again while the child is
        // still connecting or connected.
        if (child_ > 0 && ::waitpid(child_, &status, WNOHANG) == child_) {
            // The child has been reaped here, so its id is forgotten; the destructor must not wait
            // for a process id that may since belong to another.
            child_ = -1;
            // A child ended by a signal, such as its alarm, has no exit code and is reported as
            // -1.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return std::nullopt;
    }

  private:
    pid_t child_ = -1;
    int hold_[2] = {-1, -1};
};

TEST_F(UnixListen, AnotherUserIsRefusedUnlessAllowed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "connecting as another user needs root, to change the user id";
    uid_t nobody = 65534;
    // The id of nobody differs between systems; 65534 serves where there is no such entry.
    if (passwd const* pw = ::getpwnam("nobody"))
        nobody = pw->pw_uid;
    struct Case {
        char const* what;
        bool allowIt;
        bool anyUid;
    };
    for (Case c : {Case{"not allowed", false, false}, Case{"allowed by uid", true, false},
                   Case{"any user", false, true}}) {
        SCOPED_TRACE(c.what);
        Kel::UnixListenOptions o;
        // The peer's id stands second, so the whole list has to be searched and not just its first
        // entry.
        if (c.allowIt)
            o.allowedUids = {4242, nobody};
        o.allowAnyUid = c.anyUid;
        auto l = Kel::unixListenerNew(Kel::String8(path), o);
        PeerAsNobody peer(path, nobody);
        Kel::Ptr<Transport> s;
        std::optional<int> gaveUp;
        // Waits at most 50 * 100 ms, about five seconds, and stops early once the child has given
        // up, since no peer can come then.
        for (int i = 0; i < 50 && !s && !gaveUp; ++i) {
            waitFor({{l->fd(), POLLIN}}, 100);
            s = l->accept();
            if (!s)
                gaveUp = peer.failed();
        }
        if (gaveUp)
            GTEST_SKIP() << "the child could not connect as user " << nobody << " (exit "
                         << *gaveUp << "): changing the user id is not permitted here";
        ASSERT_TRUE(s);
        EXPECT_EQ(s->peerUid(), std::optional<uid_t>(nobody));
        // A user who is not allowed is still accepted as a transport; the verdict is only in
        // refusal(), so whoever accepts has to look at it before serving the peer.
        EXPECT_EQ(s->refusal().str(), c.allowIt || c.anyUid
                                          ? ""
                                          : "user " + std::to_string(nobody) +
                                                " may not connect to " + path);
        l->close();
    }
}

// --- TCP --------------------------------------------------------------------------------

TEST(TcpListen, LoopbackWithAnEphemeralPort) {
    // Port 0 lets the system choose a free one, so the real number must be asked of the listener
    // before connecting.
    auto l = Kel::tcpListenerNew("127.0.0.1", 0);
    std::uint16_t port = Kel::listenerPort(*l);
    EXPECT_NE(port, 0);
    EXPECT_EQ(l->description(), "tcp:127.0.0.1:" + std::to_string(port));
    auto c = Kel::tcpConnect("127.0.0.1", port);
    EXPECT_EQ(c->description(), "tcp:127.0.0.1:" + std::to_string(port));
    Kel::Ptr<Transport> s;
    for (int i = 0; i < 50 && !s; ++i) {
        waitFor({{l->fd(), POLLIN}}, 100);
        s = l->accept();
    }
    ASSERT_TRUE(s);
    std::string d = s->description().str();
    // rfind with position 0 tests for a prefix. The text goes on with the client's own port, which
    // the system picked and the test cannot predict.
    EXPECT_EQ(d.rfind("tcp:127.0.0.1:" + std::to_string(port) + " from 127.0.0.1:", 0), 0u) << d;
    EXPECT_EQ(s->peerUid(), std::nullopt) << "TCP cannot tell";
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    // TCP_NODELAY is checked on both ends, since each end's setting governs only what it sends
    // itself. Without it small writes may be held back to be joined with later ones.
    ASSERT_EQ(::getsockopt(s->fd(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
    ASSERT_EQ(::getsockopt(c->fd(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
}

TEST(TcpListen, IPv6Loopback) {
    Kel::Ptr<Kel::Listener> l;
    // Making the listener is the check for IPv6: a machine without ::1 skips the test instead of
    // failing it.
    try {
        l = Kel::tcpListenerNew("::1", 0);
    } catch (Kel::RangeException const& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    std::uint16_t port = Kel::listenerPort(*l);
    EXPECT_EQ(l->description(), "tcp:[::1]:" + std::to_string(port));
    // The listener was given the bare address, while connecting here uses the bracketed form that
    // descriptions print.
    auto c = Kel::tcpConnect("[::1]", port);
    Kel::Ptr<Transport> s;
    for (int i = 0; i < 50 && !s; ++i) {
        waitFor({{l->fd(), POLLIN}}, 100);
        s = l->accept();
    }
    ASSERT_TRUE(s);
    auto data = pattern(1000, 5);
    EXPECT_TRUE(pump(*c, *s, data) == data);
}

TEST(TcpListen, AddressesThatAreRefused) {
    struct Case {
        char const* host;
        std::string text;
    };
    // The first three are numeric but reach beyond this machine, so they need the option.
    // localhost is refused for another reason: a name is not looked up, even one that usually
    // means loopback.
    Case const cases[] = {
        {"10.1.2.3", "10.1.2.3 is not a loopback address; listening on it needs allowAnyAddress"},
        {"0.0.0.0", "0.0.0.0 is not a loopback address; listening on it needs allowAnyAddress"},
        {"::", ":: is not a loopback address; listening on it needs allowAnyAddress"},
        {"localhost",
         "cannot listen on tcp:localhost:0: localhost is not a numeric IPv4 or IPv6 address"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(thrownBy([&] { Kel::tcpListenerNew(c.host, 0); }), c.text);

    Kel::TcpListenOptions any;
    any.allowAnyAddress = true;
    auto l = Kel::tcpListenerNew("0.0.0.0", 0, any);
    EXPECT_NE(Kel::listenerPort(*l), 0);

    TempDir dir;
    auto u = Kel::unixListenerNew(Kel::String8(dir / "s/socket"));
    EXPECT_EQ(thrownBy([&] { Kel::listenerPort(*u); }),
              "unix:" + (dir / "s/socket") + " is not a TCP listener");
}

TEST(TcpListen, RefusedConnectFailsAtOnceOrOnTheFirstRead) {
    std::uint16_t port;
    {
        // The listener lives only in this block, which leaves a port number that was just valid
        // and that nobody listens on any more.
        auto l = Kel::tcpListenerNew("127.0.0.1", 0);
        port = Kel::listenerPort(*l);
    }
    std::string text = "cannot connect to tcp:127.0.0.1:" + std::to_string(port) +
                       ": Connection refused";
    Kel::Ptr<Transport> c;
    // A connection that does not block may be refused during the call or only later, depending on
    // timing, so both outcomes pass. Thrown here, the message names the address; found later,
    // error() holds the reason alone.
    try {
        c = Kel::tcpConnect("127.0.0.1", port);
    } catch (Kel::RangeException const& e) {
        EXPECT_EQ(e.what(), text);
        return;
    }
    // poll reports a failed connection even though only POLLIN was asked for, so the wait ends as
    // soon as the refusal arrives.
    ASSERT_TRUE(waitFor({{c->fd(), POLLIN}}, 5000));
    char buf[4];
    EXPECT_EQ(c->readSome(buf, sizeof buf), Transport::failed);
    EXPECT_EQ(c->error(), "Connection refused");
}

TEST(TcpListen, ResetByThePeerIsAFailureWithItsReason) {
    TempDir dir;
    Pair p = pairNew(Kind::tcp, dir);
    ASSERT_TRUE(p.a && p.b);
    linger lg{1, 0}; // closing with linger 0 sends a reset
    // Has to be set before the close, which is when the system chooses between an orderly end and
    // a reset.
    ASSERT_EQ(::setsockopt(p.b->fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
    p.b->close();
    ASSERT_TRUE(waitFor({{p.a->fd(), POLLIN}}, 5000));
    char buf[4];
    // A reset must not look like endOfStream: the reader would take a broken connection for a
    // complete one.
    EXPECT_EQ(p.a->readSome(buf, sizeof buf), Transport::failed);
    EXPECT_EQ(p.a->error(), "Connection reset by peer");
}

} // namespace
