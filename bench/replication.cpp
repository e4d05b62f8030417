// Cost of replicating chip state over the attribute log, against peers
// measured in the same run.
//
//   Record/ours/first      one rngBytes change as the QorConfig adapter writes it
//                          (Kel::NboAttrLog::Out), moved to an In and decoded;
//                          the entity differs from the previous record's (two
//                          chips in turn); in the format version a connection
//                          speaks (2)
//   Record/ours/steady     the same, same entity as the previous record (a
//                          stream of changes to one chip)
//   Record/ours-v1/first, Record/ours-v1/steady
//                          the same in format version 1 (a peer of version 1)
//   Record/protobuf        the same change as a protobuf message
//                          (bench/peers/protobuf/change.proto): SerializeToArray,
//                          the bytes copied to a receive buffer (as ours are
//                          from the Out to the In), ParseFromArray of them
//                          into a reused message
//
//   Stream/ours/N/K        a QorConfig mounted on one end of a Unix socket pair,
//                          a mirror mount on the other, one thread: N rngBytes
//                          changes, one activity round every K, then rounds
//                          until the replica holds the last value
//   Stream/bare/N/K        the floor: the bytes the log writes for N changes,
//                          K changes' worth per write, through the same kind
//                          of socket pair and read back
//   Round/idle/N           one activity round (runOnce(0)) with N live, idle
//                          connections (2N Connection objects over N socket
//                          pairs, default heartbeats)
//
// Counters: bytes per change; records the replica applied per change (below
// 1 when the flow-outs coalesced changes).
//
// The protobuf peer is compiled in when protobuf and protoc are installed
// (bench/install-peers.sh); the marker tells bench/CMakeLists.txt so:
// HWQOR_BENCH_WANTS_PROTOBUF
#include "ReplicationEnds.h"

#include <Kel/Mount>
#include <Kel/NboAttrLog>
#include <Kel/NboAttrLogFlow>
#include <qor/HwQor>

#include <benchmark/benchmark.h>

#if HWQOR_HAVE_PROTOBUF
#include "change.pb.h"
#endif

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

using Hardware::Qor::QorConfig;
using Kel::Connection;
using Kel::NboAttrLog::In;
using Kel::NboAttrLog::MsgHeader;
using Kel::NboAttrLog::Out;

constexpr Kel::AttributeId rngBytesId = 262;

// rngBytes values below 128, so that protobuf's varint of the value takes
// one byte: its message is then the 14 bytes it is best known for.
unsigned valueAt(std::uint64_t i) { return 64u + static_cast<unsigned>(i & 63); }

// --- one record ---------------------------------------------------------------------

// The ids the adapter writes are the process-wide ids of the chips (the
// process's id space in the high word), so the full-id record has the size
// it has in use.
struct Chips {
    Kel::Ptr<QorConfig> a = new QorConfig("chip0", nullptr);
    Kel::Ptr<QorConfig> b = new QorConfig("chip1", nullptr);
    Kel::EntityId ids[2] = {Kel::processEntityId(*a), Kel::processEntityId(*b)};
};

// first: the entity alternates, so that no record can leave its id out
// (version 2 codes it as the other record's, without a byte).
template <bool steady, std::uint32_t version>
void recordOurs(benchmark::State& state) {
    Chips chips;
    auto out = Out::outNew();
    auto in = In::inNew();
    out->versionIs(version);
    in->versionIs(version);
    MsgHeader h;
    h.attrId = rngBytesId;
    h.payloadLength = 4;
    std::uint64_t i = 0;
    std::uint64_t sent = 0;
    std::uint64_t got = 0;
    std::uint64_t wrongHeader = 0;
    for (auto _ : state) {
        Kel::EntityId const id = chips.ids[steady ? 0 : (i & 1)];
        unsigned const v = valueAt(i);
        // As the adapter's writer (ScalarCodec::send) does it.
        h.entityId = id;
        out->scalarRecordIs(h, v);
        // The transport's part: the committed bytes into the reader.
        std::size_t const n = out->committed();
        std::memcpy(in->space(n), out->data(), n);
        in->filled(n);
        out->consumed(n);
        // As the demuxer and the adapter read it.
        if (!in->nextRecordIs()) {
            state.SkipWithError("a record did not arrive whole");
            break;
        }
        MsgHeader const& r = in->record().header;
        wrongHeader += !(r.entityId == id) | (r.attrId != rngBytesId);
        std::uint32_t const w = in->nextU32();
        in->recordDone();
        benchmark::DoNotOptimize(w);
        sent += v;
        got += w;
        ++i;
    }
    if (sent != got || wrongHeader) {
        state.SkipWithError("decoded records differ from those written");
    }
    state.counters["bytes"] = benchmark::Counter(
        i ? static_cast<double>(out->bytesTotal()) / static_cast<double>(i) : 0.0);
}

