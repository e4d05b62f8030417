// Relays: a source, a `qorctl serve --connect` relay of it and a mirror of
// the relay, each its own process (the mirror is this one), on private
// sockets or loopback ports the servers pick. The chain converges; the
// relay's stale source reaches the mirror as stale with the relay's reason,
// and its return rebinds the mirror over the same connection; a killed
// relay ends the mirror's connection and a reconnecting mirror follows the
// relay back; writes go through only where every hop allows them, and a
// refusal is the source's own.
#include "LiveServe.h"

#include <Kel/Mount>
#include <Kel/Schemes>
#include <qor/HwQor>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using LiveServe::qorctl;
using LiveServe::Result;
using LiveServe::Server;
using LiveServe::TempDir;
namespace Q = Hardware::Qor;

bool runUntil(std::function<bool()> const& done, std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    Kel::ActivityConfig* loop = Kel::ActivityConfig::current();
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        loop->runOnce(10);
    }
    return true;
}

// A server process: args, and where it listens (a socket of dir named
// after stem, or loopback TCP on a port it picks).
struct Process {
    Process(TempDir const& dir, std::string const& stem, std::vector<std::string> args, bool tcp) {
        if (tcp) args.insert(args.end(), {"--listen", "127.0.0.1:0"});
        else args.insert(args.end(), {"--socket", dir / (stem + "/socket")});
        server = std::make_unique<Server>(args, dir.path());
        if (auto t = server->listening()) target = *t;
    }
    // The next line that begins with prefix, bounded.
    std::optional<std::string> lineStarting(std::string const& prefix) {
        while (auto l = server->line(15s)) {
            if (l->rfind(prefix, 0) == 0) return l;
        }
        return std::nullopt;
    }
    std::unique_ptr<Server> server;
    std::string target;
};

// A source (writes allowed) on a socket of dir, to be killed and started
// again on the same socket.
struct Source {
    explicit Source(TempDir const& dir) : dir_(dir) { start(); }
    void start() {
        process = std::make_unique<Process>(dir_, "source", std::vector<std::string>{"--allow-write"}, false);
        if (target.empty()) target = process->target;
    }
    // Kills it; the reason relay (one of its relays) then gives, from its
    // "source stale" line, empty when it says none.
    std::string kill(Process& relay) {
        process->server->signal(SIGKILL);
        process->server->wait();
        std::string const prefix = "source stale " + target + ": ";
        auto said = relay.lineStarting(prefix);
        return said ? said->substr(prefix.size()) : std::string();
    }
    TempDir const& dir_;
    std::unique_ptr<Process> process;
    std::string target;
};

// This process's mirror of target, kept connected.
struct Mirror {
    explicit Mirror(std::string const& target, bool writable = false) {
        Kel::Endpoint const e = Kel::endpoint(target);
        Kel::Mount::Options options;
        options.writable = writable;
        mount = Kel::Mount::mountNew(replicas, options);
        reconnector = Kel::Reconnector::reconnectorNew(
            mount, [e] { return Kel::endpointConnect(e); }, Kel::Connection::Options());
        reconnector->backoffMax = 200ms;
        reconnector->start();
    }
    ~Mirror() {
        reconnector->stop();
        mount->connectionIs(nullptr);
    }
    bool live() { return runUntil([&] { return mount->isSynced() && config(); }); }
    Q::QorConfig* chip1() {
        Q::CellConfig* c = config();
        return c ? c->qorConfig("chip1").ptr() : nullptr;
    }
    Q::CellConfig* config() { return mount->replica<Q::CellConfig>("cell0").ptr(); }

    Kel::Ptr<Kel::Dir> replicas = Kel::Dir::dirNew("mirror");
    Kel::Ptr<Kel::Mount> mount;
    Kel::Ptr<Kel::Reconnector> reconnector;
};

std::string get(std::string const& target, std::string const& path, std::string const& attr) {
    Result r = qorctl({"get", "--connect", target, path, attr});
    return r.status == 0 ? r.out : "(get failed: " + r.err + ")";
}

// --- the chain -------------------------------------------------------------------

class RelayChain : public ::testing::TestWithParam<bool> {};

