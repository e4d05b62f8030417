// Fuzzes the inbound attribute log: arbitrary bytes arrive on a connection
// whose demuxer already holds replicas of a chip configuration, a chip
// status and the entities they refer to. Refusing a record is fine; a
// refused record must change nothing (the replicas' state is compared
// before and after), and a framing fault ends the stream as it would end
// the connection. A crash, a sanitizer report or a leak is a finding.
//
// Seeds come from the writer itself: when the first corpus folder on the
// command line is empty, it is filled with streams that the source side
// writes (announcements, a replay, changes of every attribute).
#include <Kel/NboAttrLog>
#include <Kel/NboAttrLogFlow>
#include <qor/HwQor>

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
std::string snapshot(Kel::Dir const& dir) {
    std::string s;
    auto put = [&s](void const* p, std::size_t n) { s.append(static_cast<char const*>(p), n); };
    for (auto it = dir.entries().begin(); it; ++it) {
        Kel::Entity* e = it->entity();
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
        }
    }
    return s;
}

// A source and its model, written out: announcements and a full replay.
struct Source {
    Ptr<Out> out = Out::outNew();
    Ptr<In> in = In::inNew();
    Ptr<Demuxer> d = Demuxer::demuxerNew(out, in);
    Ptr<QorConfig> cfg = new QorConfig("chip0", nullptr);
    Ptr<QorStatus> st = new QorStatus("status0");

    Source() {
        cfg->resetIs(Fru::Gpo::gpoNew("reset0"));
        cfg->resetPinConfigIs(Hardware::Gpio::PinConfig::pinConfigNew("pin0"));
        Kel::NotifieeBitSet bits(Kel::NotifieeBitSet::notificationsOn |
                                 Kel::NotifieeBitSet::flowControlled);
        d->announceIs(cfg, bits, 0, nullptr);
        d->announceIs(st, bits, 0, nullptr);
        d->flowOutRound();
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

    explicit Replica(std::vector<std::uint8_t> const& start) {
        d->hostIs(&host);
        feed(start.data(), start.size(), false);
    }
    ~Replica() { d->clear(); }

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
Source& source() {
    static Source s;
    return s;
}

std::vector<std::uint8_t> const& startStream() {
    static std::vector<std::uint8_t> bytes = source().take();
    return bytes;
}

void writeSeed(std::string const& dir, int n, std::vector<std::uint8_t> const& b) {
    std::string path = dir + "/gen" + std::to_string(n);
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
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
void generateSeeds(std::string const& dir) {
    startStream();
    Source& s = source();
    int n = 0;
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
        writeSeed(dir, n++, s.take());
    }
    s.cfg->isNondestructingIs(false);
    s.d->flowOutRound();
    writeSeed(dir, n++, s.take());
    // The sync-mode record of every entity, as a replay's end writes it.
    s.d->reactorsDo([&](Kel::StreamAdapter& a) { a.doThis(); });
    s.d->flowOutRound();
    writeSeed(dir, n++, s.take());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    for (int i = 1; i < *argc; ++i) {
        char const* a = (*argv)[i];
        if (a[0] == '-') continue;
        if (emptyDir(a)) generateSeeds(a);
        break;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    Replica r(startStream());
    r.feed(data, size, true);
    return 0;
}