constexpr std::uint32_t spoken = Kel::NboAttrLog::Wire::version;
void recordOursFirst(benchmark::State& state) { recordOurs<false, spoken>(state); }
void recordOursSteady(benchmark::State& state) { recordOurs<true, spoken>(state); }
void recordOursFirstV1(benchmark::State& state) { recordOurs<false, 1>(state); }
void recordOursSteadyV1(benchmark::State& state) { recordOurs<true, 1>(state); }
BENCHMARK(recordOursFirst)->Name("Record/ours/first");
BENCHMARK(recordOursSteady)->Name("Record/ours/steady");
BENCHMARK(recordOursFirstV1)->Name("Record/ours-v1/first");
BENCHMARK(recordOursSteadyV1)->Name("Record/ours-v1/steady");

#if HWQOR_HAVE_PROTOBUF
void recordProtobuf(benchmark::State& state) {
    Chips chips;
    hwqor::bench::Change src;
    hwqor::bench::Change dst;
    std::uint8_t buf[64];
    std::uint8_t received[64];
    std::uint64_t i = 0;
    std::uint64_t sent = 0;
    std::uint64_t got = 0;
    std::uint64_t wrongHeader = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        Kel::EntityId const id = chips.ids[i & 1];
        unsigned const v = valueAt(i);
        src.set_entity_id(id.value());
        src.set_attr_id(rngBytesId);
        src.set_value(v);
        if (!src.SerializeToArray(buf, sizeof buf)) {
            state.SkipWithError("protobuf refused to serialise a message");
            break;
        }
        int const n = static_cast<int>(src.GetCachedSize());
        // The transport's part, as in recordOurs: the bytes into the
        // receiver's buffer, parsed there.
        std::memcpy(received, buf, static_cast<std::size_t>(n));
        if (!dst.ParseFromArray(received, n)) {
            state.SkipWithError("protobuf refused to parse a message");
            break;
        }
        wrongHeader += (dst.entity_id() != id.value()) | (dst.attr_id() != rngBytesId);
        std::uint32_t const w = dst.value();
        benchmark::DoNotOptimize(w);
        bytes += static_cast<std::uint64_t>(n);
        sent += v;
        got += w;
        ++i;
    }
    if (sent != got || wrongHeader) {
        state.SkipWithError("decoded messages differ from those written");
    }
    state.counters["bytes"] =
        benchmark::Counter(i ? static_cast<double>(bytes) / static_cast<double>(i) : 0.0);
}
BENCHMARK(recordProtobuf)->Name("Record/protobuf");
#endif

// --- a writer and its replica over a Unix socket pair ---------------------------------

using benchEnds::endOptions;
using benchEnds::runUntil;
using benchEnds::socketPair;

struct Replication {
    Kel::Ptr<QorConfig> cfg = new QorConfig("chip0", nullptr);
    Kel::Ptr<Connection> source;
    Kel::Ptr<Connection> mirror;
    Kel::Ptr<Kel::Mount> sourceMount;
    Kel::Ptr<Kel::Mount> mirrorMount;
    Kel::Ptr<Kel::Dir> replicas = Kel::Dir::dirNew("mirror");
    QorConfig* replica = nullptr;
    Kel::String8 error;

    Replication() {
        int sv[2];
        if (!socketPair(sv)) {
            error = Kel::String8("socketpair: ") + std::strerror(errno);
            return;
        }
        source = Connection::connectionNew(Kel::socketTransportNew(sv[0], "unix:bench-source"),
                                           endOptions(false));
        mirror = Connection::connectionNew(Kel::socketTransportNew(sv[1], "unix:bench-mirror"),
                                           endOptions(true));
        sourceMount = Kel::Mount::mountNew(nullptr);
        sourceMount->entityIs(cfg);
        sourceMount->connectionIs(source);
        mirrorMount = Kel::Mount::mountNew(replicas);
        mirrorMount->connectionIs(mirror);
        bool const synced = runUntil([&] {
            if (!mirrorMount->isSynced()) return false;
            replica = dynamic_cast<QorConfig*>(replicas->entity("chip0"));
            return replica && replica->rngBytes() == cfg->rngBytes();
        });
        if (!synced) {
            error = "the mirror did not synchronise: source " + source->reason() + ", mirror " +
                    mirror->reason() + ", mount " + mirrorMount->reason();
            replica = nullptr;
        }
    }
};

void streamOurs(benchmark::State& state) {
    auto const n = static_cast<std::uint64_t>(state.range(0));
    auto const k = static_cast<std::uint64_t>(state.range(1));
    auto* loop = Kel::ActivityConfig::current();
    auto r = std::make_unique<Replication>();
    if (!r->replica) {
        state.SkipWithError(r->error.c_str());
        return;
    }
    QorConfig* cfg = r->cfg.ptr();
    QorConfig const* replica = r->replica;
    Kel::NboAttrLog::Demuxer const* applier = r->mirrorMount->demuxer();
    std::uint64_t const applied0 = applier->recordsApplied();
    std::uint64_t const bytes0 = r->source->out()->bytesTotal();
    unsigned value = cfg->rngBytes();
    for (auto _ : state) {
        for (std::uint64_t j = 1; j <= n; ++j) {
            cfg->rngBytesIs(++value);
            if (j % k == 0) loop->runOnce(0);
        }
        if (!runUntil([&] { return replica->rngBytes() == value; })) {
            state.SkipWithError("the replica did not reach the last value");
            break;
        }
    }
    if (replica->rngBytes() != cfg->rngBytes()) {
        state.SkipWithError("the replica differs from the source");
    }
    double const changes = static_cast<double>(n) * static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(changes));
    state.counters["applied"] =
        benchmark::Counter(static_cast<double>(applier->recordsApplied() - applied0) / changes);
    state.counters["bytes"] =
        benchmark::Counter(static_cast<double>(r->source->out()->bytesTotal() - bytes0) / changes);
    // Down before the next benchmark: no connection of this one stays registered.
    r->source->close("done");
    r->mirror->close("done");
}

