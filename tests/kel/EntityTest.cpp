// Kel/Entity: the entity type object, full names and paths, directories.
#include <Kel/Entity>
#include <Kel/Strep>

#include "AwkwardNames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// An id that Entity has no name for, so "qorConfig" in a path can come only from the overrides
// below.
constexpr Kel::AttributeId configId = 300;

// An entity with one collection attribute of its own, "qorConfig".
class Thing : public Kel::Entity {
  public:
    // The optional counter goes up when the object is destroyed. It is kept as a pointer, so it
    // has to outlive the entity.
    static Kel::Ptr<Thing> thingNew(Kel::Name n, int* destroyed = nullptr) {
        return new Thing(std::move(n), destroyed);
    }
    // Falls back to Entity for other ids, which gives the framework names and "attr" plus the
    // number for unknown ones.
    Kel::String8 attributeString(Kel::AttributeId id) const override {
        return id == configId ? Kel::String8("qorConfig") : Kel::Entity::attributeString(id);
    }
    // Sets both halves of the link. The full name needs the parent alone; the URI path also asks
    // the parent for the name of this attribute.
    void under(Kel::Entity* parent, Kel::AttributeId attr) {
        parentIs(Kel::Ptr<Kel::Entity>(parent));
        parentAttrIdIs(attr);
    }

  protected:
    Thing(Kel::Name n, int* destroyed) : Kel::Entity(std::move(n)), destroyed_(destroyed) {}
    ~Thing() override {
        if (destroyed_)
            ++*destroyed_;
    }

  private:
    int* destroyed_;
};

TEST(EntityType, NameRegistryAndFrameworkAttributes) {
    Kel::KelType const* t = Kel::Entity::_fwkType();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->name().str(), "Entity");
    EXPECT_EQ(Kel::KelType::typeNode("Kel::Entity"), t);
    EXPECT_EQ(t->fullName().str(), "Kel::Entity");
    EXPECT_TRUE(t->isEntity());
    // Thing declares no type of its own, so it reports the one of its base class.
    EXPECT_EQ(Thing::thingNew("x")->fwkType(), t);

    struct Case {
        char const* name;
        Kel::AttributeId id;
        Kel::KelType const* valueType;
    };
    // The rows stand in the order of the attribute queue, which the loop below compares position
    // by position.
    Case const cases[] = {
        {"name", Kel::Entity::nameId, Kel::Builtin<Kel::Name>::_fwkType()},
        {"parent", Kel::Entity::parentId, t},
        {"parentAttrId", Kel::Entity::parentAttrIdId, Kel::Builtin<unsigned>::_fwkType()},
        {"fullName", Kel::Entity::fullNameId, Kel::Builtin<Kel::String8>::_fwkType()},
        {"isNondestructing", 6, Kel::Builtin<bool>::_fwkType()},
        {"kelHasAttrLogInterface", 154, Kel::Builtin<bool>::_fwkType()},
        {"kelNboAttrLogSaForMsgChannel", 155, t},
    };
    auto const& q = t->attributes();
    // An assertion, so that the loop cannot index past the end of cases.
    ASSERT_EQ(q.size(), std::size(cases));
    for (std::size_t i = 0; i < q.size(); ++i) {
        Case const& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(q[i]->name(), Kel::Name(c.name)) << "queue position " << i;
        EXPECT_EQ(q[i]->id(), c.id);
        EXPECT_EQ(q[i]->valueType(), c.valueType);
        EXPECT_EQ(q[i]->owner(), t);
        // Pointers are compared: the queue, the lookup by name and the lookup by id must give the
        // same attribute object, not equal copies.
        EXPECT_EQ(t->attr(c.name), q[i].ptr()) << "in the attribute set too";
        EXPECT_EQ(t->attrById(c.id), q[i].ptr());
    }
    EXPECT_TRUE(t->attr("isNondestructing")->isWritable());
    EXPECT_TRUE(t->attr("parent")->isEntityReference());
    EXPECT_FALSE(t->attr("name")->isWritable());
}