TEST_P(RelayChain, ConvergesOnTheInitialSyncAndOnEveryChange) {
    bool const tcp = GetParam();
    TempDir dir;
    Process source(dir, "source", {"--allow-write"}, tcp);
    ASSERT_FALSE(source.target.empty()) << source.server->errorText();
    Process relay(dir, "relay", {"--connect", source.target}, tcp);
    ASSERT_FALSE(relay.target.empty()) << relay.server->errorText();
    ASSERT_TRUE(relay.lineStarting("source live " + source.target)) << relay.server->errorText();

    Mirror mirror(relay.target);
    ASSERT_TRUE(mirror.live()) << mirror.mount->reason();
    EXPECT_EQ(std::to_string(mirror.chip1()->rngBytes()) + "\n", get(source.target, "/cell0/chip1", "rngBytes"));
    EXPECT_EQ(mirror.config()->qorConfigCollection().size(), 2u);
    // What the relay's own clients read is the source's model.
    EXPECT_EQ(qorctl({"show", "--connect", relay.target}).out, qorctl({"show", "--connect", source.target}).out);

    // Changes at the source cross both hops.
    for (std::string value : {"4096", "64", "1024"}) {
        ASSERT_EQ(qorctl({"set", "--connect", source.target, "/cell0/chip1", "rngBytes", value}).status, 0);
        EXPECT_TRUE(runUntil([&] { return std::to_string(mirror.chip1()->rngBytes()) == value; }))
            << "the mirror has " << mirror.chip1()->rngBytes() << ", the source " << value;
    }
    ASSERT_EQ(qorctl({"set", "--connect", source.target, "/cell0", "qorConfig", "['chip7', &null]"}).status, 0);
    EXPECT_TRUE(runUntil([&] { return bool(mirror.config()->qorConfig("chip7")); })) << "a new member arrives";

    // A relay stops as serve does: status 0, nothing left behind or said.
    EXPECT_EQ(relay.server->stop(), 0);
    EXPECT_EQ(relay.server->errorText(), "");
    if (!tcp) {
        EXPECT_FALSE(std::filesystem::exists(relay.target.substr(5))) << "its socket is removed";
    }
    ASSERT_TRUE(runUntil([&] { return mirror.mount->state() == Kel::Mount::State::stale; }));
}

INSTANTIATE_TEST_SUITE_P(Live, RelayChain, ::testing::Bool(),
                         [](auto const& info) { return std::string(info.param ? "Tcp" : "Unix"); });

// --- a source that goes and comes back -------------------------------------------------

TEST(RelayUpstream, AKilledSourceMakesTheMirrorStaleWithTheRelaysReasonAndItsReturnRebindsIt) {
    TempDir dir;
    Source source(dir);
    ASSERT_FALSE(source.target.empty());
    Process relay(dir, "relay", {"--connect", source.target, "--allow-write"}, false);
    ASSERT_TRUE(relay.lineStarting("source live ")) << relay.server->errorText();
    Mirror mirror(relay.target, true);
    ASSERT_TRUE(mirror.live());
    Kel::Ptr<Kel::Connection> const connection = mirror.mount->connection();
    Kel::Ptr<Q::QorConfig> const chip1 = mirror.chip1();
    std::uint64_t const initialBytes = connection->in()->bytesTotal();

    std::string const reason = source.kill(relay);
    ASSERT_FALSE(reason.empty()) << relay.server->errorText();
    ASSERT_TRUE(runUntil([&] { return mirror.mount->state() == Kel::Mount::State::stale; }));
    EXPECT_EQ(mirror.mount->reason().str(), reason) << "the relay's reason, as its mount gives it";
    EXPECT_FALSE(mirror.mount->isUpstreamLive());
    EXPECT_TRUE(connection->isLive()) << "the mirror's connection to the relay stays up";
    EXPECT_EQ(mirror.chip1(), chip1.ptr()) << "the replicas keep their last state";

    // Meanwhile a write reaches no source: refused with the reason, and the
    // writer's replica gets the relay's value back.
    std::vector<std::string> errors;
    connection->onPeerError = [&](Kel::EntityId, Kel::AttributeId, Kel::String8 const& text) {
        errors.push_back(text.str());
    };
    unsigned const kept = chip1->rngBytes();
    chip1->rngBytesIs(kept + 64);
    ASSERT_TRUE(runUntil([&] { return !errors.empty() && chip1->rngBytes() == kept; }))
        << "errors " << errors.size() << ", rngBytes " << chip1->rngBytes();
    EXPECT_EQ(errors.front(), "not applied: the relay's source is not live: " + reason);
    // A one-shot client is not answered from a model no source vouches for.
    Result get = qorctl({"get", "--connect", relay.target, "/cell0/chip1", "rngBytes"});
    EXPECT_EQ(get.status, 1);
    EXPECT_NE(get.err.find("relays a source that is not live: \"" + reason + "\""), std::string::npos) << get.err;

    // The source is back, with a value of its own changed after it started.
    source.start();
    ASSERT_EQ(source.process->target, source.target);
    ASSERT_EQ(qorctl({"set", "--connect", source.target, "/cell0/chip1", "rngBytes", "4096"}).status, 0);
    ASSERT_TRUE(runUntil([&] { return mirror.mount->isSynced() && chip1->rngBytes() == 4096; }))
        << Kel::String8(mirror.mount->reason()).str();
    EXPECT_EQ(mirror.mount->connection(), connection) << "no reconnect downstream";
    EXPECT_EQ(mirror.chip1(), chip1.ptr()) << "the same replica, bound again";
    EXPECT_TRUE(mirror.mount->isUpstreamLive());
    // Only what changed came down: far less than the first replay.
    std::uint64_t const after = connection->in()->bytesTotal() - initialBytes;
    EXPECT_LT(after, initialBytes / 4) << "bytes after the rebind " << after << ", the first sync " << initialBytes;
}

