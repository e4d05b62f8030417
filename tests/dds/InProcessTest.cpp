// The publisher and the subscriber in one process, over loopback: what a
// mirror holds after a late join, after changes, deletes, a lost and a
// returning writer, and what it refuses.
#include "InProcess.h"

#include "../replication/ModelDigest.h"

#include <dds/Topics>

#include <hardware/Gpio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace DdsTest;
using ::testing::HasSubstr;

// Joins a source model in the root directory to a mirror directory of its own, through two DDS
// participants on one loopback domain. start() builds the source and its publisher, mirrorIt() the
// subscriber, and a test that needs other options or another order does those steps by hand. Tests
// then change the source and poll: runUntil() turns the activity loop between checks, on the
// test's own thread, so live() and converged() drive the work as well as wait for it. Publisher
// and subscriber find each other by the model name, which both must be given alike.
class InProcess : public ::testing::Test {
  protected:
    // Builds the source before the publisher is handed the root directory. A test that must alter
    // the source before it is published, as the one on references outside the roots does, cannot
    // use this and repeats the steps.
    void start(unsigned chips, D::Publisher::Options po = {}) {
        source = std::make_unique<SourceModel>(chips);
        // Lets a test set other options and leave the name out. mirrorIt() always asks for the
        // fixture's name, so a name of the caller's own needs a subscriber made by hand.
        if (po.model.empty())
            po.model = model;
        publisherParticipant = std::make_unique<D::Participant>(loopbackConfig());
        publisher = std::make_unique<D::Publisher>(*publisherParticipant, po);
        publisher->entitiesOf(*Kel::Dir::root());
    }
    // The subscriber gets its own participant, so that a test can destroy the publisher's whole
    // side while the mirror stays up.
    void mirrorIt() {
        subscriberParticipant = std::make_unique<D::Participant>(loopbackConfig());
        D::Subscriber::Options so;
        so.model = model;
        subscriber = std::make_unique<D::Subscriber>(*subscriberParticipant, mirror, so);
    }
    // Looks at the subscriber's state alone and compares no values; use converged() where the
    // contents matter.
    bool live() {
        return runUntil([&] { return subscriber->state() == D::Subscriber::State::live; });
    }
    // Takes a new snapshot of both trees at each check, for up to runUntil's default 10 s. The
    // check comes before the loop is turned, so a mirror that is already live and equal answers
    // true at once.
    bool converged() {
        return runUntil([&] {
            return subscriber->state() == D::Subscriber::State::live &&
                   differenceOf(*source, *mirror).empty();
        });
    }
    // Text for a failed assertion. It dereferences the subscriber and the source, so it may be
    // called only after both exist.
    std::string state() const {
        return std::string(D::stateName(subscriber->state())) + " " + subscriber->reason() +
               ", pending " + std::to_string(subscriber->pending()) + ", refused " +
               std::to_string(subscriber->samplesRefused()) + " (" + subscriber->lastRefusal() +
               "), difference: " + differenceOf(*source, *mirror);
    }
    // The publisher and subscriber were built on references to their participants, so they go
    // first. The source goes last, because its destructor takes its entities out of the root
    // directory that was published. Resetting a pointer that a test left empty does nothing.
    void TearDown() override {
        subscriber.reset();
        publisher.reset();
        subscriberParticipant.reset();
        publisherParticipant.reset();
        source.reset();
    }

    std::string const model = modelName("inproc");
    // Not entered in the root directory, which is what the publisher is given, so the mirror is
    // not published in its turn.
    Kel::Ptr<Kel::Dir> mirror = Kel::Dir::dirNew("mirror");
    std::unique_ptr<SourceModel> source;
    // Declared ahead of the publisher and subscriber: members are destroyed in reverse order, so
    // the participants outlast their users even without TearDown.
    std::unique_ptr<D::Participant> publisherParticipant, subscriberParticipant;
    std::unique_ptr<D::Publisher> publisher;
    std::unique_ptr<D::Subscriber> subscriber;
};

