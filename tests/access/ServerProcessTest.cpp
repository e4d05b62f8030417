// The crafted records against a source in a process of its own
// (qor_test_server with a cell of configurations listed in a directory):
// one client sends every one of them over one connection, and afterwards
// an honest mirror connects and holds exactly the model the server printed
// when it started, its chip configuration and status included.
#include "../replication/ModelDigest.h"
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
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace CraftedCases;
using namespace std::chrono_literals;
namespace Q = Hardware::Qor;

// The server process; killed and reaped when it goes, whatever the outcome.
class Server {
public:
    explicit Server(std::vector<std::string> args) {
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(in[0], 0);
            std::vector<char*> argv;
            static std::string path = QOR_TEST_SERVER_PATH;
            argv.push_back(path.data());
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        out_ = out[0];
        in_ = in[1]; // held open: the server exits at the end of its input
    }
    ~Server() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        if (out_ >= 0) ::close(out_);
        if (in_ >= 0) ::close(in_);
    }
    Server(Server const&) = delete;
    Server& operator=(Server const&) = delete;

    // The next line it prints, empty if none comes within the time.
    std::string line(std::chrono::milliseconds limit = 10s) {
        auto const end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || out_ < 0) return {};
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char b[512];
            ssize_t n = ::read(out_, b, sizeof b);
            if (n <= 0) return {};
            buf_.append(b, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string buf_;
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
