// Kel/Exception: identifiers, the raise helpers, Expect guards and the
// unexpected-exception hook.
#include <Kel/Exception>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Walks a table in which one row pairs one way of raising with the id the caught object must
// report. A new exception class or helper gets its check by adding a row.
TEST(Exception, ClassesAndHelpersCarryTheirIds) {
    struct Case {
        char const* what;
        std::function<void()> raise;
        // Compared with e.id(). It need not be unique to the class: the
        // WriteUpdateRefusedException row expects the internal id.
        Kel::ExceptionId id;
    };
    Case const cases[] = {
        {"Exception", [] { Kel::raise(Kel::Exception("m")); }, Kel::ExceptionIds::exception},
        {"throwRangeException", [] { Kel::throwRangeException("m"); }, Kel::ExceptionIds::range},
        {"throwInternalException", [] { Kel::throwInternalException("m"); },
         Kel::ExceptionIds::internal},
        {"throwNameInUseException", [] { Kel::throwNameInUseException("m"); },
         Kel::ExceptionIds::nameInUse},
        {"AttrLogEntityException", [] { Kel::raise(Kel::AttrLogEntityException("m")); },
         Kel::ExceptionIds::attrLogEntity},
        {"EntityIdUnavailableException", [] { Kel::raise(Kel::EntityIdUnavailableException("m")); },
         Kel::ExceptionIds::entityIdUnavailable},
        {"AttrLogRecordException", [] { Kel::raise(Kel::AttrLogRecordException("m")); },
         Kel::ExceptionIds::attrLogRecord},
        {"WriteUpdateRefusedException", [] { Kel::raise(Kel::WriteUpdateRefusedException("m")); },
         Kel::ExceptionIds::internal},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            Kel::Expect guard(Kel::ExceptionIds::any);
            c.raise();
            // Reached when raise returned instead of throwing. ADD_FAILURE records the failure and
            // does not throw, so the loop goes on with the next row.
            ADD_FAILURE() << "returned";
        } catch (Kel::Exception const& e) {
            EXPECT_EQ(e.id(), c.id);
            EXPECT_STREQ(e.what(), "m");
        }
    }
    // The id is the class's; the base class still catches.
    EXPECT_THROW(Kel::raise(Kel::EntityIdUnavailableException("m")), Kel::AttrLogEntityException);
    // A refused write-update is still the InternalException its handlers catch.
    EXPECT_THROW(Kel::raise(Kel::WriteUpdateRefusedException("m")), Kel::InternalException);
}

TEST(ExceptionIdSet, OneBitPerIdBelow64) {
    Kel::ExceptionIdSet s;
    EXPECT_TRUE(s.empty());
    // with() gives back the extended set, so its result has to be assigned. 64 and 1000 have no
    // bit in a 64-bit word and must leave the set as it was.
    s = s.with(Kel::ExceptionIds::range).with(63).with(64).with(1000);
    EXPECT_TRUE(s.contains(Kel::ExceptionIds::range));
    EXPECT_TRUE(s.contains(63));
    EXPECT_FALSE(s.contains(64));
    EXPECT_FALSE(s.contains(1000));
    EXPECT_FALSE(s.contains(Kel::ExceptionIds::internal));
    // The range id is 2, hence bit 2. Had the large ids wrapped modulo 64, bits 0 and 40 would be
    // set here too.
    EXPECT_EQ(s.bits(), (std::uint64_t{1} << 2) | (std::uint64_t{1} << 63));
}

