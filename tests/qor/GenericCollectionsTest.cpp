// The collections of the containers and directories through their generic
// interfaces: keyed operations, counts and versions, insertion by opSet
// (instantiation from argument lists, or listing an entity), the errors of
// each, and the list constructors of the container types.
#include "GenericFixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace GenericTest;

// Runs each TEST_P below once for every row of collectionCases(). SetUp makes a fresh owner from
// the row and a non-const interface g on it. The tests then change the collection through g, or
// natively through addNative, and compare what the two routes show. Since the owner is new for
// each test, its collection starts empty and the counts can be checked as plain numbers.
class GenericCollection : public ::testing::TestWithParam<CollectionCase> {
  protected:
    void SetUp() override {
        owner = GetParam().makeOwner();
        // The false asks for a non-const interface. With true, opSet and opDel would end in the
        // const error before reaching the behaviour tested here.
        g = owner->fwkType()->genericIf_(owner.ptr(), false);
    }
    Kel::AttributeId id() const { return GetParam().id; }
    std::string const& attr() const { return GetParam().attr; }
    std::uint32_t count() { return countOf(*g, id()); }
    std::uint32_t version() { return versionOf(*g, id()); }

    // Held for the whole test, because native calls and identity checks need the very entity that
    // g was made from.
    Ptr<Kel::Entity> owner;
    GPtr g;
};

TEST_P(GenericCollection, AnAbsentMemberIsNullAndRemovingItChangesNothing) {
    // One member is added so that the lookups miss in a collection that is not empty.
    GetParam().addNative(*owner, "m0");
    std::uint32_t const c = count();
    std::uint32_t const v = version();
    EXPECT_EQ(c, 1u);
    EXPECT_EQ(op(*g, id(), Op::opGet, key("absent")), nullptr);
    GPtr has = op(*g, id(), Op::opContains, key("absent"));
    // Membership is answered as a boxed bool even for a miss, unlike opGet, which answers null.
    // The assertion guards the dereferences that follow.
    ASSERT_TRUE(has);
    EXPECT_EQ(has->type(), Kel::Builtin<bool>::_fwkType());
    EXPECT_FALSE(Kel::nativeValue<bool>(*has));
    // Removing an unknown key is not an error: it answers null, and neither count nor version may
    // move, since the version stands for real changes.
    EXPECT_EQ(op(*g, id(), Op::opDel, key("absent")), nullptr);
    EXPECT_EQ(count(), c);
    EXPECT_EQ(version(), v);
}

TEST_P(GenericCollection, APresentMemberIsFoundAndRemoved) {
    GetParam().addNative(*owner, "m0");
    GetParam().addNative(*owner, "m1");
    GPtr m = op(*g, id(), Op::opGet, key("m0"));
    ASSERT_TRUE(m);
    Kel::Entity const* member = entityOf(m);
    ASSERT_TRUE(member);
    EXPECT_EQ(member->name(), Kel::Name("m0"));
    EXPECT_EQ(owner->memberNamed(Kel::Name(attr()), Kel::Name("m0")), member);
    EXPECT_TRUE(Kel::nativeValue<bool>(*op(*g, id(), Op::opContains, key("m0"))));

    // A container parents its members; a directory only lists them.
    bool const owned = GetParam().label.rfind("Cell", 0) == 0;
    EXPECT_EQ(member->parent() == owner.ptr(), owned);

    std::uint32_t const v = version();
    GPtr removed = op(*g, id(), Op::opDel, key("m0"));
    ASSERT_TRUE(removed);
    EXPECT_EQ(entityOf(removed), member);
    EXPECT_NE(member->parent(), owner.ptr()) << "a removed member has left its container";
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(version(), v + 1);
    EXPECT_EQ(op(*g, id(), Op::opGet, key("m0")), nullptr);
    EXPECT_FALSE(Kel::nativeValue<bool>(*op(*g, id(), Op::opContains, key("m0"))));
    EXPECT_TRUE(op(*g, id(), Op::opGet, key("m1")));
}

