// The chip model's generic interfaces: the definitions qor/detail/GenericOps
// makes for each row of the type list.
#include <qor/HwQor>
#include <qor/detail/GenericOps>

namespace Hardware::Qor {
HWQOR_ENTITY_TYPES(HWQOR_GENERIC_DEFINITIONS)
} // namespace Hardware::Qor