// Every framework object has a type: its own class's, or the base's, which
// is the root of the entity types' base chain.
TEST(EntityType, DerivesFromThePtrInterfaceType) {
    struct Plain : Kel::PtrInterface {};
    Kel::KelType const* p = Kel::PtrInterface::_fwkType();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->name().str(), "PtrInterface");
    EXPECT_EQ(p->fullName().str(), "Kel::PtrInterface");
    EXPECT_EQ(Kel::KelType::typeNode("Kel::PtrInterface"), p);
    // A null base marks the root of the chain.
    EXPECT_EQ(p->base(), nullptr);
    EXPECT_TRUE(p->isNondestructing());
    EXPECT_EQ(Kel::Ptr<Plain>(new Plain)->fwkType(), p);

    Kel::KelType const* e = Kel::Entity::_fwkType();
    EXPECT_EQ(e->base(), p);
    EXPECT_TRUE(e->isA(p));
    EXPECT_FALSE(p->isA(e));
    auto const& derived = p->derivedTypes();
    // Listed once and not merely present, so a type that registered itself twice would show.
    EXPECT_EQ(std::count(derived.begin(), derived.end(), e), 1);
}

TEST(Entity, FullNameAndUriPath) {
    auto cell = Thing::thingNew("cell0");
    auto chip = Thing::thingNew("chip0");
    auto reg = Thing::thingNew("reg");
    // Attribute 300 is named by the parent, so the chip's URI path has "qorConfig" in it. 999 has
    // no name and comes out as "attr999" for the register below. Full names leave out both.
    chip->under(cell.ptr(), configId);
    reg->under(chip.ptr(), 999);
    auto lib = Kel::Dir::dirNew("lib");
    auto x = Thing::thingNew("x");
    // Adding to a directory sets the parent too, and the entry attribute adds no step: "/lib/x" is
    // both the full name and the path.
    lib->entryIs(x);
    auto sub = Kel::Dir::dirNew("sub");
    // A directory placed under an ordinary entity by hand: the step into it shows the attribute,
    // the step from it to its entry does not. So y is at "/cell0/qorConfig/chip0/qorConfig/sub/y".
    sub->parentIs(chip);
    sub->parentAttrIdIs(configId);
    auto y = Thing::thingNew("y");
    sub->entryIs(y);

    struct Case {
        Kel::Entity const* e;
        char const* fullName;
        char const* uriPath;
    };
    Case const cases[] = {
        {cell.ptr(), "/cell0", "/cell0"},
        {chip.ptr(), "/cell0/chip0", "/cell0/qorConfig/chip0"},
        {reg.ptr(), "/cell0/chip0/reg", "/cell0/qorConfig/chip0/attr999/reg"},
        {x.ptr(), "/lib/x", "/lib/x"},
        {y.ptr(), "/cell0/chip0/sub/y", "/cell0/qorConfig/chip0/qorConfig/sub/y"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.fullName);
        EXPECT_EQ(c.e->fullName().str(), c.fullName);
        EXPECT_EQ(c.e->uriPath().str(), c.uriPath);
    }
    sub->parentIs(nullptr);
}

// The root directory has no name; it adds no step to the paths of what it
// holds.
TEST(Entity, PathsBelowTheRootDirectory) {
    Kel::Dir* root = Kel::Dir::root();
    ASSERT_NE(root, nullptr);
    // The root is one object shared by all tests in the process, which is why whatever a test adds
    // has to be taken out again.
    EXPECT_EQ(root, Kel::Dir::root());
    EXPECT_TRUE(root->isNondestructing());
    EXPECT_EQ(root->fullName().str(), "/");

    auto top = Thing::thingNew("kelTestTop");
    auto chip = Thing::thingNew("chip0");
    root->entryIs(top);
    chip->under(top.ptr(), configId);
    EXPECT_EQ(top->fullName().str(), "/kelTestTop");
    EXPECT_EQ(top->uriPath().str(), "/kelTestTop");
    EXPECT_EQ(chip->fullName().str(), "/kelTestTop/chip0");
    EXPECT_EQ(chip->uriPath().str(), "/kelTestTop/qorConfig/chip0");
    // Returns the removed entity and leaves the shared root as it was found.
    EXPECT_EQ(root->entryDel("kelTestTop"), top);
}

// --- awkward names in paths and references ----------------------------------------

using AwkwardNames::AwkwardName;
using AwkwardNames::awkwardNames;

