/*
 * Writes hardware identifiers and settings to an attribute log and ties the SmbusVand::VandDesc
 * entity to such logs. The stream operators reduce an identifier to its value member and a setting
 * to an unsigned int. The VandDesc hooks make or look up log adapters, and both lookups go through
 * notifiees_. In the other direction, newEntity rebuilds an entity, which works only if it reads
 * the fields in the order they were written.
 */
#include <hardware/AttrLog>

#include <Kel/NboAttrLogFlow>
#include <Kel/NotifyingEntity>
#include <Kel/String>

namespace Hardware {

#define HARDWARE_BYTE_ID_WRITER(Id)                                                                \
    Kel::NboAttrLog::Out& operator<<(Kel::NboAttrLog::Out& out, Id v) { return out << v.value; }
HARDWARE_BYTE_ID_WRITER(PlexaAccelId)
HARDWARE_BYTE_ID_WRITER(SmbusId)
HARDWARE_BYTE_ID_WRITER(SmbusDeviceId)
HARDWARE_BYTE_ID_WRITER(PlexaAgentId)
#undef HARDWARE_BYTE_ID_WRITER

#define HARDWARE_ENUM_WRITER(E)                                                                    \
    Kel::NboAttrLog::Out& operator<<(Kel::NboAttrLog::Out& out, E v) {                             \
        return out << static_cast<unsigned int>(v);                                                \
    }
HARDWARE_ENUM_WRITER(SmbusAddrSize)
HARDWARE_ENUM_WRITER(SmbusDelay)
HARDWARE_ENUM_WRITER(SmbusTimeout)
#undef HARDWARE_ENUM_WRITER

void refuseByteId(Kel::KelType const* type, unsigned maxValue) {
    // Throws without comparing anything, so the caller must already have found the value too
    // large. A maxValue of 127 gives a text ending in "::value > 0x7f not allowed".
    Kel::throwRangeException(type->name() + Kel::format("::value > 0x%x not allowed", maxValue));
}

} // namespace Hardware

namespace SmbusVand {

KEL_ENTITY_ADAPTER_DEFINITIONS(VandDesc)

// The descriptor's own attributes are described on its type; those every
// entity has on Kel::Entity's.
Kel::KelAttr const* VandDesc::KelNboAttrLogSa::attrDesc(Kel::AttributeId id) {
    // A null from VandDesc's own type is what sends the search on to Kel::Entity, so an id known
    // to both gets VandDesc's description.
    if (Kel::KelAttr const* a = VandDesc::_fwkType()->attrById(id)) return a;
    return Kel::Entity::_fwkType()->attrById(id);
}

// --- the entity's hooks --------------------------------------------------------

Kel::ValidPtr<Kel::Entity::KelNboAttrLogSa>
VandDesc::kelNboAttrLogSaIs(Kel::NotifieeBitSet bits, unsigned options,
                            Kel::Ptr<Kel::NboAttrLog::Out> const& log, Kel::PtrInterface* owner) {
    return Kel::detail::nboAttrLogSaIsOf<KelNboAttrLogSa>(*this, bits, options, log, owner);
}

Kel::Ptr<Kel::Entity::KelNboAttrLogSa>
VandDesc::kelNboAttrLogSa(Kel::Ptr<Kel::NboAttrLog::Out const> const& log) {
    return Kel::adapterInList(notifiees_, log.ptr(), this);
}

Kel::Ptr<Kel::Entity::KelNboAttrLogSa>
VandDesc::kelNboAttrLogSaForMsgChannel(Kel::Ptr<Kel::Entity::KelNboAttrLogSa> const& other) const {
    return Kel::adapterForMsgChannel(notifiees_, other.ptr());
}

void VandDesc::referencedEntities(std::vector<Kel::Entity*>& out) const {
    // Appends without clearing the vector, and skips an unset device so that no null entry is
    // added.
    if (device_) out.push_back(device_.ptr());
}

bool VandDesc::sameConstructorArgs(Kel::Entity const& other) const {
    // The pointer form of the cast gives null for an entity of another type, so the answer is then
    // false and nothing is thrown.
    auto const* o = dynamic_cast<VandDesc const*>(&other);
    return o && o->device() == device_;
}

// --- instantiation from the log ----------------------------------------------------

Kel::Ptr<Kel::PtrInterface> VandDesc::_Type::newEntity(Kel::Ptr<Kel::NboAttrLog::In> const& in,
                                                      Kel::NotifieeBitSet, unsigned,
                                                      Kel::PtrInterface*) const {
    // In constructor order; each argument as the adapter's orphan record
    // writes it, each read checked.
    Kel::Name name(in->nextString());
// Each list entry becomes its own declaration, so the reads happen in list order; written as
// arguments of one constructor call they would have no fixed order. The names in the list must
// match those passed to the constructor below.
#define SMBUSVAND_READ_ARG(n, N, id, T, P) T n = Kel::AttrLogValue<T>::take(*in);
    SMBUSVAND_VANDDESC_ATTRIBUTES(SMBUSVAND_READ_ARG)
#undef SMBUSVAND_READ_ARG
    return Kel::Ptr<VandDesc>(new VandDesc(std::move(name), device, plexaAccelId, busId, deviceId,
                                           addrSize, writeNoStopReadCurrent, writeDelay, readDelay,
                                           bug30005ExtraDelays, busTimeout, smbusAgentId));
}

} // namespace SmbusVand
