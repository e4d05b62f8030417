// QorConfig: defaults and constants, the change-notifying mutators (each
// tells exactly its own callback, after the value is stored), doubles with
// NaN and signed zero, references, and the non-destructing and
// zero-references notifications.
#include "ModelFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace ModelTest;
using Hardware::Qor::QorConfig;

// A null pointer becomes the text "null", so attributes() can print an unset reference. Just the
// name is printed, so two different objects with the same name look alike here; identity is
// checked separately in checkReferenceMutator.
std::string refName(Kel::Entity const* e) { return e ? e->name().string().str() : "null"; }

// Every stored attribute of a configuration as text, by attribute name.
std::map<std::string, std::string> attributes(QorConfig const& c) {
    // std::to_string turns a bool into "0" or "1" and a double into text with six decimals, so 3.0
    // becomes "3.000000". Two doubles that differ by less than that precision would show as equal
    // in changed().
    auto num = [](auto v) { return std::to_string(v); };
    return {
        {"vandDesc", refName(c.vandDesc().ptr())},
        {"reset", refName(c.reset().ptr())},
        {"resetPinConfig", refName(c.resetPinConfig().ptr())},
        {"hasBoardMac", num(c.hasBoardMac())},
        {"rngBytes", num(c.rngBytes())},
        {"m2InfoBytes", num(c.m2InfoBytes())},
        {"authMBytes", num(c.authMBytes())},
        {"maxResponseSize", num(c.maxResponseSize())},
        {"defaultMaxRngVerifyFail", num(c.defaultMaxRngVerifyFail())},
        {"maxRngVerifyFail", num(c.maxRngVerifyFail())},
        {"defaultMaxConsecutiveResets", num(c.defaultMaxConsecutiveResets())},
        {"maxConsecutiveResets", num(c.maxConsecutiveResets())},
        {"defaultMaxInitialConsecutiveResets", num(c.defaultMaxInitialConsecutiveResets())},
        {"maxInitialConsecutiveResets", num(c.maxInitialConsecutiveResets())},
        {"resetWait", num(c.resetWait())},
        {"cmdCompletionPoll", num(c.cmdCompletionPoll())},
        {"cmdTimeout", num(c.cmdTimeout())},
    };
}

// Gives the keys whose text differs, in the sorted order of the map. Both maps must hold the same
// keys: b.at throws for a key found just in a, and a key found just in b is not reported. Two
// snapshots from attributes() meet this.
std::vector<std::string> changed(std::map<std::string, std::string> const& a,
                                 std::map<std::string, std::string> const& b) {
    std::vector<std::string> r;
    for (auto const& [k, v] : a) {
        if (b.at(k) != v) r.push_back(k);
    }
    return r;
}

TEST(QorConfigDefaults, EveryAttributeStartsAtItsDefault) {
    auto device = deviceNew("smbus0");
    auto desc = looseVandDesc("vd0", device);
    // The configuration has a single owner, this Ptr, so that setting it to null further down
    // destroys the object and gives the descriptor back. The count of 2 on the descriptor is the
    // local desc plus the configuration.
    Ptr<QorConfig> c = new QorConfig("chip0", desc);

    EXPECT_EQ(c->name().string().str(), "chip0");
    EXPECT_EQ(c->vandDesc(), desc);
    EXPECT_EQ(desc->references(), 2u) << "the configuration holds its descriptor";
    EXPECT_EQ(c->reset(), nullptr);
    EXPECT_EQ(c->resetPinConfig(), nullptr);
    EXPECT_FALSE(c->hasBoardMac());
    EXPECT_EQ(c->rngBytes(), 64u);
    EXPECT_EQ(c->m2InfoBytes(), 18u);
    EXPECT_EQ(c->authMBytes(), 20u);
    EXPECT_EQ(c->maxResponseSize(), 256u);
    EXPECT_EQ(c->defaultMaxRngVerifyFail(), 3u);
    EXPECT_EQ(c->maxRngVerifyFail(), 3u);
    EXPECT_EQ(c->defaultMaxConsecutiveResets(), 3u);
    EXPECT_EQ(c->maxConsecutiveResets(), 3u);
    EXPECT_EQ(c->defaultMaxInitialConsecutiveResets(), 32u);
    EXPECT_EQ(c->maxInitialConsecutiveResets(), 32u);
    EXPECT_EQ(c->resetWait(), 3.0);
    EXPECT_EQ(c->cmdCompletionPoll(), 105000u);
    EXPECT_EQ(c->cmdTimeout(), 10.0);
    EXPECT_EQ(c->defaultResetWait(), 3.0);
    EXPECT_EQ(c->defaultCmdCompletionPoll(), 105000u);
    EXPECT_EQ(c->defaultCmdTimeout(), 10.0);
    EXPECT_EQ(c->parent(), nullptr);

    c = nullptr;
    EXPECT_EQ(desc->references(), 1u) << "released with the configuration";

    // A null descriptor is a valid constructor argument, and the other defaults do not depend on
    // it. Later tests rely on this and build their configurations without one.
    Ptr<QorConfig> bare = new QorConfig("chip1", nullptr);
    EXPECT_EQ(bare->vandDesc(), nullptr);
    EXPECT_EQ(bare->rngBytes(), 64u);
}

