// Records that are well framed and wrong in content, and the check that a
// replica applies nothing of the ones it refuses.
//
// A source writes a model (a chip configuration and status, two cells with
// members, two directories listing some of them, and what they refer to)
// to a replica, which keeps it in a directory as a mount does. A generator
// then writes single records on the source's log, the way a hostile or
// broken peer could: scalars of unknown attributes or with values of the
// wrong size and kind, references to absent entities or to entities of the
// wrong type, member records of absent collections or with reserved,
// foreign or fresh ids, oversized names, removals, transaction markers in
// any order, envelopes with absurd lengths and candidates, announcements of
// unknown types. After each record the replica's whole model, read through
// the generic interface, is compared with the model before it: a refused
// record must have changed nothing, an accepted one only what it names.
//
// The generator draws from any source of numbers: a seeded engine (the
// deterministic test) or the bytes of a fuzz input.
#pragma once

#include <Kel/Entity>
#include <Kel/Exception>
#include <Kel/GenericIf>
#include <Kel/NboAttrLog>
#include <Kel/NboAttrLogFlow>
#include <Kel/Type>
#include <qor/HwQor>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace CraftedRecords {

using Kel::AttributeId;
using Kel::EntityId;
using Kel::Ptr;
using Kel::String8;
using Kel::NboAttrLog::Demuxer;
using Kel::NboAttrLog::In;
using Kel::NboAttrLog::Limits;
using Kel::NboAttrLog::MsgHeader;
using Kel::NboAttrLog::Out;
namespace Q = Hardware::Qor;

// --- the whole model as text --------------------------------------------------------------

// Path -> attribute name -> text; a collection's entries appear as
// "name[key]", an owned member under its own path. "(ids)" lists the entity
// ids the replica's connection knows.
using Snapshot = std::map<std::string, std::map<std::string, std::string>>;

inline std::vector<Kel::KelAttr const*> attributesOf(Kel::KelType const* t) {
    std::vector<Kel::KelType const*> chain;
    for (; t; t = t->base()) chain.push_back(t);
    std::vector<Kel::KelAttr const*> r;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        for (auto const& a : (*it)->attributes()) {
            auto old = std::find_if(r.begin(), r.end(),
                                    [&](Kel::KelAttr const* x) { return x->name() == a->name(); });
            if (old == r.end()) r.push_back(a.ptr());
            else *old = a.ptr();
        }
    }
    return r;
}

// The name of attribute id of e's type, empty if the type has none.
inline std::string attributeName(Kel::Entity const& e, AttributeId id) {
    for (Kel::KelAttr const* a : attributesOf(e.fwkType())) {
        if (a->id() == id) return a->name().string().str();
    }
    return {};
}

inline bool isLocalAttribute(Kel::KelAttr const& a) {
    // Where the adapters of a log hang: not the model's state.
    return a.id() == Kel::Entity::kelNboAttrLogSaForMsgChannelId ||
           a.id() == Kel::Entity::kelHasAttrLogInterfaceId;
}

inline std::string textOf(Ptr<Kel::GenericIf const> const& v) {
    return v ? v->strRep().str() : std::string("(null)");
}

inline void walk(Kel::Entity* e, Snapshot& out, int depth = 0) {
    std::string const path = e->uriPath().str();
    auto& attrs = out[path];
    Ptr<Kel::GenericIf> g = Kel::KelType::genericIf(e, true);
    attrs["(type)"] = g && g->type() ? g->type()->fullName().str() : "(none)";
    if (!g) return;
    for (Kel::KelAttr const* a : attributesOf(g->type())) {
        if (isLocalAttribute(*a)) continue;
        std::string const name = a->name().string().str();
        try {
            if (a->isCollection()) {
                std::vector<Kel::Entity*> owned;
                int n = 0;
                for (auto it = g->attributeIteratorConst(a->id()); it && n < 100000; ++it, ++n) {
                    Ptr<Kel::GenericIf const> o = it.obj();
                    auto const* oe = o ? dynamic_cast<Kel::GenericIfEntity const*>(o.ptr()) : nullptr;
                    Kel::Entity* member = oe ? const_cast<Kel::Entity*>(oe->entityPtr()) : nullptr;
                    attrs[name + "[" + textOf(it.key()) + "]"] =
                        member ? "&" + member->uriPath().str() : textOf(o);
                    if (member && member->parent() == e) owned.push_back(member);
                }
                attrs[name + "#"] = std::to_string(n);
                if (depth < 4) {
                    for (Kel::Entity* m : owned) walk(m, out, depth + 1);
                }
            } else {
                attrs[name] =
                    textOf(g->attributeOp(Kel::GenericIf::AttributeOp{a->id(), 0}, nullptr, nullptr));
            }
        } catch (std::exception const& x) {
            attrs[name] = std::string("(refused) ") + x.what();
        }
    }
}

