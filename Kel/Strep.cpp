/*
 * Converts values to text and back. The valueToStrep writers make text that the sequenceToValue
 * readers accept, with strings quoted and escaped. A reader skips leading space, consumes one
 * value and leaves the iterator just behind it, so values can be read one after another and what
 * follows is the caller's to check. Integers go through parseUnsigned or parseSigned with the
 * limits of the target type, and errors are range exceptions that give the column and the whole
 * text.
 */
#include <Kel/Strep>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace Kel {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Characters a string may have without quotes. Space, quotes, backslash, comma and brackets end
// such a word, so it can stand in a list; bytes from 0x80 up are allowed, which lets UTF-8
// through.
bool isBareChar(char c) {
    if (isSpace(c)) return false;
    switch (c) {
    case '\'':
    case '"':
    case '\\':
    case ',':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
        return false;
    default:
        return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
    }
}

// Gives -1 for anything but a hexadecimal digit. The number parsers also use it to insist on a
// digit before strtoull runs.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The column of it in the original text, and the text, for messages. The
// iterators know their start, so both come from them.
String8 textOf(StrepIter const& at, StrepIter const& end) {
    // position() counts from zero, so subtracting it gives the start of the whole text, not just
    // of the failing value.
    char const* start = at.ptr() - at.position();
    return String8(start, static_cast<std::size_t>(end.ptr() - start));
}

// Reads a token made of the characters a number may contain.
std::string numberToken(StrepIter& it, StrepIter const& end) {
    std::string tok;
    while (!(it == end)) {
        // Takes letters and signs that may not fit, so that 12abc is one malformed token instead
        // of the number 12 followed by junk.
        char c = *it;
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' ||
            c == '_') {
            tok += c;
            ++it;
        } else {
            break;
        }
    }
    return tok;
}

// Reads a decimal or 0x number up to max. Signs are refused, because strtoull would turn -1 into a
// huge value instead of failing.
unsigned long long parseUnsigned(StrepIter& it, StrepIter const& end, unsigned long long max,
                                 char const* type) {
    skipSpace(it, end);
    // Taken after the spaces, so the column in a message points at the number itself.
    StrepIter start = it;
    std::string tok = numberToken(it, end);
    if (tok.empty()) throwParseError("expected a number", start, start, end);
    if (tok[0] == '-' || tok[0] == '+') throwParseError("expected an unsigned number", start, start, end);
    int base = 10;
    char const* digits = tok.c_str();
    // Needs a character after the prefix: a bare 0x stays decimal, strtoull stops at the x, and
    // the token is malformed.
    if (tok.size() > 2 && tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'X')) {
        base = 16;
        digits += 2;
    }
    // strtoull would take a sign (and white space) of its own: "0x-5".
    if (hexDigit(*digits) < 0) throwParseError("malformed number", start, start, end);
    // strtoull sets errno on overflow but does not reset it on success, so an old ERANGE would be
    // taken for a new one.
    errno = 0;
    char* stop = nullptr;
    unsigned long long v = std::strtoull(digits, &stop, base);
    // The whole token has to be used up: for 12a the conversion stops at the a, and the number is
    // refused.
    if (*stop != '\0' || stop == digits) throwParseError("malformed number", start, start, end);
    if (errno == ERANGE || v > max) {
        throwRangeException(format("%s out of range for %s at column %lld deserializing %s",
                                   tok.c_str(), type, static_cast<long long>(start.position()),
                                   textOf(start, end).c_str()));
    }
    return v;
}