TEST_P(GenericCollection, KeyedOperationsNeedAKey) {
    GetParam().addNative(*owner, "m0");
    // No index is passed. The three operations share one refusal, a type error whose culprit is
    // the missing key's name, and opDel must fail before it removes anything, so the count stays
    // 1.
    for (std::int32_t o : {Op::opGet, Op::opContains, Op::opDel}) {
        SCOPED_TRACE(o);
        EXPECT_TRUE(isError(thrown([&] { op(*g, id(), o); }), typeError, "name"));
    }
    EXPECT_EQ(count(), 1u);
}

TEST_P(GenericCollection, SetAddsAMember) {
    GetParam().addNative(*owner, "m0");
    std::uint32_t const c = count();
    std::uint32_t const v = version();
    // Declared outside the lambda so that the answer survives the call. It stays null for a
    // directory, which only lists the entity it is given.
    GPtr r;
    // A Thrown converts to true when something was thrown, so this expects a normal return. The
    // inserted value is an argument list for containers and an entity interface for directories.
    EXPECT_FALSE(
        thrown([&] { r = op(*g, id(), Op::opSet, nullptr, GetParam().insertValue("m1")); }));
    EXPECT_EQ(count(), c + 1);
    EXPECT_EQ(version(), v + 1);
    GPtr m = op(*g, id(), Op::opGet, key("m1"));
    ASSERT_TRUE(m);
    EXPECT_EQ(entityOf(m)->name(), Kel::Name("m1"));
    // Both kinds of collection pass through here, so the answer is compared only when there is
    // one.
    if (r) {
        EXPECT_EQ(entityOf(r), entityOf(m)) << "an instantiating set answers the member";
    }
}

TEST_P(GenericCollection, SetTakesNoIndex) {
    std::uint32_t const v = version();
    // The value alone would be accepted, as SetAddsAMember shows. It is the index that makes the
    // call fail, with the attribute as culprit, because the member's name comes from the value.
    EXPECT_TRUE(
        isError(thrown([&] { op(*g, id(), Op::opSet, key("m1"), GetParam().insertValue("m1")); }),
                badIndexError, attr()));
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(version(), v);
}

TEST_P(GenericCollection, OtherOperationsAreNotSupported) {
    // The codes lie on both sides of 128, where the const tests begin their range of mutating
    // operations: 4, 7, 127 and -5 are below it, 130, 200 and 255 inside. On a non-const interface
    // both sides end in the same error, which carries the code back.
    for (std::int32_t o : {4, 7, 127, 130, 200, 255, -5}) {
        SCOPED_TRACE(o);
        EXPECT_TRUE(isNotSupported(thrown([&] { op(*g, id(), o); }), attr(), o));
    }
}

TEST_P(GenericCollection, CountAndVersionAreUnsignedValues) {
    // The boxed type matters because countOf and versionOf unwrap the answer as unsigned int.
    for (std::int32_t o : {Op::opCount, Op::opVersion}) {
        GPtr v = op(*g, id(), o);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->type(), Kel::Builtin<unsigned int>::_fwkType());
        EXPECT_FALSE(v->isConst());
    }
    GetParam().addNative(*owner, "a");
    GetParam().addNative(*owner, "b");
    EXPECT_EQ(count(), 2u);
}

// ValuesIn takes the rows and printCase turns each label into the test's suffix, so a new row in
// collectionCases() is covered without further change here.
INSTANTIATE_TEST_SUITE_P(All, GenericCollection, ::testing::ValuesIn(collectionCases()), printCase);

// --- directories: listing entities ---------------------------------------------------