// A container with one collection, "qorConfig" (configId), whose members a
// path reaches through memberNamed.
class Holder : public Kel::Entity {
  public:
    static Kel::Ptr<Holder> holderNew(Kel::Name n) { return new Holder(std::move(n)); }
    Kel::String8 attributeString(Kel::AttributeId id) const override {
        return id == configId ? Kel::String8("qorConfig") : Kel::Entity::attributeString(id);
    }
    Kel::Entity* memberNamed(Kel::Name const& attr, Kel::Name const& key) const override {
        if (attr != Kel::Name("qorConfig")) return nullptr;
        for (auto const& m : members_) {
            if (m->name() == key) return m.ptr();
        }
        return nullptr;
    }
    Kel::Entity* memberIs(Kel::Name n) {
        members_.push_back(Thing::thingNew(std::move(n)));
        members_.back()->under(this, configId);
        return members_.back().ptr();
    }

  private:
    explicit Holder(Kel::Name n) : Kel::Entity(std::move(n)) {}
    // A member can outlive the holder through another reference, and its parent link does not keep
    // the holder alive, so the link is cleared here.
    ~Holder() override {
        for (auto const& m : members_) m->parentIs(nullptr);
    }
    std::vector<Kel::Ptr<Thing>> members_;
};

// Reads one reference from the start of the text and checks that the iterator was moved to the
// very end. For a malformed path the reader throws, and the exception passes through to the
// caller.
Kel::Ptr<Kel::Entity> readBack(Kel::String8 const& text) {
    Kel::StrepIter it = text.begin();
    Kel::Ptr<Kel::Entity> e = Kel::sequenceToValueOfPtr(it, text.end(), nullptr);
    EXPECT_TRUE(it == text.end()) << "the whole reference is read: " << text;
    return e;
}

TEST(EntityPath, AwkwardNamesAsPathSegments) {
    for (AwkwardName const& c : awkwardNames) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Kel::pathSegment(c.name).str(), c.segment);
        // Starts with other contents, so a decode that reports success without writing the result
        // is noticed.
        Kel::String8 back("unchanged");
        ASSERT_TRUE(Kel::pathSegmentDecode(c.segment, back));
        EXPECT_EQ(back.str(), c.name);
    }
}

// In a directory, in a container's collection, and in both under a name of
// the same kind: the reference text resolves to the entity it was written
// for.
TEST(EntityPath, AwkwardNamesRoundTripInReferences) {
    Kel::Dir* root = Kel::Dir::root();
    for (AwkwardName const& c : awkwardNames) {
        SCOPED_TRACE(c.label);
        std::string const seg = c.segment;
        // Each name is used in four places, so an escaping that works for a directory entry but
        // not for a collection member, or not twice in a row, fails here.
        auto top = Holder::holderNew(c.name);
        root->entryIs(top);
        Kel::Entity* member = top->memberIs(c.name);
        auto dir = Kel::Dir::dirNew(c.name);
        auto dirs = Kel::Dir::dirNew("kelPathDirs");
        root->entryIs(dirs);
        dirs->entryIs(dir);
        auto inDir = Thing::thingNew(c.name);
        dir->entryIs(inDir);

        struct Where {
            Kel::Entity const* e;
            std::string uriPath;
            std::string fullName;
        };
        // An entry of the root, a member of a collection, and an entry two directories down. The
        // full name of the member lacks the "qorConfig" step that its path has.
        for (Where const& w : {
                 Where{top.ptr(), "/" + seg, "/" + seg},
                 Where{member, "/" + seg + "/qorConfig/" + seg, "/" + seg + "/" + seg},
                 Where{inDir.ptr(), "/kelPathDirs/" + seg + "/" + seg,
                       "/kelPathDirs/" + seg + "/" + seg},
             }) {
            EXPECT_EQ(w.e->uriPath().str(), w.uriPath);
            EXPECT_EQ(w.e->fullName().str(), w.fullName);
            Kel::String8 const text = Kel::valueToStrepOfRawPtr(w.e, typeid(Kel::Entity));
            EXPECT_EQ(readBack(text).ptr(), w.e) << text;
            // Resolves the bare path, without the "&" and the quotes that the reference text puts
            // around it.
            EXPECT_EQ(Kel::entityAtPath(w.e->uriPath()).ptr(), w.e);
        }
        // The next name uses "kelPathDirs" again in the same shared root, so both entries have to
        // go before the loop goes on.
        EXPECT_EQ(root->entryDel("kelPathDirs"), dirs);
        EXPECT_EQ(root->entryDel(c.name), top);
    }
}

