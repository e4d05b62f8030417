// The entity classes of the chip model: what the catalogue's rows define out
// of line (constructors, destructors, attribute names, members by name, the
// references a log announces first), and the member-making operations of
// the instantiating collections, whose parameters are their members'
// constructor's.
#include <qor/HwQor>

#include <Kel/Strep>

namespace Hardware::Qor {

namespace detail {

void refuseReinstantiation(Kel::Name const& name, char const* attr, Kel::Entity const* given,
                           Kel::Entity const* current, std::type_info const& type) {
    Kel::throwNameInUseException(
        "Reinstantiating the entity with name " + Kel::valueToStrep(name) +
        " where constructor parameter attribute " + attr + " has a different value of " +
        Kel::valueToStrepOfRawPtr(given, type) + " than the current value of " +
        Kel::valueToStrepOfRawPtr(current, type) + " not allowed");
}

Kel::String8 nullMemberText(Kel::KelType const* owner, char const* collection) {
    return Kel::String8("null _") + collection + " parameter to mutator for " +
           owner->fullName() + "::" + collection + " not allowed\"";
}

} // namespace detail

HWQOR_ENTITY_TYPES(HWQOR_ENTITY_DEFINITIONS)

// --- the instantiating collections' member-making operations ----------------------

Kel::Ptr<QorConfig> CellConfig::newQorConfig(Kel::Name name,
                                             Kel::Ptr<Hardware::VandDesc> const& vandDesc) {
    return detail::newMember<qorConfigId>(*this, qorConfig_, std::move(name), vandDesc);
}

Kel::ValidPtr<QorConfig> CellConfig::qorConfigIs(Kel::Name name,
                                                 Kel::Ptr<Hardware::VandDesc> const& vandDesc) {
    return detail::memberIs<qorConfigId>(*this, qorConfig_, std::move(name), vandDesc);
}

Kel::Ptr<SmbusVand::VandDesc> CellConfig::newVandDesc(
    Kel::Name name, Kel::Ptr<Hardware::SmbusDevice> const& device,
    Hardware::PlexaAccelId plexaAccelId, Hardware::SmbusId busId, Hardware::SmbusDeviceId deviceId,
    Hardware::SmbusAddrSize addrSize, bool writeNoStopReadCurrent, Hardware::SmbusDelay writeDelay,
    Hardware::SmbusDelay readDelay, bool bug30005ExtraDelays, Hardware::SmbusTimeout busTimeout,
    Hardware::PlexaAgentId smbusAgentId) {
    return detail::newMember<vandDescId>(*this, vandDesc_, std::move(name), device, plexaAccelId,
                                         busId, deviceId, addrSize, writeNoStopReadCurrent,
                                         writeDelay, readDelay, bug30005ExtraDelays, busTimeout,
                                         smbusAgentId);
}

Kel::ValidPtr<SmbusVand::VandDesc> CellConfig::vandDescIs(
    Kel::Name name, Kel::Ptr<Hardware::SmbusDevice> const& device,
    Hardware::PlexaAccelId plexaAccelId, Hardware::SmbusId busId, Hardware::SmbusDeviceId deviceId,
    Hardware::SmbusAddrSize addrSize, bool writeNoStopReadCurrent, Hardware::SmbusDelay writeDelay,
    Hardware::SmbusDelay readDelay, bool bug30005ExtraDelays, Hardware::SmbusTimeout busTimeout,
    Hardware::PlexaAgentId smbusAgentId) {
    return detail::memberIs<vandDescId>(*this, vandDesc_, std::move(name), device, plexaAccelId,
                                        busId, deviceId, addrSize, writeNoStopReadCurrent,
                                        writeDelay, readDelay, bug30005ExtraDelays, busTimeout,
                                        smbusAgentId);
}

Kel::Ptr<QorStatus> CellStatus::newQorStatus(Kel::Name name) {
    return detail::newMember<qorStatusId>(*this, qorStatus_, std::move(name));
}

Kel::ValidPtr<QorStatus> CellStatus::qorStatusIs(Kel::Name name) {
    return detail::memberIs<qorStatusId>(*this, qorStatus_, std::move(name));
}

} // namespace Hardware::Qor
