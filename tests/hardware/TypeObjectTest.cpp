// The type objects of the hardware model: names, type nodes, base chain,
// kind and size, constructor arguments and attribute descriptors.
#include <hardware/Fru>
#include <hardware/Gpio>
#include <hardware/Smbus>
#include <hardware/SmbusVand>

#include <Kel/Entity>
#include <Kel/Type>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Kel::KelType;
using ::testing::ElementsAre;

// One row for each type object. The type and its base are given as functions, so that building the
// table calls none of them; the test makes the calls when it reaches the row.
struct TypeCase {
    char const* shortName;
    // The qualified name, which is also the key for KelType::typeNode. It has to be unique, while
    // shortName need not be.
    char const* node;
    KelType const* (*type)();
    KelType const* (*base)(); // null: no base
    bool isValue;
    bool isEnum;
    bool isEntity;
    // Size of the C++ object in bytes. The value types have it as a literal, because 1 and 4 are
    // what the log's records rely on; the entities use sizeof, as their layout may change.
    std::uint32_t size;
};

KelType const* entityType() { return Kel::Entity::_fwkType(); }
// Serves twice: as the type of the Hardware::VandDesc row and as the base of the
// SmbusVand::VandDesc row. The full qualification matters, since both classes are called VandDesc.
KelType const* hwVandDescType() { return Hardware::VandDesc::_fwkType(); }

// Two rows share the short name VandDesc and differ in the node name, which shows that name()
// drops the namespace and fullName() keeps it. A new type needs a row here to be checked at all.
TypeCase const typeCases[] = {
    {"PlexaAccelId", "Hardware::PlexaAccelId", &Hardware::PlexaAccelId::_fwkType, nullptr, true,
     false, false, 1},
    {"SmbusId", "Hardware::SmbusId", &Hardware::SmbusId::_fwkType, nullptr, true, false, false, 1},
    {"SmbusDeviceId", "Hardware::SmbusDeviceId", &Hardware::SmbusDeviceId::_fwkType, nullptr, true,
     false, false, 1},
    {"PlexaAgentId", "Hardware::PlexaAgentId", &Hardware::PlexaAgentId::_fwkType, nullptr, true,
     false, false, 1},
    {"SmbusAddrSize", "Hardware::SmbusAddrSize", &Hardware::_fwkType_SmbusAddrSize, nullptr, true,
     true, false, 4},
    {"SmbusDelay", "Hardware::SmbusDelay", &Hardware::_fwkType_SmbusDelay, nullptr, true, true,
     false, 4},
    {"SmbusTimeout", "Hardware::SmbusTimeout", &Hardware::_fwkType_SmbusTimeout, nullptr, true,
     true, false, 4},
    {"SmbusDevice", "Hardware::SmbusDevice",
     []() -> KelType const* { return Hardware::SmbusDevice::_fwkType(); },
     &entityType, false, false, true, sizeof(Hardware::SmbusDevice)},
    {"VandDesc", "Hardware::VandDesc", &hwVandDescType, &entityType, false, false, true,
     sizeof(Hardware::VandDesc)},
    {"VandDesc", "SmbusVand::VandDesc",
     []() -> KelType const* { return SmbusVand::VandDesc::_fwkType(); },
     &hwVandDescType, false, false, true, sizeof(SmbusVand::VandDesc)},
    {"Gpo", "Fru::Gpo", []() -> KelType const* { return Fru::Gpo::_fwkType(); }, &entityType, false,
     false, true, sizeof(Fru::Gpo)},
    {"PinConfig", "Hardware::Gpio::PinConfig",
     []() -> KelType const* { return Hardware::Gpio::PinConfig::_fwkType(); }, &entityType, false,
     false, true, sizeof(Hardware::Gpio::PinConfig)},
};

