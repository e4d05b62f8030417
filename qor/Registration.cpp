// Load-time registration of the chip model's eight types: the type objects,
// the description of every type and attribute to the introspection reactor,
// the type-node names, the cached attribute descriptors, the factories and
// the section that lists the type names in the library file.
#include <qor/HwQor>
#include <qor/detail/Registration>

#include <array>
#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <vector>

namespace Hardware::Qor {

// --- what every catalogue's registration shares ---------------------------------

namespace detail {

int enterNameSpaces(Reactor& r, std::string_view ns) {
    int n = 0;
    while (!ns.empty()) {
        std::size_t const end = ns.find(scopeSeparator);
        r.handleNameSpace(Kel::String8(ns.substr(0, end)));
        ++n;
        ns = end == std::string_view::npos ? std::string_view()
                                           : ns.substr(end + scopeSeparator.size());
    }
    return n;
}

void leaveScopes(Reactor& r, int n) {
    while (n-- > 0) r.handleScopeExit();
}

void registerOnce(bool& done, std::span<Accessor const> byName, std::string_view ns,
                  void (*describe)(Reactor& r)) {
    if (done) return;
    Kel::Ptr<Reactor> r(Reactor::global());
    if (!r || !r->isActive()) return;
    done = true;
    for (Accessor const& a : byName) a.get();
    Kel::Entity::_fwkType();
    int const scopes = enterNameSpaces(*r, ns);
    describe(*r);
    leaveScopes(*r, scopes);
}

void registerEnum(Reactor& r, Kel::KelType* type,
                  std::initializer_list<std::pair<char const*, std::uint32_t>> enumerators) {
    r.handleType(type, nullptr);
    // The values are 32-bit.
    type->sizeIs(sizeof(std::uint32_t));
    type->isValueIs(true);
    type->isEnumTypeIs(true);
    type->hasGenericIfSupportIs(true);
    auto const k = attrKindFlags(AttrKind::enumerator);
    for (auto const& [name, value] : enumerators) {
        r.defNoninstantiatingAttr(type, name, type, nullptr, k.flags, k.introspection,
                                  static_cast<Kel::AttributeId>(value));
    }
    type->valAttrIs(type->attrScope().attr(Kel::Name("value")));
    r.handleScopeExit();
}

// Describes one entity type within a single scope: constructor arguments, inherited attributes,
// scalars, then collections. The reactor is called as the description proceeds, so this order is
// also the order it sees.
void registerEntity(Reactor& r, Kel::KelType* type, std::uint32_t size,
                    std::vector<Arg> const& ctorArgs, std::vector<Scalar> const& scalars,
                    std::vector<Collection> const& collections) {
    Kel::KelType* entityType = Kel::Entity::_fwkType();
    r.handleType(type, entityType);
    type->sizeIs(size);
    type->isEntityIs(true);
    type->hasGenericIfSupportIs(true);
    for (auto const& a : ctorArgs) {
        // Names and types go into two parallel queues and are matched by position, so both must be
        // filled in the same step.
        type->constructorArgNameQEnq(a.name);
        type->constructorArgTypeQEnq(a.type);
    }
    // The attributes every entity has, copied for this type.
    Kel::Ptr<Kel::KelType const> self(type);
    // Each copy belongs to the new type, and the attributes of Entity stay untouched. The loop
    // reads the list of one type and appends to that of another, so appending does not disturb it.
    for (auto const& a : entityType->attributes()) {
        Kel::Ptr<Kel::KelAttr> copy = a->cloneFor(self);
        type->attributeQEnq(copy);
        r.handleAttr(copy.ptr());
        r.handleAttrContextExit();
    }
    // Scalars follow the copies because some of them, such as isNondestructing, declare an
    // inherited attribute again.
    for (auto const& s : scalars) {
        auto const k = attrKindFlags(s.kind);
        r.defNoninstantiatingAttr(type, s.name, s.valueType, nullptr, k.flags, k.introspection,
                                  s.id);
    }
    for (auto const& c : collections) {
        Kel::KelAttr& scope = type->attrScope();
        // Clears an attribute already registered under this name, so that attrIs below sets up the
        // collection with the member type, key and flags given here.
        scope.attrDel(Kel::Name(c.name));
        Kel::Ptr<Kel::KelAttr const> key(scope.attr(Kel::Name("name")));
        auto const k = attrKindFlags(c.kind);
        Kel::Ptr<Kel::KelAttr> d =
            scope.attrIs(Kel::Name(c.name), c.memberType, key, nullptr, k.flags, c.id);
        d->keyTypeIs(Kel::Builtin<Kel::Name>::_fwkType());
        // Only a collection that creates its members needs their constructor arguments; a
        // directory receives finished entities.
        bool instantiating = c.kind == AttrKind::instantiatingCollection;
        if (instantiating) {
            for (auto const& a : c.memberArgs) {
                d->ctorArgNameQEnq(a.name);
                d->ctorArgTypeQEnq(a.type);
            }
        }
        d->keyAttrNameIs(Kel::Name("name"));
        if (instantiating) d->isOrderedByInsertionIs(false);
        d->introspectionFlagsIs(k.introspection);
        // Unlike the scalars, a collection is queued and reported by hand. This comes after its
        // key, arguments and flags are set, so the reactor receives the finished attribute.
        type->attributeQEnq(d);
        r.handleAttr(d.ptr());
        r.handleAttrContextExit();
    }
    r.handleScopeExit();
}

std::vector<Scalar> withFrameworkScalars(std::vector<Scalar> own, bool keyed) {
    std::vector<Scalar> all = {
        {"isNondestructing", Kel::Entity::isNondestructingId, AttrKind::nondestructing,
         Kel::Builtin<bool>::_fwkType()},
        {"kelHasAttrLogInterface", Kel::Entity::kelHasAttrLogInterfaceId, AttrKind::logInterface,
         Kel::Builtin<bool>::_fwkType()},
    };
    all.insert(all.end(), own.begin(), own.end());
    if (keyed) {
        all.push_back(
            {"fwkKey", Kel::Entity::fwkKeyId, AttrKind::key, Kel::Builtin<Kel::Name>::_fwkType()});
    }
    return all;
}

// --- cached descriptors -------------------------------------------------

namespace {

struct CachedAttrs {
    Kel::KelType const* type = nullptr;
    // Pointers into the type's attribute scope, not owned here. They are stored as the look-up
    // gave them, which is why cachedAttr tests each one for null.
    std::vector<Kel::KelAttr const*> attrs;
};
std::vector<CachedAttrs>& cachedAttrs() {
    // Created on first use, so it does not depend on the order of static initialisation, and never
    // deleted, so it stays usable while other static objects are destroyed at exit.
    static auto* v = new std::vector<CachedAttrs>();
    return *v;
}

} // namespace

void recordTypeNode(Kel::KelType const* t, std::string_view ns) {
    Kel::KelType::typeNodeIs(t, Kel::String8(ns) + Kel::String8(scopeSeparator) + t->name());
}

void recordEntityType(Kel::KelType const* t, std::string_view ns,
                      std::vector<char const*> const& own, bool keyed) {
    recordTypeNode(t, ns);
    CachedAttrs c;
    c.type = t;
    for (char const* n : {"isNondestructing", "kelNboAttrLogSaForMsgChannel",
                          "kelHasAttrLogInterface"}) {
        c.attrs.push_back(t->attrScope().attr(Kel::Name(n)));
    }
    for (char const* n : own) c.attrs.push_back(t->attrScope().attr(Kel::Name(n)));
    if (keyed) c.attrs.push_back(t->attrScope().attr(Kel::Name("fwkKey")));
    cachedAttrs().push_back(std::move(c));
}

} // namespace detail

Kel::KelAttr const* cachedAttr(Kel::KelType const* type, Kel::AttributeId id) {
    for (auto const& c : detail::cachedAttrs()) {
        if (c.type != type) continue;
        for (Kel::KelAttr const* a : c.attrs) {
            if (a && a->id() == id) return a;
        }
    }
    return nullptr;
}

// --- the chip model's eight types ---------------------------------------------------

namespace {

// Becomes true only once kelInitHwQor has found an active reactor. Until then each call tries
// again.
bool registrationDone = false;

using detail::Reactor;

#define HWQOR_ENUMERATOR_PAIR(name, value) {#name, value},
#define HWQOR_REGISTER_ENUM(E, ENUMERATORS)                                                        \
    detail::registerEnum(r, _fwkType_##E(), {ENUMERATORS(HWQOR_ENUMERATOR_PAIR)});

void describeCatalogue(Reactor& r) {
    HWQOR_QOR_ENUMS(HWQOR_REGISTER_ENUM)
    HWQOR_ENTITY_TYPES(HWQOR_REGISTER_ENTITY)
}

// The static initialiser: the type objects in registration order, each with
// its type-node name and, for an entity type, its cached descriptors; then
// registration once more.
#define HWQOR_RECORD_ENUM(E, ENUMERATORS) detail::recordTypeNode(_fwkType_##E(), ns);

struct StaticInit {
    StaticInit() {
        std::string_view const ns = HWQOR_NAMESPACE_TEXT;
        HWQOR_QOR_ENUMS(HWQOR_RECORD_ENUM)
        HWQOR_ENTITY_TYPES(HWQOR_RECORD_ENTITY)
        kelInitHwQor();
    }
};
StaticInit const staticInit;

#define HWQOR_ENUM_ACCESSOR(E, ENUMERATORS)                                                        \
    detail::Accessor{#E, []() -> Kel::KelType* { return _fwkType_##E(); }},

// Every type object, made in the order of the types' names.
constexpr auto accessorsByName = detail::inNameOrder(
    std::array{HWQOR_QOR_ENUMS(HWQOR_ENUM_ACCESSOR) HWQOR_ENTITY_TYPES(HWQOR_ENTITY_ACCESSOR)});

} // namespace

void kelInitHwQor() {
    detail::registerOnce(registrationDone, accessorsByName, HWQOR_NAMESPACE_TEXT,
                         &describeCatalogue);
}

// --- type objects -----------------------------------------------------------

#define HWQOR_ENUM_TYPE(E, ENUMERATORS)                                                            \
    E##__Type::E##__Type() : KelType(#E, nullptr, nullptr, Kel::KelType::KelTypeFlags{}) {}       \
    E##__Type* _fwkType_##E() { return detail::typeObject<E##__Type>(&kelInitHwQor, false); }
HWQOR_QOR_ENUMS(HWQOR_ENUM_TYPE)

HWQOR_EACH(HWQOR_TYPE_OBJECT, kelInitHwQor, HWQOR_ENTITY_TYPES)

} // namespace Hardware::Qor

// The full names of the eight types, for loaders that list a library's
// types without running it (qor/detail/Registration).
#if defined(__clang__)
#define HWQOR_NO_ASAN __attribute__((no_sanitize("address")))
#else
#define HWQOR_NO_ASAN
#endif
extern "C" {
HWQOR_NO_ASAN __attribute__((section(".kel.type"), used))
std::remove_const_t<decltype(Hardware::Qor::detail::chipTypeSection)> hwQorTypeNames =
    Hardware::Qor::detail::chipTypeSection;
}
