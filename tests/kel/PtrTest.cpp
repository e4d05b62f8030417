// Kel::Ptr and Kel::PtrInterface: counting, destruction, non-destructing
// objects, ValidPtr, and atomic counting across threads.
#include <Kel/Ptr>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Reports its own destruction through an int that lives outside it, so a test can still read the
// result once the object is gone.
class Counted : public Kel::PtrInterface {
  public:
    static Kel::Ptr<Counted> countedNew(int* destroyed) { return new Counted(destroyed); }

    // Readable only while the object lives, so it serves the tests that keep the object alive at a
    // count of zero.
    int zeroCalls = 0;
    bool refInDestructor = false;

    void zeroReferencesIs(bool b) override {
        EXPECT_TRUE(b);
        ++zeroCalls;
    }

  protected:
    explicit Counted(int* destroyed) : destroyed_(destroyed) {}
    ~Counted() override {
        // A destructor that hands itself around takes and drops a reference.
        if (refInDestructor)
            Kel::Ptr<Counted> self(this);
        // Adds one for each run of the destructor instead of setting a flag, so a second
        // destruction would show up as 2.
        ++*destroyed_;
    }

  private:
    // Not owned; the int has to outlive the object.
    int* destroyed_;
};

// Shares only the base with Counted, which makes it the target of a cast that has to fail.
class Other : public Kel::PtrInterface {};

TEST(Ptr, CountsAndDestroysAtZero) {
    int destroyed = 0;
    Kel::Ptr<Counted> a = Counted::countedNew(&destroyed);
    EXPECT_EQ(a->references(), 1u);
    {
        Kel::Ptr<Counted> b = a;
        Kel::Ptr<Kel::PtrInterface> base = b;
        Kel::Ptr<Kel::PtrInterface const> cbase = a;
        // The four are a, b, base and cbase; pointers to the base and to const count like the
        // rest.
        EXPECT_EQ(a->references(), 4u);
        // A move hands over b's reference, so the count stays at 4 and b is left empty.
        Kel::Ptr<Counted> moved = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_EQ(a->references(), 4u);
    }
    EXPECT_EQ(a->references(), 1u);

    Kel::Ptr<Counted>& alias = a;
    // With a count of 1, an assignment that dropped the old reference before taking the new one
    // would destroy the object here.
    a = alias; // copy to itself
    EXPECT_EQ(a->references(), 1u);
    a = a.ptr(); // raw pointer to itself
    EXPECT_EQ(a->references(), 1u);
    EXPECT_EQ(destroyed, 0);

    Counted* raw = a.release();
    EXPECT_FALSE(a);
    EXPECT_EQ(raw->references(), 1u) << "release keeps the reference";
    // Taking the raw pointer adds a second reference, and deleteRef then gives back the one that
    // release left without an owner. In the opposite order the count would reach zero first.
    a = raw;
    raw->deleteRef();
    EXPECT_EQ(destroyed, 0);

    a = nullptr;
    EXPECT_EQ(destroyed, 1);
}

TEST(Ptr, CastsKeepTheirOwnReference) {
    int destroyed = 0;
    Kel::Ptr<Kel::PtrInterface> base = Counted::countedNew(&destroyed);
    Kel::Ptr<Counted> down = Kel::ptr_cast<Counted>(base);
    ASSERT_TRUE(down);
    EXPECT_EQ(base->references(), 2u);
    // The failed cast yields a null pointer and must leave the count at 2.
    EXPECT_FALSE(Kel::ptr_cast<Other>(base));
    EXPECT_EQ(base->references(), 2u);
    // Once base lets go, down alone keeps the object alive.
    base = nullptr;
    down = nullptr;
    EXPECT_EQ(destroyed, 1);
}

TEST(Ptr, NondestructingObjectIsToldInsteadOfDestroyed) {
    int destroyed = 0;
    Kel::Ptr<Counted> p = Counted::countedNew(&destroyed);
    // Stays usable after p is cleared, because the object is not destroyed at zero while the state
    // is set.
    Counted* raw = p.ptr();
    raw->isNondestructingIs(true);
    p = nullptr;
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(raw->zeroCalls, 1);
    EXPECT_EQ(raw->references(), 0u);

    // The temporary raises the count from 0 to 1, and the swap moves that reference into p; the
    // temporary then ends holding p's former null.
    Kel::Ptr<Counted>(raw).swap(p); // taken again
    p = nullptr;
    EXPECT_EQ(raw->zeroCalls, 2);

    raw->isNondestructingIs(false);
    EXPECT_EQ(destroyed, 0) << "clearing the state does not destroy";
    { Kel::Ptr<Counted> again(raw); }
    EXPECT_EQ(destroyed, 1) << "the next release does";
}

