// Generic interfaces of the hardware entities: every attribute a type
// describes is reached by name and read, the writable ones are set from the
// text of their value type and land in the entity, refusals name the
// attribute, and a descriptor's changes reach its generic reactors.
#include <hardware/Fru>
#include <hardware/Generic>
#include <hardware/Gpio>
#include <hardware/Smbus>
#include <hardware/SmbusVand>

#include <Kel/Entity>
#include <Kel/Exception>
#include <Kel/GenericIf>
#include <Kel/Type>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using namespace Hardware;
using Kel::GenericIf;
using Kel::KelType;
using Kel::Ptr;
using Op = Kel::GenericIf::AttributeOp;
using GPtr = Ptr<GenericIf>;
using Desc = SmbusVand::VandDesc;
using ::testing::ElementsAre;

// A device in the root directory, so that references to it read back.
struct RootDevice {
    // The member device is initialised before this body runs, although it is declared below, so
    // the directory gets a finished entity. The entry stays until the destructor removes it by
    // name, which lets each later test that makes a RootDevice enter the same name again.
    RootDevice() { Kel::Dir::root()->entryIs(device); }
    ~RootDevice() { Kel::Dir::root()->entryDel(device->name()); }
    Ptr<SmbusDevice> device = SmbusDevice::smbusDeviceNew("kelHwGenericSmbus");
};

// The device may be null: two tests below build the descriptor that way. The other arguments are
// the starting values that the tests move away from, so a value set later must differ from the one
// here to count as a change.
Ptr<Desc> descNew(Ptr<SmbusDevice> const& device) {
    return new Desc("vd0", device, PlexaAccelId(1), SmbusId(2), SmbusDeviceId(0x50),
                    SmbusAddrSize::oneByte, false, SmbusDelay::delay10us, SmbusDelay::delay50us,
                    false, SmbusTimeout::timeout35ms, PlexaAgentId(4));
}

// The type is the one the finished entity's interface must report. The factory takes a device in
// every case so that all kinds share one signature, but only the descriptor's factory uses it.
struct Kind {
    char const* label;
    KelType const* type;
    std::function<Ptr<Kel::Entity>(Ptr<SmbusDevice> const&)> make;
};

std::vector<Kind> kinds() {
    return {
        {"Gpo", Fru::Gpo::_fwkType(), [](auto const&) { return Fru::Gpo::gpoNew("reset0"); }},
        {"PinConfig", Gpio::PinConfig::_fwkType(),
         [](auto const&) { return Gpio::PinConfig::pinConfigNew("pin0"); }},
        {"SmbusDevice", SmbusDevice::_fwkType(),
         [](auto const&) { return SmbusDevice::smbusDeviceNew("smbus0"); }},
        {"VandDesc", Desc::_fwkType(), [](auto const& d) { return descNew(d); }},
    };
}

// The attributes a type describes, its bases' first: what a tool shows.
std::vector<Kel::KelAttr const*> describedAttrs(KelType const* t) {
    // Recursion fills the list with the base's attributes before the type's own are appended, and
    // it stops at the type whose base is null. The returned pointers are borrowed from the type
    // objects, not owned by the vector.
    std::vector<Kel::KelAttr const*> r;
    if (t->base()) r = describedAttrs(t->base());
    for (auto const& a : t->attributes()) r.push_back(a.ptr());
    return r;
}

GPtr get(GenericIf& g, char const* name) { return g.attributeOp(Kel::String8(name), Op::opGet); }
// A null interface has no strRep to call, so it is given the text "null", which the case table can
// compare like the other values.
std::string textOf(GPtr const& v) { return v ? v->strRep().str() : "null"; }

TEST(HardwareGeneric, EveryDescribedAttributeIsReachedByNameAndRead) {
    RootDevice root;
    for (Kind const& k : kinds()) {
        SCOPED_TRACE(k.label);
        Ptr<Kel::Entity> e = k.make(root.device);
        // The true asks for a const interface, which is enough here because the loop only reads.
        // The entity is held in a Ptr of its own while the interface is used.
        GPtr g = KelType::genericIf(e.ptr(), true);
        ASSERT_TRUE(g);
        EXPECT_EQ(g->type(), k.type);
        for (Kel::KelAttr const* a : describedAttrs(k.type)) {
            SCOPED_TRACE(a->name().c_str());
            // Starting from -1 gives the checks below a defined value to compare if attributeId
            // throws.
            Kel::AttributeId id = -1;
            EXPECT_NO_THROW(id = g->attributeId(a->name().string()));
            EXPECT_EQ(id, a->id());
            EXPECT_EQ(g->attributeString(id), a->name().string());
            // This overload takes the operation together with the numeric id, where get() goes by
            // name. Only the absence of an exception is checked, because the value differs from
            // attribute to attribute.
            EXPECT_NO_THROW(g->attributeOp(Op{id, Op::opGet}, nullptr, nullptr));
        }
    }
}

