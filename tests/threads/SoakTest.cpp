// Sources and mirrors on threads of their own, with counting made atomic:
// one source thread owns a model and a mount per mirror, each mirror thread
// owns its activity, its connection, its mount and its replicas, and the
// bytes go over socket pairs and in-memory pairs. The source changes its
// model from a seed while the mirrors mirror (and read their replicas
// through the generic interface); at each quiescent point (every flow-out
// idle, a barrier answered by every mirror) each mirror's whole model equals
// the source's. No thread touches another's entities: the models meet as
// text. Built with ThreadSanitizer, a race anywhere on the way is a report.
//
// THREADS_SOAK_SECONDS makes the run last that long (rounds go on until the
// time is up); THREADS_SOAK_SEED gives another seed.
#include "ModelText.h"

#include <Kel/Activity>
#include <Kel/Connection>
#include <Kel/Mount>
#include <Kel/Ptr>
#include <Kel/Transport>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Kel::Ptr;
using namespace ThreadsModel;
using Clock = std::chrono::steady_clock;

std::uint64_t envNumber(char const* name, std::uint64_t fallback) {
    char const* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::strtoull(v, nullptr, 0);
}

enum class Wire { socketpair, memory };

// The two ends of one mirror's connection, made before the threads start and
// handed over: each thread builds its connection over its own end.
struct Ends {
    Ptr<Kel::Transport> source;
    Ptr<Kel::Transport> mirror;
};

