// Kel/ShmTransport: what the shared-memory transport does beyond what every
// transport does (TransportTest, ConnectionTest, FaultPlanTest run it too):
// a peer that writes anything into the mapping or sends a bad switch, a
// peer that closes with bytes in the ring, wake-ups only while the reader
// sleeps, and refused set-ups that leave no descriptor behind.
#include "TransportFixtures.h"
#include "WireFormatPage.h"

#include <Kel/Activity>
#include <Kel/Connection>
#include <Kel/Schemes>
#include <Kel/ShmTransport>
#include <Kel/WireRecords>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace {

using namespace TransportTest;
using Kel::ShmTransport;
using Kel::Transport;
using Side = ShmTransport::Side;

int openDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

// Two ends over a socketpair, switched, and brought to where both read
// and write their rings.
struct SharedPair {
    Kel::Ptr<ShmTransport> a, b;
    explicit SharedPair(std::size_t ring = ShmTransport::minRingBytes) {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        Kel::ShmOptions o;
        o.ringBytes = ring;
        a = Kel::shmTransportNew(Kel::socketTransportNew(sv[0], "unix:pair"), Side::initiator, o);
        b = Kel::shmTransportNew(Kel::socketTransportNew(sv[1], "unix:pair"), Side::acceptor, o);
        a->sharedIs();
        b->sharedIs();
        char c;
        for (int i = 0; i < 100 && !(a->isShared() && b->isShared()); ++i) {
            waitFor({{a->fd(), POLLIN}, {b->fd(), POLLIN}}, 10);
            b->readSome(&c, 1);
            a->readSome(&c, 1);
        }
        EXPECT_TRUE(a->isShared() && b->isShared());
    }
    // The peer's side of the mapping, as a hostile peer sees it.
    std::uint64_t& tail(Side writer) { return a->control()->tail[writer == Side::initiator ? 0 : 1].value; }
    std::uint64_t& head(Side writer) { return a->control()->head[writer == Side::initiator ? 0 : 1].value; }
};

