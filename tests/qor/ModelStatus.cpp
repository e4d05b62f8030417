// QorStatus: defaults, the flag and counter mutators (each tells exactly its
// own callback, after the value is stored), and counter increments with
// wrap-around and zero steps.
#include "ModelFixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace ModelTest;
using Hardware::Qor::QorStatus;

// Puts flags and counters into one map by turning a flag into 0 or 1, so that two states can be
// compared as a whole. An attribute missing here is invisible to the tests built on it: a mutator
// could disturb it without changed() noticing.
std::map<std::string, unsigned> attributes(QorStatus const& s) {
    return {
        {"checksComplete", s.checksComplete()},
        {"rngCapable", s.rngCapable()},
        {"authMCapable", s.authMCapable()},
        {"dedicatedSmbus", s.dedicatedSmbus()},
        {"chipIssueLogged", s.chipIssueLogged()},
        {"totalChipResets", s.totalChipResets()},
        {"currentChipResets", s.currentChipResets()},
        {"chipSmbusAborted", s.chipSmbusAborted()},
        {"chipSmbusFails", s.chipSmbusFails()},
        {"cmdSuccess", s.cmdSuccess()},
        {"cmdFails", s.cmdFails()},
        {"cmdInvalid", s.cmdInvalid()},
        {"xidMismatchErrors", s.xidMismatchErrors()},
        {"totalRngVerifyFails", s.totalRngVerifyFails()},
        {"currentRngVerifyFails", s.currentRngVerifyFails()},
    };
}

// Gives the names whose values differ, in the map's sorted order. Both maps must have the same
// keys: one missing from b makes at() throw, and one found in b alone goes unnoticed.
std::vector<std::string> changed(std::map<std::string, unsigned> const& a,
                                 std::map<std::string, unsigned> const& b) {
    std::vector<std::string> r;
    for (auto const& [k, v] : a) {
        if (b.at(k) != v) r.push_back(k);
    }
    return r;
}

TEST(QorStatusDefaults, OnlyAuthMCapableIsSetAndCountersAreZero) {
    Ptr<QorStatus> s = new QorStatus("chip0");
    std::map<std::string, unsigned> expected;
    // Takes the keys from the status itself, so an attribute added to attributes() is expected to
    // start at zero unless it gets a line of its own, as authMCapable does.
    for (auto const& [k, v] : attributes(*s)) expected[k] = 0;
    expected["authMCapable"] = 1;
    EXPECT_EQ(attributes(*s), expected);
    EXPECT_EQ(s->name().string().str(), "chip0");
    EXPECT_EQ(s->parent(), nullptr);
}

// One mutation to try on a new status. The attribute is a key of attributes() and the callback is
// the text StatusRecorder writes. newValue must differ from the default, or nothing would be told;
// a flag is given as 0 or 1.
struct StatusMutation {
    std::string attribute;
    std::function<void(QorStatus&)> change;
    unsigned newValue;
    std::string callback;
};

