// apidoc — writes docs/api.md, the reference of the chip model's C++ API and
// of the framework classes a program replicates it with.
//
//   apidoc tests/install-consumer/main.cpp > docs/api.md
//
// The entity types' pages are written from the type list and the attribute
// lists of qor/Catalogue: for each type every member with its C++ signature,
// and for each attribute its identifier, kind, type, default and reactor
// callback; what each type is and its own members' notes are prose
// (Types.cpp), and a type without its prose stops the page. The framework's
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
#include <qor/detail/Each>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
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

// What one type's page shows, gathered from its row.
struct TypeParts {
    Members own;         // the constructor and the collections' making and listing
    Members scalars;     // the scalars' accessors, mutators and increments
    Members collections; // the collections' members
    std::vector<Attribute> attributes;
    Members callbacks;
};

// A scalar: X(name, Cap, id, kind, T, def) of an attribute list.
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

#define APIDOC_ACCESSORS_value(out, Cls, name, T, def)                                             \
    APIDOC_MEMBER(out, Cls, name, (), const, "", T);                                               \
    APIDOC_MEMBER(out, Cls, name##Is, (T v), , "", void)
#define APIDOC_ACCESSORS_counter(out, Cls, name, T, def)                                           \
    APIDOC_ACCESSORS_value(out, Cls, name, T, def);                                                \
    APIDOC_MEMBER(out, Cls, name##Inc, (T delta), , "", T)
#define APIDOC_ACCESSORS_reference(out, Cls, name, T, def)                                         \
    APIDOC_MEMBER(out, Cls, name, (), const, "", Kel::Ptr<T>);                                     \
    APIDOC_MEMBER(out, Cls, name##Is, (Kel::Ptr<T> const& v), , "", void)
#define APIDOC_ACCESSORS_ctorRef(out, Cls, name, T, def)                                           \
    APIDOC_MEMBER(out, Cls, name, (), const, "fixed by the constructor", Kel::Ptr<T>)
#define APIDOC_ACCESSORS_constant(out, Cls, name, T, def)                                          \
    APIDOC_MEMBER(out, Cls, name, (), const, "always " #def, T)

#define APIDOC_SCALAR(Cls, name, Cap, id, kind, T, def)                                            \
    do {                                                                                           \
        APIDOC_ACCESSORS_##kind(t.scalars, Cls, name, T, def);                                     \
        std::string cb = APIDOC_CALLBACK_##kind(Cls, Cap);                                         \
        if (!cb.empty())                                                                           \
            t.callbacks.push_back({"virtual void " + cb + " {}", ""});                             \
        t.attributes.push_back({#name, id, APIDOC_KIND_##kind, #T, #def, cb});                     \
    } while (false);

// A collection: X(name, Cap, id, kind, Member) of a collection list.
#define APIDOC_MAP_owned(Cls, Cap, Member) "Kel::HashMap<" #Member ", Kel::Name, " #Member ">"
#define APIDOC_MAP_referenced(Cls, Cap, Member)                                                    \
    "Kel::HashMap<" #Cls "::Kel" #Cap ", Kel::Name, " #Member ">"
#define APIDOC_COLLECTION_KIND_owned "collection; makes, owns and parents its members"
#define APIDOC_COLLECTION_KIND_referenced "collection; lists members that live elsewhere"

#define APIDOC_COLLECTION(Cls, name, Cap, id, kind, Member)                                        \
    do {                                                                                           \
        using Map = Cls::Cap##Map;                                                                 \
        static_assert(Cls::name##Id == id);                                                        \
        if (!t.collections.empty())                                                                \
            t.collections.push_back({});                                                           \
        t.collections.push_back({"using " #Cap "Map = " APIDOC_MAP_##kind(Cls, Cap, Member) ";",   \
                                 "the map that holds the members, keyed by name"});                \
        t.collections.push_back({"static constexpr Kel::AttributeId " #name "Id = " #id ";",       \
                                 "the collection's attribute identifier"});                        \
        (void)static_cast<Map const& (Cls::*)() const>(&Cls::name##Collection);                    \
        t.collections.push_back({#Cap "Map const& " #name "Collection() const;",                   \
                                 "the members, for a walk: for (auto it = m.begin(); it; ++it)"}); \
        APIDOC_MEMBER(t.collections, Cls, name##Count, (), const, "the number of members",         \
                      std::uint32_t);                                                              \
        APIDOC_MEMBER(t.collections, Cls, name##Version, (), const,                                \
                      "raised by every insertion and removal", std::uint32_t);                     \
        APIDOC_MEMBER(t.collections, Cls, name, (Kel::Name const& n), const,                       \
                      "the member of that name, or null", Kel::Ptr<Member>);                       \
        APIDOC_MEMBER(t.collections, Cls, name##Del, (Kel::Name const& n), ,                       \
                      "removes the member of that name (tells the reactors) and answers it",       \
                      Kel::Ptr<Member>);                                                           \
        (void)static_cast<Kel::Ptr<Member> (Cls::*)(Map::Iterator&)>(&Cls::name##Del);             \
        t.collections.push_back({"Kel::Ptr<" #Member "> " #name "Del(" #Cap "Map::Iterator& it);", \
                                 "removes the member a walk stands on and moves the walk on"});    \
        APIDOC_MEMBER(t.collections, Cls, name##DelAll, (), , "removes every member", void);       \
        APIDOC_MEMBER(t.collections, Cls, name##Notify, (Kel::Name const& n), ,                    \
                      "tells the reactors that member n changed", void);                           \
        (void)static_cast<void (Cls::NotifieeConst::*)(Kel::Name)>(&Cls::NotifieeConst::on##Cap);  \
        t.callbacks.push_back({"virtual void on" #Cap "(Kel::Name key) {}",                        \
                               "told that member key was added, removed or changed"});             \
        t.attributes.push_back({#name, id, APIDOC_COLLECTION_KIND_##kind, #Member, "empty",        \
                                "on" #Cap "(Kel::Name key)"});                                     \
    } while (false);

// --- constructors and the collections' making and listing -----------------------

// A name as written in the type's own namespace: QorConfig, SmbusVand::VandDesc.
std::string shortName(std::string_view full) {
    std::string_view const own = HWQOR_NAMESPACE_TEXT "::";
    if (full.starts_with(own))
        full.remove_prefix(own.size());
    return std::string(full);
}

// The parameters of M's constructor after the name, as declared.
template <class M> std::string argParams() {
    std::string s;
    std::apply(
        [&s](auto... a) {
            ((s += std::string(", ") +
                   (decltype(a)::form == detail::ArgForm::entity
                        ? "Kel::Ptr<" + std::string(decltype(a)::type) + "> const& "
                        : std::string(decltype(a)::type) + " ") +
                   decltype(a)::name),
             ...);
        },
        detail::ArgDescs<M>{});
    return s;
}

template <class R, class Owner, class List> struct MakerOf;
template <class R, class Owner, class... A> struct MakerOf<R, Owner, std::tuple<A...>> {
    using type = R (Owner::*)(Kel::Name, typename A::Param...);
};

template <class Cls, class List> struct ConstructibleFrom;
template <class Cls, class... A>
struct ConstructibleFrom<Cls, std::tuple<A...>>
    : std::is_constructible<Cls, Kel::Name, typename A::Param...> {};

// The constructor: a name and the row's constructor arguments; explicit
// when the name is all.
template <class Cls> void constructor(Members& out, std::string const& cls, char const* note) {
    constexpr bool nameOnly = std::tuple_size_v<detail::ArgDescs<Cls>> == 0;
    static_assert(ConstructibleFrom<Cls, detail::ArgDescs<Cls>>::value);
    static_assert(!nameOnly || !std::is_convertible_v<Kel::Name, Cls>);
    out.push_back({std::string(nameOnly ? "explicit " : "") + cls + "(Kel::Name name" +
                       argParams<Cls>() + ");",
                   note});
}

// An instantiating collection's new<Member>(name, args...) and
// <collection>Is(name, args...), each checked as that exact member function.
template <class Cls, class Member>
void makers(Members& out, std::string const& name, std::string const& cap,
            std::string const& member, CollectionProse const& prose,
            typename MakerOf<Kel::Ptr<Member>, Cls, detail::ArgDescs<Member>>::type,
            typename MakerOf<Kel::ValidPtr<Member>, Cls, detail::ArgDescs<Member>>::type) {
    std::string const params = "(Kel::Name name" + argParams<Member>() + ");";
    out.push_back({"Kel::Ptr<" + member + "> new" + cap + params, prose.makeNote});
    out.push_back({"Kel::ValidPtr<" + member + "> " + name + "Is" + params, prose.isNote});
}

// A directory's entry class, and its new<Member>(entity) and
// <collection>Is(entity).
template <class Cls, class Member, class Entry>
void listing(Members& entries, Members& out, std::string const& name, std::string const& cap,
             std::string const& member, CollectionProse const& prose,
             Kel::Ptr<Entry> (Cls::*)(Kel::Ptr<Member> const&),
             void (Cls::*)(Kel::Ptr<Member> const&)) {
    static_assert(std::is_base_of_v<Kel::RefEntry<Member, Entry>, Entry>);
    entries.push_back(
        {"class Kel" + cap + " : public Kel::RefEntry<" + member + ", Kel" + cap + ">;",
         prose.makeNote});
    out.push_back(
        {"Kel::Ptr<Kel" + cap + "> new" + cap + "(Kel::Ptr<" + member + "> const& entity);",
         "lists the entity; tells no reactor"});
    out.push_back({"void " + name + "Is(Kel::Ptr<" + member + "> const& entity);",
                   "lists the entity under its name, replacing another of that name; null is "
                   "refused"});
}

#define APIDOC_MAKING(Cls, name, Cap, id, kind, Member) APIDOC_MAKING_##kind(Cls, name, Cap, Member)
#define APIDOC_MAKING_owned(Cls, name, Cap, Member)                                                \
    if (CollectionProse const* c = prose.collection(#name)) {                                      \
        makers<Cls, Member>(making, #name, #Cap, shortName(#Member), *c, &Cls::new##Cap,           \
                            &Cls::name##Is);                                                       \
    } else {                                                                                       \
        missing = #name;                                                                           \
    }
#define APIDOC_MAKING_referenced(Cls, name, Cap, Member)                                           \
    if (CollectionProse const* c = prose.collection(#name)) {                                      \
        listing<Cls, Member, Cls::Kel##Cap>(entries, making, #name, #Cap, shortName(#Member), *c,  \
                                            &Cls::new##Cap, &Cls::name##Is);                       \
    } else {                                                                                       \
        missing = #name;                                                                           \
    }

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
void typePage(std::ostream& os, std::string const& cls, TypeProse const& prose,
              TypeParts const& t) {
    section(os, "## `Hardware::Qor::" + cls + "`");
    os << prose.intro;
    classBlock(os, "class " + cls + " : public Kel::NotifyingEntity<" + cls + ">",
               {t.own, t.scalars, t.collections});
    os << "\n";
    attributeTable(os, t.attributes);
    os << "\n";
    reactorBlock<Cls>(os, cls, t.callbacks);
}

// The pages of the chips first, then of the containers, then of the
// directories; within each, in the order of the type list.
int shapeRank(std::string_view shape) {
    return shape == "member" ? 0 : shape == "container" ? 1 : 2;
}

struct PageWriter {
    int rank;
    std::string cls;
    // False, with why, when the type's prose is missing.
    bool (*write)(std::ostream& os, std::string& why);
};

#define APIDOC_TYPE_PAGE(Cls, cls, shape, ATTRS, COLLECTIONS, ARGS)                                \
    PageWriter{shapeRank(#shape), #Cls, [](std::ostream& os, std::string& why) {                   \
                   TypeProse const* found = typeProse(#Cls);                                       \
                   if (!found) {                                                                   \
                       why = "no prose for " #Cls " in tools/apidoc/Types.cpp";                    \
                       return false;                                                               \
                   }                                                                               \
                   TypeProse const& prose = *found;                                                \
                   TypeParts t;                                                                    \
                   Members entries, making;                                                        \
                   char const* missing = nullptr;                                                  \
                   HWQOR_EACH(APIDOC_MAKING, Cls, COLLECTIONS)                                     \
                   if (missing) {                                                                  \
                       why = std::string("no prose for ") + #Cls "::" + missing +                  \
                             " in tools/apidoc/Types.cpp";                                         \
                       return false;                                                               \
                   }                                                                               \
                   t.own = entries;                                                                \
                   constructor<Cls>(t.own, #Cls, prose.constructor);                               \
                   t.own.insert(t.own.end(), making.begin(), making.end());                        \
                   HWQOR_EACH(APIDOC_SCALAR, Cls, ATTRS)                                           \
                   HWQOR_EACH(APIDOC_COLLECTION, Cls, COLLECTIONS)                                 \
                   typePage<Cls>(os, #Cls, prose, t);                                              \
                   return true;                                                                    \
               }},

std::string readFile(char const* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// --- the parts of the page, in order ------------------------------------------------

// The guide program (argv[1]); a usage or read error is answered with the
// exit status to return.
int readGuide(int argc, char** argv, std::string& guide) {
    if (argc != 2) {
        std::cerr << "usage: apidoc GUIDE-PROGRAM > docs/api.md\n"
                     "  e.g. apidoc tests/install-consumer/main.cpp > docs/api.md\n";
        return 2;
    }
    guide = readFile(argv[1]);
    if (guide.empty()) {
        std::cerr << "apidoc: cannot read " << argv[1] << "\n";
        return 1;
    }
    return 0;
}

// The catalogue, which the page's attribute tables read, needs the
// introspection reactor.
bool introspectionOn() {
    kelInitHwQor();
    Kel::KelType const* entityType = Kel::Entity::_fwkType();
    if (!entityType || entityType->attributes().empty()) {
        std::cerr << "apidoc: Kel::Entity describes no attributes (is KEL_INTROSPECTION off?)\n";
        return false;
    }
    return true;
}

void pageHead(std::ostream& os) {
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
}

void firstProgram(std::ostream& os, std::string const& guide) {
    section(os, "## A first program");
    os << "It makes a cell and a chip, registers a reactor, changes an attribute, walks a\n"
          "collection and reads an attribute generically. It is "
          "`tests/install-consumer/main.cpp`,\n"
          "which the `install_smoke` test builds against the installed package and runs; build it\n"
          "the same way (README, *Installing and using the libraries*).\n\n"
          "```cpp\n"
       << guide << (guide.ends_with("\n") ? "" : "\n") << "```\n";
}

void namingTable(std::ostream& os) {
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
          "| `onX()`, `onX(key)` | a reactor's callback for `x` (of a collection: with the "
          "member's "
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
}

Members entityMembers() {
    using Kel::Entity;
    Members m;
    APIDOC_MEMBER(m, Entity, name, (), const, "the name, fixed at construction", Kel::Name const&);
    APIDOC_MEMBER(m, Entity, parent, (), const,
                  "the container or directory that holds it; null while none does", Entity const*);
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

void entityBase(std::ostream& os) {
    Kel::KelType const* entityType = Kel::Entity::_fwkType();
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
}

// One page per entity type of the list.
bool typePages(std::ostream& os) {
    std::vector<PageWriter> pages = {HWQOR_ENTITY_TYPES(APIDOC_TYPE_PAGE)};
    std::stable_sort(pages.begin(), pages.end(),
                     [](PageWriter const& a, PageWriter const& b) { return a.rank < b.rank; });
    for (PageWriter const& p : pages) {
        std::string why;
        if (!p.write(os, why)) {
            std::cerr << "apidoc: " << why << "\n";
            return false;
        }
    }
    return true;
}

void enumerations(std::ostream& os) {
    section(os, "## Enumerations");
    os << "`QorRegister` (the chip's register windows) and `QorCmdStatus` (its command status "
          "codes)\n"
          "are `enum class E : std::uint32_t`. For each, `E##Instance(n)` and "
          "`E##Instance(name)` give\n"
          "the enumerator of that number or name (anything else is refused), `stringValue(v)` "
          "its\n"
          "name, and `valueToStrep(v)` its text form, the name in quotes.\n";
#define APIDOC_ENUM_ROW(name, value)                                                               \
    static_assert(static_cast<std::uint32_t>(Enum::name) == value);                                \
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
}

// The factories of the roots that have one (the containers', then the
// directories'), and the registration.
#define APIDOC_FACTORY(Cls, cls, shape, ATTRS, COLLECTIONS, ARGS) APIDOC_FACTORY_##shape(Cls, cls)
#define APIDOC_FACTORY_member(Cls, cls)
#define APIDOC_FACTORY_container(Cls, cls)                                                         \
    {shapeRank("container"), [](Members& f) {                                                      \
         APIDOC_FREE(f, cls##Factory, (Kel::Name name), typeProse(#Cls)->factory, Kel::Ptr<Cls>);  \
     }},
#define APIDOC_FACTORY_directory(Cls, cls)                                                         \
    {shapeRank("directory"), [](Members& f) {                                                      \
         APIDOC_FREE(f, cls##Factory, (Kel::Name name), typeProse(#Cls)->factory, Kel::Ptr<Cls>);  \
     }},

void functions(std::ostream& os) {
    struct Factory {
        int rank;
        void (*add)(Members& f);
    };
    std::vector<Factory> factories = {HWQOR_ENTITY_TYPES(APIDOC_FACTORY)};
    std::stable_sort(factories.begin(), factories.end(),
                     [](Factory const& a, Factory const& b) { return a.rank < b.rank; });
    Members f;
    for (Factory const& factory : factories)
        factory.add(f);
    APIDOC_FREE(f, kelInitHwQor, (),
                "registers the catalogue; runs when the library is loaded, and once only", void);
    section(os, "## Functions");
    os << "```cpp\nnamespace Hardware::Qor {\n";
    code(os, f, "");
    os << "}\n```\n";
}

} // namespace

int main(int argc, char** argv) {
    std::string guide;
    if (int status = readGuide(argc, argv, guide))
        return status;
    if (!introspectionOn())
        return 1;
    std::ostringstream os;
    pageHead(os);
    firstProgram(os, guide);
    namingTable(os);
    entityBase(os);
    if (!typePages(os))
        return 1;
    enumerations(os);
    functions(os);
    frameworkPart(os);
    std::cout << os.str();
    std::cout.flush();
    return std::cout ? 0 : 1;
}