TEST(Ptr, ReferenceTakenByTheDestructorDoesNotDestroyTwice) {
    int destroyed = 0;
    Kel::Ptr<Counted> p = Counted::countedNew(&destroyed);
    // The destructor now takes the count up and back to zero while it runs, which must not start a
    // second destruction.
    p->refInDestructor = true;
    p = nullptr;
    EXPECT_EQ(destroyed, 1);
}

TEST(Ptr, LiveObjectsCountsEveryFrameworkAllocation) {
    struct Big : Kel::PtrInterface {
        char payload[2000] = {};
    };
    // Other objects may already be alive, so only the difference from this value is checked.
    long long const before = Kel::VFPtrInterface::liveObjects();
    {
        std::vector<Kel::Ptr<Kel::PtrInterface>> v;
        for (int i = 0; i < 100; ++i)
            v.push_back(new Other());
        v.push_back(new Big());
        EXPECT_EQ(Kel::VFPtrInterface::liveObjects(), before + 101);
    }
    EXPECT_EQ(Kel::VFPtrInterface::liveObjects(), before);
}

TEST(ValidPtr, RefusesNull) {
    // Turns the outcome into text, so a missing exception fails as an ordinary string mismatch.
    auto message = [](auto make) -> std::string {
        try {
            make();
        } catch (Kel::RangeException const& e) {
            return e.message().str();
        }
        return "no exception";
    };
    // The three calls cover a raw null, an empty Ptr of the same type and an empty Ptr of a
    // derived type.
    EXPECT_EQ(message([] { Kel::ValidPtr<Other> p(static_cast<Other*>(nullptr)); }),
              "null ValidPtr");
    EXPECT_EQ(message([] { Kel::ValidPtr<Other> p(Kel::Ptr<Other>{}); }), "null ValidPtr");
    EXPECT_EQ(message([] { Kel::ValidPtr<Kel::PtrInterface> p(Kel::Ptr<Other>{}); }),
              "null ValidPtr");

    Kel::Ptr<Other> o = new Other();
    Kel::ValidPtr<Kel::PtrInterface> v(o);
    EXPECT_EQ(v.ptr(), o.ptr());
    EXPECT_EQ(o->references(), 2u);
}

// Restores the process-wide switch whatever the test does.
class ThreadSafePointers : public ::testing::Test {
  protected:
    void SetUp() override {
        // Has to be read before the switch is set, or TearDown would restore the wrong value.
        saved_ = Kel::VFPtrInterface::threadSafePointers();
        Kel::VFPtrInterface::enableThreadSafePointersIs(true);
    }
    void TearDown() override { Kel::VFPtrInterface::enableThreadSafePointersIs(saved_); }

  private:
    bool saved_ = false;
};

TEST_F(ThreadSafePointers, CountStaysExactAcrossThreads) {
    constexpr int threads = 8, rounds = 20000, kept = 50;
    int destroyed = 0;
    Kel::Ptr<Counted> shared = Counted::countedNew(&destroyed);
    // Sized before any thread starts and not resized afterwards, so each thread can fill its own
    // inner vector without a lock.
    std::vector<std::vector<Kel::Ptr<Counted>>> keep(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value, since the loop changes it while the threads run.
        pool.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                // Each round adds two references, for a and b, and drops both at the end; the move
                // into c adds none. The net change is zero, so a lost update would remain visible
                // in the final count.
                Kel::Ptr<Counted> a = shared;
                Kel::Ptr<Kel::PtrInterface> b = a;
                Kel::Ptr<Counted> c = std::move(a);
            }
            for (int i = 0; i < kept; ++i)
                keep[t].push_back(shared);
        });
    }
    for (auto& th : pool)
        th.join();
    // Exact only after the joins: 1 + 8 * 50 = 401.
    EXPECT_EQ(shared->references(), 1u + threads * kept);

    pool.clear();
    for (int t = 0; t < threads; ++t) {
        // The kept references are dropped concurrently as well, while shared holds the last one so
        // that the object survives until the check.
        pool.emplace_back([&, t] { keep[t].clear(); });
    }
    for (auto& th : pool)
        th.join();
    EXPECT_EQ(shared->references(), 1u);
    shared = nullptr;
    EXPECT_EQ(destroyed, 1);
}

} // namespace
