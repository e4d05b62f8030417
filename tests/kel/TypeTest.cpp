// Kel/Type: built-in value types, the type-node registry, attribute scopes
// and queues, and the introspection reactors.
#include <Kel/Type>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The new type is not put in the registry. The returned Ptr owns it, so a test that goes on to use
// the raw pointer must keep that Ptr alive.
Kel::Ptr<Kel::KelType> typeNew(char const* name, Kel::KelType const* base = nullptr) {
    return new Kel::KelType(name, nullptr, base, 0);
}

// Lists the queue as name=id strings in queue order, for instance "x=1", so one vector comparison
// checks order, names and ids together.
std::vector<std::string> queueNames(Kel::KelType const& t) {
    std::vector<std::string> r;
    for (auto const& a : t.attributes())
        r.push_back(a->name().string().str() + "=" + std::to_string(a->id()));
    return r;
}

TEST(Builtin, NamesRegistryAndValueAttribute) {
    struct Case {
        Kel::KelType const* type;
        char const* name;
        std::uint32_t size;
    };
    // Sizes come from sizeof instead of fixed numbers, so the table holds on platforms with other
    // type sizes.
    Case const cases[] = {
        {Kel::Builtin<bool>::_fwkType(), "bool", sizeof(bool)},
        {Kel::Builtin<unsigned int>::_fwkType(), "unsigned int", sizeof(unsigned)},
        {Kel::Builtin<int>::_fwkType(), "int", sizeof(int)},
        {Kel::Builtin<double>::_fwkType(), "double", sizeof(double)},
        {Kel::Builtin<unsigned long long>::_fwkType(), "unsigned long long",
         sizeof(unsigned long long)},
        {Kel::Builtin<Kel::String8>::_fwkType(), "Kel::String8", sizeof(Kel::String8)},
        {Kel::Builtin<Kel::Name>::_fwkType(), "Kel::Name", sizeof(Kel::Name)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.type, nullptr);
        EXPECT_EQ(c.type->name().str(), c.name);
        EXPECT_EQ(c.type->fullName().str(), c.name);
        // The registry must return the very same object as _fwkType, because types are compared by
        // address.
        EXPECT_EQ(Kel::KelType::typeNode(c.name), c.type);
        EXPECT_TRUE(c.type->isValue());
        EXPECT_EQ(c.type->size(), c.size);
        // A built-in value is described as having one attribute, with id 1, whose value type and
        // owner are both the built-in type itself.
        Kel::KelAttr const* v = c.type->attr(Kel::Name("value"));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->id(), 1);
        EXPECT_EQ(v->valueType(), c.type);
        EXPECT_EQ(v->owner(), c.type);
        EXPECT_EQ(c.type->attrScope().attrs(), 1u);
    }
    EXPECT_EQ(Kel::Builtin<int>::_fwkType(), Kel::Builtin<int>::_fwkType()) << "one per process";
    // A type object outlives every reference to it.
    Kel::Builtin<int> const* t = Kel::Builtin<int>::_fwkType();
    { Kel::Ptr<Kel::KelType const> p(t); }
    // The Ptr above took a reference and dropped it again. Had that deleted the type, the registry
    // and t would now point to freed memory.
    EXPECT_EQ(Kel::KelType::typeNode("int"), t);
    EXPECT_EQ(t->name().str(), "int");
}

TEST(TypeNode, RegistryMapsFullNamesToTypes) {
    // The registry keeps raw pointers: these types stay for the process.
    static Kel::KelType* const a = typeNew("A").release();
    // release gives up the Ptr's ownership without dropping the reference, so the object is not
    // destroyed with the temporary.
    static Kel::KelType* const b = typeNew("B").release();
    char const* const name = "KelTest::Registry::A";
    EXPECT_EQ(typeNew("Fresh")->fullName().str(), "Fresh") << "unregistered: the short name";

    Kel::KelType::typeNodeIs(a, name);
    EXPECT_EQ(Kel::KelType::typeNode(name), a);
    // Registering also changes what the type calls itself: fullName now gives the registered name
    // instead of the short "A".
    EXPECT_EQ(a->fullName().str(), name);
    Kel::KelType::typeNodeIs(a, name); // again: nothing changes
    Kel::KelType::typeNodeIs(b, name); // another type takes the name over
    EXPECT_EQ(Kel::KelType::typeNode(name), b);
    EXPECT_EQ(b->fullName().str(), name);

    // Looking a name up would not reveal a leftover entry for a, so the whole registry is walked
    // to show that the takeover left one entry and not two.
    int entries = 0;
    for (auto const& [n, t] : Kel::KelType::typeNodes()) {
        if (n == name) {
            ++entries;
            EXPECT_EQ(t, b);
        }
    }
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(Kel::KelType::typeNode("KelTest::Registry::Missing"), nullptr);
}

