/*
 * Describes types and their attributes at run time, finds types by full name, and keeps a
 * catalogue of what has been declared. A declaration reaches the reactor as nested calls: a
 * namespace or type opens a scope, attributes follow, and handleScopeExit closes the innermost
 * scope. The base reactor stores a new attribute descriptor in its owner type; the recorder does
 * the same and also copies the facts into its catalogue. Separately, typeNodeIs enters types in
 * one process-wide table behind a mutex, and fullName, typeNode and typeNodes read from it.
 * Generic interfaces are made through the type an object reports for itself.
 */
#include <Kel/Entity>
#include <Kel/GenericIf>
#include <Kel/Type>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace Kel {

// --- KelAttr -------------------------------------------------------------

KelAttr::KelAttr(Name name, AttributeId id, KelType const* owner, KelType const* valueType,
                 KelType const* keyType, AttrFlags flags, KelAttrIntrospectionFlags introspection)
    : name_(std::move(name)), id_(id), owner_(owner), valueType_(valueType), keyType_(keyType),
      flags_(flags), introspection_(introspection) {}

// Makes the nameless-in-kind root that a type uses as its attribute scope: it has a name and an
// owner but is given no id, value type or flags.
KelAttr::KelAttr(Name scopeName, KelType const* owner) : name_(std::move(scopeName)), owner_(owner) {}

KelAttr::~KelAttr() = default;

// Makes the same attribute for another owner. The constructor takes the plain fields and the
// assignments copy the rest; the key attribute is shared with the source, not cloned, and the
// attributes nested in scope_ are not carried over. A field added to KelAttr has to be added here
// too if clones need it.
Ptr<KelAttr> KelAttr::cloneFor(Ptr<KelType const> const& owner) const {
    Ptr<KelAttr> c = new KelAttr(name_, id_, owner.ptr(), valueType_, keyType_, flags_,
                                 introspection_);
    c->keyAttr_ = keyAttr_;
    c->keyAttrName_ = keyAttrName_;
    c->ctorArgNames_ = ctorArgNames_;
    c->ctorArgTypes_ = ctorArgTypes_;
    c->orderedByInsertion_ = orderedByInsertion_;
    return c;
}

// Builds a descriptor that belongs to the same owner as this scope, with no introspection flags,
// and enters it through the overload below. The key attribute is set before the entry, so a lookup
// in the scope finds a complete descriptor.
Ptr<KelAttr> KelAttr::attrIs(Name const& n, KelType const* valueType, Ptr<KelAttr const> keyAttr,
                             KelType const* keyType, AttrFlags flags, AttributeId id) {
    Ptr<KelAttr> a = new KelAttr(n, id, owner_, valueType, keyType, flags, 0);
    a->keyAttr_ = std::move(keyAttr);
    attrIs(a);
    return a;
}

void KelAttr::attrIs(Ptr<KelAttr> const& a) {
    // Removing first makes the newest declaration win: the scope then holds one attribute of this
    // name, whether or not there was one before.
    scope_.remove(a->name());
    scope_.insert(a);
}

// --- KelType -------------------------------------------------------------

namespace {

// The registry behind typeNodeIs and its readers. The mutex guards the three containers together,
// since one registration changes several of them. The pointers are plain ones and keep no type
// alive, so a registered type has to outlive its use through the table.
struct TypeNodes {
    std::mutex mutex;
    std::unordered_map<std::string, KelType const*> byName;
    std::unordered_map<KelType const*, std::string> byType;
    // Keeps the order of first registration, which the unordered maps cannot give; typeNodes
    // returns this list.
    std::vector<std::pair<String8, KelType const*>> ordered;
};

TypeNodes& typeNodeTable() {
    // Never destroyed: type objects outlive every static destructor.
    static auto* t = new TypeNodes();
    return *t;
}

} // namespace

