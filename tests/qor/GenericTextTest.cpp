// Text forms of the chip entities: the entity reference a generic interface
// writes, read back as a counted reference of the right type (and refused as
// another), and the interfaces the type objects make from such a text.
#include "AwkwardNames.h"
#include "GenericFixtures.h"

#include <Kel/Strep>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace GenericTest;

// The null argument carries nothing but a type: it tells strepToValue which Ptr to build. X has to
// be spelled out at the call, since it appears in no parameter from which it could be deduced.
template <class X> Ptr<X> parsed(Kel::String8 const& text) {
    return Kel::strepToValue(text, static_cast<Ptr<X>*>(nullptr));
}

// A cell of each kind in the root directory, with one member each, and the
// members' interfaces.
class GenericText : public ::testing::Test {
  protected:
    // The directory is given the very entity that statusCell made, not a second one, so "s0" is
    // reachable from two holders while its text still goes through /cell0.
    GenericText() {
        statusCell->qorStatusIs("s0");
        configCell->qorConfigIs("c0", descNew());
        allStatus->qorStatusIs(statusCell->qorStatus("s0"));
    }

    Ptr<Q::CellStatus> statusCell = Q::cellStatusFactory("cell0");
    Ptr<Q::CellConfig> configCell = Q::cellConfigFactory("cfg0");
    Ptr<Q::AllStatusDir> allStatus = Q::allStatusDirFactory("allStatus");
    // Declared after the three holders because members are initialized in declaration order: each
    // InRoot takes a pointer that must already be set. On destruction the order reverses, so these
    // go before the holders do.
    InRoot inRoot0{statusCell};
    InRoot inRoot1{configCell};
    InRoot inRoot2{allStatus};
};

TEST_F(GenericText, AStatusReferenceReadsBackToTheSameEntity) {
    Ptr<Q::QorStatus> s = statusCell->qorStatus("s0");
    GPtr g = giOf(s);
    Kel::String8 const text = g->strRep();
    // The raw pointer is written as a plain Kel::Entity, and the result must equal the interface's
    // text. So the reference carries no type of its own; the type comes from whoever reads it.
    EXPECT_EQ(text, Kel::valueToStrepOfRawPtr(s.ptr(), typeid(Kel::Entity)));
    EXPECT_EQ(text, "&'/cell0/qorStatus/s0'");
    EXPECT_EQ(giOf(s, true)->strRep(), text) << "const or not, the same text";
    EXPECT_EQ(parsed<Q::QorStatus>(text), s);
    // Reading through the base type works on the same text, because the entity found at the path
    // only has to be of the type asked for or derived from it.
    EXPECT_EQ(parsed<Kel::Entity>(text), s);
}

TEST_F(GenericText, EveryKindOfEntityReadsBack) {
    // The reader hides the differing Ptr types behind one base pointer, so a single loop can check
    // them all. The raw pointer stays valid after the temporary Ptr is gone, since e and the
    // fixture hold the entity.
    struct Case {
        char const* label;
        Ptr<Kel::Entity> e;
        std::function<Kel::Entity const*(Kel::String8 const&)> read;
    };
    Case const cases[] = {
        {"QorStatus", statusCell->qorStatus("s0"),
         [](auto const& t) { return parsed<Q::QorStatus>(t).ptr(); }},
        {"QorConfig", configCell->qorConfig("c0"),
         [](auto const& t) { return parsed<Q::QorConfig>(t).ptr(); }},
        {"CellStatus", statusCell, [](auto const& t) { return parsed<Q::CellStatus>(t).ptr(); }},
        {"CellConfig", configCell, [](auto const& t) { return parsed<Q::CellConfig>(t).ptr(); }},
        {"AllStatusDir", allStatus, [](auto const& t) { return parsed<Q::AllStatusDir>(t).ptr(); }},
    };
    for (Case const& x : cases) {
        SCOPED_TRACE(x.label);
        GPtr g = x.e->fwkType()->genericIf_(x.e.ptr(), false);
        Kel::String8 const text = g->strRep();
        // Starts as null so that a read that throws also fails the comparison below instead of
        // leaving an undefined pointer.
        Kel::Entity const* back = nullptr;
        EXPECT_FALSE(thrown([&] { back = x.read(text); })) << text;
        EXPECT_EQ(back, x.e.ptr()) << text;
        // And an interface made from the text wraps the same entity.
        GPtr fromText = x.e->fwkType()->genericIf(text, false);
        // Fatal, because the next lines reach through the interface and a null one would crash the
        // program.
        ASSERT_TRUE(fromText) << text;
        EXPECT_EQ(entityOf(fromText), x.e.ptr());
        EXPECT_EQ(fromText->type(), x.e->fwkType());
        EXPECT_FALSE(fromText->isConst());
        // The const flag belongs to the interface and not to the text: the same text gives either
        // kind.
        EXPECT_TRUE(x.e->fwkType()->genericIf(text, true)->isConst());
    }
}

TEST_F(GenericText, AReferenceOfAnotherTypeIsRefused) {
    Kel::String8 const status = giOf(statusCell->qorStatus("s0"))->strRep();
    Kel::String8 const config = giOf(configCell->qorConfig("c0"))->strRep();
    Thrown t = thrown([&] { parsed<Q::QorConfig>(status); });
    EXPECT_EQ(t.type, rangeError) << t;
    // The message names the type that was asked for, so a reader of the error learns what the
    // context expected.
    EXPECT_NE(t.message.find("QorConfig"), std::string::npos) << t.message;
    EXPECT_EQ(thrown([&] { parsed<Q::QorStatus>(config); }).type, rangeError);
    // The path runs through a CellStatus but ends at a QorStatus. What counts is the entity at the
    // end, so asking for the cell type is refused as well.
    EXPECT_EQ(thrown([&] { parsed<Q::CellStatus>(status); }).type, rangeError);
    // The type objects refuse it as well.
    EXPECT_EQ(thrown([&] { Q::QorConfig::_fwkType()->genericIf(status, false); }).type, rangeError);
    EXPECT_EQ(thrown([&] { Q::QorStatus::_fwkType()->genericIf(config, false); }).type, rangeError);
}

