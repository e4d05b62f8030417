// Sources and mirrors on threads of their own, with counting made atomic:
// one source thread owns a model and a mount per mirror, each mirror thread
// owns its activity, its connection, its mount and its replicas, and the
// bytes go over socket pairs, in-memory pairs, or a Unix listener whose
// mirrors drop their connections and reconnect. The source changes its
// model from a seed while the mirrors mirror (and read their replicas
// through the generic interface); at each quiescent point (every flow-out
// idle, a barrier answered by every mirror) each mirror's whole model equals
// the source's. No thread touches another's entities: the models meet as
// text. Built with ThreadSanitizer, a race anywhere on the way is a report.
//
// THREADS_SOAK_SECONDS makes the run last that long (rounds go on until the
// time is up); THREADS_SOAK_SEED gives another seed.
#include "ModelText.h"
#include "TempDir.h"

#include <Kel/Activity>
#include <Kel/Connection>
#include <Kel/Mount>
#include <Kel/Ptr>
#include <Kel/Transport>
#include <Kel/Type>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <stdlib.h>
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

// How a mirror reaches the source: a socket pair or an in-memory pair made
// before the threads start, or a Unix listener that the source serves with a
// MountServer; a mirror of the listener drops its connection now and then
// and its Reconnector connects again (the replay brings it back). A churning
// mirror connects through the listener too, and its thread ends after every
// few rounds, another thread (its own activity, mount and replicas) taking
// its place.
enum class Wire { socketpair, memory, listener, churning };

constexpr int roundsPerChurningThread = 4;

// The two ends of one mirror's connection, made before the threads start and
// handed over: each thread builds its connection over its own end.
struct Ends {
    Ptr<Kel::Transport> source;
    Ptr<Kel::Transport> mirror;
};