// The parameter has been moved into name_ by the time the attribute scope is made, so the scope
// takes its name from name_. It gets this type as owner while the type is still under construction
// and only stores the pointer.
KelType::KelType(String8 name, KelType const* scope, KelType const* base, KelTypeFlags flags)
    : name_(std::move(name)), scope_(scope), base_(base), flags_(flags),
      attrScope_(new KelAttr(Name(name_), this)) {}

// Keeps two views of the attributes in step: the scope for lookup by name and the queue for
// declaration order. A repeated name takes over the old place in the queue, so declaring b again
// in a, b, c leaves the order a, b, c with a new descriptor in the middle.
void KelType::attributeQEnq(Ptr<KelAttr> const& a) {
    // The pointer comparison skips a descriptor that is already in the scope, for instance one
    // that attrIs entered before it was queued.
    if (attrScope_->attr(a->name()) != a.ptr()) attrScope_->attrIs(a);
    for (auto& e : queue_) {
        if (e->name() == a->name()) {
            e = a;
            return;
        }
    }
    queue_.push_back(a);
}

KelType::~KelType() = default;

// Gives the registered name, or the short name for a type that was never registered. It takes the
// table's mutex, which is not recursive, so it must not be called by code that already holds that
// lock.
String8 KelType::fullName() const {
    TypeNodes& t = typeNodeTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.byType.find(this);
    return it != t.byType.end() ? String8(it->second) : name_;
}

// Walks from this type up its chain of bases, so a type counts as being itself. A null argument
// gives false, because the loop stops before it would compare null.
bool KelType::isA(KelType const* t) const {
    for (KelType const* c = this; c; c = c->base_) {
        if (c == t) return true;
    }
    return false;
}

// Turning the flag on gives the type an attribute named "value" with id 1 whose value type is the
// type itself. An existing attribute of that name is left alone, and turning the flag off again
// does not remove it.
void KelType::isValueIs(bool b) {
    isValue_ = b;
    if (b && !attrScope_->attr(Name("value"))) {
        attrScope_->attrIs(Name("value"), this, nullptr, nullptr,
                           KelAttr::AttrFlags{KelAttr::registered, 0}, 1);
    }
}

// Searches the queue, not the scope, and returns the first match. An attribute entered only in the
// scope, as isValueIs does, is therefore not found by its id.
KelAttr const* KelType::attrById(AttributeId id) const {
    for (auto const& a : queue_) {
        if (a->id() == id) return a.ptr();
    }
    return nullptr;
}

// This and the overload for lists are the fallbacks for types that offer no such interface; they
// throw instead of returning null, which elsewhere stands for a null object.
Ptr<GenericIf> KelType::genericIf(void const*, bool) const {
    throwInternalException("no generic interface for values of type " + fullName());
}
// Entity types read an entity reference and check its type; other types
// have no text form unless they say so.
Ptr<GenericIf> KelType::genericIf(String8 const& text, bool isConst) const {
    if (!isEntity()) throwInternalException("no generic interface from text for type " + fullName());
    // The null pointer argument carries no data; its type selects the conversion that yields an
    // entity.
    Ptr<Entity> e = strepToValue(text, static_cast<Ptr<Entity>*>(nullptr));
    // Text that refers to no entity gives a null interface, which is kept apart from the exception
    // for an entity of the wrong type.
    if (!e) return nullptr;
    if (!e->fwkType() || !e->fwkType()->isA(this)) {
        GenericIf::throwTypeException(name());
    }
    return genericIf_(e.ptr(), isConst);
}
// The cast is checked because a PtrInterface need not be an Entity; an object that is none ends in
// the exception.
Ptr<GenericIf> KelType::genericIf_(PtrInterface* p, bool isConst) const {
    if (auto* e = dynamic_cast<Entity*>(p)) return plainEntityGenericIf(e, isConst);
    throwInternalException("no generic interface for objects of type " + fullName());
}
Ptr<GenericIf> KelType::genericIf(GenericIf const*, bool) const {
    throwInternalException("no list constructor for type " + fullName());
}