// Reads the sign itself and the magnitude as unsigned, since the magnitude of the lowest value
// does not fit the signed type.
long long parseSigned(StrepIter& it, StrepIter const& end, long long min, long long max,
                      char const* type) {
    skipSpace(it, end);
    StrepIter start = it;
    std::string tok = numberToken(it, end);
    if (tok.empty()) throwParseError("expected a number", start, start, end);
    bool neg = tok[0] == '-';
    std::size_t off = (neg || tok[0] == '+') ? 1 : 0;
    int base = 10;
    if (tok.size() > off + 2 && tok[off] == '0' && (tok[off + 1] == 'x' || tok[off + 1] == 'X')) {
        base = 16;
        off += 2;
    }
    char const* digits = tok.c_str() + off;
    // strtoull would take a second sign of its own: "-+5", "0x-5".
    if (hexDigit(*digits) < 0) throwParseError("malformed number", start, start, end);
    errno = 0;
    char* stop = nullptr;
    unsigned long long mag = std::strtoull(digits, &stop, base);
    if (*stop != '\0' || stop == digits) throwParseError("malformed number", start, start, end);
    bool bad = errno == ERANGE;
    long long v = 0;
    if (!bad) {
        if (neg) {
            // The negative side reaches one further than the positive. For int, max is 2147483647,
            // so a magnitude of 2147483648 gives min directly, without a negation that could
            // overflow, and 2147483649 is out of range.
            if (mag > static_cast<unsigned long long>(max) + 1) bad = true;
            else v = mag == static_cast<unsigned long long>(max) + 1 ? min : -static_cast<long long>(mag);
        } else {
            if (mag > static_cast<unsigned long long>(max)) bad = true;
            else v = static_cast<long long>(mag);
        }
    }
    if (bad || v < min || v > max) {
        throwRangeException(format("%s out of range for %s at column %lld deserializing %s",
                                   tok.c_str(), type, static_cast<long long>(start.position()),
                                   textOf(start, end).c_str()));
    }
    return v;
}

} // namespace

void skipSpace(StrepIter& it, StrepIter const& end) {
    while (!(it == end) && isSpace(*it)) ++it;
}

// The column is that of at, which may lie inside the value, as for a bad escape; the text quoted
// is still the whole input.
void throwParseError(char const* what, StrepIter const& at, StrepIter const&, StrepIter const& end) {
    throwRangeException(format("%s at column %lld deserializing %s", what,
                               static_cast<long long>(at.position()), textOf(at, end).c_str()));
}

// For a caller that finds characters left after a complete value; it passes the full text itself.
void throwJunk(StrepIter const& at, String8 const& text) {
    raise(RangeException(format("junk at column %lld deserializing %s",
                                static_cast<long long>(at.position()), text.c_str()),
                         ExceptionIdSet()));
}

// --- writers ---------------------------------------------------------------

String8 valueToStrep(bool v) { return v ? "true" : "false"; }
String8 valueToStrep(unsigned int v) { return format("%u", v); }
String8 valueToStrep(int v) { return format("%d", v); }
String8 valueToStrep(unsigned long long v) { return format("%llu", v); }
String8 valueToStrep(long long v) { return format("%lld", v); }

String8 valueToStrep(double v) {
    // Handled apart because printf's spelling of a NaN may carry a sign or more. The double reader
    // knows these three words.
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // Seventeen significant digits are enough for a double to be read back as the same value,
    // though 0.1 then shows as 0.10000000000000001.
    String8 s = format("%.17g", v);
    // Keep a double recognisable as one: 3 becomes 3.0.
    if (!std::strpbrk(s.c_str(), ".eE")) s += ".0";
    return s;
}

// Always quotes, so that empty strings and strings with spaces or commas survive the way back.
// Bytes from 0x80 up are copied unchanged.
String8 valueToStrep(String8 const& v) {
    std::string out;
    out.reserve(v.size() + 2);
    out += '\'';
    for (char c : v.view()) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                // Room for the backslash, the x, two digits and the closing zero. Byte 1 becomes
                // \x01.
                char buf[5];
                std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
                out += buf;
            } else {
                out += c;
            }
        }
    }
    out += '\'';
    return String8(std::move(out));
}

String8 valueToStrep(Name const& v) { return valueToStrep(v.string()); }
// Without this overload a string literal would convert to bool, which the language prefers to a
// String8 made by constructor, and be written as true.
String8 valueToStrep(char const* v) { return valueToStrep(String8(v)); }

// --- readers ---------------------------------------------------------------

bool sequenceToValue(StrepIter& it, StrepIter const& end, bool*) {
    skipSpace(it, end);
    StrepIter start = it;
    std::string tok;
    while (!(it == end) && std::isalpha(static_cast<unsigned char>(*it))) tok += *it++;
    if (tok == "true") return true;
    if (tok == "false") return false;
    // Puts the iterator back, so a caller that catches the error finds the text unconsumed. The
    // pointer parameter here and in the other readers just selects the overload and is not read.
    it = start;
    throwParseError("expected true or false", start, start, end);
}

