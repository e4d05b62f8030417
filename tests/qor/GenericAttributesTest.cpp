// The generic interfaces of the six chip entity types, attribute by
// attribute: names and identifiers both ways, opGet and opSet of every
// scalar of QorConfig and QorStatus (values, counters, references, the
// constructor reference and the constants) with their errors, the native
// value through voidPtrIs, and clones.
#include "GenericFixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace GenericTest;

// --- names and identifiers ------------------------------------------------------

struct AttrName {
    char const* name;
    // Written as a plain number, so renumbering an attribute makes the tests fail.
    Kel::AttributeId id;
};

// What every entity type takes over from Kel::Entity.
std::vector<AttrName> const frameworkAttrs = {
    {"name", 1},     {"parent", 2},           {"parentAttrId", 3},
    {"fullName", 4}, {"isNondestructing", 6}, {"kelHasAttrLogInterface", 154},
};

// The type's own identifiers run from 258 to 277 without a gap, above those in frameworkAttrs.
// Each variable with a default has its constant directly before it, as with 272 and 273. The list
// also feeds everyScalar, so an entry added here is put through the error tests as well.
std::vector<AttrName> const qorConfigAttrs = {
    {"vandDesc", 258},
    {"reset", 259},
    {"resetPinConfig", 260},
    {"hasBoardMac", 261},
    {"rngBytes", 262},
    {"m2InfoBytes", 263},
    {"authMBytes", 264},
    {"maxResponseSize", 265},
    {"defaultMaxRngVerifyFail", 266},
    {"maxRngVerifyFail", 267},
    {"defaultMaxConsecutiveResets", 268},
    {"maxConsecutiveResets", 269},
    {"defaultMaxInitialConsecutiveResets", 270},
    {"maxInitialConsecutiveResets", 271},
    {"defaultResetWait", 272},
    {"resetWait", 273},
    {"defaultCmdCompletionPoll", 274},
    {"cmdCompletionPoll", 275},
    {"defaultCmdTimeout", 276},
    {"cmdTimeout", 277},
};

// The numbers start at 258 again and overlap those of QorConfig, so an identifier means something
// only together with its type: 262 is chipIssueLogged here and rngBytes there.
std::vector<AttrName> const qorStatusAttrs = {
    {"checksComplete", 258},
    {"rngCapable", 259},
    {"authMCapable", 260},
    {"dedicatedSmbus", 261},
    {"chipIssueLogged", 262},
    {"totalChipResets", 263},
    {"currentChipResets", 264},
    {"chipSmbusAborted", 265},
    {"chipSmbusFails", 266},
    {"cmdSuccess", 267},
    {"cmdFails", 268},
    {"cmdInvalid", 269},
    {"xidMismatchErrors", 270},
    {"totalRngVerifyFails", 271},
    {"currentRngVerifyFails", 272},
};

// Maps the name of an entity kind to its own attributes. A name that matches none of the branches
// gets the list in the last return, so a new kind needs a branch of its own.
std::vector<AttrName> ownAttrs(std::string const& type) {
    if (type == "QorConfig")
        return qorConfigAttrs;
    if (type == "QorStatus")
        return qorStatusAttrs;
    if (type == "CellConfig")
        return {{"qorConfig", 258}, {"vandDesc", 259}};
    if (type == "CellStatus")
        return {{"qorStatus", 258}};
    if (type == "AllConfigDir")
        return {{"qorConfig", 258}};
    return {{"qorStatus", 258}};
}

