// qorctl show, get, set and example run as a program over the example model:
// what reflection shows of each entity, values read and written as text, the
// notifications a set causes, and the errors of paths, attributes and values.
#include "Run"

#include <HwQorCatalogueTable>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using QorctlRun::qorctl;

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
    std::size_t indent = 0;
    std::string word;
    std::string rest;
};
Line parse(std::string const& l) {
    Line r;
    r.indent = l.find_first_not_of(' ');
    if (r.indent == std::string::npos)
        return {l.size(), "", ""};
    std::size_t end = l.find(' ', r.indent);
    r.word = l.substr(r.indent, end == std::string::npos ? std::string::npos : end - r.indent);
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
    std::vector<std::string> order;
    std::map<std::string, std::string> value;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> members;
};
Shown shown(std::string const& out) {
    Shown s;
    auto ls = lines(out);
    if (ls.empty())
        return s;
    Line h = parse(ls[0]);
    s.path = h.word;
    s.type = h.rest;
    std::string collection;
    for (std::size_t i = 1; i < ls.size(); ++i) {
        Line l = parse(ls[i]);
        if (l.indent == 2) {
            s.order.push_back(l.word);
            s.value[l.word] = l.rest;
            collection = l.word;
        } else if (l.indent == 4) {
            s.members[collection].emplace_back(l.word, l.rest);
        }
    }
    return s;
}

// --- show ---------------------------------------------------------------------------