inline std::string idText(EntityId id) {
    char b[24];
    std::snprintf(b, sizeof b, "%x:%x", static_cast<unsigned>(id.high), static_cast<unsigned>(id.low));
    return b;
}

inline Snapshot snapshotOf(Kel::Dir const& dir, Demuxer const& d) {
    Snapshot s;
    for (auto it = dir.entries().begin(); it; ++it) walk(it->entity(), s);
    auto& ids = s["(ids)"];
    d.reactorsDo([&](Kel::StreamAdapter& a) {
        Ptr<Kel::Entity> e = a.kelNotifierEntity();
        ids[idText(a.entityId())] = e ? e->uriPath().str() : std::string("(none)");
    });
    return s;
}

// What may differ after an accepted record: nothing, one attribute of one
// path, or anything at or below a path (and entries elsewhere that name
// something there), plus the connection's ids.
struct Scope {
    enum Kind { nothing, attribute, subtree } kind = nothing;
    std::vector<std::string> paths;
    std::string attr;
    bool ids = false;
};

inline bool under(std::string const& p, std::string const& root) {
    return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 &&
                         p[root.size()] == '/');
}

inline bool mentions(std::string const& text, std::string const& root) {
    std::size_t at = text.find(root);
    while (at != std::string::npos) {
        std::size_t const end = at + root.size();
        if (end == text.size() || text[end] == '/' || text[end] == '"' || text[end] == '\'') return true;
        at = text.find(root, at + 1);
    }
    return false;
}

// The first difference between a and b that scope does not allow (empty if
// none).
inline std::string outsideScope(Snapshot const& a, Snapshot const& b, Scope const& scope) {
    auto allowed = [&](std::string const& path, std::string const& attr, std::string const& x,
                       std::string const& y) {
        if (path == "(ids)") return scope.ids;
        switch (scope.kind) {
        case Scope::nothing: return false;
        case Scope::attribute: return !scope.paths.empty() && path == scope.paths[0] && attr == scope.attr;
        case Scope::subtree:
            for (std::string const& root : scope.paths) {
                if (under(path, root) || mentions(x, root) || mentions(y, root)) return true;
            }
            return false;
        }
        return false;
    };
    static std::map<std::string, std::string> const none;
    std::set<std::string> paths;
    for (auto const& [p, v] : a) paths.insert(p);
    for (auto const& [p, v] : b) paths.insert(p);
    for (std::string const& p : paths) {
        auto ia = a.find(p);
        auto ib = b.find(p);
        auto const& x = ia == a.end() ? none : ia->second;
        auto const& y = ib == b.end() ? none : ib->second;
        std::set<std::string> names;
        for (auto const& [n, v] : x) names.insert(n);
        for (auto const& [n, v] : y) names.insert(n);
        for (std::string const& n : names) {
            auto jx = x.find(n);
            auto jy = y.find(n);
            std::string const vx = jx == x.end() ? "(absent)" : jx->second;
            std::string const vy = jy == y.end() ? "(absent)" : jy->second;
            if (vx == vy || allowed(p, n, vx, vy)) continue;
            return p + " " + n + ": " + vx + " became " + vy;
        }
    }
    return {};
}

// --- the two sides ------------------------------------------------------------------------

// The replica's owner: announced entities go into a directory.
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

// The replica's bounds: small, so that oversized strings stay cheap and the
// entity cap is reached.
inline Limits replicaLimits() {
    Limits l;
    l.maxString = 96;
    l.maxEntities = 48;
    l.maxTypeIds = 32;
    return l;
}

