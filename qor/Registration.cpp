// Load-time registration of the chip model's eight types: the type objects,
// the description of every type and attribute to the introspection reactor,
// the type-node names, the cached attribute descriptors, the factories and
// the section that lists the type names in the library file.
#include <qor/HwQor>

#include <initializer_list>
#include <vector>

namespace Hardware::Qor {

namespace {

// Becomes true only once kelInitHwQor has found an active reactor. Until then each call tries
// again.
bool registrationDone = false;

// The eight slots start as constant null pointers, so they are valid before the dynamic
// initialisation of this library has begun. typeObject fills each one on first request.
QorRegister__Type* qorRegisterType = nullptr;
QorCmdStatus__Type* qorCmdStatusType = nullptr;
QorConfig::_Type* qorConfigType = nullptr;
CellConfig::_Type* cellConfigType = nullptr;
AllConfigDir::_Type* allConfigDirType = nullptr;
QorStatus::_Type* qorStatusType = nullptr;
CellStatus::_Type* cellStatusType = nullptr;
AllStatusDir::_Type* allStatusDirType = nullptr;

// The accessor of every type object: registration first, so that with an
// active reactor the catalogue is complete before the first entity exists;
// then the object, created once and never destroyed.
template <class T>
T* typeObject(T*& slot, bool isEntityType) {
    // Once the slot is filled the accessor no longer attempts registration, so a reactor that
    // becomes active later is served only by a direct call to kelInitHwQor.
    if (slot) return slot;
    kelInitHwQor();
    // The call above may have filled this very slot, because kelInitHwQor requests every type
    // object. With an active reactor, a first QorConfig::_fwkType() enters it, comes back here for
    // the same slot in a nested call and creates the object there; without this second test the
    // outer call would create another.
    if (slot) return slot;
    slot = new T();
    // The object is marked as living forever before the temporary Ptr below takes and drops a
    // reference to it.
    slot->kelLivesForeverIs();
    if (isEntityType) Kel::Entity::_fwkType()->derivedTypeQEnq(Kel::Ptr<Kel::KelType>(slot));
    return slot;
}

// One constructor argument, described by text alone, so no type object is needed for it. The
// strings are literals and are not owned.
struct Arg {
    char const* name;
    char const* type;
};

struct Scalar {
    char const* name;
    Kel::AttributeId id;
    AttrKind kind;
    Kel::KelType const* valueType;
};

// A collection attribute of an entity type. memberArgs is used only for an instantiating
// collection and stays empty for a directory of references.
struct Collection {
    char const* name;
    Kel::AttributeId id;
    AttrKind kind;
    Kel::KelType const* memberType;
    std::vector<Arg> memberArgs;
};

using Reactor = Kel::IntrospectionReactor;

// Describes an enumeration as a type whose attributes are its enumerators. The scope opened by
// handleType stays open while they are defined and must be closed by handleScopeExit.
void registerEnum(Reactor& r, Kel::KelType* type,
                  std::initializer_list<std::pair<char const*, std::uint32_t>> enumerators) {
    r.handleType(type, nullptr);
    type->sizeIs(4);
    type->isValueIs(true);
    type->isEnumTypeIs(true);
    type->hasGenericIfSupportIs(true);
    auto const k = attrKindFlags(AttrKind::enumerator);
    for (auto const& [name, value] : enumerators) {
        // The enumeration is both the owner and the value type of each attribute, and the
        // enumerator's number serves as the attribute id. An enumerator with value 3 is thus found
        // under id 3.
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

// The first two scalars of every entity type, declared again with this
// library's flags.
std::vector<Scalar> withFrameworkScalars(std::vector<Scalar> own, bool keyed) {
    // The order is framework scalars, own scalars, then the key. A container with no own scalars
    // and keyed false gets two entries; a type with three own scalars and keyed true gets six.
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

// The kind column is pasted into two macro names, so a new kind in the catalogue needs both a
// HWQOR_KIND_ and a HWQOR_VALUE_TYPE_ macro. The trailing comma lets the rows stand directly
// inside a braced list.
#define HWQOR_SCALAR(name, Name, id, kind, T, def)                                                \
    Scalar{#name, id, HWQOR_KIND_##kind, HWQOR_VALUE_TYPE_##kind(T)},
#define HWQOR_ENUMERATOR_PAIR(name, value) {#name, value},

// These vectors are built at load time in the order of their declaration. They must stay above
// staticInit, whose constructor can run registerCatalogue and so read them.
std::vector<Arg> const nameArg = {{"name", "Kel::Name"}};
std::vector<Arg> const qorConfigArgs = {{"name", "Kel::Name"}, {"vandDesc", "Hardware::VandDesc"}};
// Mirrors the twelve parameters of CellConfig::newVandDesc in name and order. They are plain text,
// so the compiler does not notice when the two drift apart.
std::vector<Arg> const vandDescArgs = {
    {"name", "Kel::Name"},
    {"device", "Hardware::SmbusDevice"},
    {"plexaAccelId", "Hardware::PlexaAccelId"},
    {"busId", "Hardware::SmbusId"},
    {"deviceId", "Hardware::SmbusDeviceId"},
    {"addrSize", "Hardware::SmbusAddrSize"},
    {"writeNoStopReadCurrent", "bool"},
    {"writeDelay", "Hardware::SmbusDelay"},
    {"readDelay", "Hardware::SmbusDelay"},
    {"bug30005ExtraDelays", "bool"},
    {"busTimeout", "Hardware::SmbusTimeout"},
    {"smbusAgentId", "Hardware::PlexaAgentId"},
};

// Expects every type object to exist already, which kelInitHwQor sees to. It takes the
// enumerations first and each member type of this library before the containers that hold it.
void registerCatalogue(Reactor& r) {
    r.handleNameSpace("Hardware");
    r.handleNameSpace("Qor");
    registerEnum(r, _fwkType_QorRegister(), {HWQOR_QOR_REGISTER_ENUMERATORS(HWQOR_ENUMERATOR_PAIR)});
    registerEnum(r, _fwkType_QorCmdStatus(),
                 {HWQOR_QOR_CMD_STATUS_ENUMERATORS(HWQOR_ENUMERATOR_PAIR)});
    Kel::KelType const* qorConfigT = QorConfig::_fwkType();
    Kel::KelType const* qorStatusT = QorStatus::_fwkType();
    auto const owned = AttrKind::instantiatingCollection;
    auto const referenced = AttrKind::referenceCollection;
    registerEntity(r, QorConfig::_fwkType(), sizeof(QorConfig), qorConfigArgs,
                   withFrameworkScalars({HWQOR_QOR_CONFIG_ATTRS(HWQOR_SCALAR)}, true), {});
    registerEntity(r, CellConfig::_fwkType(), sizeof(CellConfig), nameArg,
                   withFrameworkScalars({}, false),
                   {{"qorConfig", CellConfig::qorConfigId, owned, qorConfigT, qorConfigArgs},
                    {"vandDesc", CellConfig::vandDescId, owned, SmbusVand::VandDesc::_fwkType(),
                     vandDescArgs}});
    // The same attribute name and member type as in CellConfig, but the kind is referenced and the
    // argument list empty, since the directory does not create its entries.
    registerEntity(r, AllConfigDir::_fwkType(), sizeof(AllConfigDir), nameArg,
                   withFrameworkScalars({}, false),
                   {{"qorConfig", AllConfigDir::qorConfigId, referenced, qorConfigT, {}}});
    registerEntity(r, QorStatus::_fwkType(), sizeof(QorStatus), nameArg,
                   withFrameworkScalars({HWQOR_QOR_STATUS_ATTRS(HWQOR_SCALAR)}, true), {});
    registerEntity(r, CellStatus::_fwkType(), sizeof(CellStatus), nameArg,
                   withFrameworkScalars({}, false),
                   {{"qorStatus", CellStatus::qorStatusId, owned, qorStatusT, nameArg}});
    registerEntity(r, AllStatusDir::_fwkType(), sizeof(AllStatusDir), nameArg,
                   withFrameworkScalars({}, false),
                   {{"qorStatus", AllStatusDir::qorStatusId, referenced, qorStatusT, {}}});
    // The two exits close Qor and then Hardware, matching the two handleNameSpace calls at the
    // top.
    r.handleScopeExit();
    r.handleScopeExit();
}

// --- cached descriptors -------------------------------------------------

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

// Looks the attributes up by name once, so that cachedAttr can later search by id. One own name
// with keyed false gives four entries, the three framework ones included; with keyed true it gives
// five.
void cacheAttrs(Kel::KelType const* type, std::vector<char const*> const& own, bool keyed) {
    CachedAttrs c;
    c.type = type;
    for (char const* n : {"isNondestructing", "kelNboAttrLogSaForMsgChannel",
                          "kelHasAttrLogInterface"}) {
        c.attrs.push_back(type->attrScope().attr(Kel::Name(n)));
    }
    for (char const* n : own) c.attrs.push_back(type->attrScope().attr(Kel::Name(n)));
    if (keyed) c.attrs.push_back(type->attrScope().attr(Kel::Name("fwkKey")));
    cachedAttrs().push_back(std::move(c));
}

// Keeps only the first column, so it accepts attribute rows and collection rows alike.
#define HWQOR_NAME_OF(name, ...) #name,

// The static initialiser: type objects in registration order, their
// type-node names, the cached descriptors, and registration once more.
// A type's full name is its short name in the library's namespace.
void recordTypeNode(Kel::KelType const* t) {
    // For QorConfig this gives "Hardware::Qor::QorConfig", the spelling also used in
    // kelHwQorTypeNames below.
    Kel::KelType::typeNodeIs(t, "Hardware::Qor::" + t->name());
}

// An entity type: its type node, then its cached descriptors.
void recordEntityType(Kel::KelType const* t, std::vector<char const*> const& own, bool keyed) {
    recordTypeNode(t);
    cacheAttrs(t, own, keyed);
}

// The first type object requested already leads into kelInitHwQor, so with an active reactor the
// whole catalogue is described before cacheAttrs makes its first look-up. The keyed flags must
// agree with those in registerCatalogue: true for QorConfig and QorStatus, false for the
// containers.
struct StaticInit {
    StaticInit() {
        recordTypeNode(_fwkType_QorRegister());
        recordTypeNode(_fwkType_QorCmdStatus());
        recordEntityType(QorConfig::_fwkType(), {HWQOR_QOR_CONFIG_ATTRS(HWQOR_NAME_OF)}, true);
        recordEntityType(CellConfig::_fwkType(), {HWQOR_CELL_CONFIG_COLLECTIONS(HWQOR_NAME_OF)},
                         false);
        recordEntityType(AllConfigDir::_fwkType(),
                         {HWQOR_ALL_CONFIG_DIR_COLLECTIONS(HWQOR_NAME_OF)}, false);
        recordEntityType(QorStatus::_fwkType(), {HWQOR_QOR_STATUS_ATTRS(HWQOR_NAME_OF)}, true);
        recordEntityType(CellStatus::_fwkType(), {HWQOR_CELL_STATUS_COLLECTIONS(HWQOR_NAME_OF)},
                         false);
        recordEntityType(AllStatusDir::_fwkType(),
                         {HWQOR_ALL_STATUS_DIR_COLLECTIONS(HWQOR_NAME_OF)}, false);
        // By now all eight slots are filled and typeObject no longer asks for registration, so
        // this last attempt is made directly. It returns at once if registration is done.
        kelInitHwQor();
    }
};
StaticInit const staticInit;

} // namespace

void kelInitHwQor() {
    if (registrationDone) return;
    Kel::Ptr<Reactor> r(Reactor::global());
    // Leaves registrationDone false, so a call made once a reactor is active can still register.
    if (!r || !r->isActive()) return;
    // Set before any type object is requested: each accessor below calls this function again, and
    // the flag makes those nested calls return at once instead of recursing.
    registrationDone = true;
    // The results are dropped because the calls serve only to create the objects.
    // registerCatalogue then finds every type in place, whichever of them it refers to first.
    AllConfigDir::_fwkType();
    AllStatusDir::_fwkType();
    CellConfig::_fwkType();
    CellStatus::_fwkType();
    _fwkType_QorCmdStatus();
    QorConfig::_fwkType();
    _fwkType_QorRegister();
    QorStatus::_fwkType();
    Kel::Entity::_fwkType();
    registerCatalogue(*r);
}

// Types are compared by address, which works because typeObject creates one object per type. A
// type that was never cached, such as either enumeration, and an unknown id both give null. Within
// a type the first match wins, so framework attributes are tried before its own.
Kel::KelAttr const* cachedAttr(Kel::KelType const* type, Kel::AttributeId id) {
    for (auto const& c : cachedAttrs()) {
        if (c.type != type) continue;
        for (Kel::KelAttr const* a : c.attrs) {
            if (a && a->id() == id) return a;
        }
    }
    return nullptr;
}

// --- type objects -----------------------------------------------------------

QorRegister__Type::QorRegister__Type() : KelType("QorRegister", nullptr, nullptr, 0) {}
QorCmdStatus__Type::QorCmdStatus__Type() : KelType("QorCmdStatus", nullptr, nullptr, 0) {}
// Passing false keeps the enumerations out of the derived types of Entity.
QorRegister__Type* _fwkType_QorRegister() { return typeObject(qorRegisterType, false); }
QorCmdStatus__Type* _fwkType_QorCmdStatus() { return typeObject(qorCmdStatusType, false); }

// The constructor requests the type object of Entity as its base, so that one exists first. The
// static accessor creates the object on demand, and the member function fwkType gives the same
// object through an instance.
#define HWQOR_ENTITY_TYPE(Cls, slot)                                                               \
    Cls::_Type::_Type() : KelType(#Cls, nullptr, Kel::Entity::_fwkType(), 0) {}                    \
    Cls::_Type* Cls::_fwkType() { return typeObject(slot, true); }                                 \
    Kel::KelType const* Cls::fwkType() const { return _fwkType(); }
HWQOR_ENTITY_TYPE(QorConfig, qorConfigType)
HWQOR_ENTITY_TYPE(CellConfig, cellConfigType)
HWQOR_ENTITY_TYPE(AllConfigDir, allConfigDirType)
HWQOR_ENTITY_TYPE(QorStatus, qorStatusType)
HWQOR_ENTITY_TYPE(CellStatus, cellStatusType)
HWQOR_ENTITY_TYPE(AllStatusDir, allStatusDirType)

// --- factories and creation by name -----------------------------------------

Kel::Ptr<AllConfigDir> allConfigDirFactory(Kel::Name name) { return new AllConfigDir(name); }
// The raw pointer turns into a Kel::Ptr on return, so the caller holds the new entity by reference
// from the start.
Kel::Ptr<AllStatusDir> allStatusDirFactory(Kel::Name name) { return new AllStatusDir(name); }
Kel::Ptr<CellConfig> cellConfigFactory(Kel::Name name) { return new CellConfig(name); }
Kel::Ptr<CellStatus> cellStatusFactory(Kel::Name name) { return new CellStatus(name); }

// The directory argument is not used: the caller places the new entity.
Kel::Ptr<Kel::PtrInterface> CellConfig::_Type::newEntity(Kel::Name const& n, Kel::Dir*) const {
    // Creation by name is defined here for the two cells and the two directories, which need
    // nothing but a name. The result is handed out through the common PtrInterface.
    return cellConfigFactory(n);
}
Kel::Ptr<Kel::PtrInterface> CellStatus::_Type::newEntity(Kel::Name const& n, Kel::Dir*) const {
    return cellStatusFactory(n);
}
Kel::Ptr<Kel::PtrInterface> AllConfigDir::_Type::newEntity(Kel::Name const& n, Kel::Dir*) const {
    return allConfigDirFactory(n);
}
Kel::Ptr<Kel::PtrInterface> AllStatusDir::_Type::newEntity(Kel::Name const& n, Kel::Dir*) const {
    return allStatusDirFactory(n);
}

} // namespace Hardware::Qor

// The full names of the eight types, in the reverse of the registration
// order, for loaders that list a library's types without running it. One
// array, so that the compiler can neither pad nor reorder its parts.
#if defined(__clang__)
#define HWQOR_NO_ASAN __attribute__((no_sanitize("address")))
#else
#define HWQOR_NO_ASAN
#endif
extern "C" {
// Nothing in the code refers to this array, so the used attribute keeps it from being dropped. The
// address sanitizer is turned off for it because that would add padding around the data in the
// section. The last name has no written terminator, as the string literal supplies one.
HWQOR_NO_ASAN __attribute__((section(".kel.type"), used)) char kelHwQorTypeNames[] =
    "Hardware::Qor::AllStatusDir\0"
                          "Hardware::Qor::CellStatus\0"
                          "Hardware::Qor::QorStatus\0"
                          "Hardware::Qor::AllConfigDir\0"
                          "Hardware::Qor::CellConfig\0"
                          "Hardware::Qor::QorConfig\0"
                          "Hardware::Qor::QorCmdStatus\0"
                          "Hardware::Qor::QorRegister";
}
// Each name has the 15-character prefix "Hardware::Qor::", 120 characters for eight; the short
// names add 85 and the terminators 8, giving 213. Adding or renaming a type changes this number.
static_assert(sizeof(kelHwQorTypeNames) == 213);
