// The DDS types against the catalogue: the generated Qor.idl has one member
// per non-constant attribute of each chip type, in catalogue order and of the
// attribute's type, and every struct of the last release's IDL is a prefix
// of the same struct now, so that readers built then decode writers built
// now (@appendable appends, it does not reorder).
#include <qor/HwQor>

#include <Kel/Type>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace Q = Hardware::Qor;

// A struct's members as "type name", in order.
using Structs = std::map<std::string, std::vector<std::string>>;

// The structs of an IDL text of the form qor-idlgen writes: one member a
// line, annotations before the type; comments left out.
Structs structsOf(std::string const& idl) {
    Structs s;
    std::istringstream in(idl);
    std::string line, current;
    std::regex const open(R"(^\s*struct\s+(\w+)\s*\{)");
    std::regex const member(R"(^\s*(?:@\w+\s+)*([\w ]+?)\s+(\w+)\s*;)");
    std::smatch m;
    while (std::getline(in, line)) {
        if (auto c = line.find("//"); c != std::string::npos)
            line.erase(c);
        if (std::regex_search(line, m, open)) {
            current = m[1];
            s[current];
        } else if (line.find("};") != std::string::npos) {
            current.clear();
        } else if (!current.empty() && std::regex_search(line, m, member)) {
            s[current].push_back(m[1].str() + " " + m[2].str());
        }
    }
    return s;
}

std::string fileText(char const* path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Why older is not a prefix of newer, struct by struct; empty if it is.
std::string prefixViolations(Structs const& older, Structs const& newer) {
    std::string why;
    for (auto const& [name, members] : older) {
        auto it = newer.find(name);
        if (it == newer.end()) {
            why += name + " is gone; ";
            continue;
        }
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i >= it->second.size() || it->second[i] != members[i]) {
                why += name + " member " + std::to_string(i) + " was '" + members[i] + "'; ";
                break;
            }
        }
    }
    return why;
}

// The IDL members of a chip type, from its registered attributes: the keys,
// then each attribute of its own that is not a constant nor a collection.
std::vector<std::string> expectedMembers(Kel::KelType const* t) {
    std::vector<std::string> m{"string model", "string cell", "string name"};
    for (auto const& a : t->attributes()) {
        if (a->id() < 258 || a->isConstant() || a->isCollection())
            continue;
        std::string type;
        if (a->isEntityReference())
            type = "string";
        else if (a->valueType() == Kel::Builtin<bool>::_fwkType())
            type = "boolean";
        else if (a->valueType() == Kel::Builtin<unsigned int>::_fwkType())
            type = "unsigned long";
        else if (a->valueType() == Kel::Builtin<double>::_fwkType())
            type = "double";
        else
            type = "(no IDL type for " + a->valueType()->name().str() + ")";
        m.push_back(type + " " + a->name().string().str());
    }
    return m;
}

TEST(QorIdl, ChipTypesHaveOneMemberPerAttributeInCatalogueOrder) {
    ASSERT_TRUE(Kel::IntrospectionReactor::global()) << "the catalogue is recorded";
    Structs const idl = structsOf(fileText(HWQOR_DDS_IDL));
    ASSERT_TRUE(idl.count("QorConfig") && idl.count("QorStatus")) << HWQOR_DDS_IDL;
    EXPECT_EQ(idl.at("QorConfig"), expectedMembers(Q::QorConfig::_fwkType()));
    EXPECT_EQ(idl.at("QorStatus"), expectedMembers(Q::QorStatus::_fwkType()));
    // 3 keys and the 17 non-constant attributes; 3 keys and the 15 statuses.
    EXPECT_EQ(idl.at("QorConfig").size(), 20u);
    EXPECT_EQ(idl.at("QorStatus").size(), 18u);
}

TEST(QorIdl, TheLastReleaseIsAPrefixOfEveryStruct) {
    Structs const released = structsOf(fileText(HWQOR_DDS_RELEASED_IDL));
    Structs const now = structsOf(fileText(HWQOR_DDS_IDL));
    ASSERT_GE(released.size(), 6u) << HWQOR_DDS_RELEASED_IDL;
    EXPECT_EQ(prefixViolations(released, now), "");
}

// The rule itself: what it must refuse and what it must let pass.
TEST(QorIdl, ThePrefixRuleRefusesRemovedReorderedAndRetypedMembers) {
    Structs const old{{"S", {"string a", "boolean b"}}};
    struct Case {
        char const* what;
        Structs now;
        bool passes;
    };
    Case const cases[] = {
        {"appended", {{"S", {"string a", "boolean b", "double c"}}}, true},
        {"same", {{"S", {"string a", "boolean b"}}}, true},
        {"removed", {{"S", {"string a"}}}, false},
        {"reordered", {{"S", {"boolean b", "string a"}}}, false},
        {"retyped", {{"S", {"string a", "unsigned long b"}}}, false},
        {"struct gone", {{"T", {"string a", "boolean b"}}}, false},
    };
    for (Case const& c : cases)
        EXPECT_EQ(prefixViolations(old, c.now).empty(), c.passes) << c.what;
}

} // namespace