// The entry point when only the object is at hand: the object's own type makes the interface, so
// the caller need not know it. Null in gives null out, but an object that reports no type is an
// error.
Ptr<GenericIf> KelType::genericIf(PtrInterface* p, bool isConst) {
    if (!p) return nullptr;
    KelType const* t = p->fwkType();
    if (!t) throwInternalException("object without a type has no generic interface");
    return t->genericIf_(p, isConst);
}

// Fallback for types that cannot be made by name. The form below, which reads from a log, raises
// AttrLogEntityException instead, so a log reader can tell that case from an internal error.
Ptr<PtrInterface> KelType::newEntity(Name const&, Dir*) const {
    throwInternalException("type " + fullName() + " creates no entity by name");
}

Ptr<PtrInterface> KelType::newEntity(Ptr<NboAttrLog::In> const&, NotifieeBitSet, unsigned,
                                     PtrInterface*) const {
    raise(AttrLogEntityException("type " + fullName() + " cannot be instantiated from a log"));
}

// Registers a type, or puts a new one in place of an older one of the same name. Registering the
// same pair again changes nothing. On a replacement the new type takes the old one's place in the
// ordered list, while the old type keeps its own entry in byType and so still finds its full name.
void KelType::typeNodeIs(KelType const* t, String8 const& fullName) {
    TypeNodes& n = typeNodeTable();
    std::lock_guard<std::mutex> lock(n.mutex);
    auto [it, fresh] = n.byName.emplace(fullName.str(), t);
    if (!fresh) {
        if (it->second == t) return;
        it->second = t;
        for (auto& e : n.ordered) {
            if (e.first == fullName) e.second = t;
        }
    } else {
        n.ordered.emplace_back(fullName, t);
    }
    n.byType[t] = fullName.str();
}

KelType const* KelType::typeNode(String8 const& fullName) {
    TypeNodes& n = typeNodeTable();
    std::lock_guard<std::mutex> lock(n.mutex);
    auto it = n.byName.find(fullName.str());
    return it == n.byName.end() ? nullptr : it->second;
}

// Returns a copy made under the lock, so the caller can walk it while other threads register
// types.
std::vector<std::pair<String8, KelType const*>> KelType::typeNodes() {
    TypeNodes& n = typeNodeTable();
    std::lock_guard<std::mutex> lock(n.mutex);
    return n.ordered;
}

// --- IntrospectionReactor -----------------------------------------------

namespace {

// The default reactor is made once, by whichever thread asks first (or
// never, when globalIs comes first); replacing it is for a process's start,
// before other threads look at it.
struct GlobalReactor {
    std::once_flag initialised;
    Ptr<IntrospectionReactor> reactor;
};

GlobalReactor& globalReactor() {
    static auto* g = new GlobalReactor();
    return *g;
}

bool introspectionDisabledByEnvironment() {
    char const* v = std::getenv("KEL_INTROSPECTION");
    return v && (std::strcmp(v, "off") == 0 || std::strcmp(v, "0") == 0);
}

} // namespace

// Returns null when the environment switched introspection off or globalIs was given null, so
// callers have to test the result. The environment is read once; changing the variable later has
// no effect.
IntrospectionReactor* IntrospectionReactor::global() {
    GlobalReactor& g = globalReactor();
    std::call_once(g.initialised, [&g] {
        if (!introspectionDisabledByEnvironment()) g.reactor = CatalogueRecorder::recorderNew();
    });
    return g.reactor.ptr();
}

void IntrospectionReactor::globalIs(Ptr<IntrospectionReactor> r) {
    GlobalReactor& g = globalReactor();
    // Uses up the once flag with an empty step. Without it, a later first call of global() would
    // still run the default set-up and overwrite the reactor given here.
    std::call_once(g.initialised, [] {});
    g.reactor = std::move(r);
}

void IntrospectionReactor::handleNameSpace(String8 const&) {}
void IntrospectionReactor::handleType(KelType*, KelType const*) {}