TEST_F(InProcess, ALateJoinerHoldsTheWholeModel) {
    start(20);
    // Turns the loop before any reader exists, so that the mirror really joins late and does not
    // simply follow the first writes.
    runFor(50ms);
    mirrorIt();
    ASSERT_TRUE(converged()) << state();
    // Equal trees alone would not show a refusal that a later sample made good, hence the separate
    // count.
    EXPECT_EQ(subscriber->samplesRefused(), 0u) << subscriber->lastRefusal();
    // References resolve inside the mirror, not to the source's entities.
    auto* cell = dynamic_cast<Q::CellConfig*>(mirror->entity("cell0"));
    ASSERT_TRUE(cell);
    // In SourceModel chip1 is the one chip with both references: every chip but chip0 gets the
    // descriptor, and chip1 alone gets the reset line.
    Kel::Ptr<Q::QorConfig> chip1 = cell->qorConfig("chip1");
    ASSERT_TRUE(chip1 && chip1->vandDesc() && chip1->reset());
    // Compares addresses, not names: the source has a reset0 too, and a reference to that one
    // would look the same in a snapshot by name.
    EXPECT_EQ(chip1->reset().ptr(), mirror->entity("reset0"));
    EXPECT_EQ(chip1->vandDesc().ptr(), cell->vandDesc("vand1").ptr());
}

// A reactor on the mirror's chip counts what it is told.
class Told : public Q::QorConfig::Notifiee {
  public:
    static Kel::Ptr<Told> toldNew() { return new Told(); }
    void onRngBytes() override { ++rngBytes; }
    void onCmdTimeout() override { ++cmdTimeout; }
    void onMaxResponseSize() override { ++maxResponseSize; }
    // maxResponseSize is never changed by the test, so its count shows whether applying a sample
    // also announces attributes that stayed the same.
    int rngBytes = 0, cmdTimeout = 0, maxResponseSize = 0;
};

// Makes three assignments to two attributes of one chip, then counts samples on the writing side
// and notifications on the reading side.
TEST_F(InProcess, ChangesOfAChipInOneRoundCostOneSampleAndTellOnlyWhatChanged) {
    start(3);
    mirrorIt();
    ASSERT_TRUE(converged()) << state();
    auto* cell = dynamic_cast<Q::CellConfig*>(mirror->entity("cell0"));
    Kel::Ptr<Q::QorConfig> replica = cell->qorConfig("chip2");
    Kel::Ptr<Told> told = Told::toldNew();
    // Attached after the mirror has converged, so that the values of the first join are not
    // counted.
    told->reactTo(replica);

    std::uint64_t const before = publisher->samplesWritten();
    Kel::Ptr<Q::QorConfig> chip = source->cell->qorConfig("chip2");
    chip->rngBytesIs(1000);
    chip->rngBytesIs(1001);
    chip->cmdTimeoutIs(7.5);
    // Writes the pending changes now; with no turn of the loop asked for since the count was
    // taken, the difference belongs to these three assignments.
    publisher->flush();
    EXPECT_EQ(publisher->samplesWritten() - before, 1u);
    ASSERT_TRUE(runUntil([&] {
        return replica->rngBytes() == 1001 && replica->cmdTimeout() == 7.5;
    })) << state();
    // rngBytes was set to 1000 and then 1001, but the one sample carries the last value, so the
    // mirror's reactor hears of a single change.
    EXPECT_EQ(told->rngBytes, 1);
    EXPECT_EQ(told->cmdTimeout, 1);
    EXPECT_EQ(told->maxResponseSize, 0);
    // Detaches the reactor while the replica still exists, before the fixture takes the mirror
    // down.
    told->reactTo(nullptr);
}

