// The chip model's stream adapters: the out-of-line members of the classes
// qor/detail/AttrLog makes for each row of the type list.
#include <qor/HwQor>

namespace Hardware::Qor {
HWQOR_ENTITY_TYPES(HWQOR_ADAPTER_DEFINITIONS)
} // namespace Hardware::Qor
