// qorctl's forms of texts from outside (tools/qorctl/Text): culprits quoted,
// escaped and cut so that nothing reaches the terminal raw, and lists split
// into their elements.
#include "../../tools/qorctl/Text"

#include <CaseNames>

#include <Kel/Exception>
#include <Kel/Strep>
#include <Kel/String>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using Qorctl::quote;
using Qorctl::quoteInFull;

// --- quoting ---------------------------------------------------------------------

struct QuoteCase {
    char const* label;
    // A std::string and not a char pointer, so that a text with a NUL byte inside keeps its full
    // length.
    std::string in;
    std::string out;
};
// Has to share a namespace with QuoteCase, because GoogleTest looks it up through the argument's
// type.
void PrintTo(QuoteCase const& c, std::ostream* os) { *os << c.label; }

class QorctlQuote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QorctlQuote, WritesTheEscapedForm) { EXPECT_EQ(quote(GetParam().in), GetParam().out); }

// What is quoted reads back, with the library's string reader, as the bytes
// it came from.
TEST_P(QorctlQuote, ReadsBackAsTheSameBytes) {
    // Uses quoteInFull because quote cuts a text of more than 200 bytes and appends a note after
    // the closing quote, which could not read back as the input.
    std::string q = quoteInFull(GetParam().in);
    Kel::String8 back;
    // The null pointer carries no data; its type selects the String8 reader.
    ASSERT_NO_THROW(back = Kel::strepToValue(Kel::String8(q), static_cast<Kel::String8*>(nullptr)))
        << q;
    EXPECT_EQ(back.str(), GetParam().in) << q;
}

// No byte a terminal acts on is left: no C0 control, no DEL, no byte that is
// not part of well-formed UTF-8.
TEST_P(QorctlQuote, LeavesNothingATerminalActsOn) {
    std::string q = quote(GetParam().in);
    // Moves on by whole characters: the length found at each step is added at the end, so a
    // continuation byte is never examined as if it began a character.
    for (std::size_t i = 0; i < q.size();) {
        unsigned char c = static_cast<unsigned char>(q[i]);
        ASSERT_FALSE(c < 0x20 || c == 0x7f) << "byte " << int(c) << " at " << i << " of " << q;
        // A length of 0 marks bytes that do not form valid UTF-8. It has to end the test here,
        // since adding 0 to the index would repeat the loop forever.
        std::size_t n = Qorctl::utf8SequenceLength(std::string_view(q).substr(i));
        ASSERT_NE(n, 0u) << "ill-formed UTF-8 at " << i << " of " << q;
        // The C1 controls U+0080 to U+009F are encoded as c2 80 to c2 9f, so a second byte below
        // a0 is rejected. The é in the cases is c3 a9 and passes.
        if (n == 2) {
            EXPECT_GE(static_cast<unsigned char>(q[i + 1]), 0xa0) << "C1 control in " << q;
        }
        i += n;
    }
}

