// Many clients of one server, in the test's own process and on its
// activity: each a Kel connection that says hello (asking what the test
// wants), follows what the server's replay announces until every announced
// entity's replay is done, answers heartbeats and applies nothing, so that
// thousands of them cost the test little. Closed with the swarm, whatever
// the test's outcome.
#pragma once

#include <Kel/Activity>
#include <Kel/Connection>
#include <Kel/StreamAdapter>
#include <Kel/Transport>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace Swarm {

using namespace std::chrono_literals;

// One client: its connection, and what the server's records told it.
class Client : public Kel::RecordHandler {
public:
    void handleRecord(Kel::NboAttrLog::In& in) override {
        namespace Wire = Kel::NboAttrLog::Wire;
        Kel::NboAttrLog::Record const& r = in.record();
        if (r.framework) return;
        ++records;
        if (r.header.attrId == Wire::orphanAttrId && r.header.entityId == Wire::orphanEntityId) {
            if (in.sectionIs(4)) announced.insert(in.nextEntityId().value());
        } else if (r.header.attrId == Wire::syncModeAttrId && in.remaining() == 4 &&
                   in.nextU32() == Kel::StreamAdapter::syncDone) {
            replayed.insert(r.header.entityId.value());
        }
    }
    void handleOutputRoom() override {}
    void handleConnectionState(Kel::Connection&) override {}

    // The server said how many entities its replay brings, and each of
    // them (and every other it announced) has been replayed.
    bool synced() const {
        if (!replayBegun || announced.size() < replayEntities) return false;
        for (std::uint64_t id : announced)
            if (!replayed.count(id)) return false;
        return true;
    }
    bool live() const { return connection && connection->isLive(); }
    bool ended() const {
        return connection && (connection->state() == Kel::Connection::State::closed ||
                              connection->state() == Kel::Connection::State::refused);
    }

    Kel::Ptr<Kel::Connection> connection;
    bool replayBegun = false;
    std::uint64_t replayEntities = 0;
    std::uint64_t records = 0; // message records
    std::set<std::uint64_t> announced, replayed;
};

class Swarm {
public:
    using Connect = std::function<Kel::Ptr<Kel::Transport>()>;

    explicit Swarm(Connect connect, std::uint64_t asks = 0) : connect_(std::move(connect)) {
        options_.name = "swarm";
        options_.asks = asks;
        // The server's heartbeats keep it from closing us; ours do not
        // close it (a server that is stopped is the test's to judge).
        options_.heartbeatInterval = 1000ms;
        options_.heartbeatTimeout = 0ms;
    }
    ~Swarm() { closeAll(); }
    // What the clients added from now on ask for in their hello.
    void asksIs(std::uint64_t asks) { options_.asks = asks; }
    Swarm(Swarm const&) = delete;
    Swarm& operator=(Swarm const&) = delete;

    // Connects n more clients (a connect that fails at once counts as an
    // ended client).
    void add(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            auto c = std::make_unique<Client>();
            Client* raw = c.get();
            try {
                c->connection = Kel::Connection::connectionNew(connect_(), options_, loop_);
            } catch (std::exception const& e) {
                failures_.push_back(e.what());
                clients_.push_back(std::move(c));
                continue;
            }
            c->connection->handlerIs(raw);
            c->connection->onReplayBegin = [raw](std::uint64_t entities, std::uint64_t) {
                raw->replayBegun = true;
                raw->replayEntities = entities;
            };
            clients_.push_back(std::move(c));
        }
    }

    // Runs the loop until done() or limit; answers done().
    bool runUntil(std::function<bool()> const& done, std::chrono::milliseconds limit) {
        auto const end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            loop_->runOnce(5);
        }
        return true;
    }
    void runFor(std::chrono::milliseconds t) {
        runUntil([] { return false; }, t);
    }

    std::size_t size() const { return clients_.size(); }
    Client& operator[](std::size_t i) { return *clients_[i]; }
    template <class P>
    std::size_t count(P p) const {
        std::size_t n = 0;
        for (auto const& c : clients_) n += p(*c) ? 1 : 0;
        return n;
    }
    std::size_t synced() const {
        return count([](Client const& c) { return c.live() && c.synced(); });
    }
    std::size_t ended() const {
        return count([](Client const& c) { return !c.connection || c.ended(); });
    }

    // Closes the clients from..to (indices), as a client that goes away.
    void close(std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to && i < clients_.size(); ++i) {
            if (clients_[i]->connection) clients_[i]->connection->close("the test closes it");
        }
    }
    void closeAll() {
        close(0, clients_.size());
        for (auto& c : clients_)
            if (c->connection) c->connection->handlerIs(nullptr);
        clients_.clear();
        loop_->runOnce(0);
    }

private:
    Connect connect_;
    Kel::Connection::Options options_;
    Kel::ActivityConfig* loop_ = Kel::ActivityConfig::current();
    std::vector<std::unique_ptr<Client>> clients_;
    std::vector<std::string> failures_;
};

// Raises this process's descriptor limit to at least n (its children
// inherit it); false when the hard limit does not allow it.
inline bool descriptorsAtLeast(rlim_t n) {
    rlimit l{};
    if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return false;
    if (l.rlim_cur >= n) return true;
    if (l.rlim_max != RLIM_INFINITY && l.rlim_max < n) return false;
    l.rlim_cur = n;
    return ::setrlimit(RLIMIT_NOFILE, &l) == 0;
}

// Whether the processes' memory is what the program uses: under the
// sanitizers it holds their shadow and the freed blocks they keep back, so
// the tests print the figures then but hold them to no bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool memoryIsTheProgram = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool memoryIsTheProgram = false;
#else
inline constexpr bool memoryIsTheProgram = true;
#endif
#else
inline constexpr bool memoryIsTheProgram = true;
#endif

// Resident and peak resident memory of a process, in kB (from
// /proc/PID/status); 0 when it cannot be read.
struct Memory {
    std::uint64_t rssKb = 0;
    std::uint64_t peakKb = 0;
};
inline Memory memoryOf(pid_t pid) {
    Memory m;
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return m;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long v = 0;
        if (std::sscanf(line, "VmRSS: %llu kB", &v) == 1) m.rssKb = v;
        if (std::sscanf(line, "VmHWM: %llu kB", &v) == 1) m.peakKb = v;
    }
    std::fclose(f);
    return m;
}

} // namespace Swarm
