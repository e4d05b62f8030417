// The JSON string writer of qorctl, and the strict reader the qorctl tests
// use to decide that its output is JSON.
#include "MiniJson"

#include <CaseNames>

#include "../../tools/qorctl/Json"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct EscapeCase {
    char const* label;
    // A std::string rather than a char pointer, so that a case may hold a NUL byte: OtherControls
    // passes the length 3, without which its text would end at the leading NUL and be empty.
    std::string in;
    std::string out; // with the quotes
};

// gtest finds this overload by argument-dependent lookup, so a failing case is reported by its
// label and not by a dump of its bytes.
void PrintTo(EscapeCase const& c, std::ostream* os) { *os << c.label; }

class QorctlJsonString : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(QorctlJsonString, Escapes) { EXPECT_EQ(Qorctl::jsonString(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Cases, QorctlJsonString,
    ::testing::Values(
        EscapeCase{"Plain", "Hardware::Qor::QorConfig", "\"Hardware::Qor::QorConfig\""},
        EscapeCase{"Empty", "", "\"\""},
        EscapeCase{"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        EscapeCase{"ShortEscapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        EscapeCase{"OtherControls", std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        EscapeCase{"DeleteAndSlashStay", "\x7f/", "\"\x7f/\""},
        EscapeCase{"Utf8Stays", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                   "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        EscapeCase{"StrayContinuation", "a\x80z", "\"a\\ufffdz\""},
        EscapeCase{"InvalidLead", "\xff\xfe", "\"\\ufffd\\ufffd\""},
        EscapeCase{"Truncated", "\xe2\x82", "\"\\ufffd\\ufffd\""},
        EscapeCase{"Overlong", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
        EscapeCase{"Surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        EscapeCase{"AboveUnicode", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""}),
    CaseNames::ByPrintTo());

// Whatever the bytes, the result is a JSON string; text that is already
// well-formed UTF-8 reads back unchanged.
TEST(QorctlJsonStringRoundTrip, EveryByteAndPairOfBytes) {
    for (int a = 0; a < 256; ++a) {
        // The value -1 stands for no second byte, so each a is tried alone and then with 256
        // partners: 256 * 257 = 65792 strings in all.
        for (int b = -1; b < 256; ++b) {
            std::string s(1, static_cast<char>(a));
            if (b >= 0)
                s += static_cast<char>(b);
            std::string error;
            auto v = MiniJson::parse(Qorctl::jsonString(s), &error);
            ASSERT_TRUE(v) << a << " " << b << ": " << error;
            ASSERT_EQ(v->kind, MiniJson::Value::Kind::string);
            bool wellFormed = a < 0x80 && b < 0x80;
            if (wellFormed) {
                ASSERT_EQ(v->text, s) << a << " " << b;
            }
        }
    }
    std::string text = "\"quoted\"\n\ttab \xc3\xa9\xf0\x9f\x98\x80 back\\slash";
    auto v = MiniJson::parse(Qorctl::jsonString(text));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->text, text);
}

// The reader must refuse what is not JSON, or the qorctl tests would prove
// nothing.
struct ReaderCase {
    char const* label;
    char const* text;
    bool valid;
};

void PrintTo(ReaderCase const& c, std::ostream* os) { *os << c.label; }

class QorctlTestJsonReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(QorctlTestJsonReader, AcceptsOnlyJson) {
    std::string error;
    // has_value() alone decides; error only serves to explain a mismatch.
    EXPECT_EQ(MiniJson::parse(GetParam().text, &error).has_value(), GetParam().valid)
        << GetParam().text << " " << error;
}

// The surrogate pair d83d de00 stands for one character, 0x10000 + 0x3d * 0x400 + 0x200 = U+1F600,
// and is accepted, whereas its first half alone is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, QorctlTestJsonReader,
    ::testing::Values(
        ReaderCase{"EmptyArray", "[]", true},
        ReaderCase{"Nested", " {\"a\": [1, -0.5e3, true, null]} ", true},
        ReaderCase{"SurrogatePair", "\"\\ud83d\\ude00\"", true}, ReaderCase{"Nothing", "", false},
        ReaderCase{"TrailingCommaInArray", "[1,]", false},
        ReaderCase{"MissingColon", "{\"a\" 1}", false},
        ReaderCase{"TrailingCommaInObject", "{\"a\": 1,}", false},
        ReaderCase{"LeadingZero", "[01]", false}, ReaderCase{"BareDot", "[1.]", false},
        ReaderCase{"RawTab", "\"tab\there\"", false}, ReaderCase{"UnknownEscape", "\"\\x\"", false},
        ReaderCase{"LoneSurrogate", "\"\\ud83d\"", false}, ReaderCase{"BadUtf8", "\"\xff\"", false},
        ReaderCase{"TwoValues", "[1] [2]", false}, ReaderCase{"Unterminated", "[\"open", false},
        ReaderCase{"BadLiteral", "tru", false}),
    CaseNames::ByPrintTo());

} // namespace