Ends endsOver(Wire w) {
    if (w == Wire::memory) {
        auto [a, b] = Kel::memoryTransportPair(4 << 10);
        return {a, b};
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair failed");
    // A small send buffer: the source meets a full socket and defers.
    int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    return {Kel::socketTransportNew(fds[0], "socketpair:source"), Kel::socketTransportNew(fds[1], "socketpair:mirror")};
}

Kel::Connection::Options connectionOptions(bool ofSource, std::size_t mirror) {
    Kel::Connection::Options o;
    // Small enough that a burst of changes goes through the flow-outs.
    o.limits.capacity = 2 << 10;
    o.role = ofSource ? Kel::NboAttrLog::Wire::Role::acceptor : Kel::NboAttrLog::Wire::Role::initiator;
    o.name = ofSource ? "source" : "mirror" + std::to_string(mirror);
    o.heartbeatInterval = 0ms;
    // Both ends live in this process: the mirror's id space is another one.
    if (!ofSource) o.idSpace = std::uint64_t{Kel::processIdSpace()} + 1 + mirror;
    return o;
}

// What the threads share; every field under the mutex except the flags.
struct Rendezvous {
    std::mutex mutex;
    Snapshot source;               // the source's model at the last quiescent point
    std::vector<int> compared;     // per mirror: the last round it compared
    std::vector<std::string> failures;
    std::size_t largest = 0;       // the most entities the source's model had
    std::atomic<int> settled{-1};  // the last round the source has settled
    std::atomic<int> mirrorsDone{0};
    std::atomic<bool> over{false}; // the source is done (or gave up)

    void fail(std::string what) {
        std::lock_guard<std::mutex> lock(mutex);
        failures.push_back(std::move(what));
        over = true;
    }
    bool allCompared(int round) {
        std::lock_guard<std::mutex> lock(mutex);
        for (int r : compared)
            if (r < round) return false;
        return true;
    }
};

struct Plan {
    std::uint64_t seed;
    std::vector<Wire> wires; // one per mirror
    int rounds;              // at least this many
    std::chrono::seconds duration;
    std::size_t changesPerRound;
};

// Rounds of the thread's loop until done() or the deadline (or the run is over).
bool runUntil(Rendezvous& rv, std::function<bool()> const& done, Clock::duration limit) {
    auto const end = Clock::now() + limit;
    auto* loop = Kel::ActivityConfig::current();
    while (!done()) {
        if (Clock::now() > end || rv.over) return false;
        loop->runOnce(1);
    }
    return true;
}

constexpr auto settleLimit = 60s;

void sourceThread(Plan const& plan, std::vector<Ptr<Kel::Transport>> ends, Rendezvous& rv) {
    try {
        Model model;
        std::vector<Ptr<Kel::Mount>> mounts;
        std::vector<Ptr<Kel::Connection>> conns;
        for (std::size_t i = 0; i < ends.size(); ++i) {
            Ptr<Kel::Mount> m = Kel::Mount::mountNew(nullptr);
            for (auto const& e : model.roots()) m->entityIs(e);
            Ptr<Kel::Connection> c = Kel::Connection::connectionNew(ends[i], connectionOptions(true, i));
            c->onLocalError = [&rv, i](Kel::String8 const& t) {
                rv.fail("the source's connection " + std::to_string(i) + ": a refused record: " + t.str());
            };
            m->connectionIs(c);
            mounts.push_back(m);
            conns.push_back(c);
        }
        ends.clear();
        Gen gen(plan.seed);
        auto const start = Clock::now();
        for (int round = 0; round < plan.rounds || Clock::now() - start < plan.duration; ++round) {
            for (std::size_t k = 0; k < plan.changesPerRound; ++k) {
                change(gen, model);
                if (k % 8 == 0) Kel::ActivityConfig::current()->runOnce(0);
            }
            // Quiescent: every flow-out drained, then a barrier through each.
            auto idle = [&] {
                for (auto const& m : mounts)
                    if (!m->demuxer() || !m->demuxer()->flowOutIdle()) return false;
                for (auto const& c : conns)
                    if (!c->isLive()) return false;
                return true;
            };
            if (!runUntil(rv, idle, settleLimit)) {
                rv.fail("round " + std::to_string(round) + ": the source's flow-outs did not drain");
                break;
            }
            std::vector<std::uint64_t> seqs;
            for (auto const& c : conns) seqs.push_back(c->barrierIs());
            auto acked = [&] {
                for (std::size_t i = 0; i < conns.size(); ++i)
                    if (conns[i]->barrierAcked() < seqs[i]) return false;
                return true;
            };
            if (!runUntil(rv, acked, settleLimit)) {
                rv.fail("round " + std::to_string(round) + ": a mirror did not answer the barrier");
                break;
            }
            {
                std::lock_guard<std::mutex> lock(rv.mutex);
                rv.source = snapshotOf(model.rootPtrs(), "");
                rv.largest = std::max(rv.largest, rv.source.size());
            }
            rv.settled = round;
            // The mirrors compare while the source holds still.
            if (!runUntil(rv, [&] { return rv.allCompared(round); }, settleLimit)) {
                rv.fail("round " + std::to_string(round) + ": a mirror did not compare");
                break;
            }
        }
        rv.over = true;
        // Until every mirror has left, its end stays open: a closing source
        // is not what this test is about.
        runUntil(rv, [&] { return rv.mirrorsDone == static_cast<int>(conns.size()); }, settleLimit);
        for (auto const& c : conns) c->close("the test is over");
        for (auto const& m : mounts) m->connectionIs(nullptr);
        for (int i = 0; i < 4; ++i) Kel::ActivityConfig::current()->runOnce(0);
    } catch (std::exception const& x) {
        rv.fail(std::string("the source thread: ") + x.what());
    }
}

void mirrorThread(std::size_t index, Ptr<Kel::Transport> end, Rendezvous& rv) {
    try {
        Ptr<Kel::Dir> dir = Kel::Dir::dirNew("mirror");
        Ptr<Kel::Mount> mount = Kel::Mount::mountNew(dir);
        Ptr<Kel::Connection> conn = Kel::Connection::connectionNew(end, connectionOptions(false, index));
        end = nullptr;
        conn->onLocalError = [&rv, index](Kel::String8 const& t) {
            rv.fail("mirror " + std::to_string(index) + ": a refused record: " + t.str());
        };
        mount->connectionIs(conn);
        auto replicas = [&] {
            std::vector<Kel::Entity*> r;
            for (auto const& n : Model::rootNames()) r.push_back(dir->entity(Kel::Name(n)));
            return r;
        };
        std::string const prefix = dir->uriPath().str();
        int done = -1;
        std::uint64_t rounds = 0;
        auto* loop = Kel::ActivityConfig::current();
        while (!rv.over) {
            loop->runOnce(1);
            // Reads while the replicas change: the generic interface, the
            // type objects and the text forms, on this thread as on the others.
            if (++rounds % 64 == 0) (void)snapshotOf(replicas(), prefix);
            int const settled = rv.settled;
            if (settled <= done) continue;
            Snapshot mine = snapshotOf(replicas(), prefix);
            std::string diff;
            {
                std::lock_guard<std::mutex> lock(rv.mutex);
                diff = firstDifference(rv.source, mine);
                rv.compared[index] = settled;
            }
            if (!diff.empty()) {
                rv.fail("mirror " + std::to_string(index) + ", round " + std::to_string(settled) +
                        ": first difference: " + diff);
            }
            done = settled;
        }
        ++rv.mirrorsDone;
        conn->close("the test is over");
        mount->connectionIs(nullptr);
        for (int i = 0; i < 4; ++i) loop->runOnce(0);
    } catch (std::exception const& x) {
        ++rv.mirrorsDone;
        rv.fail("mirror " + std::to_string(index) + ": " + x.what());
    }
}

struct Outcome {
    std::vector<std::string> failures;
    int rounds = 0;          // quiescent points compared
    std::size_t largest = 0; // entities of the source's model at its largest
};

Outcome soak(Plan const& plan) {
    Rendezvous rv;
    rv.compared.assign(plan.wires.size(), -1);
    std::vector<Ptr<Kel::Transport>> sourceEnds;
    std::vector<std::thread> threads;
    {
        std::vector<Ptr<Kel::Transport>> mirrorEnds;
        for (Wire w : plan.wires) {
            Ends e = endsOver(w);
            sourceEnds.push_back(e.source);
            mirrorEnds.push_back(e.mirror);
        }
        for (std::size_t i = 0; i < mirrorEnds.size(); ++i) {
            threads.emplace_back(mirrorThread, i, std::move(mirrorEnds[i]), std::ref(rv));
        }
    }
    threads.emplace_back(sourceThread, std::cref(plan), std::move(sourceEnds), std::ref(rv));
    for (auto& t : threads) t.join();
    return {rv.failures, rv.settled + 1, rv.largest};
}

struct Case {
    char const* name;
    std::vector<Wire> wires;
};

void PrintTo(Case const& c, std::ostream* os) { *os << c.name; }

class ThreadsSoak : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { Kel::VFPtrInterface::enableThreadSafePointersIs(true); }
};

