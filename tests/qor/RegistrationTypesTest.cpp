// The type objects of libHwQor after load-time registration: type nodes,
// the entities' types, creation by name, the derived types of Kel::Entity
// and the cached attribute descriptors.
#include <CaseNames>
#include <HwQorCatalogueTable>
#include <HwQorTypeObjects>

#include <Kel/Entity>
#include <Kel/Type>
#include <qor/HwQor>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace Hardware::Qor;

// --- type nodes -------------------------------------------------------------------

class RegistrationTypeNode : public ::testing::TestWithParam<HwQorTable::Type> {};

// Reaches one type object by two ways, the accessor and the lookup by full name, and wants the
// same pointer from both. It runs for all the table's types, so isNondestructing() is expected of
// the enumerations too.
TEST_P(RegistrationTypeNode, FullNameLeadsToTheAccessorsObject) {
    auto const& want = GetParam();
    Kel::KelType const* t = HwQorTypeObjects::native(want.name).type();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Kel::KelType::typeNode(want.name), t);
    EXPECT_EQ(t->fullName(), want.name);
    EXPECT_EQ(t->name(), want.shortName);
    EXPECT_EQ(HwQorTypeObjects::native(want.name).type(), t) << "a second call gave another object";
    EXPECT_TRUE(t->isNondestructing());
}

INSTANTIATE_TEST_SUITE_P(Hw, RegistrationTypeNode, ::testing::ValuesIn(HwQorTable::types()),
                         CaseNames::ByPrintTo());

// --- entities and their types -------------------------------------------------------

struct EntityCase {
    // One row per entity class. The row holds functions, not an entity and a type, so nothing is
    // created until a test calls them.
    char const* label;
    std::function<Kel::Ptr<Kel::Entity>()> make;
    Kel::KelType const* (*type)();
};

// QorConfig and QorStatus are made with new, the four containers by their factories. The casts
// give each lambda the exact return type of the function pointer it is converted to.
EntityCase const entityCases[] = {
    {"QorConfig", [] { return Kel::Ptr<Kel::Entity>(new QorConfig("q0", nullptr)); },
     [] { return static_cast<Kel::KelType const*>(QorConfig::_fwkType()); }},
    {"QorStatus", [] { return Kel::Ptr<Kel::Entity>(new QorStatus("s0")); },
     [] { return static_cast<Kel::KelType const*>(QorStatus::_fwkType()); }},
    {"CellConfig", [] { return Kel::Ptr<Kel::Entity>(cellConfigFactory("c0")); },
     [] { return static_cast<Kel::KelType const*>(CellConfig::_fwkType()); }},
    {"CellStatus", [] { return Kel::Ptr<Kel::Entity>(cellStatusFactory("c0")); },
     [] { return static_cast<Kel::KelType const*>(CellStatus::_fwkType()); }},
    {"AllConfigDir", [] { return Kel::Ptr<Kel::Entity>(allConfigDirFactory("d0")); },
     [] { return static_cast<Kel::KelType const*>(AllConfigDir::_fwkType()); }},
    {"AllStatusDir", [] { return Kel::Ptr<Kel::Entity>(allStatusDirFactory("d0")); },
     [] { return static_cast<Kel::KelType const*>(AllStatusDir::_fwkType()); }},
};

// gtest finds PrintTo by argument-dependent lookup and prints the label instead of the struct's
// bytes. The labels have to differ, because gtest wants unique test names.
void PrintTo(EntityCase const& c, std::ostream* os) { *os << c.label; }

class RegistrationEntityType : public ::testing::TestWithParam<EntityCase> {};

TEST_P(RegistrationEntityType, FwkTypeIsTheClassTypeObject) {
    Kel::Ptr<Kel::Entity> e = GetParam().make();
    // Asking through the PtrInterface base shows that an object reports its own class's type even
    // when the caller knows only the base.
    Kel::PtrInterface const& base = *e;
    EXPECT_EQ(base.fwkType(), GetParam().type());
    EXPECT_TRUE(base.fwkType()->isA(Kel::Entity::_fwkType()));
}

