// The threads' model and its text: a chip model (cells of configurations and
// statuses, the directories listing some of them, the pins and reset lines
// they refer to), random changes of it from a seed, and the whole of it read
// through the generic interface as text, so that two threads can compare
// their models without touching each other's entities.
#pragma once

#include "ModelSnapshot.h"

#include <Kel/Entity>
#include <Kel/GenericIf>
#include <Kel/Strep>
#include <Kel/Type>
#include <qor/HwQor>

#include <hardware/Fru>
#include <hardware/Gpio>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace ThreadsModel {

using Kel::Ptr;
namespace Q = Hardware::Qor;

using namespace ModelSnapshot;

// Builds one thread's set of entities and edits it step by step from a seed. Gen supplies the
// numbers, and change uses each draw to pick an operation, a name and sometimes a setter from
// tables that macros expand out of the attribute lists. Names are a stem plus an index, such as
// c3, from small ranges, so later steps keep meeting members that earlier ones made. The lists of
// roots and of their names share one order, which lets a thread without a Model line its replicas
// up with the source's.
inline std::string nameOf(char const* stem, std::size_t i) { return stem + std::to_string(i); }

// The soak test expects the largest model to exceed the 8 root names plus half of this, 13
// entities, so changing it moves that bound.
constexpr std::size_t configNames = 10;
constexpr std::size_t statusNames = 10;
constexpr std::size_t pooledNames = 2;

// The source's model. The directories come first among the roots: their
// entries wait for the cells' members.
struct Model {
    // Filled once by the constructor and left alone by change, so a reference drawn from here
    // names an entity that is also a root.
    std::vector<Ptr<Fru::Gpo>> gpos;
    std::vector<Ptr<Hardware::Gpio::PinConfig>> pins;
    Ptr<Q::CellConfig> cell = Q::cellConfigFactory("tcell");
    Ptr<Q::CellStatus> status = Q::cellStatusFactory("tstatus");
    Ptr<Q::AllConfigDir> configs = Q::allConfigDirFactory("tconfigs");
    Ptr<Q::AllStatusDir> statuses = Q::allStatusDirFactory("tstatuses");

    Model() {
        for (std::size_t i = 0; i < pooledNames; ++i) {
            gpos.push_back(Fru::Gpo::gpoNew(Kel::Name(nameOf("tgpo", i))));
            pins.push_back(Hardware::Gpio::PinConfig::pinConfigNew(Kel::Name(nameOf("tpin", i))));
        }
    }
    std::vector<Ptr<Kel::Entity>> roots() const {
        std::vector<Ptr<Kel::Entity>> r{configs, statuses, cell, status};
        for (std::size_t i = 0; i < pooledNames; ++i) {
            r.push_back(gpos[i]);
            r.push_back(pins[i]);
        }
        return r;
    }
    // The roots' names, in the order of roots().
    static std::vector<std::string> const& rootNames() {
        // These literals and the interleaving of tgpo and tpin must match the factory calls and
        // roots(); with two pooled names the list has 4 + 2 * 2 = 8 entries.
        static std::vector<std::string> const n = [] {
            std::vector<std::string> r{"tconfigs", "tstatuses", "tcell", "tstatus"};
            for (std::size_t i = 0; i < pooledNames; ++i) {
                r.push_back(nameOf("tgpo", i));
                r.push_back(nameOf("tpin", i));
            }
            return r;
        }();
        return n;
    }
    // The pointers outlive the temporary vector because the Model's own members still hold the
    // entities; they are good only while the Model lives.
    std::vector<Kel::Entity*> rootPtrs() const {
        std::vector<Kel::Entity*> r;
        for (auto const& e : roots()) r.push_back(e.ptr());
        return r;
    }
};

// The engine's sequence is fixed by the C++ standard and reduced with a plain remainder, so a seed
// repeats its run as long as the order and number of draws stay the same.
class Gen {
public:
    explicit Gen(std::uint64_t seed) : rng_(seed) {}
    // Zero yields 0 without a draw, avoiding a division by zero, but 0 is then no valid index into
    // an empty container.
    std::size_t below(std::size_t n) { return n ? static_cast<std::size_t>(rng_() % n) : 0; }
    bool chance(unsigned percent) { return below(100) < percent; }

    template <class T>
    T value() {
        if constexpr (std::is_same_v<T, bool>) {
            return below(2) == 1;
        } else if constexpr (std::is_same_v<T, unsigned int>) {
            // A quarter of the draws keep the low bits of a full random word; the rest stay within
            // 0 to 7, so equal values recur often.
            return below(4) == 0 ? static_cast<unsigned>(rng_()) : static_cast<unsigned>(below(8));
        } else {
            static_assert(std::is_same_v<T, double>);
            // One draw in five is NaN, which is unequal even to itself, and one is negative. The
            // rest are eighths from 0 to 124.875, which binary floating point holds exactly.
            switch (below(5)) {
            case 0: return std::nan("");
            case 1: return -1.5;
            default: return static_cast<double>(below(1000)) / 8.0;
            }
        }
    }

private:
    std::mt19937_64 rng_;
};

template <class T>
Ptr<T> pooled(Gen& g, Model& m) {
    // One time in five the reference is cleared instead of being pointed at a pooled entity.
    if (g.chance(20)) return nullptr;
    if constexpr (std::is_same_v<T, Fru::Gpo>) {
        return m.gpos[g.below(m.gpos.size())];
    } else {
        return m.pins[g.below(m.pins.size())];
    }
}