// The value read back after a set from text, through this interface and a
// new one (an interface keeps no value of its own: it is the entity's).
TEST(HardwareGeneric, WritableAttributesAreSetFromTheirValueTypesText) {
    RootDevice root;
    struct Case {
        char const* kind;
        char const* attr;
        char const* text;
        char const* readBack;
    };
    // The rows of one kind run in table order on the same entity, so each starts from what the
    // rows before it left. Numbers are accepted in hexadecimal and read back in decimal, as 0x7f
    // gives 127 and 0x51 gives 81. Enumerators are accepted with or without quotes and read back
    // quoted. The device is given as a path, which is found only while RootDevice keeps its entry.
    Case const cases[] = {
        {"Gpo", "asserted", "true", "true"},
        {"PinConfig", "activeLow", "true", "true"},
        {"PinConfig", "pulseMs", "250", "250"},
        {"VandDesc", "device", "&null", "null"},
        {"VandDesc", "device", "&'/kelHwGenericSmbus'", "&'/kelHwGenericSmbus'"},
        {"VandDesc", "plexaAccelId", "0x7f", "127"},
        {"VandDesc", "busId", "3", "3"},
        {"VandDesc", "deviceId", "0x51", "81"},
        {"VandDesc", "addrSize", "twoBytes", "'twoBytes'"},
        {"VandDesc", "writeNoStopReadCurrent", "true", "true"},
        {"VandDesc", "writeDelay", "'delay1ms'", "'delay1ms'"},
        {"VandDesc", "readDelay", "delay0us", "'delay0us'"},
        {"VandDesc", "bug30005ExtraDelays", "true", "true"},
        {"VandDesc", "busTimeout", "timeout1s", "'timeout1s'"},
        {"VandDesc", "smbusAgentId", "9", "9"},
    };
    for (Kind const& k : kinds()) {
        // The descriptor starts without a device, so the row with the path takes the attribute
        // from null to a real reference.
        Ptr<Kel::Entity> e = k.make(nullptr);
        GPtr g = KelType::genericIf(e.ptr(), false);
        for (Case const& c : cases) {
            // The table is shared by all kinds, and this picks the rows of the current one.
            // Wrapping one side in std::string compares the characters; two plain char pointers
            // would be compared by address. SmbusDevice has no rows, so its round sets nothing.
            if (k.label != std::string(c.kind)) continue;
            SCOPED_TRACE(std::string(c.kind) + "." + c.attr + " = " + c.text);
            // The lookup is asserted, not just expected, because the next lines dereference the
            // result.
            Kel::KelAttr const* a = k.type->attr(Kel::Name(c.attr));
            ASSERT_NE(a, nullptr);
            EXPECT_TRUE(a->isWritable());
            // The attribute's value type parses the text into a generic value, and the set below
            // takes that value. A set that succeeds returns null.
            GPtr value = a->valueType()->genericIf(Kel::String8(c.text), false);
            EXPECT_EQ(g->attributeOp(Kel::String8(c.attr), Op::opSet, nullptr, value), nullptr);
            EXPECT_EQ(textOf(get(*g, c.attr)), c.readBack);
            // The second reading goes through a fresh const interface, so it can only succeed if
            // the value reached the entity.
            EXPECT_EQ(textOf(get(*KelType::genericIf(e.ptr(), true), c.attr)), c.readBack);
        }
    }
}

// A generic write is the ordinary mutator's: the accessors see it.
TEST(HardwareGeneric, AGenericWriteIsTheMutators) {
    auto gpo = Fru::Gpo::gpoNew("reset0");
    auto pin = Gpio::PinConfig::pinConfigNew("pin0");
    auto desc = descNew(nullptr);
    GPtr g = KelType::genericIf(gpo.ptr(), false);
    g->attributeOp("asserted", Op::opSet, nullptr, Kel::genericValue(true, false));
    EXPECT_TRUE(gpo->asserted());
    g = KelType::genericIf(pin.ptr(), false);
    // The literal is unsigned because a set does not convert between types: the refusal test below
    // passes a bool for pulseMs and gets a TypeException.
    g->attributeOp("pulseMs", Op::opSet, nullptr, Kel::genericValue(7u, false));
    EXPECT_EQ(pin->pulseMs(), 7u);
    g = KelType::genericIf(desc.ptr(), false);
    g->attributeOp("busTimeout", Op::opSet, nullptr,
                   Kel::genericValue(SmbusTimeout::timeout100ms, false));
    EXPECT_EQ(desc->busTimeout(), SmbusTimeout::timeout100ms);
    auto device = SmbusDevice::smbusDeviceNew("other");
    // An entity attribute takes the generic interface of the entity itself as its value. No path
    // is involved, so this device need not be entered in the root directory.
    g->attributeOp("device", Op::opSet, nullptr, KelType::genericIf(device.ptr(), false));
    EXPECT_EQ(desc->device(), device);
}