// A relay of a relay passes the first one's reason on unchanged, and the
// source's return reaches the end of the chain.
TEST(RelayOfARelay, PassesOnTheFirstRelaysReasonAndTheSourcesReturn) {
    TempDir dir;
    Source source(dir);
    Process first(dir, "first", {"--connect", source.target}, false);
    ASSERT_TRUE(first.lineStarting("source live ")) << first.server->errorText();
    Process second(dir, "second", {"--connect", first.target}, true);
    ASSERT_TRUE(second.lineStarting("source live ")) << second.server->errorText();
    Mirror mirror(second.target);
    ASSERT_TRUE(mirror.live());
    Kel::Ptr<Q::QorConfig> const chip1 = mirror.chip1();

    std::string const reason = source.kill(first);
    ASSERT_FALSE(reason.empty());
    EXPECT_EQ(second.lineStarting("source stale "), "source stale " + first.target + ": " + reason);
    ASSERT_TRUE(runUntil([&] { return mirror.mount->state() == Kel::Mount::State::stale; }));
    EXPECT_EQ(mirror.mount->reason().str(), reason);

    source.start();
    ASSERT_EQ(qorctl({"set", "--connect", source.target, "/cell0/chip1", "rngBytes", "512"}).status, 0);
    ASSERT_TRUE(runUntil([&] { return mirror.mount->isSynced() && chip1->rngBytes() == 512; }))
        << mirror.mount->reason().str();
    EXPECT_EQ(mirror.chip1(), chip1.ptr());
}

// watch through a relay: the source's absence and return, on one connection.
TEST(RelayWatch, SaysTheSourceWentWithTheRelaysReasonAndCameBack) {
    TempDir dir;
    Source source(dir);
    Process relay(dir, "relay", {"--connect", source.target}, false);
    ASSERT_TRUE(relay.lineStarting("source live ")) << relay.server->errorText();
    LiveServe::Background watch({"watch", "--connect", relay.target}, dir.path(), {}, "watch");
    auto next = [&](std::string const& what) -> std::string {
        while (auto l = watch.line(15s)) {
            if (l->find(what) != std::string::npos) return l->substr(l->find(what));
        }
        return "(no '" + what + "' line; watch said: " + watch.errorText() + ")";
    };
    EXPECT_EQ(next("connected: "), "connected: " + relay.target);
    ASSERT_EQ(next("synced: ").substr(0, 8), "synced: ");

    std::string const reason = source.kill(relay);
    ASSERT_FALSE(reason.empty());
    EXPECT_EQ(next("disconnected: "), "disconnected: " + reason);

    source.start();
    EXPECT_EQ(next("connected: "), "connected: " + relay.target);
    ASSERT_EQ(next("synced: ").substr(0, 8), "synced: ");
    ASSERT_EQ(qorctl({"set", "--connect", source.target, "/cell0/chip1", "rngBytes", "4096"}).status, 0);
    EXPECT_EQ(next("/cell0/qorConfig/chip1 "), "/cell0/qorConfig/chip1 rngBytes 128 -> 4096");
}

// --- a relay that goes and comes back ----------------------------------------------------

TEST(RelayDownstream, AKilledRelayEndsTheMirrorsConnectionAndTheMirrorFollowsItBack) {
    TempDir dir;
    Process source(dir, "source", {"--allow-write"}, false);
    ASSERT_FALSE(source.target.empty());
    auto relay = std::make_unique<Process>(dir, "relay", std::vector<std::string>{"--connect", source.target}, false);
    ASSERT_TRUE(relay->lineStarting("source live ")) << relay->server->errorText();
    std::string const relayTarget = relay->target;
    Mirror mirror(relayTarget);
    ASSERT_TRUE(mirror.live());
    Kel::Ptr<Q::QorConfig> const chip1 = mirror.chip1();

    relay->server->signal(SIGKILL);
    relay->server->wait();
    ASSERT_TRUE(runUntil([&] { return mirror.mount->state() == Kel::Mount::State::stale; }));
    EXPECT_FALSE(mirror.mount->reason().empty()) << "the end has its reason";
    ASSERT_EQ(qorctl({"set", "--connect", source.target, "/cell0/chip1", "rngBytes", "2048"}).status, 0);

    relay = std::make_unique<Process>(dir, "relay", std::vector<std::string>{"--connect", source.target}, false);
    ASSERT_EQ(relay->target, relayTarget);
    ASSERT_TRUE(runUntil([&] { return mirror.mount->isSynced() && chip1->rngBytes() == 2048; }))
        << "state " << static_cast<int>(mirror.mount->state()) << ": " << mirror.mount->reason().str();
    EXPECT_EQ(mirror.chip1(), chip1.ptr()) << "the same replica, bound again";
}

