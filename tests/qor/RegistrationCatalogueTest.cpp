// The catalogue libHwQor records at load time, checked against the table
// written by hand in tests/HwQorCatalogueTable, and the type objects that
// registration fills in.
#include <CaseNames>
#include <HwQorCatalogueTable>
#include <HwQorTypeObjects>

#include <Kel/Entity>
#include <Kel/Type>
#include <qor/HwQor>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using HwQorTable::Attr;
using HwQorTable::Type;

// The tests' way to the recorder. A null recorder throws here, and gtest reports the exception's
// text as the failure, so a build without introspection gives a readable message instead of a null
// dereference in each test.
Kel::CatalogueRecorder const& catalogue() {
    Kel::CatalogueRecorder const* c = Kel::recordedCatalogue();
    if (!c)
        throw std::runtime_error("no recorded catalogue (is KEL_INTROSPECTION set?)");
    return *c;
}

// Finds a recorded type by exact full name. The result points into the recorder's own list and is
// not the caller's to free. It is nullptr when no name matches, which SetUp below turns into a
// failure before a test body can use it.
Kel::CatalogueType const* recordedType(std::string const& fullName) {
    for (auto const& t : catalogue().types()) {
        if (t.fullName == fullName)
            return &t;
    }
    return nullptr;
}

// The helpers below bring recorder and table lists to one type, std::string, so that gtest can
// compare them whole and print both sides. Order is kept, so the comparisons are by position.
std::vector<std::string> strings(std::vector<Kel::String8> const& v) {
    std::vector<std::string> r;
    for (auto const& s : v)
        r.push_back(s.str());
    return r;
}
std::vector<std::string> argNames(std::vector<HwQorTable::Arg> const& v) {
    std::vector<std::string> r;
    for (auto const& a : v)
        r.emplace_back(a.name);
    return r;
}
std::vector<std::string> argTypes(std::vector<HwQorTable::Arg> const& v) {
    std::vector<std::string> r;
    for (auto const& a : v)
        r.emplace_back(a.type);
    return r;
}

using HwQorTypeObjects::native;

// --- the whole catalogue ------------------------------------------------------

TEST(RegistrationCatalogue, TypesInRegistrationOrder) {
    // Whole lists are compared, so a missing, an extra or a swapped type each fails, and the
    // output shows both orders.
    std::vector<std::string> got, want;
    for (auto const& t : catalogue().types())
        got.push_back(t.fullName.str());
    for (auto const& t : HwQorTable::types())
        want.emplace_back(t.name);
    EXPECT_EQ(got, want);
}

TEST(RegistrationCatalogue, ReactorSawTwoNameSpacesEightTypesTenScopeExits) {
    auto const& c = catalogue();
    // The numbers hang together: two name spaces and eight types make ten scopes, and ten scope
    // exits are expected. A new type in the library therefore changes both the type count and the
    // exit count here.
    EXPECT_EQ(c.counts().nameSpaces, 2u);
    EXPECT_EQ(c.counts().types, 8u);
    EXPECT_EQ(c.counts().scopeExits, 10u);
    EXPECT_EQ(strings(c.nameSpaces()), (std::vector<std::string>{"Hardware", "Hardware::Qor"}));
}