// The peer may write anything a replica must refuse.
inline Limits peerLimits() {
    Limits l;
    l.maxString = 1u << 16;
    return l;
}

struct World {
    // The source.
    Ptr<Out> out = Out::outNew(peerLimits());
    Ptr<In> sourceIn = In::inNew();
    Ptr<Demuxer> source = Demuxer::demuxerNew(out, sourceIn);
    Ptr<Hardware::SmbusDevice> dev = Hardware::SmbusDevice::smbusDeviceNew("smbus0");
    Ptr<Fru::Gpo> gpo = Fru::Gpo::gpoNew("reset1");
    Ptr<Q::QorConfig> cfg = new Q::QorConfig("chip0", nullptr);
    Ptr<Q::QorStatus> st = new Q::QorStatus("status0");
    Ptr<Q::CellConfig> cell = Q::cellConfigFactory("cell0");
    Ptr<Q::CellStatus> status = Q::cellStatusFactory("cellstatus0");
    Ptr<Q::AllConfigDir> configs = Q::allConfigDirFactory("configs");
    Ptr<Q::AllStatusDir> statuses = Q::allStatusDirFactory("statuses");

    // The replica.
    Host host;
    Ptr<Out> replicaOut = Out::outNew(replicaLimits());
    Ptr<In> in = In::inNew(replicaLimits());
    Ptr<Demuxer> replica = Demuxer::demuxerNew(replicaOut, in);

    std::uint64_t refused = 0;
    std::uint64_t accepted = 0;

    // The source and the replica speak version (the format's).
    explicit World(std::uint32_t version = 1) {
        out->versionIs(version);
        sourceIn->versionIs(version);
        replicaOut->versionIs(version);
        in->versionIs(version);
        cfg->resetIs(Fru::Gpo::gpoNew("reset0"));
        cfg->resetPinConfigIs(Hardware::Gpio::PinConfig::pinConfigNew("pin0"));
        Ptr<SmbusVand::VandDesc> v1 = vand("vand1", 1);
        vand("vand2", 2);
        for (unsigned i = 1; i <= 3; ++i) {
            Kel::Name name("chip" + std::to_string(i));
            Ptr<Q::QorConfig> c = cell->qorConfigIs(name, i % 2 ? v1 : nullptr).ptr();
            c->rngBytesIs(i);
            if (i == 1) c->resetIs(gpo);
            if (i < 3) configs->qorConfigIs(c);
            Ptr<Q::QorStatus> s = status->qorStatusIs(name).ptr();
            s->cmdSuccessIs(i);
            statuses->qorStatusIs(s);
        }
        Kel::NotifieeBitSet bits(Kel::NotifieeBitSet::notificationsOn |
                                 Kel::NotifieeBitSet::flowControlled);
        for (Ptr<Kel::Entity> e : {Ptr<Kel::Entity>(cfg), Ptr<Kel::Entity>(st), Ptr<Kel::Entity>(configs),
                                   Ptr<Kel::Entity>(statuses), Ptr<Kel::Entity>(cell),
                                   Ptr<Kel::Entity>(status)}) {
            source->announceIs(e, bits, 0, nullptr);
        }
        replica->hostIs(&host);
        for (int i = 0; i < 16 && out->committed(); ++i) {
            deliverAll();
            source->flowOutRound();
        }
        deliverAll();
    }
    ~World() {
        // A record may have made a replica non-destructing: every entity
        // becomes destructible again, so that nothing outlives the world.
        replica->reactorsDo([](Kel::StreamAdapter& a) {
            if (Ptr<Kel::Entity> e = a.kelNotifierEntity()) e->isNondestructingIs(false);
        });
        for (auto it = host.dir->entries().begin(); it; ++it) {
            Kel::Entity* e = it->entity();
            e->isNondestructingIs(false);
            auto free = [](auto const& map) {
                for (auto m = map.begin(); m; ++m) m.value()->isNondestructingIs(false);
            };
            if (auto* c = dynamic_cast<Q::CellConfig*>(e)) {
                free(c->qorConfigCollection());
                free(c->vandDescCollection());
            } else if (auto* cs = dynamic_cast<Q::CellStatus*>(e)) {
                free(cs->qorStatusCollection());
            }
        }
        replica->clear();
        source->clear();
    }
    World(World const&) = delete;
    World& operator=(World const&) = delete;

