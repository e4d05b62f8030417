// Mutual TLS over TCP: a mirror over TLS on loopback equals its source, also
// with every record split at every byte; peers without an acceptable
// certificate (none, another CA's, an expired one, one for another address)
// are refused with a reason that says so and nothing is mounted; peers that
// do not speak TLS are refused, not waited for; beyond loopback only TLS
// listens; a private key that others may read is refused, and no key byte
// reaches an error text. The certificates are made here, at start-up.
#include "qor/SocketLinkFixture.h"
#include "tls/TlsCertificates.h"
#include "tls/LocalAddress.h"

#include <Kel/Activity>
#include <Kel/Connection>
#include <Kel/Exception>
#include <Kel/TlsTransport>
#include <Kel/Transport>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace SocketLink;
using ::testing::HasSubstr;
using ::testing::Not;

// --- certificates ------------------------------------------------------------------------

// Two CAs, and what they issued, made once for the suite.
TlsTest::Pki& pki() {
    static std::unique_ptr<TlsTest::Pki> p = [] {
        auto k = std::make_unique<TlsTest::Pki>();
        k->caIs("ca");
        k->caIs("otherCa");
        std::string const local = "IP:127.0.0.1,IP:::1,DNS:localhost";
        k->certIs("server", "ca", local);
        k->certIs("client", "ca", "");
        k->certIs("clientOfOtherCa", "otherCa", "");
        k->certIs("clientExpired", "ca", "", -7200, -3600);
        k->certIs("serverOfOtherCa", "otherCa", local);
        k->certIs("serverExpired", "ca", local, -7200, -3600);
        k->certIs("serverForAnotherAddress", "ca", "IP:10.9.9.9,DNS:elsewhere.example");
        return k;
    }();
    return *p;
}

// The options of a side with certificate name (none when empty) that
// trusts the CA named ca.
Kel::TlsOptions tlsOptions(std::string const& name, std::string const& ca = "ca") {
    Kel::TlsOptions o;
    if (!name.empty()) {
        o.certificateFile = pki().files(name).cert;
        o.keyFile = pki().files(name).key;
    }
    o.caFile = pki().files(ca).cert;
    return o;
}

