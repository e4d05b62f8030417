// qorctl show, get, set and example run as a program over the example model:
// what reflection shows of each entity, values read and written as text, the
// notifications a set causes, and the errors of paths, attributes and values.
#include "MiniJson"
#include "Run"
#include "TempDir.h"

#include "../../tools/qorctl/Text"

#include <CaseNames>
#include <HwQorCatalogueTable>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Every command here works on the built-in example.
using QorctlRun::onExample;

// A newline at the very end adds no empty last element, so "a\nb\n" and "a\nb" both give {"a",
// "b"}. Blank lines in between stay as empty strings, and empty text gives an empty vector.
std::vector<std::string> lines(std::string const& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

// One line of show: its indentation, the first word and the rest of the line
// after the blanks that follow it.
struct Line {
    // The number of leading blanks, which shown() uses to tell the kinds of line apart: 2 for an
    // attribute, 4 for a member of a collection.
    std::size_t indent = 0;
    std::string word;
    std::string rest;
};
// Splits at the first run of blanks after the first word. "  rngBytes   128" gives indent 2, word
// "rngBytes" and rest "128", however wide the padding between the columns is.
Line parse(std::string const& l) {
    Line r;
    r.indent = l.find_first_not_of(' ');
    // An empty or all-blank line has no word to cut out. The early return is needed because substr
    // throws std::out_of_range when it is given npos as its start.
    if (r.indent == std::string::npos)
        return {l.size(), "", ""};
    std::size_t end = l.find(' ', r.indent);
    r.word = l.substr(r.indent, end == std::string::npos ? std::string::npos : end - r.indent);
    // The rest is taken whole, with the blanks inside it, so "2 members" stays one value. A line
    // of a single word, or one with nothing but blanks after the word, leaves it empty.
    if (end != std::string::npos) {
        std::size_t v = l.find_first_not_of(' ', end);
        if (v != std::string::npos)
            r.rest = l.substr(v);
    }
    return r;
}

// The output of one show: the header, the attributes (name -> value) in the
// order printed, and the members printed under each collection.
struct Shown {
    std::string path;
    std::string type;
    // Kept beside the map because the map sorts by name and would lose the order in which show
    // printed the attributes.
    std::vector<std::string> order;
    // The value text exactly as printed, quotes and "&" included. If a name were printed twice the
    // later value would win here, while order would hold both.
    std::map<std::string, std::string> value;
    // Keyed by the name of the collection; each pair is the member's key and the value text beside
    // it, in the order printed.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> members;
};
Shown shown(std::string const& out) {
    Shown s;
    auto ls = lines(out);
    if (ls.empty())
        return s;
    // The header has the path as its first word and the type as the rest, so the same split serves
    // for it as for the attribute lines.
    Line h = parse(ls[0]);
    s.path = h.word;
    s.type = h.rest;
    // The attribute most recently read. Member lines don't name their collection, so they can be
    // placed only by what came before them.
    std::string collection;
    for (std::size_t i = 1; i < ls.size(); ++i) {
        Line l = parse(ls[i]);
        if (l.indent == 2) {
            s.order.push_back(l.word);
            s.value[l.word] = l.rest;
            collection = l.word;
        } else if (l.indent == 4) {
            // The key is the text up to the first blank. A member key that itself holds a blank
            // would be split there, with its second half ending up in the value.
            s.members[collection].emplace_back(l.word, l.rest);
        }
    }
    return s;
}

// --- show ---------------------------------------------------------------------------

TEST(QorctlShow, ChipConfigurationListsItsValuesAndReferences) {
    auto r = onExample({"show", "/cell0/qorConfig/chip1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Shown s = shown(r.out);
    EXPECT_EQ(s.path, "/cell0/qorConfig/chip1");
    EXPECT_EQ(s.type, "Hardware::Qor::QorConfig");
    // A selection, not the full list: other attributes that show prints for chip1 don't matter
    // here. That the list is complete and in order is checked by QorctlShowType against the
    // catalogue.
    std::map<std::string, std::string> want = {
        {"name", "'chip1'"},
        {"parent", "&'/cell0'"},
        {"rngBytes", "128"},
        {"cmdTimeout", "2.5"},
        {"defaultCmdTimeout", "10.0"},
        {"resetWait", "3.0"},
        {"hasBoardMac", "true"},
        {"reset", "&'/reset0'"},
        {"vandDesc", "&'/cell0/vandDesc/vand1'"},
        {"resetPinConfig", "(null)"},
    };
    // operator[] gives an empty string for an attribute that was not printed. Since none of the
    // wanted texts is empty, a missing attribute fails here as a plain mismatch, with the whole
    // output beside it.
    for (auto const& [name, value] : want)
        EXPECT_EQ(s.value[name], value) << name << " in\n" << r.out;
}

// Every entity type of libHwQor: each attribute its type registered is shown,
// in registered order, and read without a refusal.
struct ShowCase {
    char const* path;
    // Must be spelled as in HwQorTable::types(), because the first test looks the type up there by
    // this text.
    char const* type;
};
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the same namespace
// as ShowCase. Without it the parameter would be printed as raw bytes.
void PrintTo(ShowCase const& c, std::ostream* os) { *os << c.path; }

// Two TEST_P bodies share this fixture, so a path added to the list below is run through both.
class QorctlShowType : public ::testing::TestWithParam<ShowCase> {};

// Takes the expected names from the catalogue table instead of a list written here, so a newly
// registered attribute is demanded of show without a change to this test.
TEST_P(QorctlShowType, ShowsEveryRegisteredAttributeInOrder) {
    auto const& c = GetParam();
    auto r = onExample({"show", "--all", c.path});
    ASSERT_EQ(r.status, 0) << r.err;
    Shown s = shown(r.out);
    EXPECT_EQ(s.type, c.type);
    // Converting c.type to std::string makes this a comparison of text, not of pointers. The begin
    // and end iterators come from separate calls, and t is used after them, so types() has to hand
    // out one and the same lasting table.
    auto t = std::find_if(HwQorTable::types().begin(), HwQorTable::types().end(),
                          [&](auto const& x) { return x.name == std::string(c.type); });
    // t is dereferenced just below, so a type missing from the table must stop the test here.
    ASSERT_NE(t, HwQorTable::types().end());
    std::vector<std::string> want, printed;
    for (auto const& a : t->attrs)
        want.emplace_back(a.name);
    // show also prints attributes that the type inherits, and these are not in the type's own
    // list. They are filtered out first; what is left must equal want, which catches a missing
    // name, a repeated name and a wrong order in one comparison.
    for (auto const& n : s.order) {
        if (std::find(want.begin(), want.end(), n) != want.end())
            printed.push_back(n);
    }
    EXPECT_EQ(printed, want) << r.out;
    // For the inherited attributes presence is enough; their place in the output is left open.
    // count() is used because operator[] would insert the name it was asked about.
    for (auto const& i : HwQorTable::entityInherited())
        EXPECT_TRUE(s.value.count(i.name)) << i.name << " missing in\n" << r.out;
    // show still exits with 0 when a single attribute can't be read and prints "(refused: ...)" in
    // place of its value, so the status alone would not reveal it.
    EXPECT_EQ(r.out.find("(refused"), std::string::npos) << r.out;
}

// Without --all, the attributes the framework keeps for itself are left
// out; the others are shown as --all shows them, in the same order.
TEST_P(QorctlShowType, LeavesOutTheFrameworkAttributesUnlessAll) {
    auto const& c = GetParam();
    auto plain = onExample({"show", c.path});
    // Here the option follows the path, while the test above puts it in front; both positions have
    // to work.
    auto all = onExample({"show", c.path, "--all"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(all.status, 0) << all.err;
    // The names show is expected to hide. If the tool hides one more or one fewer attribute of
    // these types, the comparison of the orders fails until this list agrees with it.
    std::vector<std::string> const internal = {"fwkKey", "parentAttrId",
                                               "kelNboAttrLogSaForMsgChannel"};
    Shown p = shown(plain.out);
    Shown a = shown(all.out);
    std::vector<std::string> want;
    // The expected short listing is the long one with the internal names struck out, so both the
    // selection and the order come from the tool's own --all output.
    for (auto const& n : a.order) {
        if (std::find(internal.begin(), internal.end(), n) == internal.end())
            want.push_back(n);
    }
    EXPECT_EQ(p.order, want) << plain.out;
    // Makes sure that something was in fact hidden. If --all had no effect and neither listing
    // held an internal name, the equality above would hold and prove nothing.
    EXPECT_LT(p.order.size(), a.order.size()) << all.out;
    for (auto const& n : p.order)
        EXPECT_EQ(p.value[n], a.value[n]) << n;
}

// Six paths, each run through both tests. The plain root entries /reset0 and /smbus0 are not among
// them and have a test of their own below.
INSTANTIATE_TEST_SUITE_P(
    ExampleEntities, QorctlShowType,
    ::testing::Values(ShowCase{"/cell0", "Hardware::Qor::CellConfig"},
                      ShowCase{"/cell0/qorConfig/chip0", "Hardware::Qor::QorConfig"},
                      ShowCase{"/cell0status", "Hardware::Qor::CellStatus"},
                      ShowCase{"/cell0status/qorStatus/chip1", "Hardware::Qor::QorStatus"},
                      ShowCase{"/configs", "Hardware::Qor::AllConfigDir"},
                      ShowCase{"/statuses", "Hardware::Qor::AllStatusDir"}),
    CaseNames::ByPrintTo());

TEST(QorctlShow, CollectionsGiveTheirCountAndMembers) {
    using Members = std::vector<std::pair<std::string, std::string>>;
    // The order in which a collection lists its members is not part of what is tested here, so
    // both sides are compared sorted. The parameter is taken by value, which leaves the parsed
    // output as it was.
    auto sorted = [](Members m) {
        std::sort(m.begin(), m.end());
        return m;
    };
    auto cell = onExample({"show", "/cell0"});
    ASSERT_EQ(cell.status, 0) << cell.err;
    Shown c = shown(cell.out);
    // The count is followed by the right grammatical number: "2 members" here, "1 member" for
    // vandDesc below.
    EXPECT_EQ(c.value["qorConfig"], "2 members");
    EXPECT_EQ(sorted(c.members["qorConfig"]), (Members{{"'chip0'", "&'/cell0/qorConfig/chip0'"},
                                                       {"'chip1'", "&'/cell0/qorConfig/chip1'"}}));
    EXPECT_EQ(c.value["vandDesc"], "1 member");
    EXPECT_EQ(c.members["vandDesc"], (Members{{"'vand1'", "&'/cell0/vandDesc/vand1'"}}));

    // A directory lists entities that live in the cell.
    auto statuses = onExample({"show", "/statuses"});
    ASSERT_EQ(statuses.status, 0) << statuses.err;
    Shown d = shown(statuses.out);
    EXPECT_EQ(d.value["qorStatus"], "2 members");
    // The values name the entities by the path of their owner, /cell0status, and not by a path
    // through /statuses, although the directory is what was asked for.
    EXPECT_EQ(sorted(d.members["qorStatus"]),
              (Members{{"'chip0'", "&'/cell0status/qorStatus/chip0'"},
                       {"'chip1'", "&'/cell0status/qorStatus/chip1'"}}));
}

TEST(QorctlShow, PathThroughADirectoryReachesTheListedEntity) {
    auto r = onExample({"show", "/statuses/qorStatus/chip1"});
    ASSERT_EQ(r.status, 0) << r.err;
    Shown s = shown(r.out);
    // Asked for by way of the directory, the entity still heads its output with its path below the
    // owner, so a reader sees one name for it whichever way it was reached.
    EXPECT_EQ(s.path, "/cell0status/qorStatus/chip1");
    EXPECT_EQ(s.value["cmdSuccess"], "42");
    EXPECT_EQ(s.value["cmdFails"], "2");
}

TEST(QorctlShow, WithoutPathListsTheRootDirectory) {
    // Whole lines are compared, padding included. The types line up two blanks after the longest
    // path: "/cell0status" has 12 characters, so they start at column 14, and "/cell0" is followed
    // by 8 blanks. A longer root entry would shift every line.
    std::vector<std::string> want = {
        "/cell0        Hardware::Qor::CellConfig",   "/cell0status  Hardware::Qor::CellStatus",
        "/configs      Hardware::Qor::AllConfigDir", "/reset0       Fru::Gpo",
        "/smbus0       Hardware::SmbusDevice",       "/statuses     Hardware::Qor::AllStatusDir",
    };
    // No path and "/" must print the same listing. The first element spells out its type because
    // bare braces alone would give auto nothing to deduce from.
    for (auto const& args : {std::vector<std::string>{"show"}, {"show", "/"}}) {
        auto r = onExample(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(lines(r.out), want);
    }
}

// Entities whose types bring no generic interface of their own still show
// what every entity has, from the base type's descriptors.
TEST(QorctlShow, PlainEntitiesShowTheEntityAttributes) {
    // The expected texts are built from the loop's name: for reset0 the name is 'reset0', the
    // fullName '/reset0' and the parent the root, written as &'/'.
    for (char const* name : {"reset0", "smbus0"}) {
        auto r = onExample({"show", std::string("/") + name});
        ASSERT_EQ(r.status, 0) << r.err;
        Shown s = shown(r.out);
        EXPECT_EQ(s.value["name"], std::string("'") + name + "'") << r.out;
        EXPECT_EQ(s.value["parent"], "&'/'") << r.out;
        EXPECT_EQ(s.value["fullName"], std::string("'/") + name + "'") << r.out;
    }
}

// --- get ------------------------------------------------------------------------------

struct GetCase {
    // Printed by PrintTo as the name of the case, so it should differ from the labels beside it.
    char const* label;
    char const* path;
    char const* attr;
    // The expected value text without the newline; the test adds it.
    char const* out;
};
void PrintTo(GetCase const& c, std::ostream* os) { *os << c.label; }

class QorctlGet : public ::testing::TestWithParam<GetCase> {};

// Compares stdout as a whole, so get has to print the bare value and exactly one newline, with no
// attribute name in front of it.
TEST_P(QorctlGet, PrintsTheValueText) {
    auto const& c = GetParam();
    auto r = onExample({"get", c.path, c.attr});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(c.out) + "\n");
    EXPECT_EQ(r.err, "");
}

// Covers both the kinds of value and the forms of a path. /cell0/chip1 (the full name) and
// /cell0/qorConfig/chip1 (through the collection) reach the same entity. For a collection get
// prints the bare count, "2", where show says "2 members".
INSTANTIATE_TEST_SUITE_P(
    Values, QorctlGet,
    ::testing::Values(
        GetCase{"Double", "/cell0/qorConfig/chip1", "cmdTimeout", "2.5"},
        GetCase{"Reference", "/cell0/qorConfig/chip1", "reset", "&'/reset0'"},
        GetCase{"NullReference", "/cell0/qorConfig/chip0", "reset", "(null)"},
        GetCase{"Unsigned", "/cell0/qorConfig/chip0", "maxResponseSize", "512"},
        GetCase{"ThroughADirectory", "/configs/qorConfig/chip1", "fullName", "'/cell0/chip1'"},
        GetCase{"Bool", "/cell0status/qorStatus/chip0", "checksComplete", "true"},
        GetCase{"CollectionCount", "/cell0", "qorConfig", "2"},
        GetCase{"CollectionOfOne", "/cell0", "vandDesc", "1"},
        GetCase{"DirectoryCount", "/statuses", "qorStatus", "2"},
        GetCase{"RootName", "/", "name", "''"},
        GetCase{"TrailingSlash", "/cell0/", "name", "'cell0'"},
        GetCase{"TrailingSlashOfAMember", "/cell0/qorConfig/chip1/", "rngBytes", "128"},
        GetCase{"FullName", "/cell0/chip1", "cmdTimeout", "2.5"},
        GetCase{"FullNameOfADescriptor", "/cell0/vand1", "fullName", "'/cell0/vand1'"},
        GetCase{"FullNameOfAStatus", "/cell0status/chip1", "cmdSuccess", "42"},
        GetCase{"MemberKeyOfADirectory", "/configs/chip0", "maxResponseSize", "512"},
        GetCase{"FrameworkAttribute", "/cell0/qorConfig/chip1", "parentAttrId", "258"}),
    CaseNames::ByPrintTo());

// get names the entity by its path, whichever form the path took.
TEST(QorctlGetJson, OneDocumentWithStableKeys) {
    // The expected document. id is the number of the attribute, the same one that set prints in
    // brackets: cmdTimeout is 277 here and "cmdTimeout (277)" in the set cases.
    struct Want {
        std::vector<std::string> args;
        std::string path, name, valueType;
        long long id;
        std::string value; // or the count of a collection
    };
    // The path asked for and the path expected differ in the first case: /cell0/chip1 goes in,
    // /cell0/qorConfig/chip1 comes out. The option is tried both before and after the arguments.
    for (Want const& w : std::vector<Want>{
             {{"get", "--json", "/cell0/chip1", "cmdTimeout"},
              "/cell0/qorConfig/chip1", "cmdTimeout", "double", 277, "2.5"},
             {{"get", "/cell0", "qorConfig", "--json"},
              "/cell0", "qorConfig", "Hardware::Qor::QorConfig", 258, "2"},
             {{"get", "--json", "/cell0/qorConfig/chip0", "reset"},
              "/cell0/qorConfig/chip0", "reset", "Fru::Gpo", 259, ""}}) {
        auto r = onExample(w.args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string error;
        auto doc = MiniJson::parse(r.out, &error);
        // Has to be an ASSERT, since doc is dereferenced from here on. The same goes for the null
        // checks before each read of a key.
        ASSERT_TRUE(doc) << error << "\n" << r.out;
        ASSERT_NE(doc->find("path"), nullptr) << r.out;
        EXPECT_EQ(doc->find("path")->text, w.path);
        ASSERT_NE(doc->find("name"), nullptr) << r.out;
        EXPECT_EQ(doc->find("name")->text, w.name);
        ASSERT_NE(doc->find("valueType"), nullptr) << r.out;
        EXPECT_EQ(doc->find("valueType")->text, w.valueType);
        ASSERT_NE(doc->find("id"), nullptr) << r.out;
        EXPECT_EQ(doc->find("id")->integer(), w.id);
        // In this table a type in Hardware::Qor marks a collection, which has count and members
        // instead of value. A new case that reads a single reference to such a type would need
        // another way to tell the two apart.
        if (w.valueType.starts_with("Hardware::Qor::")) {
            ASSERT_NE(doc->find("count"), nullptr) << r.out;
            EXPECT_EQ(doc->find("count")->text, w.value);
            ASSERT_NE(doc->find("members"), nullptr) << r.out;
            // The count and the length of the member list are separate parts of the document; both
            // must come to the same number.
            EXPECT_EQ(std::to_string(doc->find("members")->items.size()), w.value);
        } else if (w.value.empty()) {
            // An empty w.value stands for a null reference, which has to appear as a JSON null
            // under a key that is present. An attribute whose value is an empty string can
            // therefore not be expressed in this table.
            ASSERT_NE(doc->find("value"), nullptr) << r.out;
            EXPECT_TRUE(doc->find("value")->isNull()) << r.out;
        } else {
            ASSERT_NE(doc->find("value"), nullptr) << r.out;
            // Compares the number as written, not as a double, so 2.5 printed as 2.50 would fail.
            EXPECT_EQ(doc->find("value")->text, w.value);
        }
    }
}

// show --json holds what the text form shows, attribute by attribute.
TEST(QorctlShowJson, HoldsWhatTheTextShows) {
    // Four paths, each with and without --all, give eight rounds of two runs, one for the text and
    // one for the JSON. The text form is the yardstick, read back through shown().
    for (char const* path : {"/cell0", "/cell0/qorConfig/chip1", "/statuses", "/reset0"}) {
        for (bool all : {false, true}) {
            std::vector<std::string> args = {"show", path};
            if (all)
                args.push_back("--all");
            // Run before "--json" is appended to the same vector, so the two command lines differ
            // in that option and in nothing else.
            auto text = onExample(args);
            args.push_back("--json");
            auto json = onExample(args);
            ASSERT_EQ(text.status, 0) << text.err;
            ASSERT_EQ(json.status, 0) << json.err;
            std::string error;
            auto doc = MiniJson::parse(json.out, &error);
            ASSERT_TRUE(doc) << error << "\n" << json.out;
            Shown s = shown(text.out);
            ASSERT_NE(doc->find("path"), nullptr);
            EXPECT_EQ(doc->find("path")->text, s.path);
            ASSERT_NE(doc->find("type"), nullptr);
            EXPECT_EQ(doc->find("type")->text, s.type);
            auto const* attrs = doc->find("attributes");
            ASSERT_NE(attrs, nullptr);
            std::vector<std::string> order;
            // Each attribute takes one of three shapes: count with members for a collection,
            // refused for a value that could not be read, or value. The branches below turn each
            // back into the text form and compare.
            for (auto const& a : attrs->items) {
                ASSERT_NE(a.find("name"), nullptr);
                std::string name = a.find("name")->text;
                order.push_back(name);
                ASSERT_NE(a.find("id"), nullptr) << name;
                ASSERT_NE(a.find("valueType"), nullptr) << name;
                // The JSON holds the bare number, so the words of the text form are rebuilt: "1"
                // becomes "1 member" and "2" becomes "2 members".
                if (auto const* count = a.find("count")) {
                    std::string n = count->text;
                    EXPECT_EQ(s.value[name], n + (n == "1" ? " member" : " members"));
                    std::vector<std::pair<std::string, std::string>> members;
                    for (auto const& m : a.find("members")->items)
                        members.emplace_back(m.find("key")->text, m.find("value")->text);
                    // Compared without sorting: both forms have to list the members in the same
                    // order.
                    EXPECT_EQ(members, s.members[name]) << name;
                } else if (auto const* refused = a.find("refused")) {
                    // The JSON carries the plain message, while the text form quotes and escapes
                    // it. The tool's own quoteMessage is used to get from one to the other, so the
                    // rules for quoting are not written a second time here.
                    EXPECT_EQ(s.value[name], "(refused: " + Qorctl::quoteMessage(refused->text) + ")")
                        << name;
                } else {
                    ASSERT_NE(a.find("value"), nullptr) << name;
                    auto const* v = a.find("value");
                    // A null reference is a JSON null in one form and the word (null) in the
                    // other.
                    EXPECT_EQ(s.value[name], v->isNull() ? "(null)" : v->text) << name;
                }
            }
            // The loop above walks over the JSON attributes alone. This comparison is what catches
            // an attribute that the text shows and the JSON lacks.
            EXPECT_EQ(order, s.order) << path;
        }
    }
}

TEST(QorctlShowJson, RootListsTheEntries) {
    auto r = onExample({"show", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = MiniJson::parse(r.out);
    ASSERT_TRUE(doc) << r.out;
    ASSERT_NE(doc->find("entries"), nullptr);
    // Path and type are joined by a single blank, as the JSON has no columns to pad. The order
    // must be that of the text listing.
    std::vector<std::string> got;
    for (auto const& e : doc->find("entries")->items)
        got.push_back(e.find("path")->text + " " + e.find("type")->text);
    EXPECT_EQ(got, (std::vector<std::string>{
                       "/cell0 Hardware::Qor::CellConfig", "/cell0status Hardware::Qor::CellStatus",
                       "/configs Hardware::Qor::AllConfigDir", "/reset0 Fru::Gpo",
                       "/smbus0 Hardware::SmbusDevice", "/statuses Hardware::Qor::AllStatusDir"}));
}

// --- set -------------------------------------------------------------------------------

struct SetCase {
    char const* label;
    // Kept as a vector, one element for each argument, so a value such as "[ 'chip,2' , &null ]"
    // arrives with its blanks and quotes and no shell is involved.
    std::vector<std::string> args; // after "set"
    // The whole of stdout: the old and the new value, a "made" line if a member was created, and
    // what the reactor was told.
    std::string out;
};
void PrintTo(SetCase const& c, std::ostream* os) { *os << c.label; }

class QorctlSet : public ::testing::TestWithParam<SetCase> {};

TEST_P(QorctlSet, PrintsOldNewAndWhatTheReactorWasTold) {
    auto const& c = GetParam();
    std::vector<std::string> args = {"set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Every case starts from the example's initial state. Several expect the old rngBytes of chip1
    // to be 128 although others set it to 4096 or 7, so the cases don't depend on their order.
    auto r = onExample(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
}

// "told" names the attribute with its id and, for a collection, the key of the new member. Writing
// the value already there, or a member that exists with equal arguments, tells nothing. Integers
// may be hexadecimal: 0x100 is stored as 256. The control character U+009B is two bytes in UTF-8
// and appears in two escaped forms: %C2%9B inside a path, \xc2\x9b inside a quoted key.
INSTANTIATE_TEST_SUITE_P(
    Changes, QorctlSet,
    ::testing::Values(SetCase{"Value",
                              {"/cell0/qorConfig/chip1", "rngBytes", "4096"},
                              "old: 128\nnew: 4096\ntold: rngBytes (262)\n"},
                      SetCase{"HexValueThroughADirectory",
                              {"/configs/qorConfig/chip0", "rngBytes", "0x100"},
                              "old: 64\nnew: 256\ntold: rngBytes (262)\n"},
                      SetCase{"SameValueTellsNothing",
                              {"/cell0/qorConfig/chip1", "rngBytes", "128"},
                              "old: 128\nnew: 128\ntold: nothing\n"},
                      SetCase{"NegativeDouble",
                              {"/cell0/qorConfig/chip1", "cmdTimeout", "-0.5"},
                              "old: 2.5\nnew: -0.5\ntold: cmdTimeout (277)\n"},
                      SetCase{"Counter",
                              {"/cell0status/qorStatus/chip1", "cmdFails", "3"},
                              "old: 2\nnew: 3\ntold: cmdFails (268)\n"},
                      SetCase{"ReferenceToTheGpo",
                              {"/cell0/qorConfig/chip0", "reset", "&'/reset0'"},
                              "old: (null)\nnew: &'/reset0'\ntold: reset (259)\n"},
                      SetCase{"ReferenceCleared",
                              {"/cell0/qorConfig/chip1", "reset", "&null"},
                              "old: &'/reset0'\nnew: (null)\ntold: reset (259)\n"},
                      SetCase{"MemberFromItsConstructorArguments",
                              {"/cell0", "qorConfig", "['chip2', &'/cell0/vandDesc/vand1']"},
                              "old: 2 members\nnew: 3 members\nmade: &'/cell0/qorConfig/chip2'\n"
                              "told: qorConfig (258) 'chip2'\n"},
                      SetCase{"MemberNameWithACommaInQuotes",
                              {"/cell0", "qorConfig", "[ 'chip,2' , &null ]"},
                              "old: 2 members\nnew: 3 members\nmade: &'/cell0/qorConfig/chip,2'\n"
                              "told: qorConfig (258) 'chip,2'\n"},
                      SetCase{
                          "StatusMemberFromABareName",
                          {"/cell0status", "qorStatus", "[chip2]"},
                          "old: 2 members\nnew: 3 members\nmade: &'/cell0status/qorStatus/chip2'\n"
                          "told: qorStatus (258) 'chip2'\n"},
                      SetCase{"DescriptorFromItsTwelveArguments",
                              {"/cell0", "vandDesc",
                               "['vand2', &'/smbus0', 1, 2, 0x50, 'oneByte', false, 'delay10us', "
                               "delay50us, true, 'timeout35ms', 4]"},
                              "old: 1 member\nnew: 2 members\nmade: &'/cell0/vandDesc/vand2'\n"
                              "told: vandDesc (259) 'vand2'\n"},
                      SetCase{"DirectoryListingAgain",
                              {"/configs", "qorConfig", "&'/cell0/qorConfig/chip0'"},
                              "old: 2 members\nnew: 2 members\ntold: nothing\n"},
                      SetCase{"MemberThatExistsIsNotMadeAgain",
                              {"/cell0", "qorConfig", "['chip1', &'/cell0/vandDesc/vand1']"},
                              "old: 2 members\nnew: 2 members\ntold: nothing\n"},
                      SetCase{"StatusMemberThatExists",
                              {"/cell0status", "qorStatus", "[chip0]"},
                              "old: 2 members\nnew: 2 members\ntold: nothing\n"},
                      SetCase{"MemberNamedWithAC1Control",
                              {"/cell0", "qorConfig", "['\xc2\x9b" "x', &null]"},
                              "old: 2 members\nnew: 3 members\n"
                              "made: &'/cell0/qorConfig/%C2%9Bx'\n"
                              "told: qorConfig (258) '\\xc2\\x9bx'\n"},
                      SetCase{"ThroughTheFullName",
                              {"/cell0/chip1", "rngBytes", "7"},
                              "old: 128\nnew: 7\ntold: rngBytes (262)\n"},
                      SetCase{"ThroughATrailingSlash",
                              {"/cell0status/qorStatus/chip1/", "cmdFails", "0"},
                              "old: 2\nnew: 0\ntold: cmdFails (268)\n"}),
    CaseNames::ByPrintTo());

// An entity a set made non-destructing is released all the same when the
// model goes: under the sanitizer builds a leak would fail the run and write
// its report to stderr.
struct ReleaseCase {
    char const* label;
    char const* path;
};
void PrintTo(ReleaseCase const& c, std::ostream* os) { *os << c.label; }

class QorctlReleasesTheModel : public ::testing::TestWithParam<ReleaseCase> {};

// The change itself is minor here; what matters is the end of the run, when the model is torn down
// with an entity so marked in it.
TEST_P(QorctlReleasesTheModel, AfterASetMadeAnEntityNonDestructing) {
    auto r = onExample({"set", GetParam().path, "isNondestructing", "true"});
    EXPECT_EQ(r.status, 0) << r.err;
    // This is the check that sees a leak report, as it would be written to stderr when the program
    // ends.
    EXPECT_EQ(r.err, "");
    // Just the first two lines are fixed; what the reactor was told depends on the entity and is
    // left open.
    EXPECT_TRUE(r.out.starts_with("old: false\nnew: true\n")) << r.out;
}

// The marked entity sits at different places of the ownership tree: directly in the root, as a
// member of the cell or of its status, and as a directory that lists entities owned elsewhere.
INSTANTIATE_TEST_SUITE_P(NonDestructing, QorctlReleasesTheModel,
                         ::testing::Values(ReleaseCase{"Cell", "/cell0"},
                                           ReleaseCase{"ChipOfTheCell", "/cell0/qorConfig/chip1"},
                                           ReleaseCase{"DescriptorOfTheCell", "/cell0/vandDesc/vand1"},
                                           ReleaseCase{"Status", "/cell0status/qorStatus/chip0"},
                                           ReleaseCase{"Directory", "/configs"},
                                           ReleaseCase{"Gpo", "/reset0"},
                                           ReleaseCase{"SmbusDevice", "/smbus0"}),
                         CaseNames::ByPrintTo());

// --- example -----------------------------------------------------------------------------

TEST(QorctlExample, TreeShowsEveryEntityOnceBelowItsOwner) {
    auto r = onExample({"example"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Headers: a path and a type, indented by the depth of ownership.
    std::map<std::string, std::pair<std::size_t, std::string>> headers;
    // headers alone would hide a path printed twice, as the second entry overwrites the first. The
    // counts kept here show it.
    std::map<std::string, int> times;
    for (auto const& l : lines(r.out)) {
        Line p = parse(l);
        // Picks the headers out of the tree: their first word is a path. Attribute lines start
        // with a name and member lines with a quoted key, so neither begins with a slash.
        if (!p.word.starts_with("/"))
            continue;
        headers[p.word] = {p.indent, p.rest};
        ++times[p.word];
    }
    // The depth is that of ownership, two blanks a level. The chips stand below /cell0 and
    // /cell0status, and the directories /configs and /statuses have nothing below them, although
    // they list the same chips.
    std::map<std::string, std::pair<std::size_t, std::string>> want = {
        {"/cell0", {0, "Hardware::Qor::CellConfig"}},
        {"/cell0/qorConfig/chip0", {2, "Hardware::Qor::QorConfig"}},
        {"/cell0/qorConfig/chip1", {2, "Hardware::Qor::QorConfig"}},
        {"/cell0/vandDesc/vand1", {2, "SmbusVand::VandDesc"}},
        {"/cell0status", {0, "Hardware::Qor::CellStatus"}},
        {"/cell0status/qorStatus/chip0", {2, "Hardware::Qor::QorStatus"}},
        {"/cell0status/qorStatus/chip1", {2, "Hardware::Qor::QorStatus"}},
        {"/configs", {0, "Hardware::Qor::AllConfigDir"}},
        {"/reset0", {0, "Fru::Gpo"}},
        {"/smbus0", {0, "Hardware::SmbusDevice"}},
        {"/statuses", {0, "Hardware::Qor::AllStatusDir"}},
    };
    // Comparing the whole maps also catches an entity that appears in the tree and is not
    // expected.
    EXPECT_EQ(headers, want);
    for (auto const& [path, n] : times)
        EXPECT_EQ(n, 1) << path;
}

// The block of an entity in the tree is what show prints for it, indented.
TEST(QorctlExample, BlocksAreWhatShowPrints) {
    auto tree = onExample({"example"});
    ASSERT_EQ(tree.status, 0) << tree.err;
    // Both paths lie one level below a root entry, so the shift is two blanks for each. An entity
    // at another depth would need another indentation here.
    for (char const* path : {"/cell0/qorConfig/chip1", "/cell0status/qorStatus/chip0"}) {
        auto one = onExample({"show", path});
        ASSERT_EQ(one.status, 0) << one.err;
        std::string indented;
        for (auto const& l : lines(one.out))
            indented += "  " + l + "\n";
        // The block has to appear in one piece, with no line of another entity between its own.
        // show is run without --all, so the tree must leave out the same framework attributes.
        EXPECT_NE(tree.out.find(indented), std::string::npos) << path << ":\n" << indented;
    }
}

// --- failures ------------------------------------------------------------------------------

struct FailCase {
    char const* label;
    // The full command line, with the command as its first element, unlike SetCase, where "set" is
    // added by the test.
    std::vector<std::string> args;
    // 1 when the command was understood and failed on its path, attribute or value; 2 when the
    // command line itself is wrong.
    int status;
    // Pieces of the message, each looked for on its own, so the wording around them may change.
    std::vector<std::string> mentions; // on stderr
};
void PrintTo(FailCase const& c, std::ostream* os) { *os << c.label; }

class QorctlModelFailure : public ::testing::TestWithParam<FailCase> {};

// A failed command writes nothing to stdout and starts its message with the program's name. The
// checks are EXPECT, so one run reports the status and all the missing pieces together.
TEST_P(QorctlModelFailure, ExitsWithStatusAndNamesTheCulprit) {
    auto const& c = GetParam();
    auto r = onExample(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("qorctl: ")) << r.err;
    for (auto const& m : c.mentions)
        EXPECT_NE(r.err.find(m), std::string::npos) << "no '" << m << "' in\n" << r.err;
}

// Shared by the failure suites and the tests after them. The tests count on its rngBytes being 128
// in a fresh example.
constexpr char const* chip1 = "/cell0/qorConfig/chip1";

// The message names the path up to the step that failed, not the whole argument:
// /cell0/qorConfig/chip9/x is reported as /cell0/qorConfig/chip9, and /cell0//chip1 as /cell0/
// with an empty step. An escaped slash stays part of its step, so chip%2F1 is looked up as one
// name. A trailing slash does not turn a collection into an entity.
INSTANTIATE_TEST_SUITE_P(
    Paths, QorctlModelFailure,
    ::testing::Values(
        FailCase{"EmptyPath", {"show", ""}, 1, {"not an entity path: ''"}},
        FailCase{"NoRootEntry",
                 {"show", "/nope"},
                 1,
                 {"no entity at '/nope'", "the root directory has no entry"}},
        FailCase{"NoMember",
                 {"get", "/cell0/qorConfig/chip9/x", "name"},
                 1,
                 {"no entity at '/cell0/qorConfig/chip9':", "qorConfig of '/cell0' has no member"}},
        FailCase{"UnknownCollection",
                 {"show", "/cell0/bogus/x"},
                 1,
                 {"no entity at '/cell0/bogus':", "no collection and no member"}},
        FailCase{"NoMemberByFullName",
                 {"show", "/cell0/chip9"},
                 1,
                 {"no entity at '/cell0/chip9':", "'/cell0' (Hardware::Qor::CellConfig)"}},
        FailCase{"ScalarAsCollection",
                 {"show", "/cell0/qorConfig/chip1/rngBytes/x"},
                 1,
                 {"'/cell0/qorConfig/chip1/rngBytes'", "rngBytes of '/cell0/qorConfig/chip1' is "
                                                       "not a collection"}},
        FailCase{"CollectionWithoutKey",
                 {"set", "/cell0/qorConfig", "rngBytes", "1"},
                 1,
                 {"'/cell0/qorConfig' names the collection qorConfig of '/cell0'"}},
        FailCase{"CollectionWithoutKeyTrailingSlash",
                 {"show", "/cell0/qorConfig/"},
                 1,
                 {"'/cell0/qorConfig' names the collection"}},
        FailCase{"EmptyStep",
                 {"show", "/cell0//chip1"},
                 1,
                 {"malformed path '/cell0/': an empty step"}},
        FailCase{"BadEscape", {"show", "/cell0/chip%G1"}, 1, {"malformed path '/cell0/chip%G1'"}},
        FailCase{"EscapedNameThatIsNotThere",
                 {"show", "/cell0/qorConfig/chip%2F1"},
                 1,
                 {"no entity at '/cell0/qorConfig/chip%2F1'"}},
        FailCase{"NotAPath", {"show", "cell0"}, 1, {"not an entity path: 'cell0'"}}),
    CaseNames::ByPrintTo());

// The order of the checks matters: setting defaultCmdTimeout to "abc" must report that it is
// read-only and not that "abc" is no number. Both constants and attributes fixed at construction,
// such as vandDesc of a chip, count as read-only.
INSTANTIATE_TEST_SUITE_P(
    Attributes, QorctlModelFailure,
    ::testing::Values(
        FailCase{"GetUnknown",
                 {"get", chip1, "bogus"},
                 1,
                 {"cannot get 'bogus' of '/cell0/qorConfig/chip1': unknown attribute of "
                  "Hardware::Qor::QorConfig"}},
        FailCase{"SetUnknown",
                 {"set", "/cell0", "bogus", "1"},
                 1,
                 {"'bogus'", "unknown attribute of Hardware::Qor::CellConfig"}},
        FailCase{"GetUnknownOfTheRoot", {"get", "/", "bogus"}, 1, {"'bogus'", "of '/'"}},
        FailCase{"Constant",
                 {"set", chip1, "defaultCmdTimeout", "5"},
                 1,
                 {"cannot set 'defaultCmdTimeout' of '/cell0/qorConfig/chip1': the attribute is "
                  "read-only"}},
        FailCase{"ConstructorReference",
                 {"set", chip1, "vandDesc", "&null"},
                 1,
                 {"'vandDesc'", "read-only"}},
        FailCase{"Name", {"set", chip1, "name", "chip7"}, 1, {"'name'", "read-only"}},
        FailCase{"FullNameAttribute", {"set", "/cell0", "fullName", "x"}, 1, {"read-only"}},
        FailCase{"ParentAttrId", {"set", chip1, "parentAttrId", "1"}, 1, {"read-only"}},
        FailCase{"LogInterfaceFlag",
                 {"set", chip1, "kelHasAttrLogInterface", "false"},
                 1,
                 {"read-only"}},
        FailCase{"ReadOnlyBeforeTheValue",
                 {"set", chip1, "defaultCmdTimeout", "abc"},
                 1,
                 {"read-only"}},
        FailCase{"TheRootDoesNotChange",
                 {"set", "/", "isNondestructing", "false"},
                 1,
                 {"cannot set 'isNondestructing' of '/'", "root directory"}}),
    CaseNames::ByPrintTo());

// 4294967296 is 2 to the 32nd, one more than a 32-bit unsigned number can hold. Hexadecimal is
// taken for integers but refused for doubles, hence 0x1p3. Naming the existing chip1 with the
// arguments it was made from changes nothing, as the set cases show; with a different vandDesc, as
// in MemberReinstantiated, it is an error.
INSTANTIATE_TEST_SUITE_P(
    Values, QorctlModelFailure,
    ::testing::Values(
        FailCase{"NotANumber", {"set", chip1, "rngBytes", "abc"}, 1, {"rngBytes", "abc"}},
        FailCase{"OutOfRange",
                 {"set", chip1, "rngBytes", "4294967296"},
                 1,
                 {"rngBytes", "4294967296", "out of range"}},
        FailCase{"NegativeUnsigned", {"set", chip1, "rngBytes", "-1"}, 1, {"rngBytes", "-1"}},
        FailCase{"JunkAfterTheValue", {"set", chip1, "rngBytes", "12 13"}, 1, {"junk"}},
        FailCase{"NotABool", {"set", chip1, "hasBoardMac", "yes"}, 1, {"hasBoardMac", "yes"}},
        FailCase{"HexDouble", {"set", chip1, "cmdTimeout", "0x1p3"}, 1, {"cmdTimeout", "0x1p3"}},
        FailCase{
            "ReferenceToNothing", {"set", chip1, "reset", "&'/nope'"}, 1, {"reset", "&'/nope'"}},
        FailCase{"ReferenceOfAnotherType",
                 {"set", chip1, "reset", "&'/smbus0'"},
                 1,
                 {"reset", "wrong type"}},
        FailCase{"DirectoryOfAnotherType",
                 {"set", "/configs", "qorConfig", "&'/cell0status/qorStatus/chip0'"},
                 1,
                 {"qorConfig", "another type than Hardware::Qor::QorConfig"}},
        FailCase{"MemberWithoutAList",
                 {"set", "/cell0", "qorConfig", "chip2"},
                 1,
                 {"qorConfig", "[name, vandDesc]"}},
        FailCase{"MemberWithTooFewArguments",
                 {"set", "/cell0", "qorConfig", "['chip2']"},
                 1,
                 {"vandDesc"}},
        FailCase{"MemberWithTooManyArguments",
                 {"set", "/cell0", "qorConfig", "['chip2', &null, 1]"},
                 1,
                 {"too many", "[name, vandDesc]"}},
        FailCase{"DescriptorWithAnUnknownSetting",
                 {"set", "/cell0", "vandDesc",
                  "['vand2', &null, 1, 2, 3, 'oneBytes', false, 'delay10us', 'delay10us', false, "
                  "'timeout35ms', 4]"},
                 1,
                 {"cannot set 'vandDesc' of '/cell0': argument addrSize: 'oneBytes' is no "
                  "Hardware::SmbusAddrSize; it is one of none, oneByte, twoBytes"}},
        FailCase{"SettingOfAnUnknownName",
                 {"set", "/cell0/vandDesc/vand1", "writeDelay", "fast"},
                 1,
                 {"cannot set 'writeDelay' of '/cell0/vandDesc/vand1': 'fast' is no "
                  "Hardware::SmbusDelay; it is one of delay0us, delay10us, delay50us, delay100us, "
                  "delay1ms"}},
        FailCase{"MemberReinstantiated",
                 {"set", "/cell0", "qorConfig", "['chip1', &null]"},
                 1,
                 {"'chip1'", "vandDesc"}}),
    CaseNames::ByPrintTo());

// These all exit with 2. onExample already asks for the built-in example, so adding --connect is
// enough to bring about the clash of the two options. An unknown option is echoed in escaped form,
// as its text comes from the command line.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, QorctlModelFailure,
    ::testing::Values(
        FailCase{"GetWithoutAttribute", {"get", chip1}, 2, {"'get' needs PATH ATTR", "--help"}},
        FailCase{"SetWithoutValue",
                 {"set", chip1, "rngBytes"},
                 2,
                 {"'set' needs PATH ATTR VALUE", "--help"}},
        FailCase{"SetWithNothing", {"set"}, 2, {"'set' needs"}},
        FailCase{"ShowTwoPaths", {"show", "/cell0", "/configs"}, 2, {"'/configs'"}},
        FailCase{"ExampleWithArgument", {"example", "x"}, 2, {"'x'"}},
        FailCase{"ExampleTakesNoName", {"show", "--example=lab"}, 2,
                 {"option '--example' takes no value", "--help"}},
        FailCase{"ExampleAndConnect", {"get", "--connect", "/nonexistent/socket", chip1, "name"}, 2,
                 {"--example and --connect exclude each other"}},
        FailCase{"UnknownOptionQuoted", {"show", "--\x1b[1m"}, 2, {"unknown option '--\\x1b[1m'"}},
        FailCase{"ExampleTakesNoJson", {"example", "--json"}, 2, {"'--json'"}},
        FailCase{"SetTakesNoAll", {"set", "--all", chip1, "rngBytes", "1"}, 2, {"'--all'"}}),
    CaseNames::ByPrintTo());

// --- culprits ---------------------------------------------------------------------------
//
// Whatever a culprit holds, the message shows it quoted and escaped, once,
// and cut when it is long: no byte of it reaches the terminal raw.

struct CulpritCase {
    char const* label;
    std::vector<std::string> args;
    // The escaped text expected in the message. The backslashes are doubled in the source, so
    // "\\x1b" looks for the four characters \x1b and not for the control byte.
    std::vector<std::string> mentions; // on stderr
};
void PrintTo(CulpritCase const& c, std::ostream* os) { *os << c.label; }

class QorctlCulprit : public ::testing::TestWithParam<CulpritCase> {};

// The runs of 'a' longer than 31 bytes in s: where a long token shows.
std::size_t longRunsOfA(std::string const& s) {
    std::size_t runs = 0, run = 0;
    // The newline added to the end closes a run that reaches the last character. Without it 40
    // times 'a' and nothing after would count as no run at all.
    for (char c : s + "\n") {
        if (c == 'a') {
            ++run;
            continue;
        }
        // The limit keeps ordinary words out of the count: 31 in a row give 0 and 32 give 1.
        if (run >= 32)
            ++runs;
        run = 0;
    }
    return runs;
}

// Looks at the message byte by byte and not just for the expected text, so a raw copy of the
// culprit elsewhere in the message is found as well.
TEST_P(QorctlCulprit, IsQuotedEscapedShownOnceAndCut) {
    auto const& c = GetParam();
    auto r = onExample(c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(r.err.starts_with("qorctl: ")) << r.err;
    // The loop below leaves out the last byte; this line makes sure that byte is the closing
    // newline.
    ASSERT_TRUE(r.err.ends_with("\n")) << r.err;
    // A newline before the end fails the range check too, so the message has to be one single
    // line.
    for (std::size_t i = 0; i + 1 < r.err.size(); ++i) {
        // char may be signed, and then a byte such as 0xff would compare as a negative number. The
        // cast makes the limits below mean what they say.
        unsigned char b = static_cast<unsigned char>(r.err[i]);
        // What remains is 0x20 to 0x7e, printable ASCII. Valid UTF-8 outside ASCII has to be
        // escaped as well, not just control characters. int(b) prints the byte as a number, so the
        // failure text doesn't carry it raw either.
        ASSERT_TRUE(b >= 0x20 && b != 0x7f && b < 0x80) << "byte " << int(b) << " at " << i;
    }
    // The long culprits have about 128 KiB, so this bound can be met only if they are cut.
    EXPECT_LT(r.err.size(), 1024u) << r.err;
    // At most one: the short cases have none, and a long token may leave one shortened piece but
    // must not show up a second time.
    EXPECT_LE(longRunsOfA(r.err), 1u) << r.err;
    for (auto const& m : c.mentions)
        EXPECT_NE(r.err.find(m), std::string::npos) << "no '" << m << "' in\n" << r.err;
}

// The longest argument Linux passes to a program: 128 KiB with the NUL.
std::string const longToken(128 * 1024 - 1, 'a');

// The long paths are shortened by the length of what stands before them, so "/cell0/" plus
// substr(7) is again 131071 bytes, the longest argument allowed and the number in the expected
// "[cut: ...]". Literals such as "\xc2\x9b" "2J" are split because a hex escape takes in all hex
// digits that follow; unsplit, the 2 would become part of it.
INSTANTIATE_TEST_SUITE_P(
    Cases, QorctlCulprit,
    ::testing::Values(
        CulpritCase{"AttributeWithScreenControls",
                    {"get", "/cell0", "\r\x1b[2Kfake"},
                    {"cannot get '\\r\\x1b[2Kfake' of '/cell0'"}},
        CulpritCase{"ValueWithATrailingNewline",
                    {"set", chip1, "rngBytes", "5\n"},
                    {"\"junk at column 1 deserializing 5\\n\""}},
        CulpritCase{"ValueWithAnEscape",
                    {"set", chip1, "hasBoardMac", "\x1b]2;owned\x07"},
                    {"\\x1b]2;owned\\x07"}},
        CulpritCase{"PathWithControls",
                    {"show", "/cell0/\x1b[31m/x"},
                    {"no entity at '/cell0/\\x1b[31m'"}},
        CulpritCase{"RootEntryWithC1Control", {"show", "/\xc2\x9b" "2J"}, {"'/\\xc2\\x9b2J'"}},
        CulpritCase{"InvalidUtf8", {"get", chip1, "rng\xff" "Bytes"}, {"'rng\\xffBytes'"}},
        CulpritCase{"ListItemWithControls",
                    {"set", "/cell0", "qorConfig", "['x', \x1b[0m]"},
                    {"\\x1b[0m"}},
        CulpritCase{"ListWithControls", {"set", "/cell0", "qorConfig", "\x1b"}, {"'\\x1b'"}},
        CulpritCase{"LongAttributeName",
                    {"get", "/cell0", longToken},
                    {"[cut: 131071 bytes]", "unknown attribute"}},
        CulpritCase{"LongValue",
                    {"set", chip1, "rngBytes", longToken},
                    {"[cut: ", "malformed number"}},
        CulpritCase{"LongRootEntry", {"show", "/" + longToken.substr(1)}, {"[cut: 131071 bytes]"}},
        CulpritCase{"LongStep", {"show", "/cell0/" + longToken.substr(7)}, {"[cut: 131071 bytes]"}},
        CulpritCase{"LongListItem",
                    {"set", "/cell0", "qorConfig", "['x', " + longToken.substr(8) + "]"},
                    {"[cut: "}},
        CulpritCase{"LongReference",
                    {"set", chip1, "reset", "&" + longToken.substr(1)},
                    {"[cut: "}}),
    CaseNames::ByPrintTo());

// Without --example a model command looks for a server: with none at the
// per-user socket (a directory of the test's own stands for the user's
// runtime directory) it fails and says how to get one.
TEST(QorctlModel, WithoutExampleOrServerTheFailureSaysHowToStartOne) {
    // A fresh directory holds no socket, so a server that happens to run for the user of the tests
    // is not found. It has to live until the last run, as its path is part of the expected
    // message.
    TestFiles::TempDir runtime("/tmp/qorctl-tools-XXXXXX");
    // Both settings that could lead to a server are given here, so the outcome does not hang on
    // the environment the tests are started from.
    std::map<std::string, std::string> const env{{"XDG_RUNTIME_DIR", runtime.path()},
                                                 {"QORCTL_CONNECT", ""}};
    for (std::vector<std::string> const& args : std::vector<std::vector<std::string>>{
             {"show", chip1}, {"get", chip1, "rngBytes"}, {"set", chip1, "rngBytes", "1"}}) {
        // The three commands must fail with the same text; the trace says which of them a failure
        // belongs to.
        SCOPED_TRACE(args[0]);
        auto r = QorctlRun::qorctl(args, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The message is compared in full, so a change of its wording in the tool has to be made
        // here too.
        EXPECT_EQ(r.err, "qorctl: no server to connect to: none listens on the per-user socket '" +
                             runtime.path() + "/qorctl/socket'; start one with 'qorctl serve', name "
                             "another with --connect or QORCTL_CONNECT, or use the built-in example "
                             "with --example\n");
    }
    // The counterpart: in the same environment the built-in example answers, so it needs no
    // server.
    auto example = onExample({"get", chip1, "rngBytes"}, env);
    EXPECT_EQ(example.status, 0) << example.err;
    EXPECT_EQ(example.out, "128\n");
}

TEST(QorctlModel, WithoutIntrospectionTheFailureSaysWhy) {
    // The same command prints 128 in the test above, so the failure here comes from the variable.
    // The message must name it, which tells the user what to change; the rest of its wording is
    // left open.
    auto r = onExample({"get", chip1, "rngBytes"}, {{"KEL_INTROSPECTION", "off"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("KEL_INTROSPECTION"), std::string::npos) << r.err;
}

} // namespace