TEST(EntityPath, TheRootDirectoryIsSlash) {
    Kel::Dir* root = Kel::Dir::root();
    EXPECT_EQ(root->uriPath().str(), "/");
    Kel::String8 const text = Kel::valueToStrepOfRawPtr(root, typeid(Kel::Entity));
    // A reference is "&" followed by the path as a quoted string.
    EXPECT_EQ(text.str(), "&'/'");
    EXPECT_EQ(readBack(text).ptr(), root);
    // The empty name is "%", so it is not the root.
    auto nameless = Thing::thingNew("");
    root->entryIs(nameless);
    EXPECT_EQ(Kel::entityAtPath("/%").ptr(), nameless.ptr());
    EXPECT_EQ(Kel::entityAtPath("/").ptr(), root);
    // Entries are removed by their plain name, here the empty one, not by the escaped form "%".
    EXPECT_EQ(root->entryDel(""), nameless);
}

// The reader takes unescaped bytes as themselves, and hex digits of either
// case: a hand-written path works.
TEST(EntityPath, ReadsUnescapedAndLowerCaseForms) {
    Kel::Dir* root = Kel::Dir::root();
    struct Case {
        char const* name;
        char const* path;
    };
    // A slash inside a name still needs its escape, since a bare one would split "a/b" into two
    // steps. The byte 0xff is given once as itself and once as "%ff", and both forms must find the
    // same name.
    for (Case const& c : {Case{"..", "/.."}, Case{"a b\n", "/a b\n"}, Case{"a/b", "/a%2fb"},
                          Case{"\xff", "/\xff"}, Case{"\xff", "/%ff"}}) {
        SCOPED_TRACE(c.path);
        auto e = Thing::thingNew(c.name);
        root->entryIs(e);
        EXPECT_EQ(Kel::entityAtPath(c.path).ptr(), e.ptr());
        EXPECT_EQ(root->entryDel(c.name), e);
    }
}

TEST(EntityPath, MalformedPathsAreRefused) {
    // No leading slash, empty steps, a trailing slash, and escapes that are cut short or not hex.
    // "/%" is missing from the list because it is valid; in "/a%" the sign is not the whole step
    // and so counts as a broken escape.
    for (char const* path : {"", "x", "//", "/a/", "/a//b", "/%2", "/%zz", "/a%", "/%%", "/%g0"}) {
        SCOPED_TRACE(path);
        std::vector<Kel::Name> steps;
        EXPECT_FALSE(Kel::entityPathSegments(path, steps));
        EXPECT_EQ(Kel::entityAtPath(path), nullptr);
        Kel::String8 const text = "&" + Kel::valueToStrep(Kel::String8(path));
        // Stays empty if nothing is thrown, which then fails the comparison below.
        std::string message;
        try {
            readBack(text);
        } catch (Kel::RangeException const& e) {
            message = e.message().str();
        }
        // The column is that of the start of the reference, not of the offending byte in the path.
        EXPECT_EQ(message, "malformed entity path at column 0 deserializing " + text.str());
    }
}

