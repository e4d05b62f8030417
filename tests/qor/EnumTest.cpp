// The chip's enumerations: conversions by number and by name, text forms,
// parsing, and the generic interface of their values.
#include <qor/Enums>

#include <Kel/Exception>
#include <Kel/GenericIf>
#include <Kel/Strep>
#include <Kel/Type>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace Hardware::Qor;
using Kel::GenericIf;
using Kel::Ptr;
using Op = Kel::GenericIf::AttributeOp;

// The exception of type Ex that f throws, if any.
template <class Ex, class F>
std::optional<Ex> caught(F&& f) {
    // Ex and types derived from it are turned into a value, copied as Ex. An exception of another
    // type passes through and fails the running test, so an empty result means that f returned
    // normally.
    try {
        f();
    } catch (Ex const& e) {
        return e;
    }
    return std::nullopt;
}

// One expected enumerator: the name as spelled in the catalogue's list and the number it must
// convert to and from.
struct Enumerator {
    std::string name;
    std::uint32_t value;
};

// A number that no enumerator has. Its text is the enumeration's name with the number in
// parentheses, written as a signed 32-bit value: 4294967295 has all 32 bits set and so reads as
// -1.
struct Refused {
    std::uint32_t number;
    std::string text; // stringValue of that number
};

// Passed by name to the list macros below, which apply it to their (name, value) pairs. #n turns
// the name into a string, and the trailing comma joins the entries into one braced initializer
// list, so the macro must keep it.
#define ENUM_TEST_ENUMERATOR(n, v) {#n, v},

// What each enumeration is, written from the catalogue's lists and by hand.
template <class E>
struct Case;

// The primary template is declared without a body, so adding a type to Enums without a
// specialisation like this one fails to compile. The members must keep the same names in each
// specialisation, because the typed tests reach them through C.
template <>
struct Case<QorRegister> {
    static constexpr char const* name = "QorRegister";
    static QorRegister byNumber(unsigned int n) { return QorRegisterInstance(n); }
    static QorRegister byName(Kel::String8 s) { return QorRegisterInstance(s); }
    static Kel::KelType const* type() { return _fwkType_QorRegister(); }
    static std::vector<Enumerator> enumerators() {
        return {HWQOR_QOR_REGISTER_ENUMERATORS(ENUM_TEST_ENUMERATOR)};
    }
    // Zero is missing here on purpose: it is the number of control, as NullAddressHoldsZero shows.
    // QorCmdStatus has no enumerator zero and lists it as refused.
    static std::vector<Refused> refused() {
        return {{9, "QorRegister(9)"},
                {70, "QorRegister(70)"},
                {72, "QorRegister(72)"},
                {256, "QorRegister(256)"},
                {4294967295u, "QorRegister(-1)"}};
    }
};

template <>
struct Case<QorCmdStatus> {
    static constexpr char const* name = "QorCmdStatus";
    static QorCmdStatus byNumber(unsigned int n) { return QorCmdStatusInstance(n); }
    static QorCmdStatus byName(Kel::String8 s) { return QorCmdStatusInstance(s); }
    static Kel::KelType const* type() { return _fwkType_QorCmdStatus(); }
    static std::vector<Enumerator> enumerators() {
        return {HWQOR_QOR_CMD_STATUS_ENUMERATORS(ENUM_TEST_ENUMERATOR)};
    }
    // 2147483648 is 2 to the power 31, the first number whose signed 32-bit reading is negative,
    // so the text must say -2147483648.
    static std::vector<Refused> refused() {
        return {{0, "QorCmdStatus(0)"},
                {31, "QorCmdStatus(31)"},
                {71, "QorCmdStatus(71)"},
                {2147483648u, "QorCmdStatus(-2147483648)"}};
    }
};

#undef ENUM_TEST_ENUMERATOR