    Ptr<SmbusVand::VandDesc> vand(char const* name, unsigned accel) {
        return cell
            ->vandDescIs(name, dev, Hardware::PlexaAccelId(static_cast<std::uint8_t>(accel)),
                         Hardware::SmbusId(2), Hardware::SmbusDeviceId(0x50),
                         Hardware::SmbusAddrSize::oneByte, false, Hardware::SmbusDelay::delay10us,
                         Hardware::SmbusDelay::delay50us, true, Hardware::SmbusTimeout::timeout35ms,
                         Hardware::PlexaAgentId(3))
            .ptr();
    }

    Snapshot snapshot() const { return snapshotOf(*host.dir, *replica); }

    // Hands everything the source wrote to the replica, record by record;
    // a record the replica refuses is skipped, as a connection does.
    // Returns the refusal of the last record, if any.
    std::string deliverAll() {
        std::string refusal;
        std::size_t const n = out->committed();
        if (n) {
            std::memcpy(in->space(n), out->data(), n);
            in->filled(n);
            out->consumed(n);
        }
        while (in->nextRecordIs()) {
            refusal.clear();
            try {
                replica->handleRecord(*in);
            } catch (Kel::Exception const& e) {
                refusal = e.what();
                if (refusal.empty()) refusal = "(refused without a text)";
            }
            in->recordDone();
        }
        // What the replica answers is not the point here.
        replicaOut->consumed(replicaOut->committed());
        return refusal;
    }
};

// --- the generator ------------------------------------------------------------------------

// Numbers from a fuzz input: its bytes in turn, zeros once they run out.
class ByteSource {
public:
    ByteSource(std::uint8_t const* p, std::size_t n) : p_(p), n_(n) {}
    std::uint64_t next() {
        std::uint64_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | (at_ < n_ ? p_[at_++] : 0);
        return v;
    }
    bool exhausted() const { return at_ >= n_; }

private:
    std::uint8_t const* p_;
    std::size_t n_;
    std::size_t at_ = 0;
};

// One crafted record: what it was (for a failure's message), whether the
// replica refused it and why, and a difference the record did not allow.
struct Step {
    std::string what;
    bool written = false;
    bool refused = false;
    std::string refusal;
    std::string violation;
};

template <class Source>
class Generator {
public:
    Generator(World& w, Source& src) : w_(w), src_(src) {}

    std::size_t below(std::size_t n) { return n ? static_cast<std::size_t>(src_.next() % n) : 0; }
    bool chance(unsigned percent) { return below(100) < percent; }

    // Writes one record, delivers it, and checks what it changed.
    Step step() {
        known_.clear();
        w_.replica->reactorsDo([&](Kel::StreamAdapter& a) {
            if (Ptr<Kel::Entity> e = a.kelNotifierEntity()) known_.push_back({a.entityId(), e});
        });
        std::sort(known_.begin(), known_.end(),
                  [](auto const& x, auto const& y) { return x.first.value() < y.first.value(); });
        Step s;
        Scope scope;
        std::size_t const before = w_.out->committed();
        Snapshot const was = w_.snapshot();
        try {
            switch (below(8)) {
            case 0: case 1: scalar(s, scope); break;
            case 2: member(s, scope); break;
            case 3: reference(s, scope); break;
            case 4: removal(s, scope); break;
            case 5: marker(s, scope); break;
            case 6: envelope(s, scope); break;
            default: orphan(s, scope); break;
            }
        } catch (Kel::Exception const&) {
            // Our own writer would not frame it (a string past its bound):
            // nothing was committed.
        }
        s.written = w_.out->committed() > before;
        if (!s.written) return s;
        s.refusal = w_.deliverAll();
        s.refused = !s.refusal.empty();
        Snapshot const now = w_.snapshot();
        if (s.refused) {
            ++w_.refused;
            s.violation = outsideScope(was, now, Scope{});
        } else {
            ++w_.accepted;
            s.violation = outsideScope(was, now, scope);
        }
        return s;
    }

private:
    using Known = std::pair<EntityId, Ptr<Kel::Entity>>;

