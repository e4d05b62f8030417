// Shared pieces of the chip model's attribute-log tests: a source with a
// chip's configuration and status and the entities they refer to, mounted
// on a link whose other end holds the replicas; the catalogue's scalars as
// a table of cases.
#pragma once

#include "AttrLogLink.h"

#include <qor/HwQor>

#include <Kel/NboAttrLogFlow>
#include <hardware/Fru>
#include <hardware/Gpio>
#include <hardware/Smbus>
#include <hardware/SmbusVand>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <functional>
#include <ostream>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace AttrLogTest {

namespace Q = Hardware::Qor;
using Kel::AttributeId;

// The world of one test: the source's entities on link.a, their replicas
// (once delivered) on link.b.
struct ChipWorld {
    ChipWorld() = default;
    explicit ChipWorld(Kel::NboAttrLog::Limits const& limits) : link(limits) {}
    Link link;
    Ptr<Hardware::SmbusDevice> dev = Hardware::SmbusDevice::smbusDeviceNew("bus0");
    Ptr<SmbusVand::VandDesc> vand = new SmbusVand::VandDesc(
        "vd0", dev, Hardware::PlexaAccelId(1), Hardware::SmbusId(2), Hardware::SmbusDeviceId(0x50),
        Hardware::SmbusAddrSize::oneByte, false, Hardware::SmbusDelay::delay10us,
        Hardware::SmbusDelay::delay50us, true, Hardware::SmbusTimeout::timeout35ms,
        Hardware::PlexaAgentId(3));
    Ptr<Fru::Gpo> gpoA = Fru::Gpo::gpoNew("rstA");
    Ptr<Fru::Gpo> gpoB = Fru::Gpo::gpoNew("rstB");
    Ptr<Hardware::Gpio::PinConfig> pinA = Hardware::Gpio::PinConfig::pinConfigNew("pinA");
    Ptr<Hardware::Gpio::PinConfig> pinB = Hardware::Gpio::PinConfig::pinConfigNew("pinB");
    Ptr<Q::QorConfig> cfg = new Q::QorConfig("chip0", vand);
    Ptr<Q::QorStatus> st = new Q::QorStatus("chip0");
    // As a mount's writer: the adapter decides about deferring.
    Bits writer{Bits::notificationsOn | Bits::flowControlled};

    Ptr<Kel::StreamAdapter> announce(Ptr<Kel::Entity> const& e) {
        return link.a.d->announceIs(e, writer, 0, nullptr);
    }
    // Announces the chip's entities and everything they may refer to, and
    // brings the replicas up to date.
    void mountAll() {
        for (Ptr<Kel::Entity> e : std::vector<Ptr<Kel::Entity>>{gpoA, gpoB, pinA, pinB, cfg, st}) {
            announce(e);
        }
        sync();
    }
    void drain() { link.a.d->flowOutRound(); }
    void sync() {
        drain();
        link.deliver();
    }

    // An adapter of e on link.a under id, neither announced by an orphan
    // record nor replayed: only the changes from now on go out.
    template <class X>
    Ptr<typename X::KelNboAttrLogSa> bareAdapter(X& e, Bits bits, EntityId id) {
        Ptr<typename X::KelNboAttrLogSa> sa = Kel::ptr_cast<typename X::KelNboAttrLogSa>(
            Ptr<Kel::Entity::KelNboAttrLogSa>(e.kelNboAttrLogSaIs(bits, 0, link.a.out, nullptr)));
        link.a.d->reactorIs(id, sa);
        sa->announcedToPeerIs(true);
        return sa;
    }

    Kel::StreamAdapter* adapterOf(Kel::Entity const& e) const { return link.a.d->adapterFor(&e); }
    EntityId idOf(Kel::Entity const& e) const { return adapterOf(e)->entityId(); }
    template <class T>
    Ptr<T> replicaOf(Kel::Entity const& e) const {
        return Ptr<T>(dynamic_cast<T*>(link.b.d->entity(idOf(e))));
    }
};

// --- the catalogue's scalars as cases -------------------------------------------

enum class Wire { boolean, u32, seconds, reference, none };

template <class T>
constexpr Wire wireOf() {
    if constexpr (std::is_same_v<T, bool>) return Wire::boolean;
    else if constexpr (std::is_same_v<T, unsigned int>) return Wire::u32;
    else if constexpr (std::is_same_v<T, double>) return Wire::seconds;
    else return Wire::reference;
}

// A value of any scalar: a number (bools as 0 and 1), seconds, or an entity
// (null allowed).
using Value = std::variant<std::uint32_t, double, Kel::Entity*>;

template <class T>
T fromValue(Value const& v) {
    if constexpr (std::is_same_v<T, bool>) return std::get<std::uint32_t>(v) != 0;
    else if constexpr (std::is_same_v<T, unsigned int>) return std::get<std::uint32_t>(v);
    else if constexpr (std::is_same_v<T, double>) return std::get<double>(v);
    else return T(dynamic_cast<typename T::element_type*>(std::get<Kel::Entity*>(v)));
}
inline Value toValue(bool b) { return std::uint32_t{b}; }
inline Value toValue(unsigned int u) { return std::uint32_t{u}; }
inline Value toValue(double d) { return d; }
template <class E>
Value toValue(Ptr<E> const& e) {
    return static_cast<Kel::Entity*>(e.ptr());
}