TEST(KelType, IsAFollowsTheBaseChain) {
    // Each type is held by a Ptr while the raw pointers serve for the calls. The chain is Leaf,
    // Mid, Base, with Other outside it.
    Kel::Ptr<Kel::KelType> const baseHold = typeNew("Base");
    Kel::KelType* const base = baseHold.ptr();
    Kel::Ptr<Kel::KelType> const midHold = typeNew("Mid", base);
    Kel::KelType* const mid = midHold.ptr();
    Kel::Ptr<Kel::KelType> const leafHold = typeNew("Leaf", mid);
    Kel::KelType* const leaf = leafHold.ptr();
    Kel::Ptr<Kel::KelType> const otherHold = typeNew("Other");
    Kel::KelType* const other = otherHold.ptr();
    EXPECT_TRUE(leaf->isA(leaf));
    // Base is two steps up, so looking at the direct base alone would not find it.
    EXPECT_TRUE(leaf->isA(base));
    EXPECT_FALSE(base->isA(leaf));
    EXPECT_FALSE(leaf->isA(other));
    // Null is a valid question with the answer no, even though the base chain itself ends in null.
    EXPECT_FALSE(leaf->isA(nullptr));
}

TEST(KelAttr, ScopeHoldsAttributesByName) {
    Kel::Ptr<Kel::KelType> const ownerHold = typeNew("Owner");
    Kel::KelType* const owner = ownerHold.ptr();
    Kel::KelType const* intType = Kel::Builtin<int>::_fwkType();
    Kel::KelType const* strType = Kel::Builtin<Kel::String8>::_fwkType();
    Kel::KelAttr& scope = owner->attrScope();
    Kel::KelAttr::AttrFlags const flags{Kel::KelAttr::registered, Kel::KelAttr::writable};

    Kel::Ptr<Kel::KelAttr> first = scope.attrIs("a", intType, nullptr, nullptr, flags, 3);
    EXPECT_EQ(scope.attr("a"), first.ptr());
    EXPECT_EQ(first->owner(), owner);
    EXPECT_EQ(first->valueType(), intType);
    EXPECT_TRUE(first->isWritable());
    // One reference is held by first and one by the scope.
    EXPECT_EQ(first->references(), 2u);

    // The replaced attribute is passed as the key of its successor, so first loses the scope's
    // reference but gains one from second and stays at 2.
    Kel::Ptr<Kel::KelAttr> second = scope.attrIs("a", strType, first, intType, {}, 4);
    EXPECT_EQ(scope.attrs(), 1u) << "replaced by name";
    EXPECT_EQ(scope.attr("a"), second.ptr());
    EXPECT_EQ(second->id(), 4);
    EXPECT_EQ(second->keyAttr(), first.ptr());
    EXPECT_EQ(second->keyType(), intType);
    EXPECT_EQ(first->references(), 2u) << "ours and second's key attribute";

    Kel::Ptr<Kel::KelAttr> third = new Kel::KelAttr("a", 5, owner, intType, nullptr, {}, 0);
    scope.attrIs(third);
    EXPECT_EQ(scope.attr("a"), third.ptr());
    // The scope dropped second when third took its name, which leaves only the local reference.
    EXPECT_EQ(second->references(), 1u);
    // The result is not kept, so the scope's own reference is what keeps b alive for the loop
    // below.
    scope.attrIs("b", intType, nullptr, nullptr, {}, 6);
    EXPECT_EQ(scope.attrs(), 2u);

    // The removed attribute is handed back to the caller, and removing a name that is not there
    // gives null.
    EXPECT_EQ(scope.attrDel("a"), third);
    EXPECT_EQ(scope.attr("a"), nullptr);
    EXPECT_EQ(scope.attrDel("a"), nullptr);
    // The reference returned by attrDel was a temporary and is gone by now, as is the scope's, so
    // only the local one remains.
    EXPECT_EQ(third->references(), 1u);
    std::vector<std::string> left;
    for (auto it = scope.attrIter(); it; ++it)
        left.push_back(it->name().string().str());
    EXPECT_EQ(left, std::vector<std::string>{"b"});
}