    // An entity id: mostly one the replica knows, else an absent or a
    // reserved one.
    EntityId anyId() {
        switch (below(10)) {
        case 0: return EntityId();
        case 1: return Kel::NboAttrLog::Wire::orphanEntityId;
        case 2: return EntityId(static_cast<std::uint32_t>(0x7f00 + below(4)), static_cast<std::uint32_t>(below(8)));
        default: return known_.empty() ? EntityId(3, 3) : known_[below(known_.size())].first;
        }
    }
    // A known entity's id, one of type T if chance says so and there is one.
    template <class T>
    EntityId idOf() {
        std::vector<EntityId> ids;
        for (auto const& [id, e] : known_) {
            if (dynamic_cast<T*>(e.ptr())) ids.push_back(id);
        }
        if (ids.empty() || chance(25)) return anyId();
        return ids[below(ids.size())];
    }
    Kel::Entity* entityOf(EntityId id) const {
        for (auto const& [k, e] : known_) {
            if (k == id) return e.ptr();
        }
        return nullptr;
    }
    std::string pathOf(EntityId id) const {
        Kel::Entity* e = entityOf(id);
        return e ? e->uriPath().str() : std::string();
    }
    // A container's id (a cell mostly, at times any entity).
    EntityId containerId() {
        switch (below(4)) {
        case 0: return idOf<Q::CellConfig>();
        case 1: return idOf<Q::CellStatus>();
        case 2: return chance(50) ? idOf<Q::AllConfigDir>() : idOf<Q::AllStatusDir>();
        default: return anyId();
        }
    }
    std::string name() {
        static char const* const names[] = {"chip1", "chip2", "chip3", "vand1", "vand2", "x", ""};
        switch (below(6)) {
        case 0: return std::string(w_.in->limits().maxString + 1 + below(64), 'n');
        case 1: return "m" + std::to_string(below(64));
        default: return names[below(std::size(names))];
        }
    }
    AttributeId attribute() {
        switch (below(8)) {
        case 0: return static_cast<AttributeId>(below(1 << 16)) - (1 << 15);
        case 1: return Kel::NboAttrLog::Wire::syncModeAttrId;
        case 2: return chance(50) ? 258 : 259;
        default: return static_cast<AttributeId>(128 + below(160));
        }
    }
    void junk(Out& o) {
        for (std::size_t n = below(12); n > 0; --n) o << static_cast<std::uint8_t>(below(256));
    }
    // A value of some kind, right or wrong for whatever reads it.
    void value(Out& o) {
        switch (below(9)) {
        case 0: o << static_cast<std::uint8_t>(below(3)); break;
        case 1: o << static_cast<unsigned>(src_.next()); break;
        case 2: o << static_cast<unsigned>(below(8)); break;
        case 3: o << (chance(50) ? __builtin_nan("") : static_cast<double>(below(1000)) / 4); break;
        case 4: o << static_cast<unsigned long long>(anyId().value()); break;
        case 5: o << String8(name()); break;
        case 6: o << static_cast<std::uint16_t>(below(1 << 16)); break;
        case 7: break;
        default: junk(o); break;
        }
        if (chance(10)) junk(o);
    }
    void header(AttributeId attr, EntityId id, std::uint8_t lengthFlag, std::uint32_t aux = 0) {
        MsgHeader h;
        h.entityId = id;
        h.attrId = attr;
        h.lengthFlag = lengthFlag;
        h.auxAttrId = aux;
        w_.out->nextHeaderIs(h);
    }
    template <class F>
    void record(AttributeId attr, EntityId id, std::uint32_t aux, F&& values) {
        header(attr, id, 1, aux);
        *w_.out << Kel::NboAttrLog::tokenOpen;
        values(*w_.out);
        *w_.out << Kel::NboAttrLog::tokenClose;
    }