TEST(HardwareTypeTest, NamesNodesBasesAndKinds) {
    for (TypeCase const& c : typeCases) {
        SCOPED_TRACE(c.node);
        KelType const* t = c.type();
        ASSERT_NE(t, nullptr);
        // The checks below compare types by address, which works only if repeated calls give the
        // same object.
        EXPECT_EQ(t, c.type()) << "one type object for the life of the process";
        EXPECT_EQ(t->name(), c.shortName);
        EXPECT_EQ(t->fullName(), c.node);
        // The lookup by qualified name must find the very object that c.type() returned, not an
        // equal copy. That call has already been made by this point.
        EXPECT_EQ(KelType::typeNode(c.node), t);
        EXPECT_TRUE(t->isNondestructing());
        EXPECT_EQ(t->isValue(), c.isValue);
        EXPECT_EQ(t->isEnumType(), c.isEnum);
        EXPECT_EQ(t->isEntity(), c.isEntity);
        EXPECT_EQ(t->size(), c.size);
        // An enumeration describes its number through an attribute called value. The ASSERT guards
        // the dereference that follows.
        if (c.isEnum) {
            ASSERT_NE(t->valAttr(), nullptr);
            EXPECT_EQ(t->valAttr()->name(), Kel::Name("value"));
        }
        // The value types stand alone, so the row ends here; the entity checks further down would
        // not hold for them.
        if (!c.base) {
            EXPECT_EQ(t->base(), nullptr);
            continue;
        }
        KelType const* base = c.base();
        EXPECT_EQ(t->base(), base);
        // Checked for indirect descent too: SmbusVand::VandDesc reaches Kel::Entity through
        // Hardware::VandDesc.
        EXPECT_TRUE(t->isA(Kel::Entity::_fwkType()));
        auto const& derived = base->derivedTypes();
        // The row's type function has run at least twice by now, so a count of 2 or more would
        // mean that it enters itself on each call and not just when the object is made.
        EXPECT_EQ(std::count(derived.begin(), derived.end(), t), 1)
            << "entered once in its base's derived types";
    }
}

// fwkType() asks an object, _fwkType() asks a class; the two must agree for the object's most
// derived class.
TEST(HardwareTypeTest, InstancesAnswerTheirOwnType) {
    auto device = Hardware::SmbusDevice::smbusDeviceNew("smbus0");
    Kel::Ptr<SmbusVand::VandDesc> desc = new SmbusVand::VandDesc(
        "chip0", device, Hardware::PlexaAccelId(0), Hardware::SmbusId(0),
        Hardware::SmbusDeviceId(0), Hardware::SmbusAddrSize::none, false,
        Hardware::SmbusDelay::delay0us, Hardware::SmbusDelay::delay0us, false,
        Hardware::SmbusTimeout::timeout25ms, Hardware::PlexaAgentId(0));
    // Seen through a pointer to the root class, the object still has to answer with
    // SmbusVand::VandDesc and not with Kel::Entity.
    Kel::Ptr<Kel::Entity> asBase = desc;
    EXPECT_EQ(device->fwkType(), Hardware::SmbusDevice::_fwkType());
    EXPECT_EQ(asBase->fwkType(), SmbusVand::VandDesc::_fwkType());
    // The temporary Ptr owns the new object until the end of the full expression, so the object
    // outlives the call made on it.
    EXPECT_EQ(Kel::Ptr<Kel::Entity>(Fru::Gpo::gpoNew("g"))->fwkType(), Fru::Gpo::_fwkType());
    EXPECT_EQ(Kel::Ptr<Kel::Entity>(Hardware::Gpio::PinConfig::pinConfigNew("p"))->fwkType(),
              Hardware::Gpio::PinConfig::_fwkType());
}

// Copies into std::string so that the matchers can compare the elements with plain literals.
std::vector<std::string> strings(std::vector<Kel::String8> const& v) {
    std::vector<std::string> r;
    for (auto const& s : v) r.push_back(s.str());
    return r;
}