TEST_P(ThreadsSoak, EveryMirrorEqualsTheSourceAtEachQuiescentPoint) {
    Plan plan;
    plan.seed = envNumber("THREADS_SOAK_SEED", 20261224);
    plan.wires = GetParam().wires;
    plan.rounds = 40;
    plan.duration = std::chrono::seconds(envNumber("THREADS_SOAK_SECONDS", 0));
    plan.changesPerRound = 400;
    long long const live = Kel::VFPtrInterface::liveObjects();
    Outcome const o = soak(plan);
    for (auto const& f : o.failures) ADD_FAILURE() << "seed " << plan.seed << ": " << f;
    EXPECT_GE(o.rounds, plan.rounds);
    // The comparisons covered members, not only the roots.
    EXPECT_GT(o.largest, Model::rootNames().size() + configNames / 2);
    // Every object of every thread is gone with its thread's entities.
    EXPECT_EQ(Kel::VFPtrInterface::liveObjects(), live);
}

INSTANTIATE_TEST_SUITE_P(Wires, ThreadsSoak,
                         ::testing::Values(Case{"Socketpairs", {Wire::socketpair, Wire::socketpair, Wire::socketpair}},
                                           Case{"MemoryPairs", {Wire::memory, Wire::memory, Wire::memory}},
                                           Case{"Mixed", {Wire::socketpair, Wire::memory, Wire::socketpair}}),
                         [](auto const& info) { return std::string(info.param.name); });

} // namespace