TEST(ShmTransport, DescribesItselfAndSwitchesBothWays) {
    SharedPair p;
    EXPECT_EQ(p.a->description(), "shm:pair");
    EXPECT_EQ(p.a->ringBytes(), ShmTransport::minRingBytes);
    EXPECT_EQ(p.b->ringBytes(), ShmTransport::minRingBytes);
    EXPECT_TRUE(p.a->peerUid().has_value());
    EXPECT_EQ(*p.a->peerUid(), ::geteuid());
    EXPECT_EQ(p.a->writeSome("ping", 4), 4);
    char buf[8] = {};
    EXPECT_EQ(p.b->readSome(buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
}

// The indexes the peer writes are checked against the ring's size and our
// own position before anything uses them; a bad one closes with its
// reason, and nothing of the ring is handed on.
struct CorruptIndex {
    char const* name;
    bool ofWriter; // the reader's view of the writer's index, else the writer's of the reader's
    std::function<void(SharedPair&)> corrupt;
    char const* reason;
};

class CorruptIndexes : public ::testing::TestWithParam<CorruptIndex> {};

TEST_P(CorruptIndexes, CloseWithTheReasonAndHandNothingOn) {
    SharedPair p;
    ASSERT_EQ(p.a->writeSome("abcd", 4), 4);
    char buf[64];
    ASSERT_EQ(p.b->readSome(buf, 2), 2);
    GetParam().corrupt(p);
    std::ptrdiff_t r = GetParam().ofWriter ? p.b->readSome(buf, sizeof buf) : p.a->writeSome("xy", 2);
    EXPECT_EQ(r, Transport::failed);
    Transport& victim = GetParam().ofWriter ? static_cast<Transport&>(*p.b) : *p.a;
    EXPECT_NE(victim.error().str().find(GetParam().reason), std::string::npos) << victim.error();
    EXPECT_NE(victim.error().str().find("(the ring holds 4096 bytes)"), std::string::npos) << victim.error();
    // It stays closed to the mapping: every later call fails the same way.
    std::ptrdiff_t again = GetParam().ofWriter ? p.b->readSome(buf, sizeof buf) : p.a->writeSome("xy", 2);
    EXPECT_EQ(again, Transport::failed);
    EXPECT_EQ(p.b->bytesRead(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CorruptIndexes,
    ::testing::Values(
        CorruptIndex{"writeIndexPastTheRing", true, [](SharedPair& p) { p.tail(Side::initiator) = 2 + 4096 + 1; },
                     "its write index 4099 is more than the ring ahead of our read position 2"},
        CorruptIndex{"writeIndexBehindTheReader", true, [](SharedPair& p) { p.tail(Side::initiator) = 1; },
                     "its write index 1 is behind our read position 2"},
        CorruptIndex{"writeIndexHuge", true, [](SharedPair& p) { p.tail(Side::initiator) = ~0ull; },
                     "its write index 18446744073709551615 is more than the ring ahead"},
        CorruptIndex{"readIndexAheadOfTheWriter", false, [](SharedPair& p) { p.head(Side::initiator) = 5; },
                     "its read index 5 is ahead of our write position 4"},
        CorruptIndex{"readIndexTooFarBehind", false,
                     [](SharedPair& p) {
                         // A writer far ahead of a reader that went back.
                         std::vector<char> fill(4094, 'f');
                         p.a->writeSome(fill.data(), fill.size());
                         p.head(Side::initiator) = 0;
                         p.tail(Side::initiator) = 4098;
                     },
                     "is more than the ring behind our write position"}),
    [](::testing::TestParamInfo<CorruptIndex> const& info) { return std::string(info.param.name); });

// Over a connection the violation is the connection's reason.
TEST(ShmTransport, ACorruptIndexClosesTheConnectionWithItsReason) {
    SharedPair p;
    // The thread's loop, which reads the rings itself: nothing rings for
    // an index the peer wrote by hand.
    Kel::ActivityConfig& loop = *Kel::ActivityConfig::current();
    Kel::Connection::Options ao, bo;
    ao.name = "a";
    bo.name = "b";
    bo.role = Kel::NboAttrLog::Wire::Role::acceptor;
    ao.idSpace = 0x11;
    bo.idSpace = 0x22;
    auto ca = Kel::Connection::connectionNew(p.a, ao);
    auto cb = Kel::Connection::connectionNew(p.b, bo);
    for (int i = 0; i < 500 && !(ca->isLive() && cb->isLive()); ++i) loop.runOnce(2);
    ASSERT_TRUE(ca->isLive() && cb->isLive());
    // The peer's index, as a peer that writes it by hand would.
    p.tail(Side::initiator) += 1 << 20;
    for (int i = 0; i < 500 && cb->isLive(); ++i) loop.runOnce(2);
    EXPECT_EQ(cb->state(), Kel::Connection::State::closed);
    EXPECT_NE(cb->reason().str().find("the peer's shared-memory ring is corrupt"), std::string::npos)
        << cb->reason();
}

// What the peer writes into the ring is copied out whole before anything
// reads it, across the ring's end too.
TEST(ShmTransport, BytesAcrossTheRingsEndArriveInOrder) {
    SharedPair p;
    std::vector<std::uint8_t> out(3000), in(3000);
    std::uint8_t x = 1;
    for (int round = 0; round < 20; ++round) {
        for (auto& c : out) c = x++;
        ASSERT_EQ(p.b->writeSome(out.data(), out.size()), 3000);
        ASSERT_EQ(p.a->readSome(in.data(), in.size()), 3000);
        ASSERT_EQ(in, out) << "round " << round;
    }
    EXPECT_EQ(p.b->writeSome(std::vector<char>(5000).data(), 5000), 4096) << "no more than the ring's room";
}

// A peer that closes after writing: every byte, then the end; a writer
// whose peer is gone fails.
TEST(ShmTransport, APeerThatClosesIsTheEndAfterItsLastBytes) {
    SharedPair p;
    ASSERT_EQ(p.a->writeSome("last", 4), 4);
    p.a->close();
    char buf[8];
    ASSERT_TRUE(waitFor({{p.b->fd(), POLLIN}}, 5000));
    EXPECT_EQ(p.b->readSome(buf, sizeof buf), 4);
    EXPECT_EQ(p.b->readSome(buf, sizeof buf), Transport::endOfStream);
    std::vector<char> fill(8192);
    std::ptrdiff_t w = p.b->writeSome(fill.data(), fill.size());
    if (w >= 0) w = p.b->writeSome(fill.data(), fill.size());
    EXPECT_EQ(w, Transport::failed);
    EXPECT_EQ(p.b->error(), std::strerror(EPIPE));
}

// --- moving ------------------------------------------------------------------------------

// Two ends over a socketpair that have not moved yet.
struct UnmovedPair {
    Kel::Ptr<ShmTransport> a, b;
    UnmovedPair() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        a = Kel::shmTransportNew(Kel::socketTransportNew(sv[0], "unix:pair"), Side::initiator);
        b = Kel::shmTransportNew(Kel::socketTransportNew(sv[1], "unix:pair"), Side::acceptor);
    }
};

// Reads from t until it has handed out n bytes, at most chunk per call,
// waiting on its descriptor while nothing comes (bounded).
std::string readAll(Transport& t, std::size_t n, std::size_t chunk) {
    std::string got;
    std::vector<char> buf(chunk);
    for (int idle = 0; idle < 500 && got.size() < n;) {
        std::ptrdiff_t r = t.readSome(buf.data(), buf.size());
        if (r < 0) {
            ADD_FAILURE() << "read failed: " << t.error();
            break;
        }
        got.append(buf.data(), static_cast<std::size_t>(r));
        if (r == 0 && ++idle) waitFor({{t.fd(), POLLIN}}, 10);
    }
    return got;
}

// What each end sent on the socket before its switch comes first, then
// the ring's bytes, however the reads cut the stream: the kernel may hand
// the socket's last bytes and the switch message out in one read, and the
// count in the mapping tells where the message starts.
TEST(ShmTransport, TheSocketsBytesBeforeASwitchComeFirstHoweverTheReadsCutThem) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{16}, std::size_t{21}, std::size_t{65536}}) {
        SCOPED_TRACE("reads of " + std::to_string(chunk));
        UnmovedPair p;
        std::string const early(50000, 'e'), late = "on the ring";
        std::string const answerEarly(70000, 'a'), answerLate = "back on the ring";
        // Both ends write before the move; nothing is read until all of it
        // waits in the kernel, so that reads take as much as they can.
        ASSERT_EQ(p.a->writeSome(early.data(), early.size()), static_cast<std::ptrdiff_t>(early.size()));
        ASSERT_EQ(p.b->writeSome(answerEarly.data(), answerEarly.size()),
                  static_cast<std::ptrdiff_t>(answerEarly.size()));
        p.a->sharedIs();
        EXPECT_TRUE(p.a->isSwitching());
        EXPECT_EQ(p.a->writeSome(late.data(), late.size()), static_cast<std::ptrdiff_t>(late.size()));
        EXPECT_TRUE(readAll(*p.b, early.size() + late.size(), chunk) == early + late);
        EXPECT_TRUE(p.b->isShared());
        EXPECT_EQ(p.b->writeSome(answerLate.data(), answerLate.size()),
                  static_cast<std::ptrdiff_t>(answerLate.size()));
        EXPECT_TRUE(readAll(*p.a, answerEarly.size() + answerLate.size(), chunk) == answerEarly + answerLate);
        EXPECT_TRUE(p.a->isShared());
        EXPECT_EQ(p.a->description(), "shm:pair");
        EXPECT_EQ(p.b->bytesRead(), early.size() + late.size());
        EXPECT_EQ(p.a->bytesRead(), answerEarly.size() + answerLate.size());
    }
}