// Identifiers below 258 come from the framework and are read with opGet on each kind. From 258 up,
// opGet is used where the kind's name starts with Qor, and the other kinds are asked with opCount.
TEST(GenericNames, EveryAttributeByNameAndByIdentifier) {
    for (EntityKind const& k : entityKinds()) {
        SCOPED_TRACE(k.name);
        Ptr<Kel::Entity> e = k.make();
        GPtr g = k.type->genericIf_(e.ptr(), false);
        std::vector<AttrName> attrs = ownAttrs(k.name);
        // attrs is a copy, so adding the framework's attributes leaves the shared lists as they
        // are.
        attrs.insert(attrs.end(), frameworkAttrs.begin(), frameworkAttrs.end());
        for (AttrName const& a : attrs) {
            SCOPED_TRACE(a.name);
            EXPECT_EQ(g->attributeId(a.name), a.id);
            // From the text itself and from a string: the same answer.
            EXPECT_EQ(g->attributeId(Kel::String8(a.name)), a.id);
            // The interface and the entity itself must agree on the name of an identifier.
            EXPECT_EQ(g->attributeString(a.id), a.name);
            EXPECT_EQ(e->attributeString(a.id), a.name);
            // The operation by name is the operation by identifier.
            std::int32_t const o =
                k.name.rfind("Qor", 0) == 0 || a.id < 258 ? Op::opGet : Op::opCount;
            GPtr byName, byId;
            EXPECT_FALSE(thrown([&] { byName = g->attributeOp(Kel::String8(a.name), o); }));
            byId = op(*g, a.id, o);
            // The printed forms are compared, so two separate objects with the same content count
            // as equal. A null answer, such as an unset reference gives, has no strRep and is
            // written as null instead.
            EXPECT_EQ(byName ? byName->strRep() : "null", byId ? byId->strRep() : "null");
        }
    }
}

// Uses identifiers that several types share, and names that one type has and another lacks, to
// show that lookups do not leak between types.
TEST(GenericNames, IdentifiersBelongToTheirOwnType) {
    Ptr<Q::QorConfig> c = configNew();
    Ptr<Q::QorStatus> s = statusNew();
    GPtr gc = giOf(c);
    GPtr gs = giOf(s);
    EXPECT_EQ(gc->attributeString(262), "rngBytes");
    EXPECT_EQ(gs->attributeString(262), "chipIssueLogged");
    EXPECT_EQ(c->attributeString(259), "reset");
    // The same number is reset on QorConfig and vandDesc on CellConfig.
    EXPECT_EQ(Q::cellConfigFactory("c")->attributeString(259), "vandDesc");

    // 277 is no status attribute: the status names it as any entity does.
    Ptr<Kel::Dir> plain = Kel::Dir::dirNew("d");
    // The qualified call skips virtual dispatch, so this is the framework's own answer for an
    // identifier it does not know.
    std::string const framework =
        static_cast<Kel::Entity const&>(*plain).Kel::Entity::attributeString(277).str();
    // 277 is cmdTimeout on QorConfig. If the framework gave that name as well, the two comparisons
    // below could not tell its answer from a mix-up of the types.
    EXPECT_NE(framework, "cmdTimeout");
    EXPECT_EQ(s->attributeString(277), framework);
    EXPECT_EQ(gs->attributeString(277), framework);

    // A name of another type is unknown here, as the framework base has it.
    Ptr<Fru::Gpo> gpo = Fru::Gpo::gpoNew("gpo0");
    Thrown const base =
        thrown([&] { Kel::plainEntityGenericIf(gpo.ptr(), false)->attributeId("qorConfig"); });
    EXPECT_TRUE(isError(base, unknownAttrError, "qorConfig"));
    struct Case {
        GPtr g;
        char const* name;
    };
    // The names are real ones taken from a sibling type. chipIssueLogged and rngBytes even share
    // the number 262, so a lookup that mixed the two tables would return a plausible identifier
    // here.
    for (Case const& x : {Case{gc, "qorConfig"}, Case{gc, "chipIssueLogged"}, Case{gs, "rngBytes"},
                          Case{giOf(Q::cellStatusFactory("c")), "qorConfig"},
                          Case{giOf(Q::allConfigDirFactory("a")), "qorStatus"}}) {
        SCOPED_TRACE(x.name);
        EXPECT_TRUE(isError(thrown([&] { x.g->attributeId(x.name); }), unknownAttrError, x.name));
        EXPECT_TRUE(isError(thrown([&] { x.g->attributeId(Kel::String8(x.name)); }),
                            unknownAttrError, x.name));
    }
}

// --- value attributes --------------------------------------------------------------