TEST_F(InProcess, ADeletedChipGoesFromEveryMirrorAndALaterJoinerNeverHasIt) {
    start(8);
    mirrorIt();
    ASSERT_TRUE(converged()) << state();
    // Holding a reference keeps the replica alive after its deletion, so that its parent can still
    // be asked for below.
    Kel::Ptr<Q::QorConfig> old =
        dynamic_cast<Q::CellConfig*>(mirror->entity("cell0"))->qorConfig("chip7");
    ASSERT_TRUE(old);
    // The chip is both listed in the directory and held by its cell, so it has to be taken out of
    // both.
    source->configs->qorConfigDel("chip7");
    source->cell->qorConfigDel("chip7");
    ASSERT_TRUE(converged()) << state();
    auto* mirroredDir = dynamic_cast<Q::AllConfigDir*>(mirror->entity("configs"));
    EXPECT_FALSE(mirroredDir->qorConfig("chip7"));
    EXPECT_FALSE(old->parent()) << "the replica left its cell";

    // A second mirror that joins now gets the disposed marker, not the chip.
    Kel::Ptr<Kel::Dir> late = Kel::Dir::dirNew("late");
    D::Subscriber::Options so;
    so.model = model;
    // Shares the first subscriber's participant but fills a directory of its own.
    D::Subscriber second(*subscriberParticipant, late, so);
    // Waits for live and not for equality: the comparison that follows gets no further time, so it
    // also tests that live means the whole model is there.
    ASSERT_TRUE(runUntil([&] { return second.state() == D::Subscriber::State::live; }))
        << D::stateName(second.state());
    EXPECT_EQ(differenceOf(*source, *late), "");
    EXPECT_FALSE(dynamic_cast<Q::CellConfig*>(late->entity("cell0"))->qorConfig("chip7"));
}

// A deleted chip leaves a disposed marker for later joiners, and after
// forgetAfter no marker at all (a churning cell keeps none for ever).
TEST_F(InProcess, ADeletedChipsMarkerIsForgottenAfterItsTime) {
    D::Publisher::Options po;
    po.forgetAfter = 300ms;
    start(4, po);
    source->configs->qorConfigDel("chip3");
    source->cell->qorConfigDel("chip3");
    // Sends the disposal before the first count is made.
    publisher->flush();
    D::Topics topics(*publisherParticipant, "qor");
    // The disposed instances a new reader of the chips is told of.
    auto markers = [&] {
        // A new reader for each count, so that it is told what the writer still keeps for late
        // joiners and not what an earlier reader has already taken.
        D::Handle r = topics.readerNew(D::Topic::qorConfig, nullptr);
        unsigned disposed = 0;
        // The predicate always answers false, which turns runUntil into a plain 150 ms of reading;
        // its result is ignored.
        runUntil(
            [&] {
                // Null sample pointers make dds_take lend its own buffers instead of copying into
                // the caller's, so each successful take must be paired with dds_return_loan.
                void* samples[16] = {};
                dds_sample_info_t infos[16];
                dds_return_t n = dds_take(r.get(), samples, infos, 16, 16);
                for (dds_return_t i = 0; i < n; ++i)
                    disposed += infos[i].instance_state == DDS_IST_NOT_ALIVE_DISPOSED ? 1 : 0;
                // Zero means nothing was read and a negative value is an error; in neither case is
                // there a loan to return.
                if (n > 0)
                    dds_return_loan(r.get(), samples, n);
                return false;
            },
            150ms);
        return disposed;
    };
    EXPECT_EQ(markers(), 1u);
    // The first count took about 150 ms, within the 300 ms of forgetAfter. With these 400 ms
    // added, some 550 ms have passed since the disposal when the second count starts.
    runFor(400ms);
    EXPECT_EQ(markers(), 0u);
}

