// apidoc — writes docs/api.md, the reference of the chip model's C++ API and
// of the framework classes a program replicates it with.
//
//   apidoc tests/install-consumer/main.cpp > docs/api.md
//
// The members of the entity types exist only as expansions of the lists in
// qor/Catalogue, so this program expands the same lists into text: for each
// type every member with its C++ signature, and for each attribute its
// identifier, kind, type, default and reactor callback. The framework's
// part (Framework.cpp) is written from a list of declarations. Every
// signature it writes is also taken as a member pointer of that exact type
// (or, for a constructor, checked to construct), so a page that no longer
// matches the headers does not compile. The page begins with a guide: the
// program given on the command line (the install test's consumer), shown in
// full. A test (tests/tools/ApiDocTest.cpp) fails when docs/api.md is not
// what this program writes.
#include "Page"

#include <Kel/Entity>
#include <Kel/GenericIf>
#include <Kel/Type>
#include <qor/HwQor>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

using namespace Hardware::Qor;
using namespace ApiDoc;

namespace {

// --- attributes ------------------------------------------------------------------

struct Attribute {
    std::string name;
    Kel::AttributeId id = 0;
    std::string kind;
    std::string type;
    std::string initial;  // the default
    std::string callback; // the reactor's callback, or empty
};

// The scalar attributes of a chip type: X(name, Cap, id, kind, T, def).
template <class Cls> struct Scalars {
    Members members;
    Members callbacks;
    std::vector<Attribute> attributes;
};

#define APIDOC_KIND_value "value"
#define APIDOC_KIND_counter "counter"
#define APIDOC_KIND_reference "reference"
#define APIDOC_KIND_ctorRef "constructor argument, read-only"
#define APIDOC_KIND_constant "constant, read-only"

#define APIDOC_CALLBACK_value(Cls, Cap) APIDOC_CALLBACK(Cls, Cap)
#define APIDOC_CALLBACK_counter(Cls, Cap) APIDOC_CALLBACK(Cls, Cap)
#define APIDOC_CALLBACK_reference(Cls, Cap) APIDOC_CALLBACK(Cls, Cap)
#define APIDOC_CALLBACK_ctorRef(Cls, Cap) std::string()
#define APIDOC_CALLBACK_constant(Cls, Cap) std::string()
#define APIDOC_CALLBACK(Cls, Cap)                                                                  \
    ((void)static_cast<void (Cls::NotifieeConst::*)()>(&Cls::NotifieeConst::on##Cap),              \
     std::string("on" #Cap "()"))

#define APIDOC_ACCESSORS_value(s, Cls, name, T, def)                                                    \
    APIDOC_MEMBER(s.members, Cls, name, (), const, "", T);                                         \
    APIDOC_MEMBER(s.members, Cls, name##Is, (T v), , "", void)
#define APIDOC_ACCESSORS_counter(s, Cls, name, T, def)                                                  \
    APIDOC_ACCESSORS_value(s, Cls, name, T, def);                                                  \
    APIDOC_MEMBER(s.members, Cls, name##Inc, (T delta), , "", T)
#define APIDOC_ACCESSORS_reference(s, Cls, name, T, def)                                                \
    APIDOC_MEMBER(s.members, Cls, name, (), const, "", Kel::Ptr<T>);                               \
    APIDOC_MEMBER(s.members, Cls, name##Is, (Kel::Ptr<T> const& v), , "", void)
#define APIDOC_ACCESSORS_ctorRef(s, Cls, name, T, def)                                                  \
    APIDOC_MEMBER(s.members, Cls, name, (), const, "fixed by the constructor", Kel::Ptr<T>)
#define APIDOC_ACCESSORS_constant(s, Cls, name, T, def)                                                 \
    APIDOC_MEMBER(s.members, Cls, name, (), const, "always " #def, T)

#define APIDOC_SCALAR(s, Cls, name, Cap, id, kind, T, def)                                         \
    do {                                                                                           \
        APIDOC_ACCESSORS_##kind(s, Cls, name, T, def);                                             \
        std::string cb = APIDOC_CALLBACK_##kind(Cls, Cap);                                         \
        if (!cb.empty())                                                                           \
            s.callbacks.push_back({"virtual void " + cb + " {}", ""});                             \
        s.attributes.push_back({#name, id, APIDOC_KIND_##kind, #T, #def, cb});                     \
    } while (false);

Scalars<QorConfig> qorConfigScalars() {
    Scalars<QorConfig> s;
#define APIDOC_QOR_CONFIG(...) APIDOC_SCALAR(s, QorConfig, __VA_ARGS__)
    HWQOR_QOR_CONFIG_ATTRS(APIDOC_QOR_CONFIG)
#undef APIDOC_QOR_CONFIG
    return s;
}

Scalars<QorStatus> qorStatusScalars() {
    Scalars<QorStatus> s;
#define APIDOC_QOR_STATUS(...) APIDOC_SCALAR(s, QorStatus, __VA_ARGS__)
    HWQOR_QOR_STATUS_ATTRS(APIDOC_QOR_STATUS)
#undef APIDOC_QOR_STATUS
    return s;
}

// The collections of a container: X(name, Cap, id, kind, Member).
template <class Cls> struct Collections {
    Members members;
    Members callbacks;
    std::vector<Attribute> attributes;
};

#define APIDOC_MAP_owned(Cls, Cap, Member) "Kel::HashMap<" #Member ", Kel::Name, " #Member ">"
#define APIDOC_MAP_referenced(Cls, Cap, Member)                                                    \
    "Kel::HashMap<" #Cls "::Kel" #Cap ", Kel::Name, " #Member ">"
#define APIDOC_COLLECTION_KIND_owned "collection; makes, owns and parents its members"
#define APIDOC_COLLECTION_KIND_referenced "collection; lists members that live elsewhere"

#define APIDOC_COLLECTION(c, Cls, name, Cap, id, kind, Member)                                     \
    do {                                                                                           \
        using Map = Cls::Cap##Map;                                                                 \
        static_assert(Cls::name##Id == id);                                                        \
        if (!c.members.empty())                                                                    \
            c.members.push_back({});                                                               \
        c.members.push_back({"using " #Cap "Map = " APIDOC_MAP_##kind(Cls, Cap, Member) ";",       \
                             "the map that holds the members, keyed by name"});                    \
        c.members.push_back({"static constexpr Kel::AttributeId " #name "Id = " #id ";",           \
                             "the collection's attribute identifier"});                            \
        (void)static_cast<Map const& (Cls::*)() const>(&Cls::name##Collection);                    \
        c.members.push_back({#Cap "Map const& " #name "Collection() const;",                       \
                             "the members, for a walk: for (auto it = m.begin(); it; ++it)"});     \
        APIDOC_MEMBER(c.members, Cls, name##Count, (), const, "the number of members",             \
                      std::uint32_t);                                                              \
        APIDOC_MEMBER(c.members, Cls, name##Version, (), const,                                    \
                      "raised by every insertion and removal", std::uint32_t);                     \
        APIDOC_MEMBER(c.members, Cls, name, (Kel::Name const& n), const,                           \
                      "the member of that name, or null", Kel::Ptr<Member>);                       \
        APIDOC_MEMBER(c.members, Cls, name##Del, (Kel::Name const& n), ,                           \
                      "removes the member of that name (tells the reactors) and answers it",       \
                      Kel::Ptr<Member>);                                                           \
        (void)static_cast<Kel::Ptr<Member> (Cls::*)(Map::Iterator&)>(&Cls::name##Del);            \
        c.members.push_back({"Kel::Ptr<" #Member "> " #name "Del(" #Cap "Map::Iterator& it);",      \
                             "removes the member a walk stands on and moves the walk on"});        \
        APIDOC_MEMBER(c.members, Cls, name##DelAll, (), , "removes every member", void);           \
        APIDOC_MEMBER(c.members, Cls, name##Notify, (Kel::Name const& n), ,                        \
                      "tells the reactors that member n changed", void);                           \
        (void)static_cast<void (Cls::NotifieeConst::*)(Kel::Name)>(&Cls::NotifieeConst::on##Cap);  \
        c.callbacks.push_back({"virtual void on" #Cap "(Kel::Name key) {}",                        \
                               "told that member key was added, removed or changed"});             \
        c.attributes.push_back({#name, id, APIDOC_COLLECTION_KIND_##kind, #Member, "empty",         \
                                "on" #Cap "(Kel::Name key)"});                                     \
    } while (false);

// --- the page ----------------------------------------------------------------------

void attributeTable(std::ostream& os, std::vector<Attribute> const& attributes) {
    os << "| attribute | id | kind | type | default | reactor callback |\n"
          "| --- | --- | --- | --- | --- | --- |\n";
    for (Attribute const& a : attributes) {
        os << "| `" << a.name << "` | " << a.id << " | " << a.kind << " | `" << a.type << "` | "
           << (a.initial == "empty" ? std::string("empty") : "`" + a.initial + "`") << " | "
           << (a.callback.empty() ? std::string("none") : "`" + a.callback + "`") << " |\n";
    }
}

// The reactor classes of Cls: NotifieeConst with its callbacks, Notifiee.
template <class Cls>
void reactorBlock(std::ostream& os, std::string const& cls, Members const& callbacks) {
    Members reg;
    using R = typename Cls::NotifieeConst;
    (void)static_cast<void (R::*)(Kel::Ptr<Cls const> const&)>(&R::reactTo);
    (void)static_cast<Cls const* (R::*)() const>(&R::notifier);
    reg.push_back({"void reactTo(Kel::Ptr<" + cls + " const> const& n);",
                   "watches n and registers: notifierIs(n), then isRegisteredNotifieeIs(true); "
                   "null stops"});
    reg.push_back({"void notifierIs(Kel::Ptr<Kel::PtrInterface const> const& p);",
                   "the two-call form: the notifier ..."});
    reg.push_back({"void isRegisteredNotifieeIs(bool b) const;", "... and the registration"});
    reg.push_back({cls + " const* notifier() const;", "the entity watched, or null"});
    Members own = {{"virtual void onIsNondestructing() {}", ""}};
    os << "```cpp\nclass " << cls << "::NotifieeConst   // and " << cls
       << "::Notifiee, which derives from it\n    : public Kel::TypedNotifiee<" << cls << ", "
       << cls << "::NotifieeConst, Kel::Entity::NotifieeConst> {\npublic:\n";
    code(os, reg, "    ");
    os << "\n";
    code(os, own, "    ");
    code(os, callbacks, "    ");
    os << "};\n```\n";
}

// One entity type's page: heading, what it is, the class with its members,
// the attribute table and the reactor classes.
template <class Cls>
void typePage(std::ostream& os, std::string const& cls, char const* intro,
              std::vector<Members> const& groups, std::vector<Attribute> const& attributes,
              Members const& callbacks) {
    section(os, "## `Hardware::Qor::" + cls + "`");
    os << intro;
    classBlock(os, "class " + cls + " : public Kel::NotifyingEntity<" + cls + ">", groups);
    os << "\n";
    attributeTable(os, attributes);
    os << "\n";
    reactorBlock<Cls>(os, cls, callbacks);
}

std::string readFile(char const* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// --- what every entity type has ------------------------------------------------------

Members entityMembers() {
    using Kel::Entity;
    Members m;
    APIDOC_MEMBER(m, Entity, name, (), const, "the name, fixed at construction", Kel::Name const&);
    APIDOC_MEMBER(m, Entity, parent, (), const,
                  "the container or directory that holds it; null while none does",
                  Entity const*);
    APIDOC_MEMBER(m, Entity, fullName, (), const,
                  "the names from the root down, each after '/': /cell0/chip0", Kel::String8);
    APIDOC_MEMBER(m, Entity, uriPath, (), const,
                  "the path with the collections' names: /cell0/qorConfig/chip0", Kel::String8);
    APIDOC_MEMBER(m, Kel::PtrInterface, isNondestructing, (), const,
                  "whether it outlives its last reference", bool);
    APIDOC_MEMBER(m, Kel::PtrInterface, isNondestructingIs, (bool b), ,
                  "keeps it (true) or lets it go with its last reference (false)", void);
    return m;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: apidoc GUIDE-PROGRAM > docs/api.md\n"
                     "  e.g. apidoc tests/install-consumer/main.cpp > docs/api.md\n";
        return 2;
    }
    std::string guide = readFile(argv[1]);
    if (guide.empty()) {
        std::cerr << "apidoc: cannot read " << argv[1] << "\n";
        return 1;
    }
    kelInitHwQor();
    Kel::KelType const* entityType = Kel::Entity::_fwkType();
    if (!entityType || entityType->attributes().empty()) {
        std::cerr << "apidoc: Kel::Entity describes no attributes (is KEL_INTROSPECTION off?)\n";
        return 1;
    }

    std::ostringstream os;
    os << "# The chip model's C++ API\n"
          "\n"
          "<!-- Written by tools/apidoc from qor/Catalogue and tests/install-consumer/main.cpp;\n"
          "     do not edit. After a change: build/release/bin/apidoc\n"
          "     tests/install-consumer/main.cpp > docs/api.md (tests/tools/ApiDocTest.cpp fails\n"
          "     while this page is stale). -->\n"
          "\n"
          "libHwQor (`#include <qor/HwQor>`, namespace `Hardware::Qor`) models the Qor crypto\n"
          "coprocessor as six entity types and two enumerations. Their members are generated\n"
          "from the attribute lists in `qor/Catalogue`; this page lists them as C++\n"
          "declarations, type by type, with each attribute's identifier, default and reactor\n"
          "callback, and then the framework's classes that run a program's loop and mirror\n"
          "the model between processes (*The framework*). Each declaration is checked against\n"
          "the headers when the page is written.\n";

    section(os, "## A first program");
    os << "It makes a cell and a chip, registers a reactor, changes an attribute, walks a\n"
          "collection and reads an attribute generically. It is `tests/install-consumer/main.cpp`,\n"
          "which the `install_smoke` test builds against the installed package and runs; build it\n"
          "the same way (README, *Installing and using the libraries*).\n\n"
          "```cpp\n"
       << guide << (guide.ends_with("\n") ? "" : "\n") << "```\n";

    section(os, "## How the members are named");
    os << "| member | what it does |\n"
          "| --- | --- |\n"
          "| `x()` | reads attribute `x` |\n"
          "| `xIs(v)` | sets `x`; when the value changes, every registered reactor's `onX()` is "
          "called at once |\n"
          "| `xInc(d)` | counters: adds `d` to `x`, tells the reactors, answers the new value |\n"
          "| `x(name)` | collections: the member of that name, or null |\n"
          "| `xIs(name, ...)` | collections that make their members: the member of that name, "
          "made from the arguments if there is none |\n"
          "| `xIs(entity)` | directories: lists the entity under its name |\n"
          "| `xDel(name)`, `xDelAll()` | collections: removes members |\n"
          "| `xCollection()`, `xCount()` | collections: the members for a walk, their number |\n"
          "| `onX()`, `onX(key)` | a reactor's callback for `x` (of a collection: with the member's "
          "key) |\n"
          "\n"
          "A reactor of type `X` derives from `X::NotifieeConst` (or `X::Notifiee`), overrides "
          "the\n"
          "callbacks it wants and registers with `reactTo(entity)`; `reactTo(nullptr)` stops it. "
          "The\n"
          "two calls `reactTo` makes, `notifierIs(entity)` and `isRegisteredNotifieeIs(true)`, "
          "work\n"
          "as well; `notifierIs` alone watches the entity but is never called.\n"
          "\n"
          "Any entity is also reached without its class: `Kel::KelType::genericIf(entity, "
          "isConst)`\n"
          "gives its generic interface (`Kel/GenericIf`), whose `attributeId(name)` and\n"
          "`attributeOp(...)` read and write every attribute below by name or identifier, with "
          "values\n"
          "as text (`docs/strep.md`). `qorctl` works that way.\n";

    section(os, "## What every entity type has");
    os << "Every type below derives from `Kel::Entity` (through `Kel::NotifyingEntity<X>`), "
          "which\n"
          "gives it these members:\n\n";
    os << "```cpp\n";
    code(os, entityMembers(), "");
    os << "```\n\nand these attributes (ids from `Kel::Entity`, the same in every type):\n\n";
    os << "| attribute | id |\n| --- | --- |\n";
    for (auto const& a : entityType->attributes())
        os << "| `" << a->name().string().str() << "` | " << a->id() << " |\n";
    os << "\nEach type `X` also has the members the framework uses (`X::_fwkType()`, "
          "`fwkType()`,\n"
          "`attributeString(id)`, `kelNboAttrLogSaIs(...)` and the classes `X::_Type`, "
          "`X::GenericIf_`,\n"
          "`X::KelNboAttrLogSa`); programs do not call them.\n";

    // --- QorConfig --------------------------------------------------------------------
    {
        Scalars<QorConfig> s = qorConfigScalars();
        Members made;
        APIDOC_CONSTRUCTOR(made, QorConfig,
                           (Kel::Name name, Kel::Ptr<Hardware::VandDesc> const& vandDesc),
                           "made by its cell: CellConfig::qorConfigIs", Kel::Name,
                           Kel::Ptr<Hardware::VandDesc> const&);
        typePage<QorConfig>(os, "QorConfig",
                    "How one chip is reached and reset, and the sizes, limits and timings its driver "
                    "uses.\n"
                    "A cell makes it (`CellConfig::qorConfigIs`), owns it and is its parent.\n\n",
                    {made, s.members}, s.attributes, s.callbacks);
    }

    // --- QorStatus --------------------------------------------------------------------
    {
        Scalars<QorStatus> s = qorStatusScalars();
        Members made;
        APIDOC_EXPLICIT_CONSTRUCTOR(made, QorStatus, (Kel::Name name),
                           "made by its cell's status: CellStatus::qorStatusIs", Kel::Name);
        typePage<QorStatus>(os, "QorStatus",
                    "What one chip was found able to do, its health and its command counters. A cell "
                    "status\n"
                    "makes it (`CellStatus::qorStatusIs`), owns it and is its parent.\n\n",
                    {made, s.members}, s.attributes, s.callbacks);
    }

    // --- CellConfig -------------------------------------------------------------------
    {
        Collections<CellConfig> c;
#define APIDOC_CELL_CONFIG(...) APIDOC_COLLECTION(c, CellConfig, __VA_ARGS__)
        HWQOR_CELL_CONFIG_COLLECTIONS(APIDOC_CELL_CONFIG)
#undef APIDOC_CELL_CONFIG
        Members own;
        APIDOC_EXPLICIT_CONSTRUCTOR(own, CellConfig, (Kel::Name name), "cellConfigFactory(name) makes one",
                           Kel::Name);
        APIDOC_MEMBER(own, CellConfig, newQorConfig,
                      (Kel::Name name, Kel::Ptr<Hardware::VandDesc> const& vandDesc), ,
                      "makes a chip configuration; a name in use is refused; tells no reactor",
                      Kel::Ptr<QorConfig>);
        APIDOC_MEMBER(own, CellConfig, qorConfigIs,
                      (Kel::Name name, Kel::Ptr<Hardware::VandDesc> const& vandDesc), ,
                      "the chip of that name, made (and announced) if there is none; one with "
                      "another descriptor is refused",
                      Kel::ValidPtr<QorConfig>);
        APIDOC_MEMBER(own, CellConfig, newVandDesc,
                      (Kel::Name name, Kel::Ptr<Hardware::SmbusDevice> const& device,
                       Hardware::PlexaAccelId plexaAccelId, Hardware::SmbusId busId,
                       Hardware::SmbusDeviceId deviceId, Hardware::SmbusAddrSize addrSize,
                       bool writeNoStopReadCurrent, Hardware::SmbusDelay writeDelay,
                       Hardware::SmbusDelay readDelay, bool bug30005ExtraDelays,
                       Hardware::SmbusTimeout busTimeout, Hardware::PlexaAgentId smbusAgentId),
                      , "makes an SMBus access descriptor; a name in use is refused",
                      Kel::Ptr<SmbusVand::VandDesc>);
        APIDOC_MEMBER(own, CellConfig, vandDescIs,
                      (Kel::Name name, Kel::Ptr<Hardware::SmbusDevice> const& device,
                       Hardware::PlexaAccelId plexaAccelId, Hardware::SmbusId busId,
                       Hardware::SmbusDeviceId deviceId, Hardware::SmbusAddrSize addrSize,
                       bool writeNoStopReadCurrent, Hardware::SmbusDelay writeDelay,
                       Hardware::SmbusDelay readDelay, bool bug30005ExtraDelays,
                       Hardware::SmbusTimeout busTimeout, Hardware::PlexaAgentId smbusAgentId),
                      ,
                      "the descriptor of that name, made if there is none; one of the same "
                      "device is updated in place, one of another device refused",
                      Kel::ValidPtr<SmbusVand::VandDesc>);
        typePage<CellConfig>(os, "CellConfig",
                    "A cell's container of chip configurations and of the SMBus access descriptors "
                    "they use;\n"
                    "it makes, owns and parents them. `cellConfigFactory(name)` makes one.\n\n",
                    {own, c.members}, c.attributes, c.callbacks);
    }

    // --- CellStatus -------------------------------------------------------------------
    {
        Collections<CellStatus> c;
#define APIDOC_CELL_STATUS(...) APIDOC_COLLECTION(c, CellStatus, __VA_ARGS__)
        HWQOR_CELL_STATUS_COLLECTIONS(APIDOC_CELL_STATUS)
#undef APIDOC_CELL_STATUS
        Members own;
        APIDOC_EXPLICIT_CONSTRUCTOR(own, CellStatus, (Kel::Name name), "cellStatusFactory(name) makes one",
                           Kel::Name);
        APIDOC_MEMBER(own, CellStatus, newQorStatus, (Kel::Name name), ,
                      "makes a chip status; a name in use is refused; tells no reactor",
                      Kel::Ptr<QorStatus>);
        APIDOC_MEMBER(own, CellStatus, qorStatusIs, (Kel::Name name), ,
                      "the status of that name, made (and announced) if there is none",
                      Kel::ValidPtr<QorStatus>);
        typePage<CellStatus>(os, "CellStatus",
                    "A cell's container of chip statuses; it makes, owns and parents them.\n"
                    "`cellStatusFactory(name)` makes one.\n\n",
                    {own, c.members}, c.attributes, c.callbacks);
    }

    // --- AllConfigDir -----------------------------------------------------------------
    {
        Collections<AllConfigDir> c;
#define APIDOC_ALL_CONFIG_DIR(...) APIDOC_COLLECTION(c, AllConfigDir, __VA_ARGS__)
        HWQOR_ALL_CONFIG_DIR_COLLECTIONS(APIDOC_ALL_CONFIG_DIR)
#undef APIDOC_ALL_CONFIG_DIR
        Members own;
        own.push_back({"class KelQorConfig : public Kel::RefEntry<QorConfig, KelQorConfig>;",
                       "the directory's entry for one listed configuration"});
        APIDOC_EXPLICIT_CONSTRUCTOR(own, AllConfigDir, (Kel::Name name),
                           "allConfigDirFactory(name) makes one", Kel::Name);
        (void)static_cast<Kel::Ptr<AllConfigDir::KelQorConfig> (AllConfigDir::*)(
            Kel::Ptr<QorConfig> const&)>(&AllConfigDir::newQorConfig);
        own.push_back({"Kel::Ptr<KelQorConfig> newQorConfig(Kel::Ptr<QorConfig> const& entity);",
                       "lists the entity; tells no reactor"});
        APIDOC_MEMBER(own, AllConfigDir, qorConfigIs, (Kel::Ptr<QorConfig> const& entity), ,
                      "lists the entity under its name, replacing another of that name; null is "
                      "refused",
                      void);
        typePage<AllConfigDir>(os, "AllConfigDir",
                    "The system-wide directory of chip configurations: it lists configurations that "
                    "their\n"
                    "cells own. `allConfigDirFactory(name)` makes one.\n\n",
                    {own, c.members}, c.attributes, c.callbacks);
    }

    // --- AllStatusDir -----------------------------------------------------------------
    {
        Collections<AllStatusDir> c;
#define APIDOC_ALL_STATUS_DIR(...) APIDOC_COLLECTION(c, AllStatusDir, __VA_ARGS__)
        HWQOR_ALL_STATUS_DIR_COLLECTIONS(APIDOC_ALL_STATUS_DIR)
#undef APIDOC_ALL_STATUS_DIR
        Members own;
        own.push_back({"class KelQorStatus : public Kel::RefEntry<QorStatus, KelQorStatus>;",
                       "the directory's entry for one listed status"});
        APIDOC_EXPLICIT_CONSTRUCTOR(own, AllStatusDir, (Kel::Name name),
                           "allStatusDirFactory(name) makes one", Kel::Name);
        (void)static_cast<Kel::Ptr<AllStatusDir::KelQorStatus> (AllStatusDir::*)(
            Kel::Ptr<QorStatus> const&)>(&AllStatusDir::newQorStatus);
        own.push_back({"Kel::Ptr<KelQorStatus> newQorStatus(Kel::Ptr<QorStatus> const& entity);",
                       "lists the entity; tells no reactor"});
        APIDOC_MEMBER(own, AllStatusDir, qorStatusIs, (Kel::Ptr<QorStatus> const& entity), ,
                      "lists the entity under its name, replacing another of that name; null is "
                      "refused",
                      void);
        typePage<AllStatusDir>(os, "AllStatusDir",
                    "The system-wide directory of chip statuses: it lists statuses that their cells "
                    "own.\n"
                    "`allStatusDirFactory(name)` makes one.\n\n",
                    {own, c.members}, c.attributes, c.callbacks);
    }

    // --- enumerations -----------------------------------------------------------------
    section(os, "## Enumerations");
    os << "`QorRegister` (the chip's register windows) and `QorCmdStatus` (its command status "
          "codes)\n"
          "are `enum class E : std::uint32_t`. For each, `E##Instance(n)` and "
          "`E##Instance(name)` give\n"
          "the enumerator of that number or name (anything else is refused), `stringValue(v)` "
          "its\n"
          "name, and `valueToStrep(v)` its text form, the name in quotes.\n";
#define APIDOC_ENUM_ROW(name, value)                                                               \
    static_assert(static_cast<std::uint32_t>(Enum::name) == value);                               \
    os << "| `" #name "` | " << value << " |\n";
#define APIDOC_ENUM(E, LIST)                                                                       \
    {                                                                                              \
        using Enum = E;                                                                            \
        section(os, "### `Hardware::Qor::" #E "`");                                                \
        os << "| enumerator | value |\n| --- | --- |\n";                                           \
        LIST(APIDOC_ENUM_ROW)                                                                      \
    }
    HWQOR_QOR_ENUMS(APIDOC_ENUM)
#undef APIDOC_ENUM
#undef APIDOC_ENUM_ROW

    // --- free functions ---------------------------------------------------------------
    {
        Members f;
        APIDOC_FREE(f, cellConfigFactory, (Kel::Name name), "a new cell configuration",
                    Kel::Ptr<CellConfig>);
        APIDOC_FREE(f, cellStatusFactory, (Kel::Name name), "a new cell status",
                    Kel::Ptr<CellStatus>);
        APIDOC_FREE(f, allConfigDirFactory, (Kel::Name name), "a new configuration directory",
                    Kel::Ptr<AllConfigDir>);
        APIDOC_FREE(f, allStatusDirFactory, (Kel::Name name), "a new status directory",
                    Kel::Ptr<AllStatusDir>);
        APIDOC_FREE(f, kelInitHwQor, (),
                    "registers the catalogue; runs when the library is loaded, and once only",
                    void);
        section(os, "## Functions");
        os << "```cpp\nnamespace Hardware::Qor {\n";
        code(os, f, "");
        os << "}\n```\n";
    }

    frameworkPart(os);

    std::cout << os.str();
    std::cout.flush();
    return std::cout ? 0 : 1;
}
