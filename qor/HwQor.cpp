// The entity classes of the chip model: constructors, destructors, names of
// attributes and the container operations whose arguments differ per
// collection. Everything per attribute is generated from qor/Catalogue.
#include <qor/HwQor>

#include <Kel/Strep>

namespace Hardware::Qor {

namespace {

// "Reinstantiating ..." refusal of a look-up-or-create whose constructor
// argument differs from the existing member's.
template <class Ref>
[[noreturn]] void refuseReinstantiation(Kel::Name const& name, char const* attr, Ref const& given,
                                        Ref const& current, std::type_info const& type) {
    // The member and attribute come first, then the given value, then the current one. Both
    // references have the same type Ref, so swapped arguments would compile and report the two
    // values the wrong way round.
    Kel::throwNameInUseException(
        "Reinstantiating the entity with name " + Kel::valueToStrep(name) +
        " where constructor parameter attribute " + attr + " has a different value of " +
        Kel::valueToStrepOfRawPtr(given.ptr(), type) + " than the current value of " +
        Kel::valueToStrepOfRawPtr(current.ptr(), type) + " not allowed");
}

} // namespace

// Turns one catalogue row into a case label. The trailing variadic part swallows the remaining
// columns, so the same macro serves attribute rows and collection rows, which differ in length.
// Two rows with the same id in one list fail to compile as duplicate case labels.
#define HWQOR_ATTR_NAME(name, Cap, id, ...)                                                      \
    case id:                                                                                       \
        return #name;

// --- QorConfig ------------------------------------------------------------

QorConfig::QorConfig(Kel::Name name, Kel::Ptr<Hardware::VandDesc> const& vandDesc)
    : NotifyingEntity(std::move(name)), vandDesc_(vandDesc) {}

// The reactors are detached before any reference is dropped, so none of them is called on a
// half-emptied entity. The fields are then cleared by direct assignment in this fixed order, not
// in the implicit order of member destruction.
QorConfig::~QorConfig() {
    kelDetachNotifiees();
    kelHashNext_ = nullptr;
    resetPinConfig_ = nullptr;
    reset_ = nullptr;
    vandDesc_ = nullptr;
}

// Every generated case returns, so code after the switch is reached only for an id the catalogue
// list does not have. Such ids, for example those of the framework's own attributes, are left to
// the base class.
Kel::String8 QorConfig::attributeString(Kel::AttributeId id) const {
    switch (id) { HWQOR_QOR_CONFIG_ATTRS(HWQOR_ATTR_NAME) }
    return Entity::attributeString(id);
}

// --- QorStatus ------------------------------------------------------------

QorStatus::QorStatus(Kel::Name name) : NotifyingEntity(std::move(name)) {}

// Keeps the order of ~QorConfig, reactors first. This class has no references of its own to clear
// here.
QorStatus::~QorStatus() {
    kelDetachNotifiees();
    kelHashNext_ = nullptr;
}

Kel::String8 QorStatus::attributeString(Kel::AttributeId id) const {
    switch (id) { HWQOR_QOR_STATUS_ATTRS(HWQOR_ATTR_NAME) }
    return Entity::attributeString(id);
}

// --- containers: shared parts ------------------------------------------------

#define HWQOR_CONTAINER_COMMON(Cls, COLLECTIONS)                                                  \
    Kel::String8 Cls::attributeString(Kel::AttributeId id) const {                                 \
        switch (id) { COLLECTIONS(HWQOR_ATTR_NAME) }                                               \
        return Entity::attributeString(id);                                                        \
    }                                                                                              \
    Kel::Entity* Cls::kelMember(Kel::Name const& attr, Kel::Name const& key) const {               \
        COLLECTIONS(HWQOR_MEMBER_BY_NAME)                                                          \
        return nullptr;                                                                            \
    }
// Tests one collection for kelMember. With attr "qorConfig" and key "x", CellConfig returns
// qorConfig_.findValue("x") at once, whatever the result, and tries no other collection; an attr
// that matches no row falls through to the null return. HWQOR_CONTAINER_COMMON can use this macro
// before its definition because it is expanded only at the uses below.
#define HWQOR_MEMBER_BY_NAME(name, Cap, id, kind, Member)                                        \
    if (attr == Kel::Name(#name)) return name##_.findValue(key);

HWQOR_CONTAINER_COMMON(CellConfig, HWQOR_CELL_CONFIG_COLLECTIONS)
HWQOR_CONTAINER_COMMON(CellStatus, HWQOR_CELL_STATUS_COLLECTIONS)
HWQOR_CONTAINER_COMMON(AllConfigDir, HWQOR_ALL_CONFIG_DIR_COLLECTIONS)
HWQOR_CONTAINER_COMMON(AllStatusDir, HWQOR_ALL_STATUS_DIR_COLLECTIONS)

// --- CellConfig -----------------------------------------------------------

CellConfig::CellConfig(Kel::Name name) : NotifyingEntity(std::move(name)) {}

// Members go first, each with its notification, while the reactors are
// still attached; then the reactors are detached.
CellConfig::~CellConfig() {
    // QorConfig members hold references to descriptors, so they are removed before the descriptors
    // kept in this cell.
    qorConfigDelAll();
    vandDescDelAll();
    kelDetachNotifiees();
}

// Builds the entity without looking for a member of that name first; qorConfigIs is the
// look-up-or-create counterpart. The attribute id goes along to tell which collection the change
// belongs to.
Kel::Ptr<QorConfig> CellConfig::newQorConfig(Kel::Name name,
                                             Kel::Ptr<Hardware::VandDesc> const& vandDesc) {
    return Kel::OwnedMembers::add(*this, qorConfig_,
                                  Kel::Ptr<QorConfig>(new QorConfig(std::move(name), vandDesc)),
                                  qorConfigId);
}

// The name is needed for the look-up, the refusal text and the creation, so it is not moved from
// as in newQorConfig. Both lambdas capture by reference and are valid only while this call runs.
Kel::ValidPtr<QorConfig> CellConfig::qorConfigIs(Kel::Name name,
                                                 Kel::Ptr<Hardware::VandDesc> const& vandDesc) {
    return Kel::OwnedMembers::is(
        *this, qorConfig_, name, HWQOR_KEYED_CALLBACK(QorConfig), qorConfigId,
        [&](QorConfig& m) {
            // This function does not change the descriptor of an existing member. Asking for "x"
            // with the descriptor it already has passes the check; asking with another one throws
            // and leaves the member as it was.
            if (m.vandDesc() != vandDesc) {
                refuseReinstantiation(name, "_vandDesc", vandDesc, m.vandDesc(),
                                      typeid(Hardware::VandDesc));
            }
        },
        [&] { return Kel::Ptr<QorConfig>(new QorConfig(name, vandDesc)); });
}

Kel::Ptr<SmbusVand::VandDesc> CellConfig::newVandDesc(
    Kel::Name name, Kel::Ptr<Hardware::SmbusDevice> const& device,
    Hardware::PlexaAccelId plexaAccelId, Hardware::SmbusId busId, Hardware::SmbusDeviceId deviceId,
    Hardware::SmbusAddrSize addrSize, bool writeNoStopReadCurrent, Hardware::SmbusDelay writeDelay,
    Hardware::SmbusDelay readDelay, bool bug30005ExtraDelays, Hardware::SmbusTimeout busTimeout,
    Hardware::PlexaAgentId smbusAgentId) {
    // The arguments are positional. writeDelay and readDelay share a type, and so do the two bool
    // flags, so a swap within either pair would compile unnoticed.
    Kel::Ptr<SmbusVand::VandDesc> m = new SmbusVand::VandDesc(
        std::move(name), device, plexaAccelId, busId, deviceId, addrSize, writeNoStopReadCurrent,
        writeDelay, readDelay, bug30005ExtraDelays, busTimeout, smbusAgentId);
    return Kel::OwnedMembers::add(*this, vandDesc_, m, vandDescId);
}

// Only the device is binding for an existing descriptor. The other ten arguments are settings that
// a repeated call may change, unlike qorConfigIs, which refuses a difference in its only extra
// argument.
Kel::ValidPtr<SmbusVand::VandDesc> CellConfig::vandDescIs(
    Kel::Name name, Kel::Ptr<Hardware::SmbusDevice> const& device,
    Hardware::PlexaAccelId plexaAccelId, Hardware::SmbusId busId, Hardware::SmbusDeviceId deviceId,
    Hardware::SmbusAddrSize addrSize, bool writeNoStopReadCurrent, Hardware::SmbusDelay writeDelay,
    Hardware::SmbusDelay readDelay, bool bug30005ExtraDelays, Hardware::SmbusTimeout busTimeout,
    Hardware::PlexaAgentId smbusAgentId) {
    // One lambda brings an existing member up to date and the other builds a missing one. An
    // argument added to the constructor needs a setter call here as well, or a repeated call would
    // silently keep the old value.
    return Kel::OwnedMembers::is(
        *this, vandDesc_, name, HWQOR_KEYED_CALLBACK(VandDesc), vandDescId,
        [&](SmbusVand::VandDesc& m) {
            // This check stands before the setters because the refusal throws: a call with a
            // different device leaves the descriptor wholly unchanged.
            if (m.device() != device) {
                refuseReinstantiation(name, "_device", device, m.device(),
                                      typeid(Hardware::SmbusDevice));
            }
            // Same device: the descriptor is updated in place, each change
            // told to the descriptor's own reactors.
            m.plexaAccelIdIs(plexaAccelId);
            // The setters run one after another, not as one change. Code called from busIdIs sees
            // the new bus id together with the old device id, so a reactor must not take the
            // settings as consistent until the last setter has run.
            m.busIdIs(busId);
            m.deviceIdIs(deviceId);
            m.addrSizeIs(addrSize);
            m.writeNoStopReadCurrentIs(writeNoStopReadCurrent);
            m.writeDelayIs(writeDelay);
            m.readDelayIs(readDelay);
            m.bug30005ExtraDelaysIs(bug30005ExtraDelays);
            m.busTimeoutIs(busTimeout);
            m.smbusAgentIdIs(smbusAgentId);
        },
        [&] {
            // Runs only when no member has this name. The argument order must match that in
            // newVandDesc.
            return Kel::Ptr<SmbusVand::VandDesc>(new SmbusVand::VandDesc(
                name, device, plexaAccelId, busId, deviceId, addrSize, writeNoStopReadCurrent,
                writeDelay, readDelay, bug30005ExtraDelays, busTimeout, smbusAgentId));
        });
}

// --- CellStatus -----------------------------------------------------------

CellStatus::CellStatus(Kel::Name name) : NotifyingEntity(std::move(name)) {}

// As in ~CellConfig, members are removed while the reactors are still attached; the directories
// below do the reverse.
CellStatus::~CellStatus() {
    qorStatusDelAll();
    kelDetachNotifiees();
}

Kel::Ptr<QorStatus> CellStatus::newQorStatus(Kel::Name name) {
    return Kel::OwnedMembers::add(*this, qorStatus_,
                                  Kel::Ptr<QorStatus>(new QorStatus(std::move(name))),
                                  qorStatusId);
}

// The name is the only constructor argument of QorStatus, so nothing can differ in an existing
// member and the check is empty: a repeated call accepts the member as it stands.
Kel::ValidPtr<QorStatus> CellStatus::qorStatusIs(Kel::Name name) {
    return Kel::OwnedMembers::is(
        *this, qorStatus_, name, HWQOR_KEYED_CALLBACK(QorStatus), qorStatusId, [](QorStatus&) {},
        [&] { return Kel::Ptr<QorStatus>(new QorStatus(name)); });
}

// --- directories ------------------------------------------------------------

// A directory lets its entries go silently: its reactors are detached first.
#define HWQOR_DIRECTORY_DEFS(Cls, name, Cap)                                                        \
    Cls::Cls(Kel::Name n) : NotifyingEntity(std::move(n)) {}                                       \
    Cls::~Cls() {                                                                                  \
        kelDetachNotifiees();                                                                      \
        name##_.clear();                                                                           \
    }                                                                                              \
    Kel::Ptr<Cls::Kel##Cap> Cls::new##Cap(Kel::Ptr<Cap> const& e) {                                \
        return Kel::ReferencedMembers::add<Cap##Map, Kel##Cap>(name##_, e);                        \
    }                                                                                              \
    void Cls::name##Is(Kel::Ptr<Cap> const& e) {                                                   \
        Kel::ReferencedMembers::is<Kel##Cap>(                                                      \
            *this, name##_, e, HWQOR_KEYED_CALLBACK(Cap), name##Id,                                \
            "null _" #name " parameter to mutator for Hardware::Qor::" #Cls "::" #name             \
            " not allowed\"");                                                                     \
    }

// Directories take entities that exist already and never construct one. The generated newQorConfig
// passes only the map and the entity to the framework, while qorConfigIs also passes the
// directory, the attribute id and the text for a null argument.
HWQOR_DIRECTORY_DEFS(AllConfigDir, qorConfig, QorConfig)
HWQOR_DIRECTORY_DEFS(AllStatusDir, qorStatus, QorStatus)

} // namespace Hardware::Qor
