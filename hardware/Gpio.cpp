#include <hardware/Gpio>

#include <hardware/TypeObject>

#include <Kel/NboAttrLog>

namespace Hardware::Gpio {

PinConfig::_Type::_Type() : KelType("PinConfig", nullptr, Kel::Entity::_fwkType(), 0) {
    isEntityIs(true);
    sizeIs(sizeof(PinConfig));
    constructorArgNameQEnq("name");
    constructorArgTypeQEnq("Kel::Name");
    attrDescIs(this, "activeLow", activeLowId, Kel::Builtin<bool>::_fwkType(), settableAttr);
    attrDescIs(this, "pulseMs", pulseMsId, Kel::Builtin<unsigned int>::_fwkType(), settableAttr);
}

PinConfig::_Type* PinConfig::_fwkType() {
    return fwkTypeOnce<PinConfig>("Hardware::Gpio::PinConfig", [] { return new _Type(); });
}

Kel::Ptr<Kel::PtrInterface> PinConfig::_Type::newEntity(Kel::Ptr<Kel::NboAttrLog::In> const& in,
                                                       Kel::NotifieeBitSet, unsigned,
                                                       Kel::PtrInterface*) const {
    return Kel::Ptr<PinConfig>(new PinConfig(Kel::Name(in->nextString())));
}

Kel::KelType const* PinConfig::fwkType() const { return _fwkType(); }

PinConfig::PinConfig(Kel::Name name) : Entity(std::move(name)) {}
PinConfig::~PinConfig() = default;

Kel::Ptr<PinConfig> PinConfig::pinConfigNew(Kel::Name name) {
    return new PinConfig(std::move(name));
}

Kel::String8 PinConfig::attributeString(Kel::AttributeId id) const {
    switch (id) {
    case activeLowId: return "activeLow";
    case pulseMsId: return "pulseMs";
    default: return Entity::attributeString(id);
    }
}

} // namespace Hardware::Gpio
