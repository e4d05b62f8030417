// The one-byte identifiers and the three SMBus enumerations: construction,
// equality, and the conversions from numbers, to text and through the
// string representation.
#include <hardware/Smbus>

#include <Kel/Exception>
#include <Kel/Strep>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using namespace Hardware;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// --- one-byte identifiers -------------------------------------------------

template <class T>
class ByteIdTest : public ::testing::Test {};
using ByteIds = ::testing::Types<PlexaAccelId, SmbusId, SmbusDeviceId, PlexaAgentId>;
// Cases are named by the identifier type.
struct ByteIdName {
    // Picks the name at compile time from the type alone; the index argument is ignored, since
    // each type occurs once in the list.
    template <class T> static std::string GetName(int) {
        if constexpr (std::is_same_v<T, PlexaAccelId>)
            return "PlexaAccelId";
        else if constexpr (std::is_same_v<T, SmbusId>)
            return "SmbusId";
        else if constexpr (std::is_same_v<T, SmbusDeviceId>)
            return "SmbusDeviceId";
        else {
            // The condition depends on T, so it is checked only when this last branch is
            // instantiated. A fifth type added to ByteIds without its own branch stops the build
            // here instead of running under a wrong name.
            static_assert(std::is_same_v<T, PlexaAgentId>, "a new identifier type needs a name");
            return "PlexaAgentId";
        }
    }
};
TYPED_TEST_SUITE(ByteIdTest, ByteIds, ByteIdName);

TYPED_TEST(ByteIdTest, HoldsOneByteBuiltOnlyExplicitly) {
    using Id = TypeParam;
    // The attribute log carries these identifiers as single bytes, so neither padding nor a second
    // member may creep in.
    static_assert(sizeof(Id) == 1);
    static_assert(std::is_trivially_copyable_v<Id>);
    static_assert(!std::is_convertible_v<std::uint8_t, Id>, "a byte is no identifier implicitly");
    EXPECT_EQ(Id().value, 0);
    EXPECT_EQ(Id(0x42).value, 0x42);
    // The upper bound of some identifiers is a contract checked elsewhere,
    // not by the value itself.
    EXPECT_EQ(Id(0xff).value, 0xff);
    // Both operators are tried on unequal values, since != could be defined apart from == and
    // disagree with it.
    EXPECT_TRUE(Id(7) == Id(7));
    EXPECT_FALSE(Id(7) == Id(8));
    EXPECT_TRUE(Id(7) != Id(8));
}

// The bound is a constant next to the value, not a limit of the constructor: SmbusId(0xff) is
// built without complaint in the test above although maxValue is 0x7f.
static_assert(PlexaAccelId::maxValue == 0x7f && SmbusId::maxValue == 0x7f);
// Identifiers of different kinds do not mix.
static_assert(!std::is_convertible_v<PlexaAccelId, SmbusId>);
// Stronger than the line before: is_constructible also covers explicit conversion, so even
// SmbusId(PlexaAccelId(1)) must not compile.
static_assert(!std::is_constructible_v<SmbusId, PlexaAccelId>);

// --- enumerations ---------------------------------------------------------

template <class E>
struct EnumCase;

// Each specialisation gives the typed tests the same three things: the type's name, the checked
// conversion from a number, and the table of enumerators. An enumeration listed in SmbusEnums
// without a specialisation does not compile.
template <>
struct EnumCase<SmbusAddrSize> {
    static constexpr char const* typeName = "SmbusAddrSize";
    static SmbusAddrSize instance(unsigned v) { return SmbusAddrSizeInstance(v); }
    // The tests lean on this table's shape: it may not be empty, its first name must start with a
    // lower-case letter, and no entry may have the number 7, which stands for an unknown value
    // below.
    static inline std::vector<std::pair<char const*, unsigned>> const names = {
        {"none", 0}, {"oneByte", 1}, {"twoBytes", 2}};
};
template <>
struct EnumCase<SmbusDelay> {
    static constexpr char const* typeName = "SmbusDelay";
    static SmbusDelay instance(unsigned v) { return SmbusDelayInstance(v); }
    // The number is the delay in microseconds, not a running index, so delay1ms is 1000 and the
    // numbers between the entries are invalid.
    static inline std::vector<std::pair<char const*, unsigned>> const names = {
        {"delay0us", 0}, {"delay10us", 10}, {"delay50us", 50}, {"delay100us", 100},
        {"delay1ms", 1000}};
};
template <>
struct EnumCase<SmbusTimeout> {
    static constexpr char const* typeName = "SmbusTimeout";
    static SmbusTimeout instance(unsigned v) { return SmbusTimeoutInstance(v); }
    // Here the number counts milliseconds: timeout1s is 1000, the same number that means one
    // millisecond in SmbusDelay.
    static inline std::vector<std::pair<char const*, unsigned>> const names = {
        {"timeout25ms", 25}, {"timeout35ms", 35}, {"timeout100ms", 100}, {"timeout1s", 1000}};
};

template <class E>
class SmbusEnumTest : public ::testing::Test {
protected:
    using Case = EnumCase<E>;
    // The null pointer is never a place to store a result; its type alone selects the strepToValue
    // overload for E.
    static E read(std::string const& text) {
        Kel::String8 s(text);
        return Kel::strepToValue(s, static_cast<E*>(nullptr));
    }
};
using SmbusEnums = ::testing::Types<SmbusAddrSize, SmbusDelay, SmbusTimeout>;
// Cases are named by the enumeration.
struct SmbusEnumName {
    template <class E> static std::string GetName(int) { return EnumCase<E>::typeName; }
};
TYPED_TEST_SUITE(SmbusEnumTest, SmbusEnums, SmbusEnumName);