// Flags, counter assignment and counter increments alike.
TEST(QorStatusMutators, EachTellsExactlyItsOwnCallbackAfterStoring) {
    // authMCapable is the one flag set to false, because it starts out true. The increments start
    // from a counter at zero, so the step is also the expected new value.
    std::vector<StatusMutation> const rows = {
        {"checksComplete", [](QorStatus& s) { s.checksCompleteIs(true); }, 1, "ChecksComplete"},
        {"rngCapable", [](QorStatus& s) { s.rngCapableIs(true); }, 1, "RngCapable"},
        {"authMCapable", [](QorStatus& s) { s.authMCapableIs(false); }, 0, "AuthMCapable"},
        {"dedicatedSmbus", [](QorStatus& s) { s.dedicatedSmbusIs(true); }, 1, "DedicatedSmbus"},
        {"chipIssueLogged", [](QorStatus& s) { s.chipIssueLoggedIs(true); }, 1,
         "ChipIssueLogged"},
        {"totalChipResets", [](QorStatus& s) { s.totalChipResetsIs(2); }, 2, "TotalChipResets"},
        {"currentChipResets", [](QorStatus& s) { s.currentChipResetsIs(3); }, 3,
         "CurrentChipResets"},
        {"chipSmbusAborted", [](QorStatus& s) { s.chipSmbusAbortedIs(4); }, 4,
         "ChipSmbusAborted"},
        {"chipSmbusFails", [](QorStatus& s) { s.chipSmbusFailsIs(5); }, 5, "ChipSmbusFails"},
        {"cmdSuccess", [](QorStatus& s) { s.cmdSuccessIs(6); }, 6, "CmdSuccess"},
        {"cmdFails", [](QorStatus& s) { s.cmdFailsIs(7); }, 7, "CmdFails"},
        {"cmdInvalid", [](QorStatus& s) { s.cmdInvalidIs(8); }, 8, "CmdInvalid"},
        {"xidMismatchErrors", [](QorStatus& s) { s.xidMismatchErrorsIs(9); }, 9,
         "XidMismatchErrors"},
        {"totalRngVerifyFails", [](QorStatus& s) { s.totalRngVerifyFailsIs(10); }, 10,
         "TotalRngVerifyFails"},
        {"currentRngVerifyFails", [](QorStatus& s) { s.currentRngVerifyFailsIs(11); }, 11,
         "CurrentRngVerifyFails"},
        // Increments, from zero.
        {"totalChipResets", [](QorStatus& s) { s.totalChipResetsInc(1); }, 1, "TotalChipResets"},
        {"currentChipResets", [](QorStatus& s) { s.currentChipResetsInc(2); }, 2,
         "CurrentChipResets"},
        {"chipSmbusAborted", [](QorStatus& s) { s.chipSmbusAbortedInc(3); }, 3,
         "ChipSmbusAborted"},
        {"chipSmbusFails", [](QorStatus& s) { s.chipSmbusFailsInc(4); }, 4, "ChipSmbusFails"},
        {"cmdSuccess", [](QorStatus& s) { s.cmdSuccessInc(5); }, 5, "CmdSuccess"},
        {"cmdFails", [](QorStatus& s) { s.cmdFailsInc(6); }, 6, "CmdFails"},
        {"cmdInvalid", [](QorStatus& s) { s.cmdInvalidInc(7); }, 7, "CmdInvalid"},
        {"xidMismatchErrors", [](QorStatus& s) { s.xidMismatchErrorsInc(8); }, 8,
         "XidMismatchErrors"},
        {"totalRngVerifyFails", [](QorStatus& s) { s.totalRngVerifyFailsInc(9); }, 9,
         "TotalRngVerifyFails"},
        {"currentRngVerifyFails", [](QorStatus& s) { s.currentRngVerifyFailsInc(10); }, 10,
         "CurrentRngVerifyFails"},
    };

    for (auto const& row : rows) {
        SCOPED_TRACE(row.attribute + " <- " + std::to_string(row.newValue));
        // A new status for each row keeps earlier rows from hiding a change or adding to a
        // counter.
        Ptr<QorStatus> s = new QorStatus("chip0");
        Log log;
        std::vector<unsigned> seen;
        auto r1 = watching<StatusRecorder>(s, &log, "R1");
        auto r2 = watching<StatusRecorder>(s, &log, "R2");
        for (auto const& r : {r1, r2}) {
            // Reads the value through the entity during the callback. If the mutator told its
            // reactors before storing, cmdFailsIs(7) would leave 0 in seen instead of 7. The
            // references captured here stay valid until the row is done, since nothing changes the
            // status after that.
            r->hook = [&] { seen.push_back(attributes(*s).at(row.attribute)); };
        }

        auto const before = attributes(*s);
        row.change(*s);
        auto const after = attributes(*s);
        EXPECT_EQ(after.at(row.attribute), row.newValue);
        // Compares the whole state and not just the one value, so a mutator that also touched a
        // neighbouring attribute would fail here.
        EXPECT_EQ(changed(before, after), std::vector<std::string>{row.attribute});
        EXPECT_EQ(log, (Log{"R1:" + row.callback, "R2:" + row.callback}));
        // Two entries, one from each recorder: both saw the new value, not just the last one told.
        EXPECT_EQ(seen, (std::vector<unsigned>{row.newValue, row.newValue}));
    }
}