// What the log sends for k changes of one entity after the first: records
// with the sameEntity bit, made by an Out as the adapter makes them, in the
// version the connections of Stream/ours speak.
std::vector<std::uint8_t> steadyRecords(std::uint64_t k) {
    Chips chips;
    auto out = Out::outNew();
    out->versionIs(spoken);
    MsgHeader h;
    h.entityId = chips.ids[0];
    h.attrId = rngBytesId;
    h.payloadLength = 4;
    std::vector<std::uint8_t> bytes;
    for (std::uint64_t i = 0; i <= k; ++i) {
        out->nextHeaderIs(h);
        *out << Kel::NboAttrLog::tokenOpen << valueAt(i) << Kel::NboAttrLog::tokenClose;
        if (i == 0) out->consumed(out->committed()); // the first, with the id, is not steady
    }
    bytes.assign(out->data(), out->data() + out->committed());
    return bytes;
}

void streamBare(benchmark::State& state) {
    auto const n = static_cast<std::uint64_t>(state.range(0));
    auto const k = static_cast<std::uint64_t>(state.range(1));
    std::vector<std::uint8_t> const batch = steadyRecords(k);
    std::size_t const perChange = batch.size() / k;
    std::vector<std::uint8_t> sink(batch.size());
    int sv[2];
    if (!socketPair(sv)) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::uint64_t moved = 0;
    bool failed = false;
    for (auto _ : state) {
        for (std::uint64_t j = 0; j < n && !failed; j += k) {
            std::size_t const len = static_cast<std::size_t>(std::min(k, n - j)) * perChange;
            std::size_t sent = 0;
            std::size_t got = 0;
            while (got < len) {
                if (sent < len) {
                    ssize_t w = ::write(sv[0], batch.data() + sent, len - sent);
                    if (w > 0) sent += static_cast<std::size_t>(w);
                    else if (w < 0 && errno != EAGAIN && errno != EINTR) failed = true;
                }
                ssize_t rd = ::read(sv[1], sink.data(), len - got);
                if (rd > 0) got += static_cast<std::size_t>(rd);
                else if (rd == 0 || (errno != EAGAIN && errno != EINTR)) failed = true;
                if (failed) break;
            }
            moved += got;
        }
        if (failed) {
            state.SkipWithError("the socket pair failed");
            break;
        }
    }
    ::close(sv[0]);
    ::close(sv[1]);
    double const changes = static_cast<double>(n) * static_cast<double>(state.iterations());
    if (!failed && static_cast<double>(moved) != changes * static_cast<double>(perChange)) {
        state.SkipWithError("bytes went missing");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(changes));
    state.counters["bytes"] = benchmark::Counter(static_cast<double>(perChange));
}

BENCHMARK(streamOurs)->Name("Stream/ours")->Args({100000, 1000})->Args({100000, 100})->Unit(benchmark::kMillisecond);
BENCHMARK(streamBare)->Name("Stream/bare")->Args({100000, 1000})->Args({100000, 100})->Unit(benchmark::kMillisecond);

// --- one activity round with idle connections -------------------------------------------

void roundIdle(benchmark::State& state) {
    auto const pairs = static_cast<std::size_t>(state.range(0));
    auto* loop = Kel::ActivityConfig::current();
    std::vector<Kel::Ptr<Connection>> ends;
    ends.reserve(2 * pairs);
    for (std::size_t i = 0; i < pairs; ++i) {
        int sv[2];
        if (!socketPair(sv)) {
            state.SkipWithError("socketpair failed (descriptor limit?)");
            return;
        }
        ends.push_back(Connection::connectionNew(Kel::socketTransportNew(sv[0], "unix:a"),
                                                 endOptions(false)));
        ends.push_back(Connection::connectionNew(Kel::socketTransportNew(sv[1], "unix:b"),
                                                 endOptions(true)));
    }
    auto allLive = [&] {
        for (auto const& c : ends)
            if (!c->isLive()) return false;
        return true;
    };
    if (!runUntil(allLive)) {
        state.SkipWithError("the connections did not all go live");
        return;
    }
    std::size_t const fds = loop->fdReactors();
    for (auto _ : state) {
        loop->runOnce(0);
    }
    if (!allLive()) state.SkipWithError("a connection dropped");
    state.counters["descriptors"] = benchmark::Counter(static_cast<double>(fds));
    for (auto const& c : ends) c->close("done");
}
BENCHMARK(roundIdle)->Name("Round/idle")->Arg(1)->Arg(1000);

} // namespace
