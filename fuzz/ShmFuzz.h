// What the shared-memory transport's fuzz targets share: a finding, and the
// reader of the input program's bytes (zeros once it is used up).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace ShmFuzz {

[[noreturn]] inline void finding(char const* what) {
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

struct Reader {
    std::uint8_t const* p;
    std::size_t n;
    std::uint8_t u8() { return n ? (--n, *p++) : 0; }
    std::uint64_t u64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | u8();
        return v;
    }
};

} // namespace ShmFuzz
