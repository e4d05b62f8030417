// Fuzzes the text forms of Kel/Strep: the input is read as every built-in
// type (and as an entity reference). Refusing it with Kel::RangeException is
// fine; any other exception escapes and a crash or sanitizer report is a
// finding. A value that is read must also survive being written and read
// back, and a sequence read must leave its iterator inside the text.
#include <Kel/Entity>
#include <Kel/Strep>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

template <class T> bool same(T const& a, T const& b) { return a == b; }
bool same(double a, double b) {
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

template <class T> void readAs(Kel::String8 const& text) {
    T v{};
    try {
        v = Kel::strepToValue(text, static_cast<T*>(nullptr));
    } catch (Kel::RangeException const&) {
        return;
    }
    // Refusing what the writer produced is a finding, so no catch here.
    T back = Kel::strepToValue(Kel::valueToStrep(v), static_cast<T*>(nullptr));
    if (!same(v, back))
        __builtin_trap();
}

template <class T> void readSequence(Kel::String8 const& text) {
    Kel::StrepIter it = text.begin();
    Kel::StrepIter const end = text.end();
    try {
        while (!(it == end)) {
            Kel::StrepIter before = it;
            Kel::sequenceToValue(it, end, static_cast<T*>(nullptr));
            if (it.position() > end.position() || it.position() <= before.position())
                __builtin_trap();
            Kel::skipSpace(it, end);
        }
    } catch (Kel::RangeException const&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    Kel::String8 const text(reinterpret_cast<char const*>(data), size);
    readAs<bool>(text);
    readAs<unsigned int>(text);
    readAs<int>(text);
    readAs<unsigned long long>(text);
    readAs<long long>(text);
    readAs<double>(text);
    readAs<Kel::String8>(text);
    readAs<Kel::Name>(text);
    readSequence<unsigned char>(text);
    readSequence<int>(text);
    readSequence<Kel::String8>(text);
    try {
        Kel::StrepIter it = text.begin();
        Kel::sequenceToValueOfPtr(it, text.end(), nullptr);
    } catch (Kel::RangeException const&) {
    }
    return 0;
}
