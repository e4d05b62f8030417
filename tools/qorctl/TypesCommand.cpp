// qorctl types: the catalogue recorded at load time, as a table or as JSON.
#include "Cli"
#include "Json"
#include "Text"

#include <Kel/Type>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace Qorctl {

namespace {

// Zero-padded to eight digits, so the two flag words of every row have the same width: 26 gives
// "0x0000001a". The ten characters and the terminating null fit the buffer for any 32-bit value.
std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// Without padding, for the introspection value: 26 gives "0x1a" and 0 gives "0x0".
std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

// --- table ----------------------------------------------------------------

constexpr std::size_t columns = 7;
using Row = std::array<std::string, columns>;
// In the order in which printTable fills a Row; a column added, removed or moved here has to
// change there too, and may shift idColumn.
constexpr std::array<char const*, columns> header{"TYPE",   "ATTRIBUTE",     "ID",        "FLAGS0",
                                                  "FLAGS1", "INTROSPECTION", "VALUE-TYPE"};
constexpr std::size_t idColumn = 2; // numbers are right-aligned

// Works in two passes, since a column's width is known only when all rows have been collected. A
// type contributes one row per attribute, so one without attributes does not show up here, though
// printJson lists it.
void printTable(std::ostream& os, Kel::CatalogueRecorder const& cat) {
    std::vector<Row> rows;
    // The titles go in as an ordinary first row, so they count towards the widths and are padded
    // like the data.
    rows.push_back({});
    for (std::size_t i = 0; i < columns; ++i)
        rows.back()[i] = header[i];
    for (Kel::CatalogueType const& t : cat.types()) {
        for (Kel::CatalogueEntry const& a : t.attributes) {
            rows.push_back({t.fullName.str(), a.name.str(), std::to_string(a.id),
                            hex32(a.flags.word0), hex32(a.flags.word1), hex(a.introspection),
                            a.valueTypeName().str()});
        }
    }
    // Starts at zero and takes the longest cell of each column, in bytes.
    std::array<std::size_t, columns> width{};
    for (Row const& r : rows) {
        for (std::size_t i = 0; i < columns; ++i)
            width[i] = std::max(width[i], r[i].size());
    }
    std::string line;
    for (Row const& r : rows) {
        line.clear();
        for (std::size_t i = 0; i < columns; ++i) {
            if (i)
                line += "  ";
            // Cannot underflow, because width[i] is the maximum over these same rows. With ids 7
            // and 1234 the ID column is four wide, and 7 gets three blanks in front.
            std::string pad(width[i] - r[i].size(), ' ');
            if (i == idColumn) {
                line += pad + r[i];
            } else if (i + 1 < columns) {
                line += r[i] + pad;
            } else {
                line += r[i]; // no trailing blanks
            }
        }
        os << line << '\n';
    }
}

// --- JSON -----------------------------------------------------------------

void appendArgs(std::string& out, std::vector<Kel::String8> const& names,
                std::vector<Kel::String8> const& types) {
    // Pairs the two lists by position, with names deciding the length. If types is shorter, the
    // arguments left over get an empty type: names a, b with the single type T give T for a and ""
    // for b.
    out += '[';
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i)
            out += ", ";
        out += "{\"name\": ";
        appendJsonString(out, names[i].view());
        out += ", \"type\": ";
        appendJsonString(out, i < types.size() ? types[i].view() : std::string_view());
        out += '}';
    }
    out += ']';
}

// The order of the tests decides: a type flagged as both enum and entity is reported as "enum".
// One without type information ends up as "other", as does one that is not a value.
char const* kindOf(Kel::CatalogueType const& t) {
    if (t.isEnum)
        return "enum";
    if (t.isEntity)
        return "entity";
    return t.type && t.type->isValue() ? "value" : "other";
}

// Collects the whole document in a string and writes it once. Separators go in front of each
// element, which needs a flag for the first one but no look ahead for the last.
void printJson(std::ostream& os, Kel::CatalogueRecorder const& cat) {
    std::string out = "[";
    bool firstType = true;
    for (Kel::CatalogueType const& t : cat.types()) {
        out += firstType ? "\n" : ",\n";
        firstType = false;
        out += "  {\n    \"name\": ";
        appendJsonString(out, t.fullName.view());
        out += ",\n    \"base\": ";
        // A type without a base gets a JSON null rather than an empty string, so a reader can tell
        // the two apart.
        if (t.base) {
            appendJsonString(out, t.baseName().view());
        } else {
            out += "null";
        }
        out += ",\n    \"size\": " + std::to_string(t.size);
        out += ",\n    \"kind\": ";
        appendJsonString(out, kindOf(t));
        out += ",\n    \"constructorArgs\": ";
        appendArgs(out, t.ctorArgNames, t.ctorArgTypes);
        out += ",\n    \"attributes\": [";
        bool firstAttr = true;
        for (Kel::CatalogueEntry const& a : t.attributes) {
            out += firstAttr ? "\n" : ",\n";
            firstAttr = false;
            out += "      {\"name\": ";
            appendJsonString(out, a.name.view());
            out += ", \"id\": " + std::to_string(a.id);
            // JSON has no hexadecimal numbers, so the flag words and the introspection value are
            // decimal here, unlike in the table.
            out += ", \"flags\": [" + std::to_string(a.flags.word0) + ", " +
                   std::to_string(a.flags.word1) + "]";
            out += ", \"introspection\": " + std::to_string(a.introspection);
            out += ", \"valueType\": ";
            appendJsonString(out, a.valueTypeName().view());
            // The key type and the member constructor's arguments are left out for an attribute
            // that is not a collection; a reader has to test for the keys.
            if (a.collection) {
                out += ", \"keyType\": ";
                appendJsonString(out, a.keyTypeName().view());
                out += ", \"memberConstructorArgs\": ";
                appendArgs(out, a.ctorArgNames, a.ctorArgTypes);
            }
            out += '}';
        }
        // firstAttr is still set if there were no attributes, and the list then closes on the same
        // line as "[]".
        out += firstAttr ? "]\n  }" : "\n    ]\n  }";
    }
    out += firstType ? "]\n" : "\n]\n";
    os << out;
}

} // namespace

// A missing catalogue and an empty one are both failures with a message on the error stream, so no
// empty table or list reaches the output.
int runTypes(Invocation const& inv) {
    Kel::CatalogueRecorder const* cat = Kel::recordedCatalogue();
    if (!cat) {
        char const* env = std::getenv("KEL_INTROSPECTION");
        inv.err << "qorctl: no catalogue was recorded at load time";
        if (env)
            inv.err << " (KEL_INTROSPECTION=" << quote(env) << " turns the recorder off)";
        inv.err << "\n";
        return exitFailure;
    }
    if (cat->types().empty()) {
        inv.err << "qorctl: the recorded catalogue holds no types\n";
        return exitFailure;
    }
    if (inv.has("--json")) {
        printJson(inv.out, *cat);
    } else {
        printTable(inv.out, *cat);
    }
    return exitOk;
}

} // namespace Qorctl