// An entity of the row's type, its interface, and a typed reactor that logs
// the callbacks the mutators make.
class GenericValueAttr : public ::testing::TestWithParam<ValueRow> {
  protected:
    // The reactor is attached before the interface exists, so it sees whatever a test does through
    // g. callbacks points into the log of whichever reactor was made and is valid as long as that
    // Ptr member is held; the other member stays null.
    void SetUp() override {
        if (GetParam().type == "QorConfig") {
            Ptr<Q::QorConfig> c = configNew();
            configCallbacks = ConfigCallbacks::watching(c);
            callbacks = &configCallbacks->log;
            e = c;
        } else {
            Ptr<Q::QorStatus> s = statusNew();
            statusCallbacks = StatusCallbacks::watching(s);
            callbacks = &statusCallbacks->log;
            e = s;
        }
        g = rowType()->genericIf_(e.ptr(), false);
    }
    Kel::KelType const* rowType() const {
        // The two type objects have different static types, so one branch is cast to give the
        // conditional a common type.
        return GetParam().type == "QorConfig"
                   ? static_cast<Kel::KelType const*>(Q::QorConfig::_fwkType())
                   : Q::QorStatus::_fwkType();
    }
    // Reads the entity directly as text, which gives the tests a second view that does not pass
    // through the interface under test.
    std::string accessor() const { return GetParam().accessor(*e); }

    Ptr<Kel::Entity> e;
    GPtr g;
    Ptr<ConfigCallbacks> configCallbacks;
    Ptr<StatusCallbacks> statusCallbacks;
    std::vector<std::string>* callbacks = nullptr;
};

TEST_P(GenericValueAttr, GetGivesTheAccessorValueAsAValueOfItsType) {
    ValueRow const& r = GetParam();
    // The first round checks the default and then mutates, and the second checks the mutated value
    // and mutates again. A row's mutate must therefore still leave the value of written() when it
    // runs twice, as the last line expects.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "default" : "after the mutator");
        GPtr v = op(*g, r.id, Op::opGet);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->type(), builtinOf(r.kind));
        EXPECT_EQ(v->strRep().str(), accessor());
        // The interface g is not const here, and neither is the value read through it.
        EXPECT_FALSE(v->isConst());
        r.mutate(*e);
    }
    EXPECT_EQ(op(*g, r.id, Op::opGet)->strRep(), r.written()->strRep());
}

TEST_P(GenericValueAttr, SetGoesThroughTheMutator) {
    ValueRow const& r = GetParam();
    GPtr w = r.written();
    // If the written value were equal to the default, a set that did nothing would pass the checks
    // below.
    ASSERT_NE(accessor(), w->strRep().str()) << "the row's value must differ from the default";
    EXPECT_EQ(op(*g, r.id, Op::opSet, nullptr, w), nullptr);
    EXPECT_EQ(accessor(), w->strRep().str());
    // Exactly one callback with the attribute's name: the set has to go through the entity's
    // mutator, and just once.
    EXPECT_EQ(*callbacks, std::vector<std::string>{r.name});
    EXPECT_EQ(op(*g, r.id, Op::opGet)->strRep(), w->strRep());
}

TEST_P(GenericValueAttr, RefusedValuesChangeNothing) {
    ValueRow const& r = GetParam();
    std::string const before = accessor();
    // A missing value is a type error for a value attribute, and the culprit is the attribute.
    // Reference attributes treat the same call as a request to clear.
    EXPECT_TRUE(isError(thrown([&] { op(*g, r.id, Op::opSet); }), typeError, r.name))
        << "null value";
    // A value of another type than the attribute's.
    GPtr other =
        r.kind == Kind::real ? Kel::genericValue(7u, false) : Kel::genericValue(7.5, false);
    // A real attribute is offered the unsigned 7 and the others are offered 7.5, so numbers are
    // not converted to fit.
    EXPECT_EQ(thrown([&] { op(*g, r.id, Op::opSet, nullptr, other); }).type, typeError);
    EXPECT_EQ(thrown([&] { op(*g, r.id, Op::opSet, nullptr, key("x")); }).type, typeError);
    EXPECT_EQ(accessor(), before);
    // The refusal has to come before the mutator is reached, so no callback may be logged.
    EXPECT_TRUE(callbacks->empty());
}