// The fixture holds no data; its helpers are static or depend on E alone. The typed tests call
// them through this-> because the base class is a dependent type there.
template <class E>
class EnumTest : public ::testing::Test {
protected:
    using C = Case<E>;
    // The cast makes a value without any range check, which is how the tests get values that
    // byNumber refuses to produce.
    static E of(std::uint32_t n) { return static_cast<E>(n); }
    static std::string streamed(E v) {
        std::ostringstream os;
        os << v;
        return os.str();
    }
    // Expects f to throw a range exception whose message is exactly the enumeration's name. The
    // ASSERT leaves this helper and not the calling test, so a caller's loop goes on with its next
    // case. The label in what appears in the failure output through the trace.
    void expectRangeError(char const* what, auto&& f) {
        SCOPED_TRACE(what);
        auto e = caught<Kel::RangeException>(f);
        ASSERT_TRUE(e) << "no range exception";
        EXPECT_EQ(e->message(), C::name);
    }
};

using Enums = ::testing::Types<QorRegister, QorCmdStatus>;
// Cases are named by the enumeration.
struct EnumName {
    // The index that gtest passes is not needed, since the name comes from Case. The suites are
    // then called EnumTest/QorRegister and EnumTest/QorCmdStatus and can be filtered by those
    // names.
    template <class E> static std::string GetName(int) { return Case<E>::name; }
};
TYPED_TEST_SUITE(EnumTest, Enums, EnumName);

// --- conversions ---------------------------------------------------------------

TYPED_TEST(EnumTest, EveryEnumeratorConvertsBothWays) {
    using C = typename TestFixture::C;
    // For busy the checks expect busy from stringValue and from streaming, and 'busy' with single
    // quotes from valueToStrep.
    for (auto const& [name, value] : C::enumerators()) {
        SCOPED_TRACE(name);
        TypeParam const v = this->of(value);
        EXPECT_EQ(C::byNumber(value), v);
        EXPECT_EQ(C::byName(name.c_str()), v);
        EXPECT_EQ(stringValue(v), name.c_str());
        EXPECT_EQ(this->streamed(v), name);
        EXPECT_EQ(valueToStrep(v), ("'" + name + "'").c_str());
        // Parsing takes three spellings of one value: the single-quoted form that valueToStrep
        // writes, the bare name, and a double-quoted name after leading blanks.
        EXPECT_EQ(Kel::strepToValue<TypeParam>(valueToStrep(v), nullptr), v);
        EXPECT_EQ(Kel::strepToValue<TypeParam>(name.c_str(), nullptr), v);
        EXPECT_EQ(Kel::strepToValue<TypeParam>(("  \"" + name + "\"").c_str(), nullptr), v);
    }
}

TYPED_TEST(EnumTest, OtherNumbersAreRefusedAndNamedByNumber) {
    using C = typename TestFixture::C;
    // Conversion by number throws for these values, but the text functions must not: they fall
    // back to the name with the number, so a bad value can still be printed.
    for (Refused const& r : C::refused()) {
        SCOPED_TRACE(r.number);
        std::string const& text = r.text;
        this->expectRangeError("by number", [&] { C::byNumber(r.number); });
        TypeParam const v = this->of(r.number);
        EXPECT_EQ(stringValue(v), text.c_str());
        EXPECT_EQ(this->streamed(v), text);
        EXPECT_EQ(valueToStrep(v), ("'" + text + "'").c_str());
        // The fallback text is no name.
        this->expectRangeError("fallback text", [&] { C::byName(text.c_str()); });
    }
}

