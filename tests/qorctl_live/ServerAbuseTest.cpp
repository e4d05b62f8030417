// qorctl serve against peers that would take it over: senders that never
// read what they are answered keep the server within a peer's bound, and
// are closed with the reason once their output time-out passes; the limits
// over all connections (connections per user and in all, entities the
// peers make, bytes buffered) refuse the peer that would pass them, with
// the reason, while the others are served.
#include "LiveServe.h"
#include "Swarm.h"
#include "access/CraftedCases.h"
#include "access/RawPeer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Kel::EntityId;
using Kel::String8;
using Kel::NboAttrLog::MsgHeader;
using Kel::NboAttrLog::Out;
using LiveServe::qorctl;
using LiveServe::Server;
using LiveServe::TempDir;
using Role = Kel::NboAttrLog::Wire::Role;

// What the server's record of chip0's rngBytes is (QorConfig, attribute 262).
constexpr Kel::AttributeId rngBytesId = 262;

// A serve on a socket of its own directory.
struct Serve {
    TempDir dir;
    std::unique_ptr<Server> server;
    std::string target, path;

    explicit Serve(std::vector<std::string> args) {
        path = dir / "socket";
        args.insert(args.begin(), {"--socket", path});
        server = std::make_unique<Server>(args, dir.path());
        if (auto t = server->listening()) target = *t;
    }
    bool running() const { return ::waitpid(server->pid(), nullptr, WNOHANG) == 0; }
    bool says(std::string const& text) const { return server->errorText().find(text) != std::string::npos; }
    // A peer that has said hello and been sent the model.
    std::unique_ptr<RawPeer::Peer> peer(std::uint32_t n) const {
        auto p = std::make_unique<RawPeer::Peer>(path);
        p->hello(Role::initiator, Kel::processIdSpace() + 1 + n);
        RawPeer::runUntil([&] { return !p->idOf("chip0").isNull() || p->closed(); }, p.get());
        return p;
    }
    // qorctl get of chip0's rngBytes: an honest client.
    LiveServe::Result get() const {
        return qorctl({"get", "--connect", target, "/cell0/qorConfig/chip0", "rngBytes"});
    }
};

struct Sender {
    char const* name;
    // Appends a batch of its records to out (chip: chip0's id).
    void (*batch)(Out& out, EntityId chip, std::uint64_t& n);
};
void PrintTo(Sender const& s, std::ostream* os) { *os << s.name; }

void scalarWrites(Out& out, EntityId entity, std::uint64_t& n) {
    MsgHeader h;
    h.entityId = entity;
    h.attrId = rngBytesId;
    h.payloadLength = 4;
    for (int i = 0; i < 4096; ++i) out.scalarRecordIs(h, static_cast<unsigned>(64 + (n++ % 8) * 64));
}

class NeverReading : public ::testing::TestWithParam<Sender> {};

// The sender writes as fast as the server takes it and reads nothing: the
// server grows by no more than one peer's bound (its output buffer of 1 MiB
// and a read's worth of input) while it serves an honest client, then
// closes the sender for its time-out, and says why.
TEST_P(NeverReading, SenderKeepsTheServerWithinItsBoundAndIsClosed) {
    Serve s({"--output-timeout", "2"});
    ASSERT_FALSE(s.target.empty()) << s.server->errorText();
    auto peer = s.peer(0);
    EntityId const chip = peer->idOf("chip0");
    ASSERT_FALSE(chip.isNull());

    Swarm::Memory const before = Swarm::memoryOf(s.server->pid());
    std::uint64_t peakKb = before.rssKb, sent = 0, n = 0;
    std::unique_ptr<LiveServe::Background> honest;
    bool gone = false;
    auto const start = std::chrono::steady_clock::now();
    auto next = start;
    while (std::chrono::steady_clock::now() - start < 15s) {
        if (peer->out().committed() < (64 << 10)) GetParam().batch(peer->out(), chip, n);
        std::size_t const waiting = peer->out().committed();
        if (!peer->sendSome()) {
            gone = true;
            break;
        }
        sent += waiting - peer->out().committed();
        if (std::chrono::steady_clock::now() >= next) {
            next += 50ms;
            peakKb = std::max(peakKb, Swarm::memoryOf(s.server->pid()).rssKb);
            // Half a second in, an honest client asks for a value.
            if (!honest && std::chrono::steady_clock::now() - start > 500ms)
                honest = std::make_unique<LiveServe::Background>(
                    std::vector<std::string>{"get", "--connect", s.target, "/cell0/qorConfig/chip0", "rngBytes"},
                    s.dir.path());
        }
        if (peer->out().committed() >= (64 << 10)) std::this_thread::sleep_for(1ms);
    }
    double const took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::uint64_t const grewKb = peakKb - before.rssKb;
    std::printf("[ never reading ] %s: %llu bytes sent in %.1f s until the server closed it; the server "
                "grew by %llu kB at most\n",
                GetParam().name, static_cast<unsigned long long>(sent), took,
                static_cast<unsigned long long>(grewKb));
    EXPECT_TRUE(gone) << "the server never closed the sender";
    // The bound of one peer: 1 MiB of output, 256 KiB of input and a record.
    if (Swarm::memoryIsTheProgram) {
        EXPECT_LT(grewKb, 6u * 1024) << "beyond one peer's bound";
    }
    EXPECT_TRUE(s.running()) << s.server->errorText();
    ASSERT_TRUE(honest);
    EXPECT_EQ(honest->wait(10s), 0) << honest->errorText();
    EXPECT_EQ(honest->line(), "64") << "served meanwhile, the model unchanged";
    // serve says so right after the close the sender saw.
    auto const said = std::chrono::steady_clock::now() + 5s;
    while (!s.says("output time-out") && std::chrono::steady_clock::now() < said)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(s.says("output time-out: the peer has not read its output for 2000 ms"))
        << s.server->errorText();
    EXPECT_EQ(s.get().status, 0) << "and after";
}

