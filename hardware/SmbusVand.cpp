#include <hardware/SmbusVand>

#include <hardware/AttrChange>
#include <hardware/Generic>
#include <hardware/GenericEntity>
#include <hardware/TypeObject>

namespace SmbusVand {

namespace {

// The type object of an attribute's value type.
Kel::KelType const* valueTypeOf(Kel::Ptr<Hardware::SmbusDevice> const*) {
    // The pointer argument is never read; it only selects the overload. A device reference is
    // described by the entity type it points to, not by the pointer type.
    return Hardware::SmbusDevice::_fwkType();
}
Kel::KelType const* valueTypeOf(bool const*) { return Kel::Builtin<bool>::_fwkType(); }
Kel::KelType const* valueTypeOf(Hardware::SmbusAddrSize const*) {
    return Hardware::_fwkType_SmbusAddrSize();
}
Kel::KelType const* valueTypeOf(Hardware::SmbusDelay const*) {
    return Hardware::_fwkType_SmbusDelay();
}
Kel::KelType const* valueTypeOf(Hardware::SmbusTimeout const*) {
    return Hardware::_fwkType_SmbusTimeout();
}
// Catches the value types that have a static _fwkType, such as the identifiers. For bool, the
// enumerations and the device pointer the non-template overloads win, as they match equally well.
template <class T>
Kel::KelType const* valueTypeOf(T const*) {
    return T::_fwkType();
}

// Constructor arguments whose changes are told to reactors.
Kel::KelAttr::AttrFlags notifyingAttrFlags(Kel::KelType const* valueType) {
    std::uint32_t w0 = Kel::KelAttr::registered | Kel::KelAttr::hasMutator |
                       Kel::KelAttr::constructorArg | Kel::KelAttr::hasChangeCallback |
                       Kel::KelAttr::storedInEntity;
    // The device attribute gets this extra flag because its value type is an entity; a bool such
    // as writeNoStopReadCurrent does not.
    if (valueType->isEntity()) w0 |= Kel::KelAttr::entityReference;
    return {w0, Kel::KelAttr::writable};
}

constexpr auto vandDescAttrs = HWMODEL_GENERIC_ATTRS(VandDesc, SMBUSVAND_VANDDESC_ATTRIBUTES);

// Passes a descriptor's changes on to its generic interface.
class GenericIfAdapter : public Hardware::GenericAdapter<VandDesc> {
public:
    static Kel::Ptr<GenericIfAdapter> adapterNew(Kel::Ptr<VandDesc> const& d,
                                                 Hardware::EntityGenericIfBase* owner) {
        return new GenericIfAdapter(d, owner);
    }
// Overrides one callback per attribute and reduces it to the attribute's id, so the generic
// interface needs no knowledge of the individual callbacks.
#define SMBUSVAND_ATTR_FORWARD(n, N, id, T, P)                                                     \
    void on##N() override { changed(id); }
    SMBUSVAND_VANDDESC_ATTRIBUTES(SMBUSVAND_ATTR_FORWARD)
#undef SMBUSVAND_ATTR_FORWARD
    void onIsNondestructing() override { changed(Kel::Entity::isNondestructingId); }

private:
    using GenericAdapter::GenericAdapter;
};

} // namespace

Kel::Ptr<Kel::GenericIf> VandDesc::_Type::genericIf_(Kel::PtrInterface* p, bool isConst) const {
    // Naming GenericIfAdapter as the second template argument is what lets the generic interface
    // follow changes of this entity.
    return Hardware::entityGenericIf<VandDesc, GenericIfAdapter>(p, isConst, vandDescAttrs);
}

VandDesc::_Type::_Type()
    : KelType("VandDesc", nullptr, Hardware::VandDesc::_fwkType(), Kel::KelType::KelTypeFlags{}) {
    isEntityIs(true);
    sizeIs(sizeof(VandDesc));
    constructorArgNameQEnq("name");
    constructorArgTypeQEnq("Kel::Name");
    // Constructor arguments and descriptors, typed by the value type
    // objects' full names.
#define SMBUSVAND_ATTR_DESCRIBE(n, N, id, T, P)                                                    \
    {                                                                                              \
        Kel::KelType const* vt = valueTypeOf(static_cast<T const*>(nullptr));                      \
        constructorArgNameQEnq(#n);                                                                \
        constructorArgTypeQEnq(vt->fullName());                                                    \
        Hardware::attrDescIs(this, #n, id, vt, notifyingAttrFlags(vt));                            \
    }
    SMBUSVAND_VANDDESC_ATTRIBUTES(SMBUSVAND_ATTR_DESCRIBE)
#undef SMBUSVAND_ATTR_DESCRIBE
}

VandDesc::_Type* VandDesc::_fwkType() {
    return Hardware::fwkTypeOnce<VandDesc>("SmbusVand::VandDesc", [] { return new _Type(); });
}

Kel::KelType const* VandDesc::fwkType() const { return _fwkType(); }

// Each field from the argument of the same name.
#define SMBUSVAND_ATTR_INIT(n, N, id, T, P) , n##_(n)
// The macro starts each initialiser with a comma because it follows the base class initialiser.
// Parameter names must match the attribute names: busId initialises busId_.
VandDesc::VandDesc(Kel::Name name, Kel::Ptr<Hardware::SmbusDevice> const& device,
                   Hardware::PlexaAccelId plexaAccelId, Hardware::SmbusId busId,
                   Hardware::SmbusDeviceId deviceId, Hardware::SmbusAddrSize addrSize,
                   bool writeNoStopReadCurrent, Hardware::SmbusDelay writeDelay,
                   Hardware::SmbusDelay readDelay, bool bug30005ExtraDelays,
                   Hardware::SmbusTimeout busTimeout, Hardware::PlexaAgentId smbusAgentId)
    : Hardware::VandDesc(std::move(name)) SMBUSVAND_VANDDESC_ATTRIBUTES(SMBUSVAND_ATTR_INIT) {
}
#undef SMBUSVAND_ATTR_INIT

VandDesc::~VandDesc() {
    notifiees_.detachAll([](Kel::Entity::NotifieeConst* n) { n->notifierGone(); });
}

void VandDesc::isNondestructingIs(bool b) {
    // Setting the present value again returns early, so reactors hear about real changes only.
    if (isNondestructing() == b) return;
    Hardware::VandDesc::isNondestructingIs(b);
    if (notifiees_.empty()) return;
    Kel::notifyAll(notifiees_, Kel::Entity::isNondestructingId, [](Kel::Entity::NotifieeConst& n) {
        // The base value is already updated when this runs. The cast is unchecked, so members of
        // this list must be of this class's NotifieeConst.
        static_cast<NotifieeConst&>(n).onIsNondestructing();
    });
}

VandDesc::NotifieeConst::~NotifieeConst() {
    if (VandDesc const* n = notifier(); n && isRegisteredNotifiee()) {
        VandDesc::notifieeListOf(*n).remove(this);
    }
    // Only the flag: the list is left already.
    Kel::PtrInterface::NotifieeConst::isRegisteredNotifieeIs(false);
}

#define SMBUSVAND_ATTR_MUTATOR(n, N, id, T, P)                                                     \
    void VandDesc::n##Is(P v) {                                                                    \
        Hardware::attrChange(notifiees_, n##_, v, id, &NotifieeConst::on##N);                      \
    }
SMBUSVAND_VANDDESC_ATTRIBUTES(SMBUSVAND_ATTR_MUTATOR)
#undef SMBUSVAND_ATTR_MUTATOR

Kel::String8 VandDesc::attributeString(Kel::AttributeId id) const {
    switch (id) {
#define SMBUSVAND_ATTR_NAME(n, N, aid, T, P)                                                       \
    case aid:                                                                                      \
        return #n;
        SMBUSVAND_VANDDESC_ATTRIBUTES(SMBUSVAND_ATTR_NAME)
#undef SMBUSVAND_ATTR_NAME
    default:
        // Ids not in the descriptor's list go up to the base class, which covers inherited
        // attributes.
        return Hardware::VandDesc::attributeString(id);
    }
}

} // namespace SmbusVand