// The dispose comes while the chip's only value is still unread: the
// reader keeps that value, marked disposed, and no sample of its own.
TEST_F(InProcess, AChipAddedAndDeletedBeforeTheMirrorReadsIsNeverMade) {
    start(2);
    mirrorIt();
    ASSERT_TRUE(converged()) << state();
    Kel::Ptr<Q::QorConfig> brief = source->cell->qorConfigIs("brief", nullptr).ptr();
    source->configs->qorConfigIs(brief);
    // Flushed between adding and deleting, so that the value really goes out; otherwise the two
    // changes could cancel out before anything was written. The test does not turn the loop until
    // both flushes are done.
    publisher->flush();
    source->configs->qorConfigDel("brief");
    source->cell->qorConfigDel("brief");
    publisher->flush();
    ASSERT_TRUE(converged()) << state();
    EXPECT_FALSE(dynamic_cast<Q::CellConfig*>(mirror->entity("cell0"))->qorConfig("brief"));
}

TEST_F(InProcess, ALostWriterMakesTheMirrorStaleAndTheSameObjectsLiveAgain) {
    start(4);
    mirrorIt();
    ASSERT_TRUE(converged()) << state();
    auto* cell = dynamic_cast<Q::CellConfig*>(mirror->entity("cell0"));
    Kel::Ptr<Q::QorConfig> replica = cell->qorConfig("chip3");
    std::vector<D::Subscriber::State> seen;
    // The callback refers to a local vector, while the subscriber belongs to the fixture and
    // outlives the test body; that is why it is cleared at the end.
    subscriber->onState = [&](D::Subscriber::State s) { seen.push_back(s); };

    // The source goes (its writers with it); nothing is deleted.
    publisher.reset();
    // Goes after the publisher built on it. The subscriber has a participant of its own and is
    // untouched.
    publisherParticipant.reset();
    ASSERT_TRUE(runUntil([&] { return subscriber->state() == D::Subscriber::State::stale; }))
        << state();
    EXPECT_THAT(subscriber->reason(), HasSubstr("lost its writer"));
    EXPECT_EQ(cell->qorConfigCount(), 4u);
    EXPECT_EQ(differenceOf(*source, *mirror), "") << "a stale mirror keeps every value";

    // It comes back with a change made meanwhile.
    source->cell->qorConfig("chip3")->rngBytesIs(4242);
    D::Publisher::Options po;
    po.model = model;
    // New participant and new writers; the model name is what ties them to the mirror that is
    // already there.
    publisherParticipant = std::make_unique<D::Participant>(loopbackConfig());
    publisher = std::make_unique<D::Publisher>(*publisherParticipant, po);
    publisher->entitiesOf(*Kel::Dir::root());
    ASSERT_TRUE(converged()) << state();
    // Compared by address: code that holds or reacts to a replica must not lose it when the source
    // restarts.
    EXPECT_EQ(cell->qorConfig("chip3").ptr(), replica.ptr()) << "the same replica object";
    EXPECT_EQ(mirror->entity("cell0"), cell);
    EXPECT_EQ(replica->rngBytes(), 4242u);
    ASSERT_GE(seen.size(), 2u);
    // Only the first and last states are fixed; the mirror may pass through others between them.
    EXPECT_EQ(seen.front(), D::Subscriber::State::stale);
    EXPECT_EQ(seen.back(), D::Subscriber::State::live);
    subscriber->onState = nullptr;
}

