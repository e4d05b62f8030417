// Shared pieces of the tests of the chip entities' generic interfaces: what an
// operation threw, short-hands for operations, keys and argument lists, the
// six entity kinds and five collections as tables, and reactors that log
// what they are told.
#pragma once

#include <qor/HwQor>

#include <Kel/Activity>
#include <Kel/Entity>
#include <Kel/Exception>
#include <Kel/GenericIf>
#include <Kel/Ptr>
#include <hardware/Fru>
#include <hardware/Generic>
#include <hardware/Gpio>

#include <gtest/gtest.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace GenericTest {

using Kel::GenericIf;
using Kel::Ptr;
using Op = Kel::GenericIf::AttributeOp;
using GPtr = Ptr<Kel::GenericIf>;
using GCPtr = Ptr<Kel::GenericIf const>;
namespace Q = Hardware::Qor;

// --- what an operation threw -----------------------------------------------------

inline std::string demangled(std::type_info const& t) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so the pointer must be released with
    // std::free and not with delete.
    std::unique_ptr<char, void (*)(void*)> n(
        abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
    // If demangling fails the mangled name is returned, so the result is never empty and Thrown
    // still converts to true.
    return status == 0 && n ? std::string(n.get()) : std::string(t.name());
}

// The exception a call threw, by its dynamic type: "" when it returned.
struct Thrown {
    // Doubles as the flag for whether anything was thrown, so each handler in thrown() must set
    // it.
    std::string type;
    std::string message;
    std::string culprit;     // GenericIf::Error
    // The default marks the code as not recorded. It lies outside the codes the tests use, which
    // run from -5 to 255.
    std::int32_t op = -1000; // OpNotSupportedException
    bool flag = false;       // OpNotSupportedException

    // Explicit, so it works in conditions and in EXPECT_TRUE or EXPECT_FALSE but does not turn a
    // Thrown into a number by accident.
    explicit operator bool() const { return !type.empty(); }
};

inline std::ostream& operator<<(std::ostream& os, Thrown const& t) {
    if (!t)
        return os << "(nothing thrown)";
    os << t.type << " culprit='" << t.culprit << "'";
    // Printed only for a not-supported error, the one case in which thrown() fills these two
    // fields.
    if (t.op != -1000)
        os << " op=" << t.op << " flag=" << t.flag;
    return os << " message='" << t.message << "'";
}

// Runs f and records what it threw. Handlers are tried in order, so the specific types stand
// before the general ones; otherwise operation code, flag or culprit would be lost. An exception
// outside these four families is not caught and reaches the test framework.
template <class F> Thrown thrown(F&& f) {
    Thrown r;
    try {
        f();
    } catch (GenericIf::OpNotSupportedException const& e) {
        // Fills the fields by position: type, message, culprit, op, flag. Reordering the members
        // of Thrown would break this line.
        r = {demangled(typeid(e)), e.message().str(), e.culprit().str(), e.op(), e.flag()};
    } catch (GenericIf::Error const& e) {
        // typeid on a reference gives the dynamic type, so a TypeException caught here as an Error
        // is still recorded under its own name.
        r.type = demangled(typeid(e));
        r.message = e.message().str();
        r.culprit = e.culprit().str();
    } catch (Kel::Exception const& e) {
        r.type = demangled(typeid(e));
        r.message = e.message().str();
    } catch (std::exception const& e) {
        r.type = demangled(typeid(e));
        r.message = e.what();
    }
    return r;
}

// These are compared with demangled names as text, so they must be spelled with full
// qualification. A renamed exception shows up as a failing test, not as a compile error.
inline constexpr char const* constError = "Kel::GenericIf::ConstException";
inline constexpr char const* badIndexError = "Kel::GenericIf::BadIndexAttrException";
inline constexpr char const* typeError = "Kel::GenericIf::TypeException";
inline constexpr char const* unknownArgError = "Kel::GenericIf::UnknownArgException";
inline constexpr char const* unknownAttrError = "Kel::GenericIf::UnknownAttrException";
inline constexpr char const* notSupportedError = "Kel::GenericIf::OpNotSupportedException";
inline constexpr char const* rangeError = "Kel::RangeException";
inline constexpr char const* nameInUseError = "Kel::NameInUseException";