    // The scalars of the chip types with the kind of their values: 'b'
    // bool, 'u' u32, 'd' double, 'g' and 'p' references to a reset line
    // and a pin configuration, 'v' the constructor's descriptor, 'c' a
    // constant.
    struct Typed {
        AttributeId id;
        char kind;
    };
    template <class T>
    static constexpr char kindOf(char kind) {
        if (kind == 'c' || kind == 'v') return kind;
        if constexpr (std::is_same_v<T, bool>) return 'b';
        else if constexpr (std::is_same_v<T, unsigned int>) return 'u';
        else if constexpr (std::is_same_v<T, double>) return 'd';
        else if constexpr (std::is_same_v<T, Fru::Gpo>) return 'g';
        else return 'p';
    }
#define CRAFTED_KIND_value 'x'
#define CRAFTED_KIND_counter 'x'
#define CRAFTED_KIND_reference 'x'
#define CRAFTED_KIND_ctorRef 'v'
#define CRAFTED_KIND_constant 'c'
#define CRAFTED_TYPED(name, Cap, id, kind, T, def) Typed{id, kindOf<T>(CRAFTED_KIND_##kind)},
    static std::vector<Typed> const& configScalars() {
        static std::vector<Typed> const t = {HWQOR_QOR_CONFIG_ATTRS(CRAFTED_TYPED)};
        return t;
    }
    static std::vector<Typed> const& statusScalars() {
        static std::vector<Typed> const t = {HWQOR_QOR_STATUS_ATTRS(CRAFTED_TYPED)};
        return t;
    }
#undef CRAFTED_TYPED
#undef CRAFTED_KIND_value
#undef CRAFTED_KIND_counter
#undef CRAFTED_KIND_reference
#undef CRAFTED_KIND_ctorRef
#undef CRAFTED_KIND_constant

    // A scalar of a chip type with a value of its kind, mostly right: the
    // bytes the writer would send, or a reference to an absent entity, to
    // one of the wrong type, a bool that is neither 0 nor 1.
    void typedScalar(Step& s, Scope& scope) {
        bool const config = chance(50);
        EntityId const id = config ? idOf<Q::QorConfig>() : idOf<Q::QorStatus>();
        auto const& table = config ? configScalars() : statusScalars();
        Typed const t = table[below(table.size())];
        s.what = "scalar " + std::to_string(t.id) + " of " + idText(id) + " as " + t.kind;
        MsgHeader h;
        h.entityId = id;
        h.attrId = t.id;
        Out& o = *w_.out;
        switch (t.kind) {
        case 'b':
            h.payloadLength = 1;
            o.nextHeaderIs(h);
            o << Kel::NboAttrLog::tokenOpen << static_cast<std::uint8_t>(chance(90) ? below(2) : below(256));
            break;
        case 'u':
            h.payloadLength = 4;
            o.nextHeaderIs(h);
            o << Kel::NboAttrLog::tokenOpen << static_cast<unsigned>(chance(50) ? below(16) : src_.next());
            break;
        case 'd':
            h.lengthFlag = 1;
            o.nextHeaderIs(h);
            o << Kel::NboAttrLog::tokenOpen << (chance(20) ? __builtin_nan("") : static_cast<double>(below(400)) / 8);
            break;
        default: {
            h.lengthFlag = 1;
            o.nextHeaderIs(h);
            EntityId target = t.kind == 'g' ? idOf<Fru::Gpo>()
                              : t.kind == 'p' ? idOf<Hardware::Gpio::PinConfig>()
                                              : idOf<SmbusVand::VandDesc>();
            if (chance(15)) target = EntityId();
            o << Kel::NboAttrLog::tokenOpen << static_cast<unsigned long long>(target.value());
            break;
        }
        }
        if (chance(5)) junk(o);
        o << Kel::NboAttrLog::tokenClose;
        attributeScope(scope, id, t.id);
    }

    void scalar(Step& s, Scope& scope) {
        if (chance(60)) return typedScalar(s, scope);
        EntityId const id = anyId();
        AttributeId const attr = attribute();
        s.what = "scalar " + std::to_string(attr) + " of " + idText(id);
        // A fixed-size record (the length in its header) or a framed one.
        if (chance(50)) {
            MsgHeader h;
            h.entityId = id;
            h.attrId = attr;
            h.lengthFlag = 0;
            static constexpr std::uint32_t sizes[] = {0, 1, 2, 4, 8};
            h.payloadLength = sizes[below(5)];
            w_.out->nextHeaderIs(h);
            *w_.out << Kel::NboAttrLog::tokenOpen;
            for (std::uint32_t i = 0; i < h.payloadLength; ++i) *w_.out << static_cast<std::uint8_t>(below(256));
            *w_.out << Kel::NboAttrLog::tokenClose;
        } else {
            record(attr, id, 0, [&](Out& o) { value(o); });
        }
        attributeScope(scope, id, attr);
    }