TEST(KelAttr, CloneForCopiesEverythingButTheOwner) {
    Kel::Ptr<Kel::KelType> const fromHold = typeNew("From");
    Kel::KelType* const from = fromHold.ptr();
    Kel::Ptr<Kel::KelType> const toHold = typeNew("To");
    Kel::KelType* const to = toHold.ptr();
    Kel::KelType const* intType = Kel::Builtin<int>::_fwkType();
    Kel::KelType const* nameType = Kel::Builtin<Kel::Name>::_fwkType();
    Kel::Ptr<Kel::KelAttr> key = new Kel::KelAttr("name", 1, intType, nameType, nullptr, {}, 0);
    // The flags come in two groups, and each is given something to carry so that a clone dropping
    // either one would be noticed.
    Kel::KelAttr::AttrFlags const flags{Kel::KelAttr::collection | Kel::KelAttr::registered,
                                        Kel::KelAttr::instantiatesMembers};
    // The fields get distinctive values here and in the calls below, because a field that cloneFor
    // forgot would otherwise equal its default and pass.
    Kel::Ptr<Kel::KelAttr> a = new Kel::KelAttr("chips", 42, from, intType, nameType, flags, 0x77);
    a->keyAttrIs(key);
    a->keyAttrNameIs("name");
    a->ctorArgNameQEnq("name");
    a->ctorArgTypeQEnq("Kel::Name");
    a->isOrderedByInsertionIs(true);

    Kel::Ptr<Kel::KelAttr> c = a->cloneFor(Kel::Ptr<Kel::KelType const>(to));
    ASSERT_TRUE(c);
    EXPECT_NE(c, a);
    EXPECT_EQ(c->owner(), to);
    // Cloning gives the copy a new owner and must leave the original with its own.
    EXPECT_EQ(a->owner(), from);
    EXPECT_EQ(c->name(), a->name());
    EXPECT_EQ(c->id(), 42);
    EXPECT_EQ(c->valueType(), intType);
    EXPECT_EQ(c->keyType(), nameType);
    EXPECT_EQ(c->flags(), flags);
    EXPECT_TRUE(c->isCollection());
    EXPECT_TRUE(c->instantiates());
    EXPECT_EQ(c->introspectionFlags(), 0x77u);
    EXPECT_EQ(c->keyAttr(), key.ptr());
    EXPECT_EQ(c->keyAttrName(), Kel::Name("name"));
    EXPECT_EQ(c->ctorArgNames(), std::vector<Kel::String8>{"name"});
    EXPECT_EQ(c->ctorArgTypes(), std::vector<Kel::String8>{"Kel::Name"});
    EXPECT_TRUE(c->isOrderedByInsertion());
    // The three references are the local key, the original and the clone; copying the key
    // attribute itself would have left 2.
    EXPECT_EQ(key->references(), 3u) << "original and clone share the key attribute";
}

TEST(KelType, AttributeQueueReplacesInPlace) {
    Kel::Ptr<Kel::KelType> const tHold = typeNew("Queued");
    Kel::KelType* const t = tHold.ptr();
    Kel::KelType const* intType = Kel::Builtin<int>::_fwkType();
    // Every attribute made here has the same owner and value type, so the checks below turn on
    // name and id alone.
    auto attr = [&](char const* n, Kel::AttributeId id) {
        return Kel::Ptr<Kel::KelAttr>(new Kel::KelAttr(n, id, t, intType, nullptr, {}, 0));
    };
    t->attributeQEnq(attr("x", 1));
    t->attributeQEnq(attr("y", 2));
    t->attributeQEnq(attr("z", 3));
    // The name matches the second entry but the id is new, so the two lookups can be told apart
    // afterwards.
    Kel::Ptr<Kel::KelAttr> y2 = attr("y", 20);
    t->attributeQEnq(y2);
    // The new y takes the old one's place; removing and appending would have given x, z, y.
    EXPECT_EQ(queueNames(*t), (std::vector<std::string>{"x=1", "y=20", "z=3"}));
    EXPECT_EQ(t->attr("y"), y2.ptr()) << "the set follows the queue";
    EXPECT_EQ(t->attrScope().attrs(), 3u);
    // Lookup by id has to follow the replacement as well: 20 is found, and the old id 2 no longer
    // leads to anything.
    EXPECT_EQ(t->attrById(20), y2.ptr());
    EXPECT_EQ(t->attrById(2), nullptr);
    EXPECT_EQ(t->attrById(3)->name(), Kel::Name("z"));
}

// --- introspection reactors ------------------------------------------------------