// Connections over the transport move when both hellos offer shared
// memory, and stay on the socket, working as before, when one end does
// not: a plain Unix client of a listener that serves shared memory, and a
// client that offers it to a plain Unix listener.
struct Meeting {
    char const* name;
    bool clientOffers;
    bool serverServes;
};

// Two connections over client and server, live, with barriers answered
// both ways (whatever carries them).
struct Met {
    Kel::Ptr<Kel::Connection> cc, sc;
    ~Met() {
        if (cc) cc->close("done");
        if (sc) sc->close("done");
    }
};

void meet(Met& m, Kel::Ptr<Transport> const& client, Kel::Ptr<Transport> const& server) {
    Kel::ActivityConfig& loop = *Kel::ActivityConfig::current();
    Kel::Connection::Options co, so;
    co.idSpace = 0x11;
    so.idSpace = 0x22;
    so.role = Kel::NboAttrLog::Wire::Role::acceptor;
    m.cc = Kel::Connection::connectionNew(client, co);
    m.sc = Kel::Connection::connectionNew(server, so);
    for (int i = 0; i < 500 && !(m.cc->isLive() && m.sc->isLive()); ++i) loop.runOnce(2);
    ASSERT_TRUE(m.cc->isLive() && m.sc->isLive()) << m.cc->reason() << " / " << m.sc->reason();
    std::uint64_t seq = 0;
    for (int i = 0; i < 50; ++i) {
        seq = m.cc->barrierIs();
        m.sc->barrierIs();
        for (int k = 0; k < 500 && m.cc->barrierAcked() != seq; ++k) loop.runOnce(2);
    }
    EXPECT_EQ(m.cc->barrierAcked(), seq);
}