// The limit is 200 bytes of input, before escaping, and the cut never splits a character. In
// CutOnACharacterBoundary the é takes bytes 200 and 201, so only the 199 before it are shown,
// while the note gives the full 202. Literals such as "\xff" "b" are in two parts because b would
// otherwise be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Texts, QorctlQuote,
    ::testing::Values(
        QuoteCase{"Plain", "rngBytes", "'rngBytes'"}, QuoteCase{"Empty", "", "''"},
        QuoteCase{"Path", "/cell0/qorConfig/chip1", "'/cell0/qorConfig/chip1'"},
        QuoteCase{"CursorAndScreenControls", "\r\x1b[2Kfake", "'\\r\\x1b[2Kfake'"},
        QuoteCase{"TrailingNewline", "5\n", "'5\\n'"},
        QuoteCase{"TabAndNul", std::string("a\tb\0c", 5), "'a\\tb\\0c'"},
        QuoteCase{"BellBackspaceDelete", "\a\b\x7f", "'\\x07\\x08\\x7f'"},
        QuoteCase{"QuoteAndBackslash", "it's a \\", "'it\\'s a \\\\'"},
        QuoteCase{"DoubleQuoteStays", "say \"hi\"", "'say \"hi\"'"},
        QuoteCase{"Utf8Stays", "caf\xc3\xa9 \xe2\x82\xac", "'caf\xc3\xa9 \xe2\x82\xac'"},
        QuoteCase{"C1ControlEscaped", "a\xc2\x9b" "2Jb", "'a\\xc2\\x9b2Jb'"},
        QuoteCase{"BidiOverrideEscaped", "x\xe2\x80\xaey", "'x\\xe2\\x80\\xaey'"},
        QuoteCase{"StrayByteEscaped", "a\xff" "b", "'a\\xffb'"},
        QuoteCase{"TruncatedSequenceEscaped", "a\xe2\x82", "'a\\xe2\\x82'"},
        QuoteCase{"AtTheLimitInFull", std::string(200, 'x'), "'" + std::string(200, 'x') + "'"},
        QuoteCase{"OverTheLimitCut", std::string(201, 'x'),
                  "'" + std::string(200, 'x') + "'...[cut: 201 bytes]"},
        QuoteCase{"CutOnACharacterBoundary", std::string(199, 'x') + "\xc3\xa9z",
                  "'" + std::string(199, 'x') + "'...[cut: 202 bytes]"}),
    CaseNames::ByPrintTo());

TEST(QorctlQuoteCut, LongTokenIsShownOnceAndShort) {
    std::string token(128 * 1024, 'a');
    std::string q = quote(token);
    // Two quotes, 200 characters and the 22 of "...[cut: 131072 bytes]" make 224, well under the
    // bound.
    EXPECT_LT(q.size(), 300u);
    EXPECT_TRUE(q.starts_with("'" + std::string(200, 'a') + "'")) << q;
    EXPECT_NE(q.find(std::to_string(token.size()) + " bytes"), std::string::npos) << q;
}

// Library messages name their culprits in single quotes; in double quotes
// those stay readable, and the message still reads back as it was.
TEST(QorctlQuoteMessage, KeepsTheMessagesOwnQuotes) {
    std::string m = "deserializing &'/nope'\r\"x\"";
    std::string q = Qorctl::quoteMessage(m);
    // Inside double quotes the single quotes stay as they are, while the carriage return and the
    // inner double quotes are escaped.
    EXPECT_EQ(q, "\"deserializing &'/nope'\\r\\\"x\\\"\"");
    EXPECT_EQ(Kel::strepToValue(Kel::String8(q), static_cast<Kel::String8*>(nullptr)).str(), m);
    // The limit of 200 bytes applies here as well, with the same note after the closing quote.
    EXPECT_EQ(Qorctl::quoteMessage(std::string(300, 'm')),
              "\"" + std::string(200, 'm') + "\"...[cut: 300 bytes]");
}

// The library's text forms keep bytes 0x80 and above as they are; what a
// terminal could act on among them is escaped, the rest left alone.
TEST(QorctlPrintable, EscapesOnlyWhatATerminalActsOn) {
    using Qorctl::printable;
    // The input already has its quotes, and printable adds none of its own.
    EXPECT_EQ(printable("'chip1'"), "'chip1'");
    // Backslashes are not doubled, unlike in quote; a second escaping would change what the text
    // reads back as.
    EXPECT_EQ(printable("'a\\x1b\\'b'"), "'a\\x1b\\'b'"); // the library's escapes stay
    EXPECT_EQ(printable("'caf\xc3\xa9'"), "'caf\xc3\xa9'");
    EXPECT_EQ(printable("'\xc2\x9b" "2J'"), "'\\xc2\\x9b2J'");
    EXPECT_EQ(printable("'x\xe2\x80\xaey'"), "'x\\xe2\\x80\\xaey'");
    EXPECT_EQ(printable("&'/a\xff'"), "&'/a\\xff'");
    // The escapes added by printable are ones the library's reader understands, so the original
    // bytes come back.
    std::string back = Kel::strepToValue(Kel::String8(printable("'\xc2\x9b\xff'")),
                                         static_cast<Kel::String8*>(nullptr))
                           .str();
    EXPECT_EQ(back, "\xc2\x9b\xff");
}