INSTANTIATE_TEST_SUITE_P(
    Senders, NeverReading,
    ::testing::Values(
        // 9-byte writes for an entity the server does not know: each answered by an error.
        Sender{"WritesOfUnknownEntities",
               [](Out& out, EntityId, std::uint64_t& n) { scalarWrites(out, EntityId(0x4321, 0x77770001), n); }},
        // Writes of a chip the read-only server refuses: each answered by
        // the refusal and the chip's value.
        Sender{"RefusedWritesOfAChip", [](Out& out, EntityId chip, std::uint64_t& n) { scalarWrites(out, chip, n); }},
        // Barriers: each answered.
        Sender{"Barriers",
               [](Out& out, EntityId, std::uint64_t& n) {
                   for (int i = 0; i < 4096; ++i) out.barrierIs(++n);
               }}),
    [](::testing::TestParamInfo<Sender> const& i) { return std::string(i.param.name); });

// --- limits over all connections -------------------------------------------------

// The refusal a client was sent, empty if none.
std::string refusalOf(RawPeer::Peer const& p) {
    for (RawPeer::Got const& g : p.got()) {
        if (g.framework && g.kind == Kel::NboAttrLog::Wire::Kind::refusal) return g.text;
    }
    return {};
}

struct ConnectionLimit {
    char const* name;
    std::vector<std::string> args;
    char const* refusal;
};
void PrintTo(ConnectionLimit const& l, std::ostream* os) { *os << l.name; }

class ServeConnectionLimit : public ::testing::TestWithParam<ConnectionLimit> {};

// Two clients are served; a third is refused with the reason (and serve
// says so once); once one of the two goes, a client is served again.
TEST_P(ServeConnectionLimit, RefusesTheClientPastItWithTheReason) {
    Serve s(GetParam().args);
    ASSERT_FALSE(s.target.empty()) << s.server->errorText();
    Swarm::Swarm two([path = s.path] { return Kel::unixConnect(Kel::String8(path)); });
    two.add(2);
    ASSERT_TRUE(two.runUntil([&] { return two.synced() == 2; }, 10s));

    auto third = s.get();
    EXPECT_EQ(third.status, 1);
    EXPECT_NE(third.err.find("refused the connection"), std::string::npos) << third.err;
    EXPECT_NE(third.err.find(GetParam().refusal), std::string::npos) << third.err;
    EXPECT_EQ(s.get().status, 1) << "still";
    EXPECT_TRUE(s.says("refusing peers: ") && s.says(GetParam().refusal)) << s.server->errorText();
    EXPECT_EQ(two.synced(), 2u) << "the two are served on";

    two.close(0, 1);
    two.runFor(200ms);
    auto again = s.get();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "64\n");
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ServeConnectionLimit,
    ::testing::Values(
        ConnectionLimit{"PerUser", {"--max-per-uid", "2"},
                        "connections to the server, its limit"},
        ConnectionLimit{"InAll", {"--max-clients", "2"}, "the server has 2 connections, its limit"}),
    [](::testing::TestParamInfo<ConnectionLimit> const& i) { return std::string(i.param.name); });

