// Const generic interfaces: every mutating operation on every attribute
// identifier is the const error (before any other check), reading works, and
// whatever a const interface hands out is const too.
#include "GenericFixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace GenericTest;

// Returns the identifiers to sweep for one entity type: a fixed set, the type's own run from 258
// to last, and the one just past it. For CellConfig, last is 259, so 258, 259 and 260 are added.
std::vector<Kel::AttributeId> idsOf(std::string const& type) {
    // Own identifiers, framework ones (name, isNondestructing, the log
    // interface) and identifiers no type has.
    std::vector<Kel::AttributeId> ids = {0, 1, 2, 3, 4, 6, 154, 155, 257, 999, -1};
    // The final 258 serves CellStatus and both directories, which have a single collection. A type
    // that gains attributes needs its bound raised here, or the new ones go untested.
    Kel::AttributeId last = type == "QorConfig"    ? 277
                            : type == "QorStatus"  ? 272
                            : type == "CellConfig" ? 259
                                                   : 258;
    for (Kel::AttributeId id = 258; id <= last; ++id)
        ids.push_back(id);
    ids.push_back(last + 1);
    return ids;
}

TEST(GenericConst, EveryMutatingOperationOnEveryAttributeIsTheConstError) {
    for (EntityKind const& k : entityKinds()) {
        SCOPED_TRACE(k.name);
        Ptr<Kel::Entity> e = k.make();
        GPtr g = k.type->genericIf_(e.ptr(), true);
        ASSERT_TRUE(g->isConst());
        GPtr value = Kel::genericValue(1u, false);
        for (Kel::AttributeId id : idsOf(k.name)) {
            // Takes in all of 128 to 255, named or not, since the const check must go by the range
            // and not by a list of known operations.
            for (std::int32_t o = 128; o <= 255; ++o) {
                // Each operation is tried bare and with an index and a value, to show that the
                // const check comes before any look at the arguments.
                Thrown plain = thrown([&] { op(*g, id, o); });
                Thrown withArgs = thrown([&] { op(*g, id, o, key("x"), value); });
                // Reports only failures, with attribute and operation in one line. For QorConfig
                // alone this runs 32 identifiers times 128 operations, two calls each, which is
                // 8192 calls.
                if (!isConstError(plain) || !isConstError(withArgs)) {
                    ADD_FAILURE() << "attribute " << id << " op " << o << ": " << plain << " / "
                                  << withArgs;
                }
            }
        }
    }
}

TEST(GenericConst, TheConstErrorComesBeforeNotSupported) {
    Ptr<Q::QorConfig> c = configNew();
    GPtr g = giOf(c, true);
    // On a non-const interface these are not supported; on a const one they
    // are the const error.
    GPtr ng = giOf(c, false);
    struct Case {
        Kel::AttributeId id;
        std::int32_t op;
        char const* attr;
    };
    // Each pair is an operation its attribute lacks even when mutable. 277 can be set but not
    // deleted, so support has to be judged per operation, not per attribute.
    for (Case const& x : {Case{276, Op::opSet, "defaultCmdTimeout"},
                          Case{258, Op::opSet, "vandDesc"}, Case{6, 200, "isNondestructing"},
                          Case{1, Op::opSet, "name"}, Case{277, Op::opDel, "cmdTimeout"}}) {
        SCOPED_TRACE(x.attr);
        // The error from the mutable interface is checked first. It proves that the const error
        // below replaces another one that would otherwise be raised.
        EXPECT_TRUE(isNotSupported(
            thrown([&] { op(*ng, x.id, x.op, nullptr, Kel::genericValue(1.0, false)); }), x.attr,
            x.op));
        EXPECT_TRUE(isConstError(
            thrown([&] { op(*g, x.id, x.op, nullptr, Kel::genericValue(1.0, false)); })));
    }
    // Neither interface got as far as changing the timeout, which still has the value it had after
    // construction.
    EXPECT_EQ(c->cmdTimeout(), 10.0);
}