// What the published roots refer to outside themselves (a reset line, a
// descriptor's device that no directory holds) is published at the top of
// the model under its name, where a log mirror puts it too: the mirror is
// whole and its references resolve inside it.
TEST_F(InProcess, ReferencesOutsideThePublishedRootsResolveInTheMirror) {
    using namespace Hardware;
    // Built by hand and not by start(), because the outside entities must be referred to before
    // the model is first published.
    source = std::make_unique<SourceModel>(3);
    Kel::Ptr<Fru::Gpo> line = Fru::Gpo::gpoNew("line9");
    line->assertedIs(true);
    source->cell->qorConfig("chip2")->resetIs(line);
    // Reached only through vand9; like line9 it is not entered in the root directory.
    Kel::Ptr<SmbusDevice> bus = SmbusDevice::smbusDeviceNew("smbus9");
    source->cell->vandDescIs("vand9", bus, PlexaAccelId(1), SmbusId(9), SmbusDeviceId(0x51),
                             SmbusAddrSize::oneByte, false, SmbusDelay::delay10us,
                             SmbusDelay::delay50us, false, SmbusTimeout::timeout35ms,
                             PlexaAgentId(4));
    D::Publisher::Options po;
    po.model = model;
    publisherParticipant = std::make_unique<D::Participant>(loopbackConfig());
    publisher = std::make_unique<D::Publisher>(*publisherParticipant, po);
    publisher->entitiesOf(*Kel::Dir::root());
    mirrorIt();
    ASSERT_TRUE(converged()) << state();
    auto* cell = dynamic_cast<Q::CellConfig*>(mirror->entity("cell0"));
    ASSERT_TRUE(cell);
    // differenceOf() compares the names SourceModel entered, which do not include line9 or smbus9,
    // so these are looked up one by one.
    auto* mirroredLine = dynamic_cast<Fru::Gpo*>(mirror->entity("line9"));
    ASSERT_TRUE(mirroredLine) << "the reset line is at the top of the mirror";
    EXPECT_EQ(cell->qorConfig("chip2")->reset().ptr(), mirroredLine);
    EXPECT_TRUE(mirroredLine->asserted());
    Kel::Ptr<SmbusVand::VandDesc> vand9 = cell->vandDesc("vand9");
    ASSERT_TRUE(vand9);
    EXPECT_EQ(vand9->device().ptr(), mirror->entity("smbus9"));

    // A reference that moves to another outside entity brings that one too.
    Kel::Ptr<Fru::Gpo> other = Fru::Gpo::gpoNew("line10");
    // Unlike line9, this entity becomes known while the model is already live, so it has to be
    // published because of a change.
    source->cell->qorConfig("chip2")->resetIs(other);
    ASSERT_TRUE(runUntil([&] {
        return cell->qorConfig("chip2")->reset().ptr() == mirror->entity("line10");
    })) << state();
}

// A descriptor changed in place (its cell tells no one) reaches the
// mirror's same descriptor, which the chips made with it keep; a reset
// line's and a pin configuration's values, which their types tell no one
// of either, follow within the refresh.
TEST_F(InProcess, EntitiesChangedInPlaceReachTheSameReplicas) {
    using namespace Hardware;
    D::Publisher::Options po;
    // Short, so that values which no notification announces are picked up soon after they change.
    po.refreshEvery = 50ms;
    start(3, po);
    Kel::Ptr<Gpio::PinConfig> pin = Gpio::PinConfig::pinConfigNew("pin0");
    pin->pulseMsIs(20);
    Kel::Dir::root()->entryIs(pin);
    // Makes converged() compare the pin as well, and lets SourceModel's destructor take it out of
    // the root directory.
    source->names.push_back(pin->name());
    // The pin was entered after start() had handed over the root, so the publisher is given it
    // directly.
    publisher->entityIs(pin);
    mirrorIt();
    ASSERT_TRUE(converged()) << state();
    auto* cell = dynamic_cast<Q::CellConfig*>(mirror->entity("cell0"));
    Kel::Ptr<SmbusVand::VandDesc> replica = cell->vandDesc("vand1");
    ASSERT_TRUE(replica);
    auto* mirroredPin = dynamic_cast<Gpio::PinConfig*>(mirror->entity("pin0"));
    ASSERT_TRUE(mirroredPin);
    EXPECT_EQ(mirroredPin->pulseMs(), 20u) << "values come with the late join";

    source->cell->vandDesc("vand1")->busTimeoutIs(SmbusTimeout::timeout25ms);
    source->reset->assertedIs(true);
    pin->activeLowIs(true);
    ASSERT_TRUE(runUntil([&] {
        auto* line = dynamic_cast<Fru::Gpo*>(mirror->entity("reset0"));
        return replica->busTimeout() == SmbusTimeout::timeout25ms && line && line->asserted() &&
               mirroredPin->activeLow();
    })) << state();
    EXPECT_EQ(cell->vandDesc("vand1").ptr(), replica.ptr()) << "the same descriptor";
    EXPECT_EQ(cell->qorConfig("chip1")->vandDesc().ptr(), replica.ptr());
    EXPECT_EQ(differenceOf(*source, *mirror), "");
}