inline ::testing::AssertionResult isError(Thrown const& t, char const* type,
                                          std::string const& culprit) {
    // The match is exact on both parts: a class derived from the expected one does not pass.
    // Errors outside GenericIf leave the culprit empty, so tests compare their type alone.
    if (t.type == type && t.culprit == culprit)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "expected " << type << " culprit='" << culprit << "', got " << t;
}
inline ::testing::AssertionResult isNotSupported(Thrown const& t, std::string const& attr,
                                                 std::int32_t op) {
    // The error must carry back the attribute and the very code that was asked for, with its flag
    // false.
    if (t.type == notSupportedError && t.culprit == attr && t.op == op && !t.flag) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "expected not-supported (" << attr << ", " << op << ", false), got " << t;
}
inline ::testing::AssertionResult isConstError(Thrown const& t) {
    // The culprit is not compared here, only the type and the fixed message, so a single check
    // serves all attributes.
    if (t.type == constError && t.message == "attempting to modify a const instance") {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "expected the const error, got " << t;
}

// --- operations, keys, lists ---------------------------------------------------------

inline GPtr op(GenericIf& g, Kel::AttributeId id, std::int32_t opId, GCPtr const& index = nullptr,
               GPtr const& value = nullptr) {
    // The operation is taken as a plain number so that tests can also send codes that have no
    // name, such as 200. Index and value are null unless given.
    return g.attributeOp(Op{id, opId}, index, value);
}
// Boxes a Kel::Name and not a string, because keys and name arguments are refused in any other
// type.
inline GPtr key(char const* n) { return Kel::genericValue(Kel::Name(n), false); }
inline GPtr list(GenericIf::List l) { return GenericIf::List_::listNew(std::move(l)); }

inline std::uint32_t countOf(GenericIf& g, Kel::AttributeId id) {
    // Dereferences the answer without a check, so id must belong to a collection. If the operation
    // throws, the exception passes through to the caller.
    return Kel::nativeValue<unsigned int>(*op(g, id, Op::opCount));
}
inline std::uint32_t versionOf(GenericIf& g, Kel::AttributeId id) {
    return Kel::nativeValue<unsigned int>(*op(g, id, Op::opVersion));
}
inline std::string nameOf(GenericIf const& k) {
    // k must hold a Kel::Name. GenericRecorder checks the type before calling this.
    return Kel::nativeValue<Kel::Name>(k).string().str();
}

// The entity behind an entity interface, null for null.
inline Kel::Entity const* entityOf(GCPtr const& g) {
    // The cast gives null for a null pointer and also for an interface that is not an entity's,
    // such as a list. The result is a plain pointer that keeps nothing alive.
    auto const* e = dynamic_cast<Kel::GenericIfEntity const*>(g.ptr());
    return e ? e->entityPtr() : nullptr;
}

// The interface of e, made by its own type object.
template <class X> GPtr giOf(Ptr<X> const& e, bool isConst = false) {
    // X is the static type of the pointer. Code that holds only a Ptr<Kel::Entity> asks the object
    // for its type with fwkType() instead, as the collection fixture does.
    return X::_fwkType()->genericIf_(e.ptr(), isConst);
}

// --- entities ---------------------------------------------------------------------------

inline Ptr<Hardware::SmbusDevice> deviceNew(char const* n = "smbus0") {
    return Hardware::SmbusDevice::smbusDeviceNew(n);
}
inline Ptr<SmbusVand::VandDesc> descNew(char const* n = "vd0",
                                        Ptr<Hardware::SmbusDevice> const& d = deviceNew()) {
    using namespace Hardware;
    // The default for d is evaluated at every call, so each descriptor made without a device asks
    // deviceNew() for one. The values differ from those in vandDescArgs, which lets a test tell
    // the two apart.
    return new SmbusVand::VandDesc(n, d, PlexaAccelId(1), SmbusId(2), SmbusDeviceId(0x50),
                                   SmbusAddrSize::oneByte, false, SmbusDelay::delay10us,
                                   SmbusDelay::delay50us, false, SmbusTimeout::timeout35ms,
                                   PlexaAgentId(4));
}
inline Ptr<Q::QorConfig> configNew(char const* n = "chip0") {
    // Each config gets a descriptor of its own. Code that needs one without a descriptor, such as
    // the native insertion below, passes null itself.
    return new Q::QorConfig(n, descNew());
}
inline Ptr<Q::QorStatus> statusNew(char const* n = "chip0") { return new Q::QorStatus(n); }

// The twelve constructor arguments of an SMBus access descriptor, as generic
// values, in order (name first).
inline GenericIf::List vandDescArgs(char const* name, Ptr<Hardware::SmbusDevice> const& device) {
    using namespace Hardware;
    // An absent device still takes its place as a null element. Leaving it out would shift the ten
    // arguments after it by one.
    return {
        Kel::genericValue(Kel::Name(name), false),
        device ? Kel::KelType::genericIf(device.ptr(), false) : GPtr(),
        Kel::genericValue(PlexaAccelId(3), false),
        Kel::genericValue(SmbusId(5), false),
        Kel::genericValue(SmbusDeviceId(0x52), false),
        Kel::genericValue(SmbusAddrSize::twoBytes, false),
        Kel::genericValue(true, false),
        Kel::genericValue(SmbusDelay::delay100us, false),
        Kel::genericValue(SmbusDelay::delay1ms, false),
        Kel::genericValue(true, false),
        Kel::genericValue(SmbusTimeout::timeout1s, false),
        Kel::genericValue(PlexaAgentId(9), false),
    };
}
inline std::vector<std::string> const& vandDescArgNames() {
    // Index for index the same order as vandDescArgs, since the test for missing arguments looks
    // up the expected culprit by position. Being static, the vector outlives the reference
    // returned.
    static std::vector<std::string> const n = {"name",
                                               "device",
                                               "plexaAccelId",
                                               "busId",
                                               "deviceId",
                                               "addrSize",
                                               "writeNoStopReadCurrent",
                                               "writeDelay",
                                               "readDelay",
                                               "bug30005ExtraDelays",
                                               "busTimeout",
                                               "smbusAgentId"};
    return n;
}

// The six entity types, each with a way to make one.
struct EntityKind {
    // Also selects the identifier range in idsOf, so its spelling must agree with the one there.
    std::string name; // short type name
    // Must be the type of what make returns, because tests call genericIf_ on it with that entity.
    Kel::KelType const* type;
    // Makes a new entity at each call, so changes in one test do not reach another.
    std::function<Ptr<Kel::Entity>()> make;
};
inline std::vector<EntityKind> entityKinds() {
    return {
        {"QorConfig", Q::QorConfig::_fwkType(), [] { return Ptr<Kel::Entity>(configNew()); }},
        {"QorStatus", Q::QorStatus::_fwkType(), [] { return Ptr<Kel::Entity>(statusNew()); }},
        {"CellConfig", Q::CellConfig::_fwkType(),
         [] { return Ptr<Kel::Entity>(Q::cellConfigFactory("cell0")); }},
        {"CellStatus", Q::CellStatus::_fwkType(),
         [] { return Ptr<Kel::Entity>(Q::cellStatusFactory("cell0")); }},
        {"AllConfigDir", Q::AllConfigDir::_fwkType(),
         [] { return Ptr<Kel::Entity>(Q::allConfigDirFactory("all")); }},
        {"AllStatusDir", Q::AllStatusDir::_fwkType(),
         [] { return Ptr<Kel::Entity>(Q::allStatusDirFactory("all")); }},
    };
}

// The five collections: how to make their owner, the value an opSet takes to
// add a member of a name, and how to add one natively.
struct CollectionCase {
    // Its start carries meaning: the removal test takes a label beginning with Cell for a
    // container that parents its members.
    std::string label; // "CellConfig.qorConfig"
    // Used both as the expected culprit of errors and as the attribute name in the native lookup.
    std::string attr;
    Kel::AttributeId id;
    std::function<Ptr<Kel::Entity>()> makeOwner;
    // Gives an argument list for a container and the interface of a new entity for a directory,
    // since the two kinds add members in different ways.
    std::function<GPtr(char const*)> insertValue;
    // Goes round the generic interface, so a test can fill a collection even when its interface is
    // const. The entity must come from makeOwner of the same row, because the functions cast it
    // down without a check.
    std::function<void(Kel::Entity&, char const*)> addNative;
};
inline std::vector<CollectionCase> collectionCases() {
    return {
        {"CellConfig.qorConfig", "qorConfig", 258,
         [] { return Ptr<Kel::Entity>(Q::cellConfigFactory("cell0")); },
         [](char const* n) {
             // The null stands for the descriptor. It must be present, since a list with the name
             // alone is refused.
             return list({key(n), nullptr});
         },
         [](Kel::Entity& o, char const* n) {
             static_cast<Q::CellConfig&>(o).qorConfigIs(n, nullptr);
         }},
        {"CellConfig.vandDesc", "vandDesc", 259,
         [] { return Ptr<Kel::Entity>(Q::cellConfigFactory("cell0")); },
         [](char const* n) { return list(vandDescArgs(n, nullptr)); },
         [](Kel::Entity& o, char const* n) {
             using namespace Hardware;
             // Builds the descriptor with a null device and values unlike those in vandDescArgs.
             // The tests of collections look only at names, counts and parents, so the values play
             // no part there.
             static_cast<Q::CellConfig&>(o).vandDescIs(
                 n, nullptr, PlexaAccelId(1), SmbusId(2), SmbusDeviceId(3), SmbusAddrSize::none,
                 false, SmbusDelay::delay0us, SmbusDelay::delay0us, false,
                 SmbusTimeout::timeout25ms, PlexaAgentId(4));
         }},
        {"CellStatus.qorStatus", "qorStatus", 258,
         [] { return Ptr<Kel::Entity>(Q::cellStatusFactory("cell0")); },
         [](char const* n) { return list({key(n)}); },
         [](Kel::Entity& o, char const* n) { static_cast<Q::CellStatus&>(o).qorStatusIs(n); }},
        {"AllConfigDir.qorConfig", "qorConfig", 258,
         [] { return Ptr<Kel::Entity>(Q::allConfigDirFactory("all")); },
         [](char const* n) { return giOf(configNew(n)); },
         [](Kel::Entity& o, char const* n) {
             // A directory lists an entity that exists already, so one is made first, while the
             // containers above construct theirs from the name.
             static_cast<Q::AllConfigDir&>(o).qorConfigIs(configNew(n));
         }},
        {"AllStatusDir.qorStatus", "qorStatus", 258,
         [] { return Ptr<Kel::Entity>(Q::allStatusDirFactory("all")); },
         [](char const* n) { return giOf(statusNew(n)); },
         [](Kel::Entity& o, char const* n) {
             static_cast<Q::AllStatusDir&>(o).qorStatusIs(statusNew(n));
         }},
    };
}

inline std::string printCase(::testing::TestParamInfo<CollectionCase> const& i) {
    std::string s = i.param.label;
    // GoogleTest accepts only letters, digits and underscores in these names, so
    // CellConfig.qorConfig becomes CellConfig_qorConfig. Labels have to stay distinct after the
    // change.
    std::replace(s.begin(), s.end(), '.', '_');
    return s;
}

// --- the value attributes of QorConfig and QorStatus ---------------------------------

enum class Kind { boolean, unsignedInt, real };

inline Kel::KelType const* builtinOf(Kind k) {
    // There is no default case, so a compiler can warn when a new Kind is not handled. The null
    // after the switch is reached only by a value outside the enumeration.
    switch (k) {
    case Kind::boolean:
        return Kel::Builtin<bool>::_fwkType();
    case Kind::unsignedInt:
        return Kel::Builtin<unsigned int>::_fwkType();
    case Kind::real:
        return Kel::Builtin<double>::_fwkType();
    }
    return nullptr;
}

// Turns values of any kind into text, so that one accessor signature in ValueRow serves bool,
// unsigned and double.
template <class T> std::string text(T v) { return Kel::valueToStrep(v).str(); }

// A value attribute and a value other than its default.
struct ValueRow {
    // The short type name, in the same spelling as EntityKind::name.
    std::string type;
    char const* name;
    Kel::AttributeId id;
    Kind kind;
    // A function and not a stored value, so every use gets its own interface object.
    std::function<GPtr()> written;
    // Reads through the native getter, which gives a check that does not depend on the generic
    // interface.
    std::function<std::string(Kel::Entity const&)> accessor;
    std::function<void(Kel::Entity&)> mutate; // sets the written value natively
};

inline std::ostream& operator<<(std::ostream& os, ValueRow const& r) {
    return os << r.type << "." << r.name;
}

// Builds a row from one attribute name: for rngBytes it makes the string, the getter rngBytes()
// and the mutator rngBytesIs(65u). The value is pasted into lambdas without captures, so it should
// be a literal, and its type must match the kind: 65 in place of 65u would box an int.
#define CONFIG_ROW(n, id, k, v)                                                                    \
    ValueRow {                                                                                     \
        "QorConfig", #n, id, Kind::k, [] { return Kel::genericValue(v, false); },                  \
            [](Kel::Entity const& e) { return text(static_cast<Q::QorConfig const&>(e).n()); },    \
            [](Kel::Entity& e) { static_cast<Q::QorConfig&>(e).n##Is(v); }                         \
    }
// The same for QorStatus. The casts are unchecked, so a row must be used only with an entity of
// its own type.
#define STATUS_ROW(n, id, k, v)                                                                    \
    ValueRow {                                                                                     \
        "QorStatus", #n, id, Kind::k, [] { return Kel::genericValue(v, false); },                  \
            [](Kel::Entity const& e) { return text(static_cast<Q::QorStatus const&>(e).n()); },    \
            [](Kel::Entity& e) { static_cast<Q::QorStatus&>(e).n##Is(v); }                         \
    }

inline std::vector<ValueRow> valueRows() {
    // Each value has to differ from the default, or a write would not show; this is why
    // authMCapable writes false where the other booleans write true. QorConfig has no row for 272,
    // 274 and 276, and the last of these refuses opSet even on a mutable interface.
    return {
        CONFIG_ROW(hasBoardMac, 261, boolean, true),
        CONFIG_ROW(rngBytes, 262, unsignedInt, 65u),
        CONFIG_ROW(m2InfoBytes, 263, unsignedInt, 19u),
        CONFIG_ROW(authMBytes, 264, unsignedInt, 21u),
        CONFIG_ROW(maxResponseSize, 265, unsignedInt, 512u),
        CONFIG_ROW(defaultMaxRngVerifyFail, 266, unsignedInt, 4u),
        CONFIG_ROW(maxRngVerifyFail, 267, unsignedInt, 5u),
        CONFIG_ROW(defaultMaxConsecutiveResets, 268, unsignedInt, 6u),
        CONFIG_ROW(maxConsecutiveResets, 269, unsignedInt, 7u),
        CONFIG_ROW(defaultMaxInitialConsecutiveResets, 270, unsignedInt, 33u),
        CONFIG_ROW(maxInitialConsecutiveResets, 271, unsignedInt, 34u),
        CONFIG_ROW(resetWait, 273, real, 4.5),
        CONFIG_ROW(cmdCompletionPoll, 275, unsignedInt, 99000u),
        CONFIG_ROW(cmdTimeout, 277, real, 12.25),
        STATUS_ROW(checksComplete, 258, boolean, true),
        STATUS_ROW(rngCapable, 259, boolean, true),
        STATUS_ROW(authMCapable, 260, boolean, false),
        STATUS_ROW(dedicatedSmbus, 261, boolean, true),
        STATUS_ROW(chipIssueLogged, 262, boolean, true),
        STATUS_ROW(totalChipResets, 263, unsignedInt, 1u),
        STATUS_ROW(currentChipResets, 264, unsignedInt, 2u),
        STATUS_ROW(chipSmbusAborted, 265, unsignedInt, 3u),
        STATUS_ROW(chipSmbusFails, 266, unsignedInt, 4u),
        STATUS_ROW(cmdSuccess, 267, unsignedInt, 5u),
        STATUS_ROW(cmdFails, 268, unsignedInt, 6u),
        STATUS_ROW(cmdInvalid, 269, unsignedInt, 7u),
        STATUS_ROW(xidMismatchErrors, 270, unsignedInt, 8u),
        STATUS_ROW(totalRngVerifyFails, 271, unsignedInt, 9u),
        STATUS_ROW(currentRngVerifyFails, 272, unsignedInt, 10u),
    };
}
#undef CONFIG_ROW
#undef STATUS_ROW

// --- reactors ------------------------------------------------------------------------------

// A generic reactor logging "id" or "id(key)" for each attribute callback and
// "*" for onGenericNotification.
class GenericRecorder : public GenericIf::Notifiee {
  public:
    // The flag goes straight to the Notifiee base. Returning a Ptr means a recorder is held by
    // reference from the start.
    static Ptr<GenericRecorder> recorderNew(bool deferred = false) {
        return new GenericRecorder(deferred);
    }
    // Can be called after the test has set a hook, as nothing is attached until then. The two
    // steps follow the same order as in the typed reactors below.
    void watch(GPtr const& g) {
        isRegisteredNotifieeIs(true);
        notifierIs(Ptr<Kel::PtrInterface const>(g.ptr()));
    }

    void onGenericAttribute(Kel::AttributeId id, GCPtr const& k) override {
        std::string e = std::to_string(id);
        if (k) {
            // The type is checked because nameOf can unwrap only a Name. Key m0 on 258 gives
            // 258(m0), and a key of another type is shown by its text after a question mark.
            bool isName = k->type() == Kel::Builtin<Kel::Name>::_fwkType();
            e += "(" + (isName ? nameOf(*k) : "?" + k->strRep().str()) + ")";
            // Grows only for callbacks that have a key, so its positions do not line up with those
            // of log.
            keyConst.push_back(k->isConst());
        }
        log.push_back(e);
        redispatchesAt.push_back(Kel::ActivityConfig::current()->redispatches());
        // Runs last, when the entry is already in the log, so a hook can inspect the log or make
        // further changes from inside the callback.
        if (hook)
            hook();
    }
    void onGenericNotification() override {
        log.push_back("*");
        // Both callbacks add one count per log entry, which keeps redispatchesAt[i] matched to
        // log[i].
        redispatchesAt.push_back(Kel::ActivityConfig::current()->redispatches());
        if (hook)
            hook();
    }

    std::vector<std::string> log;
    std::vector<bool> keyConst;
    // The activity's redispatch count at each callback.
    std::vector<std::uint64_t> redispatchesAt;
    // Empty by default, so it is tested before each call.
    std::function<void()> hook;

  protected:
    // Protected so that a recorder can be made only through recorderNew or by a derived class.
    explicit GenericRecorder(bool deferred) : Notifiee(deferred) {}
};

// Typed reactors of the two scalar entity types: the name of each attribute
// whose callback ran.
#define GENERIC_TEST_CB(name, Cap, id, kind, T, def) GENERIC_TEST_CB_##kind(name, Cap)
// Defines one callback that logs the attribute's name. The override makes compilation fail if the
// attribute list names a callback that the Notifiee does not declare.
#define GENERIC_TEST_CB_value(name, Cap)                                                           \
    void on##Cap() override { log.push_back(#name); }
#define GENERIC_TEST_CB_counter(name, Cap) GENERIC_TEST_CB_value(name, Cap)
#define GENERIC_TEST_CB_reference(name, Cap) GENERIC_TEST_CB_value(name, Cap)
// These two kinds expand to nothing, so no callback is overridden for them. Every kind used in an
// attribute list needs a macro here, because the name is pasted together from the kind.
#define GENERIC_TEST_CB_ctorRef(name, Cap)
#define GENERIC_TEST_CB_constant(name, Cap)

// Logs the callbacks of a QorConfig. The attribute list macro expands to one override for each
// value, counter and reference, so a new attribute of these kinds is logged without a change here.
class ConfigCallbacks : public Q::QorConfig::Notifiee {
  public:
    static Ptr<ConfigCallbacks> watching(Ptr<Q::QorConfig> const& e) {
        Ptr<ConfigCallbacks> r = new ConfigCallbacks();
        r->isRegisteredNotifieeIs(true);
        r->notifierIs(Ptr<Kel::PtrInterface const>(e.ptr()));
        return r;
    }
    // The macro arguments are filled in by the list itself. The helper macros must stay defined up
    // to here and are removed after the second class.
    HWQOR_QOR_CONFIG_ATTRS(GENERIC_TEST_CB)
    std::vector<std::string> log;
};
// The counterpart for QorStatus, driven by its own attribute list with the same helpers.
class StatusCallbacks : public Q::QorStatus::Notifiee {
  public:
    static Ptr<StatusCallbacks> watching(Ptr<Q::QorStatus> const& e) {
        Ptr<StatusCallbacks> r = new StatusCallbacks();
        // Registered before the notifier is set, as in the other reactors, so that the reactor is
        // set up by the time it is attached.
        r->isRegisteredNotifieeIs(true);
        r->notifierIs(Ptr<Kel::PtrInterface const>(e.ptr()));
        return r;
    }
    HWQOR_QOR_STATUS_ATTRS(GENERIC_TEST_CB)
    std::vector<std::string> log;
};

#undef GENERIC_TEST_CB
#undef GENERIC_TEST_CB_value
#undef GENERIC_TEST_CB_counter
#undef GENERIC_TEST_CB_reference
#undef GENERIC_TEST_CB_ctorRef
#undef GENERIC_TEST_CB_constant

// Puts an entity into the root directory for the life of the guard.
class InRoot {
  public:
    // The parameter has been moved from when the body runs, so the body must use e_ and not e.
    explicit InRoot(Ptr<Kel::Entity> e) : e_(std::move(e)) { Kel::Dir::root()->entryIs(e_); }
    // Removes the entry by name. e_ is still valid here because members are destroyed only after
    // the destructor's body.
    ~InRoot() { Kel::Dir::root()->entryDel(e_->name()); }
    // A copy would remove the same entry a second time, so copying is ruled out.
    InRoot(InRoot const&) = delete;
    InRoot& operator=(InRoot const&) = delete;

  private:
    Ptr<Kel::Entity> e_;
};

// Delivers whatever an earlier test left queued, so that a test starts with an
// empty activity queue.
inline void drainDeferred() {
    // Delivering a notification can queue another, so one round may not be enough. The limit of
    // eight ends the loop even if reactors keep queueing, in which case some notifications can
    // remain.
    for (int i = 0; i < 8 && Kel::ActivityConfig::current()->pendingNotifications(); ++i) {
        Kel::ActivityConfig::current()->runDeferred();
    }
}

} // namespace GenericTest
