// Fuzzes the inbound attribute log: arbitrary bytes arrive on a connection
// whose demuxer already holds replicas of a chip configuration, a chip
// status, two cells with their members, two directories listing some of
// them, and the entities they refer to. Refusing a record is fine; a
// refused record must change nothing (the replicas' state, members and
// directory entries included, is compared before and after), and a framing
// fault ends the stream as it would end the connection. A crash, a
// sanitizer report or a leak is a finding.
//
// Seeds come from the writer itself: when the first corpus folder on the
// command line is empty, it is filled with streams that the source side
// writes (announcements, a replay, changes of every attribute, members
// created, re-created, removed, listed and cleared, a second writer's full
// re-send with its markers), and with crafted markers and envelopes.
//
// An input whose first byte is 0 (in version 1 a record of length 0, the
// end of the stream at once) is the rest of it in version 2, after a start
// in version 2; the seeds come in both versions.
#include <Kel/NboAttrLog>
#include <Kel/NboAttrLogFlow>
#include <qor/HwQor>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

using namespace Hardware::Qor;
using Kel::Ptr;
using Kel::NboAttrLog::Demuxer;
using Kel::NboAttrLog::In;
using Kel::NboAttrLog::Out;

namespace {

// The replica side's owner: announced entities go into a directory.
class Host : public Demuxer::Host {
public:
    Ptr<Kel::Dir> dir = Kel::Dir::dirNew("mirror");
    Ptr<Kel::Entity> replicaFor(Kel::KelType const* t, Kel::Name const& n) override {
        Kel::Entity* e = dir->entity(n);
        return e && e->fwkType() == t ? e : nullptr;
    }
    void onOrphan(Ptr<Kel::Entity> const& e, bool rebound) override {
        if (!rebound) dir->entryIs(e);
    }
    Kel::NotifieeBitSet replicaBits() const override {
        return Kel::NotifieeBitSet(Kel::NotifieeBitSet::notificationsOn |
                                   Kel::NotifieeBitSet::flowControlled |
                                   Kel::NotifieeBitSet::readOnlyProxy);
    }
};

// The state of the replicas, byte for byte (doubles by their bits, so that a
// NaN equals itself; references by identity).
// The keys of a collection in name order (the collection's own order may
// change with its size), each with its member.
template <class Map>
std::vector<std::pair<std::string, Kel::Entity*>> membersOf(Map const& m) {
    std::vector<std::pair<std::string, Kel::Entity*>> r;
    for (auto it = m.begin(); it; ++it) r.emplace_back(Map::keyOf(*it).string().str(), it.value());
    std::sort(r.begin(), r.end());
    return r;
}

void snapshotOf(Kel::Entity* e, std::string& s);

std::string snapshot(Kel::Dir const& dir) {
    std::string s;
    for (auto it = dir.entries().begin(); it; ++it) snapshotOf(it->entity(), s);
    return s;
}

void snapshotOf(Kel::Entity* e, std::string& s) {
    auto put = [&s](void const* p, std::size_t n) { s.append(static_cast<char const*>(p), n); };
    auto members = [&](auto const& map, bool owned) {
        auto const list = membersOf(map);
        std::size_t n = list.size();
        put(&n, sizeof n);
        for (auto const& [key, member] : list) {
            s += key;
            s += '\0';
            put(&member, sizeof member);
            if (owned) snapshotOf(member, s);
        }
    };
    {
        s += e->name().string().str();
        s += '\0';
        bool nd = e->isNondestructing();
        put(&nd, 1);
        if (auto* c = dynamic_cast<QorConfig*>(e)) {
#define SNAP(name, Cap, id, kind, T, def)                                                          \
    {                                                                                              \
        auto v = c->name();                                                                        \
        SNAP_##kind(v)                                                                             \
    }
#define SNAP_value(v) put(&v, sizeof v);
#define SNAP_counter(v) put(&v, sizeof v);
#define SNAP_constant(v) put(&v, sizeof v);
#define SNAP_reference(v)                                                                          \
    {                                                                                              \
        void const* p = v.ptr();                                                                   \
        put(&p, sizeof p);                                                                         \
    }
#define SNAP_ctorRef(v) SNAP_reference(v)
            HWQOR_QOR_CONFIG_ATTRS(SNAP)
        } else if (auto* st = dynamic_cast<QorStatus*>(e)) {
            auto* c = st;
            HWQOR_QOR_STATUS_ATTRS(SNAP)
        } else if (auto* v = dynamic_cast<SmbusVand::VandDesc*>(e)) {
#define SNAP_VD(n, N, id, T, P)                                                                    \
    {                                                                                              \
        T x = v->n();                                                                              \
        put(&x, sizeof x);                                                                         \
    }
            SMBUSVAND_VANDDESC_ATTRIBUTES(SNAP_VD)
        } else if (auto* cell = dynamic_cast<CellConfig*>(e)) {
            members(cell->qorConfigCollection(), true);
            members(cell->vandDescCollection(), true);
        } else if (auto* cs = dynamic_cast<CellStatus*>(e)) {
            members(cs->qorStatusCollection(), true);
        } else if (auto* cd = dynamic_cast<AllConfigDir*>(e)) {
            members(cd->qorConfigCollection(), false);
        } else if (auto* sd = dynamic_cast<AllStatusDir*>(e)) {
            members(sd->qorStatusCollection(), false);
        }
    }
}

// A source and its model, written out: announcements and a full replay.
struct Source {
    Ptr<Out> out = Out::outNew();
    Ptr<In> in = In::inNew();
    Ptr<Demuxer> d = Demuxer::demuxerNew(out, in);
    Ptr<QorConfig> cfg = new QorConfig("chip0", nullptr);
    Ptr<QorStatus> st = new QorStatus("status0");
    Ptr<Hardware::SmbusDevice> dev = Hardware::SmbusDevice::smbusDeviceNew("smbus0");
    Ptr<Fru::Gpo> gpo = Fru::Gpo::gpoNew("reset1");
    Ptr<CellConfig> cell = cellConfigFactory("cell0");
    Ptr<CellStatus> status = cellStatusFactory("cellstatus0");
    Ptr<AllConfigDir> configs = allConfigDirFactory("configs");
    Ptr<AllStatusDir> statuses = allStatusDirFactory("statuses");