class SpyReactor : public Kel::IntrospectionReactor {
  public:
    static Kel::Ptr<SpyReactor> spyNew() { return new SpyReactor(); }
    std::vector<std::string> calls;

    void handleNameSpace(Kel::String8 const& n) override { calls.push_back("ns " + n.str()); }
    void handleType(Kel::KelType* t, Kel::KelType const*) override {
        calls.push_back("type " + t->name().str());
    }
    Kel::Ptr<Kel::KelAttr> defNoninstantiatingAttr(
        Kel::KelType* owner, Kel::String8 const& name, Kel::KelType const* valueType,
        Kel::KelType const* keyType, Kel::KelAttr::AttrFlags flags,
        Kel::KelAttr::KelAttrIntrospectionFlags introspection, Kel::AttributeId id) override {
        // Logged before the base class runs, so the call is on record even if creating the
        // attribute fails.
        calls.push_back("def " + name.str());
        return IntrospectionReactor::defNoninstantiatingAttr(owner, name, valueType, keyType, flags,
                                                             introspection, id);
    }
    void handleScopeExit() override { calls.push_back("exit"); }
};

// Restores the process-wide reactor (global() creates the default one
// lazily, so what is saved is whatever it is now).
class GlobalReactor : public ::testing::Test {
  protected:
    void SetUp() override {
        // Holding a reference keeps the current reactor alive while a test has another one
        // installed.
        saved_ = Kel::Ptr<Kel::IntrospectionReactor>(Kel::IntrospectionReactor::global());
    }
    // Runs after a failed assertion too, so no later test finds a spy or a null reactor installed.
    void TearDown() override { Kel::IntrospectionReactor::globalIs(saved_); }
    Kel::Ptr<Kel::IntrospectionReactor> saved_;
};

TEST_F(GlobalReactor, ACustomReactorSeesTheDescriptions) {
    Kel::Ptr<Kel::KelType> const tHold = typeNew("Spied");
    Kel::KelType* const t = tHold.ptr();
    Kel::Ptr<SpyReactor> spy = SpyReactor::spyNew();
    Kel::IntrospectionReactor::globalIs(spy);
    Kel::IntrospectionReactor* g = Kel::IntrospectionReactor::global();
    ASSERT_EQ(g, spy.ptr());
    // A catalogue exists only when the global reactor is a recorder, so with the spy installed
    // there is none to return.
    EXPECT_EQ(Kel::recordedCatalogue(), nullptr) << "not a recorder";

    // These calls are made by hand in the order a description uses: name space, type, its
    // attributes, then one exit for each open scope, innermost first.
    g->handleNameSpace("KelTest");
    g->handleType(t, nullptr);
    Kel::Ptr<Kel::KelAttr> a = g->defNoninstantiatingAttr(
        t, "count", Kel::Builtin<unsigned>::_fwkType(), nullptr, {}, 0, 7);
    g->handleScopeExit();
    g->handleScopeExit();
    EXPECT_EQ(spy->calls,
              (std::vector<std::string>{"ns KelTest", "type Spied", "def count", "exit", "exit"}));
    EXPECT_EQ(t->attr("count"), a.ptr()) << "the base still creates the descriptor";
    EXPECT_EQ(queueNames(*t), std::vector<std::string>{"count=7"});

    // Null is accepted and stays in force; the default is not created again to replace it.
    Kel::IntrospectionReactor::globalIs(nullptr);
    EXPECT_EQ(Kel::IntrospectionReactor::global(), nullptr) << "no default comes back";
    EXPECT_EQ(Kel::recordedCatalogue(), nullptr);

    // Restored here as well as in TearDown, so that the checks after it can look at the state with
    // the spy out of use.
    Kel::IntrospectionReactor::globalIs(saved_);
    EXPECT_EQ(Kel::IntrospectionReactor::global(), saved_.ptr());
    // Only the local Ptr is left, so neither the global slot nor the earlier calls kept a
    // reference.
    EXPECT_EQ(spy->references(), 1u) << "the replaced reactor is let go";
}