// These three attributes have a default reader apart from the stored value, and changing the value
// must not move it. That differs from the defaultMax... attributes, which have mutators of their
// own. The values 7.5 and 0.25 are exact in binary, so plain equality is enough.
TEST(QorConfigDefaults, ConstantsDoNotFollowTheStoredValues) {
    Ptr<QorConfig> c = new QorConfig("chip0", nullptr);
    c->resetWaitIs(7.5);
    c->cmdCompletionPollIs(1);
    c->cmdTimeoutIs(0.25);
    EXPECT_EQ(c->resetWait(), 7.5);
    EXPECT_EQ(c->cmdCompletionPoll(), 1u);
    EXPECT_EQ(c->cmdTimeout(), 0.25);
    EXPECT_EQ(c->defaultResetWait(), 3.0);
    EXPECT_EQ(c->defaultCmdCompletionPoll(), 105000u);
    EXPECT_EQ(c->defaultCmdTimeout(), 10.0);
}

// One row per mutator: how to change the attribute away from its default,
// how to see that the new value is held, and the one callback expected.
struct ConfigMutation {
    // Must be spelled as the key in attributes(), since it is compared with the result of
    // changed() and also labels the row in failure output.
    std::string attribute;
    // Must set a value other than the default, or the mutator sees no change and the row fails.
    // For example, rngBytes goes from 64 to 65.
    std::function<void(QorConfig&)> change;
    std::function<bool(QorConfig const&)> holdsNew;
    // The bare callback name; the loop puts the recorder's label in front, giving for example
    // "R1:RngBytes".
    std::string callback;
};