    explicit Source(unsigned members = 3, std::uint32_t version = 1) {
        out->versionIs(version);
        in->versionIs(version);
        cfg->resetIs(Fru::Gpo::gpoNew("reset0"));
        cfg->resetPinConfigIs(Hardware::Gpio::PinConfig::pinConfigNew("pin0"));
        fill(members);
        Kel::NotifieeBitSet bits(Kel::NotifieeBitSet::notificationsOn |
                                 Kel::NotifieeBitSet::flowControlled);
        d->announceIs(cfg, bits, 0, nullptr);
        d->announceIs(st, bits, 0, nullptr);
        // The directories first: their entries wait for the cells' members.
        for (Ptr<Kel::Entity> e : {Ptr<Kel::Entity>(configs), Ptr<Kel::Entity>(statuses),
                                   Ptr<Kel::Entity>(cell), Ptr<Kel::Entity>(status)}) {
            d->announceIs(e, bits, 0, nullptr);
        }
        drain();
    }
    ~Source() { d->clear(); }

    Ptr<SmbusVand::VandDesc> vand(char const* name, unsigned accel) {
        return cell
            ->vandDescIs(name, dev, Hardware::PlexaAccelId(static_cast<std::uint8_t>(accel)),
                         Hardware::SmbusId(2), Hardware::SmbusDeviceId(0x50),
                         Hardware::SmbusAddrSize::oneByte, false, Hardware::SmbusDelay::delay10us,
                         Hardware::SmbusDelay::delay50us, true, Hardware::SmbusTimeout::timeout35ms,
                         Hardware::PlexaAgentId(3))
            .ptr();
    }
    // Members chip1.. (every other one with a descriptor), each listed,
    // and as many statuses.
    void fill(unsigned n) {
        Ptr<SmbusVand::VandDesc> v1 = vand("vand1", 1);
        vand("vand2", 2);
        for (unsigned i = 1; i <= n; ++i) {
            Kel::Name name("chip" + std::to_string(i));
            Ptr<QorConfig> c = cell->qorConfigIs(name, i % 2 ? v1 : nullptr).ptr();
            c->rngBytesIs(i);
            if (i == 1) c->resetIs(gpo);
            configs->qorConfigIs(c);
            Ptr<QorStatus> s = status->qorStatusIs(name).ptr();
            s->cmdSuccessIs(i);
            statuses->qorStatusIs(s);
        }
    }
    // Rounds of the flow-outs until they write nothing more.
    void drain() {
        for (int i = 0; i < 16; ++i) {
            std::size_t const before = out->committed();
            d->flowOutRound();
            if (out->committed() == before) return;
        }
    }
    Kel::EntityId idOf(Kel::Entity* e) const {
        Kel::StreamAdapter* a = d->adapterFor(e);
        return a ? a->entityId() : Kel::EntityId();
    }
    std::vector<std::uint8_t> take() {
        std::vector<std::uint8_t> b(out->data(), out->data() + out->committed());
        out->consumed(out->committed());
        return b;
    }
};

// The replica side, brought up to the source's announcements and replay.
struct Replica {
    Host host;
    Ptr<Out> out = Out::outNew();
    Ptr<In> in = In::inNew();
    Ptr<Demuxer> d = Demuxer::demuxerNew(out, in);