TEST(GenericConst, RefusedChangesLeaveTheEntityAsItWas) {
    Ptr<Q::QorConfig> c = configNew();
    // Watches the entity natively, so a change that was made and then undone would still leave an
    // entry in the log.
    Ptr<ConfigCallbacks> cb = ConfigCallbacks::watching(c);
    GPtr g = giOf(c, true);
    // The values in these calls fit their attributes, for example a double for 277 and a bool for
    // 261. Constness is then the only ground for refusal.
    EXPECT_TRUE(isConstError(
        thrown([&] { op(*g, 277, Op::opSet, nullptr, Kel::genericValue(1.0, false)); })));
    EXPECT_TRUE(isConstError(
        thrown([&] { op(*g, 261, Op::opSet, nullptr, Kel::genericValue(true, false)); })));
    EXPECT_TRUE(isConstError(thrown([&] {
        op(*g, 259, Op::opSet, nullptr,
           Kel::KelType::genericIf(Fru::Gpo::gpoNew("g").ptr(), false));
    })));
    EXPECT_TRUE(isConstError(
        thrown([&] { op(*g, 6, Op::opSet, nullptr, Kel::genericValue(true, false)); })));
    EXPECT_EQ(c->cmdTimeout(), 10.0);
    EXPECT_FALSE(c->hasBoardMac());
    EXPECT_EQ(c->reset(), nullptr);
    EXPECT_FALSE(c->isNondestructing());
    EXPECT_TRUE(cb->log.empty());

    for (CollectionCase const& cc : collectionCases()) {
        SCOPED_TRACE(cc.label);
        Ptr<Kel::Entity> o = cc.makeOwner();
        // Added natively because the const interface made next could not add it.
        cc.addNative(*o, "m0");
        GPtr cg = o->fwkType()->genericIf_(o.ptr(), true);
        std::uint32_t const count = countOf(*cg, cc.id);
        std::uint32_t const version = versionOf(*cg, cc.id);
        // The same kind of value succeeds on a mutable interface in the collection tests, so
        // nothing but constness stands in its way.
        EXPECT_TRUE(isConstError(
            thrown([&] { op(*cg, cc.id, Op::opSet, nullptr, cc.insertValue("m1")); })));
        EXPECT_TRUE(isConstError(thrown([&] { op(*cg, cc.id, Op::opDel, key("m0")); })));
        EXPECT_EQ(countOf(*cg, cc.id), count);
        EXPECT_EQ(versionOf(*cg, cc.id), version);
        EXPECT_TRUE(op(*cg, cc.id, Op::opGet, key("m0")));
    }
}

TEST(GenericConst, ReadingWorksAndWhatComesOutIsConst) {
    Ptr<Q::CellConfig> cell = Q::cellConfigFactory("cell0");
    // Made inside a cell so that the config has a parent to read, and given both pin references
    // below so that these attributes answer an interface instead of null.
    Ptr<Q::QorConfig> c = cell->qorConfigIs("chip0", descNew());
    c->resetIs(Fru::Gpo::gpoNew("gpo0"));
    c->resetPinConfigIs(Hardware::Gpio::PinConfig::pinConfigNew("pin0"));
    Ptr<Q::QorStatus> s = statusNew();

    struct Scalar {
        GPtr g;
        std::vector<Kel::AttributeId> ids;
    };
    std::vector<Kel::AttributeId> configIds, statusIds;
    // The upper bounds, 277 and 272, match those in idsOf. All of these identifiers must be
    // readable, so the unknown ones swept there are left out.
    for (Kel::AttributeId id = 258; id <= 277; ++id)
        configIds.push_back(id);
    for (Kel::AttributeId id = 258; id <= 272; ++id)
        statusIds.push_back(id);
    for (Kel::AttributeId id : {1, 2, 3, 4, 6, 154}) {
        configIds.push_back(id);
        statusIds.push_back(id);
    }
    for (Scalar const& x : {Scalar{giOf(c, true), configIds}, Scalar{giOf(s, true), statusIds}}) {
        SCOPED_TRACE(x.g->type()->name());
        for (Kel::AttributeId id : x.ids) {
            SCOPED_TRACE(id);
            GPtr v;
            EXPECT_FALSE(thrown([&] { v = op(*x.g, id, Op::opGet); }));
            // A null answer is legitimate, for instance for the parent of the status, which stands
            // alone. Only real values have a constness to check.
            if (v) {
                EXPECT_TRUE(v->isConst()) << v->strRep();
            }
            // Identifier 2 is the parent. Only the config has one, and reading it must lead to the
            // cell itself.
            if (id == 2 && x.g->type() == Q::QorConfig::_fwkType()) {
                EXPECT_EQ(entityOf(v), cell.ptr()) << "the parent";
            }
        }
    }
    // Collections: members, counts, membership.
    GPtr cg = giOf(cell, true);
    for (std::int32_t o : {0, 1, 2, 3}) {
        SCOPED_TRACE(o);
        // Codes 0 and 3 are the keyed reads and get the name of a member. Codes 1 and 2 take no
        // index and get null.
        GPtr v = op(*cg, Q::CellConfig::qorConfigId, o, o == 0 || o == 3 ? key("chip0") : GPtr());
        ASSERT_TRUE(v);
        EXPECT_TRUE(v->isConst());
    }
    EXPECT_EQ(entityOf(op(*cg, Q::CellConfig::qorConfigId, Op::opGet, key("chip0"))), c.ptr());
}

} // namespace
