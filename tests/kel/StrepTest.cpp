// Kel/Strep: text forms of values, read back exactly; refused input.
#include <Kel/Strep>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

// The null pointer only carries the type that selects the overload; there is no object behind it.
// The whole text has to be used up: anything left after the value is refused as junk, as
// RefusedInput shows.
template <class T> T parse(Kel::String8 const& text) {
    return Kel::strepToValue(text, static_cast<T*>(nullptr));
}

template <class T> T roundTrip(T const& v) { return parse<T>(Kel::valueToStrep(v)); }

TEST(Strep, IntegersRoundTrip) {
    for (bool v : {false, true})
        EXPECT_EQ(roundTrip(v), v);
    for (unsigned v : {0u, 1u, 123456789u, std::numeric_limits<unsigned>::max()}) {
        EXPECT_EQ(roundTrip(v), v);
    }
    // The smallest int is the hard case: its magnitude, 2147483648, does not fit in an int, so the
    // digits cannot simply be read as an int and then negated.
    for (int v : {std::numeric_limits<int>::min(), -1, 0, 7, std::numeric_limits<int>::max()}) {
        EXPECT_EQ(roundTrip(v), v);
    }
    for (unsigned long long v : {0ull, std::numeric_limits<unsigned long long>::max()}) {
        EXPECT_EQ(roundTrip(v), v);
    }
    for (long long v :
         {std::numeric_limits<long long>::min(), -1ll, std::numeric_limits<long long>::max()}) {
        EXPECT_EQ(roundTrip(v), v);
    }
}

TEST(Strep, DoublesRoundTripBitForBit) {
    using L = std::numeric_limits<double>;
    // Besides ordinary fractions, this covers both zeros, the largest finite value, the smallest
    // normal value, subnormals below it and the infinities.
    std::vector<double> const values{0.0,
                                     -0.0,
                                     0.1,
                                     -0.1,
                                     1.0 / 3,
                                     3.0,
                                     1e300,
                                     -1e300,
                                     1e-300,
                                     L::max(),
                                     L::min(),
                                     L::min() / 2,
                                     L::denorm_min(),
                                     -L::denorm_min(),
                                     L::infinity(),
                                     -L::infinity(),
                                     123456789012345678.0};
    for (double v : values) {
        Kel::String8 text = Kel::valueToStrep(v);
        SCOPED_TRACE(text.str());
        double back = parse<double>(text);
        // Compares the bytes because == treats -0.0 and 0.0 as equal and would miss a lost sign.
        EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << back;
    }
    // NaN is kept out of the table: only its being a NaN is checked, not its exact bits.
    EXPECT_TRUE(std::isnan(roundTrip(L::quiet_NaN())));
    // Reads the sign from fixed text, so a fault in the reader cannot be hidden by a matching one
    // in the writer.
    EXPECT_TRUE(std::signbit(parse<double>("-0.0")));
}