static_assert(sizeof(SmbusAddrSize) == 4 && sizeof(SmbusDelay) == 4 && sizeof(SmbusTimeout) == 4);

TYPED_TEST(SmbusEnumTest, EveryEnumeratorConvertsBothWays) {
    using E = TypeParam;
    // For twoBytes the trace is: 2 becomes the enumerator, its text is twoBytes, its string
    // representation is the same word in single quotes, and both the quoted and the bare form read
    // back to the enumerator.
    for (auto const& [name, number] : TestFixture::Case::names) {
        SCOPED_TRACE(name);
        E e = TestFixture::Case::instance(number);
        EXPECT_EQ(static_cast<unsigned>(e), number);
        EXPECT_EQ(stringValue(e), name);
        EXPECT_EQ(valueToStrep(e), std::string("'") + name + "'");
        EXPECT_EQ(this->read(valueToStrep(e).str()), e);
        EXPECT_EQ(this->read(name), e) << "a bare word reads too";
    }
}

TYPED_TEST(SmbusEnumTest, NumberThatIsNoEnumeratorIsARangeError) {
    // The valid numbers come from the names table, so an enumerator added to the type but not to
    // the table shows up as a missing exception in the sweep below.
    std::set<unsigned> valid;
    for (auto const& n : TestFixture::Case::names) valid.insert(n.second);
    auto check = [&](unsigned v) {
        SCOPED_TRACE(v);
        if (valid.count(v)) {
            EXPECT_NO_THROW(TestFixture::Case::instance(v));
        } else {
            // The message must be exactly the type's name, with neither the rejected number nor
            // other text in it.
            EXPECT_THAT([&] { TestFixture::Case::instance(v); },
                        ThrowsMessage<Kel::RangeException>(StrEq(TestFixture::Case::typeName)));
        }
    };
    // The sweep runs past 1000, the largest number in the tables, and so covers the gaps between
    // enumerators as well. For SmbusDelay, 10 passes while 9 and 11 throw.
    for (unsigned v = 0; v <= 1024; ++v) check(v);
    // The largest 32-bit number would slip through if the conversion compared signed values or
    // checked just an upper bound after narrowing.
    check(0xffffffffu);
}

TYPED_TEST(SmbusEnumTest, TextOfAValueThatIsNoEnumerator) {
    using E = TypeParam;
    std::string type = TestFixture::Case::typeName;
    // Turning an unknown value into text does not throw: 7 as a SmbusDelay gives SmbusDelay(7).
    // The log can deliver such values, so printing them has to work.
    EXPECT_EQ(stringValue(static_cast<E>(7)), type + "(7)");
    EXPECT_EQ(valueToStrep(static_cast<E>(7)), "'" + type + "(7)'");
    // ...which does not read back.
    EXPECT_THAT([&] { this->read(valueToStrep(static_cast<E>(7)).str()); },
                ThrowsMessage<Kel::RangeException>(StrEq(type)));
}

TYPED_TEST(SmbusEnumTest, ReadingRefusesWhatIsNoName) {
    std::string first = TestFixture::Case::names.front().first;
    std::string capitalised = first;
    // Shifts one letter from lower to upper case, none becoming None. This is right only for a
    // first letter from a to z.
    capitalised[0] = static_cast<char>(capitalised[0] - 'a' + 'A');
    // The digits belong to a valid enumerator, such as 0 for none, yet reading accepts names and
    // not numbers.
    std::string number = std::to_string(TestFixture::Case::names.front().second);
    // For SmbusAddrSize the four texts are None, 0, a quoted nonex and a quoted empty string:
    // wrong case, a number, a name with a tail, and no name. A match on a mere prefix would let
    // the third one through.
    for (std::string const& text : {capitalised, number, "'" + first + "x'", std::string("''")}) {
        SCOPED_TRACE(text);
        EXPECT_THAT([&] { this->read(text); },
                    ThrowsMessage<Kel::RangeException>(StrEq(TestFixture::Case::typeName)));
    }
    // Not a string at all: the string reader's own error.
    EXPECT_THROW(this->read("'" + first), Kel::RangeException);
}

// Reading from a sequence takes the iterator by reference and leaves it just behind the value, so
// that a reader of a larger structure can go on from there. Leading blanks are skipped, before the
// quoted word as well as before the bare one.
TEST(SmbusEnumReadTest, SequenceStopsAfterTheValue) {
    Kel::String8 text("  'twoBytes', oneByte)");
    Kel::StrepIter it = text.begin();
    Kel::StrepIter const end = text.end();
    EXPECT_EQ(sequenceToValue(it, end, static_cast<SmbusAddrSize*>(nullptr)),
              SmbusAddrSize::twoBytes);
    // The separator is left to the caller, who has to step over it before reading the next value.
    EXPECT_EQ(*it, ',');
    ++it;
    EXPECT_EQ(sequenceToValue(it, end, static_cast<SmbusAddrSize*>(nullptr)),
              SmbusAddrSize::oneByte);
    EXPECT_EQ(*it, ')');
}

} // namespace