// --- writes through a relay ----------------------------------------------------------------

struct RelayWriteCase {
    std::string name;
    bool relayAllows;
    bool sourceAllows;
    std::vector<std::string> set; // path, attribute, value
    std::vector<std::string> readBack;
    std::string after; // what readBack reads once the write went through
    int status;
    // Whose refusal the writer gets: the source's own text (the same write
    // sent to the source directly is refused with it), or the relay's.
    enum { none, source, relay } refusedBy;
};

std::vector<RelayWriteCase> relayWriteCases() {
    std::vector<std::string> const rng{"/cell0/chip1", "rngBytes", "4096"};
    std::vector<std::string> const rngBack{"/cell0/chip1", "rngBytes"};
    std::vector<std::string> const bus{"/cell0/vand1", "busId", "200"};
    std::vector<std::string> const busBack{"/cell0/vand1", "busId"};
    std::vector<std::string> const member{"/cell0", "qorConfig", "['chip7', &null]"};
    std::vector<std::string> const members{"/cell0", "qorConfig"};
    return {
        {"EveryHopAllows", true, true, rng, rngBack, "4096\n", 0, RelayWriteCase::none},
        {"TheRelayRefuses", false, true, rng, rngBack, "", 1, RelayWriteCase::relay},
        {"TheSourceRefuses", true, false, rng, rngBack, "", 1, RelayWriteCase::source},
        {"TheSourcesLogRefusesTheValue", true, true, bus, busBack, "", 1, RelayWriteCase::source},
        {"AMemberThroughEveryHop", true, true, member, members, "3\n", 0, RelayWriteCase::none},
        {"AMemberTheSourceRefuses", true, false, member, members, "", 1, RelayWriteCase::source},
    };
}

class RelayWrites : public ::testing::TestWithParam<RelayWriteCase> {};

// The first quoted refusal in set's message (a refused member is followed
// by the refusals of its attributes' records, which the source sends about
// an entity it never made; through a relay those stay with the relay).
std::string refusalOf(std::string const& err) {
    auto at = err.find("refused the change: \"");
    if (at == std::string::npos) return {};
    at += std::string("refused the change: \"").size();
    std::string const all = err.substr(at, err.rfind('"') - at);
    return all.substr(0, all.find("\"; \""));
}

TEST_P(RelayWrites, GoThroughOnlyWhereEveryHopAllowsThemWithTheSourcesRefusal) {
    RelayWriteCase const& c = GetParam();
    TempDir dir;
    std::vector<std::string> sourceArgs, relayArgs;
    if (c.sourceAllows) sourceArgs.push_back("--allow-write");
    Process source(dir, "source", sourceArgs, false);
    ASSERT_FALSE(source.target.empty());
    relayArgs = {"--connect", source.target};
    if (c.relayAllows) relayArgs.push_back("--allow-write");
    Process relay(dir, "relay", relayArgs, false);
    ASSERT_TRUE(relay.lineStarting("source live ")) << relay.server->errorText();
    std::string const before = get(source.target, c.readBack[0], c.readBack[1]);

    Result r = qorctl({"set", "--connect", relay.target, c.set[0], c.set[1], c.set[2]});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
        EXPECT_EQ(get(source.target, c.readBack[0], c.readBack[1]), c.after);
        EXPECT_EQ(get(relay.target, c.readBack[0], c.readBack[1]), c.after);
        return;
    }
    EXPECT_EQ(get(source.target, c.readBack[0], c.readBack[1]), before) << "nothing applied at the source";
    EXPECT_EQ(get(relay.target, c.readBack[0], c.readBack[1]), before) << "the relay has the source's value";
    std::string const refusal = refusalOf(r.err);
    ASSERT_FALSE(refusal.empty()) << r.err;
    if (c.refusedBy == RelayWriteCase::source) {
        // The source names its peer in the text; the relay and set call
        // themselves alike, so the texts are the same.
        Result direct = qorctl({"set", "--connect", source.target, c.set[0], c.set[1], c.set[2]});
        EXPECT_EQ(refusal, refusalOf(direct.err)) << "the source's text, unchanged";
    } else {
        EXPECT_NE(refusal.find("write-update from readonly proxy"), std::string::npos) << refusal;
    }
}

INSTANTIATE_TEST_SUITE_P(Live, RelayWrites, ::testing::ValuesIn(relayWriteCases()),
                         [](auto const& info) { return info.param.name; });

} // namespace