TEST(GenericDirectory, ListsTheEntityItIsGivenAndRefusesOthers) {
    // One row per directory type. The member to list is made by a function when its round starts,
    // while the wrong entity, one of the other directory's kind, is built with the table.
    struct Case {
        char const* label;
        Ptr<Kel::Entity> dir;
        std::function<Ptr<Kel::Entity>()> member;
        GPtr wrong;
        char const* wrongType;
    };
    Case const cases[] = {
        {"AllConfigDir", Q::allConfigDirFactory("all"),
         [] { return Ptr<Kel::Entity>(configNew("c0")); }, giOf(statusNew("c1")), "QorStatus"},
        {"AllStatusDir", Q::allStatusDirFactory("all"),
         [] { return Ptr<Kel::Entity>(statusNew("s0")); }, giOf(configNew("s1")), "QorConfig"},
    };
    for (Case const& x : cases) {
        SCOPED_TRACE(x.label);
        GPtr g = x.dir->fwkType()->genericIf_(x.dir.ptr(), false);
        Ptr<Kel::Entity> m = x.member();
        // m is held as a plain Kel::Entity, so the interface is made through the object's own type
        // and not through giOf, which goes by the static type.
        GPtr mg = m->fwkType()->genericIf_(m.ptr(), false);
        // Both directories keep their collection under 258. Listing instantiates nothing, so the
        // answer is null even on success.
        EXPECT_EQ(op(*g, 258, Op::opSet, nullptr, mg), nullptr);
        EXPECT_EQ(entityOf(op(*g, 258, Op::opGet, key(m->name().c_str()))), m.ptr());
        EXPECT_EQ(m->parent(), nullptr) << "a directory does not parent what it lists";
        // Taken after the first listing. A clone of the interface, a wrong entity, a missing value
        // and a list all follow, and none may move the version or raise the count above 1.
        std::uint32_t const v = versionOf(*g, 258);
        // Listing it again changes nothing.
        EXPECT_EQ(op(*g, 258, Op::opSet, nullptr, mg->clone()), nullptr);

        // The culprit is the type of the refused entity, not the type the directory wanted.
        EXPECT_TRUE(isError(thrown([&] { op(*g, 258, Op::opSet, nullptr, x.wrong); }), typeError,
                            x.wrongType));
        // A missing value is a range error here, while a container reports a type error for it.
        // Only the type and the message are checked, since thrown() fills the culprit for
        // GenericIf errors alone.
        Thrown null = thrown([&] { op(*g, 258, Op::opSet); });
        EXPECT_EQ(null.type, rangeError) << null;
        // Calling back() on an empty string is undefined, so this must stop the test first.
        ASSERT_FALSE(null.message.empty());
        EXPECT_EQ(null.message.back(), '"') << null.message;
        EXPECT_NE(null.message.find("null"), std::string::npos) << null.message;
        // An argument list is how containers instantiate members. A directory does not construct
        // any, so it refuses the list as a wrong type.
        EXPECT_EQ(thrown([&] { op(*g, 258, Op::opSet, nullptr, list({key("x")})); }).type,
                  typeError);
        EXPECT_EQ(countOf(*g, 258), 1u);
        EXPECT_EQ(versionOf(*g, 258), v);
    }
}

// --- instantiating collections -------------------------------------------------------

TEST(GenericInstantiate, QorStatusFromItsName) {
    Ptr<Q::CellStatus> cell = Q::cellStatusFactory("cell0");
    GPtr g = giOf(cell);
    // The list holds the constructor arguments of the member in order, and for a status that is
    // the name alone.
    GPtr r = op(*g, 258, Op::opSet, nullptr, list({key("s0")}));
    ASSERT_TRUE(r);
    Ptr<Q::QorStatus> s = cell->qorStatus("s0");
    ASSERT_TRUE(s);
    EXPECT_EQ(entityOf(r), s.ptr());
    EXPECT_EQ(r->type(), Q::QorStatus::_fwkType());
    EXPECT_FALSE(r->isConst());
    EXPECT_EQ(s->parent(), cell.ptr());
    // Again: the member that is there.
    GPtr again = op(*g, 258, Op::opSet, nullptr, list({key("s0")}));
    // Setting the same name twice is not an error: the second call answers the existing entity and
    // the count stays 1.
    EXPECT_EQ(entityOf(again), s.ptr());
    EXPECT_EQ(cell->qorStatusCount(), 1u);
}

