#include <Kel/Entity>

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
        type->isNondestructingIs(true);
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
            type->attrScope().attrIs(d);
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

String8 Entity::fullName() const {
    std::vector<Entity const*> chain;
    for (Entity const* e = this; e; e = e->parent_) chain.push_back(e);
    String8 r;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        r += '/';
        r += (*it)->name_.string();
    }
    return r;
}

String8 Entity::uriPath() const {
    std::vector<Entity const*> chain;
    for (Entity const* e = this; e; e = e->parent_) chain.push_back(e);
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
        d->isNondestructingIs(true);
        return d;
    }();
    return r;
}

void Dir::entryIs(Ptr<Entity> const& e) {
    if (!e) throwRangeException("null entity given to a directory");
    if (Entry* old = entries_.find(e->name())) {
        if (old->entity() == e.ptr()) return;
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
