// Fuzzes qorctl's reading of lists (the arguments `set` gives a collection
// that makes its members, "['chip2', &null]") and its quoting of culprits,
// with the tool's own code (tools/qorctl/Text). A text that is no list must
// be refused with CommandFailure, nothing else; a list's elements come back
// unchanged when joined into a list again; a quoted text holds no byte a
// terminal acts on and reads back, with the library's string reader, as the
// bytes it came from.
#include "../tools/qorctl/Text"

#include <Kel/Exception>
#include <Kel/Strep>
#include <Kel/String>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

void checkList(std::string_view text) {
    std::vector<std::string> items;
    try {
        items = Qorctl::splitList(text);
    } catch (Qorctl::CommandFailure const&) {
        return;
    }
    std::string joined = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::string const& item = items[i];
        if (!item.empty() && (Qorctl::isBlank(item.front()) || Qorctl::isBlank(item.back())))
            __builtin_trap(); // elements come without the blanks around them
        joined += (i ? ", " : "") + item;
    }
    joined += "]";
    // What was split must split the same way again; a refusal is a finding.
    if (Qorctl::splitList(joined) != items)
        __builtin_trap();
}

void checkQuote(std::string_view text) {
    for (std::string const& q : {Qorctl::quote(text), Qorctl::quoteMessage(text)}) {
        for (std::size_t i = 0; i < q.size();) {
            unsigned char c = static_cast<unsigned char>(q[i]);
            if (c < 0x20 || c == 0x7f)
                __builtin_trap();
            std::size_t n = Qorctl::utf8SequenceLength(std::string_view(q).substr(i));
            if (n == 0 || (n == 2 && c == 0xc2 && static_cast<unsigned char>(q[i + 1]) < 0xa0))
                __builtin_trap();
            i += n;
        }
        if (q.size() > 4 * Qorctl::culpritLimit + 64)
            __builtin_trap(); // a culprit is cut
    }
    std::string full = Qorctl::quoteInFull(text);
    if (Kel::strepToValue(Kel::String8(full), static_cast<Kel::String8*>(nullptr)).view() != text)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    checkList(text);
    checkQuote(text);
    return 0;
}