TEST(QorctlShow, ChipConfigurationListsItsValuesAndReferences) {
    auto r = qorctl({"show", "/cell0/qorConfig/chip1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Shown s = shown(r.out);
    EXPECT_EQ(s.path, "/cell0/qorConfig/chip1");
    EXPECT_EQ(s.type, "Hardware::Qor::QorConfig");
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
    for (auto const& [name, value] : want)
        EXPECT_EQ(s.value[name], value) << name << " in\n" << r.out;
}

// Every entity type of libHwQor: each attribute its type registered is shown,
// in registered order, and read without a refusal.
struct ShowCase {
    char const* path;
    char const* type;
};
void PrintTo(ShowCase const& c, std::ostream* os) { *os << c.path; }

class QorctlShowType : public ::testing::TestWithParam<ShowCase> {};

TEST_P(QorctlShowType, ShowsEveryRegisteredAttributeInOrder) {
    auto const& c = GetParam();
    auto r = qorctl({"show", c.path});
    ASSERT_EQ(r.status, 0) << r.err;
    Shown s = shown(r.out);
    EXPECT_EQ(s.type, c.type);
    auto t = std::find_if(HwQorTable::types().begin(), HwQorTable::types().end(),
                          [&](auto const& x) { return x.name == std::string(c.type); });
    ASSERT_NE(t, HwQorTable::types().end());
    std::vector<std::string> want, printed;
    for (auto const& a : t->attrs)
        want.emplace_back(a.name);
    for (auto const& n : s.order) {
        if (std::find(want.begin(), want.end(), n) != want.end())
            printed.push_back(n);
    }
    EXPECT_EQ(printed, want) << r.out;
    for (auto const& i : HwQorTable::entityInherited())
        EXPECT_TRUE(s.value.count(i.name)) << i.name << " missing in\n" << r.out;
    EXPECT_EQ(r.out.find("(refused"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    ExampleEntities, QorctlShowType,
    ::testing::Values(ShowCase{"/cell0", "Hardware::Qor::CellConfig"},
                      ShowCase{"/cell0/qorConfig/chip0", "Hardware::Qor::QorConfig"},
                      ShowCase{"/cell0status", "Hardware::Qor::CellStatus"},
                      ShowCase{"/cell0status/qorStatus/chip1", "Hardware::Qor::QorStatus"},
                      ShowCase{"/configs", "Hardware::Qor::AllConfigDir"},
                      ShowCase{"/statuses", "Hardware::Qor::AllStatusDir"}));

TEST(QorctlShow, CollectionsGiveTheirCountAndMembers) {
    using Members = std::vector<std::pair<std::string, std::string>>;
    auto sorted = [](Members m) {
        std::sort(m.begin(), m.end());
        return m;
    };
    auto cell = qorctl({"show", "/cell0"});
    ASSERT_EQ(cell.status, 0) << cell.err;
    Shown c = shown(cell.out);
    EXPECT_EQ(c.value["qorConfig"], "2 members");
    EXPECT_EQ(sorted(c.members["qorConfig"]), (Members{{"'chip0'", "&'/cell0/qorConfig/chip0'"},
                                                       {"'chip1'", "&'/cell0/qorConfig/chip1'"}}));
    EXPECT_EQ(c.value["vandDesc"], "1 member");
    EXPECT_EQ(c.members["vandDesc"], (Members{{"'vand1'", "&'/cell0/vandDesc/vand1'"}}));

    // A directory lists entities that live in the cell.
    auto statuses = qorctl({"show", "/statuses"});
    ASSERT_EQ(statuses.status, 0) << statuses.err;
    Shown d = shown(statuses.out);
    EXPECT_EQ(d.value["qorStatus"], "2 members");
    EXPECT_EQ(sorted(d.members["qorStatus"]),
              (Members{{"'chip0'", "&'/cell0status/qorStatus/chip0'"},
                       {"'chip1'", "&'/cell0status/qorStatus/chip1'"}}));
}

TEST(QorctlShow, PathThroughADirectoryReachesTheListedEntity) {
    auto r = qorctl({"show", "/statuses/qorStatus/chip1"});
    ASSERT_EQ(r.status, 0) << r.err;
    Shown s = shown(r.out);
    EXPECT_EQ(s.path, "/cell0status/qorStatus/chip1");
    EXPECT_EQ(s.value["cmdSuccess"], "42");
    EXPECT_EQ(s.value["cmdFails"], "2");
}

TEST(QorctlShow, WithoutPathListsTheRootDirectory) {
    std::vector<std::string> want = {
        "/cell0        Hardware::Qor::CellConfig",   "/cell0status  Hardware::Qor::CellStatus",
        "/configs      Hardware::Qor::AllConfigDir", "/reset0       Fru::Gpo",
        "/smbus0       Hardware::SmbusDevice",       "/statuses     Hardware::Qor::AllStatusDir",
    };
    for (auto const& args : {std::vector<std::string>{"show"}, {"show", "/"}}) {
        auto r = qorctl(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(lines(r.out), want);
    }
}

// Entities whose types bring no generic interface of their own still show
// what every entity has, from the base type's descriptors.
TEST(QorctlShow, PlainEntitiesShowTheEntityAttributes) {
    for (char const* name : {"reset0", "smbus0"}) {
        auto r = qorctl({"show", std::string("/") + name});
        ASSERT_EQ(r.status, 0) << r.err;
        Shown s = shown(r.out);
        EXPECT_EQ(s.value["name"], std::string("'") + name + "'") << r.out;
        EXPECT_EQ(s.value["parent"], "&'/'") << r.out;
        EXPECT_EQ(s.value["fullName"], std::string("'/") + name + "'") << r.out;
    }
}

// --- get ------------------------------------------------------------------------------

struct GetCase {
    char const* path;
    char const* attr;
    char const* out;
};
void PrintTo(GetCase const& c, std::ostream* os) { *os << c.path << " " << c.attr; }

class QorctlGet : public ::testing::TestWithParam<GetCase> {};

TEST_P(QorctlGet, PrintsTheValueText) {
    auto const& c = GetParam();
    auto r = qorctl({"get", c.path, c.attr});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(c.out) + "\n");
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Values, QorctlGet,
    ::testing::Values(GetCase{"/cell0/qorConfig/chip1", "cmdTimeout", "2.5"},
                      GetCase{"/cell0/qorConfig/chip1", "reset", "&'/reset0'"},
                      GetCase{"/cell0/qorConfig/chip0", "reset", "(null)"},
                      GetCase{"/cell0/qorConfig/chip0", "maxResponseSize", "512"},
                      GetCase{"/configs/qorConfig/chip1", "fullName", "'/cell0/chip1'"},
                      GetCase{"/cell0status/qorStatus/chip0", "checksComplete", "true"},
                      GetCase{"/cell0", "qorConfig", "2"}, GetCase{"/cell0", "vandDesc", "1"},
                      GetCase{"/statuses", "qorStatus", "2"}));

// --- set -------------------------------------------------------------------------------

struct SetCase {
    char const* label;
    std::vector<std::string> args; // after "set"
    std::string out;
};
void PrintTo(SetCase const& c, std::ostream* os) { *os << c.label; }

class QorctlSet : public ::testing::TestWithParam<SetCase> {};

TEST_P(QorctlSet, PrintsOldNewAndWhatTheReactorWasTold) {
    auto const& c = GetParam();
    std::vector<std::string> args = {"set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = qorctl(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
}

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
                              "old: 2 members\nnew: 2 members\ntold: nothing\n"}));

// --- example -----------------------------------------------------------------------------

TEST(QorctlExample, TreeShowsEveryEntityOnceBelowItsOwner) {
    auto r = qorctl({"example"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Headers: a path and a type, indented by the depth of ownership.
    std::map<std::string, std::pair<std::size_t, std::string>> headers;
    std::map<std::string, int> times;
    for (auto const& l : lines(r.out)) {
        Line p = parse(l);
        if (!p.word.starts_with("/"))
            continue;
        headers[p.word] = {p.indent, p.rest};
        ++times[p.word];
    }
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
    EXPECT_EQ(headers, want);
    for (auto const& [path, n] : times)
        EXPECT_EQ(n, 1) << path;
}

// The block of an entity in the tree is what show prints for it, indented.
TEST(QorctlExample, BlocksAreWhatShowPrints) {
    auto tree = qorctl({"example"});
    ASSERT_EQ(tree.status, 0) << tree.err;
    for (char const* path : {"/cell0/qorConfig/chip1", "/cell0status/qorStatus/chip0"}) {
        auto one = qorctl({"show", path});
        ASSERT_EQ(one.status, 0) << one.err;
        std::string indented;
        for (auto const& l : lines(one.out))
            indented += "  " + l + "\n";
        EXPECT_NE(tree.out.find(indented), std::string::npos) << path << ":\n" << indented;
    }
}

// --- failures ------------------------------------------------------------------------------

struct FailCase {
    char const* label;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> mentions; // on stderr
};
void PrintTo(FailCase const& c, std::ostream* os) { *os << c.label; }

class QorctlModelFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(QorctlModelFailure, ExitsWithStatusAndNamesTheCulprit) {
    auto const& c = GetParam();
    auto r = qorctl(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("qorctl: ")) << r.err;
    for (auto const& m : c.mentions)
        EXPECT_NE(r.err.find(m), std::string::npos) << "no '" << m << "' in\n" << r.err;
}

constexpr char const* chip1 = "/cell0/qorConfig/chip1";

INSTANTIATE_TEST_SUITE_P(
    Paths, QorctlModelFailure,
    ::testing::Values(
        FailCase{"NoRootEntry", {"show", "/nope"}, 1, {"no entity at /nope", "'nope'"}},
        FailCase{"NoMember",
                 {"get", "/cell0/qorConfig/chip9/x", "name"},
                 1,
                 {"no entity at /cell0/qorConfig/chip9:", "'chip9'"}},
        FailCase{"UnknownCollection", {"show", "/cell0/bogus/x"}, 1, {"/cell0/bogus", "bogus"}},
        FailCase{"ScalarAsCollection",
                 {"show", "/cell0/qorConfig/chip1/rngBytes/x"},
                 1,
                 {"/cell0/qorConfig/chip1/rngBytes/x", "rngBytes"}},
        FailCase{"CollectionWithoutKey",
                 {"set", "/cell0/qorConfig", "rngBytes", "1"},
                 1,
                 {"/cell0/qorConfig", "collection"}},
        FailCase{"NotAPath", {"show", "cell0"}, 1, {"'cell0'"}}));

INSTANTIATE_TEST_SUITE_P(
    Attributes, QorctlModelFailure,
    ::testing::Values(
        FailCase{"GetUnknown", {"get", chip1, "bogus"}, 1, {"bogus", "Hardware::Qor::QorConfig"}},
        FailCase{"SetUnknown",
                 {"set", "/cell0", "bogus", "1"},
                 1,
                 {"bogus", "Hardware::Qor::CellConfig"}},
        FailCase{"Constant",
                 {"set", chip1, "defaultCmdTimeout", "5"},
                 1,
                 {"defaultCmdTimeout", "not supported"}},
        FailCase{"ConstructorReference",
                 {"set", chip1, "vandDesc", "&null"},
                 1,
                 {"vandDesc", "not supported"}},
        FailCase{"Name", {"set", chip1, "name", "chip7"}, 1, {"name", "not supported"}}));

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
                 {"vandDesc", "SmbusAddrSize"}},
        FailCase{"MemberReinstantiated",
                 {"set", "/cell0", "qorConfig", "['chip1', &null]"},
                 1,
                 {"'chip1'", "vandDesc"}}));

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
        FailCase{"UnknownModel", {"show", "--model", "lab"}, 2, {"unknown model 'lab'", "--help"}},
        FailCase{"ModelWithoutName", {"get", chip1, "name", "--model"}, 2, {"'--model'"}}));

TEST(QorctlModel, ExampleIsTheDefaultModel) {
    auto named = qorctl({"get", "--model=example", chip1, "rngBytes"});
    auto plain = qorctl({"get", chip1, "rngBytes"});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.out, "128\n");
    EXPECT_EQ(plain.out, named.out);
}

TEST(QorctlModel, WithoutIntrospectionTheFailureSaysWhy) {
    auto r = qorctl({"get", chip1, "rngBytes"}, {{"KEL_INTROSPECTION", "off"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("KEL_INTROSPECTION"), std::string::npos) << r.err;
}

} // namespace
