#include <Kel/Entity>
#include <Kel/Strep>

#include <cxxabi.h>
#include <cstdlib>
#include <memory>

#include <vector>

namespace Kel {

namespace {

struct FrameworkAttr {
    char const* name;
    AttributeId id;
    KelAttr::AttrFlags flags;
};

// The attributes every entity type takes over from Kel::Entity, in queue
// order.
constexpr FrameworkAttr entityAttrs[] = {
    {"name", Entity::nameId, {KelAttr::registered, KelAttr::fixedOnceSet}},
    {"parent", Entity::parentId, {KelAttr::registered | KelAttr::entityReference, 0}},
    {"parentAttrId", Entity::parentAttrIdId, {KelAttr::registered, 0}},
    {"fullName", Entity::fullNameId, {KelAttr::registered, 0}},
    {"isNondestructing", Entity::isNondestructingId,
     {KelAttr::registered | KelAttr::hasMutator | KelAttr::hasChangeCallback, KelAttr::writable}},
    {"kelHasAttrLogInterface", Entity::kelHasAttrLogInterfaceId, {KelAttr::registered, 0}},
    {"kelNboAttrLogSaForMsgChannel", Entity::kelNboAttrLogSaForMsgChannelId,
     {KelAttr::registered | KelAttr::entityReference, 0}},
};

String8 frameworkAttrName(AttributeId id) {
    for (auto const& a : entityAttrs) {
        if (a.id == id) return a.name;
    }
    if (id == Entity::fwkKeyId) return "fwkKey";
    if (id == Entity::zeroReferencesId) return "zeroReferences";
    return format("attr%d", static_cast<int>(id));
}

} // namespace

Entity::_Type::_Type() : KelType("Entity", nullptr, nullptr, 0) {
    isEntityIs(true);
    hasGenericIfSupportIs(true);
    sizeIs(sizeof(Entity));
    constructorArgNameQEnq("name");
    constructorArgTypeQEnq("Kel::Name");
}

Entity::_Type* Entity::_fwkType() {
    static _Type* t = [] {
        auto* type = new _Type();
        type->kelLivesForeverIs();
        KelType::typeNodeIs(type, "Kel::Entity");
        KelType const* valueTypes[] = {
            Builtin<Name>::_fwkType(),         type,
            Builtin<unsigned int>::_fwkType(), Builtin<String8>::_fwkType(),
            Builtin<bool>::_fwkType(),         Builtin<bool>::_fwkType(),
            type,
        };
        std::size_t i = 0;
        for (auto const& a : entityAttrs) {
            Ptr<KelAttr> d =
                new KelAttr(Name(a.name), a.id, type, valueTypes[i++], nullptr, a.flags, 0);
            type->attributeQEnq(d);
        }
        return type;
    }();
    return t;
}

KelType const* Entity::fwkType() const { return _fwkType(); }

Entity::Entity(Name name) : name_(std::move(name)) {}
Entity::~Entity() = default;

KelAttr const* Entity::parentAttr() const {
    if (!parent_) return nullptr;
    KelType const* t = parent_->fwkType();
    return t ? t->attrById(parentAttrId_) : nullptr;
}

namespace {

// The parent chain from here up. A nameless root (the root directory) adds
// no step of its own: an entity in it is "/x", not "//x".
std::vector<Entity const*> chainToRoot(Entity const* self) {
    std::vector<Entity const*> chain;
    for (Entity const* e = self; e; e = e->parent()) chain.push_back(e);
    if (chain.size() > 1 && chain.back()->name().empty()) chain.pop_back();
    return chain;
}

} // namespace

String8 Entity::fullName() const {
    std::vector<Entity const*> chain = chainToRoot(this);
    String8 r;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        r += '/';
        r += (*it)->name_.string();
    }
    return r;
}

String8 Entity::uriPath() const {
    std::vector<Entity const*> chain = chainToRoot(this);
    String8 r;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        Entity const* e = *it;
        if (e->parent_ && !dynamic_cast<Dir const*>(e->parent_)) {
            r += '/';
            r += e->parent_->attributeString(e->parentAttrId_);
        }
        r += '/';
        r += e->name_.string();
    }
    return r;
}