TYPED_TEST(EnumTest, NamesMustMatchExactly) {
    using C = typename TestFixture::C;
    std::vector<std::string> names;
    for (auto const& e : C::enumerators()) names.push_back(e.name);
    // Some of the altered spellings built below could happen to equal another enumerator's name.
    // This check lets the loop skip them instead of expecting an error for a valid name.
    auto isName = [&](std::string const& s) {
        for (auto const& n : names) {
            if (n == s) return true;
        }
        return false;
    };
    // Starts with the empty string, the name of the generic interface's one attribute, and the
    // enumeration's own name, none of which may be taken for an enumerator.
    std::vector<std::string> wrong{"", "value", C::name};
    for (auto const& n : names) {
        std::string upper = n;
        // std::toupper is undefined for negative arguments other than EOF, hence the step through
        // unsigned char. Reading upper[0] relies on names not being empty.
        upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
        // For busy this adds Busy, busyx, bus, busy with a blank before or after it, and 'busy' in
        // quotes. The last three show that lookup by name does no trimming and no unquoting,
        // unlike strepToValue.
        wrong.insert(wrong.end(), {upper, n + "x", n.substr(0, n.size() - 1), " " + n, n + " ",
                                   "'" + n + "'"});
    }
    for (auto const& s : wrong) {
        if (isName(s)) continue;
        this->expectRangeError(s.c_str(), [&] { C::byName(s.c_str()); });
    }
}

TYPED_TEST(EnumTest, ParsingRefusesLeftoversAndUnknownNames) {
    using C = typename TestFixture::C;
    for (Enumerator const& en : C::enumerators()) {
        std::string const& name = en.name;
        SCOPED_TRACE(name);
        std::string const quoted = "'" + name + "'";
        // A text with something left over after a good name, and the zero-based column at which
        // the leftover starts.
        struct Junk {
            std::string text;
            std::size_t column;
        };
        // With busy, 'busy'x and 'busy''busy' both fail at column 6, just after the closing quote,
        // and the bare busy followed by a comma fails at column 4. In the last row the leading
        // blank counts too, so the parenthesis stands at column 5.
        for (Junk const& j : std::vector<Junk>{{quoted + "x", quoted.size()},
                                               {quoted + quoted, quoted.size()},
                                               {name + ",", name.size()},
                                               {" " + name + ")", name.size() + 1}}) {
            auto e = caught<Kel::RangeException>(
                [&] { Kel::strepToValue<TypeParam>(j.text.c_str(), nullptr); });
            ASSERT_TRUE(e) << j.text;
            // The message quotes the whole input, leading blank included, and not just the
            // leftover part.
            EXPECT_EQ(e->message(), ("junk at column " + std::to_string(j.column) +
                                     " deserializing " + j.text)
                                        .c_str());
        }
        // This text is well formed, so the failure comes from the name lookup and carries the
        // enumeration's name instead of a column.
        this->expectRangeError("capitalised", [&] {
            std::string s = name;
            s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
            Kel::strepToValue<TypeParam>(("'" + s + "'").c_str(), nullptr);
        });
    }
    // An empty quoted string is well formed too, so it ends as an unknown name and not as a parse
    // error.
    this->expectRangeError("empty quoted string",
                           [] { Kel::strepToValue<TypeParam>("''", nullptr); });
    // The framework's own parse errors pass through.
    auto e = caught<Kel::RangeException>([] { Kel::strepToValue<TypeParam>("'busy", nullptr); });
    ASSERT_TRUE(e);
    // The column is that of the opening quote, not of the end of the text where the closing one
    // was missed.
    EXPECT_EQ(e->message(), "unterminated string at column 0 deserializing 'busy");
}

