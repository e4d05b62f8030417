// The lamp's definitions, its type object and its registration, from its
// lists; what is written by hand is what differs per type: here the making
// of a member, whose parameters are the member's constructor's.
#include "Lamp.h"

namespace Extending {

HWQOR_ENTITY_SOURCES("Extending", EXTENDING_ENTITY_TYPES, kelInitExtending)

Kel::Ptr<Hardware::Qor::QorStatus> Lamp::newStatuses(Kel::Name name) {
    return Hardware::Qor::detail::newMember<statusesId>(*this, statuses_, std::move(name));
}

Kel::ValidPtr<Hardware::Qor::QorStatus> Lamp::statusesIs(Kel::Name name) {
    return Hardware::Qor::detail::memberIs<statusesId>(*this, statuses_, std::move(name));
}

} // namespace Extending
