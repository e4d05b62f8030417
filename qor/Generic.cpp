// Generic interfaces of the chip model's entities: attribute operations,
// deferred delivery, collection walks and list constructors. The per
// attribute cases are generated from qor/Catalogue; the operations of each
// kind of attribute and collection are written once below.
#include <qor/HwQor>

#include <Kel/Entity>

namespace Hardware::Qor {

namespace {

using Kel::GenericIf;
using Op = Kel::GenericIf::AttributeOp;
using GenericPtr = Kel::Ptr<Kel::GenericIf>;
using GenericConstPtr = Kel::Ptr<Kel::GenericIf const>;

// The entity a generic value stands for, as T. Entity interfaces hand out
// their entity as a Kel::Entity const*; another kind of value refuses the
// type through its own voidPtrIs.
template <class T>
Kel::Ptr<T> entityFromGeneric(GenericIf const& v) {
    auto const* e = static_cast<Kel::Entity const*>(v.voidPtrIs(Kel::Ptr<Kel::KelType const>(T::_fwkType())));
    return Kel::Ptr<T>(const_cast<T*>(dynamic_cast<T const*>(e)));
}

// --- scalar attributes, by kind -------------------------------------------

template <class T, class G, class Get, class Set>
GenericPtr valueOp(G const& g, std::int32_t op, GenericPtr const& value, char const* name, Get get,
                   Set set) {
    switch (op) {
    case Op::opGet:
        return g.kelResult(static_cast<T>(get()));
    case Op::opSet:
        if (!value) GenericIf::throwTypeException(name);
        set(Kel::nativeValue<T>(*value));
        return nullptr;
    default:
        GenericIf::throwOpNotSupportedException(name, op, false);
    }
}

template <class T, class Get, class Set>
GenericPtr referenceOp(GenericIf const& g, std::int32_t op, GenericPtr const& value,
                       char const* name, Get get, Set set) {
    switch (op) {
    case Op::opGet:
        return Kel::KelType::genericIf(get().ptr(), g.isConst());
    case Op::opSet:
        set(value ? entityFromGeneric<T>(*value) : Kel::Ptr<T>());
        return nullptr;
    default:
        GenericIf::throwOpNotSupportedException(name, op, false);
    }
}

template <class Get>
GenericPtr readOnlyOp(std::int32_t op, char const* name, Get get) {
    if (op != Op::opGet) GenericIf::throwOpNotSupportedException(name, op, false);
    return get();
}

#define HWQOR_GI_OP(name, Cap, id, kind, T, def)                                                  \
    case id:                                                                                       \
        if (index) GenericIf::throwBadIndexAttrException(#name);                                   \
        return HWQOR_GI_OP_##kind(name, T, def);
#define HWQOR_GI_OP_value(name, T, def)                                                            \
    valueOp<T>(*this, op.opId, value, #name, [e] { return e->name(); },                           \
               [e](T const& v) { e->name##Is(v); })
#define HWQOR_GI_OP_counter(name, T, def) HWQOR_GI_OP_value(name, T, def)
#define HWQOR_GI_OP_reference(name, T, def)                                                        \
    referenceOp<T>(*this, op.opId, value, #name, [e] { return e->name(); },                       \
                   [e](Kel::Ptr<T> const& v) { e->name##Is(v); })
#define HWQOR_GI_OP_ctorRef(name, T, def)                                                          \
    readOnlyOp(op.opId, #name, [&] { return Kel::KelType::genericIf(e->name().ptr(), isConst_); })
#define HWQOR_GI_OP_constant(name, T, def)                                                         \
    readOnlyOp(op.opId, #name, [&] { return kelResult(static_cast<T>(def)); })

// --- collections -----------------------------------------------------------

Kel::Name keyOf(GenericConstPtr const& index) {
    if (!index) GenericIf::throwTypeException("name");
    return Kel::nativeValue<Kel::Name>(*index);
}

// The operations every collection supports; set() does opSet.
template <class G, class Find, class Del, class Set>
GenericPtr collectionOp(G const& g, Op const& op, GenericConstPtr const& index,
                        char const* name, std::uint32_t count, std::uint32_t version, Find find,
                        Del del, Set set) {
    switch (op.opId) {
    case Op::opGet:
        return Kel::KelType::genericIf(find(keyOf(index)).ptr(), g.isConst());
    case Op::opContains:
        return g.kelResult(static_cast<bool>(find(keyOf(index))));
    case Op::opDel:
        return Kel::KelType::genericIf(del(keyOf(index)).ptr(), g.isConst());
    case Op::opCount:
        return g.kelResult(count);
    case Op::opVersion:
        return g.kelResult(version);
    case Op::opSet:
        if (index) GenericIf::throwBadIndexAttrException(name);
        return set();
    default:
        GenericIf::throwOpNotSupportedException(name, op.opId, false);
    }
}

// The constructor arguments of an instantiating opSet, taken in order from a
// generic list.
class ArgList {
public:
    explicit ArgList(Kel::GenericIf const* value) {
        if (!value || !dynamic_cast<GenericIf::List_ const*>(value)) {
            GenericIf::throwTypeException("Kel::GenericIf::List_");
        }
        list_ = *static_cast<GenericIf::List const*>(
            value->voidPtrIs(Kel::Ptr<Kel::KelType const>(GenericIf::List_::_fwkType())));
    }
    template <class T>
    T value(char const* name) {
        GenericIf const* g = next(name);
        if (!g) GenericIf::throwTypeException(name);
        return Kel::nativeValue<T>(*g);
    }
    template <class E>
    Kel::Ptr<E> entity(char const* name, bool nullable) {
        GenericIf const* g = next(name);
        if (!g) {
            if (nullable) return nullptr;
            GenericIf::throwTypeException(name);
        }
        return entityFromGeneric<E>(*g);
    }
    void finish(char const* what) {
        if (pos_ < list_.size()) GenericIf::throwUnknownArgException(what);
    }

private:
    GenericIf const* next(char const* name) {
        if (pos_ >= list_.size()) GenericIf::throwTypeException(name);
        return list_[pos_++].ptr();
    }
    GenericIf::List list_;
    std::size_t pos_ = 0;
};

GenericPtr instantiate(CellConfig& e, GenericIf const* value, bool /*qorConfig*/) {
    ArgList a(value);
    auto name = a.value<Kel::Name>("name");
    auto vandDesc = a.entity<Hardware::VandDesc>("vandDesc", true);
    a.finish("qorConfig");
    return Kel::KelType::genericIf(e.qorConfigIs(name, vandDesc).ptr(), false);
}

GenericPtr instantiateVandDesc(CellConfig& e, GenericIf const* value) {
    ArgList a(value);
    auto name = a.value<Kel::Name>("name");
    auto device = a.entity<Hardware::SmbusDevice>("device", true);
    auto plexaAccelId = a.value<Hardware::PlexaAccelId>("plexaAccelId");
    auto busId = a.value<Hardware::SmbusId>("busId");
    auto deviceId = a.value<Hardware::SmbusDeviceId>("deviceId");
    auto addrSize = a.value<Hardware::SmbusAddrSize>("addrSize");
    auto writeNoStopReadCurrent = a.value<bool>("writeNoStopReadCurrent");
    auto writeDelay = a.value<Hardware::SmbusDelay>("writeDelay");
    auto readDelay = a.value<Hardware::SmbusDelay>("readDelay");
    auto bug30005ExtraDelays = a.value<bool>("bug30005ExtraDelays");
    auto busTimeout = a.value<Hardware::SmbusTimeout>("busTimeout");
    auto smbusAgentId = a.value<Hardware::PlexaAgentId>("smbusAgentId");
    a.finish("vandDesc");
    return Kel::KelType::genericIf(
        e.vandDescIs(name, device, plexaAccelId, busId, deviceId, addrSize, writeNoStopReadCurrent,
                     writeDelay, readDelay, bug30005ExtraDelays, busTimeout, smbusAgentId)
            .ptr(),
        false);
}

GenericPtr instantiate(CellStatus& e, GenericIf const* value, bool) {
    ArgList a(value);
    auto name = a.value<Kel::Name>("name");
    a.finish("qorStatus");
    return Kel::KelType::genericIf(e.qorStatusIs(name).ptr(), false);
}

// opSet of each collection, by kind.
#define HWQOR_GI_SET_owned(name, Member) HWQOR_GI_SET_OWNED_##name
#define HWQOR_GI_SET_OWNED_qorConfig instantiate(*e, value.ptr(), true)
#define HWQOR_GI_SET_OWNED_qorStatus instantiate(*e, value.ptr(), true)
#define HWQOR_GI_SET_OWNED_vandDesc instantiateVandDesc(*e, value.ptr())
#define HWQOR_GI_SET_referenced(name, Member)                                                      \
    (e->name##Is(value ? entityFromGeneric<Member>(*value) : Kel::Ptr<Member>()), GenericPtr())

#define HWQOR_GI_COLLECTION_OP(name, Cap, id, kind, Member)                                       \
    case id:                                                                                       \
        return collectionOp(                                                                       \
            *this, op, index, #name, e->name##Count(), e->name##Version(),                         \
            [e](Kel::Name const& k) { return e->name(k); },                                        \
            [e](Kel::Name const& k) { return e->name##Del(k); },                                   \
            [&] { return HWQOR_GI_SET_##kind(name, Member); });

// --- name to identifier --------------------------------------------------------

// Own attributes come from the type's registered catalogue; the rest from
// the framework base.
template <class Self>
Kel::AttributeId ownOrBaseId(Self const& g, Kel::String8 name) {
    if (Kel::KelAttr const* a = g.type()->attrScope().attrByText(name.view())) return a->id();
    return g.Kel::GenericIfEntity::attributeId(std::move(name));
}
// The same without copying the text: only a name that is not the type's
// own becomes a string, for the framework base.
template <class Self>
Kel::AttributeId ownOrBaseIdOfText(Self const& g, std::string_view name) {
    if (Kel::KelAttr const* a = g.type()->attrScope().attrByText(name)) return a->id();
    return g.Kel::GenericIfEntity::attributeId(Kel::String8(name));
}

// --- deferred delivery ----------------------------------------------------------

template <class Self>
using Replay = std::pair<Kel::AttributeId, void (Self::*)()>;

// The steps of a deferred delivery that every type shares. The pending
// attribute is taken and reset; a zombie gets nothing (zombie() drops what
// the adapter gathered); 6 is the non-destructing state; one() delivers an
// attribute of the type's own and answers whether p was one; the framework
// gets every other mark, and for the "everything" marks every callback of
// the type follows in turn (all(a, unkeyed)), each after a redispatch.
template <class Self, class Zombie, class One, class All>
void deliverPending(Self& g, Kel::ActivityConfig* config, Zombie zombie, One one, All all) {
    using Base = Kel::PtrInterface::NotifieeConst;
    Kel::AttributeId p = g.kelPendingAttr();
    g.kelPendingAttrIs(0);
    if (g.kelMarkedForDeletion()) return zombie();
    Kel::ActivityConfig* a = g.actsm();
    if (p == Kel::Entity::isNondestructingId) return g.onIsNondestructing();
    if (one(p)) return;
    g.kelPendingAttrIs(p);
    g.Base::handleNotification(config);
    if (p != Base::pendingAll && p != Base::pendingAllUnkeyed) return;
    g.redispatch(a);
    g.onIsNondestructing();
    all(a, p == Base::pendingAllUnkeyed);
}

// Scalar types: one callback per attribute.
template <class Self, std::size_t N>
void deliverScalar(Self& g, Kel::ActivityConfig* config, Replay<Self> const (&table)[N]) {
    deliverPending(
        g, config, [] {},
        [&](Kel::AttributeId p) {
            for (auto const& [id, cb] : table) {
                if (id == p) {
                    (g.*cb)();
                    return true;
                }
            }
            return false;
        },
        [&](Kel::ActivityConfig* a, bool) {
            for (auto const& [id, cb] : table) {
                g.redispatch(a);
                (g.*cb)();
            }
        });
}

template <class Self, class N>
struct CollectionReplay {
    Kel::AttributeId id;
    Kel::Name N::*lastKey;
    std::uint8_t N::*pending;
    void (Self::*keyed)(Kel::Name);
};

// Containers: a collection's gathered changes end in one keyed callback
// (one change) or one whole-collection onAttribute (several, or -2).
template <class Self, class N, std::size_t K>
void deliverContainer(Self& g, Kel::ActivityConfig* config,
                      CollectionReplay<Self, N> const (&cols)[K]) {
    auto deliver = [&g](CollectionReplay<Self, N> const& c, bool whole) {
        auto& ad = *g.adapter();
        Kel::Name key = ad.*c.lastKey;
        std::uint8_t n = ad.*c.pending;
        ad.*c.pending = 0;
        if (whole || n > 1) g.onAttribute(c.id);
        else if (n == 1) (g.*c.keyed)(key);
    };
    deliverPending(
        g, config,
        [&] {
            for (auto const& c : cols) (*g.adapter()).*c.pending = 0;
        },
        [&](Kel::AttributeId p) {
            for (auto const& c : cols) {
                if (c.id == p) {
                    deliver(c, false);
                    return true;
                }
            }
            return false;
        },
        [&](Kel::ActivityConfig* a, bool unkeyed) {
            for (auto const& c : cols) {
                g.redispatch(a);
                deliver(c, unkeyed);
            }
        });
}

#define HWQOR_GI_REPLAY(name, Cap, id, kind, T, def) HWQOR_GI_REPLAY_##kind(Cap, id)
#define HWQOR_GI_REPLAY_value(Cap, id) Replay<Self>{id, &Self::on##Cap},
#define HWQOR_GI_REPLAY_counter(Cap, id) HWQOR_GI_REPLAY_value(Cap, id)
#define HWQOR_GI_REPLAY_reference(Cap, id) HWQOR_GI_REPLAY_value(Cap, id)
#define HWQOR_GI_REPLAY_ctorRef(Cap, id)
#define HWQOR_GI_REPLAY_constant(Cap, id)
#define HWQOR_GI_COLLECTION_REPLAY(name, Cap, id, kind, Member)                                   \
    CollectionReplay<Self, N>{id, &N::lastKey_##name, &N::pending_##name,                          \
                              static_cast<void (Self::*)(Kel::Name)>(&Self::on##Cap)},

// --- walks -------------------------------------------------------------------------

// The walk operations of one collection; the iteration state is the map's
// own iterator, on the heap.
struct WalkOps {
    void* (*start)(Kel::Entity const&);
    void* (*startAt)(Kel::Entity const&, Kel::Name const&);
    Kel::Entity* (*current)(void*);
    void (*inc)(void*);
    void* (*clone)(void*);
    void (*del)(void*);
};

template <class Owner, class Map, Map const& (Owner::*coll)() const>
struct Walk {
    using It = typename Map::Iterator;
    static Map const& map(Kel::Entity const& e) { return (static_cast<Owner const&>(e).*coll)(); }
    static constexpr WalkOps ops{
        [](Kel::Entity const& e) -> void* { return new It(map(e).begin()); },
        [](Kel::Entity const& e, Kel::Name const& k) -> void* { return new It(map(e).lowerBound(k)); },
        [](void* s) -> Kel::Entity* { return static_cast<It*>(s)->value(); },
        [](void* s) { ++*static_cast<It*>(s); },
        [](void* s) -> void* { return new It(*static_cast<It*>(s)); },
        [](void* s) { delete static_cast<It*>(s); },
    };
};

#define HWQOR_GI_WALK(name, Cap, id, kind, Member)                                                \
    case id:                                                                                       \
        return &Walk<Owner, Owner::Cap##Map, &Owner::name##Collection>::ops;

// The nine iteration operations and the list constructor of a container.
#define HWQOR_GI_CONTAINER_DEFS(Cls, COLLECTIONS, factory)                                         \
    namespace {                                                                                    \
    WalkOps const* walkFor_##Cls(Kel::AttributeId id) {                                           \
        using Owner = Cls;                                                                         \
        switch (id) { COLLECTIONS(HWQOR_GI_WALK) }                                                 \
        return nullptr;                                                                            \
    }                                                                                              \
    }                                                                                              \
    Kel::GenericIf::AttributeIteratorConst Cls::GenericIf_::attributeIteratorConst(                \
        Kel::AttributeId id) const {                                                               \
        WalkOps const* w = walkFor_##Cls(id);                                                      \
        if (!w || !entity_) return Kel::GenericIfEntity::attributeIteratorConst(id);               \
        return AttributeIteratorConst(GenericConstPtr(this), id, w->start(*entity_));              \
    }                                                                                              \
    Kel::GenericIf::AttributeIteratorConst Cls::GenericIf_::attributeIteratorKeyConst(             \
        Kel::AttributeId id, GenericConstPtr const& key) const {                                   \
        WalkOps const* w = walkFor_##Cls(id);                                                      \
        if (!w || !entity_) return Kel::GenericIfEntity::attributeIteratorKeyConst(id, key);       \
        return AttributeIteratorConst(GenericConstPtr(this), id, w->startAt(*entity_, keyOf(key))); \
    }                                                                                              \
    GenericPtr Cls::GenericIf_::attributeIterator_iterObj(AttributeIteratorConst const& it) {      \
        WalkOps const* w = walkFor_##Cls(it.attrId());                                             \
        if (!w) return Kel::GenericIfEntity::attributeIterator_iterObj(it);                        \
        return Kel::KelType::genericIf(w->current(it.state()), isConst_);                          \
    }                                                                                              \
    GenericConstPtr Cls::GenericIf_::attributeIterator_iterObj(AttributeIteratorConst const& it)   \
        const {                                                                                    \
        return const_cast<GenericIf_*>(this)->attributeIterator_iterObj(it);                       \
    }                                                                                              \
    GenericConstPtr Cls::GenericIf_::attributeIterator_iterInc(AttributeIteratorConst const& it)   \
        const {                                                                                    \
        WalkOps const* w = walkFor_##Cls(it.attrId());                                             \
        if (!w) return Kel::GenericIfEntity::attributeIterator_iterInc(it);                        \
        w->inc(it.state());                                                                        \
        return nullptr;                                                                            \
    }                                                                                              \
    GenericConstPtr Cls::GenericIf_::attributeIterator_iterKey(AttributeIteratorConst const& it)   \
        const {                                                                                    \
        WalkOps const* w = walkFor_##Cls(it.attrId());                                             \
        if (!w) return Kel::GenericIfEntity::attributeIterator_iterKey(it);                        \
        Kel::Entity* m = w->current(it.state());                                                   \
        if (!m) return nullptr;                                                                    \
        return Kel::Builtin<Kel::Name>::_fwkType()->genericIf(&m->name(), true);                   \
    }                                                                                              \
    void* Cls::GenericIf_::attributeIterator_iterClone(AttributeIteratorConst const& it) const {   \
        WalkOps const* w = walkFor_##Cls(it.attrId());                                             \
        if (!w) return Kel::GenericIfEntity::attributeIterator_iterClone(it);                      \
        return w->clone(it.state());                                                               \
    }                                                                                              \
    bool Cls::GenericIf_::attributeIterator_nonNull(AttributeIteratorConst const& it) const {      \
        WalkOps const* w = walkFor_##Cls(it.attrId());                                             \
        if (!w) return Kel::GenericIfEntity::attributeIterator_nonNull(it);                        \
        return it.state() && w->current(it.state()) != nullptr;                                    \
    }                                                                                              \
    GenericConstPtr Cls::GenericIf_::attributeIterator_iterDel(AttributeIteratorConst const& it)   \
        const {                                                                                    \
        WalkOps const* w = walkFor_##Cls(it.attrId());                                             \
        if (!w) return Kel::GenericIfEntity::attributeIterator_iterDel(it);                        \
        w->del(it.state());                                                                        \
        return nullptr;                                                                            \
    }                                                                                              \
    GenericPtr Cls::GenericIf_::genericIfListConstructor(GenericConstPtr const& args) {            \
        ArgList a(args.ptr());                                                                     \
        auto name = a.value<Kel::Name>("name");                                                    \
        a.finish(#Cls);                                                                            \
        return Kel::KelType::genericIf(factory(name).ptr(), false);                                \
    }

} // namespace

// --- QorConfig and QorStatus ---------------------------------------------------

// Name lookup and the attribute operation of a type: the const check
// first, then the type's own attributes (CASE generates their cases from
// LIST), then the framework's.
#define HWQOR_GI_OP_DEFS(Cls, LIST, CASE)                                                          \
    Kel::AttributeId Cls::GenericIf_::attributeId(Kel::String8 name) const {                       \
        return ownOrBaseId(*this, std::move(name));                                                \
    }                                                                                              \
    Kel::AttributeId Cls::GenericIf_::kelAttributeIdOfText(std::string_view name) const {          \
        return ownOrBaseIdOfText(*this, name);                                                     \
    }                                                                                              \
    GenericPtr Cls::GenericIf_::attributeOp(Op const& op, GenericConstPtr const& index,            \
                                            GenericPtr const& value) {                             \
        if (Op::isMutating(op.opId) && isConst_) {                                                 \
            throwConstException("attempting to modify a const instance");                          \
        }                                                                                          \
        Cls* e = entity_;                                                                          \
        if (e) {                                                                                   \
            switch (op.attrId) { LIST(CASE) }                                                      \
        }                                                                                          \
        return Kel::GenericIfEntity::attributeOp(op, index, value);                                \
    }

#define HWQOR_GI_SCALAR_DEFS(Cls, ATTRS)                                                           \
    HWQOR_GI_OP_DEFS(Cls, ATTRS, HWQOR_GI_OP)                                                      \
    void Cls::GenericIf_::handleNotification(Kel::ActivityConfig* config) {                        \
        using Self = Cls::GenericIf_;                                                              \
        static Replay<Self> const table[] = {ATTRS(HWQOR_GI_REPLAY)};                              \
        deliverScalar(*this, config, table);                                                       \
    }

HWQOR_GI_SCALAR_DEFS(QorConfig, HWQOR_QOR_CONFIG_ATTRS)
HWQOR_GI_SCALAR_DEFS(QorStatus, HWQOR_QOR_STATUS_ATTRS)

// --- containers ------------------------------------------------------------------

// A keyed change of one collection: the key and the pending count live on
// the adapter.
#define HWQOR_GI_KEYED_FORWARD(Cls, name, Cap, id)                                                \
    void Cls::GenericIf_::on##Cap(Kel::Name key) {                                                 \
        kelKeyedChanged(id, key, adapter()->lastKey_##name, adapter()->pending_##name);            \
    }
HWQOR_GI_KEYED_FORWARD(CellConfig, qorConfig, QorConfig, CellConfig::qorConfigId)
HWQOR_GI_KEYED_FORWARD(CellConfig, vandDesc, VandDesc, CellConfig::vandDescId)
HWQOR_GI_KEYED_FORWARD(CellStatus, qorStatus, QorStatus, CellStatus::qorStatusId)
HWQOR_GI_KEYED_FORWARD(AllConfigDir, qorConfig, QorConfig, AllConfigDir::qorConfigId)
HWQOR_GI_KEYED_FORWARD(AllStatusDir, qorStatus, QorStatus, AllStatusDir::qorStatusId)

#define HWQOR_GI_COLLECTION_DEFS(Cls, COLLECTIONS)                                                 \
    HWQOR_GI_OP_DEFS(Cls, COLLECTIONS, HWQOR_GI_COLLECTION_OP)                                     \
    void Cls::GenericIf_::handleNotification(Kel::ActivityConfig* config) {                        \
        using Self = Cls::GenericIf_;                                                              \
        using N = Cls::GenericIf_::GenericIf_Adapter_;                                             \
        static CollectionReplay<Self, N> const cols[] = {COLLECTIONS(HWQOR_GI_COLLECTION_REPLAY)}; \
        deliverContainer(*this, config, cols);                                                     \
    }

HWQOR_GI_COLLECTION_DEFS(CellConfig, HWQOR_CELL_CONFIG_COLLECTIONS)
HWQOR_GI_COLLECTION_DEFS(CellStatus, HWQOR_CELL_STATUS_COLLECTIONS)
HWQOR_GI_COLLECTION_DEFS(AllConfigDir, HWQOR_ALL_CONFIG_DIR_COLLECTIONS)
HWQOR_GI_COLLECTION_DEFS(AllStatusDir, HWQOR_ALL_STATUS_DIR_COLLECTIONS)

HWQOR_GI_CONTAINER_DEFS(CellConfig, HWQOR_CELL_CONFIG_COLLECTIONS, cellConfigFactory)
HWQOR_GI_CONTAINER_DEFS(CellStatus, HWQOR_CELL_STATUS_COLLECTIONS, cellStatusFactory)
HWQOR_GI_CONTAINER_DEFS(AllConfigDir, HWQOR_ALL_CONFIG_DIR_COLLECTIONS, allConfigDirFactory)
HWQOR_GI_CONTAINER_DEFS(AllStatusDir, HWQOR_ALL_STATUS_DIR_COLLECTIONS, allStatusDirFactory)

// --- type objects ------------------------------------------------------------------

// An interface over no entity could serve no attribute: the type refuses
// anything that is not an X.
#define HWQOR_GI_TYPE_DEFS(Cls)                                                                    \
    GenericPtr Cls::_Type::genericIf_(Kel::PtrInterface* p, bool isConst) const {                  \
        Cls* x = dynamic_cast<Cls*>(p);                                                            \
        if (!x) Kel::GenericIf::throwTypeException(#Cls);                                          \
        Kel::Ptr<Cls::GenericIf_> g = new Cls::GenericIf_(Kel::Ptr<Cls>(x), isConst);              \
        g->hasNotificationActiveIs(true);                                                          \
        return g;                                                                                  \
    }                                                                                              \
    GenericPtr Cls::_Type::genericIf(Kel::String8 const& text, bool isConst) const {               \
        Kel::Ptr<Cls> x = Kel::strepToValue(text, static_cast<Kel::Ptr<Cls>*>(nullptr));           \
        if (!x) return nullptr;                                                                    \
        return genericIf_(x.ptr(), isConst);                                                       \
    }
#define HWQOR_GI_LIST_TYPE_DEFS(Cls)                                                               \
    HWQOR_GI_TYPE_DEFS(Cls)                                                                        \
    GenericPtr Cls::_Type::genericIf(Kel::GenericIf const* args, bool) const {                     \
        return Cls::GenericIf_::genericIfListConstructor(GenericConstPtr(args));                   \
    }

HWQOR_GI_TYPE_DEFS(QorConfig)
HWQOR_GI_TYPE_DEFS(QorStatus)
HWQOR_GI_LIST_TYPE_DEFS(CellConfig)
HWQOR_GI_LIST_TYPE_DEFS(CellStatus)
HWQOR_GI_LIST_TYPE_DEFS(AllConfigDir)
HWQOR_GI_LIST_TYPE_DEFS(AllStatusDir)

} // namespace Hardware::Qor