// Test names join the type and the attribute with an underscore, since gtest allows letters,
// digits and underscores and wants each name once per suite.
INSTANTIATE_TEST_SUITE_P(All, GenericValueAttr, ::testing::ValuesIn(valueRows()),
                         [](auto const& i) { return i.param.type + "_" + i.param.name; });

// --- every scalar: index and operation errors -------------------------------------

struct ScalarOfType {
    std::string type;
    AttrName attr;
};

// Gives 20 entries for QorConfig and 15 for QorStatus, including references and constants.
std::vector<ScalarOfType> everyScalar() {
    std::vector<ScalarOfType> r;
    for (AttrName const& a : qorConfigAttrs)
        r.push_back({"QorConfig", a});
    for (AttrName const& a : qorStatusAttrs)
        r.push_back({"QorStatus", a});
    return r;
}

// Makes a new entity for each call and hands it back through keep, so the caller holds it while
// using the interface. A type other than QorConfig gives a status.
GPtr scalarEntityIf(std::string const& type, Ptr<Kel::Entity>& keep) {
    if (type == "QorConfig") {
        Ptr<Q::QorConfig> c = configNew();
        keep = c;
        return giOf(c);
    }
    Ptr<Q::QorStatus> s = statusNew();
    keep = s;
    return giOf(s);
}

TEST(GenericScalarErrors, AnIndexIsRefusedBeforeTheOperationIsLookedAt) {
    for (ScalarOfType const& s : everyScalar()) {
        SCOPED_TRACE(s.type + "." + s.attr.name);
        Ptr<Kel::Entity> e;
        GPtr g = scalarEntityIf(s.type, e);
        for (std::int32_t o : {0, 1, 2, 3, 7, 128, 129}) {
            SCOPED_TRACE(o);
            // A value is supplied for opSet so that its absence cannot be the cause of the error.
            // An unsigned 1 is also the wrong type for the real attributes, and the constants
            // refuse opSet altogether, yet the index must still be what is reported.
            GPtr value = o == Op::opSet ? Kel::genericValue(1u, false) : GPtr();
            EXPECT_TRUE(isError(thrown([&] { op(*g, s.attr.id, o, key("x"), value); }),
                                badIndexError, s.attr.name));
        }
    }
}

TEST(GenericScalarErrors, OperationsOtherThanGetAndSetAreNotSupported) {
    for (ScalarOfType const& s : everyScalar()) {
        SCOPED_TRACE(s.type + "." + s.attr.name);
        Ptr<Kel::Entity> e;
        GPtr g = scalarEntityIf(s.type, e);
        // No index is passed in these calls, so the operation code itself is what gets refused;
        // the error must give both the attribute and the code.
        for (std::int32_t o : {1, 2, 3, 129, 7, 4, 200}) {
            SCOPED_TRACE(o);
            EXPECT_TRUE(isNotSupported(thrown([&] { op(*g, s.attr.id, o); }), s.attr.name, o));
        }
        // The same interface still answers after the refusals. The check is for no exception,
        // because an unset reference rightly answers with null.
        EXPECT_FALSE(thrown([&] { op(*g, s.attr.id, Op::opGet); })) << "opGet works";
    }
}

// --- constants --------------------------------------------------------------------