// Makes the descriptor and files it with its owner, which keeps it in its queue. The recorder's
// override calls this one first, so a catalogue entry has a real descriptor behind it.
Ptr<KelAttr> IntrospectionReactor::defNoninstantiatingAttr(
    KelType* owner, String8 const& name, KelType const* valueType, KelType const* keyType,
    KelAttr::AttrFlags flags, KelAttr::KelAttrIntrospectionFlags introspection, AttributeId id) {
    Ptr<KelAttr> a = new KelAttr(Name(name), id, owner, valueType, keyType, flags, introspection);
    // A re-declaration replaces the earlier descriptor of that name.
    owner->attributeQEnq(a);
    return a;
}

void IntrospectionReactor::handleAttr(KelAttr const*) {}
void IntrospectionReactor::handleAttrContextExit() {}
void IntrospectionReactor::handleScopeExit() {}

// --- CatalogueRecorder ---------------------------------------------------

Ptr<CatalogueRecorder> CatalogueRecorder::recorderNew() { return new CatalogueRecorder(); }

// Opens a namespace and notes its full name: with "A" open, a call with "B" records "A::B". scope_
// and open_ grow and shrink together, and the -1 marks a level that is a namespace and not a type.
void CatalogueRecorder::handleNameSpace(String8 const& name) {
    ++counts_.nameSpaces;
    scope_.push_back(name);
    open_.push_back(static_cast<std::size_t>(-1));
    String8 full;
    for (auto const& s : scope_) full += (full.empty() ? "" : "::") + s;
    nameSpaces_.push_back(full);
}

// Opens a type under the scopes now open: with "A" and "B" open, type "T" becomes "A::B::T", and a
// type nested in it "A::B::T::U". Facts such as its size are left for handleScopeExit.
void CatalogueRecorder::handleType(KelType* type, KelType const* base) {
    ++counts_.types;
    CatalogueType t;
    String8 full;
    for (auto const& s : scope_) full += s + "::";
    t.type = type;
    t.fullName = full + type->name();
    t.base = base;
    types_.push_back(std::move(t));
    scope_.push_back(type->name());
    // An index is kept and not a pointer, because types_ may move its elements when a nested type
    // is appended.
    open_.push_back(types_.size() - 1);
}

// Finds the innermost open type, passing over namespaces opened inside it. The pointer leads into
// types_ and is good only until the next handleType appends there.
CatalogueType* CatalogueRecorder::current() {
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
        if (*it != static_cast<std::size_t>(-1)) return &types_[*it];
    }
    return nullptr;
}

// Copies the attribute into the entry of the innermost open type, and ignores it when no type is
// open. A second entry with the same name overwrites the first in its place, matching what
// attributeQEnq does in the type itself.
void CatalogueRecorder::record(KelAttr const* a) {
    CatalogueType* t = current();
    if (!t) return;
    CatalogueEntry e;
    e.name = a->name();
    e.id = a->id();
    e.flags = a->flags();
    e.introspection = a->introspectionFlags();
    e.valueType = a->valueType();
    e.keyType = a->keyType();
    e.collection = a->isCollection();
    e.ctorArgNames = a->ctorArgNames();
    e.ctorArgTypes = a->ctorArgTypes();
    for (auto& x : t->attributes) {
        if (x.name == e.name) {
            x = std::move(e);
            return;
        }
    }
    t->attributes.push_back(std::move(e));
}

Ptr<KelAttr> CatalogueRecorder::defNoninstantiatingAttr(
    KelType* owner, String8 const& name, KelType const* valueType, KelType const* keyType,
    KelAttr::AttrFlags flags, KelAttr::KelAttrIntrospectionFlags introspection, AttributeId id) {
    ++counts_.defs;
    Ptr<KelAttr> a = IntrospectionReactor::defNoninstantiatingAttr(owner, name, valueType, keyType,
                                                                  flags, introspection, id);
    record(a.ptr());
    return a;
}

void CatalogueRecorder::handleAttr(KelAttr const* attr) {
    ++counts_.attrs;
    record(attr);
}

void CatalogueRecorder::handleAttrContextExit() { ++counts_.contextExits; }