    Replica(std::vector<std::uint8_t> const& start, std::uint32_t version) {
        in->versionIs(version);
        out->versionIs(version);
        d->hostIs(&host);
        feed(start.data(), start.size(), false);
    }
    // Nothing a record does pins a replica here (a peer's isNondestructing
    // changes nothing), so everything the input made goes with the
    // connection: what stays is a leak.
    ~Replica() {
        d->clear();
    }

    // Applies what arrives; checks that every refused record changed nothing.
    void feed(std::uint8_t const* p, std::size_t n, bool check) {
        std::memcpy(in->space(n), p, n);
        in->filled(n);
        for (;;) {
            try {
                if (!in->nextRecordIs()) return;
            } catch (Kel::AttrLogFramingException const&) {
                return; // the connection would close here
            }
            std::string before = check ? snapshot(*host.dir) : std::string();
            try {
                d->handleRecord(*in);
            } catch (Kel::Exception const&) {
                if (check && snapshot(*host.dir) != before) __builtin_trap();
            }
            in->recordDone();
            out->consumed(out->committed());
        }
    }
};

// One source for the whole run: the replicas of every input start from its
// announcements, and the seeds continue its stream (its entity ids).
Source& source(std::uint32_t version) {
    static Source v1(3, 1);
    static Source v2(3, 2);
    return version == 1 ? v1 : v2;
}

std::vector<std::uint8_t> const& startStream(std::uint32_t version) {
    static std::vector<std::uint8_t> v1 = source(1).take();
    static std::vector<std::uint8_t> v2 = source(2).take();
    return version == 1 ? v1 : v2;
}

// The seed's bytes, in version 2 after the byte that says so.
void writeSeed(std::string const& dir, std::uint32_t version, int n,
               std::vector<std::uint8_t> const& b) {
    std::string path = dir + "/gen" + (version == 1 ? "" : "v2-") + std::to_string(n);
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        if (version != 1) std::fputc(0, f);
        std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
    }
}

bool emptyDir(std::string const& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    bool empty = true;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') empty = false;
    }
    ::closedir(d);
    return empty;
}