TEST_F(GenericText, CharactersAfterTheReferenceAreJunk) {
    Kel::String8 const text = giOf(statusCell->qorStatus("s0"))->strRep();
    // Even a blank or a second closing quote counts as junk; nothing is trimmed.
    for (char const* extra : {"x", " ", ",", "'"}) {
        SCOPED_TRACE(extra);
        Kel::String8 const longer = text + extra;
        Thrown t = thrown([&] { parsed<Q::QorStatus>(longer); });
        EXPECT_EQ(t.type, rangeError) << t;
        // The column is the zero-based place of the first extra character, which equals the length
        // of the valid text. For "&'/cell0/qorStatus/s0'" that is 22.
        EXPECT_EQ(t.message, "junk at column " + std::to_string(text.size()) + " deserializing " +
                                 longer.str());
        EXPECT_EQ(thrown([&] { Q::QorStatus::_fwkType()->genericIf(longer, false); }).message,
                  t.message);
    }
}

TEST_F(GenericText, NullAndPathsToNothing) {
    // A written null is a proper value and reads as a null pointer without an exception, unlike a
    // path that leads nowhere.
    EXPECT_EQ(parsed<Q::QorStatus>("&null"), nullptr);
    EXPECT_EQ(Q::QorStatus::_fwkType()->genericIf(Kel::String8("&null"), false), nullptr);
    EXPECT_EQ(Q::CellConfig::_fwkType()->genericIf(Kel::String8("&null"), true), nullptr);
    // Among these are a missing member, a missing cell, a collection that the status cell does not
    // have, and a path without its leading ampersand.
    for (char const* text : {"&'/cell0/qorStatus/s9'", "&'/nocell/qorStatus/s0'",
                             "&'/cell0/qorConfig/s0'", "'/cell0/qorStatus/s0'", ""}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(thrown([&] { parsed<Q::QorStatus>(text); }).type, rangeError);
    }
}

TEST_F(GenericText, AMemberOutsideTheRootReadsAsNothing) {
    // Once its cell leaves the root, the text names no entity.
    Ptr<Q::CellStatus> loose = Q::cellStatusFactory("loose");
    Ptr<Q::QorStatus> s = loose->qorStatusIs("s1");
    // The text is built from the names of the parents, so it can be written although the cell is
    // not in the root and the path cannot be followed.
    Kel::String8 const text = giOf(s)->strRep();
    EXPECT_EQ(text, "&'/loose/qorStatus/s1'");
    EXPECT_EQ(thrown([&] { parsed<Q::QorStatus>(text); }).type, rangeError);
    {
        // The unchanged text starts to work as soon as the cell is in the root: the lookup happens
        // at reading time, and nothing is remembered from the failure above.
        InRoot in(loose);
        EXPECT_EQ(parsed<Q::QorStatus>(text), s);
    }
    EXPECT_EQ(loose->parent(), nullptr);
}

// A name may hold any byte: cells and members named awkwardly are written
// with their names escaped as path steps, and each text reads back to its
// entity, typed and through the type object.
TEST(GenericTextNames, AwkwardNamesReadBackToTheirEntity) {
    for (AwkwardNames::AwkwardName const& c : AwkwardNames::awkwardNames) {
        SCOPED_TRACE(c.label);
        std::string const seg = c.segment;
        Ptr<Q::CellConfig> cell = Q::cellConfigFactory(Kel::Name(c.name));
        // The extra byte keeps the two cell names apart, as both cells stand in the root at the
        // same time.
        Ptr<Q::CellStatus> statusCell = Q::cellStatusFactory(Kel::Name(c.name + "\x01"));
        InRoot in0(cell);
        InRoot in1(statusCell);
        Ptr<Q::QorConfig> config = cell->qorConfigIs(Kel::Name(c.name), descNew());
        Ptr<Q::QorStatus> status = statusCell->qorStatusIs(Kel::Name(c.name));

        Kel::String8 const configText = giOf(config)->strRep();
        // Two layers of escaping are checked here: the table gives the name as a path step, and
        // valueToStrep then quotes the joined path as a string. A plain name such as c0 in cell0
        // would give "&'/cell0/qorConfig/c0'".
        EXPECT_EQ(configText.str(),
                  "&" + Kel::valueToStrep(Kel::String8("/" + seg + "/qorConfig/" + seg)).str());
        EXPECT_EQ(parsed<Q::QorConfig>(configText), config);
        EXPECT_EQ(entityOf(Q::QorConfig::_fwkType()->genericIf(configText, false)), config.ptr());
        EXPECT_EQ(parsed<Q::CellConfig>(giOf(cell)->strRep()), cell);

        // No fixed text is compared on this side, because the table's segment does not cover the
        // byte added to the status cell's name. The round trip is the check.
        Kel::String8 const statusText = giOf(status)->strRep();
        EXPECT_EQ(parsed<Q::QorStatus>(statusText), status) << statusText;
        EXPECT_EQ(parsed<Q::CellStatus>(giOf(statusCell)->strRep()), statusCell);
    }
}

} // namespace