TEST_P(RegistrationEntityType, IsADerivedTypeOfEntity) {
    auto const& derived = Kel::Entity::_fwkType()->derivedTypes();
    // Counted, not just searched for, so that a type entered twice among the derived types fails
    // as well.
    EXPECT_EQ(std::count(derived.begin(), derived.end(), GetParam().type()), 1);
}

INSTANTIATE_TEST_SUITE_P(Hw, RegistrationEntityType, ::testing::ValuesIn(entityCases),
                         CaseNames::ByPrintTo());

// The counterpart for the two enumerations, which must not appear among the derived types. The
// casts give both list elements one type, which the braced list in the loop needs.
TEST(RegistrationEntityTypes, EnumerationsAreNotDerivedTypesOfEntity) {
    auto const& derived = Kel::Entity::_fwkType()->derivedTypes();
    for (Kel::KelType const* t : {static_cast<Kel::KelType const*>(_fwkType_QorRegister()),
                                  static_cast<Kel::KelType const*>(_fwkType_QorCmdStatus())}) {
        EXPECT_EQ(std::count(derived.begin(), derived.end(), t), 0) << t->name();
    }
}

// The type objects of an active reactor's process are made in the order of
// the registration's accessor calls (the names' alphabetical order), not in
// the order the types are registered in.
TEST(RegistrationEntityTypes, DerivedTypesInCreationOrder) {
    // The ELF test's list, read backwards, gives the registration order: QorConfig, CellConfig,
    // AllConfigDir, then QorStatus, CellStatus, AllStatusDir. The order expected here differs from
    // it at the very first name.
    EXPECT_EQ(HwQorTypeObjects::derivedChipTypes(),
              (std::vector<std::string>{"AllConfigDir", "AllStatusDir", "CellConfig", "CellStatus",
                                        "QorConfig", "QorStatus"}));
}

// --- creation by name on the containers' type objects ----------------------------------

struct ContainerCase {
    // One row per container class: its type object, and a check that an object really is of the
    // C++ class, independent of what the object says of its type.
    char const* label;
    Kel::KelType const* (*type)();
    bool (*isOfClass)(Kel::PtrInterface*);
};

// False for a null pointer as well as for an object of another class, since dynamic_cast gives
// null in both cases.
template <class T> bool isOf(Kel::PtrInterface* p) { return dynamic_cast<T*>(p) != nullptr; }

ContainerCase const containerCases[] = {
    {"CellConfig", [] { return static_cast<Kel::KelType const*>(CellConfig::_fwkType()); },
     isOf<CellConfig>},
    {"CellStatus", [] { return static_cast<Kel::KelType const*>(CellStatus::_fwkType()); },
     isOf<CellStatus>},
    {"AllConfigDir", [] { return static_cast<Kel::KelType const*>(AllConfigDir::_fwkType()); },
     isOf<AllConfigDir>},
    {"AllStatusDir", [] { return static_cast<Kel::KelType const*>(AllStatusDir::_fwkType()); },
     isOf<AllStatusDir>},
};

void PrintTo(ContainerCase const& c, std::ostream* os) { *os << c.label; }

class RegistrationNewEntity : public ::testing::TestWithParam<ContainerCase> {};

