#include <hardware/Fru>

#include <hardware/TypeObject>

#include <Kel/NboAttrLog>

namespace Fru {

Gpo::_Type::_Type() : KelType("Gpo", nullptr, Kel::Entity::_fwkType(), 0) {
    isEntityIs(true);
    sizeIs(sizeof(Gpo));
    constructorArgNameQEnq("name");
    constructorArgTypeQEnq("Kel::Name");
    Hardware::attrDescIs(this, "asserted", assertedId, Kel::Builtin<bool>::_fwkType(),
                         Hardware::settableAttr);
}

Gpo::_Type* Gpo::_fwkType() {
    return Hardware::fwkTypeOnce<Gpo>("Fru::Gpo", [] { return new _Type(); });
}

Kel::Ptr<Kel::PtrInterface> Gpo::_Type::newEntity(Kel::Ptr<Kel::NboAttrLog::In> const& in,
                                                 Kel::NotifieeBitSet, unsigned,
                                                 Kel::PtrInterface*) const {
    return Kel::Ptr<Gpo>(new Gpo(Kel::Name(in->nextString())));
}

Kel::KelType const* Gpo::fwkType() const { return _fwkType(); }

Gpo::Gpo(Kel::Name name) : Entity(std::move(name)) {}
Gpo::~Gpo() = default;

Kel::Ptr<Gpo> Gpo::gpoNew(Kel::Name name) { return new Gpo(std::move(name)); }

Kel::String8 Gpo::attributeString(Kel::AttributeId id) const {
    return id == assertedId ? Kel::String8("asserted") : Entity::attributeString(id);
}

} // namespace Fru