TEST(GenericConstants, AreTheSameOnEveryEntityWhateverTheirVariablesHold) {
    struct Constant {
        char const* name;
        Kel::AttributeId id;
        Kind kind;
        // The expected value in printed form, built with text() so that it compares directly with
        // strRep.
        std::string value;
    };
    std::vector<Constant> const constants = {
        {"defaultResetWait", 272, Kind::real, text(3.0)},
        {"defaultCmdCompletionPoll", 274, Kind::unsignedInt, text(105000u)},
        {"defaultCmdTimeout", 276, Kind::real, text(10.0)},
    };
    // Two entities are used, so a constant that followed one entity's variable would differ
    // between them.
    Ptr<Q::QorConfig> a = configNew("a");
    Ptr<Q::QorConfig> b = configNew("b");
    GPtr ga = giOf(a);
    GPtr gb = giOf(b);
    // The variables the constants are the defaults of, changed both ways.
    a->resetWaitIs(1.5);
    a->cmdCompletionPollIs(7u);
    a->cmdTimeoutIs(2.5);
    // The first entity is changed through its C++ mutators and this one through the interface.
    // 273, 275 and 277 are the variables that follow the constants 272, 274 and 276.
    op(*gb, 273, Op::opSet, nullptr, Kel::genericValue(20.0, false));
    op(*gb, 275, Op::opSet, nullptr, Kel::genericValue(1u, false));
    op(*gb, 277, Op::opSet, nullptr, Kel::genericValue(30.0, false));
    for (Constant const& c : constants) {
        SCOPED_TRACE(c.name);
        for (GPtr const& g : {ga, gb}) {
            GPtr v = op(*g, c.id, Op::opGet);
            ASSERT_TRUE(v);
            EXPECT_EQ(v->type(), builtinOf(c.kind));
            EXPECT_EQ(v->strRep().str(), c.value);
            // The constant's own value is offered back, so the refusal cannot be due to the
            // value's type or size.
            EXPECT_TRUE(isNotSupported(thrown([&] { op(*g, c.id, Op::opSet, nullptr, v); }), c.name,
                                       Op::opSet));
            EXPECT_EQ(op(*g, c.id, Op::opGet)->strRep().str(), c.value);
        }
    }
    // The C++ accessors must agree with what the interface gave.
    EXPECT_EQ(a->defaultResetWait(), 3.0);
    EXPECT_EQ(b->defaultCmdCompletionPoll(), 105000u);
    EXPECT_EQ(b->defaultCmdTimeout(), 10.0);
}

// --- references -------------------------------------------------------------------

struct ReferenceRow {
    char const* name;
    Kel::AttributeId id;
    // Makes a new entity of the type that the attribute accepts, so tests share no target.
    std::function<Ptr<Kel::Entity>()> target;
    // Returns the referenced entity as a raw pointer to its Kel::Entity part, null when unset, so
    // that both attributes can be compared in the same way.
    std::function<Kel::Entity const*(Q::QorConfig const&)> accessor;
};

std::vector<ReferenceRow> referenceRows() {
    return {
        {"reset", 259, [] { return Ptr<Kel::Entity>(Fru::Gpo::gpoNew("gpo0")); },
         [](Q::QorConfig const& c) -> Kel::Entity const* { return c.reset().ptr(); }},
        {"resetPinConfig", 260,
         [] { return Ptr<Kel::Entity>(Hardware::Gpio::PinConfig::pinConfigNew("pin0")); },
         [](Q::QorConfig const& c) -> Kel::Entity const* { return c.resetPinConfig().ptr(); }},
    };
}

class GenericReference : public ::testing::TestWithParam<ReferenceRow> {};

TEST_P(GenericReference, SetAndGetTheReferencedEntity) {
    ReferenceRow const& r = GetParam();
    Ptr<Q::QorConfig> c = configNew();
    Ptr<ConfigCallbacks> cb = ConfigCallbacks::watching(c);
    GPtr g = giOf(c);
    EXPECT_EQ(op(*g, r.id, Op::opGet), nullptr) << "unset";

    Ptr<Kel::Entity> t = r.target();
    EXPECT_EQ(op(*g, r.id, Op::opSet, nullptr, Kel::KelType::genericIf(t.ptr(), false)), nullptr);
    EXPECT_EQ(r.accessor(*c), t.ptr());
    // The log holds one entry here; the clearing step further down must add a second.
    EXPECT_EQ(cb->log, std::vector<std::string>{r.name});
    GPtr got = op(*g, r.id, Op::opGet);
    ASSERT_TRUE(got);
    // Identity is compared, so the reference must lead to the very entity that was set and not to
    // an equal one.
    EXPECT_EQ(entityOf(got), t.ptr());
    // The text is that of a pointer to Kel::Entity, not of a pointer to the entity's own type.
    EXPECT_EQ(got->strRep(), Kel::valueToStrepOfRawPtr(t.ptr(), typeid(Kel::Entity)));
    EXPECT_FALSE(got->isConst());

    // opSet without a value is valid for a reference and unsets it, unlike the value attributes,
    // where it is a type error.
    EXPECT_EQ(op(*g, r.id, Op::opSet), nullptr) << "null clears the reference";
    EXPECT_EQ(r.accessor(*c), nullptr);
    EXPECT_EQ(op(*g, r.id, Op::opGet), nullptr);
    // Clearing runs the callback too, so the attribute's name is logged twice by now.
    EXPECT_EQ((std::vector<std::string>{r.name, r.name}), cb->log);
}