class Meetings : public ::testing::TestWithParam<Meeting> {};

TEST_P(Meetings, MoveWhenBothOfferAndStayOnTheSocketOtherwise) {
    Meeting const& m = GetParam();
    TempDir dir;
    Kel::String8 const path(dir / "run/socket");
    auto listener = m.serverServes ? Kel::shmListenerNew(path) : Kel::unixListenerNew(path);
    Kel::Ptr<Transport> client = m.clientOffers ? Kel::Ptr<Transport>(Kel::shmConnect(path)) : Kel::unixConnect(path);
    Kel::Ptr<Transport> server = acceptOne(*listener);
    ASSERT_TRUE(server);
    Met met;
    meet(met, client, server);
    if (HasFatalFailure()) return;
    bool const both = m.clientOffers && m.serverServes;
    EXPECT_EQ(met.cc->peerOffers(), m.serverServes ? Kel::NboAttrLog::Wire::Offer::sharedMemory : 0u);
    EXPECT_EQ(met.sc->peerOffers(), m.clientOffers ? Kel::NboAttrLog::Wire::Offer::sharedMemory : 0u);
    for (Transport* t : {client.ptr(), server.ptr()}) {
        auto* shm = dynamic_cast<ShmTransport*>(t);
        if (!shm) continue;
        EXPECT_EQ(shm->isShared(), both) << shm->description();
        EXPECT_EQ(shm->description(), (both ? "shm:" : "unix:") + path);
        EXPECT_EQ(shm->declined(), both ? Kel::String8() : Kel::String8("the peer does not offer shared memory"));
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, Meetings,
                         ::testing::Values(Meeting{"bothOffer", true, true}, Meeting{"plainClient", false, true},
                                           Meeting{"plainServer", true, false}),
                         [](::testing::TestParamInfo<Meeting> const& info) { return std::string(info.param.name); });

// Lifts RLIMIT_FSIZE below a mapping's size for the scope: the kernel then
// refuses to size a memory file (EFBIG; SIGXFSZ ignored meanwhile).
struct FileSizeLimit {
    rlimit old{};
    void (*oldHandler)(int) = nullptr;
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old);
        oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit r = old;
        r.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &r), 0);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, oldHandler);
    }
};