std::string thrownBy(std::function<void()> const& f) {
    try {
        f();
    } catch (std::exception const& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// --- a source and a mirror over TLS ------------------------------------------------------

// The link's source serves on a TLS listener; the mirror connects to it.
class TlsLink {
public:
    ~TlsLink() {
        if (listener) listener->close();
    }

    void listen(Kel::TlsOptions const& server, std::string const& host = "127.0.0.1") {
        listener = Kel::tlsListenerNew(host, 0, server);
    }

    // Connects the mirror to host (the listener's port) with client, the
    // source's end accepted; chunk > 0 splits every write of both ends.
    void connect(Kel::TlsOptions const& client, std::string const& host = "127.0.0.1",
                 std::size_t chunk = 0) {
        connectWith(Kel::tlsConnect(host, Kel::listenerPort(*listener), client), chunk);
    }

    void connectWith(Ptr<Kel::Transport> const& mirrorEnd, std::size_t chunk = 0) {
        Ptr<Kel::Transport> sourceEnd = acceptOne(*listener);
        if (chunk) {
            sourceEnd->maxWriteChunkIs(chunk);
            mirrorEnd->maxWriteChunkIs(chunk);
        }
        attach(sourceEnd, mirrorEnd);
    }

    // TLS over TCP ends whose encrypted bytes a fault plan splits into
    // chunks of cipherChunk bytes, both ways.
    void connectSplittingRecords(Kel::TlsOptions const& server, Kel::TlsOptions const& client,
                                 std::size_t cipherChunk) {
        listener = Kel::tcpListenerNew("127.0.0.1", 0);
        Kel::FaultPlan plan;
        plan.writeChunk = cipherChunk;
        using Side = Kel::TlsContext::Side;
        Ptr<Kel::Transport> mirrorEnd = Kel::tlsTransportNew(
            Kel::faultTransportNew(Kel::tcpConnect("127.0.0.1", Kel::listenerPort(*listener)), plan),
            Kel::TlsContext::tlsContextNew(Side::client, client), "127.0.0.1");
        Ptr<Kel::Transport> sourceEnd =
            Kel::tlsTransportNew(Kel::faultTransportNew(acceptOne(*listener), plan),
                                 Kel::TlsContext::tlsContextNew(Side::server, server));
        attach(sourceEnd, mirrorEnd);
    }

    void attach(Ptr<Kel::Transport> const& sourceEnd, Ptr<Kel::Transport> const& mirrorEnd) {
        link.sourceConn = Kel::Connection::connectionNew(sourceEnd, link.connectionOptions(true));
        link.mirrorConn = Kel::Connection::connectionNew(mirrorEnd, link.connectionOptions(false));
        link.source->connectionIs(link.sourceConn);
        link.mirror->connectionIs(link.mirrorConn);
    }

    static Ptr<Kel::Transport> acceptOne(Kel::Listener& l) {
        for (int i = 0; i < 500; ++i) {
            if (Ptr<Kel::Transport> t = l.accept()) return t;
            pollfd p{l.fd(), POLLIN, 0};
            ::poll(&p, 1, 10);
        }
        throw std::runtime_error("the listener accepted nothing");
    }

    bool bothEnded() {
        auto ended = [](Ptr<Kel::Connection> const& c) {
            return c->state() == Kel::Connection::State::closed ||
                   c->state() == Kel::Connection::State::refused;
        };
        return link.run([&] { return ended(link.sourceConn) && ended(link.mirrorConn); });
    }

    // Nothing of the source reached the mirror.
    bool nothingMounted() const {
        return link.mirror->state() != Kel::Mount::State::live && link.mirrorDir->entries().empty();
    }

    Link link;
    Ptr<Kel::Listener> listener;
};

// Every attribute of the chip's configuration and status, as text.
#define TLS_DUMP_value(attr) os << #attr << "=" << +e.attr() << ";";
#define TLS_DUMP_counter(attr) TLS_DUMP_value(attr)
#define TLS_DUMP_reference(attr)                                                                   \
    os << #attr << "=" << (e.attr() ? e.attr()->name().string().str() : "null") << ";";
#define TLS_DUMP_ctorRef(attr) TLS_DUMP_reference(attr)
#define TLS_DUMP_constant(attr)
#define TLS_DUMP(attr, Cap, id, kind, T, def) TLS_DUMP_##kind(attr)

std::string dump(Q::QorConfig const& e) {
    std::ostringstream os;
    HWQOR_QOR_CONFIG_ATTRS(TLS_DUMP)
    return os.str();
}
std::string dump(Q::QorStatus const& e) {
    std::ostringstream os;
    HWQOR_QOR_STATUS_ATTRS(TLS_DUMP)
    return os.str();
}

struct ChunkCase {
    std::string name;
    std::size_t chunk;       // plain bytes per write; 0: writes whole
    std::size_t cipherChunk; // encrypted bytes per write below TLS; 0: as TLS makes them
};
void PrintTo(ChunkCase const& c, std::ostream* os) { *os << c.name; }

class TlsMirror : public ::testing::TestWithParam<ChunkCase> {};

// Changes before the connection come with the replay, changes after it
// stream; the mirror ends equal to the source either way.
TEST_P(TlsMirror, EqualsTheSourceOverMutualTlsOnLoopback) {
    TlsLink t;
    Chip& chip = t.link.chip;
    chip.cfg->rngBytesIs(7);
    chip.cfg->resetIs(chip.gpoA);
    chip.st->cmdSuccessIs(11);
    if (GetParam().cipherChunk) {
        t.connectSplittingRecords(tlsOptions("server"), tlsOptions("client"), GetParam().cipherChunk);
    } else {
        t.listen(tlsOptions("server"));
        t.connect(tlsOptions("client"), "127.0.0.1", GetParam().chunk);
    }
    ASSERT_TRUE(t.link.runUntilLive()) << t.link.mirrorConn->reason().str();

    if (!GetParam().cipherChunk) {
        auto port = std::to_string(Kel::listenerPort(*t.listener));
        EXPECT_EQ(t.listener->description().str(), "tls:127.0.0.1:" + port);
        EXPECT_THAT(t.link.mirrorConn->transport()->description().str(),
                    HasSubstr("tls:127.0.0.1:" + port));
        EXPECT_THAT(t.link.sourceConn->transport()->description().str(),
                    HasSubstr("tls:127.0.0.1:" + port + " from 127.0.0.1:"));
    }

    for (unsigned i = 0; i < 50; ++i) chip.cfg->maxResponseSizeIs(1000 + i);
    chip.cfg->resetWaitIs(1.25);
    chip.cfg->resetPinConfigIs(chip.pinB);
    chip.cfg->hasBoardMacIs(true);
    chip.st->checksCompleteIs(true);
    chip.st->totalChipResetsIs(3);
    ASSERT_TRUE(t.link.settle());

    auto cfg = t.link.replica<Q::QorConfig>("chip0");
    auto st = t.link.replica<Q::QorStatus>("chip0-status");
    ASSERT_TRUE(cfg && st);
    EXPECT_EQ(dump(*cfg), dump(*chip.cfg));
    EXPECT_EQ(dump(*st), dump(*chip.st));
    EXPECT_EQ(cfg->maxResponseSize(), 1049u);
    EXPECT_TRUE(t.link.sourceLocalErrors.empty() && t.link.mirrorLocalErrors.empty());
}

INSTANTIATE_TEST_SUITE_P(Writes, TlsMirror,
                         ::testing::Values(ChunkCase{"Whole", 0, 0}, ChunkCase{"EveryByteAlone", 1, 0},
                                           ChunkCase{"FiveBytesAtATime", 5, 0},
                                           ChunkCase{"EncryptedBytesOneAtATime", 0, 1},
                                           ChunkCase{"EncryptedBytesSevenAtATime", 0, 7}),
                         [](auto const& info) { return info.param.name; });

// --- refused peers -----------------------------------------------------------------------

struct RefusalCase {
    std::string name;
    std::string serverCert;
    std::string serverCa;
    std::string clientCert; // empty: none
    std::string clientCa;
    std::string sourceReason; // what the source's connection says
    std::string mirrorReason; // and the mirror's
};
void PrintTo(RefusalCase const& c, std::ostream* os) { *os << c.name; }

class TlsRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(TlsRefusal, EndsBothSidesWithTheReasonAndMountsNothing) {
    RefusalCase const& c = GetParam();
    TlsLink t;
    t.listen(tlsOptions(c.serverCert, c.serverCa));
    t.connect(tlsOptions(c.clientCert, c.clientCa));
    ASSERT_TRUE(t.bothEnded()) << "source: " << t.link.sourceConn->reason().str()
                               << "; mirror: " << t.link.mirrorConn->reason().str();
    EXPECT_THAT(t.link.sourceConn->reason().str(), HasSubstr("TLS handshake failed: " + c.sourceReason));
    EXPECT_THAT(t.link.mirrorConn->reason().str(), HasSubstr("TLS handshake failed: " + c.mirrorReason));
    EXPECT_TRUE(t.nothingMounted());
    EXPECT_EQ(t.link.source->state(), Kel::Mount::State::idle);
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsRefusal,
    ::testing::Values(
        RefusalCase{"ClientWithoutCertificate", "server", "ca", "", "ca",
                    "the client sent no certificate",
                    "the server requires a certificate and this side sent none"},
        RefusalCase{"ClientOfAnotherCa", "server", "ca", "clientOfOtherCa", "ca",
                    "the client's certificate is refused: unable to get local issuer certificate (not "
                    "issued by a CA of the CA file)",
                    "the server does not know the CA of this side's certificate"},
        RefusalCase{"ClientExpired", "server", "ca", "clientExpired", "ca",
                    "the client's certificate is refused: certificate has expired",
                    "the server says this side's certificate has expired"},
        RefusalCase{"ServerOfAnotherCa", "serverOfOtherCa", "ca", "client", "ca",
                    "the client does not know the CA of this side's certificate",
                    "the server's certificate is refused: unable to get local issuer certificate (not "
                    "issued by a CA of the CA file)"},
        RefusalCase{"ServerExpired", "serverExpired", "ca", "client", "ca",
                    "the client says this side's certificate has expired",
                    "the server's certificate is refused: certificate has expired"},
        RefusalCase{"ServerForAnotherAddress", "serverForAnotherAddress", "ca", "client", "ca",
                    "the client refused this side's certificate",
                    "the server's certificate is refused: IP address mismatch (expected 127.0.0.1)"}),
    [](auto const& info) { return info.param.name; });

// A peer that speaks plain TCP to a TLS one, either way round, is refused
// at once: neither side waits for the other.
TEST(TlsPlainPeer, APlainClientOfATlsServerIsRefused) {
    TlsLink t;
    t.listen(tlsOptions("server"));
    t.connectWith(Kel::tcpConnect("127.0.0.1", Kel::listenerPort(*t.listener)));
    ASSERT_TRUE(t.bothEnded()) << t.link.sourceConn->reason().str();
    EXPECT_THAT(t.link.sourceConn->reason().str(), HasSubstr("TLS handshake failed"));
    EXPECT_TRUE(t.nothingMounted());
}

TEST(TlsPlainPeer, ATlsClientOfAPlainServerIsRefused) {
    Link link;
    Ptr<Kel::Listener> plain = Kel::tcpListenerNew("127.0.0.1", 0);
    Ptr<Kel::Transport> mirrorEnd =
        Kel::tlsConnect("127.0.0.1", Kel::listenerPort(*plain), tlsOptions("client"));
    link.sourceConn =
        Kel::Connection::connectionNew(TlsLink::acceptOne(*plain), link.connectionOptions(true));
    link.mirrorConn = Kel::Connection::connectionNew(mirrorEnd, link.connectionOptions(false));
    link.source->connectionIs(link.sourceConn);
    link.mirror->connectionIs(link.mirrorConn);
    ASSERT_TRUE(link.run([&] { return !link.mirrorConn->isLive() && link.mirrorConn->state() !=
                                                                     Kel::Connection::State::handshaking; }));
    EXPECT_THAT(link.mirrorConn->reason().str(), HasSubstr("TLS handshake failed"));
    EXPECT_TRUE(link.mirrorDir->entries().empty());
    plain->close();
}

// A peer that connects and says nothing holds a TLS server's connection
// only until the heartbeat time-out.
TEST(TlsPlainPeer, ASilentPeerIsClosedByTheHeartbeatTimeOut) {
    Ptr<Kel::Listener> l = Kel::tlsListenerNew("127.0.0.1", 0, tlsOptions("server"));
    Ptr<Kel::Transport> silent = Kel::tcpConnect("127.0.0.1", Kel::listenerPort(*l));
    Kel::Connection::Options o;
    o.role = Kel::NboAttrLog::Wire::Role::acceptor;
    o.heartbeatTimeout = 200ms;
    Ptr<Kel::Connection> c = Kel::Connection::connectionNew(TlsLink::acceptOne(*l), o);
    ASSERT_TRUE(runUntil([&] { return !c->isLive() && c->state() != Kel::Connection::State::handshaking; },
                         {Kel::ActivityConfig::current()}));
    EXPECT_THAT(c->reason().str(), HasSubstr("heartbeat time-out"));
    silent->close();
}

// --- where TLS is needed -----------------------------------------------------------------

using TlsTest::nonLoopbackAddress;

TEST(TlsBeyondLoopback, PlainTcpIsRefusedThereAndTlsServesAnyAddress) {
    for (std::string host : {"0.0.0.0", "::", "10.1.2.3"})
        EXPECT_THAT(thrownBy([&] { Kel::tcpListenerNew(host, 0); }), HasSubstr("is not a loopback address"))
            << host;

    // The wildcard address over TLS, reached through loopback.
    {
        TlsLink t;
        t.listen(tlsOptions("server"), "0.0.0.0");
        t.connect(tlsOptions("client"), "127.0.0.1");
        ASSERT_TRUE(t.link.runUntilLive()) << t.link.mirrorConn->reason().str();
    }

    std::string const address = nonLoopbackAddress();
    if (address.empty()) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
    EXPECT_THAT(thrownBy([&] { Kel::tcpListenerNew(address, 0); }), HasSubstr("is not a loopback address"));
    TlsLink t;
    t.listen(tlsOptions("server"), address);
    // The server's certificate names localhost, not this address: the
    // client is told which name to expect.
    Kel::TlsOptions client = tlsOptions("client");
    client.serverName = "localhost";
    t.connect(client, address);
    ASSERT_TRUE(t.link.runUntilLive()) << t.link.mirrorConn->reason().str();
    t.link.chip.cfg->rngBytesIs(99);
    ASSERT_TRUE(t.link.settle());
    EXPECT_EQ(t.link.replica<Q::QorConfig>("chip0")->rngBytes(), 99u);
}

// --- the key file ------------------------------------------------------------------------

std::string copyWithMode(std::string const& from, std::string const& to, mode_t mode) {
    {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
    }
    if (::chmod(to.c_str(), mode) != 0) throw std::runtime_error("chmod failed");
    return to;
}

struct ModeCase {
    std::string name;
    mode_t mode;
    bool accepted;
};
void PrintTo(ModeCase const& c, std::ostream* os) { *os << c.name; }

class TlsKeyMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(TlsKeyMode, OnlyAKeyItsOwnerAloneMayReadIsAccepted) {
    ModeCase const& c = GetParam();
    Kel::TlsOptions o = tlsOptions("server");
    o.keyFile = copyWithMode(o.keyFile.str(), pki().dir() + "/mode-" + c.name + ".key", c.mode);
    for (auto side : {Kel::TlsContext::Side::server, Kel::TlsContext::Side::client}) {
        std::string what = thrownBy([&] { Kel::TlsContext::tlsContextNew(side, o); });
        if (c.accepted) {
            EXPECT_EQ(what, "(nothing thrown)");
        } else {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
            EXPECT_THAT(what, HasSubstr("the private key file " + o.keyFile.str() + " has mode " + mode));
            EXPECT_THAT(what, HasSubstr("chmod 600"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, TlsKeyMode,
                         ::testing::Values(ModeCase{"OwnerReadWrite", 0600, true},
                                           ModeCase{"OwnerRead", 0400, true},
                                           ModeCase{"GroupRead", 0640, false},
                                           ModeCase{"OthersRead", 0604, false},
                                           ModeCase{"EveryoneRead", 0644, false},
                                           ModeCase{"GroupWrite", 0620, false}),
                         [](auto const& info) { return info.param.name; });

// A key file's bytes never reach an error text, whatever is wrong with it.
TEST(TlsKeyFile, ItsContentsStayOutOfEveryErrorText) {
    std::string const secret = "c2VjcmV0LWtleS1tYXRlcmlhbC1kby1ub3Qtc2hvdw";
    std::string const bad = pki().dir() + "/garbled.key";
    {
        std::ofstream out(bad);
        out << "-----BEGIN PRIVATE KEY-----\n" << secret << "\n-----END PRIVATE KEY-----\n";
    }
    ::chmod(bad.c_str(), 0600);
    std::string const loose = copyWithMode(bad, pki().dir() + "/garbled-loose.key", 0644);
    Kel::TlsOptions o = tlsOptions("server");
    struct Case {
        std::string keyFile;
        std::string says;
    };
    for (Case const& c : {Case{bad, "holds no usable PEM private key"}, Case{loose, "has mode 0644"},
                          Case{pki().files("client").key, "does not belong to the certificate"},
                          Case{pki().dir() + "/missing.key", "cannot open the private key file"}}) {
        o.keyFile = c.keyFile;
        std::string what = thrownBy([&] { Kel::TlsContext::tlsContextNew(Kel::TlsContext::Side::server, o); });
        EXPECT_THAT(what, HasSubstr(c.says)) << c.keyFile;
        EXPECT_THAT(what, Not(HasSubstr(secret.substr(0, 12))));
        EXPECT_THAT(what, Not(HasSubstr("BEGIN")));
    }
}

// --- the transport alone -----------------------------------------------------------------

struct StreamCase {
    std::string name;
    std::size_t readPerWakeup; // the reader reads this much once per readiness
};
void PrintTo(StreamCase const& c, std::ostream* os) { *os << c.name; }

class TlsStream : public ::testing::TestWithParam<StreamCase> {};

// A writer that writes only when its descriptor is ready and a reader that
// reads little per readiness move more than the socket holds: the
// descriptors wake both for what TLS holds back (bytes the socket did not
// take yet, plain bytes already decrypted) and every byte arrives in order;
// idle again, neither descriptor stays ready.
TEST_P(TlsStream, EveryByteArrivesWhenBothSidesActOnlyOnReadiness) {
    // A socket pair with small buffers: the socket turns the writer away
    // long before the end.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    int small = 8192;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto server = Kel::TlsContext::tlsContextNew(Kel::TlsContext::Side::server, tlsOptions("server"));
    auto client = Kel::TlsContext::tlsContextNew(Kel::TlsContext::Side::client, tlsOptions("client"));
    Ptr<Kel::Transport> writer =
        Kel::tlsTransportNew(Kel::socketTransportNew(fds[0], "socketpair:writer"), client, "localhost");
    Ptr<Kel::Transport> reader =
        Kel::tlsTransportNew(Kel::socketTransportNew(fds[1], "socketpair:reader"), server);
    EXPECT_FALSE(writer->waitsForWritable());
    EXPECT_EQ(writer->description().str(), "tls:socketpair:writer");

    std::vector<std::uint8_t> data(3 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 13));
    std::vector<std::uint8_t> got;
    std::size_t sent = 0;
    std::string failure;
    auto* loop = Kel::ActivityConfig::current();
    auto write = [&] {
        while (sent < data.size()) {
            std::ptrdiff_t n = writer->writeSome(data.data() + sent, data.size() - sent);
            if (n < 0) failure = "write: " + writer->error().str();
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    };
    int wakeups = 0;
    loop->fdReactorIs(writer->fd(), POLLIN, [&](int, short) {
        ++wakeups;
        std::uint8_t none[16];
        std::ptrdiff_t r = writer->readSome(none, sizeof none);
        if (r != Kel::Transport::wouldBlock) failure = "the writer read " + std::to_string(r);
        write();
    });
    loop->fdReactorIs(reader->fd(), POLLIN, [&](int, short) {
        ++wakeups;
        std::vector<std::uint8_t> buf(GetParam().readPerWakeup);
        std::ptrdiff_t r = reader->readSome(buf.data(), buf.size());
        if (r > 0) got.insert(got.end(), buf.begin(), buf.begin() + r);
        else if (r != Kel::Transport::wouldBlock) failure = "read: " + reader->error().str();
        reader->writeSome(nullptr, 0);
    });
    write();
    bool done = runUntil([&] { return got.size() >= data.size() || !failure.empty(); }, {loop}, 20s);
    // Idle now: neither descriptor stays ready (no busy loop).
    wakeups = 0;
    for (int i = 0; i < 20; ++i) loop->runOnce(5);
    int const idleWakeups = wakeups;
    loop->fdReactorDel(writer->fd());
    loop->fdReactorDel(reader->fd());
    ASSERT_TRUE(done) << "sent " << sent << ", received " << got.size();
    ASSERT_EQ(failure, "");
    EXPECT_TRUE(got == data);
    EXPECT_EQ(writer->bytesWritten(), data.size());
    EXPECT_EQ(reader->bytesRead(), data.size());
    EXPECT_EQ(idleWakeups, 0);

    // The writer's close_notify is an orderly end for the reader.
    writer->close();
    std::uint8_t b[64];
    std::ptrdiff_t r = Kel::Transport::wouldBlock;
    for (int i = 0; i < 500 && r == Kel::Transport::wouldBlock; ++i) {
        pollfd p{reader->fd(), POLLIN, 0};
        ::poll(&p, 1, 10);
        r = reader->readSome(b, sizeof b);
    }
    EXPECT_EQ(r, Kel::Transport::endOfStream);
}

INSTANTIATE_TEST_SUITE_P(Reads, TlsStream,
                         ::testing::Values(StreamCase{"ThousandBytesPerWakeup", 1000},
                                           StreamCase{"WholeRecordsPerWakeup", 64 << 10}),
                         [](auto const& info) { return info.param.name; });

} // namespace