TEST(GenericInstantiate, RefusedArgumentListsChangeNothing) {
    Ptr<Q::CellStatus> cell = Q::cellStatusFactory("cell0");
    GPtr g = giOf(cell);
    // Taken before the first refusal and compared after the last, so one check covers all the
    // calls between.
    std::uint32_t const v = cell->qorStatusVersion();
    // An empty list and a null element are reported alike, by the name of the argument that is
    // lacking.
    EXPECT_TRUE(
        isError(thrown([&] { op(*g, 258, Op::opSet, nullptr, list({})); }), typeError, "name"));
    EXPECT_TRUE(isError(thrown([&] { op(*g, 258, Op::opSet, nullptr, list({nullptr})); }),
                        typeError, "name"));
    // For a surplus argument there is no parameter to name, so the culprit is the attribute.
    EXPECT_TRUE(isError(thrown([&] {
                            op(*g, 258, Op::opSet, nullptr, list({key("a"), key("b")}));
                        }),
                        unknownArgError, "qorStatus"));
    // The name must be wrapped in a list even when it is the only argument. A bare key, like no
    // value at all, is reported with the list type that was expected.
    EXPECT_TRUE(isError(thrown([&] { op(*g, 258, Op::opSet, nullptr, key("a")); }), typeError,
                        "Kel::GenericIf::List_"));
    EXPECT_TRUE(
        isError(thrown([&] { op(*g, 258, Op::opSet); }), typeError, "Kel::GenericIf::List_"));
    // A String8 with the same text is not taken for a Kel::Name, so no conversion between them
    // takes place.
    EXPECT_EQ(thrown([&] {
                  op(*g, 258, Op::opSet, nullptr,
                     list({Kel::genericValue(Kel::String8("a"), false)}));
              }).type,
              typeError);
    EXPECT_EQ(cell->qorStatusCount(), 0u);
    EXPECT_EQ(cell->qorStatusVersion(), v);
}

TEST(GenericInstantiate, QorConfigFromANameAndADescriptor) {
    Ptr<Q::CellConfig> cell = Q::cellConfigFactory("cell0");
    GPtr g = giOf(cell);
    // The descriptor may be null.
    GPtr r = op(*g, 258, Op::opSet, nullptr, list({key("c0"), nullptr}));
    ASSERT_TRUE(r);
    // Asserted first because the lines below dereference the result.
    ASSERT_TRUE(cell->qorConfig("c0"));
    EXPECT_EQ(entityOf(r), cell->qorConfig("c0").ptr());
    EXPECT_EQ(cell->qorConfig("c0")->vandDesc(), nullptr);

    Ptr<SmbusVand::VandDesc> d = descNew("vd1");
    GPtr r1 =
        op(*g, 258, Op::opSet, nullptr, list({key("c1"), Kel::KelType::genericIf(d.ptr(), false)}));
    ASSERT_TRUE(cell->qorConfig("c1"));
    // Compares pointers: the config must refer to the very descriptor passed in, not to an equal
    // one.
    EXPECT_EQ(cell->qorConfig("c1")->vandDesc(), d);
    EXPECT_EQ(entityOf(r1), cell->qorConfig("c1").ptr());

    // Both insertions are done by now, so every refusal below must leave this version and the
    // count of 2 as they are.
    std::uint32_t const v = cell->qorConfigVersion();
    // Null and missing differ: the descriptor may be given as null, as for c0, but a list that
    // ends before it is refused.
    EXPECT_TRUE(isError(thrown([&] { op(*g, 258, Op::opSet, nullptr, list({key("c2")})); }),
                        typeError, "vandDesc"));
    EXPECT_TRUE(isError(thrown([&] {
                            op(*g, 258, Op::opSet, nullptr, list({key("c2"), nullptr, nullptr}));
                        }),
                        unknownArgError, "qorConfig"));
    // A value of the wrong type is reported by its own type, whereas a lacking argument is
    // reported by parameter name.
    EXPECT_TRUE(isError(thrown([&] {
                            op(*g, 258, Op::opSet, nullptr, list({key("c2"), giOf(statusNew())}));
                        }),
                        typeError, "QorStatus"));
    // The mutator's own refusal: c1 exists with another descriptor.
    Thrown reuse = thrown([&] { op(*g, 258, Op::opSet, nullptr, list({key("c1"), nullptr})); });
    EXPECT_EQ(reuse.type, nameInUseError) << reuse;
    EXPECT_EQ(cell->qorConfig("c1")->vandDesc(), d);
    EXPECT_EQ(cell->qorConfigCount(), 2u);
    EXPECT_EQ(cell->qorConfigVersion(), v);
}