// Same value; doubles bit for bit (NaN equals NaN, -0.0 differs from 0.0).
inline bool sameValue(Value const& a, Value const& b) {
    if (a.index() != b.index()) return false;
    if (auto const* x = std::get_if<double>(&a)) {
        double y = std::get<double>(b);
        return std::memcmp(x, &y, sizeof y) == 0 || (std::isnan(*x) && std::isnan(y));
    }
    return a == b;
}

inline std::pair<Kel::Entity*, Kel::Entity*> targetsOf(ChipWorld& w, Fru::Gpo*) {
    return {w.gpoA.ptr(), w.gpoB.ptr()};
}
inline std::pair<Kel::Entity*, Kel::Entity*> targetsOf(ChipWorld& w, Hardware::Gpio::PinConfig*) {
    return {w.pinA.ptr(), w.pinB.ptr()};
}

struct ScalarCase {
    std::string type; // "QorConfig" or "QorStatus"
    std::string name;
    AttributeId id;
    bool replicated; // constants and the constructor reference are not
    Wire wire;
    std::function<Kel::Entity*(ChipWorld&)> entity;
    std::function<void(Kel::Entity&, Value const&)> set; // null if there is no mutator
    std::function<Value(Kel::Entity const&)> get;
    // A reference's two possible targets in the world.
    std::function<std::pair<Kel::Entity*, Kel::Entity*>(ChipWorld&)> targets;
};

inline void PrintTo(ScalarCase const& c, std::ostream* os) { *os << c.type << "." << c.name; }

#define ATTRLOG_REPLICATED_value true
#define ATTRLOG_REPLICATED_counter true
#define ATTRLOG_REPLICATED_reference true
#define ATTRLOG_REPLICATED_ctorRef false
#define ATTRLOG_REPLICATED_constant false
#define ATTRLOG_WIRE_value(T) wireOf<T>()
#define ATTRLOG_WIRE_counter(T) wireOf<T>()
#define ATTRLOG_WIRE_reference(T) Wire::reference
#define ATTRLOG_WIRE_ctorRef(T) Wire::reference
#define ATTRLOG_WIRE_constant(T) Wire::none
#define ATTRLOG_SET_value(Cls, name, T)                                                            \
    [](Kel::Entity& e, Value const& v) { static_cast<Q::Cls&>(e).name##Is(fromValue<T>(v)); }
#define ATTRLOG_SET_counter(Cls, name, T) ATTRLOG_SET_value(Cls, name, T)
#define ATTRLOG_SET_reference(Cls, name, T) ATTRLOG_SET_value(Cls, name, Ptr<T>)
#define ATTRLOG_SET_ctorRef(Cls, name, T) nullptr
#define ATTRLOG_SET_constant(Cls, name, T) nullptr
#define ATTRLOG_TARGETS_reference(T) [](ChipWorld& w) { return targetsOf(w, static_cast<T*>(nullptr)); }
#define ATTRLOG_TARGETS_value(T) nullptr
#define ATTRLOG_TARGETS_counter(T) nullptr
#define ATTRLOG_TARGETS_ctorRef(T) nullptr
#define ATTRLOG_TARGETS_constant(T) nullptr
#define ATTRLOG_CASE(Cls, member, name, Cap, id, kind, T, def)                                     \
    ScalarCase{#Cls,                                                                               \
               #name,                                                                              \
               id,                                                                                 \
               ATTRLOG_REPLICATED_##kind,                                                          \
               ATTRLOG_WIRE_##kind(T),                                                             \
               [](ChipWorld& w) -> Kel::Entity* { return w.member.ptr(); },                        \
               ATTRLOG_SET_##kind(Cls, name, T),                                                   \
               [](Kel::Entity const& e) { return toValue(static_cast<Q::Cls const&>(e).name()); }, \
               ATTRLOG_TARGETS_##kind(T)},
#define ATTRLOG_CONFIG_CASE(...) ATTRLOG_CASE(QorConfig, cfg, __VA_ARGS__)
#define ATTRLOG_STATUS_CASE(...) ATTRLOG_CASE(QorStatus, st, __VA_ARGS__)

// Every scalar of the two chip types, in catalogue order.
inline std::vector<ScalarCase> const& scalarCases() {
    static std::vector<ScalarCase> const cases = {HWQOR_QOR_CONFIG_ATTRS(ATTRLOG_CONFIG_CASE)
                                                      HWQOR_QOR_STATUS_ATTRS(ATTRLOG_STATUS_CASE)};
    return cases;
}

// The cases of one type that have a record, in catalogue order; their dirty
// bits are 1, 2, ... (bit 0 is isNondestructing).
inline std::vector<ScalarCase> replicatedOf(std::string const& type) {
    std::vector<ScalarCase> r;
    for (auto const& c : scalarCases()) {
        if (c.type == type && c.replicated) r.push_back(c);
    }
    return r;
}

// The record's header fields for a value of this kind.
inline std::pair<std::uint8_t, std::uint32_t> framingOf(Wire w) {
    switch (w) {
    case Wire::boolean: return {0, 1};
    case Wire::u32: return {0, 4};
    default: return {1, 0};
    }
}

} // namespace AttrLogTest