// Streams the writer produces after the start: changes of every attribute,
// one at a time and many together, a cleared reference, a sync mode.
void generateSeeds(std::string const& dir, std::uint32_t version) {
    startStream(version);
    Source& s = source(version);
    int n = 0;
    auto seed = [&dir, version](int k, std::vector<std::uint8_t> const& b) {
        writeSeed(dir, version, k, b);
    };
    for (unsigned k = 0; k < 4; ++k) {
        s.cfg->rngBytesIs(4096 + k);
        s.cfg->cmdTimeoutIs(k ? 0.25 * k : -0.0);
        s.cfg->resetWaitIs(__builtin_nan(""));
        s.cfg->hasBoardMacIs(k % 2);
        s.cfg->isNondestructingIs(k % 2);
        s.st->cmdSuccessInc(k + 1);
        s.st->currentRngVerifyFailsIs(0xffffffffu - k);
        s.st->chipIssueLoggedIs(true);
        if (k == 2) s.cfg->resetIs(nullptr);
        s.d->flowOutRound();
        seed(n++, s.take());
    }
    s.cfg->isNondestructingIs(false);
    s.d->flowOutRound();
    seed(n++, s.take());
    // The sync-mode record of every entity, as a replay's end writes it.
    s.d->reactorsDo([&](Kel::StreamAdapter& a) { a.doThis(); });
    s.d->flowOutRound();
    seed(n++, s.take());

    // Collections: members created, changed, re-created with another
    // descriptor, removed, listed, unlisted; descriptors updated; whole
    // collections cleared.
    s.cell->qorConfig("chip2")->maxResponseSizeIs(999);
    s.cell->qorConfigIs("chip9", s.cell->vandDesc("vand2"));
    s.configs->qorConfigIs(s.cell->qorConfig("chip9"));
    s.status->qorStatusIs("chip9")->cmdFailsInc(3);
    s.drain();
    seed(n++, s.take());
    s.configs->qorConfigDel("chip1");
    s.cell->qorConfigDel("chip1");
    s.cell->qorConfigIs("chip1", s.cell->vandDesc("vand2"));
    s.vand("vand1", 0x7f)->busTimeoutIs(Hardware::SmbusTimeout::timeout1s);
    s.statuses->qorStatusDel("chip2");
    s.drain();
    seed(n++, s.take());
    s.statuses->qorStatusDelAll();
    s.status->qorStatusDel("chip3");
    s.configs->qorConfigDelAll();
    s.cell->qorConfigDelAll();
    s.cell->vandDescDel("vand1");
    s.drain();
    seed(n++, s.take());

    // A second writer's whole stream over a model with fewer and other
    // members: on the replicas already there its announcements bind by
    // name, and each collection's full re-send (between a begin and an end
    // marker) deletes what it no longer has.
    {
        Source other(2, version);
        other.cell->qorConfigIs("chip7", nullptr);
        other.status->qorStatusDel("chip2");
        seed(n++, other.take());
    }

    // Crafted records of the source's ids: markers (an abort, a begin and
    // end around one member), removals, and envelopes of another version.
    Kel::EntityId const cell = s.idOf(s.cell.ptr());
    Kel::EntityId const member(0x7ff0u, 0x7ff0u);
    auto record = [&](Kel::EntityId id, Kel::AttributeId attr, std::uint32_t aux, auto&& values) {
        Kel::NboAttrLog::MsgHeader h;
        h.entityId = id;
        h.attrId = attr;
        h.lengthFlag = 1;
        h.auxAttrId = aux;
        s.out->nextHeaderIs(h);
        *s.out << Kel::NboAttrLog::tokenOpen;
        values(*s.out);
        *s.out << Kel::NboAttrLog::tokenClose;
    };
    s.out->transactionMarkerIs(cell, 258, 0, 0);
    record(cell, 258, 151, [&](Out& v) { v << Kel::String8("chip5") << 0ull << member; });
    s.out->transactionMarkerIs(cell, 258, 2, 0);
    seed(n++, s.take());
    s.out->transactionMarkerIs(cell, 259, 0, 0);
    s.out->transactionMarkerIs(cell, 259, 1, 0);
    record(cell, -259, 0, [&](Out& v) { v << Kel::String8("vand2"); });
    record(s.idOf(s.status.ptr()), -258, 0, [&](Out& v) { v << Kel::String8("chip1"); });
    seed(n++, s.take());
    record(cell, 144, 0, [&](Out& v) {
        std::uint16_t const envelope = 12;
        std::uint16_t const argsEnd = envelope + 4 + (1 + 5) + 8 + 4;
        v << envelope << argsEnd << 300 << 258 << 0u << Kel::String8("chip6") << 0ull << 0xabcdef01u
          << member;
    });
    record(cell, -144, 0, [&](Out& v) {
        v << std::uint16_t{8} << std::uint16_t{0} << -258 << Kel::String8("chip6");
    });
    seed(n++, s.take());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    for (int i = 1; i < *argc; ++i) {
        char const* a = (*argv)[i];
        if (a[0] == '-') continue;
        if (emptyDir(a)) {
            generateSeeds(a, 1);
            generateSeeds(a, 2);
        }
        break;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::uint32_t const version = size && data[0] == 0 ? 2 : 1;
    if (version == 2) {
        ++data;
        --size;
    }
    Replica r(startStream(version), version);
    r.feed(data, size, true);
    return 0;
}