// A deadline on the statuses: a model whose statuses are all written in
// time is live; one that stops writing one goes stale, naming it, and is
// live again with the same objects once it is written.
TEST_F(InProcess, AStatusPastItsDeadlineMakesTheModelStaleUntilItIsWritten) {
    D::Publisher::Options po;
    po.deadline = 300ms;
    start(2, po);
    // mirrorIt() sets no deadline, so this subscriber is made by hand, with the same 300 ms as the
    // publisher.
    subscriberParticipant = std::make_unique<D::Participant>(loopbackConfig());
    D::Subscriber::Options so;
    so.model = model;
    so.deadline = 300ms;
    subscriber = std::make_unique<D::Subscriber>(*subscriberParticipant, mirror, so);
    // Writes about every 50 ms, some six times within one deadline. With both chips written, it
    // also checks in each round that the model has not gone stale.
    auto refresh = [&](bool both, std::chrono::milliseconds d) {
        auto const end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end) {
            source->status->qorStatus("chip0")->cmdSuccessInc(1);
            if (both)
                source->status->qorStatus("chip1")->cmdSuccessInc(1);
            runFor(50ms);
            if (both) {
                EXPECT_NE(subscriber->state(), D::Subscriber::State::stale) << state();
            }
        }
    };
    ASSERT_TRUE(live()) << state();
    auto* cell = dynamic_cast<Q::CellStatus*>(mirror->entity("cell0status"));
    Kel::Ptr<Q::QorStatus> replica = cell->qorStatus("chip1");
    refresh(true, 1000ms);
    // chip1 goes unwritten for 1000 ms against a deadline of 300 ms. chip0 is still written, so
    // the reason must name chip1 and not the whole cell.
    refresh(false, 1000ms);
    EXPECT_EQ(subscriber->state(), D::Subscriber::State::stale);
    EXPECT_EQ(subscriber->reason(), "dds: model '" + model +
                                        "' missed the deadline of 300 ms: "
                                        "/cell0status/qorStatus/chip1");
    source->status->qorStatus("chip1")->cmdSuccessInc(1);
    source->status->qorStatus("chip0")->cmdSuccessInc(1);
    ASSERT_TRUE(converged()) << state();
    EXPECT_EQ(cell->qorStatus("chip1").ptr(), replica.ptr());
}

// One write request and its expected answer: whether the publisher allows writes, what is asked
// for, and what must come back.
struct WriteCase {
    char const* name;
    bool allow;
    char const* attribute;
    char const* value;
    bool applied;
    char const* message; // a part of it
};

class Writes : public InProcess, public ::testing::WithParamInterface<WriteCase> {};