// Gives each test its own cell and a short way to instantiate a descriptor from an argument list.
// The cell starts empty with version 0, which expectNothingChanged relies on, so that helper suits
// only tests in which no set succeeds.
class GenericInstantiateVandDesc : public ::testing::Test {
  protected:
    GPtr set(GenericIf::List l) { return op(*g, 259, Op::opSet, nullptr, list(std::move(l))); }
    void expectNothingChanged() {
        EXPECT_EQ(cell->vandDescCount(), 0u);
        EXPECT_EQ(cell->vandDescVersion(), 0u);
    }
    // Must be declared before g: members are initialised in declaration order, and g is made from
    // cell.
    Ptr<Q::CellConfig> cell = Q::cellConfigFactory("cell0");
    GPtr g = giOf(cell);
};

TEST_F(GenericInstantiateVandDesc, TwelveArgumentsMakeTheDescriptor) {
    using namespace Hardware;
    Ptr<SmbusDevice> device = deviceNew("smbus1");
    GPtr r = set(vandDescArgs("vd0", device));
    Ptr<SmbusVand::VandDesc> d = cell->vandDesc("vd0");
    ASSERT_TRUE(d);
    EXPECT_EQ(entityOf(r), d.ptr());
    EXPECT_EQ(d->device(), device);
    // The expected values are those vandDescArgs puts in each place. The numbers 3, 5, 0x52 and 9
    // all differ, so an argument that landed in another's place would show.
    EXPECT_EQ(d->plexaAccelId(), PlexaAccelId(3));
    EXPECT_EQ(d->busId(), SmbusId(5));
    EXPECT_EQ(d->deviceId(), SmbusDeviceId(0x52));
    EXPECT_EQ(d->addrSize(), SmbusAddrSize::twoBytes);
    EXPECT_TRUE(d->writeNoStopReadCurrent());
    EXPECT_EQ(d->writeDelay(), SmbusDelay::delay100us);
    EXPECT_EQ(d->readDelay(), SmbusDelay::delay1ms);
    EXPECT_TRUE(d->bug30005ExtraDelays());
    EXPECT_EQ(d->busTimeout(), SmbusTimeout::timeout1s);
    EXPECT_EQ(d->smbusAgentId(), PlexaAgentId(9));

    // Without a device.
    set(vandDescArgs("vd1", nullptr));
    ASSERT_TRUE(cell->vandDesc("vd1"));
    EXPECT_EQ(cell->vandDesc("vd1")->device(), nullptr);
    EXPECT_EQ(cell->vandDescCount(), 2u);

    // The mutator's refusal passes through: vd0 is on another device.
    Thrown other = thrown([&] { set(vandDescArgs("vd0", deviceNew("smbus2"))); });
    EXPECT_EQ(other.type, nameInUseError) << other;
    EXPECT_EQ(cell->vandDesc("vd0")->device(), device);
}