TEST_P(GenericReference, AnEntityOfAnotherTypeIsRefusedAndChangesNothing) {
    ReferenceRow const& r = GetParam();
    Ptr<Q::QorConfig> c = configNew();
    Ptr<Kel::Entity> t = r.target();
    // Done before the reactor is attached in the next step, so this set does not appear in the log
    // and the final check can ask for an empty one.
    op(*giOf(c), r.id, Op::opSet, nullptr, Kel::KelType::genericIf(t.ptr(), false));
    Ptr<ConfigCallbacks> cb = ConfigCallbacks::watching(c);
    GPtr g = giOf(c);
    // The culprit is the type of the entity that was offered, not the attribute's name.
    EXPECT_TRUE(isError(thrown([&] { op(*g, r.id, Op::opSet, nullptr, giOf(statusNew())); }),
                        typeError, "QorStatus"));
    EXPECT_EQ(
        thrown([&] { op(*g, r.id, Op::opSet, nullptr, Kel::genericValue(true, false)); }).type,
        typeError);
    // The earlier target must survive both refusals: a failed set may not clear the reference
    // first.
    EXPECT_EQ(r.accessor(*c), t.ptr());
    EXPECT_TRUE(cb->log.empty());
}

INSTANTIATE_TEST_SUITE_P(QorConfig, GenericReference, ::testing::ValuesIn(referenceRows()),
                         [](auto const& i) { return std::string(i.param.name); });

TEST(GenericVandDesc, IsReadOnlyAndGivesTheDescriptorsInterface) {
    Ptr<SmbusVand::VandDesc> d = descNew("vd7");
    Ptr<Q::QorConfig> c = new Q::QorConfig("chip0", d);
    // The constness of the interface carries over to the descriptor's interface, so reading
    // through a const one gives a const result.
    for (bool isConst : {false, true}) {
        SCOPED_TRACE(isConst);
        GPtr g = giOf(c, isConst);
        GPtr v = op(*g, 258, Op::opGet);
        ASSERT_TRUE(v);
        EXPECT_EQ(entityOf(v), d.ptr());
        EXPECT_EQ(v->strRep(), Kel::valueToStrepOfRawPtr(d.ptr(), typeid(Kel::Entity)));
        EXPECT_EQ(v->isConst(), isConst);
    }
    GPtr g = giOf(c);
    // The value offered is of the right type, so the refusal is about the operation. The call
    // after this one offers none, and here that does not clear anything as it would for reset.
    EXPECT_TRUE(isNotSupported(thrown([&] {
                                   op(*g, 258, Op::opSet, nullptr,
                                      Kel::KelType::genericIf(descNew().ptr(), false));
                               }),
                               "vandDesc", Op::opSet));
    EXPECT_TRUE(isNotSupported(thrown([&] { op(*g, 258, Op::opSet); }), "vandDesc", Op::opSet));
    EXPECT_EQ(c->vandDesc(), d);
}

// --- native value, clones, the type objects ------------------------------------------

