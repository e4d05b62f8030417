/*
 * Defines the Gpo entity and the type object that describes it, builds it from a log and gives
 * generic access to it. FRU_GPO_ATTRIBUTES is expanded into the generic access table, the type's
 * descriptions and the names in attributeString, so the three follow one list.
 */
#include <hardware/Fru>

#include <hardware/GenericEntity>
#include <hardware/TypeObject>

#include <Kel/NboAttrLog>

namespace Fru {

namespace {

constexpr auto gpoAttrs = HWMODEL_GENERIC_ATTRS(Gpo, FRU_GPO_ATTRIBUTES);

} // namespace

Gpo::_Type::_Type()
    : KelType("Gpo", nullptr, Kel::Entity::_fwkType(), Kel::KelType::KelTypeFlags{}) {
    isEntityIs(true);
    hasGenericIfSupportIs(true);
    sizeIs(sizeof(Gpo));
    // Names and types of constructor arguments are queued by separate calls, so a further argument
    // needs both, in step with what newEntity reads.
    constructorArgNameQEnq("name");
    constructorArgTypeQEnq("Kel::Name");
#define FRU_GPO_ATTR_DESCRIBE(n, N, id, T, P)                                                      \
    Hardware::attrDescIs(this, #n, id, Hardware::attrTypeOf<T>(), Hardware::settableAttr);
    FRU_GPO_ATTRIBUTES(FRU_GPO_ATTR_DESCRIBE)
#undef FRU_GPO_ATTR_DESCRIBE
}

Gpo::_Type* Gpo::_fwkType() {
    return Hardware::fwkTypeOnce<Gpo>("Fru::Gpo", [] { return new _Type(); });
}

Kel::Ptr<Kel::PtrInterface> Gpo::_Type::newEntity(Kel::Ptr<Kel::NboAttrLog::In> const& in,
                                                 Kel::NotifieeBitSet, unsigned,
                                                 Kel::PtrInterface*) const {
    return Kel::Ptr<Gpo>(new Gpo(Kel::Name(in->nextString())));
}

Kel::Ptr<Kel::GenericIf> Gpo::_Type::genericIf_(Kel::PtrInterface* p, bool isConst) const {
    return Hardware::entityGenericIf(p, isConst, gpoAttrs);
}

Kel::KelType const* Gpo::fwkType() const { return _fwkType(); }

Gpo::Gpo(Kel::Name name) : Entity(std::move(name)) {}
Gpo::~Gpo() = default;

Kel::Ptr<Gpo> Gpo::gpoNew(Kel::Name name) { return new Gpo(std::move(name)); }

Kel::String8 Gpo::attributeString(Kel::AttributeId id) const {
    switch (id) {
// Each attribute becomes a case label, so two entries with the same identifier would not compile.
// Identifiers outside the list go to Entity.
#define FRU_GPO_ATTR_NAME(n, N, aid, T, P)                                                         \
    case aid:                                                                                      \
        return #n;
        FRU_GPO_ATTRIBUTES(FRU_GPO_ATTR_NAME)
#undef FRU_GPO_ATTR_NAME
    default:
        return Entity::attributeString(id);
    }
}

} // namespace Fru
