#include <hardware/TypeObject>

namespace Hardware {

Kel::KelType* typeObjectRegister(Kel::KelType* t, char const* node) {
    // First, before any counted reference to t comes and goes.
    t->livesForeverIs();
    Kel::KelType::typeNodeIs(t, node);
    if (Kel::KelType const* base = t->base()) {
        // Type objects are created non-const and live for the process.
        const_cast<Kel::KelType*>(base)->derivedTypeQEnq(Kel::Ptr<Kel::KelType>(t));
    }
    return t;
}

void attrDescIs(Kel::KelType* owner, char const* name, Kel::AttributeId id,
                Kel::KelType const* valueType, Kel::KelAttr::AttrFlags flags) {
    // The hardware types' attributes carry no introspection flags.
    Kel::Ptr<Kel::KelAttr> a = new Kel::KelAttr(Kel::Name(name), id, owner, valueType, nullptr,
                                                flags, Kel::KelAttr::KelAttrIntrospectionFlags{});
    owner->attributeQEnq(a); // also enters it in the attribute set
}

} // namespace Hardware
