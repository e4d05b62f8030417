// Prints the type names that the section .kel.type of libHwQor is built
// from, one per line, in the section's order: what the code means the
// section to hold, for cmake/check-kel-type-section.sh to compare with the
// library file.
#include <qor/HwQor>
#include <qor/detail/Registration>

#include <iostream>
#include <string_view>

int main() {
    auto const& section = Hardware::Qor::detail::chipTypeSection;
    std::string_view bytes(section.bytes, sizeof section.bytes);
    // Each name ends with a NUL; anything after the last one is printed too,
    // so that the script sees it.
    while (!bytes.empty()) {
        std::size_t const end = bytes.find('\0');
        std::cout << bytes.substr(0, end) << '\n';
        if (end == std::string_view::npos) break;
        bytes.remove_prefix(end + 1);
    }
    return std::cout ? 0 : 1;
}