// An initiator that cannot make the mapping stays on the socket, and says
// why; the acceptor, which never saw a switch, goes on there too.
TEST(ShmTransport, AnInitiatorRefusedSharedMemoryStaysOnTheSocket) {
    TempDir dir;
    Kel::String8 const path(dir / "run/socket");
    auto listener = Kel::shmListenerNew(path);
    auto client = Kel::shmConnect(path);
    Kel::Ptr<Transport> server = acceptOne(*listener);
    ASSERT_TRUE(server);
    FileSizeLimit limit(1024);
    Met met;
    meet(met, client, server);
    EXPECT_FALSE(client->isShared());
    EXPECT_FALSE(client->isSwitching());
    EXPECT_NE(client->declined().str().find("cannot make shared memory of"), std::string::npos) << client->declined();
    EXPECT_NE(client->declined().str().find(std::strerror(EFBIG)), std::string::npos) << client->declined();
    EXPECT_FALSE(static_cast<ShmTransport&>(*server).isShared());
    EXPECT_EQ(client->description(), "unix:" + path);
}

// A peer that offered shared memory in its hello and then never answers
// the switch (stopped, hung, or of another mind): the initiator gives up
// after its time-out with the reason, as it would for a silent socket.
TEST(ShmTransport, APeerThatOffersAndNeverAnswersTheSwitchTimesOut) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Kel::ShmOptions opts;
    opts.switchTimeout = std::chrono::milliseconds(200);
    auto client = Kel::shmTransportNew(Kel::socketTransportNew(sv[0], "unix:pair"), Side::initiator, opts);
    // The silent peer's hello, offering; it reads nothing after it.
    Kel::Ptr<Kel::NboAttrLog::Out> hello = Kel::NboAttrLog::Out::outNew();
    hello->helloIs(Kel::NboAttrLog::Wire::Role::acceptor, 0x22, "silent", 0,
                   Kel::NboAttrLog::Wire::Versions{1, 2}, Kel::NboAttrLog::Wire::Offer::sharedMemory);
    ASSERT_EQ(::write(sv[1], hello->data(), hello->committed()), static_cast<ssize_t>(hello->committed()));
    Kel::Connection::Options co;
    co.idSpace = 0x11;
    auto cc = Kel::Connection::connectionNew(client, co);
    Kel::ActivityConfig& loop = *Kel::ActivityConfig::current();
    auto const start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000 && cc->state() != Kel::Connection::State::closed; ++i) loop.runOnce(10);
    auto const took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(cc->state(), Kel::Connection::State::closed);
    EXPECT_TRUE(client->isSwitching());
    EXPECT_EQ(cc->reason(), "the peer offered shared memory and did not answer the switch within 200 ms");
    EXPECT_GE(took, std::chrono::milliseconds(190));
    ::close(sv[1]);
}