TEST(QorctlEscaped, EscapesWithoutQuotes) {
    // Without surrounding quotes a single quote needs no escape. A backslash is still doubled, as
    // the next check shows, so it cannot be confused with the start of an escape.
    EXPECT_EQ(Qorctl::escaped("/cell0/it's"), "/cell0/it's");
    EXPECT_EQ(Qorctl::escaped("/a\x1b" "b\\c"), "/a\\x1bb\\\\c");
}

// --- lists ---------------------------------------------------------------------------

struct ListCase {
    char const* label;
    std::string in;
    // The elements as raw text: outer blanks are removed, but quotes and escapes stay for whoever
    // reads the element.
    std::vector<std::string> items;
};
void PrintTo(ListCase const& c, std::ostream* os) { *os << c.label; }

class QorctlSplitList : public ::testing::TestWithParam<ListCase> {};

TEST_P(QorctlSplitList, GivesTheElements) {
    EXPECT_EQ(Qorctl::splitList(GetParam().in), GetParam().items);
}

// A comma separates only outside quotes and inner brackets. Blank content gives no elements, but
// once there is a comma each side counts, even when empty: "[a,]" gives "a" and "".
INSTANTIATE_TEST_SUITE_P(
    Lists, QorctlSplitList,
    ::testing::Values(
        ListCase{"Empty", "[]", {}}, ListCase{"BlanksOnly", " [ \t ] ", {}},
        ListCase{"One", "[chip2]", {"chip2"}},
        ListCase{"TwoWithBlanks", "[ 'chip2' ,  &null ]", {"'chip2'", "&null"}},
        ListCase{"CommaInSingleQuotes", "['a,b', c]", {"'a,b'", "c"}},
        ListCase{"CommaInDoubleQuotes", "[\"a,b\", c]", {"\"a,b\"", "c"}},
        ListCase{"EscapedQuoteInQuotes", "['it\\'s, here', x]", {"'it\\'s, here'", "x"}},
        ListCase{"NestedBrackets", "[[1, 2], (3, 4), {5, 6}]", {"[1, 2]", "(3, 4)", "{5, 6}"}},
        ListCase{"EmptyElements", "[a,,b]", {"a", "", "b"}},
        ListCase{"TrailingComma", "[a,]", {"a", ""}},
        ListCase{"Reference", "['chip2', &'/cell0/vandDesc/vand1']",
                 {"'chip2'", "&'/cell0/vandDesc/vand1'"}}),
    CaseNames::ByPrintTo());

struct BadListCase {
    char const* label;
    std::string in;
    std::string mention;
};
void PrintTo(BadListCase const& c, std::ostream* os) { *os << c.label; }

class QorctlSplitListRefuses : public ::testing::TestWithParam<BadListCase> {};

TEST_P(QorctlSplitListRefuses, WithTheListQuoted) {
    // Written as try and catch because the message has to be examined too. An exception of another
    // type is not caught here and fails the test.
    try {
        Qorctl::splitList(GetParam().in);
        ADD_FAILURE() << "accepted " << GetParam().in;
    } catch (Qorctl::CommandFailure const& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().mention), std::string::npos) << e.what();
    }
}

// Two kinds of refusal: text not enclosed in brackets, and text whose quotes or brackets do not
// match. "[a], [b]" is of the second kind: it begins and ends with a bracket, but the first one
// closes before the end.
INSTANTIATE_TEST_SUITE_P(
    Lists, QorctlSplitListRefuses,
    ::testing::Values(BadListCase{"NoBrackets", "chip2", "expected a list '[...]', got 'chip2'"},
                      BadListCase{"OnlyOpening", "[a, b", "got '[a, b'"},
                      BadListCase{"Nothing", "", "got ''"},
                      BadListCase{"OpenQuote", "['a, b]", "unbalanced"},
                      BadListCase{"ClosedTooEarly", "[a], [b]", "unbalanced"},
                      BadListCase{"UnbalancedInner", "[(a]", "unbalanced"},
                      BadListCase{"ControlBytesQuoted", "\x1b[2K", "got '\\x1b[2K'"}),
    CaseNames::ByPrintTo());

} // namespace
