// qorctl run as a program: the catalogue as a table and as JSON, help, and
// the exit statuses of wrong command lines and of a process without a
// recorded catalogue. The commands over a model: ModelCommandsTest.cpp.
#include "MiniJson"
#include "Run"

#include <CaseNames>
#include <HwQorCatalogueTable>

#include <Kel/NboAttrLog>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using QorctlRun::qorctl;

// Pads to eight digits, the form the flag word columns of the table are compared in: 0x220143
// comes out as 0x00220143. The result needs at most 11 bytes with its terminator, so the buffer
// holds any 32-bit value.
std::string hex32(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}
// Without padding, as the introspection column is compared: 2 comes out as 0x2, not 0x00000002.
std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

// A newline at the very end adds no empty last element, so the size is the number of printed
// lines. Empty text gives an empty vector, and a blank line in between stays as an empty string.
std::vector<std::string> lines(std::string const& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

// One line of the table: the first six fields are single words, the value
// type is the rest of the line; each field with the column it starts at.
struct Row {
    // Both vectors grow together in split, so starts[i] is always the column of fields[i], counted
    // from 0.
    std::vector<std::string> fields;
    std::vector<std::size_t> starts;
};
// A line with fewer than seven words gives a shorter Row rather than an error, so callers check
// the size, or use at(), before they index.
Row split(std::string const& line) {
    Row r;
    std::size_t i = 0;
    while (r.fields.size() < 7) {
        i = line.find_first_not_of(' ', i);
        if (i == std::string::npos)
            break;
        // The seventh field runs to the end of the line because a value type can hold blanks:
        // "unsigned int" stays one field. Blanks at the end of the line would be kept in it too.
        std::size_t end = r.fields.size() == 6 ? line.size() : line.find(' ', i);
        if (end == std::string::npos)
            end = line.size();
        r.starts.push_back(i);
        r.fields.push_back(line.substr(i, end - i));
        i = end;
    }
    return r;
}

// An entity type is listed with its own attributes and those every entity inherits, an enum with
// its own alone. An entity with 3 attributes of its own and 2 inherited ones would add 5 lines, an
// enum with 3 would add 3.
std::size_t expectedLines() {
    std::size_t n = 1; // header
    for (auto const& t : HwQorTable::types()) {
        n += t.attrs.size() + (t.isEnum ? 0 : HwQorTable::entityInherited().size());
    }
    return n;
}

class QorctlTypes : public ::testing::Test {
  protected:
    // The program runs once per output form for the whole suite, and the tests only read the two
    // results. They are static because googletest calls this before it constructs the first
    // fixture object.
    static void SetUpTestSuite() {
        table_ = qorctl({"types"});
        json_ = qorctl({"types", "--json"});
    }
    static QorctlRun::Result table_;
    static QorctlRun::Result json_;
};
QorctlRun::Result QorctlTypes::table_;
QorctlRun::Result QorctlTypes::json_;

TEST_F(QorctlTypes, TableHasALineForEveryAttribute) {
    ASSERT_EQ(table_.status, 0) << table_.err;
    EXPECT_EQ(table_.err, "");
    auto ls = lines(table_.out);
    // ls[0] is read next, so empty output has to end the test here.
    ASSERT_FALSE(ls.empty());
    EXPECT_EQ(split(ls[0]).fields.at(0), "TYPE");
    EXPECT_EQ(ls.size(), expectedLines());

    // Keyed by type and attribute name, since different types can have attributes of the same
    // name.
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> rows;
    std::map<std::string, std::vector<std::string>> attrOrder; // per type, as printed
    std::vector<std::string> typeOrder;
    for (std::size_t i = 1; i < ls.size(); ++i) {
        Row r = split(ls[i]);
        ASSERT_EQ(r.fields.size(), 7u) << ls[i];
        // emplace leaves an existing entry alone and returns false in second, which is how a pair
        // printed twice is noticed.
        EXPECT_TRUE(rows.emplace(std::pair(r.fields[0], r.fields[1]), r.fields).second)
            << "twice: " << ls[i];
        // A type is recorded whenever it differs from the one on the line before, not just the
        // first time it is seen. Lines of types A, A, B, A therefore give A, B, A, and the
        // comparison with the table below fails for a type whose lines are not together.
        if (typeOrder.empty() || typeOrder.back() != r.fields[0]) {
            typeOrder.push_back(r.fields[0]);
        }
        attrOrder[r.fields[0]].push_back(r.fields[1]);
    }
    std::vector<std::string> wantOrder;
    for (auto const& t : HwQorTable::types())
        wantOrder.emplace_back(t.name);
    EXPECT_EQ(typeOrder, wantOrder) << "types out of registration order, or not contiguous";

    for (auto const& t : HwQorTable::types()) {
        // The table's attributes come in its order (the inherited ones may be in between).
        std::vector<std::string> printed, want;
        for (auto const& a : t.attrs)
            want.emplace_back(a.name);
        // Only names the table knows are kept, which drops the inherited attributes while keeping
        // the printed order of the rest. A type with no lines gets an empty list from the map and
        // so fails the comparison, unless it has no attributes in the table either.
        for (auto const& n : attrOrder[t.name]) {
            if (std::find(want.begin(), want.end(), n) != want.end())
                printed.push_back(n);
        }
        EXPECT_EQ(printed, want) << t.name;

        for (auto const& a : t.attrs) {
            auto it = rows.find({t.name, a.name});
            ASSERT_NE(it, rows.end()) << "no line for " << t.name << " " << a.name;
            auto const& f = it->second;
            // The expected fields in column order: type, attribute, identifier in decimal, the two
            // flag words padded, the introspection value unpadded, and the value type. This list
            // hides the outer one of the same name, which holds attribute names.
            std::vector<std::string> want = {t.name,
                                             a.name,
                                             std::to_string(a.id),
                                             hex32(a.kind.word0),
                                             hex32(a.kind.word1),
                                             hex(a.kind.introspection),
                                             a.valueType};
            EXPECT_EQ(f, want);
        }
        if (t.isEnum)
            continue;
        // For inherited attributes just the presence of the line and its identifier are compared.
        for (auto const& i : HwQorTable::entityInherited()) {
            auto it = rows.find({t.name, i.name});
            ASSERT_NE(it, rows.end()) << "no line for " << t.name << " " << i.name;
            EXPECT_EQ(it->second[2], std::to_string(i.id));
        }
    }
}

// The expected line is spelled out here instead of being built from HwQorTable, so it does not
// depend on the table or on the hex helpers. Finding no such line is a failure, not a silent pass.
TEST_F(QorctlTypes, RngBytesLine) {
    for (auto const& l : lines(table_.out)) {
        Row r = split(l);
        // The size check comes first because a line with a single word has no fields[1].
        if (r.fields.size() < 2 || r.fields[1] != "rngBytes")
            continue;
        EXPECT_EQ(r.fields,
                  (std::vector<std::string>{"Hardware::Qor::QorConfig", "rngBytes", "262",
                                            "0x00220143", "0x01000400", "0x2", "unsigned int"}));
        return;
    }
    ADD_FAILURE() << "no rngBytes line in\n" << table_.out;
}

TEST_F(QorctlTypes, TableColumnsAreAligned) {
    auto ls = lines(table_.out);
    ASSERT_GT(ls.size(), 1u);
    Row header = split(ls[0]);
    ASSERT_EQ(header.fields.size(), 7u) << ls[0];
    for (auto const& l : ls) {
        Row r = split(l);
        ASSERT_EQ(r.fields.size(), 7u) << l;
        // Column 2, the identifier, is left out because it is aligned on its right edge and its
        // start moves with the number of digits. It is checked below by where it ends: under a
        // heading that ends at column 40, a three-digit identifier starts at 37 and a two-digit
        // one at 38.
        for (std::size_t c : {0u, 1u, 3u, 4u, 5u, 6u}) {
            EXPECT_EQ(r.starts[c], header.starts[c]) << "column " << c << " of: " << l;
        }
        // Identifiers are right-aligned under their heading.
        EXPECT_EQ(r.starts[2] + r.fields[2].size(), header.starts[2] + header.fields[2].size())
            << l;
        // back() needs a line that is not empty, which the check for seven fields above
        // guarantees.
        EXPECT_NE(l.back(), ' ') << "trailing blank: " << l;
    }
}

// Reduces a JSON argument list to name and type pairs that compare directly with the table's. An
// absent list counts as an empty one. A missing name or type becomes "?", so that it shows up as a
// mismatch instead of a null dereference.
std::vector<std::pair<std::string, std::string>> args(MiniJson::Value const* v) {
    std::vector<std::pair<std::string, std::string>> r;
    if (!v)
        return r;
    for (auto const& a : v->items) {
        auto const* n = a.find("name");
        auto const* t = a.find("type");
        r.emplace_back(n ? n->text : "?", t ? t->text : "?");
    }
    return r;
}
// The same shape for the table's own arguments, so both sides compare with ==, order included.
std::vector<std::pair<std::string, std::string>> args(std::vector<HwQorTable::Arg> const& v) {
    std::vector<std::pair<std::string, std::string>> r;
    for (auto const& a : v)
        r.emplace_back(a.name, a.type);
    return r;
}

TEST_F(QorctlTypes, JsonDocumentMatchesTheTable) {
    ASSERT_EQ(json_.status, 0) << json_.err;
    EXPECT_EQ(json_.err, "");
    std::string error;
    auto doc = MiniJson::parse(json_.out, &error);
    ASSERT_TRUE(doc) << error << "\n" << json_.out;
    ASSERT_EQ(doc->kind, MiniJson::Value::Kind::array);
    // The loop below uses one index for the document and the table, so the sizes must agree before
    // it starts. It also means the types are expected in the table's order.
    ASSERT_EQ(doc->items.size(), HwQorTable::types().size());

    for (std::size_t i = 0; i < doc->items.size(); ++i) {
        auto const& t = HwQorTable::types()[i];
        auto const& jt = doc->items[i];
        SCOPED_TRACE(t.name);
        ASSERT_NE(jt.find("name"), nullptr);
        EXPECT_EQ(jt.find("name")->text, t.name);
        ASSERT_NE(jt.find("kind"), nullptr);
        EXPECT_EQ(jt.find("kind")->text, t.isEnum ? "enum" : "entity");
        ASSERT_NE(jt.find("base"), nullptr);
        // For an enum the base member has to be there and be null; leaving it out already fails
        // the check above.
        if (t.isEnum) {
            EXPECT_TRUE(jt.find("base")->isNull());
        } else {
            EXPECT_EQ(jt.find("base")->text, "Kel::Entity");
        }
        ASSERT_NE(jt.find("size"), nullptr);
        auto size = jt.find("size")->integer();
        ASSERT_TRUE(size);
        if (t.isEnum) {
            EXPECT_EQ(*size, 4);
        }
        EXPECT_GT(*size, 0);
        EXPECT_EQ(args(jt.find("constructorArgs")), args(t.ctorArgs));

        auto const* attrs = jt.find("attributes");
        ASSERT_NE(attrs, nullptr);
        // The count takes in the inherited attributes, while the loop below looks up just the
        // type's own ones by name.
        std::size_t inherited = t.isEnum ? 0 : HwQorTable::entityInherited().size();
        EXPECT_EQ(attrs->items.size(), t.attrs.size() + inherited);
        for (auto const& a : t.attrs) {
            SCOPED_TRACE(a.name);
            MiniJson::Value const* ja = nullptr;
            for (auto const& x : attrs->items) {
                if (x.find("name") && x.find("name")->text == a.name)
                    ja = &x;
            }
            ASSERT_NE(ja, nullptr) << "missing";
            ASSERT_NE(ja->find("id"), nullptr);
            EXPECT_EQ(ja->find("id")->integer(), a.id);
            auto const* flags = ja->find("flags");
            ASSERT_NE(flags, nullptr);
            // The flags are an array of exactly two numbers, word0 and then word1; the table
            // prints the same values in hex.
            ASSERT_EQ(flags->items.size(), 2u);
            EXPECT_EQ(flags->items[0].integer(), a.kind.word0);
            EXPECT_EQ(flags->items[1].integer(), a.kind.word1);
            ASSERT_NE(ja->find("introspection"), nullptr);
            EXPECT_EQ(ja->find("introspection")->integer(), a.kind.introspection);
            ASSERT_NE(ja->find("valueType"), nullptr);
            EXPECT_EQ(ja->find("valueType")->text, a.valueType);
            // The two extra members belong to collections. For other attributes they must be
            // absent altogether: a member that is present but null would still be found and fail
            // the check.
            if (a.kind.collection) {
                ASSERT_NE(ja->find("keyType"), nullptr);
                EXPECT_EQ(ja->find("keyType")->text, HwQorTable::collectionKeyType);
                ASSERT_NE(ja->find("memberConstructorArgs"), nullptr);
                EXPECT_EQ(args(ja->find("memberConstructorArgs")), args(a.memberArgs));
            } else {
                EXPECT_EQ(ja->find("keyType"), nullptr);
                EXPECT_EQ(ja->find("memberConstructorArgs"), nullptr);
            }
        }
    }
}

// Both forms list the same attributes in the same order.
TEST_F(QorctlTypes, JsonAndTableAgree) {
    auto doc = MiniJson::parse(json_.out);
    ASSERT_TRUE(doc);
    // Each attribute becomes one string of type, name and identifier, so a single comparison
    // covers content and order. Unlike the checks against HwQorTable, this one also covers where
    // the inherited attributes stand.
    std::vector<std::string> fromJson, fromTable;
    for (auto const& t : doc->items) {
        for (auto const& a : t.find("attributes")->items) {
            fromJson.push_back(t.find("name")->text + " " + a.find("name")->text + " " +
                               a.find("id")->text);
        }
    }
    auto ls = lines(table_.out);
    // Starts at 1 to skip the heading, which has no counterpart in the JSON.
    for (std::size_t i = 1; i < ls.size(); ++i) {
        Row r = split(ls[i]);
        fromTable.push_back(r.fields[0] + " " + r.fields[1] + " " + r.fields[2]);
    }
    EXPECT_EQ(fromJson, fromTable);
}

// --- help -------------------------------------------------------------------------

struct HelpCase {
    char const* label;
    std::vector<std::string> args;
    // Pieces of text that must each occur somewhere on stdout; their order is not checked.
    std::vector<std::string> mentions;
};

// googletest finds this by argument-dependent lookup and prints the label for a parameter, where
// it would otherwise dump the bytes of the struct.
void PrintTo(HelpCase const& c, std::ostream* os) { *os << c.label; }

class QorctlHelp : public ::testing::TestWithParam<HelpCase> {};

TEST_P(QorctlHelp, PrintsUsageAndSucceeds) {
    auto r = qorctl(GetParam().args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (auto const& m : GetParam().mentions) {
        EXPECT_NE(r.out.find(m), std::string::npos) << "no '" << m << "' in\n" << r.out;
    }
}

// Help has to win over whatever else is on the line: "types --json -h" prints the usage of types,
// and "get -h" succeeds although its arguments are missing. Expected texts with a newline in them
// also fix where a long usage line is wrapped and how far its continuation is indented.
INSTANTIATE_TEST_SUITE_P(
    Forms, QorctlHelp,
    ::testing::Values(
        HelpCase{
            "LongOption",
            {"--help"},
            {"Usage: qorctl", "types", "show", "get", "set", "example", "--help", "Exit status"}},
        HelpCase{"ShortOption", {"-h"}, {"Usage: qorctl", "types"}},
        HelpCase{"HelpCommand", {"help"}, {"Usage: qorctl", "types"}},
        HelpCase{"HelpTypes", {"help", "types"}, {"Usage: qorctl types", "--json"}},
        HelpCase{"TypesHelp", {"types", "--help"}, {"Usage: qorctl types", "--json"}},
        HelpCase{"HelpWinsOverOptions", {"types", "--json", "-h"}, {"Usage: qorctl types"}},
        HelpCase{"HelpShow",
                 {"help", "show"},
                 {"Usage: qorctl show [--connect=<TARGET> | --example] [--json] [--all]\n",
                  "[--tls-ca=<FILE>]\n                   [PATH]\n"}},
        HelpCase{"SetHelp",
                 {"set", "--help"},
                 {"Usage: qorctl set [--connect=<TARGET> | --example] [--tls-cert=<FILE>]\n",
                  "[--tls-ca=<FILE>] PATH ATTR VALUE\n", "Read-only"}},
        HelpCase{"ShowHelp",
                 {"show", "--help"},
                 {"Usage: qorctl show [--connect=<TARGET> | --example] [--json] [--all]\n",
                  "[--tls-ca=<FILE>]\n                   [PATH]\n", "--all", "--json"}},
        HelpCase{"GetHelp", {"get", "--help"}, {"Usage: qorctl get [--connect=<TARGET> | --example] [--json]"}},
        HelpCase{"ExampleHelp", {"example", "--help"}, {"Usage: qorctl example [--all]"}},
        // Options that exclude each other are one choice on the usage line.
        HelpCase{"ServeHelp",
                 {"serve", "--help"},
                 {"Usage: qorctl serve [--socket=<PATH> | --listen=<HOST:PORT>]\n",
                  "[--connect=<TARGET> | --model=<FILE> | --example]", "show, get, set, watch and stats"}},
        HelpCase{"EndOfOptionsBeforeTheCommand", {"--", "help", "types"}, {"Usage: qorctl types"}},
        HelpCase{"VersionInTheUsage", {"--help"}, {"--version"}},
        HelpCase{"HelpWinsOverMissingArguments", {"get", "-h"}, {"Usage: qorctl get"}}),
    CaseNames::ByPrintTo());

// Help is written for users: it names what they do, not the library's
// operations.
class QorctlHelpWords : public ::testing::TestWithParam<char const*> {};

TEST_P(QorctlHelpWords, NamesNoLibraryOperation) {
    auto r = qorctl({"help", GetParam()});
    // Stops on a failed run, since empty output would contain none of the words and pass the loop
    // below.
    ASSERT_EQ(r.status, 0) << r.err;
    for (char const* word :
         {"opGet", "opSet", "opCount", "attributeOp", "uriPath", "attributeId", "genericIf"}) {
        EXPECT_EQ(r.out.find(word), std::string::npos) << word << " in\n" << r.out;
    }
}

// The parameter itself serves as the test name, which works because googletest accepts names of
// plain letters. A command with a dash in it would need another naming function.
INSTANTIATE_TEST_SUITE_P(Commands, QorctlHelpWords,
                         ::testing::Values("types", "show", "get", "set", "example", "help"),
                         [](auto const& info) { return std::string(info.param); });

// --- version ----------------------------------------------------------------------

TEST(QorctlVersion, NamesTheToolTheLibrariesAndTheWireFormat) {
    auto r = qorctl({"--version"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Taken from the library's constant, so a new wire version needs no change here.
    std::string wire = "wire format " + std::to_string(Kel::NboAttrLog::Wire::version) + "\n";
    auto ls = lines(r.out);
    ASSERT_EQ(ls.size(), 3u) << r.out;
    EXPECT_TRUE(ls[0].starts_with("qorctl ")) << r.out;
    EXPECT_TRUE(ls[1].starts_with("libHwQor ")) << r.out;
    EXPECT_EQ(ls[2] + "\n", wire);
    // One version for the project: the tool's and the libraries' agree.
    EXPECT_EQ(ls[0].substr(std::string("qorctl ").size()),
              ls[1].substr(std::string("libHwQor ").size()));
    // Two dots mean a version of three parts, in the manner of 1.2.3.
    std::string v = ls[0].substr(std::string("qorctl ").size());
    EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 2) << v;
}

// --- exit statuses ------------------------------------------------------------------

struct FailureCase {
    char const* label;
    std::vector<std::string> args;
    // Environment variables for the run; most cases leave this empty.
    std::map<std::string, std::string> env;
    // In the cases below, 2 stands for a command line that is refused and 1 for a correct one that
    // finds no catalogue.
    int status;
    std::vector<std::string> mentions; // on stderr
};

void PrintTo(FailureCase const& c, std::ostream* os) { *os << c.label; }

class QorctlFailure : public ::testing::TestWithParam<FailureCase> {};

// Stdout has to stay empty on failure, also with --json, so a reader of the output never gets part
// of a document.
TEST_P(QorctlFailure, ExitsWithStatusAndSaysWhyOnStderr) {
    auto const& c = GetParam();
    auto r = qorctl(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    for (auto const& m : c.mentions) {
        EXPECT_NE(r.err.find(m), std::string::npos) << "no '" << m << "' in\n" << r.err;
    }
}

// Control bytes given on the command line are expected back as visible escapes: the escape byte as
// \x1b, carriage return as \r, and the bell, written \a in the argument, as \x07. The literal
// "\x9b" "31m" is in two pieces because a hex escape takes in every hex digit after it and would
// otherwise swallow the 31.
INSTANTIATE_TEST_SUITE_P(
    Cases, QorctlFailure,
    ::testing::Values(
        FailureCase{"UnknownCommand",
                    {"frobnicate"},
                    {},
                    2,
                    {"qorctl: unknown command 'frobnicate'", "--help"}},
        FailureCase{"UnknownOption", {"--bogus"}, {}, 2, {"unknown option '--bogus'", "--help"}},
        FailureCase{"UnknownCommandOption",
                    {"types", "--bogus"},
                    {},
                    2,
                    {"unknown option '--bogus'", "--help"}},
        FailureCase{
            "UnknownOptionWithValue", {"types", "--bogus=1"}, {}, 2, {"unknown option '--bogus'"}},
        FailureCase{"FlagWithValue", {"types", "--json=yes"}, {}, 2, {"'--json'", "--help"}},
        FailureCase{"ExtraArgument", {"types", "extra"}, {}, 2, {"'extra'", "--help"}},
        FailureCase{"HelpForUnknownCommand", {"help", "nope"}, {}, 2, {"unknown command 'nope'"}},
        FailureCase{"NoCommand", {}, {}, 2, {"--help"}},
        FailureCase{"NoCatalogue", {"types"}, {{"KEL_INTROSPECTION", "off"}}, 1, {"catalogue"}},
        FailureCase{"NoCatalogueJson",
                    {"types", "--json"},
                    {{"KEL_INTROSPECTION", "0"}},
                    1,
                    {"catalogue"}},
        FailureCase{"VersionWithArgument", {"--version", "x"}, {}, 2, {"'x'", "--help"}},
        FailureCase{"ControlBytesInACommand",
                    {"\x1b[2J\rtypes"},
                    {},
                    2,
                    {"unknown command '\\x1b[2J\\rtypes'"}},
        FailureCase{"ControlBytesInAnOption",
                    {"types", "--\x1b]0;x\a"},
                    {},
                    2,
                    {"unknown option '--\\x1b]0;x\\x07'"}},
        FailureCase{"ControlBytesInAnArgument",
                    {"types", "\x9b" "31m"},
                    {},
                    2,
                    {"unexpected argument '\\x9b31m'"}},
        FailureCase{"EnvironmentValueQuoted",
                    {"types"},
                    {{"KEL_INTROSPECTION", "0"}},
                    1,
                    {"KEL_INTROSPECTION='0'"}}),
    CaseNames::ByPrintTo());

// Nothing a culprit holds reaches the terminal raw: no control byte but the
// newline that ends a line.
TEST_P(QorctlFailure, WritesNoControlByte) {
    // Runs the same cases a second time, this time looking at every byte of stderr instead of at
    // the wording.
    auto r = qorctl(GetParam().args, GetParam().env);
    for (char c : r.err) {
        // Where char is signed, a byte from 0x80 up would be negative and fail the comparison with
        // 0x20; as unsigned it keeps its value from 128 to 255.
        unsigned char b = static_cast<unsigned char>(c);
        EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7f)) << "byte " << int(b) << " in " << r.err;
    }
}

// With the same setting "types" exits with 1, so this shows that printing help does not depend on
// a recorded catalogue.
TEST(QorctlNoCatalogue, HelpStillWorks) {
    auto r = qorctl({"--help"}, {{"KEL_INTROSPECTION", "off"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Usage: qorctl"), std::string::npos);
}

} // namespace