// Closes the innermost scope, type or namespace alike. A call with no scope open is counted and
// otherwise ignored.
void CatalogueRecorder::handleScopeExit() {
    ++counts_.scopeExits;
    if (scope_.empty()) return;
    std::size_t idx = open_.back();
    if (idx != static_cast<std::size_t>(-1)) {
        CatalogueType& t = types_[idx];
        // The type is complete now: take what only the type object knows.
        if (KelType const* type = t.type) {
            t.size = type->size();
            t.isEnum = type->isEnumType();
            t.isEntity = type->isEntity();
            t.ctorArgNames = type->constructorArgNames();
            t.ctorArgTypes = type->constructorArgTypes();
        }
    }
    scope_.pop_back();
    open_.pop_back();
}

// Names are looked up when asked for, not when recorded, so a type registered after the attribute
// was declared still shows its full name. A missing type gives an empty string.
String8 CatalogueEntry::valueTypeName() const { return valueType ? valueType->fullName() : String8(); }
String8 CatalogueEntry::keyTypeName() const { return keyType ? keyType->fullName() : String8(); }
String8 CatalogueType::baseName() const { return base ? base->fullName() : String8(); }

// Gives null when there is no reactor or when it is of another kind than the recorder. As it goes
// through global(), the first call may create the default recorder.
CatalogueRecorder const* recordedCatalogue() {
    return dynamic_cast<CatalogueRecorder const*>(IntrospectionReactor::global());
}

} // namespace Kel

// --- PtrInterface ----------------------------------------------------------

namespace Kel {

namespace {

// The type of every framework object: no attributes, no generic interface
// of its own; a generic interface of an entity hands its entity out as one.
class PtrInterfaceType : public KelType {
public:
    // It has neither scope nor base, so a walk in isA that reaches this type ends here.
    PtrInterfaceType() : KelType("PtrInterface", nullptr, nullptr, 0) {
        sizeIs(sizeof(PtrInterface));
    }
};

} // namespace

KelType const* PtrInterface::_fwkType() { return ptrInterfaceType(); }

KelType* ptrInterfaceType() {
    // The initialiser runs once even when threads race for it, so the type is made and registered
    // a single time and later calls return the same object.
    static PtrInterfaceType* t = [] {
        auto* type = new PtrInterfaceType();
        type->livesForeverIs();
        KelType::typeNodeIs(type, "Kel::PtrInterface");
        return type;
    }();
    return t;
}

} // namespace Kel

// --- Builtin -------------------------------------------------------------

namespace Kel {

// These names are what a built-in type is both constructed with and registered under. A further
// built-in type needs a specialisation here and an instantiation at the end, since the member
// definitions are visible only in this source.
template <> char const* builtinTypeName<bool>() { return "bool"; }
template <> char const* builtinTypeName<unsigned int>() { return "unsigned int"; }
template <> char const* builtinTypeName<int>() { return "int"; }
template <> char const* builtinTypeName<double>() { return "double"; }
template <> char const* builtinTypeName<unsigned long long>() { return "unsigned long long"; }
template <> char const* builtinTypeName<String8>() { return "Kel::String8"; }
template <> char const* builtinTypeName<Name>() { return "Kel::Name"; }

template <class T>
Builtin<T>::Builtin() : ValueType<T>(builtinTypeName<T>(), false) {}

template <class T>
Builtin<T> const* Builtin<T>::_fwkType() {
    // Made on first use and registered then, so typeNode finds a built-in type by name only after
    // its _fwkType has been called.
    static Builtin* t = [] {
        auto* b = new Builtin();
        b->livesForeverIs();
        KelType::typeNodeIs(b, builtinTypeName<T>());
        return b;
    }();
    return t;
}

template class Builtin<bool>;
template class Builtin<unsigned int>;
template class Builtin<int>;
template class Builtin<double>;
template class Builtin<unsigned long long>;
template class Builtin<String8>;
template class Builtin<Name>;

} // namespace Kel