TEST(Entity, AttributeStrings) {
    auto e = Thing::thingNew("e");
    struct Case {
        Kel::AttributeId id;
        char const* name;
    };
    // Ids 0 and 5 have names although the type's attribute list does not contain them. 42 and -1
    // have none and show the fallback, sign included.
    Case const cases[] = {
        {0, "fwkKey"},
        {1, "name"},
        {2, "parent"},
        {3, "parentAttrId"},
        {4, "fullName"},
        {5, "zeroReferences"},
        {6, "isNondestructing"},
        {154, "kelHasAttrLogInterface"},
        {155, "kelNboAttrLogSaForMsgChannel"},
        {42, "attr42"},
        {-1, "attr-1"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(e->attributeString(c.id).str(), c.name) << c.id;
    auto d = Kel::Dir::dirNew("d");
    EXPECT_EQ(d->attributeString(Kel::Dir::entryId).str(), "entry");
    // The directory names its own attribute and passes other ids on to Entity.
    EXPECT_EQ(d->attributeString(1).str(), "name");
}

// --- directories ---------------------------------------------------------------------

TEST(Dir, EntriesAreParentedAndReplacedByName) {
    int destroyed = 0;
    auto d = Kel::Dir::dirNew("d");
    auto a1 = Thing::thingNew("a", &destroyed);
    auto b = Thing::thingNew("b", &destroyed);
    d->entryIs(a1);
    d->entryIs(b);
    EXPECT_EQ(d->entity("a"), a1.ptr());
    EXPECT_EQ(d->entry("a")->entity(), a1.ptr());
    EXPECT_EQ(a1->parent(), d.ptr());
    EXPECT_EQ(a1->parentAttrId(), Kel::Dir::entryId);
    // One reference is the local variable's, the other the directory's.
    EXPECT_EQ(a1->references(), 2u);
    EXPECT_EQ(d->references(), 1u) << "an entity never keeps its parent alive";

    d->entryIs(a1); // again: nothing changes
    EXPECT_EQ(d->entries().size(), 2u);
    EXPECT_EQ(a1->references(), 2u);
    EXPECT_EQ(a1->parent(), d.ptr());

    auto a2 = Thing::thingNew("a", &destroyed);
    // Same name, other entity: the old one loses its place, its parent and the directory's
    // reference, and the number of entries stays at two.
    d->entryIs(a2);
    EXPECT_EQ(d->entity("a"), a2.ptr());
    EXPECT_EQ(d->entries().size(), 2u);
    EXPECT_EQ(a1->parent(), nullptr) << "the replaced entity is let go";
    EXPECT_EQ(a1->references(), 1u);
    EXPECT_EQ(a2->parent(), d.ptr());

    // The result is itself a reference, so b would count two until gone is cleared below.
    Kel::Ptr<Kel::Entity> gone = d->entryDel("b");
    EXPECT_EQ(gone, b);
    EXPECT_EQ(b->parent(), nullptr);
    EXPECT_EQ(d->entity("b"), nullptr);
    EXPECT_EQ(d->entryDel("b"), nullptr);
    gone = nullptr;
    EXPECT_EQ(b->references(), 1u);

    // A null entity has no name to be listed under and is refused with an exception.
    EXPECT_THROW(d->entryIs(nullptr), Kel::RangeException);

    // Entries the directory alone holds go with it.
    d->entryIs(Thing::thingNew("only", &destroyed));
    EXPECT_EQ(destroyed, 0);
    // The last reference to the directory. Of its two entries "only" is destroyed with it, while
    // a2 survives through the local variable.
    d = nullptr;
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(a2->parent(), nullptr) << "the directory un-parents what it held";
}

TEST(Dir, OnlyTheParentUnparents) {
    auto d1 = Kel::Dir::dirNew("d1");
    auto d2 = Kel::Dir::dirNew("d2");
    auto e = Thing::thingNew("e");
    d1->entryIs(e);
    // An entity has one parent but can be listed in several directories; the one it was added to
    // last becomes the parent.
    d2->entryIs(e); // also listed in d2, which is now its parent
    EXPECT_EQ(e->parent(), d2.ptr());
    EXPECT_EQ(e->fullName().str(), "/d2/e");

    // Removing it still returns the entity and drops d1's reference, but leaves the parent link,
    // which points to d2.
    EXPECT_EQ(d1->entryDel("e"), e);
    EXPECT_EQ(e->parent(), d2.ptr()) << "d1 was not its parent any more";

    d1->entryIs(e);
    EXPECT_EQ(e->parent(), d1.ptr());
    // The parent becomes null and does not fall back to d2, although e is still listed there.
    d1->entryIs(Thing::thingNew("e")); // replaced where it is parented: let go
    EXPECT_EQ(e->parent(), nullptr);

    // Adding an entity that is already listed is not without effect here: it takes over the parent
    // link again.
    d2->entryIs(e); // still listed in d2: parented there again
    EXPECT_EQ(e->parent(), d2.ptr());
    EXPECT_EQ(e->parentAttrId(), Kel::Dir::entryId);
    // The replaced entity was no longer d1's, so destroying d1 does not touch its parent.
    d1 = nullptr;
    EXPECT_EQ(e->parent(), d2.ptr());
    d2 = nullptr;
    EXPECT_EQ(e->parent(), nullptr);
    // Both directories have given up their references; the local variable holds the last one.
    EXPECT_EQ(e->references(), 1u);
}

} // namespace