// Runs the library's init function once more by hand and compares everything countable before and
// after. The catalogue is filled at load time, so the first reading already shows the finished
// state.
TEST(RegistrationCatalogue, SecondInitChangesNothing) {
    auto const& c = catalogue();
    // The counts must be copied: c refers to the live recorder, and a reference to its counts
    // could change along with it and make the comparison below empty.
    auto const before = c.counts();
    std::vector<std::size_t> recorded, queued;
    // Two sizes per type, because an attribute could be added a second time in either place: in
    // the recorder's entry list or in the type object's own attribute list.
    for (auto const& t : c.types()) {
        recorded.push_back(t.attributes.size());
        queued.push_back(t.type->attributes().size());
    }

    Hardware::Qor::kelInitHwQor();

    auto const after = c.counts();
    EXPECT_EQ(after.nameSpaces, before.nameSpaces);
    EXPECT_EQ(after.types, before.types);
    EXPECT_EQ(after.attrs, before.attrs);
    EXPECT_EQ(after.defs, before.defs);
    EXPECT_EQ(after.contextExits, before.contextExits);
    EXPECT_EQ(after.scopeExits, before.scopeExits);
    std::vector<std::size_t> recordedAfter, queuedAfter;
    for (auto const& t : c.types()) {
        recordedAfter.push_back(t.attributes.size());
        queuedAfter.push_back(t.type->attributes().size());
    }
    EXPECT_EQ(recordedAfter, recorded);
    EXPECT_EQ(queuedAfter, queued);
}

// --- per type -------------------------------------------------------------------

class RegistrationType : public ::testing::TestWithParam<Type> {
  protected:
    // Looks up both views of the type named by the parameter: the reactor's record and the type
    // object. A fatal failure in SetUp makes gtest skip the test body, so the tests may
    // dereference recorded_ and type_ unchecked.
    void SetUp() override {
        recorded_ = recordedType(GetParam().name);
        ASSERT_NE(recorded_, nullptr) << GetParam().name << " was not recorded";
        type_ = native(GetParam().name).type();
        ASSERT_NE(type_, nullptr);
    }

    // Returns the record of the attribute with this name, or nullptr if there is none. The loop
    // does not stop at the first match, so that an attribute recorded twice is reported; in that
    // case the last one is returned and the test goes on.
    Kel::CatalogueEntry const* entry(std::string const& name) const {
        Kel::CatalogueEntry const* found = nullptr;
        for (auto const& e : recorded_->attributes) {
            if (e.name != name)
                continue;
            EXPECT_EQ(found, nullptr) << name << " recorded twice";
            found = &e;
        }
        return found;
    }

    Kel::CatalogueType const* recorded_ = nullptr;
    Kel::KelType const* type_ = nullptr;
};

// Checks the record's type-level fields against the table and the type object. The table has only
// an isEnum flag, so a type that is not an enumeration is expected to be an entity.
TEST_P(RegistrationType, TypeRecord) {
    Type const& want = GetParam();
    EXPECT_EQ(recorded_->type, type_);
    EXPECT_EQ(recorded_->size, native(want.name).size);
    EXPECT_EQ(recorded_->isEnum, want.isEnum);
    EXPECT_EQ(recorded_->isEntity, !want.isEnum);
    EXPECT_EQ(strings(recorded_->ctorArgNames), argNames(want.ctorArgs));
    EXPECT_EQ(strings(recorded_->ctorArgTypes), argTypes(want.ctorArgs));
    // Enumerations and entities differ in shape: an enumeration has no base and holds its value in
    // an attribute called "value", while an entity has Kel::Entity as base in the record and in
    // the type object alike.
    if (want.isEnum) {
        EXPECT_EQ(recorded_->base, nullptr);
        ASSERT_NE(type_->valAttr(), nullptr);
        EXPECT_EQ(type_->valAttr()->name().string(), "value");
    } else {
        EXPECT_EQ(recorded_->base, Kel::Entity::_fwkType());
        EXPECT_EQ(recorded_->baseName(), "Kel::Entity");
        EXPECT_EQ(type_->base(), Kel::Entity::_fwkType());
    }
}