TEST(QorConfigMutators, EachTellsExactlyItsOwnCallbackAfterStoring) {
    Ptr<Fru::Gpo> gpo = Fru::Gpo::gpoNew("gpo0");
    Ptr<Hardware::Gpio::PinConfig> pin = Hardware::Gpio::PinConfig::pinConfigNew("pin0");
    // The first two rows capture gpo and pin by reference, so both must outlive the table. Rows
    // for a defaultMax... attribute and its working counterpart are separate on purpose: setting
    // defaultMaxRngVerifyFail to 4 must leave maxRngVerifyFail at 3, which the one-key check on
    // changed() proves.
    std::vector<ConfigMutation> const rows = {
        {"reset", [&](QorConfig& c) { c.resetIs(gpo); },
         [&](QorConfig const& c) { return c.reset() == gpo; }, "Reset"},
        {"resetPinConfig", [&](QorConfig& c) { c.resetPinConfigIs(pin); },
         [&](QorConfig const& c) { return c.resetPinConfig() == pin; }, "ResetPinConfig"},
        {"hasBoardMac", [](QorConfig& c) { c.hasBoardMacIs(true); },
         [](QorConfig const& c) { return c.hasBoardMac(); }, "HasBoardMac"},
        {"rngBytes", [](QorConfig& c) { c.rngBytesIs(65); },
         [](QorConfig const& c) { return c.rngBytes() == 65; }, "RngBytes"},
        {"m2InfoBytes", [](QorConfig& c) { c.m2InfoBytesIs(19); },
         [](QorConfig const& c) { return c.m2InfoBytes() == 19; }, "M2InfoBytes"},
        {"authMBytes", [](QorConfig& c) { c.authMBytesIs(21); },
         [](QorConfig const& c) { return c.authMBytes() == 21; }, "AuthMBytes"},
        {"maxResponseSize", [](QorConfig& c) { c.maxResponseSizeIs(512); },
         [](QorConfig const& c) { return c.maxResponseSize() == 512; }, "MaxResponseSize"},
        {"defaultMaxRngVerifyFail", [](QorConfig& c) { c.defaultMaxRngVerifyFailIs(4); },
         [](QorConfig const& c) { return c.defaultMaxRngVerifyFail() == 4; },
         "DefaultMaxRngVerifyFail"},
        {"maxRngVerifyFail", [](QorConfig& c) { c.maxRngVerifyFailIs(5); },
         [](QorConfig const& c) { return c.maxRngVerifyFail() == 5; }, "MaxRngVerifyFail"},
        {"defaultMaxConsecutiveResets", [](QorConfig& c) { c.defaultMaxConsecutiveResetsIs(6); },
         [](QorConfig const& c) { return c.defaultMaxConsecutiveResets() == 6; },
         "DefaultMaxConsecutiveResets"},
        {"maxConsecutiveResets", [](QorConfig& c) { c.maxConsecutiveResetsIs(7); },
         [](QorConfig const& c) { return c.maxConsecutiveResets() == 7; },
         "MaxConsecutiveResets"},
        {"defaultMaxInitialConsecutiveResets",
         [](QorConfig& c) { c.defaultMaxInitialConsecutiveResetsIs(33); },
         [](QorConfig const& c) { return c.defaultMaxInitialConsecutiveResets() == 33; },
         "DefaultMaxInitialConsecutiveResets"},
        {"maxInitialConsecutiveResets",
         [](QorConfig& c) { c.maxInitialConsecutiveResetsIs(34); },
         [](QorConfig const& c) { return c.maxInitialConsecutiveResets() == 34; },
         "MaxInitialConsecutiveResets"},
        {"resetWait", [](QorConfig& c) { c.resetWaitIs(0.5); },
         [](QorConfig const& c) { return c.resetWait() == 0.5; }, "ResetWait"},
        {"cmdCompletionPoll", [](QorConfig& c) { c.cmdCompletionPollIs(1000); },
         [](QorConfig const& c) { return c.cmdCompletionPoll() == 1000; }, "CmdCompletionPoll"},
        {"cmdTimeout", [](QorConfig& c) { c.cmdTimeoutIs(2.5); },
         [](QorConfig const& c) { return c.cmdTimeout() == 2.5; }, "CmdTimeout"},
    };

    for (auto const& row : rows) {
        SCOPED_TRACE(row.attribute);
        // A fresh configuration for each row starts from the defaults, so no earlier row can hide
        // or add a difference.
        Ptr<QorConfig> c = new QorConfig("chip0", nullptr);
        // Declared before the recorders because they write through its address; locals are
        // destroyed in reverse order, so the log goes after them.
        Log log;
        std::vector<bool> storedWhenTold;
        auto r1 = watching<ConfigRecorder>(c, &log, "R1");
        auto r2 = watching<ConfigRecorder>(c, &log, "R2");
        // The list copies the two pointers, not the recorders, so setting the hook here reaches
        // both watched recorders. The hook runs inside the callback and notes whether the new
        // value can already be read at that moment.
        for (auto const& r : {r1, r2}) {
            r->hook = [&] { storedWhenTold.push_back(row.holdsNew(*c)); };
        }

        auto const before = attributes(*c);
        row.change(*c);
        EXPECT_TRUE(row.holdsNew(*c));
        // Exactly one key may differ. A mutator that also wrote a neighbouring attribute, or wrote
        // the wrong one, would give a longer or different list.
        EXPECT_EQ(changed(before, attributes(*c)), std::vector<std::string>{row.attribute});
        // Both recorders are told once, in the order in which they were attached.
        EXPECT_EQ(log, (Log{"R1:" + row.callback, "R2:" + row.callback}));
        EXPECT_EQ(storedWhenTold, (std::vector<bool>{true, true}));

        // The same value again tells no one.
        row.change(*c);
        EXPECT_EQ(log.size(), 2u);
    }
}