// Sends the request from the mirror's side and waits for the source's answer. An accepted value
// must then come back to the mirror through normal publication.
TEST_P(Writes, AreRefusedUnlessAllowedAndThenAppliedAndSeenByTheMirror) {
    WriteCase const& c = GetParam();
    D::Publisher::Options po;
    po.allowWrites = c.allow;
    start(2, po);
    mirrorIt();
    ASSERT_TRUE(converged()) << state();
    // The number returned identifies the request, and is what writeResult() needs to find its
    // answer.
    std::uint64_t seq =
        subscriber->writeRequest(model, "/cell0/qorConfig/chip1", c.attribute, c.value);
    bool applied = false;
    std::string message;
    ASSERT_TRUE(runUntil([&] { return subscriber->writeResult(seq, applied, message); }))
        << "no answer";
    EXPECT_EQ(applied, c.applied) << message;
    EXPECT_THAT(message, HasSubstr(c.message));
    // Checked after refusals too: a refused write must not leave the mirror with a value the
    // source does not have.
    ASSERT_TRUE(converged()) << state();
    Kel::Ptr<Q::QorConfig> chip = source->cell->qorConfig("chip1");
    // chip1 starts at 64 + 1 = 65, so 4096 can only come from the request. The right side is true
    // for the one row that is both applied and about rngBytes.
    EXPECT_EQ(chip->rngBytes() == 4096u, c.applied && std::string(c.attribute) == "rngBytes");
}

// All rows but the first allow writes, so that their refusals come from the attribute or value and
// not from the missing permission.
WriteCase const writeCases[] = {
    {"RefusedByDefault", false, "rngBytes", "4096", false,
     "write-update from readonly proxy: /cell0/chip1 peerName: dds:"},
    {"Allowed", true, "rngBytes", "4096", true, ""},
    {"ReadOnlyAttribute", true, "defaultCmdTimeout", "5", false, "read-only"},
    {"ValueThatDoesNotRead", true, "rngBytes", "lots", false, "malformed number"},
    {"UnknownAttribute", true, "noSuchThing", "1", false, "noSuchThing"},
};
// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Dds, Writes, ::testing::ValuesIn(writeCases),
                         [](auto const& info) { return std::string(info.param.name); });

// Bytes of a peer are outside input: samples that do not read are refused
// whole, and the rest of the model is applied all the same.
TEST_F(InProcess, BadSamplesAreRefusedAndNothingOfThemIsApplied) {
    start(1);
    mirrorIt();
    ASSERT_TRUE(converged()) << state();
    D::Topics topics(*publisherParticipant, "qor");
    // A bare writer on the entity topic, which bypasses the publisher and can therefore send what
    // the publisher would not.
    D::Handle raw = topics.writerNew(D::Topic::entity);
    struct Bad {
        char const* path;
        char const* type;
        char const* args;
        char const* values;
    };
    // The first rows spoil the path, type or constructor arguments. The last three have a usable
    // path and type and bad values alone, so they show whether an entity is left behind when its
    // values fail.
    Bad const bad[] = {
        {"no-slash", "Fru::Gpo", "", ""},
        {"/a/b", "Fru::Gpo", "", ""},
        {"/x", "No::SuchType", "", ""},
        {"/cell0/vandDesc/v2", "SmbusVand::VandDesc", "'v2'\n&null", ""},
        {"/cell0/vandDesc/v3", "SmbusVand::VandDesc",
         "'v3'\n&null\n1\n2\n3\nbadSize\nfalse\ndelay10us\ndelay10us\nfalse\ntimeout35ms\n4",
         ""},
        {"/x1", "Fru::Gpo", "", "asserted=maybe"},
        {"/x2", "Fru::Gpo", "", "noSuchValue=1"},
        {"/x3", "Fru::Gpo", "", "asserted"},
    };
    std::uint64_t const before = subscriber->samplesRefused();
    for (Bad const& b : bad) {
        // A fresh, writable copy, because the sample's fields are char* while the model name is
        // const.
        std::string m = model;
        // Qor_Entity's layout: its five strings.
        struct {
            // dds_write takes an untyped pointer, so the compiler does not check this: the number
            // and order of the fields must follow the IDL struct.
            char *model, *path, *type, *args, *values;
        } sample{m.data(), const_cast<char*>(b.path), const_cast<char*>(b.type),
                 const_cast<char*>(b.args), const_cast<char*>(b.values)};
        ASSERT_EQ(dds_write(raw.get(), &sample), 0);
    }
    dds_write_flush(raw.get());
    // Each of the eight rows must be counted as refused, on top of what was refused before.
    ASSERT_TRUE(runUntil([&] { return subscriber->samplesRefused() - before >= std::size(bad); }))
        << subscriber->samplesRefused() - before << " refused, last: " << subscriber->lastRefusal();
    // These names are not in the source, and differenceOf() looks up the source's names only, so
    // leftovers at the top need this check.
    for (char const* x : {"x", "x1", "x2", "x3"})
        EXPECT_FALSE(mirror->entity(x)) << x;
    auto* cell = dynamic_cast<Q::CellConfig*>(mirror->entity("cell0"));
    // Only SourceModel's vand1 may be there; v2 and v3 must not have been added to the cell.
    EXPECT_EQ(cell->vandDescCount(), 1u);
    EXPECT_EQ(differenceOf(*source, *mirror), "");
}

} // namespace