// Goes from the table to the record, so it finds missing or wrong attributes but not surplus ones.
// NothingMoreAndInTableOrder goes the other way and covers those.
TEST_P(RegistrationType, AttributesMatchTheTable) {
    for (Attr const& a : GetParam().attrs) {
        SCOPED_TRACE(a.name);
        Kel::CatalogueEntry const* e = entry(a.name);
        ASSERT_NE(e, nullptr) << "not recorded";
        EXPECT_EQ(e->id, a.id);
        EXPECT_EQ(e->flags.word0, a.kind.word0) << a.kind.label;
        EXPECT_EQ(e->flags.word1, a.kind.word1) << a.kind.label;
        EXPECT_EQ(e->introspection, a.kind.introspection) << a.kind.label;
        EXPECT_EQ(e->valueTypeName(), a.valueType);
        EXPECT_EQ(e->collection, a.kind.collection);
        // A key type belongs to collections only. For a plain attribute it has to be null, not
        // merely some other type.
        if (a.kind.collection) {
            EXPECT_EQ(e->keyTypeName(), HwQorTable::collectionKeyType);
        } else {
            EXPECT_EQ(e->keyType, nullptr);
        }
        EXPECT_EQ(strings(e->ctorArgNames), argNames(a.memberArgs));
        EXPECT_EQ(strings(e->ctorArgTypes), argTypes(a.memberArgs));
    }
}

// Goes from the record to the table: each recorded attribute has to be one of the type's own or,
// for an entity, one inherited from Kel::Entity. Only the own ones are compared in order;
// inherited ones may stand anywhere among them.
TEST_P(RegistrationType, NothingMoreAndInTableOrder) {
    Type const& want = GetParam();
    std::vector<std::string> own, inherited;
    for (auto const& e : recorded_->attributes) {
        std::string n = e.name.str();
        bool inTable = std::any_of(want.attrs.begin(), want.attrs.end(),
                                   [&](Attr const& a) { return n == a.name; });
        // Inherited names are accepted for entities only, so an enumeration that had picked up one
        // of them ends in the failure branch below.
        bool isInherited = !want.isEnum && std::any_of(HwQorTable::entityInherited().begin(),
                                                       HwQorTable::entityInherited().end(),
                                                       [&](auto const& i) { return n == i.name; });
        if (inTable) {
            own.push_back(n);
        } else if (isInherited) {
            inherited.push_back(n);
        } else {
            ADD_FAILURE() << "unexpected attribute " << n;
        }
    }
    std::vector<std::string> wantOwn;
    for (auto const& a : want.attrs)
        wantOwn.emplace_back(a.name);
    EXPECT_EQ(own, wantOwn);
    if (!want.isEnum) {
        // A count is enough here, since only names from the inherited list get into this vector.
        // CarriedOverFromKelEntity checks that each of them is present.
        EXPECT_EQ(inherited.size(), HwQorTable::entityInherited().size());
    }
}

// The type object holds the same descriptors the reactor recorded.
TEST_P(RegistrationType, TypeObjectAgreesWithTheRecord) {
    // The two lists are compared in order as well as content, so a descriptor that reached only
    // one side, or reached it at another position, shows up by name.
    std::vector<std::string> queue, rec;
    for (auto const& a : type_->attributes())
        queue.push_back(a->name().string().str());
    for (auto const& e : recorded_->attributes)
        rec.push_back(e.name.str());
    EXPECT_EQ(queue, rec);

    // The same table row is now held against the descriptor found by name in the type's attribute
    // set, including the owner, which the record test does not look at.
    for (Attr const& a : GetParam().attrs) {
        SCOPED_TRACE(a.name);
        Kel::KelAttr const* d = type_->attr(Kel::Name(a.name));
        ASSERT_NE(d, nullptr) << "not in the type's attribute set";
        EXPECT_EQ(d->owner(), type_);
        EXPECT_EQ(d->id(), a.id);
        EXPECT_EQ(d->flags(), (Kel::KelAttr::AttrFlags{a.kind.word0, a.kind.word1}));
        EXPECT_EQ(d->introspectionFlags(), a.kind.introspection);
        ASSERT_NE(d->valueType(), nullptr);
        EXPECT_EQ(d->valueType()->fullName(), a.valueType);
        EXPECT_EQ(d->isCollection(), a.kind.collection);
        // The remaining checks concern keys and the arguments for making a member, and are made on
        // the descriptor for collections only. AttributesMatchTheTable compares the recorded
        // arguments of the others.
        if (!a.kind.collection)
            continue;
        // The key attribute is checked twice: by the name the descriptor stores, and by the
        // descriptor that name leads to. The name alone could be right while keyAttr() is still
        // null.
        EXPECT_EQ(d->keyType(), Kel::Builtin<Kel::Name>::_fwkType());
        EXPECT_EQ(d->keyAttrName().string(), HwQorTable::collectionKeyAttr);
        ASSERT_NE(d->keyAttr(), nullptr);
        EXPECT_EQ(d->keyAttr()->name().string(), HwQorTable::collectionKeyAttr);
        EXPECT_EQ(strings(d->ctorArgNames()), argNames(a.memberArgs));
        EXPECT_EQ(strings(d->ctorArgTypes()), argTypes(a.memberArgs));
    }
}