// The expected texts are written out here in full, so these cases do not depend on the list macros
// or the Case tables that feed the typed tests.
TEST(EnumTextTest, ListedCases) {
    EXPECT_EQ(stringValue(static_cast<QorRegister>(4294967295u)), "QorRegister(-1)");
    EXPECT_EQ(stringValue(static_cast<QorCmdStatus>(0)), "QorCmdStatus(0)");
    EXPECT_EQ(valueToStrep(QorRegister::bufferEnd), "'bufferEnd'");
    auto e = caught<Kel::RangeException>([] { QorCmdStatusInstance("Done"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), "QorCmdStatus");
    // Streaming adds neither quotes nor a separator, so two values run together.
    std::ostringstream os;
    os << QorCmdStatus::busy << QorRegister::status;
    EXPECT_EQ(os.str(), "busystatus");
}

// --- generic interface ---------------------------------------------------------

TYPED_TEST(EnumTest, TypeObjectWrapsEveryEnumerator) {
    using C = typename TestFixture::C;
    Kel::KelType const* t = C::type();
    ASSERT_NE(t, nullptr);
    // The flag given to genericIf must come back from isConst for both settings, whichever of the
    // three ways the interface was made.
    for (bool isConst : {false, true}) {
        for (auto const& [name, value] : C::enumerators()) {
            SCOPED_TRACE(name);
            TypeParam const v = this->of(value);
            // The same value is wrapped from its address, from its quoted text and from its bare
            // name. All three must give interfaces that cannot be told apart by the checks below.
            for (Ptr<GenericIf> gi : {t->genericIf(&v, isConst),
                                      t->genericIf(Kel::String8(valueToStrep(v)), isConst),
                                      t->genericIf(Kel::String8(name), isConst)}) {
                ASSERT_TRUE(gi);
                EXPECT_EQ(gi->type(), t);
                EXPECT_EQ(gi->isConst(), isConst);
                EXPECT_EQ(gi->strRep(), valueToStrep(v));
                EXPECT_EQ(Kel::nativeValue<TypeParam>(*gi), v);
                // A new interface starts active and registered; ActivationRemembersRegistration
                // builds on this state.
                EXPECT_TRUE(gi->hasNotificationActive());
                EXPECT_TRUE(gi->isRegisteredNotifiee());
            }
        }
    }
}

TYPED_TEST(EnumTest, TypeObjectPassesParseErrorsThrough) {
    using C = typename TestFixture::C;
    Kel::KelType const* t = C::type();
    this->expectRangeError("unknown name", [&] { t->genericIf(Kel::String8("'Nope'"), false); });
    // If the first name has n characters, its quoted form has n + 2 and the text with the added x
    // has n + 3. The junk is therefore at column n + 2, which is text.size() - 1.
    std::string const text = valueToStrep(this->of(C::enumerators().front().value)).str() + "x";
    auto e = caught<Kel::RangeException>([&] { t->genericIf(Kel::String8(text), false); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(),
              ("junk at column " + std::to_string(text.size() - 1) + " deserializing " + text)
                  .c_str());
}

TEST(EnumGenericIfTest, NullAddressHoldsZero) {
    struct Row {
        Kel::KelType const* type;
        char const* strRep;
    };
    // Zero is an enumerator in one enumeration and not in the other, so the same null address
    // gives a real name for QorRegister and the fallback text for QorCmdStatus.
    for (auto const& [type, strRep] : {Row{_fwkType_QorCmdStatus(), "'QorCmdStatus(0)'"},
                                       Row{_fwkType_QorRegister(), "'control'"}}) {
        // The cast selects the overload that takes an address, since genericIf can also be called
        // with text.
        Ptr<GenericIf> gi = type->genericIf(static_cast<void const*>(nullptr), false);
        ASSERT_TRUE(gi);
        EXPECT_EQ(gi->strRep(), strRep);
        EXPECT_FALSE(gi->isConst());
        EXPECT_TRUE(gi->hasNotificationActive());
    }
    Ptr<GenericIf> gi = _fwkType_QorCmdStatus()->genericIf(static_cast<void const*>(nullptr), true);
    EXPECT_EQ(Kel::nativeValue<QorCmdStatus>(*gi), static_cast<QorCmdStatus>(0));
    EXPECT_TRUE(gi->isConst());
}

TEST(EnumGenericIfTest, FromTextQuotedOrBare) {
    // Both spellings are read, but strRep gives back the quoted one, so the input's form is not
    // kept.
    for (char const* text : {"'busy'", "busy"}) {
        SCOPED_TRACE(text);
        Ptr<GenericIf> gi = _fwkType_QorCmdStatus()->genericIf(Kel::String8(text), true);
        ASSERT_TRUE(gi);
        EXPECT_EQ(gi->strRep(), "'busy'");
        EXPECT_EQ(Kel::nativeValue<QorCmdStatus>(*gi), QorCmdStatus::busy);
        EXPECT_TRUE(gi->isConst());
    }
}

TEST(EnumGenericIfTest, OnlyValueIsAnAttribute) {
    QorRegister_GenericIf_ reg(QorRegister::status, false);
    QorCmdStatus_GenericIf_ status(QorCmdStatus::busy, true);
    Ptr<GenericIf> nodeValue = Kel::genericValue(QorCmdStatus::busy, false);
    EXPECT_EQ(reg.attributeId("value"), 1);
    EXPECT_EQ(status.attributeId("value"), 1);
    // The enumerators are attributes of the type, not of a value: neither the
    // enumeration's interface, nor the framework base, nor Kel's own generic
    // value of an enumeration resolves them. Every name gives the base's
    // answer.
    struct Row {
        GenericIf const* gi;
        char const* name;
    };
    for (Row const& r : {Row{&reg, "control"}, Row{&reg, "bufferEnd"}, Row{&reg, "Value"},
                         Row{&reg, ""}, Row{&status, "busy"}, Row{&status, "done"},
                         Row{nodeValue.ptr(), "busy"}, Row{nodeValue.ptr(), "randGet"}}) {
        SCOPED_TRACE(r.name);
        auto own = caught<GenericIf::UnknownAttrException>([&] { r.gi->attributeId(r.name); });
        auto base = caught<GenericIf::UnknownAttrException>(
            [&] { r.gi->GenericIf::attributeId(Kel::String8(r.name)); });
        ASSERT_TRUE(own);
        ASSERT_TRUE(base);
        EXPECT_EQ(own->culprit(), r.name);
        EXPECT_EQ(base->message(), own->message());
    }
    EXPECT_EQ(reg.GenericIf::attributeId(Kel::String8("value")), 1)
        << "the base knows the value attribute";
    // The enumerator is still an attribute of the enumeration's type.
    Kel::KelAttr const* control = _fwkType_QorRegister()->attr(Kel::Name("control"));
    ASSERT_NE(control, nullptr);
    EXPECT_TRUE(control->isEnumerator());
}

TEST(EnumGenericIfTest, ValueAttributeGivesACopyAndChangesNothing) {
    struct Row {
        std::int32_t op;
        bool isConst;
    };
    // Passed below both as index and as new value. It holds a different enumerator from gi, so an
    // operation that took the value over, or wrote to its arguments, would show in the checks.
    Ptr<GenericIf> other = new QorRegister_GenericIf_(QorRegister::bufferEnd, false);
    // Set, get, delete and count, on const and non-const interfaces, all give the same result: the
    // operation code is not looked at for value. Even opSet on a const interface raises no error
    // and leaves the value alone.
    for (auto const& [op, isConst] :
         {Row{Op::opSet, true}, Row{Op::opSet, false}, Row{Op::opGet, true}, Row{Op::opGet, false},
          Row{Op::opDel, true}, Row{Op::opCount, false}}) {
        SCOPED_TRACE(op);
        SCOPED_TRACE(isConst);
        Ptr<QorRegister_GenericIf_> gi = new QorRegister_GenericIf_(QorRegister::dataIn, isConst);
        Ptr<GenericIf> r = gi->attributeOp(Op{1, op}, other, other);
        ASSERT_TRUE(r);
        // The answer is a separate object, and it is not const even when gi is, so changing it
        // cannot reach gi.
        EXPECT_NE(r.ptr(), gi.ptr());
        EXPECT_FALSE(r->isConst());
        EXPECT_EQ(r->type(), _fwkType_QorRegister());
        EXPECT_EQ(Kel::nativeValue<QorRegister>(*r), QorRegister::dataIn);
        EXPECT_TRUE(r->hasNotificationActive());
        EXPECT_EQ(gi->val(), QorRegister::dataIn);
        EXPECT_EQ(gi->isConst(), isConst);
        EXPECT_EQ(Kel::nativeValue<QorRegister>(*other), QorRegister::bufferEnd);
    }
}

TEST(EnumGenericIfTest, OtherAttributeIdsAreUnknown) {
    struct Row {
        Kel::AttributeId id;
        std::int32_t op;
        bool isConst;
    };
    // Identifiers 0 and 2 are the direct neighbours of the one valid identifier, and -1 covers
    // negative ones. Neither the operation nor constness alters the error.
    for (Row const& r : {Row{0, Op::opGet, false}, Row{2, Op::opGet, false},
                         Row{71, Op::opSet, true}, Row{-1, Op::opSet, false}}) {
        SCOPED_TRACE(r.id);
        QorRegister_GenericIf_ reg(QorRegister::control, r.isConst);
        auto e = caught<GenericIf::UnknownAttrException>(
            [&] { reg.attributeOp(Op{r.id, r.op}, nullptr, nullptr); });
        ASSERT_TRUE(e);
        // The culprit is the enumeration's name, whereas attributeId above reports the name that
        // was asked for.
        EXPECT_EQ(e->culprit(), "QorRegister");
    }
    QorCmdStatus_GenericIf_ status(QorCmdStatus::done, false);
    auto e = caught<GenericIf::UnknownAttrException>(
        [&] { status.attributeOp(Op{2, Op::opGet}, nullptr, nullptr); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->culprit(), "QorCmdStatus");
}

TEST(EnumGenericIfTest, VoidPtrIsAcceptsOnlyTheOwnType) {
    QorRegister_GenericIf_ reg(QorRegister::padding, false);
    // The other enumeration, the plain unsigned integer and the framework's object type are all
    // refused, and so is a null type. There is no conversion between enumerations or to a number.
    for (Kel::KelType const* t :
         {static_cast<Kel::KelType const*>(_fwkType_QorCmdStatus()),
          static_cast<Kel::KelType const*>(Kel::Builtin<unsigned int>::_fwkType()),
          Kel::PtrInterface::_fwkType(), static_cast<Kel::KelType const*>(nullptr)}) {
        auto e = caught<GenericIf::TypeException>(
            [&] { reg.voidPtrIs(Ptr<Kel::KelType const>(t)); });
        ASSERT_TRUE(e);
        // The error names the type that is held, not the type that was asked for.
        EXPECT_EQ(e->culprit(), "QorRegister");
    }
    // The address is that of the held value itself.
    auto const* p = static_cast<QorRegister const*>(
        reg.voidPtrIs(Ptr<Kel::KelType const>(_fwkType_QorRegister())));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, QorRegister::padding);
    // The pointer was taken before this change and must show the new value afterwards, so valIs
    // has to overwrite the held value in place. The pointer is good for as long as reg lives.
    reg.valIs(QorRegister::buffer);
    EXPECT_EQ(*p, QorRegister::buffer);
}

TEST(EnumGenericIfTest, ValIsReplacesTheValue) {
    // The interface is const, yet valIs below still replaces the value: the flag does not guard
    // this typed mutator.
    QorCmdStatus_GenericIf_ status(QorCmdStatus::done, true);
    EXPECT_EQ(status.strRep(), "'done'");
    status.valIs(QorCmdStatus::memoryDiff);
    EXPECT_EQ(status.strRep(), "'memoryDiff'");
    EXPECT_EQ(status.val(), QorCmdStatus::memoryDiff);
    // valIs does no range check. 40 is no enumerator, so it is stored as it is and printed with
    // the fallback text.
    status.valIs(static_cast<QorCmdStatus>(40));
    EXPECT_EQ(status.strRep(), "'QorCmdStatus(40)'");
}

TEST(EnumGenericIfTest, CloneIsIndependent) {
    for (bool isConst : {false, true}) {
        Ptr<QorRegister_GenericIf_> gi = new QorRegister_GenericIf_(QorRegister::statusXid, isConst);
        Ptr<GenericIf> c = gi->clone();
        ASSERT_TRUE(c);
        EXPECT_NE(c.ptr(), gi.ptr());
        EXPECT_EQ(c->isConst(), isConst);
        EXPECT_EQ(c->strRep(), "'statusXid'");
        // Changing the source after cloning shows that the clone holds its own value.
        gi->valIs(QorRegister::dataOut);
        EXPECT_EQ(c->strRep(), "'statusXid'");
    }
}

// Kel's own generic value of an enumeration finds the type object and the
// text form by argument-dependent lookup, and takes its value from an
// enumeration's generic interface.
TEST(EnumGenericIfTest, KelGenericValueOfAnEnumeration) {
    Ptr<Kel::GenericValue<QorCmdStatus>> v =
        Kel::GenericValue<QorCmdStatus>::valueNew(QorCmdStatus::busy);
    EXPECT_EQ(v->type(), _fwkType_QorCmdStatus());
    EXPECT_EQ(v->strRep(), "'busy'");
    Ptr<GenericIf> done = new QorCmdStatus_GenericIf_(QorCmdStatus::done, true);
    // The new value comes from the generated interface class and not from another
    // Kel::GenericValue, and that source being const does not matter.
    v->attributeOp(Op{1, Op::opSet}, nullptr, done);
    EXPECT_EQ(v->value(), QorCmdStatus::done);
    // control is an enumerator of the other enumeration, so the set must fail on the type, and the
    // value must still be done afterwards.
    Ptr<GenericIf> reg = new QorRegister_GenericIf_(QorRegister::control, false);
    EXPECT_THROW(v->attributeOp(Op{1, Op::opSet}, nullptr, reg), GenericIf::TypeException);
    EXPECT_EQ(v->value(), QorCmdStatus::done);
}

// --- activation ----------------------------------------------------------------

TEST(EnumGenericIfTest, ActivationRemembersRegistration) {
    // One call on the interface for each step; the switch below maps them.
    enum Step { deactivate, activate, unregister, doRegister };
    struct Row {
        char const* what;
        std::vector<Step> steps;
        bool active;
        bool registered;
    };
    // Deactivating remembers the registration and clears it, and activating restores it. A second
    // deactivate must not save the cleared state: the memory would become false and the later
    // activate would leave the notifiee unregistered. In the row with two activates, unregistering
    // comes after the first, and the second must not bring the old memory, true, back.
    std::vector<Row> const rows{
        {"new", {}, true, true},
        {"deactivated", {deactivate}, false, false},
        {"reactivated", {deactivate, activate}, true, true},
        {"deactivated twice keeps the first memory", {deactivate, deactivate, activate}, true,
         true},
        {"unregistered, then cycled", {unregister, deactivate, activate}, true, false},
        {"activating when active does nothing",
         {deactivate, activate, unregister, activate}, true, false},
        {"registered again while inactive", {unregister, deactivate, doRegister, activate}, true,
         true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        // A new interface for each row, so no remembered registration carries over from the row
        // before.
        Ptr<QorCmdStatus_GenericIf_> gi = new QorCmdStatus_GenericIf_(QorCmdStatus::busy, false);
        for (Step s : row.steps) {
            switch (s) {
            case deactivate: gi->hasNotificationActiveIs(false); break;
            case activate: gi->hasNotificationActiveIs(true); break;
            case unregister: gi->isRegisteredNotifieeIs(false); break;
            case doRegister: gi->isRegisteredNotifieeIs(true); break;
            }
        }
        EXPECT_EQ(gi->hasNotificationActive(), row.active);
        EXPECT_EQ(gi->isRegisteredNotifiee(), row.registered);
    }
}

} // namespace