// Entities the peers make count over all their connections: past the
// limit an announcement is refused, whoever sends it; those the peers hold
// go with their connection, and a mirror that makes none is served.
TEST(ServeLimits, EntitiesThePeersMakeAreBoundedOverAllConnections) {
    Serve s({"--max-peer-entities", "5"});
    ASSERT_FALSE(s.target.empty()) << s.server->errorText();
    auto announce = [](RawPeer::Peer& p, int first, int n) {
        std::size_t const mark = p.got().size();
        for (int i = first; i < first + n; ++i)
            CraftedCases::announcement(p.out(), "Fru::Gpo", ("gpo" + std::to_string(i)).c_str(),
                                       EntityId(0x6600, static_cast<std::uint32_t>(2 * i + 2)), [](Out&) {});
        std::uint64_t const seq = p.barrier();
        RawPeer::runUntil([&] { return p.acked(seq) || p.closed(); }, &p);
        std::vector<std::string> errors;
        for (RawPeer::Got const& g : p.errorsSince(mark)) errors.push_back(g.text);
        return errors;
    };
    auto a = s.peer(1);
    auto b = s.peer(2);
    EXPECT_TRUE(announce(*a, 0, 3).empty());
    std::vector<std::string> refused = announce(*b, 3, 3);
    ASSERT_EQ(refused.size(), 1u) << "the sixth of all";
    EXPECT_NE(refused[0].find("too many entities from the peers of this server (its limit is 5)"), std::string::npos)
        << refused[0];
    EXPECT_EQ(announce(*a, 6, 1).size(), 1u) << "the limit is over all connections";
    EXPECT_EQ(s.get().status, 0) << "a mirror that makes none is served";
    EXPECT_FALSE(a->closed());
    EXPECT_FALSE(b->closed());

    // What a held goes with its connection.
    a.reset();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(announce(*b, 7, 3).empty());
    EXPECT_EQ(announce(*b, 10, 1).size(), 1u);
}

// Peers that each declare a record of 1 MiB and send all of it but its
// last byte: past the limit on the bytes held for all the connections the
// peer that would pass it is refused with the reason, the server stays
// within the limit, and a client is served.
TEST(ServeLimits, BytesHeldForAllConnectionsAreBounded) {
    constexpr std::size_t limit = 4 << 20;
    Serve s({"--max-buffered", std::to_string(limit)});
    ASSERT_FALSE(s.target.empty()) << s.server->errorText();
    Swarm::Memory const before = Swarm::memoryOf(s.server->pid());
    std::vector<std::unique_ptr<RawPeer::Peer>> peers;
    std::vector<std::string> refusals;
    std::uint64_t peakKb = before.rssKb;
    for (std::uint32_t i = 0; i < 8; ++i) {
        int const fd = RawPeer::unixSocketConnect(s.path);
        ASSERT_GE(fd, 0);
        auto p = std::make_unique<RawPeer::Peer>(fd);
        p->hello(Role::initiator, Kel::processIdSpace() + 1 + i);
        // The length of a record of 1 MiB (a varint), then its body less a byte.
        std::vector<std::uint8_t> bytes = {0x80, 0x80, 0x40};
        bytes.resize(bytes.size() + (1 << 20) - 1, 0x02);
        std::size_t at = 0;
        auto const end = std::chrono::steady_clock::now() + 10s;
        while (at < bytes.size() && std::chrono::steady_clock::now() < end && !p->closed()) {
            ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) at += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
            p->pump(1);
        }
        RawPeer::runUntil([&] { return p->closed() || !refusalOf(*p).empty(); }, p.get(), 500ms);
        peakKb = std::max(peakKb, Swarm::memoryOf(s.server->pid()).rssKb);
        if (std::string r = refusalOf(*p); !r.empty()) refusals.push_back(r);
        peers.push_back(std::move(p));
    }
    std::printf("[ buffered ] 8 peers each holding a record of 1 MiB short of a byte: %zu refused; the "
                "server grew by %llu kB at most\n",
                refusals.size(), static_cast<unsigned long long>(peakKb - before.rssKb));
    ASSERT_GE(refusals.size(), 4u) << "a limit of 4 MiB holds at most four";
    EXPECT_NE(refusals[0].find("the server's buffers are full"), std::string::npos) << refusals[0];
    if (Swarm::memoryIsTheProgram) {
        EXPECT_LT(peakKb - before.rssKb, limit / 1024 + 4096) << "within the limit";
    }
    EXPECT_TRUE(s.running()) << s.server->errorText();
    auto honest = s.get();
    EXPECT_EQ(honest.status, 0) << honest.err;
    EXPECT_EQ(honest.out, "64\n");
}

} // namespace
