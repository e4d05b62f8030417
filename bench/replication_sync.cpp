// Replicating whole collections over the attribute log: the initial
// synchronisation of a cell of QorConfigs listed in an AllConfigDir, and the
// steady rate of collection changes. One thread, one activity loop, a Unix
// socket pair between a source mount and a mirror mount in this process.
//
//   Sync/configs/N     a source mount with the directory and the cell (N
//                      QorConfigs, each listed) as roots; one iteration
//                      connects a new mirror (a new socket pair, two
//                      Connections, a new Mount into an empty directory) and
//                      runs the loop until the mirror's Mount says live, its
//                      cell holding N members and its directory N entries
//   Members/add-remove one iteration adds a member to the cell and lists it,
//                      or unlists and removes the oldest one (the cell holds
//                      100 to 200 members), and runs one activity round; at
//                      the end, rounds until the replica cell holds the same
//                      members
//
// Counters: Sync: bytes on the socket (from the source, and from the mirror)
// per synchronisation, and per member; Members: bytes per change, and
// changes per second as items.
#include "ReplicationEnds.h"

#include <Kel/Mount>
#include <Kel/NboAttrLog>
#include <qor/HwQor>

#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace {

namespace Q = Hardware::Qor;
using Kel::Connection;

using benchEnds::endOptions;
using benchEnds::runUntil;
using benchEnds::socketPair;

// The model: a cell of n QorConfigs of varied values, each listed.
struct Model {
    Kel::Ptr<Q::CellConfig> cell = Q::cellConfigFactory("cell0");
    Kel::Ptr<Q::AllConfigDir> configs = Q::allConfigDirFactory("configs");
    unsigned next = 0;

    explicit Model(unsigned n) {
        while (next < n) add();
    }
    void add() {
        Kel::Name name("chip" + std::to_string(next));
        Kel::Ptr<Q::QorConfig> c = cell->qorConfigIs(name, nullptr).ptr();
        c->rngBytesIs(next);
        c->maxResponseSizeIs(512 + next % 7);
        c->cmdTimeoutIs(2.5 + next % 3);
        configs->qorConfigIs(c);
        ++next;
    }
};

// A source mount of the model and a mirror mount, over a new socket pair.
struct Pair {
    Kel::Ptr<Kel::Transport> sourceEnd;
    Kel::Ptr<Kel::Transport> mirrorEnd;
    Kel::Ptr<Connection> source;
    Kel::Ptr<Connection> mirror;
    Kel::Ptr<Kel::Mount> sourceMount;
    Kel::Ptr<Kel::Mount> mirrorMount;
    Kel::Ptr<Kel::Dir> replicas = Kel::Dir::dirNew("mirror");
    std::string error;

    explicit Pair(Model& m) {
        int sv[2];
        if (!socketPair(sv)) {
            error = std::string("socketpair: ") + std::strerror(errno);
            return;
        }
        sourceEnd = Kel::socketTransportNew(sv[0], "unix:bench-source");
        mirrorEnd = Kel::socketTransportNew(sv[1], "unix:bench-mirror");
        sourceMount = Kel::Mount::mountNew(nullptr);
        // The directory first: its entries wait for the cell's members.
        sourceMount->entityIs(m.configs);
        sourceMount->entityIs(m.cell);
        mirrorMount = Kel::Mount::mountNew(replicas);
        source = Connection::connectionNew(sourceEnd, endOptions(false));
        mirror = Connection::connectionNew(mirrorEnd, endOptions(true));
        sourceMount->connectionIs(source);
        mirrorMount->connectionIs(mirror);
    }
    ~Pair() {
        if (source) source->close("done");
        if (mirror) mirror->close("done");
        if (sourceMount) sourceMount->connectionIs(nullptr);
        if (mirrorMount) mirrorMount->connectionIs(nullptr);
        for (int i = 0; i < 4; ++i) Kel::ActivityConfig::current()->runOnce(0);
    }
    Q::CellConfig* replicaCell() const { return dynamic_cast<Q::CellConfig*>(replicas->entity("cell0")); }
    Q::AllConfigDir* replicaDir() const { return dynamic_cast<Q::AllConfigDir*>(replicas->entity("configs")); }
};

