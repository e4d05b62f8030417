// libHwQor loaded with no introspection reactor (the test runs with
// KEL_INTROSPECTION=off): the type objects exist and carry their names, but
// nothing was registered, and nothing is until an active reactor appears.
#include <CaseNames>
#include <HwQorCatalogueTable>
#include <HwQorTypeObjects>

#include <Kel/Entity>
#include <Kel/Type>
#include <qor/HwQor>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace Hardware::Qor;

// Looks the native type object up by its full name, the table's name field; shortName is only
// compared with what the type reports.
Kel::KelType const* typeOf(HwQorTable::Type const& t) {
    return HwQorTypeObjects::native(t.name).type();
}

TEST(NoReactor, NoneWasActiveAtLoadTime) {
    char const* env = std::getenv("KEL_INTROSPECTION");
    // Only the variable's presence is checked here, with a hint for whoever runs the suite by
    // hand; the two null results below show its effect.
    ASSERT_NE(env, nullptr) << "run this suite with KEL_INTROSPECTION=off";
    EXPECT_EQ(Kel::IntrospectionReactor::global(), nullptr);
    EXPECT_EQ(Kel::recordedCatalogue(), nullptr);
}

TEST(NoReactor, TypeObjectsAreDistinct) {
    std::set<Kel::KelType const*> seen;
    for (auto const& t : HwQorTable::types())
        seen.insert(typeOf(t));
    // Checked apart from the size: a single null among the types would still count as one distinct
    // element and leave the sizes equal.
    EXPECT_EQ(seen.count(nullptr), 0u);
    EXPECT_EQ(seen.size(), HwQorTable::types().size());
}

class NoReactorType : public ::testing::TestWithParam<HwQorTable::Type> {};

TEST_P(NoReactorType, HasItsNamesAndTypeNode) {
    auto const& want = GetParam();
    Kel::KelType const* t = typeOf(want);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->name(), want.shortName);
    // The lookup by full name must lead to the same object, not merely to an equal one.
    EXPECT_EQ(Kel::KelType::typeNode(want.name), t);
    EXPECT_EQ(t->fullName(), want.name);
    EXPECT_EQ(typeOf(want), t) << "a second call gave another object";
}

TEST_P(NoReactorType, HasNoAttributes) {
    Kel::KelType const* t = typeOf(GetParam());
    EXPECT_TRUE(t->attributes().empty());
    for (auto const& a : GetParam().attrs) {
        EXPECT_EQ(t->attr(Kel::Name(a.name)), nullptr) << a.name;
        // Enum types are left out of the lookup by attribute id; for them only the lookup by name
        // is checked.
        if (!GetParam().isEnum) {
            EXPECT_EQ(cachedAttr(t, a.id), nullptr) << a.name;
        }
    }
}

TEST_P(NoReactorType, SecondInitRegistersNothing) {
    // Runs in the shared test process, once per type; the other tests rely on it changing nothing
    // while no reactor is installed.
    kelInitHwQor();
    Kel::KelType const* t = typeOf(GetParam());
    EXPECT_TRUE(t->attributes().empty());
    EXPECT_EQ(t->attrScope().attrs(), 0u);
    EXPECT_EQ(Kel::recordedCatalogue(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Hw, NoReactorType, ::testing::ValuesIn(HwQorTable::types()),
                         CaseNames::ByPrintTo());

// With no registration to make them first, the static initialiser makes the
// type objects, in the order the types are registered in.
TEST(NoReactor, DerivedTypesInRegistrationOrder) {
    EXPECT_EQ(HwQorTypeObjects::derivedChipTypes(),
              (std::vector<std::string>{"QorConfig", "CellConfig", "AllConfigDir", "QorStatus",
                                        "CellStatus", "AllStatusDir"}));
}

TEST(NoReactor, EntitiesWorkWithoutTheCatalogue) {
    Kel::Ptr<CellConfig> cell = cellConfigFactory("cell0");
    Kel::Ptr<QorConfig> chip = cell->newQorConfig("chip0", nullptr);
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(chip->fwkType(), QorConfig::_fwkType());
    EXPECT_EQ(cell->fwkType(), CellConfig::_fwkType());
    // Read without having been set in this test, so the value does not depend on a registered
    // attribute.
    EXPECT_EQ(chip->rngBytes(), 64u);
    EXPECT_EQ(cell->qorConfig("chip0"), chip);
}

// Registration waits for an active reactor, then happens once. Run in a
// child process so that the reactor installed here does not leak into the
// other tests of this executable.
TEST(NoReactorDeathTest, RegistersOnceAnActiveReactorIsThere) {
    // Each failed check ends the child with status 1 and a message on stderr, so status 0 is
    // reached only when every step has passed.
    auto scenario = [] {
        auto fail = [](char const* what) {
            std::fprintf(stderr, "%s\n", what);
            std::_Exit(1);
        };
        Kel::Ptr<Kel::CatalogueRecorder> idle = Kel::CatalogueRecorder::recorderNew();
        // Made inactive before it becomes the global reactor, so that the init call below never
        // finds it active.
        idle->isActiveIs(false);
        Kel::IntrospectionReactor::globalIs(idle);
        kelInitHwQor();
        if (idle->counts().types != 0)
            fail("an inactive reactor was told about types");
        if (QorConfig::_fwkType()->attr(Kel::Name("rngBytes")))
            fail("registered while inactive");

        Kel::Ptr<Kel::CatalogueRecorder> live = Kel::CatalogueRecorder::recorderNew();
        Kel::IntrospectionReactor::globalIs(live);
        // The earlier call, made while the reactor was inactive, must not have used up the one
        // registration: this one still has to deliver all eight types.
        kelInitHwQor();
        if (live->counts().types != 8)
            fail("the active reactor did not see eight types");
        if (!QorConfig::_fwkType()->attr(Kel::Name("rngBytes")))
            fail("rngBytes not registered");
        kelInitHwQor();
        if (live->counts().types != 8)
            fail("registered a second time");
        // Ends the child at once, without running static destructors or exit handlers.
        std::_Exit(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

} // namespace