TEST(Strep, WrittenForms) {
    struct Case {
        Kel::String8 written;
        char const* expected;
    };
    // The expected literals carry a second layer of C++ escaping: "'it\\'s'" stands for the text
    // 'it\'s'. Whole doubles keep a ".0", double quotes stay as they are inside single quotes, and
    // control bytes without a short escape become \x and two lowercase hex digits. The string with
    // the control bytes gives its length, 7, because a NUL inside it would otherwise end it early.
    Case const cases[] = {
        {Kel::valueToStrep(true), "true"},
        {Kel::valueToStrep(false), "false"},
        {Kel::valueToStrep(-42), "-42"},
        {Kel::valueToStrep(4294967295u), "4294967295"},
        {Kel::valueToStrep(3.0), "3.0"},
        {Kel::valueToStrep(-0.0), "-0.0"},
        {Kel::valueToStrep(0.5), "0.5"},
        {Kel::valueToStrep(std::numeric_limits<double>::infinity()), "inf"},
        {Kel::valueToStrep(-std::numeric_limits<double>::infinity()), "-inf"},
        {Kel::valueToStrep(std::numeric_limits<double>::quiet_NaN()), "nan"},
        {Kel::valueToStrep(Kel::String8("")), "''"},
        {Kel::valueToStrep(Kel::String8("it's")), "'it\\'s'"},
        {Kel::valueToStrep(Kel::String8("a\\b")), "'a\\\\b'"},
        {Kel::valueToStrep(Kel::String8("say \"hi\"")), "'say \"hi\"'"},
        {Kel::valueToStrep(Kel::String8(std::string("\n\r\t\0\x01\x1f\x7f", 7))),
         "'\\n\\r\\t\\0\\x01\\x1f\\x7f'"},
        {Kel::valueToStrep(Kel::Name("chip0")), "'chip0'"},
        {Kel::valueToStrep("c"), "'c'"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.written.str(), c.expected);
}

TEST(Strep, StringsRoundTrip) {
    // The literal "\\x41" is a backslash followed by x41, and has to come back as those four
    // characters, not as the letter A. The text with a NUL needs its length of 10 to keep what
    // follows the NUL.
    std::vector<std::string> values{"",
                                    "plain",
                                    "'",
                                    "\"",
                                    "it's \"quoted\"",
                                    "back\\slash\\",
                                    "\\x41 is not an escape here",
                                    "tab\tnew\nline\rcr",
                                    std::string("nul\0inside", 10),
                                    "\x01\x02\x1b\x1f\x7f",
                                    "\x80\xfe\xff high bytes",
                                    "(a, [b] {c})"};
    std::string every;
    // The counter is an int because an 8-bit one would wrap before reaching 256 and the loop would
    // not end.
    for (int c = 0; c < 256; ++c)
        every += static_cast<char>(c);
    values.push_back(every);
    for (auto const& v : values) {
        // Traces the escaped form, which keeps control bytes readable in a failure message.
        SCOPED_TRACE(Kel::valueToStrep(Kel::String8(v)).str());
        EXPECT_EQ(roundTrip(Kel::String8(v)).str(), v);
        EXPECT_EQ(roundTrip(Kel::Name(v)), Kel::Name(v));
    }
}

TEST(Strep, ReadsOtherAcceptedForms) {
    // The hex prefix and the hex digits are accepted in either case; 0x1F is 16 + 15 = 31.
    EXPECT_EQ(parse<unsigned>("0x1F"), 31u);
    EXPECT_EQ(parse<unsigned>("0XfF"), 255u);
    EXPECT_EQ(parse<unsigned>("0xffffffff"), 4294967295u);
    // Leading white space is skipped, whereas trailing white space is refused in RefusedInput.
    EXPECT_EQ(parse<unsigned>("  7"), 7u);
    // The sign goes before the prefix; a sign after it, as in 0x-5, is refused.
    EXPECT_EQ(parse<int>("-0x10"), -16);
    // A plus sign is accepted for int but refused for unsigned, where "+1" is among the refused
    // texts.
    EXPECT_EQ(parse<int>("+5"), 5);
    EXPECT_EQ(parse<int>("-2147483648"), std::numeric_limits<int>::min());
    EXPECT_EQ(parse<double>("1e-9"), 1e-9);
    EXPECT_EQ(parse<double>("+inf"), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(parse<double>("-nan")));
    // A string may come without quotes as long as it is a bare word; here the hyphen, the dot and
    // the digit belong to the word.
    EXPECT_EQ(parse<Kel::String8>("bare-word.1").str(), "bare-word.1");
    // Without the C++ escaping the input is "dq \' \" \x41" in double quotes: either quote may be
    // escaped whatever the enclosing one is, and \x41 gives A.
    EXPECT_EQ(parse<Kel::String8>("\"dq \\' \\\" \\x41\"").str(), "dq ' \" A");
    EXPECT_EQ(parse<Kel::Name>("  chip0"), Kel::Name("chip0"));
}

// Every refused text gives a Kel::RangeException (never another exception,
// never a crash), with the message shown where it is given.
TEST(Strep, RefusedInput) {
    using Parser = std::function<void(Kel::String8 const&)>;
    // The readers throw the value away, since only the exception matters here.
    Parser const asBool = [](auto const& t) { parse<bool>(t); };
    Parser const asUnsigned = [](auto const& t) { parse<unsigned>(t); };
    Parser const asInt = [](auto const& t) { parse<int>(t); };
    Parser const asU64 = [](auto const& t) { parse<unsigned long long>(t); };
    Parser const asI64 = [](auto const& t) { parse<long long>(t); };
    // Reads through sequenceToValue, which does not look at what follows the value, so 256 is
    // refused for its range alone.
    Parser const asByte = [](auto const& t) {
        Kel::StrepIter it = t.begin();
        Kel::sequenceToValue(it, t.end(), static_cast<unsigned char*>(nullptr));
    };
    Parser const asDouble = [](auto const& t) { parse<double>(t); };
    Parser const asString = [](auto const& t) { parse<Kel::String8>(t); };
    Parser const asName = [](auto const& t) { parse<Kel::Name>(t); };
    struct Case {
        char const* type;
        // Refers to one of the named readers above, which therefore have to outlive the table.
        Parser const& parser;
        std::string text;
        char const* message; // nullptr: any message
    };
    // Columns count from 0 and include leading blanks. A bad number or an unterminated string is
    // reported where it starts, a bad escape at its backslash, and junk at the first character
    // after the value: in 'a'b the value takes columns 0 to 2, so the junk is at 3. A text of
    // three blanks is reported at column 3, its end. The numeric limits are tried one step outside
    // the range, such as 4294967296 for unsigned and -2147483649 for int.
    Case const cases[] = {
        {"string", asString, "'abc", "unterminated string at column 0 deserializing 'abc"},
        {"string", asString, "  'a\\", "unterminated string at column 2 deserializing   'a\\"},
        {"string", asString, "'\\q'", "unknown escape at column 1 deserializing '\\q'"},
        {"string", asString, "'ab\\x4'", "bad \\x escape at column 3 deserializing 'ab\\x4'"},
        {"string", asString, "'\\xZ1'", "bad \\x escape at column 1 deserializing '\\xZ1'"},
        {"string", asString, "'\\x", "bad \\x escape at column 1 deserializing '\\x"},
        {"string", asString, "", "expected a string at column 0 deserializing "},
        {"string", asString, "   ", "expected a string at column 3 deserializing    "},
        {"string", asString, ",", "expected a string at column 0 deserializing ,"},
        {"string", asString, "'a'b", "junk at column 3 deserializing 'a'b"},
        {"string", asString, "a,b", "junk at column 1 deserializing a,b"},
        {"string", asString, "ab ", "junk at column 2 deserializing ab "},
        {"string", asString, std::string("ab\x01", 3), "junk at column 2 deserializing ab\x01"},
        {"name", asName, "'x", "unterminated string at column 0 deserializing 'x"},
        {"name", asName, "", nullptr},
        {"unsigned", asUnsigned, "4294967296",
         "4294967296 out of range for unsigned int at column 0 deserializing 4294967296"},
        {"unsigned", asUnsigned, "0x100000000", nullptr},
        {"unsigned", asUnsigned, "-1", "expected an unsigned number at column 0 deserializing -1"},
        {"unsigned", asUnsigned, "+1", nullptr},
        {"unsigned", asUnsigned, "", "expected a number at column 0 deserializing "},
        {"unsigned", asUnsigned, "0x", "malformed number at column 0 deserializing 0x"},
        {"unsigned", asUnsigned, "0xg", nullptr},
        {"unsigned", asUnsigned, "12a", nullptr},
        {"unsigned", asUnsigned, "1.5", nullptr},
        {"unsigned", asUnsigned, "12 3", "junk at column 2 deserializing 12 3"},
        {"unsigned", asUnsigned, "7 ", "junk at column 1 deserializing 7 "},
        {"unsigned", asUnsigned, " 7,", "junk at column 2 deserializing  7,"},
        {"unsigned", asUnsigned, "0x-5", "malformed number at column 0 deserializing 0x-5"},
        {"u64", asU64, "0x-5", "malformed number at column 0 deserializing 0x-5"},
        {"u64", asU64, "0x+5", nullptr},
        {"u64", asU64, "18446744073709551616", nullptr},
        {"u64", asU64, "99999999999999999999999", nullptr},
        {"byte", asByte, "256", "256 out of range for a byte at column 0 deserializing 256"},
        {"int", asInt, "2147483648", nullptr},
        {"int", asInt, "-2147483649", nullptr},
        {"int", asInt, "-", "malformed number at column 0 deserializing -"},
        {"int", asInt, "--5", nullptr},
        {"i64", asI64, "-+5", "malformed number at column 0 deserializing -+5"},
        {"i64", asI64, "0x-1", nullptr},
        {"i64", asI64, "9223372036854775808", nullptr},
        {"i64", asI64, "-9223372036854775809", nullptr},
        {"double", asDouble, "", "expected a number at column 0 deserializing "},
        {"double", asDouble, "0x", "malformed number at column 0 deserializing 0x"},
        {"double", asDouble, "0x1p3", nullptr},
        {"double", asDouble, "1e", nullptr},
        {"double", asDouble, "1.5.2", nullptr},
        {"double", asDouble, ".", nullptr},
        {"double", asDouble, "infinity", nullptr},
        {"double", asDouble, "NaN", nullptr},
        {"double", asDouble, "1.5)", "junk at column 3 deserializing 1.5)"},
        {"bool", asBool, "", "expected true or false at column 0 deserializing "},
        {"bool", asBool, "yes", nullptr},
        {"bool", asBool, "TRUE", nullptr},
        {"bool", asBool, "0x", nullptr},
        {"bool", asBool, "true1", "junk at column 4 deserializing true1"},
    };
    for (auto const& c : cases) {
        // The angle brackets make leading and trailing blanks visible in the trace.
        SCOPED_TRACE(std::string(c.type) + " <" + c.text + ">");
        // Stays in place if the parser accepts the text, so both branches below then fail.
        std::string got = "no exception";
        try {
            c.parser(Kel::String8(c.text));
        } catch (Kel::RangeException const& e) {
            got = e.message().str();
        } catch (std::exception const& e) {
            // The prefix marks an exception of the wrong type, so that it cannot pass for a
            // refusal even where any message is allowed.
            got = std::string("other exception: ") + e.what();
        }
        if (c.message) {
            EXPECT_EQ(got, c.message);
        } else {
            // Without a given message, the text must have been refused, and by a RangeException.
            EXPECT_NE(got, "no exception");
            EXPECT_EQ(got.find("other exception"), std::string::npos) << got;
        }
    }
}

TEST(Strep, SequenceToValueStopsAfterTheValue) {
    struct Case {
        char const* text;
        std::function<void(Kel::StrepIter&, Kel::StrepIter const&)> read;
        // Where the iterator has to stand afterwards, counted from the start of the text with
        // leading white space included.
        std::ptrdiff_t column;
    };
    // Builds a reader for the type that tag points to. Only the static type of tag matters, which
    // is why the cases pass typed null pointers.
    auto reader = [](auto* tag) {
        return [tag](Kel::StrepIter& it, Kel::StrepIter const& end) {
            Kel::sequenceToValue(it, end, tag);
        };
    };
    // The iterator stops right behind the value and leaves the delimiter unread: " -3 4" ends at
    // 3, after one blank and two characters, and "'a b' rest" ends at 5, past the closing quote. A
    // caller can then check the comma or bracket itself.
    Case const cases[] = {
        {"12,34", reader(static_cast<unsigned*>(nullptr)), 2},
        {"0x1F)", reader(static_cast<unsigned*>(nullptr)), 4},
        {" -3 4", reader(static_cast<int*>(nullptr)), 3},
        {"  true)", reader(static_cast<bool*>(nullptr)), 6},
        {"-1.5e3]", reader(static_cast<double*>(nullptr)), 6},
        {"'a b' rest", reader(static_cast<Kel::String8*>(nullptr)), 5},
        {"word(x)", reader(static_cast<Kel::String8*>(nullptr)), 4},
        {"\tchip0}", reader(static_cast<Kel::Name*>(nullptr)), 6},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        Kel::String8 text(c.text);
        Kel::StrepIter it = text.begin();
        c.read(it, text.end());
        EXPECT_EQ(it.position(), c.column);
    }

    // Values in a row, each after the white space that ends the one before.
    Kel::String8 text("1 2\t3 'four' 5.0");
    Kel::StrepIter it = text.begin();
    Kel::StrepIter const end = text.end();
    // Each call moves the shared iterator, so the reads must follow the order of the text. The
    // first stops at column 1, and the second skips the blank there before reading 2.
    EXPECT_EQ(Kel::sequenceToValue(it, end, static_cast<unsigned*>(nullptr)), 1u);
    EXPECT_EQ(Kel::sequenceToValue(it, end, static_cast<unsigned*>(nullptr)), 2u);
    EXPECT_EQ(Kel::sequenceToValue(it, end, static_cast<int*>(nullptr)), 3);
    EXPECT_EQ(Kel::sequenceToValue(it, end, static_cast<Kel::String8*>(nullptr)).str(), "four");
    EXPECT_EQ(Kel::sequenceToValue(it, end, static_cast<double*>(nullptr)), 5.0);
    // The last value runs up to the end of the text, so nothing is left over, not even white
    // space.
    EXPECT_TRUE(it == end);
}

} // namespace