    // A record of attribute attr of the entity with id may change that
    // attribute; where the entity's attribute of that id is a collection
    // (or its removals), what it holds.
    void attributeScope(Scope& scope, EntityId id, AttributeId attr) {
        Kel::Entity* e = entityOf(id);
        if (!e) return;
        for (Kel::KelAttr const* a : attributesOf(e->fwkType())) {
            if (a->isCollection() && (a->id() == attr || -a->id() == attr)) return subtree(scope, id);
        }
        scope.kind = Scope::attribute;
        scope.paths = {e->uriPath().str()};
        scope.attr = attributeName(*e, attr);
    }

    // Member arguments: a name, the constructor's references and values
    // (right, absent or of the wrong type), the member's id.
    void memberArgs(Out& o, AttributeId attr) {
        o << String8(name());
        if (attr == 259) {
            o << static_cast<unsigned long long>(idOf<Hardware::SmbusDevice>().value())
              << static_cast<std::uint8_t>(below(chance(80) ? 0x80 : 256))
              << static_cast<std::uint8_t>(below(chance(80) ? 0x80 : 256)) << static_cast<std::uint8_t>(below(256))
              << static_cast<unsigned>(below(4)) << (chance(50)) << static_cast<unsigned>(below(2000))
              << static_cast<unsigned>(below(2000)) << chance(50) << static_cast<unsigned>(below(2000))
              << static_cast<std::uint8_t>(below(256));
        } else if (chance(70)) {
            o << static_cast<unsigned long long>(chance(30) ? 0 : idOf<SmbusVand::VandDesc>().value());
        }
        EntityId member = chance(40) ? anyId()
                                     : EntityId(static_cast<std::uint32_t>(0x6100 + below(4)),
                                                static_cast<std::uint32_t>(2 * below(1000)));
        o << member;
        if (chance(10)) junk(o);
    }

    void member(Step& s, Scope& scope) {
        EntityId const id = containerId();
        AttributeId const attr = chance(85) ? (chance(50) ? 258 : 259) : attribute();
        s.what = "member " + std::to_string(attr) + " of " + idText(id);
        record(attr, id, chance(90) ? 151 : static_cast<std::uint32_t>(below(300)),
               [&](Out& o) { memberArgs(o, attr); });
        subtree(scope, id);
    }

    void reference(Step& s, Scope& scope) {
        EntityId const id = containerId();
        AttributeId const attr = chance(90) ? 258 : attribute();
        s.what = "reference " + std::to_string(attr) + " of " + idText(id);
        record(attr, id, 0, [&](Out& o) {
            EntityId target = chance(50) ? idOf<Q::QorConfig>() : idOf<Q::QorStatus>();
            o << static_cast<unsigned long long>(target.value());
            if (chance(10)) junk(o);
        });
        subtree(scope, id);
    }

    void removal(Step& s, Scope& scope) {
        EntityId const id = containerId();
        AttributeId const attr = chance(90) ? (chance(50) ? -258 : -259) : -attribute();
        s.what = "removal " + std::to_string(attr) + " of " + idText(id);
        record(attr, id, 0, [&](Out& o) {
            o << String8(name());
            if (chance(10)) junk(o);
        });
        subtree(scope, id);
    }

    void marker(Step& s, Scope& scope) {
        EntityId const id = chance(80) ? containerId() : anyId();
        AttributeId const attr = chance(80) ? (chance(50) ? 258 : 259) : attribute();
        auto const type = static_cast<std::uint32_t>(chance(90) ? below(3) : below(1 << 20));
        s.what = "marker " + std::to_string(type) + " of " + std::to_string(attr) + " of " + idText(id);
        w_.out->transactionMarkerIs(id, attr, type, static_cast<std::uint32_t>(below(4)));
        subtree(scope, id);
    }