// Doubles compare as IEEE values: a NaN is never equal to what is held (not
// even to a NaN), -0.0 equals 0.0.
TEST(QorConfigMutators, DoublesNotifyOnEveryNaNAndNeverOnSignedZero) {
    struct Step {
        double value;
        // Whether this step counts as a change, given the value left by the step before it; the
        // order of the steps therefore matters.
        bool tells;
    };
    double const nan = std::numeric_limits<double>::quiet_NaN();
    // Traced from the default: NaN tells, NaN again tells, and 0.0 tells as it replaces a NaN. The
    // next three zeros are equal to the held one and stay silent. NaN tells again, 1.0 tells, and
    // the repeated 1.0 does not, which makes five callbacks in nine steps.
    std::vector<Step> const steps = {
        {nan, true}, {nan, true}, {0.0, true}, {-0.0, false}, {0.0, false},
        {-0.0, false}, {nan, true}, {1.0, true}, {1.0, false},
    };
    struct Attr {
        char const* name;
        // Pointers to members let the same steps run against both double attributes.
        void (QorConfig::*set)(double);
        double (QorConfig::*get)() const;
        char const* callback;
    };
    for (Attr const& a : {Attr{"resetWait", &QorConfig::resetWaitIs, &QorConfig::resetWait,
                               "ResetWait"},
                          Attr{"cmdTimeout", &QorConfig::cmdTimeoutIs, &QorConfig::cmdTimeout,
                               "CmdTimeout"}}) {
        SCOPED_TRACE(a.name);
        Ptr<QorConfig> c = new QorConfig("chip0", nullptr);
        Log log;
        auto r = watching<ConfigRecorder>(c, &log);
        std::size_t told = 0;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            ((*c).*a.set)(steps[i].value);
            if (steps[i].tells) ++told;
            // With parentheses, Log(told, name) is a list of that many copies of the name; braces
            // would instead list the elements. The whole log is compared after each step, so a
            // missing or extra callback is pinned to its step.
            EXPECT_EQ(log, Log(told, a.callback));
            double const held = ((*c).*a.get)();
            // A NaN is unequal to itself, so EXPECT_EQ could not confirm that one is held.
            if (std::isnan(steps[i].value)) {
                EXPECT_TRUE(std::isnan(held));
            } else {
                // This comparison cannot see the sign of a zero: after the -0.0 steps the held
                // +0.0 still compares equal. The signbit check after the loop covers that.
                EXPECT_EQ(held, steps[i].value);
            }
        }
        // -0.0 never replaced the stored +0.0.
        ((*c).*a.set)(0.0);
        ((*c).*a.set)(-0.0);
        // The steps end with 1.0 held, so the first call here really stores +0.0 and the second is
        // ignored as equal. Only the sign bit can tell the two zeros apart.
        EXPECT_FALSE(std::signbit(((*c).*a.get)()));
    }
}

// Reference attributes: identity decides; the held object keeps a reference
// until it is replaced.
template <class T>
void checkReferenceMutator(Ptr<T> (QorConfig::*get)() const,
                           void (QorConfig::*set)(Ptr<T> const&), Ptr<T> a, Ptr<T> b,
                           std::string const& callback) {
    // The counts below assume that a and b arrive as temporaries, so the parameter is the one
    // reference on the caller's side. A caller that kept its own Ptr would raise them and fail the
    // checks.
    Ptr<QorConfig> c = new QorConfig("chip0", nullptr);
    Log log;
    auto r = watching<ConfigRecorder>(c, &log);
    bool heldWhenTold = false;
    // A raw pointer, so that remembering the expected object adds no reference to the counts under
    // test. It must be set before each call that tells, because the hook reads it while the
    // mutator is still running.
    T* expected = nullptr;
    r->hook = [&] { heldWhenTold = ((*c).*get)().ptr() == expected; };

    expected = a.ptr();
    ((*c).*set)(a);
    EXPECT_EQ(log, Log{callback});
    EXPECT_TRUE(heldWhenTold);
    EXPECT_EQ(a->references(), 2u);

    ((*c).*set)(a);
    EXPECT_EQ(log.size(), 1u) << "the object already held";
    EXPECT_EQ(a->references(), 2u);

    expected = b.ptr();
    ((*c).*set)(b);
    // Replacing one object by another is one callback, not a removal followed by an addition.
    EXPECT_EQ(log, Log(2, callback));
    EXPECT_TRUE(heldWhenTold);
    EXPECT_EQ(a->references(), 1u) << "the old object is released";
    EXPECT_EQ(b->references(), 2u);

    // Null is accepted here and counts as an ordinary change: it tells once, releases b, and a
    // second null is silent.
    expected = nullptr;
    ((*c).*set)(nullptr);
    EXPECT_EQ(log, Log(3, callback));
    EXPECT_TRUE(heldWhenTold);
    EXPECT_EQ(((*c).*get)(), nullptr);
    EXPECT_EQ(b->references(), 1u);

    ((*c).*set)(nullptr);
    EXPECT_EQ(log.size(), 3u);
}

