// The model hwqor_source serves and hwqor_mirror checks: one cell of chips,
// each with an rngBytes of its own.
#pragma once

#include <string>

namespace Chips {

inline constexpr char const* cell = "cell0";
inline constexpr unsigned count = 16;

inline std::string name(unsigned i) { return "chip" + std::to_string(i); }
// Each other than the default (64) and than the others'.
inline unsigned rngBytes(unsigned i) { return 1000 + 7 * i; }

} // namespace Chips