    void envelope(Step& s, Scope& scope) {
        EntityId const id = containerId();
        AttributeId const attr = chance(70) ? 144 : -144;
        s.what = "envelope " + std::to_string(attr) + " of " + idText(id);
        record(attr, id, chance(50) ? 151 : 0, [&](Out& o) {
            static constexpr std::uint16_t lengths[] = {0, 2, 4, 8, 12, 16, 7, 400, 0xffff};
            std::uint16_t const length = lengths[below(std::size(lengths))];
            std::uint16_t const argsEnd = static_cast<std::uint16_t>(chance(50) ? 0 : below(64));
            o << length << argsEnd;
            static constexpr int candidates[] = {258, -258, 259, -259, 300, 144, -144, 0};
            AttributeId chosen = 0;
            for (std::size_t n = length >= 4 ? std::min<std::size_t>((length - 4) / 4, 4) : 0; n > 0; --n) {
                int const c = chance(80) ? candidates[below(std::size(candidates))]
                                         : static_cast<int>(src_.next());
                if (!chosen && (c == 258 || c == -258 || c == 259 || c == -259)) chosen = c;
                o << c;
            }
            if (chosen > 0 || chance(20)) o << static_cast<unsigned>(below(4));
            if (chosen > 0) memberArgs(o, chosen);
            else if (chosen < 0) o << String8(name());
            else junk(o);
        });
        subtree(scope, id);
    }

    void orphan(Step& s, Scope& scope) {
        static char const* const types[] = {
            "Hardware::Qor::QorConfig",  "Hardware::Qor::QorStatus",   "Hardware::Qor::CellConfig",
            "Hardware::Qor::CellStatus", "Hardware::Qor::AllConfigDir", "Hardware::Qor::AllStatusDir",
            "SmbusVand::VandDesc",       "Hardware::VandDesc",          "Hardware::SmbusDevice",
            "Fru::Gpo",                  "Hardware::Gpio::PinConfig",   "Hardware::Qor::QorRegister",
            "No::SuchType",              ""};
        std::string const type = types[below(std::size(types))];
        static char const* const names[] = {"chip0", "status0", "cell0", "reset1", "smbus0", "o1", "o2"};
        std::string const n = names[below(std::size(names))];
        EntityId const id = chance(30) ? anyId()
                                       : EntityId(static_cast<std::uint32_t>(0x6200 + below(4)),
                                                  static_cast<std::uint32_t>(2 * below(1000)));
        s.what = "orphan " + type + " " + n + " as " + idText(id);
        header(Kel::NboAttrLog::Wire::orphanAttrId, Kel::NboAttrLog::Wire::orphanEntityId, 1);
        Out& o = *w_.out;
        o << Kel::NboAttrLog::tokenOpen;
        if (chance(95)) {
            o.currentPayloadSectionIs(1);
            o << Kel::NboAttrLog::TypeId(String8(type));
        }
        if (chance(95)) {
            o.currentPayloadSectionIs(3);
            o << String8(n);
            for (std::size_t k = below(3); k > 0; --k) value(o);
        }
        if (chance(95)) {
            o.currentPayloadSectionIs(4);
            o << id;
        }
        o << Kel::NboAttrLog::tokenClose;
        // An announcement adds an entity (or binds one already there) under
        // its name; a re-announced id may replace what the id stood for.
        scope.kind = Scope::subtree;
        scope.paths = {rootPrefix() + n};
        scope.ids = true;
        if (Kel::Entity* e = entityOf(id)) scope.paths.push_back(e->uriPath().str());
    }

    void subtree(Scope& scope, EntityId id) {
        scope.ids = true;
        if (entityOf(id)) {
            scope.kind = Scope::subtree;
            scope.paths = {pathOf(id)};
        }
    }
    // The path of the replicas' directory as its entries' paths begin.
    std::string rootPrefix() const {
        auto it = w_.host.dir->entries().begin();
        if (!it) return "/";
        std::string const p = it->entity()->uriPath().str();
        return p.substr(0, p.size() - it->entity()->name().string().str().size());
    }

    World& w_;
    Source& src_;
    std::vector<Known> known_;
};

} // namespace CraftedRecords