Ends endsOver(Wire w) {
    if (w == Wire::listener || w == Wire::churning) return {};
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

// A directory only the user can enter, removed with what is in it whatever
// the test's outcome.
class PrivateDir : public TestFiles::TempDir {
public:
    PrivateDir() : TestFiles::TempDir("/tmp/kel-threads-XXXXXX") {}
};

// What the threads share; every field under the mutex except the atomics.
struct Rendezvous {
    explicit Rendezvous(std::size_t mirrors)
        : ready(mirrors, -1), compared(mirrors, -1), lives(mirrors, 0), gone(mirrors, false) {}

    std::mutex mutex;
    Snapshot source;               // the source's model at the last quiescent point
    std::vector<int> ready;        // per mirror: the last round it is connected for
    std::vector<int> compared;     // per mirror: the last round it compared
    std::vector<unsigned> lives;   // per mirror: times its mounts turned live
    std::vector<bool> gone;        // per mirror: its thread ended before the run did
    std::vector<std::string> failures;
    std::condition_variable left;  // a thread ended before the run did
    std::size_t largest = 0;       // the most entities the source's model had
    std::atomic<int> started{-1};  // the round the source is in
    std::atomic<int> settled{-1};  // the last round the source has settled
    std::atomic<int> mirrorsDone{0};
    std::atomic<bool> over{false}; // the source is done (or gave up)
    std::atomic<bool> sourceDone{false};

    void fail(std::string what) {
        std::lock_guard<std::mutex> lock(mutex);
        failures.push_back(std::move(what));
        over = true;
    }
    bool all(std::vector<int> const& rounds, int round) {
        std::lock_guard<std::mutex> lock(mutex);
        for (int r : rounds)
            if (r < round) return false;
        return true;
    }
    void mark(std::vector<int>& rounds, std::size_t mirror, int round) {
        std::lock_guard<std::mutex> lock(mutex);
        rounds[mirror] = round;
    }
};

struct Plan {
    std::uint64_t seed;
    std::vector<Wire> wires; // one per mirror
    int rounds;              // at least this many
    std::chrono::seconds duration;
    std::size_t changesPerRound;
    std::string socketPath; // the listener's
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

// The mirrors a listener's mirror drops its connection in.
bool dropsIn(Wire w, std::size_t mirror, int round) {
    return w == Wire::listener && round > 0 && (static_cast<std::size_t>(round) + mirror) % 3 == 0;
}

// The source's side: the model, a mount per fixed wire, and a server for the
// listener's mirrors. At the end of each round of changes it waits for
// every mirror to be connected, then until every flow-out is drained and
// every mirror has answered a barrier; then the mirrors compare.
void sourceThread(Plan const& plan, std::vector<Ptr<Kel::Transport>> ends, Rendezvous& rv) {
    try {
        Model model;
        auto refused = [&rv](std::string what) {
            return [&rv, what](Kel::String8 const& t) { rv.fail(what + ": a refused record: " + t.str()); };
        };
        auto mountNew = [&] {
            Ptr<Kel::Mount> m = Kel::Mount::mountNew(nullptr);
            for (auto const& e : model.roots()) m->entityIs(e);
            return m;
        };
        std::vector<Ptr<Kel::Mount>> fixed;
        for (std::size_t i = 0; i < ends.size(); ++i) {
            if (!ends[i]) continue;
            Ptr<Kel::Mount> m = mountNew();
            Ptr<Kel::Connection> c = Kel::Connection::connectionNew(ends[i], connectionOptions(true, i));
            c->onLocalError = refused("the source's connection " + std::to_string(i));
            m->connectionIs(c);
            fixed.push_back(m);
        }
        ends.clear();
        Ptr<Kel::MountServer> server;
        if (std::any_of(plan.wires.begin(), plan.wires.end(),
                        [](Wire w) { return w == Wire::listener || w == Wire::churning; })) {
            server = Kel::MountServer::serverNew(
                Kel::unixListenerNew(plan.socketPath),
                [&](Kel::Connection& c) {
                    c.onLocalError = refused("the source's connection from " + c.peerName().str());
                    return mountNew();
                },
                connectionOptions(true, 0));
        }
        auto mounts = [&] {
            std::vector<Ptr<Kel::Mount>> v = fixed;
            if (server) v.insert(v.end(), server->mountList().begin(), server->mountList().end());
            return v;
        };
        std::size_t const mirrors = plan.wires.size();
        Gen gen(plan.seed);
        auto const start = Clock::now();
        for (int round = 0; round < plan.rounds || Clock::now() - start < plan.duration; ++round) {
            rv.started = round;
            for (std::size_t k = 0; k < plan.changesPerRound; ++k) {
                change(gen, model);
                if (k % 8 == 0) Kel::ActivityConfig::current()->runOnce(0);
            }
            std::string const r = "round " + std::to_string(round) + ": ";
            // Quiescent: every mirror connected, every flow-out drained, then
            // a barrier through each connection.
            auto idle = [&] {
                if (!rv.all(rv.ready, round)) return false;
                std::vector<Ptr<Kel::Mount>> v = mounts();
                if (v.size() != mirrors) return false;
                for (auto const& m : v) {
                    if (!m->connection() || !m->connection()->isLive()) return false;
                    if (!m->demuxer() || !m->demuxer()->flowOutIdle()) return false;
                }
                return true;
            };
            if (!runUntil(rv, idle, settleLimit)) {
                rv.fail(r + "the mirrors did not connect or the source's flow-outs did not drain");
                break;
            }
            std::vector<Ptr<Kel::Connection>> conns;
            std::vector<std::uint64_t> seqs;
            for (auto const& m : mounts()) {
                conns.push_back(m->connection());
                seqs.push_back(conns.back()->barrierIs());
            }
            auto acked = [&] {
                for (std::size_t i = 0; i < conns.size(); ++i)
                    if (conns[i]->barrierAcked() < seqs[i]) return false;
                return true;
            };
            if (!runUntil(rv, acked, settleLimit)) {
                rv.fail(r + "a mirror did not answer the barrier");
                break;
            }
            {
                std::lock_guard<std::mutex> lock(rv.mutex);
                rv.source = snapshotOf(model.rootPtrs(), "");
                rv.largest = std::max(rv.largest, rv.source.size());
            }
            rv.settled = round;
            // The mirrors compare while the source holds still.
            if (!runUntil(rv, [&] { return rv.all(rv.compared, round); }, settleLimit)) {
                rv.fail(r + "a mirror did not compare");
                break;
            }
        }
        rv.over = true;
        // Until every mirror has left, its end stays open: a closing source
        // is not what this test is about.
        runUntil(rv, [&] { return rv.mirrorsDone == static_cast<int>(mirrors); }, settleLimit);
        if (server) server->close();
        for (auto const& m : fixed) {
            m->connection()->close("the test is over");
            m->connectionIs(nullptr);
        }
        for (int i = 0; i < 4; ++i) Kel::ActivityConfig::current()->runOnce(0);
    } catch (std::exception const& x) {
        rv.fail(std::string("the source thread: ") + x.what());
    }
}

// A mirror: its directory of replicas, its mount, its connection (or a
// Reconnector), all on its own activity. It reads its replicas now and then
// while they change, and compares them with the source's at each quiescent
// point.
void mirrorThread(Plan const& plan, std::size_t index, Ptr<Kel::Transport> end, Rendezvous& rv) {
    std::string const me = "mirror " + std::to_string(index);
    try {
        Wire const wire = plan.wires[index];
        // Before the mount: its observer uses them until it is gone.
        auto refused = [&rv, me](Kel::String8 const& t) { rv.fail(me + ": a refused record: " + t.str()); };
        unsigned lives = 0; // times the mount turned live
        Ptr<Kel::Dir> dir = Kel::Dir::dirNew("mirror");
        Ptr<Kel::Mount> mount = Kel::Mount::mountNew(dir);
        mount->onState = [&lives, &refused, m = mount.ptr()](Kel::Mount::State s) {
            // Each new connection reports what it refuses, from its first record on.
            if (s == Kel::Mount::State::syncing && m->connection()) m->connection()->onLocalError = refused;
            if (s == Kel::Mount::State::live) ++lives;
        };
        Ptr<Kel::Reconnector> reconnector;
        if (wire == Wire::listener || wire == Wire::churning) {
            std::string const path = plan.socketPath;
            reconnector = Kel::Reconnector::reconnectorNew(
                mount, [path] { return Kel::unixConnect(path); }, connectionOptions(false, index));
            reconnector->backoffMin = 5ms;
            reconnector->start();
        } else {
            mount->connectionIs(Kel::Connection::connectionNew(end, connectionOptions(false, index)));
        }
        end = nullptr;
        auto replicas = [&] {
            std::vector<Kel::Entity*> r;
            for (auto const& n : Model::rootNames()) r.push_back(dir->entity(Kel::Name(n)));
            return r;
        };
        std::string const prefix = dir->uriPath().str();
        int seen = -1;         // the last round begun
        int done = rv.settled; // the last round compared (or settled before this thread)
        int comparedHere = 0;
        unsigned livesAt = 0;  // lives when it dropped the connection last
        std::uint64_t turns = 0;
        auto* loop = Kel::ActivityConfig::current();
        while (!rv.over && !(wire == Wire::churning && comparedHere == roundsPerChurningThread)) {
            loop->runOnce(1);
            // Reads while the replicas change: the generic interface, the
            // type objects and the text forms, on this thread as on the others.
            if (++turns % 64 == 0) (void)snapshotOf(replicas(), prefix);
            int const started = rv.started;
            if (started > seen) {
                seen = started;
                if (dropsIn(wire, index, started) && mount->connection()) {
                    livesAt = lives;
                    mount->connection()->close("dropped by the test");
                }
            }
            if (seen >= 0 && mount->isSynced() && lives > livesAt) rv.mark(rv.ready, index, seen);
            int const settled = rv.settled;
            if (settled <= done) continue;
            Snapshot mine = snapshotOf(replicas(), prefix);
            std::string diff;
            {
                std::lock_guard<std::mutex> lock(rv.mutex);
                diff = firstDifference(rv.source, mine);
                rv.compared[index] = settled;
            }
            if (!diff.empty()) rv.fail(me + ", round " + std::to_string(settled) + ": first difference: " + diff);
            done = settled;
            ++comparedHere;
        }
        bool early;
        {
            std::lock_guard<std::mutex> lock(rv.mutex);
            rv.lives[index] += lives;
            // Decided once, under the lock: the thread is replaced, or it is done.
            early = !rv.over;
            if (early) rv.gone[index] = true;
        }
        if (!early) ++rv.mirrorsDone;
        if (reconnector) reconnector->stop();
        if (mount->connection()) mount->connection()->close("the test is over");
        mount->connectionIs(nullptr);
        for (int i = 0; i < 4; ++i) loop->runOnce(0);
        if (early) rv.left.notify_all();
    } catch (std::exception const& x) {
        ++rv.mirrorsDone;
        rv.fail(me + ": " + x.what());
    }
}

struct Outcome {
    std::vector<std::string> failures;
    std::vector<unsigned> lives;   // per mirror
    std::vector<unsigned> threads; // per mirror: threads that ran it
    int rounds = 0;          // quiescent points compared
    std::size_t largest = 0; // entities of the source's model at its largest
};

Outcome soak(Plan const& plan) {
    std::size_t const n = plan.wires.size();
    Rendezvous rv(n);
    std::vector<Ptr<Kel::Transport>> sourceEnds;
    std::vector<std::thread> mirrors(n);
    std::vector<unsigned> threads(n, 0);
    std::thread source;
    {
        std::vector<Ptr<Kel::Transport>> mirrorEnds;
        for (Wire w : plan.wires) {
            Ends e = endsOver(w);
            sourceEnds.push_back(e.source);
            mirrorEnds.push_back(e.mirror);
        }
        // The source first: its listener must be there before a mirror connects
        // (a Reconnector would try again, but the first attempt may as well work).
        source = std::thread([&plan, &rv, ends = std::move(sourceEnds)]() mutable {
            sourceThread(plan, std::move(ends), rv);
            rv.sourceDone = true;
            rv.left.notify_all();
        });
        for (std::size_t i = 0; i < n; ++i) {
            mirrors[i] = std::thread(mirrorThread, std::cref(plan), i, std::move(mirrorEnds[i]), std::ref(rv));
            ++threads[i];
        }
    }
    // A mirror thread that ended before the run did gets a successor, or,
    // once the run is over, counts as done.
    std::unique_lock<std::mutex> lock(rv.mutex);
    while (!rv.sourceDone) {
        rv.left.wait_for(lock, 100ms);
        for (std::size_t i = 0; i < n; ++i) {
            if (!rv.gone[i]) continue;
            rv.gone[i] = false;
            lock.unlock();
            mirrors[i].join();
            if (rv.over) {
                ++rv.mirrorsDone;
            } else {
                mirrors[i] = std::thread(mirrorThread, std::cref(plan), i, nullptr, std::ref(rv));
                ++threads[i];
            }
            lock.lock();
        }
    }
    lock.unlock();
    source.join();
    for (auto& t : mirrors)
        if (t.joinable()) t.join();
    return {rv.failures, rv.lives, threads, rv.settled + 1, rv.largest};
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
    PrivateDir dir;
    plan.socketPath = dir.path() + "/socket";
    long long const live = Kel::VFPtrInterface::liveObjects();
    // The type objects are shared by every thread: their counts went up and
    // down on all of them at once.
    auto typeReferences = [] {
        std::vector<std::pair<std::string, Kel::PtrInterface::RefWord>> r;
        for (auto const& [name, t] : Kel::KelType::typeNodes()) r.emplace_back(name.str(), t->referenceWord());
        return r;
    };
    auto const types = typeReferences();
    Outcome const o = soak(plan);
    EXPECT_EQ(typeReferences(), types);
    for (auto const& f : o.failures) ADD_FAILURE() << "seed " << plan.seed << ": " << f;
    EXPECT_GE(o.rounds, plan.rounds);
    // Each mirror of the listener came back after each drop, and no
    // connection dropped that the test did not drop.
    for (std::size_t i = 0; i < plan.wires.size(); ++i) {
        unsigned drops = 0;
        for (int r = 0; r < o.rounds; ++r) drops += dropsIn(plan.wires[i], i, r);
        // A churning mirror's threads took turns, each connecting once (the
        // last may have come as the run ended); the others kept theirs.
        if (plan.wires[i] == Wire::churning) {
            EXPECT_GE(o.lives[i], static_cast<unsigned>(o.rounds / roundsPerChurningThread)) << "mirror " << i;
            EXPECT_LE(o.lives[i], o.threads[i]) << "mirror " << i;
        } else {
            EXPECT_EQ(o.lives[i], drops + 1) << "mirror " << i;
            EXPECT_EQ(o.threads[i], 1u) << "mirror " << i;
        }
    }
    // The comparisons covered members, not only the roots.
    EXPECT_GT(o.largest, Model::rootNames().size() + configNames / 2);
    // Every object of every thread is gone with its thread's entities.
    EXPECT_EQ(Kel::VFPtrInterface::liveObjects(), live);
}

INSTANTIATE_TEST_SUITE_P(Wires, ThreadsSoak,
                         ::testing::Values(Case{"Socketpairs", {Wire::socketpair, Wire::socketpair, Wire::socketpair}},
                                           Case{"MemoryPairs", {Wire::memory, Wire::memory, Wire::memory}},
                                           Case{"Reconnecting", {Wire::listener, Wire::listener, Wire::listener}},
                                           Case{"ThreadsComeAndGo", {Wire::churning, Wire::churning, Wire::churning}},
                                           Case{"Mixed", {Wire::socketpair, Wire::memory, Wire::listener, Wire::churning}}),
                         [](auto const& info) { return std::string(info.param.name); });

} // namespace