String8 Entity::attributeString(AttributeId id) const { return frameworkAttrName(id); }

Entity* Entity::kelMember(Name const&, Name const&) const { return nullptr; }

// --- entity references in text -------------------------------------------

String8 valueToStrepOfRawPtr(Entity const* e, std::type_info const&) {
    if (!e) return "&null";
    return "&" + valueToStrep(e->uriPath());
}

Ptr<Entity> entityAtPath(String8 const& path) {
    std::vector<Name> parts;
    std::string_view v = path.view();
    if (v.empty() || v[0] != '/') return nullptr;
    std::size_t i = 1;
    while (i <= v.size()) {
        std::size_t j = v.find('/', i);
        if (j == std::string_view::npos) j = v.size();
        parts.emplace_back(v.substr(i, j - i));
        i = j + 1;
    }
    Entity* cur = Dir::root();
    std::size_t k = 0;
    while (cur && k < parts.size()) {
        if (auto* d = dynamic_cast<Dir*>(cur)) {
            cur = d->entity(parts[k]);
            k += 1;
        } else {
            if (k + 1 >= parts.size()) return nullptr;
            cur = cur->kelMember(parts[k], parts[k + 1]);
            k += 2;
        }
    }
    return Ptr<Entity>(cur);
}

Ptr<Entity> sequenceToValueOfPtr(String8::IteratorConst& it, String8::IteratorConst const& end,
                                 Ptr<Entity>*) {
    skipSpace(it, end);
    String8::IteratorConst start = it;
    if (it == end || *it != '&') throwParseError("expected an entity reference", start, start, end);
    ++it;
    if (end - it >= 4 && std::string_view(it.ptr(), 4) == "null") {
        String8::IteratorConst after = it;
        after += 4;
        if (after == end || !std::isalnum(static_cast<unsigned char>(*after))) {
            it = after;
            return nullptr;
        }
    }
    String8 path = sequenceToValue(it, end, static_cast<String8*>(nullptr));
    Ptr<Entity> e = entityAtPath(path);
    if (!e) throwParseError("no entity at this path", start, start, end);
    return e;
}

void cannotConvert(String8::IteratorConst const& it, String8::IteratorConst const& end,
                   std::type_info const& wanted) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(wanted.name(), nullptr, nullptr, &status), std::free);
    String8 type = status == 0 && name ? String8(name.get()) : String8(wanted.name());
    throwParseError(("entity of another type than " + type).c_str(), it, it, end);
}

// --- Dir -----------------------------------------------------------------

Dir::Dir(Name name) : Entity(std::move(name)) {}

Dir::~Dir() {
    for (auto it = entries_.begin(); it; ++it) {
        if (it->entity()->parent() == this) it->entity()->parentIs(nullptr);
    }
}

Dir* Dir::root() {
    static Dir* r = [] {
        auto* d = new Dir(Name(""));
        d->kelLivesForeverIs();
        return d;
    }();
    return r;
}

void Dir::entryIs(Ptr<Entity> const& e) {
    if (!e) throwRangeException("null entity given to a directory");
    if (Entry* old = entries_.find(e->name())) {
        if (old->entity() == e.ptr()) {
            // Already listed; parent it again if another parent took it.
            if (e->parent() != this) {
                e->parentAttrIdIs(entryId);
                e->parentIs(Ptr<Entity>(this));
            }
            return;
        }
        if (old->entity()->parent() == this) old->entity()->parentIs(nullptr);
        entries_.remove(e->name());
    }
    entries_.insert(Ptr<Entry>(new Entry(e)));
    e->parentAttrIdIs(entryId);
    e->parentIs(Ptr<Entity>(this));
}

Ptr<Entity> Dir::entryDel(Name const& n) {
    Ptr<Entry> e = entries_.remove(n);
    if (!e) return nullptr;
    Ptr<Entity> ent = e->entity_;
    if (ent->parent() == this) ent->parentIs(nullptr);
    return ent;
}

String8 Dir::attributeString(AttributeId id) const {
    return id == entryId ? String8("entry") : Entity::attributeString(id);
}

} // namespace Kel
