/*
 * Implements the PinConfig entity: creation by name or from a log, lookup of attribute names, and
 * a type object made on first request. One attribute list feeds the type's descriptions, the table
 * behind genericIf_ and the switch in attributeString, so a change to the list reaches them
 * together.
 */
#include <hardware/Gpio>

#include <hardware/GenericEntity>
#include <hardware/TypeObject>

#include <Kel/NboAttrLog>

namespace Hardware::Gpio {

namespace {

constexpr auto pinConfigAttrs =
    HWMODEL_GENERIC_ATTRS(PinConfig, HARDWARE_GPIO_PINCONFIG_ATTRIBUTES);

} // namespace

PinConfig::_Type::_Type()
    : KelType("PinConfig", nullptr, Kel::Entity::_fwkType(), Kel::KelType::KelTypeFlags{}) {
    isEntityIs(true);
    hasGenericIfSupportIs(true);
    sizeIs(sizeof(PinConfig));
    constructorArgNameQEnq("name");
    constructorArgTypeQEnq("Kel::Name");
// The attribute's name comes from the list entry by stringizing and its type object from T, so
// neither is spelled out a second time; N and P are not used in this expansion.
#define HARDWARE_PINCONFIG_ATTR_DESCRIBE(n, N, id, T, P)                                           \
    attrDescIs(this, #n, id, attrTypeOf<T>(), settableAttr);
    HARDWARE_GPIO_PINCONFIG_ATTRIBUTES(HARDWARE_PINCONFIG_ATTR_DESCRIBE)
#undef HARDWARE_PINCONFIG_ATTR_DESCRIBE
}

PinConfig::_Type* PinConfig::_fwkType() {
    return fwkTypeOnce<PinConfig>("Hardware::Gpio::PinConfig", [] { return new _Type(); });
}

Kel::Ptr<Kel::PtrInterface> PinConfig::_Type::newEntity(Kel::Ptr<Kel::NboAttrLog::In> const& in,
                                                       Kel::NotifieeBitSet, unsigned,
                                                       Kel::PtrInterface*) const {
    // Only the name is taken from the log here; the attributes keep what the constructor gives
    // them, and reading stops right after the name.
    return Kel::Ptr<PinConfig>(new PinConfig(Kel::Name(in->nextString())));
}

Kel::Ptr<Kel::GenericIf> PinConfig::_Type::genericIf_(Kel::PtrInterface* p, bool isConst) const {
    return entityGenericIf(p, isConst, pinConfigAttrs);
}

Kel::KelType const* PinConfig::fwkType() const { return _fwkType(); }

PinConfig::PinConfig(Kel::Name name) : Entity(std::move(name)) {}
PinConfig::~PinConfig() = default;

Kel::Ptr<PinConfig> PinConfig::pinConfigNew(Kel::Name name) {
    return new PinConfig(std::move(name));
}

Kel::String8 PinConfig::attributeString(Kel::AttributeId id) const {
    switch (id) {
#define HARDWARE_PINCONFIG_ATTR_NAME(n, N, aid, T, P)                                              \
    case aid:                                                                                      \
        return #n;
        HARDWARE_GPIO_PINCONFIG_ATTRIBUTES(HARDWARE_PINCONFIG_ATTR_NAME)
#undef HARDWARE_PINCONFIG_ATTR_NAME
    default:
        return Entity::attributeString(id);
    }
}

} // namespace Hardware::Gpio