// Names and types are two parallel lists in the order of the constructor's parameters, the same
// order in which the orphan record carries the arguments. Position 5, for instance, is addrSize of
// type Hardware::SmbusAddrSize. A parameter moved in one place has to move in all of them.
TEST(HardwareTypeTest, VandDescConstructorArguments) {
    KelType const* t = SmbusVand::VandDesc::_fwkType();
    EXPECT_THAT(strings(t->constructorArgNames()),
                ElementsAre("name", "device", "plexaAccelId", "busId", "deviceId", "addrSize",
                            "writeNoStopReadCurrent", "writeDelay", "readDelay",
                            "bug30005ExtraDelays", "busTimeout", "smbusAgentId"));
    // The device is listed by its class name, with no sign of the pointer through which it is
    // passed.
    EXPECT_THAT(strings(t->constructorArgTypes()),
                ElementsAre("Kel::Name", "Hardware::SmbusDevice", "Hardware::PlexaAccelId",
                            "Hardware::SmbusId", "Hardware::SmbusDeviceId",
                            "Hardware::SmbusAddrSize", "bool", "Hardware::SmbusDelay",
                            "Hardware::SmbusDelay", "bool", "Hardware::SmbusTimeout",
                            "Hardware::PlexaAgentId"));
}

TEST(HardwareTypeTest, AttributeDescriptors) {
    struct AttrCase {
        KelType const* owner;
        char const* name;
        // Written as numbers for the descriptor because they travel in the log's records: a
        // renumbering has to fail here rather than follow the code quietly.
        Kel::AttributeId id;
        KelType const* valueType;
    };
    KelType const* vand = SmbusVand::VandDesc::_fwkType();
    KelType const* boolType = Kel::Builtin<bool>::_fwkType();
    AttrCase const cases[] = {
        {vand, "device", 258, Hardware::SmbusDevice::_fwkType()},
        {vand, "plexaAccelId", 259, Hardware::PlexaAccelId::_fwkType()},
        {vand, "busId", 260, Hardware::SmbusId::_fwkType()},
        {vand, "deviceId", 261, Hardware::SmbusDeviceId::_fwkType()},
        {vand, "addrSize", 262, Hardware::_fwkType_SmbusAddrSize()},
        {vand, "writeNoStopReadCurrent", 263, boolType},
        {vand, "writeDelay", 264, Hardware::_fwkType_SmbusDelay()},
        {vand, "readDelay", 265, Hardware::_fwkType_SmbusDelay()},
        {vand, "bug30005ExtraDelays", 266, boolType},
        {vand, "busTimeout", 267, Hardware::_fwkType_SmbusTimeout()},
        {vand, "smbusAgentId", 268, Hardware::PlexaAgentId::_fwkType()},
        {Fru::Gpo::_fwkType(), "asserted", Fru::Gpo::assertedId, boolType},
        {Hardware::Gpio::PinConfig::_fwkType(), "activeLow",
         Hardware::Gpio::PinConfig::activeLowId, boolType},
        {Hardware::Gpio::PinConfig::_fwkType(), "pulseMs", Hardware::Gpio::PinConfig::pulseMsId,
         Kel::Builtin<unsigned int>::_fwkType()},
    };
    for (AttrCase const& c : cases) {
        SCOPED_TRACE(c.name);
        // Found by name here and by identifier below; both ways must end at one descriptor object.
        Kel::KelAttr const* a = c.owner->attr(Kel::Name(c.name));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->id(), c.id);
        // The owner is the class that declares the attribute. The settings therefore belong to
        // SmbusVand::VandDesc itself and not to its base.
        EXPECT_EQ(a->owner(), c.owner);
        EXPECT_EQ(a->valueType(), c.valueType);
        EXPECT_EQ(c.owner->attrById(c.id), a);
        EXPECT_TRUE(a->isWritable());
        // Of the rows above, device alone has an entity as its value, so it is the one attribute
        // that must count as a reference.
        EXPECT_EQ(a->isEntityReference(), c.valueType->isEntity());
    }
    // Identifiers 258 to 268 make 11. The count catches an attribute that was added without a row
    // above, and shows that inherited ones such as the name are not listed.
    EXPECT_EQ(vand->attributes().size(), 11u);
}

} // namespace