// depth() counts the guards alive on the calling thread. expecting() is true as soon as one of
// them names the id or names any.
TEST(Expect, GuardsNestPerThread) {
    EXPECT_EQ(Kel::Expect::depth(), 0);
    EXPECT_FALSE(Kel::Expect::expecting(Kel::ExceptionIds::range));
    {
        Kel::Expect outer(Kel::ExceptionIds::range);
        {
            Kel::Expect inner(Kel::ExceptionIds::internal);
            EXPECT_EQ(Kel::Expect::depth(), 2);
            EXPECT_TRUE(Kel::Expect::expecting(Kel::ExceptionIds::range)) << "outer still counts";
            EXPECT_TRUE(Kel::Expect::expecting(Kel::ExceptionIds::internal));
            EXPECT_FALSE(Kel::Expect::expecting(Kel::ExceptionIds::nameInUse));

            // A new thread starts with no guards although two are alive on this one. The join
            // comes before the thread object is destroyed, as a joinable std::thread would
            // otherwise terminate the program.
            std::thread([] {
                EXPECT_EQ(Kel::Expect::depth(), 0);
                EXPECT_FALSE(Kel::Expect::expecting(Kel::ExceptionIds::range));
            }).join();
        }
        EXPECT_EQ(Kel::Expect::depth(), 1);
        EXPECT_FALSE(Kel::Expect::expecting(Kel::ExceptionIds::internal));
        {
            Kel::Expect any(Kel::ExceptionIds::any);
            EXPECT_TRUE(Kel::Expect::expecting(Kel::ExceptionIds::attrLogRecord));
        }
        EXPECT_FALSE(Kel::Expect::expecting(Kel::ExceptionIds::attrLogRecord));
    }
    EXPECT_EQ(Kel::Expect::depth(), 0);
}

// Filled by the hook, whose lambda captures nothing, and read by the tests. It outlives a single
// test, so SetUp has to empty it.
std::vector<std::string> reported;

class UnexpectedHook : public ::testing::Test {
  protected:
    void SetUp() override {
        reported.clear();
        Kel::Expect::unexpectedExceptionHookIs([](Kel::Exception const& e) {
            reported.push_back(std::to_string(e.id()) + ":" + e.message().str());
        });
    }
    // Takes the hook out again, so that exceptions raised by later tests are not recorded here.
    void TearDown() override { Kel::Expect::unexpectedExceptionHookIs(nullptr); }

    // Raises a range error and returns whether it reached the caller.
    static bool raiseRange(char const* message) {
        try {
            Kel::throwRangeException(message);
        } catch (Kel::RangeException const&) {
            return true;
        }
        // Reached only if the raise returned. An exception that is no RangeException leaves this
        // function and fails the test.
        return false;
    }
};

TEST_F(UnexpectedHook, SeesOnlyWhatNoGuardExpects) {
    EXPECT_TRUE(raiseRange("unguarded"));
    {
        Kel::Expect guard(Kel::ExceptionIds::range);
        EXPECT_TRUE(raiseRange("expected"));
    }
    {
        Kel::Expect guard(Kel::ExceptionIds::any);
        EXPECT_TRUE(raiseRange("any"));
    }
    {
        // The innermost guard does not name the range id, but the outer one does, and that is
        // enough to keep the hook quiet.
        Kel::Expect outer(Kel::ExceptionIds::range);
        Kel::Expect inner(Kel::ExceptionIds::internal);
        EXPECT_TRUE(raiseRange("outer expects it"));
    }
    {
        Kel::Expect guard(Kel::ExceptionIds::internal);
        EXPECT_TRUE(raiseRange("other id"));
    }
    EXPECT_TRUE(raiseRange("after the guards"));
    // Six raises, three reports: the first, the one under a guard for another id, and the last, by
    // which time the guards are gone.
    std::vector<std::string> const want{"2:unguarded", "2:other id", "2:after the guards"};
    EXPECT_EQ(reported, want);
}

TEST_F(UnexpectedHook, NoHookNoReport) {
    // SetUp has installed a hook, so this shows that null removes it. The exception itself still
    // has to reach the caller.
    Kel::Expect::unexpectedExceptionHookIs(nullptr);
    EXPECT_TRUE(raiseRange("quiet"));
    EXPECT_TRUE(reported.empty());
}

} // namespace