using ConfigSetter = std::function<void(Gen&, Model&, Q::QorConfig&)>;
using StatusSetter = std::function<void(Gen&, Q::QorStatus&)>;

// The trailing comma makes each expansion one element of the table's initialiser. An attribute x
// of kind value and type bool becomes a lambda calling c.xIs(g.value<bool>()).
#define THREADS_CFG_value(name, T) [](Gen& g, Model&, Q::QorConfig& c) { c.name##Is(g.value<T>()); },
#define THREADS_CFG_counter(name, T) THREADS_CFG_value(name, T)
#define THREADS_CFG_reference(name, T) [](Gen& g, Model& m, Q::QorConfig& c) { c.name##Is(pooled<T>(g, m)); },
// Kinds that expand to nothing add no element, so a draw by table size cannot land on an attribute
// without a setter.
#define THREADS_CFG_ctorRef(name, T)
#define THREADS_CFG_constant(name, T)
#define THREADS_CFG(name, Cap, id, kind, T, def) THREADS_CFG_##kind(name, T)

#define THREADS_ST_value(name, T) [](Gen& g, Q::QorStatus& s) { s.name##Is(g.value<T>()); },
// Counters of a status move by an increment of 0, 1 or 2 rather than being set to a value.
#define THREADS_ST_counter(name, T) [](Gen& g, Q::QorStatus& s) { s.name##Inc(static_cast<T>(g.below(3))); },
#define THREADS_ST_reference(name, T)
#define THREADS_ST_ctorRef(name, T)
#define THREADS_ST_constant(name, T)
#define THREADS_ST(name, Cap, id, kind, T, def) THREADS_ST_##kind(name, T)

// Tables of setters, one per settable attribute, made once by the first
// thread that asks (a function-local static is initialised once).
inline std::vector<ConfigSetter> const& configSetters() {
    static std::vector<ConfigSetter> const s{HWQOR_QOR_CONFIG_ATTRS(THREADS_CFG)};
    return s;
}
inline std::vector<StatusSetter> const& statusSetters() {
    static std::vector<StatusSetter> const s{HWQOR_QOR_STATUS_ATTRS(THREADS_ST)};
    return s;
}

#undef THREADS_CFG_value
#undef THREADS_CFG_counter
#undef THREADS_CFG_reference
#undef THREADS_CFG_ctorRef
#undef THREADS_CFG_constant
#undef THREADS_CFG
#undef THREADS_ST_value
#undef THREADS_ST_counter
#undef THREADS_ST_reference
#undef THREADS_ST_ctorRef
#undef THREADS_ST_constant
#undef THREADS_ST

// One random change of the model: members created and removed, attributes
// changed, entries listed and unlisted, whole collections cleared.
inline void change(Gen& g, Model& m) {
    // Each bound is cumulative, so a branch's share is its bound less the one before: 47 passes
    // the test for 45 and creates a status, which happens 7 times in 100.
    std::size_t const op = g.below(100);
    if (op < 10) {
        m.cell->qorConfigIs(Kel::Name(nameOf("c", g.below(configNames))), nullptr);
    } else if (op < 15) {
        Kel::Name n(nameOf("c", g.below(configNames)));
        // The directory entry goes before the member, so the directory is not left listing a
        // config the cell has dropped.
        m.configs->qorConfigDel(n);
        m.cell->qorConfigDel(n);
    } else if (op < 45) {
        Ptr<Q::QorConfig> c = m.cell->qorConfig(Kel::Name(nameOf("c", g.below(configNames))));
        // A name with no member at the moment makes the step do nothing, and no setter is drawn.
        if (c) configSetters()[g.below(configSetters().size())](g, m, *c);
    } else if (op < 52) {
        m.status->qorStatusIs(Kel::Name(nameOf("s", g.below(statusNames))));
    } else if (op < 55) {
        Kel::Name n(nameOf("s", g.below(statusNames)));
        m.statuses->qorStatusDel(n);
        m.status->qorStatusDel(n);
    } else if (op < 80) {
        Ptr<Q::QorStatus> s = m.status->qorStatus(Kel::Name(nameOf("s", g.below(statusNames))));
        if (s) statusSetters()[g.below(statusSetters().size())](g, *s);
    } else if (op < 89) {
        Kel::Name n(nameOf("c", g.below(configNames)));
        Ptr<Q::QorConfig> c = m.cell->qorConfig(n);
        // The percentage is drawn only when the member exists; a missing one goes straight to
        // unlisting its name.
        if (c && g.chance(60)) {
            m.configs->qorConfigIs(c);
        } else {
            m.configs->qorConfigDel(n);
        }
    } else if (op < 98) {
        Kel::Name n(nameOf("s", g.below(statusNames)));
        Ptr<Q::QorStatus> s = m.status->qorStatus(n);
        if (s && g.chance(60)) {
            m.statuses->qorStatusIs(s);
        } else {
            m.statuses->qorStatusDel(n);
        }
    } else if (op < 99) {
        m.configs->qorConfigDelAll();
        // Half the time the members survive their directory's clearing and can be listed again. At
        // 400 changes a round, about 4 steps clear the configs directory.
        if (g.chance(50)) m.cell->qorConfigDelAll();
    } else {
        m.statuses->qorStatusDelAll();
        if (g.chance(50)) m.status->qorStatusDelAll();
    }
}

} // namespace ThreadsModel