TEST_P(RegistrationNewEntity, MakesANamedEntityOfTheClassAndIgnoresTheDirectory) {
    Kel::Ptr<Kel::Dir> dir = Kel::Dir::dirNew("where");
    Kel::KelType const* type = GetParam().type();

    // The directory is passed only to show that it has no effect: afterwards the new entity has no
    // parent, and neither this directory nor the root lists it. A caller that wants the entity in
    // a directory has to put it there.
    Kel::Ptr<Kel::PtrInterface> made = type->newEntity("cell7", dir.ptr());

    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(GetParam().isOfClass(made.ptr()));
    // newEntity returns the general PtrInterface, so a cast to Kel::Entity is needed to get at the
    // name and the parent.
    auto* e = dynamic_cast<Kel::Entity*>(made.ptr());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->fwkType(), type);
    EXPECT_EQ(e->name().string(), "cell7");
    EXPECT_EQ(e->parent(), nullptr);
    EXPECT_EQ(dir->entity("cell7"), nullptr);
    EXPECT_EQ(dir->entries().size(), 0u);
    EXPECT_EQ(Kel::Dir::root()->entity("cell7"), nullptr);

    // The first entity is still held by made, so its address cannot be used again, and a different
    // pointer proves a second object.
    Kel::Ptr<Kel::PtrInterface> again = type->newEntity("cell7", dir.ptr());
    EXPECT_NE(again.ptr(), made.ptr()) << "each call makes a new entity";
}

INSTANTIATE_TEST_SUITE_P(Hw, RegistrationNewEntity, ::testing::ValuesIn(containerCases),
                         CaseNames::ByPrintTo());

// --- cached descriptors -----------------------------------------------------------------

struct CachedCase {
    // A type's full name, an attribute id and the name of the descriptor expected in the cache
    // under that id.
    char const* type;
    Kel::AttributeId id;
    char const* attr; // null: nothing cached under that id
};

// Ids count per type: 258 is vandDesc in QorConfig but qorStatus in CellStatus and AllStatusDir.
// The last two rows ask for the id just after one that is cached, 273 after 272 and 260 after 259,
// and expect nothing.
CachedCase const cachedCases[] = {
    {"Hardware::Qor::QorConfig", 262, "rngBytes"},
    {"Hardware::Qor::QorConfig", 258, "vandDesc"},
    {"Hardware::Qor::QorConfig", 277, "cmdTimeout"},
    {"Hardware::Qor::QorConfig", 0, "fwkKey"},
    {"Hardware::Qor::QorConfig", 6, "isNondestructing"},
    {"Hardware::Qor::QorStatus", 272, "currentRngVerifyFails"},
    {"Hardware::Qor::QorStatus", 154, "kelHasAttrLogInterface"},
    {"Hardware::Qor::CellConfig", 259, "vandDesc"},
    {"Hardware::Qor::CellStatus", 258, "qorStatus"},
    {"Hardware::Qor::AllConfigDir", 155, "kelNboAttrLogSaForMsgChannel"},
    {"Hardware::Qor::AllStatusDir", 258, "qorStatus"},
    {"Hardware::Qor::QorStatus", 273, nullptr},
    {"Hardware::Qor::CellConfig", 260, nullptr},
};

// Keeps what follows the last colon, as colons are not allowed in test names:
// "Hardware::Qor::QorConfig" with id 262 gives "QorConfig_262". Two rows with the same type and id
// would clash.
void PrintTo(CachedCase const& c, std::ostream* os) {
    std::string t = c.type;
    *os << t.substr(t.rfind(':') + 1) << "_" << c.id;
}

class RegistrationCachedAttr : public ::testing::TestWithParam<CachedCase> {};

// Looks the descriptor up in the cache by id and in the attribute set by name, and wants one and
// the same object. A row without a name ends after the null check.
TEST_P(RegistrationCachedAttr, IsTheTypesDescriptor) {
    auto const& c = GetParam();
    Kel::KelType const* type = HwQorTypeObjects::native(c.type).type();
    Kel::KelAttr const* cached = cachedAttr(type, c.id);
    if (!c.attr) {
        EXPECT_EQ(cached, nullptr);
        return;
    }
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached, type->attr(Kel::Name(c.attr)));
    EXPECT_EQ(cached->name().string(), c.attr);
    EXPECT_EQ(cached->id(), c.id);
    EXPECT_EQ(cached->owner(), type);
}

INSTANTIATE_TEST_SUITE_P(Hw, RegistrationCachedAttr, ::testing::ValuesIn(cachedCases),
                         CaseNames::ByPrintTo());

} // namespace