void syncConfigs(benchmark::State& state) {
    auto const n = static_cast<unsigned>(state.range(0));
    Model m(n);
    std::uint64_t sourceBytes = 0;
    std::uint64_t mirrorBytes = 0;
    for (auto _ : state) {
        auto p = std::make_unique<Pair>(m);
        if (!p->error.empty()) {
            state.SkipWithError(p->error.c_str());
            return;
        }
        if (!runUntil([&] { return p->mirrorMount->isSynced(); })) {
            state.SkipWithError("the mirror did not synchronise");
            return;
        }
        sourceBytes += p->sourceEnd->bytesWritten();
        mirrorBytes += p->mirrorEnd->bytesWritten();
        state.PauseTiming();
        Q::CellConfig* cell = p->replicaCell();
        Q::AllConfigDir* dir = p->replicaDir();
        bool const whole = cell && dir && cell->qorConfigCount() == n && dir->qorConfigCount() == n &&
                           cell->qorConfig("chip1") && cell->qorConfig("chip1")->rngBytes() == 1;
        p.reset();
        state.ResumeTiming();
        if (!whole) {
            state.SkipWithError("the mirror is live without the whole model");
            return;
        }
    }
    double const it = static_cast<double>(state.iterations());
    state.counters["bytes"] = benchmark::Counter(static_cast<double>(sourceBytes) / it);
    state.counters["bytesBack"] = benchmark::Counter(static_cast<double>(mirrorBytes) / it);
    state.counters["bytesPerMember"] = benchmark::Counter(static_cast<double>(sourceBytes) / it / n);
}
// 1000 is the usual model; the larger ones show how the cost grows.
BENCHMARK(syncConfigs)->Name("Sync/configs")->Arg(1000)->Arg(10000)->Arg(100000)->Arg(300000)->Unit(benchmark::kMillisecond);

void membersAddRemove(benchmark::State& state) {
    Model m(100);
    auto p = std::make_unique<Pair>(m);
    if (!p->error.empty() || !runUntil([&] { return p->mirrorMount->isSynced(); })) {
        state.SkipWithError("the mirror did not synchronise");
        return;
    }
    std::deque<unsigned> present;
    for (unsigned i = 0; i < m.next; ++i) present.push_back(i);
    std::uint64_t const bytes0 = p->sourceEnd->bytesWritten();
    auto* loop = Kel::ActivityConfig::current();
    bool adding = true;
    for (auto _ : state) {
        if (present.size() >= 200) adding = false;
        if (present.size() <= 100) adding = true;
        if (adding) {
            present.push_back(m.next);
            m.add();
        } else {
            Kel::Name name("chip" + std::to_string(present.front()));
            present.pop_front();
            m.configs->qorConfigDel(name);
            m.cell->qorConfigDel(name);
        }
        loop->runOnce(0);
    }
    bool const same = runUntil([&] {
        Q::CellConfig* c = p->replicaCell();
        Q::AllConfigDir* d = p->replicaDir();
        if (!c || !d || c->qorConfigCount() != present.size() || d->qorConfigCount() != present.size()) {
            return false;
        }
        for (unsigned i : {present.front(), present.back()}) {
            if (!c->qorConfig(Kel::Name("chip" + std::to_string(i)))) return false;
        }
        return true;
    });
    if (!same) state.SkipWithError("the replica cell differs from the source's");
    double const it = static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes"] = benchmark::Counter(static_cast<double>(p->sourceEnd->bytesWritten() - bytes0) / it);
}
BENCHMARK(membersAddRemove)->Name("Members/add-remove");

} // namespace
