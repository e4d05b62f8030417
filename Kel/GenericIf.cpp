/*
 * Gives values and entities one run-time interface: attributes are looked up by name or id, read,
 * written or iterated through virtual calls, and reactors are told of changes. The base class
 * refuses each operation by throwing, and derived classes override what they support. A caller
 * turns a name into an id with attributeId, then passes that id to attributeOp, which checks
 * constness before anything else. The reactor list is shared state: a reactor that joins, leaves
 * or dies triggers a recount of the deferred delivery bit. Lists and plain entities are the two
 * concrete views built on this.
 */
#include <Kel/Entity>
#include <Kel/GenericIf>

namespace Kel {

// --- errors ------------------------------------------------------------------

void GenericIf::throwConstException(String8 const& message) {
    // Value-returning methods below end in one of these helpers with no return after it, so raise
    // must not come back.
    raise(ConstException(message, String8()));
}
void GenericIf::throwBadIndexAttrException(String8 const& attr) {
    raise(BadIndexAttrException("attribute " + attr + " takes no index here", attr));
}
void GenericIf::throwOpNotSupportedException(String8 const& attr, std::int32_t op, bool flag) {
    // With op 3, attribute x and flag true the text reads "operation 3 not supported by attribute
    // x on this instance"; with flag false the ending is dropped.
    raise(OpNotSupportedException(format("operation %d not supported by attribute %s%s", op,
                                         attr.c_str(), flag ? " on this instance" : ""),
                                  attr, op, flag));
}
void GenericIf::throwTypeException(String8 const& what) {
    raise(TypeException("missing value or value of the wrong type for " + what, what));
}
void GenericIf::throwUnknownArgException(String8 const& what) {
    raise(UnknownArgException("too many arguments for " + what, what));
}
void GenericIf::throwUnknownAttrException(String8 const& attr) {
    raise(UnknownAttrException("unknown attribute " + attr, attr));
}

// --- iterators -------------------------------------------------------------

GenericIf::AttributeIteratorConst::AttributeIteratorConst(AttributeIteratorConst const& o)
    : gi_(o.gi_), id_(o.id_), state_(o.gi_ && o.state_ ? o.gi_->attributeIterator_iterClone(o) : nullptr) {}

// Each copy has its own state, cloned by the copy constructor, so each one frees just its own. A
// class that overrides iterClone to return state must override iterDel as well, since the base
// version frees nothing.
GenericIf::AttributeIteratorConst::~AttributeIteratorConst() {
    if (gi_ && state_) gi_->attributeIterator_iterDel(*this);
}

bool GenericIf::AttributeIteratorConst::nonNull() const {
    // An iterator with no interface behind it counts as finished, and obj, key and the increment
    // accept it too.
    return gi_ && gi_->attributeIterator_nonNull(*this);
}
Ptr<GenericIf const> GenericIf::AttributeIteratorConst::obj() const {
    return gi_ ? gi_->attributeIterator_iterObj(*this) : nullptr;
}
Ptr<GenericIf const> GenericIf::AttributeIteratorConst::key() const {
    return gi_ ? gi_->attributeIterator_iterKey(*this) : nullptr;
}
GenericIf::AttributeIteratorConst& GenericIf::AttributeIteratorConst::operator++() {
    if (gi_) gi_->attributeIterator_iterInc(*this);
    return *this;
}

// --- GenericIf -----------------------------------------------------------------

GenericIf::~GenericIf() {
    // Reactors still attached are unlinked and told before the list goes, since they are chained
    // through this object's list.
    reactors_.detachAll([](PtrInterface::NotifieeConst* n) { n->notifierGone(); });
}

String8 GenericIf::attributeString(AttributeId id) const {
    if (KelType const* t = type()) {
        if (KelAttr const* a = t->attrById(id)) return a->name().string();
    }
    // Reached with no type, or with an id the type does not know: id 12 gives "attr12". No
    // exception here, because the error paths call this to build their own text.
    return format("attr%d", static_cast<int>(id));
}

AttributeId GenericIf::attributeId(String8 name) const {
    if (KelType const* t = type()) {
        // An enumerator is registered as an attribute of its enumeration's
        // type, but it is no attribute of a value held.
        KelAttr const* a = t->attr(Name(name));
        // Both conditions matter: an enumerator is hidden only when the type is a value type, and
        // is still found otherwise.
        if (a && !(t->isValue() && a->isEnumerator())) return a->id();
    }
    throwUnknownAttrException(name);
}

Ptr<GenericIf> GenericIf::attributeOp(AttributeOp const& op, Ptr<GenericIf const> const&,
                                      Ptr<GenericIf> const&) {
    // The const check comes first, so a write to a const instance reports constness even when the
    // attribute is unknown. Overrides that do not call this method must repeat the check, as
    // GenericIfEntity does.
    if (AttributeOp::isMutating(op.opId) && isConst_) {
        throwConstException("attempting to modify a const instance");
    }
    throwUnknownAttrException(attributeString(op.attrId));
}

void GenericIf::kelDoZombieReactors(bool zombie) {
    // Setting the state it already has does nothing, so repeated calls are allowed.
    if (kelMarkedForDeletion() == zombie) return;
    kelMarkedForDeletionIs(zombie);
}

GenericIf::AttributeIteratorConst GenericIf::attributeIteratorConst(AttributeId id) const {
    throwOpNotSupportedException(attributeString(id), AttributeOp::opGet, false);
}
GenericIf::AttributeIteratorConst
GenericIf::attributeIteratorKeyConst(AttributeId id, Ptr<GenericIf const> const&) const {
    throwOpNotSupportedException(attributeString(id), AttributeOp::opGet, false);
}
Ptr<GenericIf> GenericIf::attributeIterator_iterObj(AttributeIteratorConst const&) {
    return nullptr;
}
Ptr<GenericIf const> GenericIf::attributeIterator_iterObj(AttributeIteratorConst const& it) const {
    // Forwards to the non-const overload, so a derived class overrides one of the two. That
    // override must not change the object, because it may be reached through a const one.
    return const_cast<GenericIf*>(this)->attributeIterator_iterObj(it);
}
Ptr<GenericIf const> GenericIf::attributeIterator_iterInc(AttributeIteratorConst const&) const {
    return nullptr;
}
Ptr<GenericIf const> GenericIf::attributeIterator_iterKey(AttributeIteratorConst const&) const {
    return nullptr;
}
void* GenericIf::attributeIterator_iterClone(AttributeIteratorConst const&) const { return nullptr; }
// False ends a loop at once, which fits the other defaults here, all of which give null.
bool GenericIf::attributeIterator_nonNull(AttributeIteratorConst const&) const { return false; }
Ptr<GenericIf const> GenericIf::attributeIterator_iterDel(AttributeIteratorConst const&) const {
    return nullptr;
}

void GenericIf::onAttribute(AttributeId id) {
    if (reactors_.empty()) return;
    notifyAll(reactors_, id, [id](PtrInterface::NotifieeConst& n) {
        // The cast is unchecked: whatever is put in reactors_ must be a GenericIf::Notifiee.
        static_cast<Notifiee&>(n).onGenericAttribute(id, nullptr);
    });
}

void GenericIf::onAttribute(AttributeId id, Ptr<GenericIf const> const& key) {
    if (reactors_.empty()) return;
    notifyAll(reactors_, id, [id, &key](PtrInterface::NotifieeConst& n) {
        static_cast<Notifiee&>(n).onGenericAttribute(id, key);
    });
}

void GenericIf::onNotification() {
    if (reactors_.empty()) return;
    // No single attribute is concerned, so pendingAll stands where the other two pass an id.
    notifyAll(reactors_, pendingAll, [](PtrInterface::NotifieeConst& n) {
        static_cast<Notifiee&>(n).onGenericNotification();
    });
}

// Counts from scratch instead of keeping a tally. If one of two reactors wants deferred delivery
// the bit is set; once that one leaves, the next recount clears it. Call it after the list or a
// reactor's registration has changed, not before.
void GenericIf::reactorsChanged() {
    bool deferred = false;
    for (auto* n = reactors_.head(); n; n = ListRaw<PtrInterface::NotifieeConst>::next(n)) {
        if (static_cast<Notifiee*>(n)->wantsDeferredDelivery()) deferred = true;
    }
    // The whole set is read, one bit changed and the set written back, so the other bits keep
    // their values.
    Kel_BitSet b = kel_bitSet();
    b.set(Kel_BitSet::deferredDelivery, deferred);
    kel_bitSetIs(b);
}

// --- generic reactors -----------------------------------------------------------

void GenericIf::Notifiee::isRegisteredNotifieeIs(bool b) const {
    TypedNotifiee::isRegisteredNotifieeIs(b);
    // The base call goes first so that the recount sees the new registration. A reactor without a
    // notifier has nothing to update.
    if (auto* g = const_cast<GenericIf*>(notifier())) g->reactorsChanged();
}

void GenericIf::Notifiee::notifierIs(Ptr<PtrInterface const> const& p) {
    GenericIf* old = notifier();
    // Moving to another notifier may drop the last reference to the old one, which is still used
    // two lines down.
    Ptr<GenericIf> keep(old);
    TypedNotifiee::notifierIs(p);
    if (old) old->reactorsChanged();
    if (GenericIf* g = notifier()) g->reactorsChanged();
}

GenericIf::Notifiee::~Notifiee() {
    // An unregistered reactor is skipped. Removal must precede the recount, or the walk would call
    // wantsDeferredDelivery on this half-destroyed object.
    if (GenericIf* g = notifier(); g && isRegisteredNotifiee()) {
        GenericIf::notifieeListOf(*g).remove(this);
        g->reactorsChanged();
    }
}

// --- lists -------------------------------------------------------------------------

namespace {
class ListType : public KelType {
public:
    ListType() : KelType("List", nullptr, nullptr, 0) {
        isValueIs(true);
        hasGenericIfSupportIs(true);
    }
};
} // namespace

KelType const* GenericIf::List_::_fwkType() {
    // Built on first use and once only, since a local static is initialised a single time even
    // with several threads. The type is marked as living forever before it is registered.
    static ListType* t = [] {
        auto* l = new ListType();
        l->livesForeverIs();
        KelType::typeNodeIs(l, "Kel::GenericIf::List");
        return l;
    }();
    return t;
}

void const* GenericIf::List_::voidPtrIs(Ptr<KelType const> const& t) const {
    // Compares addresses, so only the list type itself matches, and a null type throws too. The
    // pointer returned is to the member and lasts no longer than this object.
    if (t.ptr() != _fwkType()) throwTypeException("Kel::GenericIf::List_");
    return &list_;
}

String8 GenericIf::List_::strRep() const {
    String8 r("[");
    for (std::size_t i = 0; i < list_.size(); ++i) {
        if (i) r += ", ";
        // A null element is printed, not skipped: an empty list gives "[]", and one holding x and
        // a null gives "[x, null]".
        r += list_[i] ? list_[i]->strRep() : String8("null");
    }
    r += ']';
    return r;
}

// --- entities ------------------------------------------------------------------------

void const* GenericIfEntity::voidPtrIs(Ptr<KelType const> const& t) const {
    Entity const* e = entityPtr();
    KelType const* own = type();
    // Accepts the entity's own type or one it derives from; a null type, or an entity view without
    // a type, ends in the exception below.
    if (t && own && own->isA(t.ptr())) {
        // The address of the view asked for: a client casts it back to that.
        if (t.ptr() == PtrInterface::_fwkType()) return static_cast<PtrInterface const*>(e);
        return e;
    }
    throwTypeException(own ? own->name() : String8("Entity"));
}

String8 GenericIfEntity::attributeString(AttributeId id) const {
    if (Entity const* e = entityPtr()) return e->attributeString(id);
    return GenericIf::attributeString(id);
}

AttributeId GenericIfEntity::attributeId(String8 name) const {
    // Matched before the attribute table is searched. Only Entity's own attributes are searched,
    // so those added by a derived entity type are unknown here.
    if (name == "fwkKey") return Entity::fwkKeyId;
    for (auto const& a : Entity::_fwkType()->attributes()) {
        if (a->name() == Name(name)) return a->id();
    }
    throwUnknownAttrException(name);
}

Ptr<GenericIf> GenericIfEntity::attributeOp(AttributeOp const& op,
                                            Ptr<GenericIf const> const& index,
                                            Ptr<GenericIf> const& value) {
    if (AttributeOp::isMutating(op.opId) && isConst_) {
        throwConstException("attempting to modify a const instance");
    }
    Entity* e = entityPtr();
    String8 attr = attributeString(op.attrId);
    // Must stay ahead of the switch, whose cases use e unchecked.
    if (!e) throwUnknownAttrException(attr);
    // Shared by the attributes that can only be read. The index is checked before the operation,
    // so setting the name with an index reports the index. make runs last, so a refused request
    // never reads the entity.
    auto readOnly = [&](auto make) -> Ptr<GenericIf> {
        if (index) throwBadIndexAttrException(attr);
        if (op.opId != AttributeOp::opGet) throwOpNotSupportedException(attr, op.opId, false);
        return make();
    };
    switch (op.attrId) {
    case Entity::fwkKeyId:
    case Entity::nameId:
        return readOnly([&] { return genericValue(e->name(), isConst_); });
    case Entity::parentId:
        return readOnly([&] { return KelType::genericIf(e->parent(), isConst_); });
    case Entity::parentAttrIdId:
        return readOnly([&] {
            return genericValue(static_cast<unsigned int>(e->parentAttrId()), isConst_);
        });
    case Entity::fullNameId:
        return readOnly([&] { return genericValue(e->fullName(), isConst_); });
    case Entity::kelHasAttrLogInterfaceId:
        return readOnly([&] { return genericValue(e->kelHasAttrLogInterface(), isConst_); });
    case Entity::kelNboAttrLogSaForMsgChannelId:
        // A read succeeds but yields null, so a null result from this method is not by itself an
        // error.
        return readOnly([&] { return Ptr<GenericIf>(); });
    case Entity::isNondestructingId:
        if (index) throwBadIndexAttrException(attr);
        if (op.opId == AttributeOp::opGet) return genericValue(e->isNondestructing(), isConst_);
        if (op.opId == AttributeOp::opSet) {
            // Checked before the value is dereferenced. A successful set returns null, as there is
            // nothing to hand back.
            if (!value) throwTypeException(attr);
            e->isNondestructingIs(nativeValue<bool>(*value));
            return nullptr;
        }
        throwOpNotSupportedException(attr, op.opId, false);
    default:
        throwUnknownAttrException(attr);
    }
}

namespace {

// The generic interface of an entity whose type brings none of its own: the
// attributes every entity has.
class PlainEntityGenericIf : public GenericIfEntity {
public:
    PlainEntityGenericIf(Ptr<Entity> e, bool isConst) : GenericIfEntity(isConst), e_(std::move(e)) {
        PtrInterface::hasNotificationActiveIs(true);
    }
    // Reports the entity's actual type, so voidPtrIs accepts derived types although only the
    // common attributes can be reached.
    KelType const* type() const override { return e_->fwkType(); }
    Entity const* entityPtr() const override { return e_.ptr(); }
    // Copies the view, not the entity: both views refer to the same one, and constness carries
    // over.
    Ptr<GenericIf> clone() override { return new PlainEntityGenericIf(e_, isConst_); }

private:
    Ptr<Entity> e_;
};

} // namespace

Ptr<GenericIf> plainEntityGenericIf(Entity* e, bool isConst) {
    // The class above uses e_ without a check, so null has to stop here.
    if (!e) return nullptr;
    return new PlainEntityGenericIf(Ptr<Entity>(e), isConst);
}

String8 GenericIfEntity::strRep() const {
    return valueToStrepOfRawPtr(entityPtr(), typeid(Entity));
}

// --- builtin value types -------------------------------------------------------------

KelType const* typeObjectFor(bool const*) { return Builtin<bool>::_fwkType(); }
KelType const* typeObjectFor(unsigned int const*) { return Builtin<unsigned int>::_fwkType(); }
KelType const* typeObjectFor(int const*) { return Builtin<int>::_fwkType(); }
KelType const* typeObjectFor(double const*) { return Builtin<double>::_fwkType(); }
// Pointers to different integer types do not convert to each other, so a pointer to unsigned long
// matches none of these, even where both types have 64 bits.
KelType const* typeObjectFor(unsigned long long const*) {
    return Builtin<unsigned long long>::_fwkType();
}
KelType const* typeObjectFor(String8 const*) { return Builtin<String8>::_fwkType(); }
KelType const* typeObjectFor(Name const*) { return Builtin<Name>::_fwkType(); }

} // namespace Kel
