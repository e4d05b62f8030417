// The chip model's stream adapters: the out-of-line members of the classes
// qor/AttrLog generates, the entity hooks that create them, and the
// instantiation of the six types from an orphan record.
#include <qor/HwQor>

#include <Kel/NboAttrLog>
#include <Kel/NboAttrLogFlow>

#include <tuple>

namespace Hardware::Qor {

#define HWQOR_SA_DEFINITIONS(Cls)                                                                  \
    KEL_ENTITY_ADAPTER_DEFINITIONS(Cls)                                                            \
    Kel::KelAttr const* Cls::KelNboAttrLogSa::kelAttrDesc(Kel::AttributeId id) {                   \
        return cachedAttr(Cls::_fwkType(), id);                                                    \
    }                                                                                              \
    Kel::ValidPtr<Kel::Entity::KelNboAttrLogSa> Cls::kelNboAttrLogSaIs(                           \
        Kel::NotifieeBitSet bits, unsigned options, Kel::Ptr<Kel::NboAttrLog::Out> const& log,     \
        Kel::PtrInterface* owner) {                                                                \
        return Kel::kelNboAttrLogSaIsOf<KelNboAttrLogSa>(*this, bits, options, log, owner);       \
    }
HWQOR_SA_DEFINITIONS(QorConfig)
HWQOR_SA_DEFINITIONS(QorStatus)
HWQOR_SA_DEFINITIONS(CellConfig)
HWQOR_SA_DEFINITIONS(CellStatus)
HWQOR_SA_DEFINITIONS(AllConfigDir)
HWQOR_SA_DEFINITIONS(AllStatusDir)
#undef HWQOR_SA_DEFINITIONS

// --- the containers' child adapters ----------------------------------------------------

namespace {

// childAttrLogIs of a container type: the collection of the attribute's
// name gets the child through the parent's adapter for out.
template <class Cls>
void childAttrLogOf(Kel::KelAttr const* attr, Kel::PtrInterface* child,
                    Kel::Ptr<Kel::NboAttrLog::Out> const& out) {
    using Sa = typename Cls::KelNboAttrLogSa;
    auto* member = dynamic_cast<Kel::Entity*>(child);
    if (!attr || !member || !out) Kel::throwRangeException("null ValidPtr");
    auto* parent = dynamic_cast<Cls*>(member->parent());
    if (!parent) {
        Kel::throwRangeException("child " + member->fullName() + " has no parent of type " +
                                 Cls::_fwkType()->fullName());
    }
    Kel::Ptr<Sa> sa = Kel::ptr_cast<Sa>(parent->kelNboAttrLogSa(Kel::Ptr<Kel::NboAttrLog::Out const>(out.ptr())));
    if (!sa) {
        Kel::throwRangeException(parent->fullName() + " is not mounted on this log");
    }
    bool found = false;
    auto one = [&](auto c) {
        using C = decltype(c);
        if (found || attr->name() != Kel::Name(parent->attributeString(C::attrId))) return;
        found = true;
        auto* m = dynamic_cast<typename C::MemberT*>(member);
        if (!m) Kel::throwRangeException("child " + member->fullName() + " is of another type");
        Kel::NotifieeBitSet bits(sa->kel_bitSet().value() & Kel::NotifieeBitSet::notificationBitMask() &
                                 ~std::uint32_t{0x400});
        sa->template kelMemberAdapterIs<C>(bits, Kel::Ptr<typename C::MemberT>(m), 1, sa->nboAttrLogOut(),
                                           sa->msgChannel());
    };
    std::apply([&](auto... c) { (one(c), ...); }, typename Sa::KelCollections{});
    if (!found) {
        Kel::throwRangeException("no collection " + attr->name().string() + " in " +
                                 Cls::_fwkType()->fullName());
    }
}

} // namespace

void CellConfig::_Type::childAttrLogIs(Kel::Ptr<Kel::KelAttr const> const& attr,
                                      Kel::Ptr<Kel::PtrInterface> const& child,
                                      Kel::Ptr<Kel::NboAttrLog::Out> const& out) const {
    childAttrLogOf<CellConfig>(attr.ptr(), child.ptr(), out);
}

void CellStatus::_Type::childAttrLogIs(Kel::Ptr<Kel::KelAttr const> const& attr,
                                      Kel::Ptr<Kel::PtrInterface> const& child,
                                      Kel::Ptr<Kel::NboAttrLog::Out> const& out) const {
    childAttrLogOf<CellStatus>(attr.ptr(), child.ptr(), out);
}

// --- instantiation from an orphan record ----------------------------------------
// The reader stands at the constructor arguments; the rest of the record
// (the id) is the framework's.

Kel::Ptr<Kel::PtrInterface> QorConfig::_Type::newEntity(Kel::Ptr<Kel::NboAttrLog::In> const& in,
                                                       Kel::NotifieeBitSet, unsigned,
                                                       Kel::PtrInterface*) const {
    Kel::Name name(in->nextString());
    // A non-null reference of another type: "Entity is the wrong type".
    Kel::Ptr<Hardware::VandDesc> vandDesc = in->nextEntity<Hardware::VandDesc>();
    return Kel::Ptr<QorConfig>(new QorConfig(std::move(name), vandDesc));
}

#define HWQOR_NEW_BY_NAME_FROM_LOG(Cls)                                                            \
    Kel::Ptr<Kel::PtrInterface> Cls::_Type::newEntity(Kel::Ptr<Kel::NboAttrLog::In> const& in,     \
                                                      Kel::NotifieeBitSet, unsigned,               \
                                                      Kel::PtrInterface*) const {                  \
        return Kel::Ptr<Cls>(new Cls(Kel::Name(in->nextString())));                               \
    }
HWQOR_NEW_BY_NAME_FROM_LOG(QorStatus)
HWQOR_NEW_BY_NAME_FROM_LOG(CellConfig)
HWQOR_NEW_BY_NAME_FROM_LOG(CellStatus)
HWQOR_NEW_BY_NAME_FROM_LOG(AllConfigDir)
HWQOR_NEW_BY_NAME_FROM_LOG(AllStatusDir)
#undef HWQOR_NEW_BY_NAME_FROM_LOG

} // namespace Hardware::Qor