// A listener that lets another user in: shared memory is for one user's
// processes, so that peer stays on the socket (as root only: the peer is a
// child that becomes nobody).
TEST(ShmTransport, APeerOfAnotherUserStaysOnTheSocket) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    TempDir dir;
    std::string const home = dir / "nobody";
    ASSERT_EQ(::chmod(home.substr(0, home.rfind('/')).c_str(), 0711), 0); // nobody passes through
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    std::string const path = home + "/run/socket";
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The peer: nobody's listener, which takes root in and holds the
        // connection until it ends.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        try {
            Kel::UnixListenOptions o;
            o.allowAnyUid = true;
            auto l = Kel::unixListenerNew(path, o);
            char const one = 1;
            if (::write(ready[1], &one, 1) != 1) ::_exit(3);
            pollfd p{l->fd(), POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1) ::_exit(4);
            int const s = ::accept4(l->fd(), nullptr, nullptr, SOCK_CLOEXEC);
            char buf[256];
            for (int i = 0; i < 500 && ::read(s, buf, sizeof buf) > 0; ++i) {
            }
        } catch (...) {
            ::_exit(5);
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    pollfd p{ready[0], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    {
        auto client = Kel::shmConnect(path);
        for (int i = 0; i < 100 && !client->peerUid(); ++i) ::usleep(10000);
        EXPECT_EQ(client->offers(), 0u);
        EXPECT_EQ(client->declined(), "the peer runs as another user (uid 65534)");
        client->close();
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The bytes of an offering hello and of a switch are those that
// docs/wire-format.md works through.
TEST(ShmTransport, TheOfferAndTheSwitchAreTheBytesOfTheDocs) {
    Kel::Ptr<Kel::NboAttrLog::Out> out = Kel::NboAttrLog::Out::outNew();
    out->helloIs(Kel::NboAttrLog::Wire::Role::initiator, 0x11, "m", 0,
                 Kel::NboAttrLog::Wire::Versions{1, 2}, Kel::NboAttrLog::Wire::Offer::sharedMemory);
    WireFormatPage::Bytes const hello(out->data(), out->data() + out->committed());

    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Kel::ShmOptions o;
    o.ringBytes = 1 << 16;
    auto a = Kel::shmTransportNew(Kel::socketTransportNew(sv[0], "unix:pair"), Side::initiator, o);
    a->sharedIs();
    WireFormatPage::Bytes sw(32);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{sw.data(), sw.size()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t const r = ::recvmsg(sv[1], &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    ASSERT_GT(r, 0);
    sw.resize(static_cast<std::size_t>(r));
    cmsghdr* c = CMSG_FIRSTHDR(&mh);
    ASSERT_TRUE(c && c->cmsg_type == SCM_RIGHTS);
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    ::close(fd);
    ::close(sv[1]);

    for (auto const& [name, bytes] : {std::pair{"hello-offering", hello}, std::pair{"shm-switch", sw}}) {
        std::optional<WireFormatPage::Bytes> doc = WireFormatPage::dump(name);
        if (!doc) GTEST_SKIP() << "no docs/wire-format.md";
        EXPECT_EQ(*doc, bytes) << "docs/wire-format.md, dump " << name;
    }
}

// The scheme "shm:PATH" reads, listens and connects like "unix:PATH" with
// shared memory beside it.
TEST(ShmTransport, TheShmSchemeListensAndConnectsOnAUnixSocket) {
    TempDir dir;
    std::string const path = dir / "run/socket";
    Kel::Endpoint const e = Kel::endpoint("shm:" + path);
    EXPECT_EQ(e.scheme, "shm");
    EXPECT_EQ(e.path, Kel::String8(path));
    EXPECT_EQ(e.text(), Kel::String8("shm:" + path));
    EXPECT_EQ(thrownBy([] { Kel::endpoint("shm:"); }), "reason: no path after 'shm:'");
    auto l = Kel::endpointListen(e);
    EXPECT_EQ(l->description(), Kel::String8("shm:" + path));
    auto c = Kel::endpointConnect(e);
    auto* shm = dynamic_cast<ShmTransport*>(c.ptr());
    ASSERT_NE(shm, nullptr);
    EXPECT_EQ(shm->offers(), Kel::NboAttrLog::Wire::Offer::sharedMemory);
    auto s = acceptOne(*l);
    ASSERT_NE(dynamic_cast<ShmTransport*>(s.ptr()), nullptr);
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << "a Unix socket, where unix: clients find it too";
}

// --- the switch as outside input ------------------------------------------------------

// A hostile initiator on a raw socket: what it sends as its switch, and
// what the acceptor says.
struct BadSwitch {
    char const* name;
    std::function<int()> mapping; // the descriptor to send (-1: none)
    std::uint32_t ringBytes;
    std::uint8_t version;
    int copies; // how many times the descriptor goes with the message
    char const* reason;
    // What the mapping says the initiator sent on the socket before the
    // message (nothing was).
    std::uint64_t sentBefore = 0;
};

int memfdOf(std::size_t bytes, unsigned seals) {
    int fd = ::memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
    if (seals) {
        EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, seals), 0);
    }
    return fd;
}
constexpr unsigned allSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
constexpr std::size_t goodBytes = ShmTransport::controlBytes + 2 * 4096;
constexpr std::size_t bytesOfRings(std::size_t ring) { return ShmTransport::controlBytes + 2 * ring; }

class BadSwitches : public ::testing::TestWithParam<BadSwitch> {};

TEST_P(BadSwitches, AreRefusedWithTheReasonAndLeaveNoDescriptor) {
    int const before = openDescriptors();
    {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        auto b = Kel::shmTransportNew(Kel::socketTransportNew(sv[1], "unix:pair"), Side::acceptor);
        b->sharedIs();
        BadSwitch const& c = GetParam();
        std::uint8_t msg[16] = {'K', 'e', 'l', 'S', c.version, 0, 0, 0,
                                static_cast<std::uint8_t>(c.ringBytes >> 24), static_cast<std::uint8_t>(c.ringBytes >> 16),
                                static_cast<std::uint8_t>(c.ringBytes >> 8), static_cast<std::uint8_t>(c.ringBytes)};
        int fd = c.mapping ? c.mapping() : -1;
        if (c.sentBefore) {
            ASSERT_EQ(::pwrite(fd, &c.sentBefore, sizeof c.sentBefore, offsetof(ShmTransport::Control, sent)),
                      static_cast<ssize_t>(sizeof c.sentBefore));
        }
        int fds[2] = {fd, fd};
        iovec iov{msg, sizeof msg};
        alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        if (fd >= 0) {
            mh.msg_control = control;
            mh.msg_controllen = CMSG_SPACE(static_cast<std::size_t>(c.copies) * sizeof(int));
            cmsghdr* cm = CMSG_FIRSTHDR(&mh);
            cm->cmsg_level = SOL_SOCKET;
            cm->cmsg_type = SCM_RIGHTS;
            cm->cmsg_len = CMSG_LEN(static_cast<std::size_t>(c.copies) * sizeof(int));
            std::memcpy(CMSG_DATA(cm), fds, static_cast<std::size_t>(c.copies) * sizeof(int));
        }
        ASSERT_EQ(::sendmsg(sv[0], &mh, 0), 16);
        if (fd >= 0) {
            ::close(fd);
        }
        char buf[16];
        std::ptrdiff_t r = Transport::wouldBlock;
        for (int i = 0; i < 10 && r == Transport::wouldBlock; ++i) r = b->readSome(buf, sizeof buf);
        EXPECT_EQ(r, Transport::failed);
        EXPECT_NE(b->error().str().find(c.reason), std::string::npos) << b->error();
        EXPECT_FALSE(b->isShared());
        EXPECT_EQ(b->control(), nullptr) << "nothing of it is mapped";
        ::close(sv[0]);
    }
    EXPECT_EQ(openDescriptors(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadSwitches,
    ::testing::Values(
        BadSwitch{"unsealed", [] { return memfdOf(goodBytes, 0); }, 4096, 1, 1, "not sealed against resizing"},
        BadSwitch{"shrinkable", [] { return memfdOf(goodBytes, F_SEAL_GROW | F_SEAL_SEAL); }, 4096, 1, 1,
                  "not sealed against resizing"},
        BadSwitch{"shorterThanItsRings", [] { return memfdOf(goodBytes - 4096, allSeals); }, 4096, 1, 1,
                  "asks for shared-memory rings of 2048 bytes; this side takes a power of two from 4096"},
        BadSwitch{"shorterThanItsControlBlock", [] { return memfdOf(4000, allSeals); }, 4096, 1, 1,
                  "has 4000 bytes, not a control block of 4096 and two rings"},
        BadSwitch{"ringsOfTwoSizes", [] { return memfdOf(goodBytes + 1, allSeals); }, 4096, 1, 1,
                  "has 12289 bytes, not a control block of 4096 and two rings"},
        BadSwitch{"ringOtherThanItsMapping", [] { return memfdOf(bytesOfRings(8192), allSeals); }, 4096, 1, 1,
                  "names rings of 4096 bytes; its mapping holds rings of 8192"},
        BadSwitch{"countPastWhatCame", [] { return memfdOf(goodBytes, allSeals); }, 4096, 1, 1,
                  "is not where it says: it follows 20 bytes of the peer's, and this read brought bytes 0 to 16", 20},
        BadSwitch{"countFarPastWhatCame", [] { return memfdOf(goodBytes, allSeals); }, 4096, 1, 1,
                  "is not where it says: it follows 18446744073709551615 bytes", ~0ull},
        BadSwitch{"notAMemoryFile",
                  [] {
                      int p[2];
                      EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
                      ::close(p[1]);
                      return p[0];
                  },
                  4096, 1, 1, "not a memory file"},
        BadSwitch{"ringLargerThanThisSideTakes", [] { return memfdOf(bytesOfRings(1u << 20), allSeals); }, 1u << 20,
                  1, 1, "asks for shared-memory rings of 1048576 bytes; this side takes a power of two from 4096 to 262144"},
        BadSwitch{"ringNotAPowerOfTwo", [] { return memfdOf(bytesOfRings(5000), allSeals); }, 5000, 1, 1,
                  "asks for shared-memory rings of 5000 bytes"},
        BadSwitch{"anotherVersion", [] { return memfdOf(goodBytes, allSeals); }, 4096, 2, 1, "is malformed"},
        BadSwitch{"twoDescriptors", [] { return memfdOf(goodBytes, allSeals); }, 4096, 1, 2, "is malformed"}),
    [](::testing::TestParamInfo<BadSwitch> const& info) { return std::string(info.param.name); });

// --- wake-ups ----------------------------------------------------------------------------

// Two connections on one loop that serves both rings: barriers go back and
// forth, and neither side ever rings the other, for neither sleeps while
// bytes wait.
TEST(ShmTransport, AWakeUpOnlyWhenTheReaderSleeps) {
    TempDir dir;
    Pair p = pairNew(Kind::shm, dir);
    auto* a = dynamic_cast<ShmTransport*>(p.a.ptr());
    auto* b = dynamic_cast<ShmTransport*>(p.b.ptr());
    ASSERT_TRUE(a && b);
    Kel::ActivityConfig* loop = Kel::ActivityConfig::current();
    Kel::Connection::Options ao, bo;
    ao.idSpace = 0x11;
    bo.idSpace = 0x22;
    bo.role = Kel::NboAttrLog::Wire::Role::acceptor;
    auto ca = Kel::Connection::connectionNew(p.a, ao);
    auto cb = Kel::Connection::connectionNew(p.b, bo);
    for (int i = 0; i < 500 && !(ca->isLive() && cb->isLive() && a->isShared() && b->isShared()); ++i)
        loop->runOnce(2);
    ASSERT_TRUE(ca->isLive() && cb->isLive() && a->isShared() && b->isShared());
    std::uint64_t const wakes = a->wakeUps() + b->wakeUps();
    std::uint64_t last = 0;
    for (int i = 0; i < 2000; ++i) {
        last = ca->barrierIs();
        while (ca->barrierAcked() != last) loop->runOnce(0);
    }
    EXPECT_EQ(a->wakeUps() + b->wakeUps(), wakes) << "no doorbell while the loop is awake";
    // A loop that goes to sleep arms both rings first.
    loop->runOnce(1);
    EXPECT_GT(a->sleeps() + b->sleeps(), 0u);
    ca->close("done");
    cb->close("done");
}

} // namespace
