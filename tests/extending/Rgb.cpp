// The colour's type object and text form.
#include "Rgb.h"

#include <Kel/GenericIf>

#include <cstdio>

namespace Extending {

Kel::KelType const* typeObjectFor(Rgb const*) {
    // Built on the first call and shared by all later ones; the argument only selects the
    // overload.
    static Kel::KelType const* const type = [] {
        auto* t = new Kel::ValueType<Rgb>("Rgb", false);
        t->livesForeverIs();
        Kel::KelType::typeNodeIs(t, "Extending::Rgb");
        return t;
    }();
    return type;
}

Kel::String8 valueToStrep(Rgb const& v) {
    // Zeros pad to six digits, so 0x0a0b0c gives #0a0b0c; the string's own text form adds the
    // quotes.
    return Kel::valueToStrep(Kel::format("#%06x", static_cast<unsigned>(v.rgb)));
}

Rgb sequenceToValue(Kel::StrepIter& it, Kel::StrepIter const& end, Rgb*) {
    Kel::String8 const text = Kel::sequenceToValue(it, end, static_cast<Kel::String8*>(nullptr));
    unsigned v = 0;
    int used = 0;
    std::string const s = text.str();
    // %n is not counted in sscanf's result, hence 1. It catches digits that end early: '#12g456'
    // has seven characters, but used is 3.
    if (s.size() != 7 || std::sscanf(s.c_str(), "#%6x%n", &v, &used) != 1 || used != 7) {
        Kel::throwRangeException("not a colour '#rrggbb': " + text);
    }
    return Rgb(v);
}

} // namespace Extending