INSTANTIATE_TEST_SUITE_P(Hw, RegistrationType, ::testing::ValuesIn(HwQorTable::types()),
                         CaseNames::ByPrintTo());

// Entity types only: the attributes every entity has.
class RegistrationEntityAttrs : public RegistrationType {};

// Inherited attributes keep the ids given in the table's inherited list, but their descriptors
// belong to the derived type: owner() is the type under test, not Kel::Entity.
TEST_P(RegistrationEntityAttrs, CarriedOverFromKelEntity) {
    for (auto const& i : HwQorTable::entityInherited()) {
        SCOPED_TRACE(i.name);
        Kel::CatalogueEntry const* e = entry(i.name);
        ASSERT_NE(e, nullptr) << "not recorded";
        EXPECT_EQ(e->id, i.id);
        Kel::KelAttr const* d = type_->attr(Kel::Name(i.name));
        ASSERT_NE(d, nullptr) << "not in the type's attribute set";
        EXPECT_EQ(d->id(), i.id);
        EXPECT_EQ(d->owner(), type_);
    }
}

// The descriptors looked up once at load time: isNondestructing,
// kelNboAttrLogSaForMsgChannel, kelHasAttrLogInterface, the type's own
// attributes and, for the chips, fwkKey. The others that Kel::Entity gives
// the type are not cached.
TEST_P(RegistrationEntityAttrs, CachedDescriptorsAreTheListedOnes) {
    // Only this name is added by hand. The other cached names come from the type's own table row,
    // so an attribute added to the table is expected in the cache too.
    std::vector<std::string> listed = {"kelNboAttrLogSaForMsgChannel"};
    for (auto const& a : GetParam().attrs)
        listed.emplace_back(a.name);
    // The cache is asked by type and id, the attribute set by name. Comparing pointers shows that
    // both lead to one descriptor, not to two equal ones.
    for (std::string const& name : listed) {
        Kel::KelAttr const* d = type_->attr(Kel::Name(name));
        ASSERT_NE(d, nullptr) << name;
        EXPECT_EQ(Hardware::Qor::cachedAttr(type_, d->id()), d) << name;
    }
    // The opposite half: an inherited attribute that is not listed must give nullptr from the
    // cache, although the test above finds its descriptor in the attribute set.
    for (auto const& i : HwQorTable::entityInherited()) {
        if (std::count(listed.begin(), listed.end(), i.name) == 0) {
            EXPECT_EQ(Hardware::Qor::cachedAttr(type_, i.id), nullptr) << i.name;
        }
    }
}

// Enumerations are left out because they have no Kel::Entity base, and so no inherited attributes
// to check.
std::vector<Type> entityTypes() {
    std::vector<Type> v;
    for (auto const& t : HwQorTable::types()) {
        if (!t.isEnum)
            v.push_back(t);
    }
    return v;
}

// Runs only the two tests written for RegistrationEntityAttrs. Those of its base fixture
// RegistrationType belong to that suite's own instantiation and are not repeated here.
INSTANTIATE_TEST_SUITE_P(Hw, RegistrationEntityAttrs, ::testing::ValuesIn(entityTypes()),
                         CaseNames::ByPrintTo());

} // namespace
