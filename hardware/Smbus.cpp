/*
 * Supplies type objects for the one-byte identifiers, the access settings and two entities, and
 * the text forms of the settings. A setting's names stand in one table, which serves both the
 * conversions to and from text and the enumerators described on its type object. The _fwkType
 * functions pass a qualified node name to a make-once helper, so type objects are built on
 * request. Both entities are constructed from a name alone, and SmbusDevice can also be made from
 * a log or wrapped for generic access.
 */
#include <hardware/Smbus>

#include <Kel/EnumTable>
#include <Kel/NboAttrLog>
#include <hardware/Generic>
#include <hardware/GenericEntity>
#include <hardware/TypeObject>

namespace Hardware {

// --- one-byte identifiers -------------------------------------------------

static_assert(sizeof(PlexaAccelId) == 1 && sizeof(SmbusId) == 1 && sizeof(SmbusDeviceId) == 1 &&
              sizeof(PlexaAgentId) == 1);

// The first string is the short name; the second is the node name, which carries the namespace.
Kel::KelType const* PlexaAccelId::_fwkType() {
    return valueTypeOnce<PlexaAccelId>("PlexaAccelId", "Hardware::PlexaAccelId");
}
Kel::KelType const* SmbusId::_fwkType() {
    return valueTypeOnce<SmbusId>("SmbusId", "Hardware::SmbusId");
}
Kel::KelType const* SmbusDeviceId::_fwkType() {
    return valueTypeOnce<SmbusDeviceId>("SmbusDeviceId", "Hardware::SmbusDeviceId");
}
Kel::KelType const* PlexaAgentId::_fwkType() {
    return valueTypeOnce<PlexaAgentId>("PlexaAgentId", "Hardware::PlexaAgentId");
}

// --- access settings ------------------------------------------------------

namespace {

constexpr Kel::EnumName<SmbusAddrSize> addrSizeNames[] = {
    {"none", SmbusAddrSize::none},
    {"oneByte", SmbusAddrSize::oneByte},
    {"twoBytes", SmbusAddrSize::twoBytes},
};
// Table and names are constexpr, so the conversions do not depend on the order in which source
// files are initialized.
constexpr Kel::EnumTable<SmbusAddrSize> addrSizeTable("SmbusAddrSize", addrSizeNames);

constexpr Kel::EnumName<SmbusDelay> delayNames[] = {
    {"delay0us", SmbusDelay::delay0us},
    {"delay10us", SmbusDelay::delay10us},
    {"delay50us", SmbusDelay::delay50us},
    {"delay100us", SmbusDelay::delay100us},
    {"delay1ms", SmbusDelay::delay1ms},
};
constexpr Kel::EnumTable<SmbusDelay> delayTable("SmbusDelay", delayNames);

constexpr Kel::EnumName<SmbusTimeout> timeoutNames[] = {
    {"timeout25ms", SmbusTimeout::timeout25ms},
    {"timeout35ms", SmbusTimeout::timeout35ms},
    {"timeout100ms", SmbusTimeout::timeout100ms},
    {"timeout1s", SmbusTimeout::timeout1s},
};
constexpr Kel::EnumTable<SmbusTimeout> timeoutTable("SmbusTimeout", timeoutNames);

} // namespace

// The type object of an enumeration, which describes its enumerators as
// attributes (identifier: the value), as the chip model's enumerations do,
// so that a tool can say which names a value may take.
template <class E>
Kel::KelType const* enumTypeOnce(char const* name, char const* node,
                                 Kel::EnumTable<E> const& table) {
    // The lambda captures its surroundings by reference, name and table included, so it has to run
    // before this function returns and must not be kept for later.
    return fwkTypeOnce<E>(node, [&] {
        auto* t = new Kel::ValueType<E>(name, true);
        for (auto const& n : table.names()) {
            // The type is given as its own attribute's type, because an enumerator is a value of
            // the enumeration. For SmbusDelay, the entry delay10us becomes an attribute of that
            // name whose identifier is the numeric value of SmbusDelay::delay10us; two names with
            // one value would share an identifier.
            attrDescIs(t, n.name, static_cast<Kel::AttributeId>(n.value), t,
                       {Kel::KelAttr::registered, Kel::KelAttr::enumerator});
        }
        return t;
    });
}

// The functions every enumeration offers, each forwarding to its table.
#define HARDWARE_ENUM_FUNCTIONS(E, table)                                                          \
    Kel::KelType const* _fwkType_##E() { return enumTypeOnce<E>(#E, "Hardware::" #E, table); }     \
    E E##Instance(unsigned int v) { return table.instance(v); }                                    \
    Kel::String8 stringValue(E v) { return table.stringValue(v); }                                 \
    Kel::String8 valueToStrep(E v) { return table.valueToStrep(v); }                               \
    E sequenceToValue(Kel::StrepIter& it, Kel::StrepIter const& end, E*) {                         \
        return table.sequenceToValue(it, end);                                                     \
    }

// For SmbusAddrSize this yields _fwkType_SmbusAddrSize, SmbusAddrSizeInstance and overloads of the
// text functions. The unnamed E* parameter of sequenceToValue carries no data: it selects the
// overload, which a return type cannot do.
HARDWARE_ENUM_FUNCTIONS(SmbusAddrSize, addrSizeTable)
HARDWARE_ENUM_FUNCTIONS(SmbusDelay, delayTable)
HARDWARE_ENUM_FUNCTIONS(SmbusTimeout, timeoutTable)

#undef HARDWARE_ENUM_FUNCTIONS

// --- SmbusDevice ----------------------------------------------------------

namespace {

constexpr auto smbusDeviceAttrs =
    HWMODEL_GENERIC_ATTRS(SmbusDevice, HARDWARE_SMBUSDEVICE_ATTRIBUTES);

} // namespace

SmbusDevice::_Type::_Type()
    : KelType("SmbusDevice", nullptr, Kel::Entity::_fwkType(), Kel::KelType::KelTypeFlags{}) {
    isEntityIs(true);
    hasGenericIfSupportIs(true);
    sizeIs(sizeof(SmbusDevice));
    // The one argument declared here is the name that newEntity reads from the log; a change to
    // either needs the same change in the other.
    constructorArgNameQEnq("name");
    constructorArgTypeQEnq("Kel::Name");
}

SmbusDevice::_Type* SmbusDevice::_fwkType() {
    return fwkTypeOnce<SmbusDevice>("Hardware::SmbusDevice", [] { return new _Type(); });
}

Kel::Ptr<Kel::PtrInterface> SmbusDevice::_Type::newEntity(Kel::Ptr<Kel::NboAttrLog::In> const& in,
                                                         Kel::NotifieeBitSet, unsigned,
                                                         Kel::PtrInterface*) const {
    return smbusDeviceNew(Kel::Name(in->nextString()));
}

Kel::Ptr<Kel::GenericIf> SmbusDevice::_Type::genericIf_(Kel::PtrInterface* p, bool isConst) const {
    return entityGenericIf(p, isConst, smbusDeviceAttrs);
}

Kel::KelType const* SmbusDevice::fwkType() const { return _fwkType(); }

SmbusDevice::SmbusDevice(Kel::Name name) : Entity(std::move(name)) {}
SmbusDevice::~SmbusDevice() = default;

// The new object goes straight into the returned Ptr, so callers do not handle a raw pointer.
Kel::Ptr<SmbusDevice> SmbusDevice::smbusDeviceNew(Kel::Name name) {
    return new SmbusDevice(std::move(name));
}

// --- VandDesc -------------------------------------------------------------

VandDesc::_Type::_Type()
    : KelType("VandDesc", nullptr, Kel::Entity::_fwkType(), Kel::KelType::KelTypeFlags{}) {
    isEntityIs(true);
    sizeIs(sizeof(VandDesc));
    constructorArgNameQEnq("name");
    constructorArgTypeQEnq("Kel::Name");
}

VandDesc::_Type* VandDesc::_fwkType() {
    // The qualified node name keeps this type apart from SmbusVand::VandDesc, a different class
    // with the same unqualified name.
    return fwkTypeOnce<VandDesc>("Hardware::VandDesc", [] { return new _Type(); });
}

Kel::KelType const* VandDesc::fwkType() const { return _fwkType(); }

VandDesc::VandDesc(Kel::Name name) : Entity(std::move(name)) {}
VandDesc::~VandDesc() = default;

} // namespace Hardware
