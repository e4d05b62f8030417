// Fru::Gpo and Hardware::Gpio::PinConfig: initial state and attribute names.
#include <hardware/Fru>
#include <hardware/Gpio>

#include <gtest/gtest.h>

namespace {

// Each test reads an attribute's default before setting it, so the later check proves that the
// mutator changed it. Names are then asked for by attribute id, including the inherited nameId.
TEST(GpoTest, StartsDeassertedAndNamesItsAttribute) {
    Kel::Ptr<Fru::Gpo> gpo = Fru::Gpo::gpoNew("chipReset");
    EXPECT_EQ(gpo->name(), Kel::Name("chipReset"));
    EXPECT_FALSE(gpo->asserted());
    gpo->assertedIs(true);
    EXPECT_TRUE(gpo->asserted());
    EXPECT_EQ(gpo->attributeString(Fru::Gpo::assertedId), "asserted");
    EXPECT_EQ(gpo->attributeString(Kel::Entity::nameId), "name");
}

TEST(PinConfigTest, StartsActiveHighWithoutPulseAndNamesItsAttributes) {
    using Hardware::Gpio::PinConfig;
    Kel::Ptr<PinConfig> pin = PinConfig::pinConfigNew("resetPin");
    EXPECT_EQ(pin->name(), Kel::Name("resetPin"));
    EXPECT_FALSE(pin->activeLow());
    EXPECT_EQ(pin->pulseMs(), 0u);
    // Both new values differ from the defaults just checked (false and 0), so a mutator that did
    // nothing would fail below.
    pin->activeLowIs(true);
    pin->pulseMsIs(250);
    EXPECT_TRUE(pin->activeLow());
    EXPECT_EQ(pin->pulseMs(), 250u);
    EXPECT_EQ(pin->attributeString(PinConfig::activeLowId), "activeLow");
    EXPECT_EQ(pin->attributeString(PinConfig::pulseMsId), "pulseMs");
}

} // namespace
