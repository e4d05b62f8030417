// The crafted records against a source in a process of its own
// (qor_test_server with a cell of configurations listed in a directory):
// one client sends every one of them over one connection, and afterwards
// an honest mirror connects and holds exactly the model the server printed
// when it started, its chip configuration and status included.
#include "../replication/ModelDigest.h"
#include "ChildProcess.h"
#include "CraftedCases.h"
#include "RawPeer.h"

#include <Kel/Mount>
#include <Kel/Transport>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <utility>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace CraftedCases;
using namespace std::chrono_literals;
namespace Q = Hardware::Qor;

// The server process; killed and reaped when it goes, whatever the outcome.
// Its input is held open: the server exits at the end of it.
class Server : public TestProcess::Child {
public:
    explicit Server(std::vector<std::string> args) : Child(withPath(std::move(args))) {}

private:
    static std::vector<std::string> withPath(std::vector<std::string> args) {
        args.insert(args.begin(), QOR_TEST_SERVER_PATH);
        return args;
    }
};

TEST(ServerProcess, CraftedRecordsLeaveItsModelForAnHonestMirror) {
    RawPeer::TempDir dir;
    std::string const path = dir.path() + "/socket";
    constexpr unsigned generation = 3;
    Server server({"--unix", path, "--generation", std::to_string(generation), "--configs", "4", "--seed", "9",
                   "--pre-changes", "12"});
    ASSERT_EQ(server.line(), "listening unix:" + path);
    std::string const model = server.line();
    ASSERT_EQ(model.rfind("model ", 0), 0u) << model;

    RawPeer::Peer peer(path);
    peer.hello(Role::initiator, Kel::processIdSpace() + 1);
    std::uint64_t const synced = peer.barrier();
    ASSERT_TRUE(RawPeer::runUntil([&] { return peer.acked(synced) || peer.closed(); }, &peer));
    ASSERT_FALSE(peer.closed());
    // The server's names for what the cases aim at: its chip, its status,
    // its cell and directory, and two members of the cell.
    Ids ids;
    ids.cfg = peer.idOf("chip0");
    ids.st = peer.idOf("chip0-status");
    ids.cell = peer.idOf("cell0");
    ids.configs = peer.idOf("configs");
    ids.gpo1 = peer.idOf("reset0");
    ids.pin = peer.idOf("pin0");
    std::vector<EntityId> members;
    for (RawPeer::Got const& g : peer.got()) {
        if (!g.framework && g.h.auxAttrId == 151 && g.h.entityId == ids.cell) members.push_back(g.id);
    }
    ASSERT_GE(members.size(), 2u);
    ids.chip1 = members[0];
    ids.chip2 = members[1];
    for (EntityId id : {ids.cfg, ids.st, ids.cell, ids.configs, ids.gpo1}) ASSERT_FALSE(id.isNull());

    std::size_t const mark = peer.got().size();
    unsigned wantErrors = 0;
    for (Crafted const& c : craftedRecords()) {
        if (c.closes || c.role != Role::initiator) continue;
        c.write(peer.out(), ids);
        wantErrors += !c.error.empty();
    }
    peer.send();
    std::uint64_t const seq = peer.barrier();
    ASSERT_TRUE(RawPeer::runUntil([&] { return peer.acked(seq) || peer.closed(); }, &peer));
    ASSERT_FALSE(peer.closed()) << "crafted records within a record's bounds do not end the connection";
    EXPECT_GE(peer.errorsSince(mark).size(), wantErrors);

    // An honest mirror, from now on.
    Kel::Ptr<Kel::Dir> replicas = Kel::Dir::dirNew("mirror");
    Kel::Ptr<Kel::Mount> mirror = Kel::Mount::mountNew(replicas);
    Kel::Ptr<Kel::Connection> c =
        Kel::Connection::connectionNew(Kel::unixConnect(Kel::String8(path)), Kel::Connection::Options{});
    mirror->connectionIs(c);
    auto const ended = [&] {
        return c->state() == Kel::Connection::State::closed || c->state() == Kel::Connection::State::refused;
    };
    ASSERT_TRUE(RawPeer::runUntil([&] { return mirror->isSynced() || ended(); }, &peer));
    ASSERT_TRUE(mirror->isSynced()) << c->reason();
    auto* cell = dynamic_cast<Q::CellConfig*>(replicas->entity("cell0"));
    auto* configs = dynamic_cast<Q::AllConfigDir*>(replicas->entity("configs"));
    auto* cfg = dynamic_cast<Q::QorConfig*>(replicas->entity("chip0"));
    auto* st = dynamic_cast<Q::QorStatus*>(replicas->entity("chip0-status"));
    ASSERT_TRUE(cell && configs && cfg && st);
    EXPECT_EQ("model " + ReplicationModel::digestOf(*cell, *configs), model);
    EXPECT_EQ(cfg->rngBytes(), 1000 + generation);
    EXPECT_EQ(cfg->cmdTimeout(), 1.5 + generation);
    EXPECT_EQ(cfg->hasBoardMac(), generation % 2 == 1);
    EXPECT_EQ(ReplicationModel::nameOf(cfg->reset().ptr()), "reset0");
    EXPECT_EQ(ReplicationModel::nameOf(cfg->resetPinConfig().ptr()), "pin0");
    EXPECT_EQ(st->cmdSuccess(), 100 * generation);
    EXPECT_TRUE(st->checksComplete());
    c->close("done");
}

} // namespace