// The four values are the defaults, true for authMCapable and false or zero for the rest, so each
// call assigns what is already stored.
TEST(QorStatusMutators, SameValueTellsNoOne) {
    Ptr<QorStatus> s = new QorStatus("chip0");
    Log log;
    auto r = watching<StatusRecorder>(s, &log);
    s->authMCapableIs(true);
    s->checksCompleteIs(false);
    s->cmdSuccessIs(0);
    s->totalRngVerifyFailsIs(0);
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(s->authMCapable());
}

TEST(QorStatusCounters, IncrementWrapsAroundAndIsTold) {
    Ptr<QorStatus> s = new QorStatus("chip0");
    // This is the largest 32-bit unsigned value, so a step of 1 wraps to 0. It is set before the
    // recorder is attached, which keeps this assignment out of the log.
    s->cmdSuccessIs(4294967295u);
    Log log;
    auto r = watching<StatusRecorder>(s, &log);
    // Starts at 1 so that the 0 expected below can only come from the hook.
    unsigned seen = 1;
    r->hook = [&] { seen = s->cmdSuccess(); };
    EXPECT_EQ(s->cmdSuccessInc(1), 0u);
    EXPECT_EQ(s->cmdSuccess(), 0u);
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(log, Log{"CmdSuccess"});

    // A step that brings the counter back where it was is no change.
    s->cmdInvalidIs(7);
    log.clear();
    // 0u - 1u is 4294967295, and adding it wraps around: 7 becomes 6, the same as taking one away.
    // The next step of 1 returns to 7. Each step is compared with the value just before it, not
    // with the starting 7, so both are told.
    EXPECT_EQ(s->cmdInvalidInc(0u - 1u), 6u);
    EXPECT_EQ(s->cmdInvalidInc(1), 7u);
    // The parentheses matter: they build a log of two equal entries, one for each increment.
    EXPECT_EQ(log, Log(2, "CmdInvalid"));
}

TEST(QorStatusCounters, ZeroStepReturnsTheValueAndTellsNoOne) {
    Ptr<QorStatus> s = new QorStatus("chip0");
    s->cmdFailsIs(41);
    Log log;
    auto r = watching<StatusRecorder>(s, &log);
    // A zero step still returns the current value, so it can serve as a read that disturbs no
    // reactor.
    EXPECT_EQ(s->cmdFailsInc(0), 41u);
    EXPECT_EQ(s->cmdFails(), 41u);
    EXPECT_TRUE(log.empty());
}

TEST(QorStatusCounters, AssigningTheIncrementedValueTellsNoOne) {
    Ptr<QorStatus> s = new QorStatus("chip0");
    Log log;
    auto r = watching<StatusRecorder>(s, &log);
    EXPECT_EQ(s->cmdFailsInc(5), 5u);
    EXPECT_EQ(log, Log{"CmdFails"});
    // Increment and assignment work on the same stored value. The increment left 5 there, so
    // assigning 5 is no change and the log keeps its single entry.
    s->cmdFailsIs(5);
    EXPECT_EQ(log, Log{"CmdFails"});
    EXPECT_EQ(s->cmdFails(), 5u);
}

TEST(QorStatusMutators, NondestructingAndZeroReferencesAreTold) {
    Ptr<QorStatus> s = new QorStatus("chip0");
    Log log;
    auto r = watching<StatusRecorder>(s, &log);
    // The flag starts out false, so this assignment is silent. Of the three that follow, the
    // repeated true is silent as well, which leaves two entries.
    s->isNondestructingIs(false);
    EXPECT_TRUE(log.empty());
    s->isNondestructingIs(true);
    s->isNondestructingIs(true);
    s->isNondestructingIs(false);
    // Both calls are told, the one with false as well as the one with true. The entry comes from
    // Recorder itself, not from the callback list of StatusRecorder.
    s->zeroReferencesIs(false);
    s->zeroReferencesIs(true);
    EXPECT_EQ(log, (Log{"IsNondestructing", "IsNondestructing", "ZeroReferences",
                        "ZeroReferences"}));
}

} // namespace
