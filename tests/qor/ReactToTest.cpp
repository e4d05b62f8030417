// Registering a reactor in one call (Kel::TypedNotifiee::reactTo) against the
// two calls it stands for, for a chip's reactor and for a generic reactor.
#include <Kel/GenericIf>
#include <Kel/Type>
#include <qor/HwQor>

#include <gtest/gtest.h>

namespace {

using Hardware::Qor::QorConfig;

// Counts the callbacks for one attribute. The private constructor leaves rngReactorNew() as the
// way to make one, so the object is held by a Ptr from the start.
class RngReactor : public QorConfig::NotifieeConst {
public:
    static Kel::Ptr<RngReactor> rngReactorNew() { return new RngReactor(); }
    void onRngBytes() override { ++calls; }
    int calls = 0;

private:
    RngReactor() = default;
};

class ReactTo : public ::testing::Test {
protected:
    Kel::Ptr<QorConfig> chip = new QorConfig("chip0", nullptr);
    Kel::Ptr<QorConfig> other = new QorConfig("chip1", nullptr);
    // Declared last and therefore released first, while both entities still exist.
    Kel::Ptr<RngReactor> r = RngReactor::rngReactorNew();
};

TEST_F(ReactTo, WatchesAndRegistersInOneCall) {
    r->reactTo(chip);
    EXPECT_EQ(r->notifier(), chip.ptr());
    EXPECT_TRUE(r->isRegisteredNotifiee());
    chip->rngBytesIs(100);
    EXPECT_EQ(r->calls, 1);
}

// What the one call saves: notifierIs alone watches, but nothing is called.
TEST_F(ReactTo, TheNotifierAloneIsNeverCalled) {
    r->notifierIs(chip);
    chip->rngBytesIs(100);
    EXPECT_EQ(r->calls, 0);
    r->isRegisteredNotifieeIs(true);
    chip->rngBytesIs(101);
    // One and not two: the change made before registering is not told afterwards.
    EXPECT_EQ(r->calls, 1);
}

TEST_F(ReactTo, NullStopsAndLetsTheNotifierGo) {
    r->reactTo(chip);
    // Compared as a difference, so the test does not depend on how many references the fixture
    // itself holds.
    auto before = chip->references();
    r->reactTo(nullptr);
    EXPECT_EQ(r->notifier(), nullptr);
    // Null clears the flag too, so a later notifierIs() alone would not bring the callbacks back.
    EXPECT_FALSE(r->isRegisteredNotifiee());
    EXPECT_EQ(chip->references(), before - 1);
    chip->rngBytesIs(100);
    EXPECT_EQ(r->calls, 0);
}

TEST_F(ReactTo, MovesFromOneEntityToAnother) {
    r->reactTo(chip);
    r->reactTo(other);
    chip->rngBytesIs(100);
    EXPECT_EQ(r->calls, 0);
    other->rngBytesIs(100);
    EXPECT_EQ(r->calls, 1);
    r->reactTo(other); // again: still registered once
    // A second registration would make this change count twice and give 3.
    other->rngBytesIs(101);
    EXPECT_EQ(r->calls, 2);
}

// Keeps just the attribute identifiers, in the order they are told, and ignores the interface
// passed along.
class GenericRecorder : public Kel::GenericIf::Notifiee {
public:
    static Kel::Ptr<GenericRecorder> genericRecorderNew() { return new GenericRecorder(); }
    void onGenericAttribute(Kel::AttributeId id, Kel::Ptr<Kel::GenericIf const> const&) override {
        ids.push_back(id);
    }
    std::vector<Kel::AttributeId> ids;

private:
    GenericRecorder() = default;
};

TEST_F(ReactTo, AGenericReactorToo) {
    Hardware::Qor::kelInitHwQor();
    Kel::Ptr<Kel::GenericIf> g = Kel::KelType::genericIf(chip.ptr(), false);
    Kel::Ptr<GenericRecorder> rec = GenericRecorder::genericRecorderNew();
    rec->reactTo(g);
    // The change is made on the chip itself, yet the reactor on its generic interface hears of it
    // by identifier.
    chip->rngBytesIs(100);
    rec->reactTo(nullptr);
    chip->rngBytesIs(101);
    // A single 262: the change to 101 came after reactTo(nullptr) and left no entry.
    EXPECT_EQ(rec->ids, (std::vector<Kel::AttributeId>{262}));
}

} // namespace
