// A value type for attributes: a colour of three bytes. What it needs is
// its place on the attribute log (the trait Kel::AttrLogValue), its text
// form (valueToStrep and sequenceToValue, found by argument-dependent
// lookup) and its type object (typeObjectFor, likewise), which registration
// and the generic interface use.
#pragma once

#include <Kel/AttrLogValue>
#include <Kel/Exception>
#include <Kel/NboAttrLog>
#include <Kel/Strep>
#include <Kel/String>
#include <Kel/Type>

#include <cstdint>

namespace Extending {

// 0x00RRGGBB. Compared by value: a mutator given the colour it holds tells
// no reactor.
struct Rgb {
    std::uint32_t rgb = 0;

    constexpr Rgb() = default;
    explicit constexpr Rgb(std::uint32_t v) : rgb(v) {}
    friend constexpr bool operator==(Rgb, Rgb) = default;
};

// The type object, "Rgb", under the type node "Extending::Rgb".
Kel::KelType const* typeObjectFor(Rgb const*);

// The text form, a quoted '#rrggbb'; reading refuses anything else with a
// RangeException naming the text.
Kel::String8 valueToStrep(Rgb const& v);
Rgb sequenceToValue(Kel::StrepIter& it, Kel::StrepIter const& end, Rgb*);

} // namespace Extending

// On the log a colour is its u32; a peer's value with a high byte is
// refused, and the record applies nothing.
template <> struct Kel::AttrLogValue<Extending::Rgb> {
    static constexpr std::uint8_t lengthFlag = 0;
    static constexpr std::uint32_t payloadLength = 4;
    static std::uint32_t wire(Extending::Rgb v, Ptr<NboAttrLog::Out const> const&, bool) {
        return v.rgb;
    }
    static Extending::Rgb take(NboAttrLog::In& in) {
        std::uint32_t const v = in.nextU32();
        if (v >> 24)
            throwRangeException(format("Extending::Rgb: high byte 0x%02x not allowed", v >> 24));
        return Extending::Rgb(v);
    }
};