namespace {

// Random changes, additions and deletions of a source (the replication
// tests' model and changer): the mirror's digest equals the source's after
// each burst, and a mirror that joins afterwards too.
TEST(InProcessModel, EveryBurstOfRandomChangesEndsWithTheMirrorEqualToTheSource) {
    using ReplicationModel::digestOf;
    ReplicationModel::Model source(300);
    // Entered by hand and not through SourceModel, so the test also takes both out again at its
    // end.
    Kel::Dir::root()->entryIs(source.cell);
    Kel::Dir::root()->entryIs(source.configs);
    std::string const model = modelName("changes");
    {
        // One participant serves the publisher and both mirrors. The inner block destroys them all
        // before the source's entries are deleted from the root.
        D::Participant pp(loopbackConfig());
        D::Publisher::Options po;
        po.model = model;
        D::Publisher publisher(pp, po);
        publisher.entitiesOf(*Kel::Dir::root());
        D::Subscriber::Options so;
        so.model = model;
        // Before the first samples arrive the cell or the directory may be missing; the
        // placeholder text then makes the comparison fail and the wait go on.
        auto digestIn = [](D::Subscriber const& s) {
            auto cell = dynamic_cast<Q::CellConfig*>(s.replicas()->entity("cell0"));
            auto configs = dynamic_cast<Q::AllConfigDir*>(s.replicas()->entity("configs"));
            return cell && configs ? digestOf(*cell, *configs) : std::string("(none)");
        };
        D::Subscriber mirror(pp, Kel::Dir::dirNew("mirror"), so);
        ReplicationModel::Changer changer(18);
        for (int burst = 0; burst < 4; ++burst) {
            for (int i = 0; i < 500; ++i) {
                changer.change(source);
                // Turns the loop at i = 0, 50, ... 450, ten times a burst, so that changes go out
                // in several rounds while others are still being made.
                if (i % 50 == 0)
                    runFor(1ms);
            }
            // Taken once the burst is over; the source does not change during the wait, so the
            // mirror has a fixed target.
            std::string const want = digestOf(*source.cell, *source.configs);
            EXPECT_TRUE(runUntil([&] {
                return mirror.state() == D::Subscriber::State::live && digestIn(mirror) == want;
            })) << "burst "
                << burst << ": " << D::stateName(mirror.state()) << ", pending " << mirror.pending()
                << ", refused " << mirror.samplesRefused() << " " << mirror.lastRefusal();
        }
        // Joins after 4 x 500 = 2000 changes and has to reach the same digest without having
        // followed them.
        D::Subscriber late(pp, Kel::Dir::dirNew("late"), so);
        std::string const want = digestOf(*source.cell, *source.configs);
        EXPECT_TRUE(runUntil(
            [&] { return late.state() == D::Subscriber::State::live && digestIn(late) == want; }));
    }
    Kel::Dir::root()->entryDel("configs");
    Kel::Dir::root()->entryDel("cell0");
}

} // namespace