TEST(CatalogueRecorder, RecordsNestingAndRedeclarations) {
    Kel::Ptr<Kel::KelType> const tHold = typeNew("T");
    Kel::KelType* const t = tHold.ptr();
    Kel::Ptr<Kel::KelType> const innerHold = typeNew("Inner");
    Kel::KelType* const inner = innerHold.ptr();
    Kel::Ptr<Kel::KelType> const uHold = typeNew("U", t);
    Kel::KelType* const u = uHold.ptr();
    Kel::KelType const* intType = Kel::Builtin<int>::_fwkType();
    Kel::KelType const* strType = Kel::Builtin<Kel::String8>::_fwkType();
    Kel::KelType const* dblType = Kel::Builtin<double>::_fwkType();

    Kel::Ptr<Kel::CatalogueRecorder> r = Kel::CatalogueRecorder::recorderNew();
    // Name spaces nest by order of calls: B is opened while A is open and is therefore recorded as
    // "A::B". Each needs its own exit.
    r->handleNameSpace("A");
    r->handleNameSpace("B");
    r->handleType(t, nullptr);
    r->defNoninstantiatingAttr(t, "x", intType, nullptr, {Kel::KelAttr::registered, 0}, 0, 1);
    r->defNoninstantiatingAttr(t, "y", strType, nullptr, {}, 0, 2);
    // Opened while T is still open, which is why its full name becomes "A::B::T::Inner".
    r->handleType(inner, nullptr);
    r->defNoninstantiatingAttr(inner, "z", intType, nullptr, {}, 0, 1);
    r->handleScopeExit(); // Inner
    // Built directly, without the recorder, to show that handleAttr records an existing attribute
    // but does not add it to the type's own queue.
    Kel::Ptr<Kel::KelAttr> extra = new Kel::KelAttr("w", 9, t, intType, nullptr, {}, 0);
    r->handleAttr(extra.ptr()); // recorded on T again, not on Inner
    r->defNoninstantiatingAttr(t, "x", dblType, strType, {}, 0x5, 3); // re-declared
    // Size and constructor argument are set after the attributes but before T's exit, the moment
    // at which the recorder reads them.
    t->sizeIs(24);
    t->constructorArgNameQEnq("name");
    r->handleScopeExit(); // T
    r->handleType(u, t);
    r->handleScopeExit(); // U
    r->handleScopeExit(); // B
    r->handleScopeExit(); // A
    r->handleScopeExit(); // nothing open: ignored

    EXPECT_EQ(r->nameSpaces(), (std::vector<Kel::String8>{"A", "A::B"}));
    // Types are listed in the order they were opened, so T comes before Inner although Inner was
    // closed first.
    auto const& types = r->types();
    ASSERT_EQ(types.size(), 3u);
    EXPECT_EQ(types[0].fullName.str(), "A::B::T");
    EXPECT_EQ(types[1].fullName.str(), "A::B::T::Inner");
    EXPECT_EQ(types[2].fullName.str(), "A::B::U");
    EXPECT_EQ(types[2].base, t);
    EXPECT_EQ(types[2].baseName(), t->fullName());
    EXPECT_EQ(types[0].size, 24u) << "taken when the type closes";
    EXPECT_EQ(types[0].ctorArgNames, std::vector<Kel::String8>{"name"});

    auto const& attrs = types[0].attributes;
    // x, y and w make three: declaring x again adds no entry, and z belongs to Inner.
    ASSERT_EQ(attrs.size(), 3u);
    EXPECT_EQ(attrs[0].name.str(), "x");
    EXPECT_EQ(attrs[0].id, 3) << "the re-declaration replaced x in place";
    // The second declaration replaces the whole entry, so the value type, key type and
    // introspection bits are its own and none of the first one's remain.
    EXPECT_EQ(attrs[0].valueTypeName().str(), "double");
    EXPECT_EQ(attrs[0].keyTypeName().str(), "Kel::String8");
    EXPECT_EQ(attrs[0].introspection, 0x5u);
    EXPECT_EQ(attrs[1].name.str(), "y");
    EXPECT_EQ(attrs[2].name.str(), "w");
    ASSERT_EQ(types[1].attributes.size(), 1u);
    EXPECT_EQ(types[1].attributes[0].name.str(), "z");

    // The type's queue has no w, unlike the recorded list, and x keeps its first place under its
    // new id.
    EXPECT_EQ(queueNames(*t), (std::vector<std::string>{"x=3", "y=2"}));
    EXPECT_EQ(t->attr("x")->valueType(), dblType);

    // The counts are of calls and not of surviving entries: defs is 4 for x, y, z and x again,
    // although only three distinct attributes came of them.
    auto const& n = r->counts();
    EXPECT_EQ(n.nameSpaces, 2u);
    EXPECT_EQ(n.types, 3u);
    EXPECT_EQ(n.defs, 4u);
    EXPECT_EQ(n.attrs, 1u);
    // Five scopes were opened: A, B, T, Inner and U. The sixth exit found nothing open, yet it is
    // still counted.
    EXPECT_EQ(n.scopeExits, 6u);
}

} // namespace