TEST(GenericNative, AnEntityInterfaceHandsOutItsEntityAsItsOwnTypeOrAnEntity) {
    // Kept in a variable because the inner loop goes over the same kinds again to collect the
    // refused types.
    std::vector<EntityKind> const kinds = entityKinds();
    for (EntityKind const& k : kinds) {
        SCOPED_TRACE(k.name);
        Ptr<Kel::Entity> e = k.make();
        GPtr g = k.type->genericIf_(e.ptr(), false);
        for (Kel::KelType const* t :
             {k.type, static_cast<Kel::KelType const*>(Kel::Entity::_fwkType())}) {
            void const* p = nullptr;
            EXPECT_FALSE(thrown([&] { p = g->voidPtrIs(Ptr<Kel::KelType const>(t)); }))
                << t->name();
            // For both types the address must be that of the Kel::Entity part, because a void
            // pointer is cast back without any adjustment.
            EXPECT_EQ(static_cast<Kel::Entity const*>(p), e.ptr());
        }
        // The framework object view, the root of every entity type's bases.
        void const* p = nullptr;
        EXPECT_FALSE(thrown(
            [&] { p = g->voidPtrIs(Ptr<Kel::KelType const>(Kel::PtrInterface::_fwkType())); }));
        // The entity pointer is converted to the base before comparing, since a base part may lie
        // at another address than the Entity part.
        EXPECT_EQ(static_cast<Kel::PtrInterface const*>(p),
                  static_cast<Kel::PtrInterface const*>(e.ptr()));
        std::vector<Kel::KelType const*> refused = {
            Kel::Builtin<bool>::_fwkType(), Kel::Builtin<Kel::Name>::_fwkType(),
            Fru::Gpo::_fwkType(), Hardware::VandDesc::_fwkType(), nullptr};
        // Adds the sibling kinds, so an interface refuses even types that share its entity base.
        // The list already ends with a null type.
        for (EntityKind const& other : kinds) {
            if (other.type != k.type)
                refused.push_back(other.type);
        }
        for (Kel::KelType const* t : refused) {
            SCOPED_TRACE(t ? t->name().str() : "null");
            // The culprit is the interface's own type, whichever type was asked for.
            EXPECT_TRUE(isError(thrown([&] { g->voidPtrIs(Ptr<Kel::KelType const>(t)); }),
                                typeError, k.name));
        }
    }
}

TEST(GenericClone, IsAnotherInterfaceOverTheSameEntity) {
    for (EntityKind const& k : entityKinds()) {
        for (bool isConst : {false, true}) {
            SCOPED_TRACE(k.name + (isConst ? " const" : ""));
            Ptr<Kel::Entity> e = k.make();
            GPtr g = k.type->genericIf_(e.ptr(), isConst);
            ASSERT_TRUE(g);
            EXPECT_EQ(g->type(), k.type);
            EXPECT_EQ(g->isConst(), isConst);
            GPtr c = g->clone();
            // Goes through a pointer to const, so cloning is tried on both a mutable and a const
            // interface. Both clones must pass the same checks.
            GCPtr cc = GCPtr(g)->clone();
            for (GCPtr const& x : {GCPtr(c), cc}) {
                ASSERT_TRUE(x);
                EXPECT_NE(x.ptr(), g.ptr());
                // Here a clone shares the entity, while the clone of an enumeration's interface
                // has its own value.
                EXPECT_EQ(entityOf(x), e.ptr());
                EXPECT_EQ(x->isConst(), isConst);
                EXPECT_EQ(x->type(), k.type);
            }
            EXPECT_NE(c.ptr(), cc.ptr());
            // The clone serves attributes.
            EXPECT_EQ(nameOf(*op(*c, Kel::Entity::nameId, Op::opGet)), e->name().string().str());
            // Drops one reference to the source interface; the clone must go on serving attributes
            // by itself.
            g = nullptr;
            EXPECT_EQ(nameOf(*op(*c, Kel::Entity::nameId, Op::opGet)), e->name().string().str());
        }
    }
}

TEST(GenericTypeObjects, RefuseObjectsOfAnotherType) {
    std::vector<EntityKind> const kinds = entityKinds();
    // Two objects of types outside the tested kinds, to which one entity of each kind is added.
    std::vector<Ptr<Kel::PtrInterface>> others = {Fru::Gpo::gpoNew("gpo0"), descNew()};
    for (EntityKind const& k : kinds)
        others.push_back(k.make());
    for (EntityKind const& k : kinds) {
        SCOPED_TRACE(k.name);
        for (Ptr<Kel::PtrInterface> const& o : others) {
            // Skips the object that fits. With six kinds and the two foreign objects, each type
            // object has seven objects to refuse.
            if (o->fwkType() == k.type)
                continue;
            SCOPED_TRACE(o->fwkType()->name());
            // The error names the type object that refused, not the type of the object it was
            // given.
            EXPECT_TRUE(
                isError(thrown([&] { k.type->genericIf_(o.ptr(), false); }), typeError, k.name));
        }
    }
}

} // namespace
