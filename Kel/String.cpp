#include <Kel/String>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace Kel {

std::uint32_t hashBytesLong(char const* data, std::size_t n) {
    // Eight bytes a step, each step a multiply and a shift; the final mix
    // spreads every input bit over the low 32 bits, which become the leading
    // bits of the bit-reversed hash that picks a bucket. The same steps as
    // the inline hashBytes of short strings, which must give the same value.
    std::uint64_t h = 0x9e3779b97f4a7c15ull ^ (n * 0xff51afd7ed558ccdull);
    std::size_t const total = n;
    while (n >= 8) {
        std::uint64_t k;
        std::memcpy(&k, data, 8);
        h = (h ^ k) * 0xbf58476d1ce4e5b9ull;
        h ^= h >> 31;
        data += 8;
        n -= 8;
    }
    if (n) {
        // The last bytes: as the final eight of the string when it has
        // eight (a fixed-size read), else one by one.
        std::uint64_t k = 0;
        if (total >= 8) {
            std::memcpy(&k, data + n - 8, 8);
        } else {
            k = detail::tailWord(data, n);
        }
        h = (h ^ k) * 0x94d049bb133111ebull;
        h ^= h >> 29;
    }
    return detail::hashFinish(h);
}

String8 format(char const* fmt, ...) {
    char small[256];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return String8();
    if (static_cast<std::size_t>(n) < sizeof small) return String8(small, static_cast<std::size_t>(n));
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    big.resize(static_cast<std::size_t>(n));
    return String8(std::move(big));
}

} // namespace Kel