TEST(QorConfigMutators, ReferencesCompareByIdentityAndReleaseTheOldObject) {
    {
        SCOPED_TRACE("reset");
        // Both objects carry the name "gpo0" on purpose. A mutator that compared names would take
        // the second for the first, and the log would stay at one entry where two are expected.
        checkReferenceMutator<Fru::Gpo>(&QorConfig::reset, &QorConfig::resetIs,
                                        Fru::Gpo::gpoNew("gpo0"), Fru::Gpo::gpoNew("gpo0"),
                                        "Reset");
    }
    {
        SCOPED_TRACE("resetPinConfig");
        using Hardware::Gpio::PinConfig;
        checkReferenceMutator<PinConfig>(&QorConfig::resetPinConfig, &QorConfig::resetPinConfigIs,
                                         PinConfig::pinConfigNew("pin0"),
                                         PinConfig::pinConfigNew("pin1"), "ResetPinConfig");
    }
}

TEST(QorConfigMutators, NondestructingChangesAreTold) {
    Ptr<QorConfig> c = new QorConfig("chip0", nullptr);
    Log log;
    auto r = watching<ConfigRecorder>(c, &log);
    bool heldWhenTold = false;
    // The hook writes the flag on each callback, so after the later change back to false it holds
    // false; that is why it is checked right after the change to true.
    r->hook = [&] { heldWhenTold = c->isNondestructing(); };

    c->isNondestructingIs(false);
    EXPECT_TRUE(log.empty()) << "same value";
    c->isNondestructingIs(true);
    EXPECT_EQ(log, Log{"IsNondestructing"});
    EXPECT_TRUE(heldWhenTold);
    c->isNondestructingIs(true);
    EXPECT_EQ(log.size(), 1u);
    // Besides testing the second change, this makes the entity ordinary again, so it can go with
    // its last reference when the test ends. Left non-destructing, it would stay.
    c->isNondestructingIs(false);
    EXPECT_EQ(log, Log(2, "IsNondestructing"));
    EXPECT_FALSE(c->isNondestructing());
}

// Unlike the attribute mutators, this one compares with nothing: both false and true are passed on
// as a callback. The count of 2 afterwards is the local Ptr and the recorder, which holds a strong
// reference to what it watches.
TEST(QorConfigMutators, ZeroReferencesIsToldEitherWay) {
    Ptr<QorConfig> c = new QorConfig("chip0", nullptr);
    Log log;
    auto r = watching<ConfigRecorder>(c, &log);
    c->zeroReferencesIs(false);
    c->zeroReferencesIs(true);
    EXPECT_EQ(log, Log(2, "ZeroReferences"));
    EXPECT_EQ(c->references(), 2u) << "the entity is not touched";
}

// The framework's own path: the last reference to a non-destructing entity
// goes, the entity stays and its (weak) reactor is told.
TEST(QorConfigMutators, LastReferenceToANondestructingEntityIsTold) {
    Ptr<QorConfig> c = new QorConfig("chip0", nullptr);
    Log log;
    // The recorder must be weak: a strong one would hold a reference of its own, and the count
    // would not reach zero when c is cleared.
    auto r = ConfigRecorder::recorderNew(&log);
    r->isWeakReferenceIs(true);
    r->watch(c);
    c->isNondestructingIs(true);
    // Drops the entry made by switching to non-destructing, so that the log below starts with the
    // release.
    log.clear();

    // Keeps the address without counting as a reference, for use while no Ptr holds the entity.
    QorConfig* raw = c.ptr();
    c = nullptr;
    EXPECT_EQ(log, Log{"ZeroReferences"});
    // ASSERT rather than EXPECT, because the lines that follow dereference raw and must not run if
    // the entity is gone.
    ASSERT_EQ(r->notifier(), raw) << "still there";
    EXPECT_EQ(raw->references(), 0u);

    // Taken back, made ordinary and released: now it goes.
    c = raw;
    // Clearing the flag while c holds the entity is an ordinary change and is told. The release
    // after it destroys the entity and adds no second "ZeroReferences", as the final log shows.
    c->isNondestructingIs(false);
    c = nullptr;
    EXPECT_EQ(r->notifier(), nullptr) << "a weak reactor is left without a notifier";
    EXPECT_EQ(log, (Log{"ZeroReferences", "IsNondestructing"}));
}

} // namespace