unsigned int sequenceToValue(StrepIter& it, StrepIter const& end, unsigned int*) {
    return static_cast<unsigned int>(
        parseUnsigned(it, end, std::numeric_limits<unsigned int>::max(), "unsigned int"));
}

unsigned char sequenceToValue(StrepIter& it, StrepIter const& end, unsigned char*) {
    // The limit is checked before the cast, so 256 throws instead of becoming 0.
    return static_cast<unsigned char>(parseUnsigned(it, end, 0xff, "a byte"));
}

unsigned long long sequenceToValue(StrepIter& it, StrepIter const& end, unsigned long long*) {
    return parseUnsigned(it, end, std::numeric_limits<unsigned long long>::max(),
                         "unsigned long long");
}

int sequenceToValue(StrepIter& it, StrepIter const& end, int*) {
    return static_cast<int>(parseSigned(it, end, std::numeric_limits<int>::min(),
                                        std::numeric_limits<int>::max(), "int"));
}

long long sequenceToValue(StrepIter& it, StrepIter const& end, long long*) {
    return parseSigned(it, end, std::numeric_limits<long long>::min(),
                       std::numeric_limits<long long>::max(), "long long");
}

double sequenceToValue(StrepIter& it, StrepIter const& end, double*) {
    skipSpace(it, end);
    StrepIter start = it;
    std::string tok = numberToken(it, end);
    if (tok.empty()) throwParseError("expected a number", start, start, end);
    if (tok == "inf" || tok == "+inf") return std::numeric_limits<double>::infinity();
    if (tok == "-inf") return -std::numeric_limits<double>::infinity();
    if (tok == "nan" || tok == "-nan" || tok == "+nan") {
        return tok[0] == '-' ? -std::numeric_limits<double>::quiet_NaN()
                             : std::numeric_limits<double>::quiet_NaN();
    }
    // Only the C decimal syntax: strtod would also take hexadecimal floats
    // and words like "infinity", which the writer never produces.
    for (char c : tok) {
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' ||
              c == '+' || c == '-')) {
            throwParseError("malformed number", start, start, end);
        }
    }
    char* stop = nullptr;
    double v = std::strtod(tok.c_str(), &stop);
    if (*stop != '\0' || stop == tok.c_str()) throwParseError("malformed number", start, start, end);
    return v;
}

// Reads a quoted string, with either quote, or a bare word. Quotes may hold nothing, but a bare
// word needs at least one character, as otherwise a missing value would pass for an empty string.
String8 sequenceToValue(StrepIter& it, StrepIter const& end, String8*) {
    skipSpace(it, end);
    StrepIter start = it;
    if (it == end) throwParseError("expected a string", start, start, end);
    std::string out;
    char q = *it;
    if (q == '\'' || q == '"') {
        ++it;
        while (true) {
            if (it == end) throwParseError("unterminated string", start, start, end);
            char c = *it;
            if (c == q) {
                ++it;
                return String8(std::move(out));
            }
            if (c != '\\') {
                out += c;
                ++it;
                continue;
            }
            // Remembers the backslash, so that an error names the column of the escape and not
            // that of the string.
            StrepIter esc = it;
            ++it;
            if (it == end) throwParseError("unterminated string", start, start, end);
            char e = *it;
            ++it;
            switch (e) {
            case '\\': out += '\\'; break;
            case '\'': out += '\''; break;
            case '"': out += '"'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case '0': out += '\0'; break;
            case 'x': {
                // Exactly two digits are needed: \x41 gives A, while \x4 before the closing quote
                // is an error. A missing first digit also rules out the second.
                int hi = it == end ? -1 : hexDigit(*it);
                if (hi >= 0) ++it;
                int lo = (hi < 0 || it == end) ? -1 : hexDigit(*it);
                if (lo < 0) throwParseError("bad \\x escape", esc, start, end);
                ++it;
                out += static_cast<char>(hi * 16 + lo);
                break;
            }
            default:
                throwParseError("unknown escape", esc, start, end);
            }
        }
    }
    while (!(it == end) && isBareChar(*it)) out += *it++;
    if (out.empty()) throwParseError("expected a string", start, start, end);
    return String8(std::move(out));
}

Name sequenceToValue(StrepIter& it, StrepIter const& end, Name*) {
    return Name(sequenceToValue(it, end, static_cast<String8*>(nullptr)));
}

} // namespace Kel