TEST_F(GenericInstantiateVandDesc, AMissingArgumentIsNamed) {
    std::vector<std::string> const& names = vandDescArgNames();
    GenericIf::List const full = vandDescArgs("vd0", deviceNew());
    // n is both the number of arguments kept and the index of the first one lacking. With n = 3
    // the list holds name, device and plexaAccelId, and the error must name names[3], busId.
    for (std::size_t n = 0; n < full.size(); ++n) {
        SCOPED_TRACE(n);
        GenericIf::List shorter(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_TRUE(isError(thrown([&] { set(shorter); }), typeError, names[n]))
            << "list ends early";
        // Without this skip the null device would be accepted, vd0 would be made, and the final
        // check for an unchanged cell would fail.
        if (n == 1)
            continue; // the device may be null
        // Copied afresh each round so that exactly one element is null.
        GenericIf::List withNull = full;
        withNull[n] = nullptr;
        EXPECT_TRUE(isError(thrown([&] { set(withNull); }), typeError, names[n])) << "null element";
    }
    GenericIf::List longer = full;
    longer.push_back(Kel::genericValue(true, false));
    EXPECT_TRUE(isError(thrown([&] { set(longer); }), unknownArgError, "vandDesc"));
    // A value of the wrong type for its place.
    GenericIf::List swapped = full;
    // Exchanges the bus and device identifiers. Both are numbers, but each has its own type, so
    // neither fits in the other's place.
    std::swap(swapped[3], swapped[4]);
    EXPECT_EQ(thrown([&] { set(swapped); }).type, typeError);
    expectNothingChanged();
}

// --- list constructors of the container types -----------------------------------------

struct ListConstructed {
    char const* name;
    Kel::KelType const* type;
};

TEST(GenericListConstructor, MakesANewEntityOfTheTypeFromItsName) {
    for (ListConstructed const& x :
         {ListConstructed{"CellConfig", Q::CellConfig::_fwkType()},
          ListConstructed{"CellStatus", Q::CellStatus::_fwkType()},
          ListConstructed{"AllConfigDir", Q::AllConfigDir::_fwkType()},
          ListConstructed{"AllStatusDir", Q::AllStatusDir::_fwkType()}}) {
        SCOPED_TRACE(x.name);
        GPtr args = list({key("made")});
        // Here the interface passed in is the argument list, not an object to wrap. The true must
        // not make the result const.
        GPtr g = x.type->genericIf(static_cast<GenericIf const*>(args.ptr()), true);
        ASSERT_TRUE(g);
        EXPECT_FALSE(g->isConst()) << "a new entity is never const";
        EXPECT_EQ(g->type(), x.type);
        Kel::Entity const* e = entityOf(g);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->fwkType(), x.type);
        EXPECT_EQ(e->name(), Kel::Name("made"));
        EXPECT_EQ(e->parent(), nullptr);
        // The same list is used again, so constructing from it must not use it up.
        GPtr other = x.type->genericIf(static_cast<GenericIf const*>(args.ptr()), false);
        EXPECT_NE(entityOf(other), e) << "each call makes another entity";
        // The interface works: its collection is there and empty.
        EXPECT_EQ(countOf(*g, 258), 0u);

        // No attribute is involved in a list constructor, so a surplus argument is blamed on the
        // type's short name.
        GPtr two = list({key("a"), key("b")});
        EXPECT_TRUE(isError(
            thrown([&] { x.type->genericIf(static_cast<GenericIf const*>(two.ptr()), true); }),
            unknownArgError, x.name));
        GPtr none = list({});
        EXPECT_TRUE(isError(
            thrown([&] { x.type->genericIf(static_cast<GenericIf const*>(none.ptr()), true); }),
            typeError, "name"));
        GPtr plain = key("a");
        EXPECT_TRUE(isError(
            thrown([&] { x.type->genericIf(static_cast<GenericIf const*>(plain.ptr()), true); }),
            typeError, "Kel::GenericIf::List_"));
    }
}

} // namespace
