// The conversions and the generic interface of the chip's enumerations, all
// from one Kel::EnumTable per enumeration, built from its enumerator list. The type objects' constructors are in
// qor/Registration.cpp.
#include <qor/Enums>

#include <Kel/EnumTable>
#include <Kel/Exception>

namespace Hardware::Qor {

namespace {

// Per enumeration: its table and its type object.
template <class E>
struct EnumInfo;

// Pairs the enumerator's spelling, made a string by the # operator, with the enumerator itself: a
// list item (foo, 3) becomes {"foo", E::foo}. The number v is dropped because E::foo already
// carries its value. E is the alias declared by the surrounding EnumInfo specialisation, so the
// macro relies on being expanded inside one.
#define HWQOR_ENUM_ENTRY(n, v) {#n, E::n},
#define HWQOR_ENUM_INFO(Enum, ENUMERATORS)                                                         \
    template <>                                                                                    \
    struct EnumInfo<Enum> {                                                                        \
        using E = Enum;                                                                            \
        static constexpr Kel::EnumName<Enum> entries[] = {ENUMERATORS(HWQOR_ENUM_ENTRY)};          \
        static constexpr Kel::EnumTable<Enum> table{#Enum, entries};                               \
        static Kel::KelType const* type() { return _fwkType_##Enum(); }                            \
    };
// Emits one EnumInfo specialisation per listed enumeration. Within each, entries has to stand
// before table, whose constant initialiser uses it. An enumeration missing from the list has just
// the incomplete primary template, so using tableOf or EnumGenericIf with it fails to compile.
HWQOR_QOR_ENUMS(HWQOR_ENUM_INFO)
#undef HWQOR_ENUM_INFO
#undef HWQOR_ENUM_ENTRY

template <class E>
constexpr Kel::EnumTable<E> const& tableOf() {
    // The table is a static member, so the reference stays valid for the whole run and callers
    // need not copy it.
    return EnumInfo<E>::table;
}

// p must point at an E or be null; the cast from void cannot check this. The value is copied, so
// the interface does not depend on the caller's storage afterwards. Null gives E{}, the
// enumeration's zero value, whether or not an enumerator has that number.
template <class E>
Kel::Ptr<Kel::GenericIf> genericIfAt(void const* p, bool isConst) {
    return new EnumGenericIf<E>(p ? *static_cast<E const*>(p) : E{}, isConst);
}

// The null second argument is an end position that this caller does not ask for; the parsed value
// goes straight into a new interface.
template <class E>
Kel::Ptr<Kel::GenericIf> genericIfOfText(Kel::String8 const& text, bool isConst) {
    return new EnumGenericIf<E>(Kel::strepToValue<E>(text, nullptr), isConst);
}

} // namespace

// --- EnumGenericIf ----------------------------------------------------------

template <class E>
EnumGenericIf<E>::EnumGenericIf(E value, bool isConst) : GenericIf(isConst), value_(value) {
    isRegisteredNotifieeIs(true);
    hasNotificationActiveIs(true);
}

template <class E>
Kel::KelType const* EnumGenericIf<E>::type() const {
    return EnumInfo<E>::type();
}

template <class E>
void const* EnumGenericIf<E>::voidPtrIs(Kel::Ptr<Kel::KelType const> const& t) const {
    // Types are compared by the address of their type object, so just this enumeration's own type
    // is accepted. The returned pointer aims into this object and must not outlive it.
    if (t.ptr() != type()) throwTypeException(tableOf<E>().typeName());
    return &value_;
}

template <class E>
Kel::AttributeId EnumGenericIf<E>::attributeId(Kel::String8 name) const {
    if (name == "value") return valueAttrId;
    return GenericIf::attributeId(std::move(name));
}

template <class E>
Kel::Ptr<Kel::GenericIf> EnumGenericIf<E>::attributeOp(AttributeOp const& op,
                                                       Kel::Ptr<Kel::GenericIf const> const&,
                                                       Kel::Ptr<Kel::GenericIf> const&) {
    if (op.attrId != valueAttrId) throwUnknownAttrException(tableOf<E>().typeName());
    return new EnumGenericIf(value_, false);
}

template <class E>
Kel::String8 EnumGenericIf<E>::strRep() const {
    return valueToStrep(value_);
}

template <class E>
Kel::Ptr<Kel::GenericIf> EnumGenericIf<E>::clone() {
    // Unlike the result of attributeOp, a clone keeps the constness of its source.
    return new EnumGenericIf(value_, isConst_);
}

template <class E>
void EnumGenericIf<E>::hasNotificationActiveIs(bool active) {
    notificationActiveIs(active);
}

// --- the functions of each enumeration ----------------------------------------

#define HWQOR_ENUM_DEFINITIONS(E, ENUMERATORS)                                                     \
    Kel::KelType const* typeObjectFor(E const*) { return _fwkType_##E(); }                         \
    E E##Instance(unsigned int v) { return tableOf<E>().instance(v); }                             \
    E E##Instance(Kel::String8 name) { return tableOf<E>().byName(name); }                         \
    Kel::String8 stringValue(E v) { return tableOf<E>().stringValue(v); }                          \
    std::ostream& operator<<(std::ostream& os, E const& v) { return os << stringValue(v); }        \
    Kel::String8 valueToStrep(E const& v) { return tableOf<E>().valueToStrep(v); }                 \
    E sequenceToValue(Kel::StrepIter& it, Kel::StrepIter const& end, E*) {                         \
        return tableOf<E>().sequenceToValue(it, end);                                              \
    }                                                                                              \
    Kel::Ptr<Kel::GenericIf> E##__Type::genericIf(void const* value, bool isConst) const {         \
        return genericIfAt<E>(value, isConst);                                                     \
    }                                                                                              \
    Kel::Ptr<Kel::GenericIf> E##__Type::genericIf(Kel::String8 const& text, bool isConst) const {  \
        return genericIfOfText<E>(text, isConst);                                                  \
    }                                                                                              \
    template class EnumGenericIf<E>;

// Expands the functions for each enumeration. The pointer parameters of kelTypeOf and
// sequenceToValue are unnamed and merely select the overload. The explicit instantiation at the
// end of the macro is needed because the member templates of EnumGenericIf are defined in this
// source file, where other translation units cannot instantiate them.
HWQOR_QOR_ENUMS(HWQOR_ENUM_DEFINITIONS)

#undef HWQOR_ENUM_DEFINITIONS

} // namespace Hardware::Qor