// What an operation threw: the framework's error class and its culprit.
struct Thrown {
    // Both strings stay empty when the call throws nothing.
    std::string type;
    std::string culprit;
};
// GenericIf::Error is caught first because only that handler can ask for a culprit; another
// std::exception is reported with its type and an empty culprit. The typeid is taken through the
// reference and so names the class actually thrown, which lets the table expect a derived class
// such as ConstException.
template <class F> Thrown thrown(F&& f) {
    try {
        f();
    } catch (GenericIf::Error const& e) {
        return {typeid(e).name(), e.culprit().str()};
    } catch (std::exception const& e) {
        return {typeid(e).name(), ""};
    }
    // An empty type equals none of the expected names, so a call that should have been refused but
    // was not fails the comparison.
    return {};
}
template <class E> std::string nameOf() { return typeid(E).name(); }

TEST(HardwareGeneric, RefusalsNameTheAttribute) {
    auto pin = Gpio::PinConfig::pinConfigNew("pin0");
    auto desc = descNew(nullptr);
    GPtr pinG = KelType::genericIf(pin.ptr(), false);
    GPtr pinConst = KelType::genericIf(pin.ptr(), true);
    GPtr descG = KelType::genericIf(desc.ptr(), false);
    // This serves as an index value. Since pulseMs is not indexed, giving an index at all is what
    // gets refused.
    GPtr aName = Kel::genericValue(Kel::Name("x"), false);
    struct Case {
        char const* label;
        std::function<void()> call;
        std::string type;
        char const* culprit;
    };
    // What the culprit names depends on the refusal. It is empty for a set on a const interface,
    // and the attribute for a bad index, an unsupported operation, a null value or an unknown
    // name. A value of the wrong type is named by its own type, "bool" or "PinConfig", and an
    // object given to the wrong type by the type that was asked, "VandDesc".
    Case const cases[] = {
        {"set on a const interface",
         [&] { pinConst->attributeOp("pulseMs", Op::opSet, nullptr, Kel::genericValue(1u, false)); },
         nameOf<GenericIf::ConstException>(), ""},
        {"an index",
         [&] { pinG->attributeOp("pulseMs", Op::opGet, aName); },
         nameOf<GenericIf::BadIndexAttrException>(), "pulseMs"},
        {"an unsupported operation", [&] { pinG->attributeOp("activeLow", Op::opCount); },
         nameOf<GenericIf::OpNotSupportedException>(), "activeLow"},
        {"a null value", [&] { pinG->attributeOp("activeLow", Op::opSet); },
         nameOf<GenericIf::TypeException>(), "activeLow"},
        {"a value of another type",
         [&] { pinG->attributeOp("pulseMs", Op::opSet, nullptr, Kel::genericValue(true, false)); },
         nameOf<GenericIf::TypeException>(), "bool"},
        {"an entity of another type as device",
         [&] { descG->attributeOp("device", Op::opSet, nullptr, pinG); },
         nameOf<GenericIf::TypeException>(), "PinConfig"},
        {"an unknown name", [&] { descG->attributeId("pulseMs"); },
         nameOf<GenericIf::UnknownAttrException>(), "pulseMs"},
        {"an object of another type", [&] { Desc::_fwkType()->genericIf_(pin.ptr(), false); },
         nameOf<GenericIf::TypeException>(), "VandDesc"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        Thrown t = thrown(c.call);
        EXPECT_EQ(t.type, c.type);
        EXPECT_EQ(t.culprit, c.culprit);
    }
    // These run after all the refusals, so one write that slipped through, such as the 1 sent to
    // the const interface, would show here.
    EXPECT_EQ(pin->pulseMs(), 0u) << "refused writes change nothing";
    EXPECT_FALSE(pin->activeLow());
    EXPECT_EQ(desc->device(), nullptr);
}

TEST(HardwareGeneric, TheEntityIsHandedOutAsItsTypeOrABase) {
    RootDevice root;
    for (Kind const& k : kinds()) {
        SCOPED_TRACE(k.label);
        Ptr<Kel::Entity> e = k.make(root.device);
        GPtr g = KelType::genericIf(e.ptr(), false);
        // The walk starts at the entity's own type and follows base() until it is null, so each
        // type on the chain must be accepted.
        for (KelType const* t = k.type; t; t = t->base()) {
            SCOPED_TRACE(t->name().c_str());
            EXPECT_NO_THROW(g->voidPtrIs(Ptr<KelType const>(t)));
        }
        // The pointer comes back untyped, so the cast has to name the same type that was passed
        // in. Comparing it with e shows that it points at the Entity part of the object.
        auto const* asEntity = static_cast<Kel::Entity const*>(
            g->voidPtrIs(Ptr<KelType const>(Kel::Entity::_fwkType())));
        EXPECT_EQ(asEntity, e.ptr());
        KelType const* gpo = Fru::Gpo::_fwkType();
        // A type outside the entity's chain is needed: Gpo serves for every kind but Gpo itself,
        // which uses SmbusDevice.
        KelType const* other = k.type == gpo ? SmbusDevice::_fwkType() : gpo;
        // The culprit is the type the entity really has, not the one asked for.
        EXPECT_EQ(thrown([&] { g->voidPtrIs(Ptr<KelType const>(other)); }).culprit,
                  k.type->name().str());
        // And a text that names the entity gives an interface over it.
        Kel::Dir::root()->entryIs(e);
        // The text from strRep refers to the entity through the directory, so it resolves only
        // between the entryIs above and the entryDel at the end of the round.
        GPtr fromText = k.type->genericIf(g->strRep(), true);
        ASSERT_TRUE(fromText);
        // Equal text would not be enough: the interface must lead to the very same object. The
        // cast to a reference throws if the interface is not one over an entity.
        EXPECT_EQ(dynamic_cast<Kel::GenericIfEntity&>(*fromText).entityPtr(), e.ptr());
        EXPECT_EQ(fromText->type(), k.type);
        Kel::Dir::root()->entryDel(e->name());
    }
}

// A generic reactor that writes down the attributes it is told of.
class Told : public GenericIf::Notifiee {
public:
    static Ptr<Told> toldNew(GPtr const& g) {
        Ptr<Told> t = new Told();
        t->isRegisteredNotifieeIs(true);
        t->notifierIs(Ptr<Kel::PtrInterface const>(g.ptr()));
        return t;
    }
    void onGenericAttribute(Kel::AttributeId id, Ptr<GenericIf const> const&) override {
        // Appending keeps both order and repeats, so the test can tell one notification from two.
        ids.push_back(id);
    }
    std::vector<Kel::AttributeId> ids;
};

TEST(HardwareGeneric, ADescriptorsChangesReachItsGenericReactors) {
    auto desc = descNew(nullptr);
    // The count is taken before an interface exists, which lets the end of the test check that the
    // list is back to its earlier length.
    std::uint32_t const reactors = Desc::notifieeListOf(*desc).size();
    {
        GPtr g = KelType::genericIf(desc.ptr(), false);
        Ptr<Told> told = Told::toldNew(g);
        // This takes busId from 2 to 9 and is recorded once; the repeated call adds nothing. With
        // readDelay, the generic write and two changes of isNondestructing, five identifiers are
        // expected below.
        desc->busIdIs(SmbusId(9));
        desc->busIdIs(SmbusId(9)); // the same value: no change
        desc->readDelayIs(SmbusDelay::delay1ms);
        g->attributeOp("writeNoStopReadCurrent", Op::opSet, nullptr,
                       Kel::genericValue(true, false));
        desc->isNondestructingIs(true);
        // The flag is switched back, which is a change of its own and is recorded again. It also
        // leaves the descriptor as it began before its references are counted.
        desc->isNondestructingIs(false);
        EXPECT_THAT(told->ids, ElementsAre(Desc::AttributeIds::busId, Desc::AttributeIds::readDelay,
                                           Desc::AttributeIds::writeNoStopReadCurrent,
                                           Kel::Entity::isNondestructingId,
                                           Kel::Entity::isNondestructingId));
        told->ids.clear();
        g->hasNotificationActiveIs(false);
        // The value is stored although nobody is told. It is not made up for later either: once
        // the interface is active again, only the change to 11 is recorded.
        desc->busIdIs(SmbusId(10));
        EXPECT_THAT(told->ids, ::testing::IsEmpty()) << "an inactive interface is told nothing";
        g->hasNotificationActiveIs(true);
        desc->busIdIs(SmbusId(11));
        EXPECT_THAT(told->ids, ElementsAre(Desc::AttributeIds::busId));
        // The reactor lets go of the interface before both leave the block, since the checks after
        // it rely on nothing staying attached.
        told->notifierIs(nullptr);
    }
    EXPECT_EQ(Desc::notifieeListOf(*desc).size(), reactors) << "the interface's adapter left";
    // The one reference left is the test's own Ptr.
    EXPECT_EQ(desc->references(), 1u) << "nothing keeps the descriptor";
}

} // namespace
