// The value type of docs/extending.md: a colour on the attribute log (its
// four bytes, a peer's bad value refused before anything is applied) and
// in its text form.
#include "Rgb.h"
#include "Lamp.h"

#include <Kel/NboAttrLog>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Extending::Rgb;
using Kel::NboAttrLog::In;
using Kel::NboAttrLog::Out;
using Value = Kel::AttrLogValue<Rgb>;

// A lamp's tint record holding wire, from the sender's log to a reader.
Kel::Ptr<In> tintRecord(std::uint32_t wire, std::vector<std::uint8_t>* bytes = nullptr) {
    Kel::Ptr<Out> out = Out::outNew();
    Kel::NboAttrLog::MsgHeader h;
    h.entityId = Kel::EntityId(7, 0);
    h.attrId = Extending::AttrId::Lamp::tint;
    h.lengthFlag = Value::lengthFlag;
    h.payloadLength = Value::payloadLength;
    out->scalarRecordIs(h, wire);
    std::size_t const n = out->committed();
    if (bytes)
        bytes->assign(out->data(), out->data() + n);
    Kel::Ptr<In> in = In::inNew();
    std::memcpy(in->space(n), out->data(), n);
    in->filled(n);
    out->consumed(n);
    EXPECT_TRUE(in->nextRecordIs());
    return in;
}

TEST(Rgb, TravelsAsItsThreeBytes) {
    std::vector<std::uint8_t> bytes;
    Kel::Ptr<In> in = tintRecord(Value::wire(Rgb(0x12ab56), nullptr, false), &bytes);
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 4, bytes.end()),
              (std::vector<std::uint8_t>{0x00, 0x12, 0xab, 0x56}))
        << "the record ends with the colour, high byte first";
    EXPECT_EQ(Value::take(*in), Rgb(0x12ab56));
    EXPECT_NO_THROW(in->expectEnd());
}

// Through the lamp adapter's own reading of the record: the value is
// checked before the mutator is called.
TEST(Rgb, ABadHighByteIsRefusedAndAppliesNothing) {
    using Table = Extending::Lamp::KelNboAttrLogSa::AdapterTable;
    auto const& tint = Table::scalars[Extending::Lamp::KelNboAttrLogSa::bit_tint];
    ASSERT_EQ(tint.id, Extending::AttrId::Lamp::tint);
    Kel::Ptr<Extending::Lamp> lamp = Extending::lampFactory("lamp0");
    Kel::Ptr<In> in = tintRecord(0x01000000);
    try {
        tint.take(*in, lamp.ptr(), nullptr);
        ADD_FAILURE() << "a colour with a high byte was taken";
    } catch (Kel::RangeException const& e) {
        EXPECT_EQ(e.message().str(), "Extending::Rgb: high byte 0x01 not allowed");
    }
    EXPECT_EQ(lamp->tint(), Rgb(0xffffff)) << "the default stays";

    Kel::Ptr<In> good = tintRecord(0x00203040);
    tint.take(*good, lamp.ptr(), nullptr);
    EXPECT_EQ(lamp->tint(), Rgb(0x203040));
}

TEST(Rgb, TextFormReadsBack) {
    EXPECT_EQ(Extending::valueToStrep(Rgb(0x0a0b0c)).str(), "'#0a0b0c'");
    EXPECT_EQ(Kel::strepToValue(Kel::String8("'#ff8000'"), static_cast<Rgb*>(nullptr)),
              Rgb(0xff8000));
    for (char const* bad : {"'ff8000'", "'#ff80'", "'#ff80001'", "'#gg8000'", "12"}) {
        EXPECT_THROW(Kel::strepToValue(Kel::String8(bad), static_cast<Rgb*>(nullptr)),
                     Kel::RangeException)
            << bad;
    }
    // The type object the registration and the generic interface use.
    EXPECT_EQ(Kel::typeOfCached<Rgb>()->fullName().str(), "Extending::Rgb");
    Kel::Ptr<Kel::GenericIf> g =
        Kel::typeOfCached<Rgb>()->genericIf(Kel::String8("'#102030'"), true);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(Kel::nativeValue<Rgb>(*g), Rgb(0x102030));
    EXPECT_EQ(g->strRep().str(), "'#102030'");
}

} // namespace
