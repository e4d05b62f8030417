// Outbound scalars of the chip adapters: when a change is written at once,
// recorded as dirty or dropped; the flow-out's dirty bits; the drain's order,
// coalescing and resumption; references whose target is not announced yet;
// records the log refuses.
#include "AttrLogFixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace AttrLogTest;
using ConfigSa = Q::QorConfig::KelNboAttrLogSa;
using StatusSa = Q::QorStatus::KelNboAttrLogSa;
// Every bare adapter below is registered under this id, and it is the id by which their records
// are picked out of the tap.
constexpr EntityId five{5, 0};

// Keeps order and duplicates, so comparing with a list of ids checks the drain's order and that a
// coalesced attribute appears once.
std::vector<AttributeId> attrsOf(std::vector<Sent> const& sent) {
    std::vector<AttributeId> r;
    for (Sent const& s : sent) r.push_back(s.h.attrId);
    return r;
}

// What the writer of a change does.
struct Writer : ::testing::Test {
    ChipWorld w;
    // Without flowControlled the framework, not the adapter, decides whether a change is written
    // now or deferred.
    Bits const framework{Bits::notificationsOn};
    // With flowControlled that decision is the adapter's own, as it is for a mount's writer.
    Bits const controlled{Bits::notificationsOn | Bits::flowControlled};

    // Delivers what waits in the log and returns only the records of this delivery that belong to
    // id. The tap keeps everything ever delivered, so its size is taken first; a second call does
    // not return the earlier records again.
    std::vector<Sent> sentNow(EntityId id = five) {
        std::size_t from = w.link.tap.sent.size();
        w.link.deliver();
        return w.link.sentFor(id, from);
    }
};

TEST_F(Writer, ARngBytesChangeIsTheDocumentedRecord) {
    Ptr<ConfigSa> sa = w.bareAdapter(*w.cfg, framework, five);
    w.cfg->rngBytesIs(4096);
    // The copy has to be taken before sentNow(), since delivery empties the log. A bare adapter
    // writes no orphan record, so these bytes are the change and nothing else.
    std::vector<std::uint8_t> bytes(w.link.a.out->data(),
                                    w.link.a.out->data() + w.link.a.out->committed());
    // docs/wire-format.md, "a rngBytes change": header (5,0,262,0,4,0,0), 4096.
    std::vector<std::uint8_t> const want = {0x09, 0x0a, 0x0a, 0x8c, 0x04, 0x04, 0x00, 0x00, 0x10, 0x00};
    EXPECT_EQ(bytes, want);
    auto sent = sentNow();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].h.attrId, 262);
    EXPECT_EQ(sent[0].payload.u32(), 4096u);
}

// A change that can be written at once also settles an older deferral of the same attribute. If
// the bit stayed set, the next drain would send rngBytes a second time.
TEST_F(Writer, WithRoomTheFrameworkSaysTransmitAndTheDirtyBitIsCleared) {
    Ptr<ConfigSa> sa = w.bareAdapter(*w.cfg, framework, five);
    // The flow-out is created by hand, because with room in the log no change would create one and
    // there would be no dirty bit to preset.
    sa->ensureFlowOut(262);
    sa->flowOut()->kelIsRngBytesDirtyIs(true);
    w.cfg->rngBytesIs(100);
    EXPECT_EQ(sa->flowOut()->kelDirtyBitSet0().value(), 0u);
    auto sent = sentNow();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload.u32(), 100u);
}

// With deferAll each setter only marks its bit and moves the cursor; values are read when the
// drain runs. So the two changes of rngBytes become one record carrying 2, and the records follow
// attribute ids rather than the order of the calls.
TEST_F(Writer, DeferAllRecordsEveryChangeAndTheDrainWritesEachOnceInIdOrderWithItsLastValue) {
    Ptr<ConfigSa> sa = w.bareAdapter(*w.cfg, Bits(controlled.value() | Bits::deferAll), five);
    w.cfg->cmdTimeoutIs(2.5);
    w.cfg->rngBytesIs(1);
    w.cfg->hasBoardMacIs(true);
    w.cfg->rngBytesIs(2);
    EXPECT_EQ(w.link.a.out->committed(), 0u) << "nothing written while deferring";
    ASSERT_TRUE(sa->flowOut());
    // Bit 3 is cmdTimeout (261), bit 4 is rngBytes (262) and bit 16 is hasBoardMac (277); setting
    // rngBytes twice leaves the same single bit.
    EXPECT_EQ(sa->flowOut()->kelDirtyBitSet0().value(), (1u << 3) | (1u << 4) | (1u << 16));
    EXPECT_EQ(sa->flowOut()->attrId(), 262) << "the cursor is at the last deferral";

    // Starting at 0 covers all attributes, and a result of 0 means that nothing is left to resume.
    // deferAll is still set here, yet the drain writes: while it runs, drainingFlowOut is set on
    // the adapter.
    EXPECT_EQ(sa->handleAttrFlowOut(0), 0);
    auto sent = sentNow();
    EXPECT_EQ(attrsOf(sent), (std::vector<AttributeId>{261, 262, 277}));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].payload.u32(), 2u) << "the value at drain time";
    EXPECT_EQ(w.cfg->cmdTimeout(), 2.5);
    EXPECT_FALSE(sa->kel_bitSet().test(Bits::drainingFlowOut)) << "restored after the drain";
    // Calling handleAttrFlowOut directly settles the bits but leaves the flow-out object in place;
    // dropping it is up to the scheduler's round, as the next test shows.
    EXPECT_FALSE(sa->flowOut()->hasDirtyAttributes()) << "written attributes are settled";
}

TEST_F(Writer, TheSchedulerDropsADrainedFlowOut) {
    Ptr<ConfigSa> sa = w.bareAdapter(*w.cfg, Bits(controlled.value() | Bits::deferAll), five);
    w.cfg->rngBytesIs(3);
    w.drain();
    EXPECT_FALSE(sa->flowOutBase()) << "nothing dirty is left";
    EXPECT_EQ(attrsOf(sentNow()), (std::vector<AttributeId>{262}));
}

// Changes that are neither written nor recorded.
struct Dropped {
    std::string name;
    std::uint32_t set;   // flag bits set on the adapter
    bool keepsApplying;  // applyingUpdate stays set
};
void PrintTo(Dropped const& c, std::ostream* os) { *os << c.name; }

// Reuses the Writer world and runs once for each flag combination of the Flags list.
class WriterDrops : public Writer, public ::testing::WithParamInterface<Dropped> {};

TEST_P(WriterDrops, NothingIsWrittenOrRecorded) {
    Ptr<ConfigSa> sa = w.bareAdapter(*w.cfg, controlled, five);
    Dropped const& p = GetParam();
    // The flags are added to the adapter's present ones. Replacing them would clear
    // notificationsOn, and the change would then be dropped for that reason instead of the one
    // under test.
    sa->kel_bitSetIs(Bits(sa->kel_bitSet().value() | p.set));
    w.cfg->rngBytesIs(11);
    EXPECT_EQ(w.link.a.out->committed(), 0u);
    EXPECT_FALSE(sa->flowOutBase());
    // applyingUpdate is a mark for one change: a change dropped because of it normally clears it.
    // The case where syncModeChanging is set too expects it to survive, so there the change must
    // be dropped before the mark is consumed.
    bool const applying = (p.set & Bits::applyingUpdate) != 0;
    EXPECT_EQ(sa->kel_bitSet().test(Bits::applyingUpdate), applying && p.keepsApplying);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, WriterDrops,
    ::testing::Values(Dropped{"syncModeChanging", Bits::syncModeChanging | Bits::applyingUpdate, true},
                      Dropped{"applyingUpdate", Bits::applyingUpdate, false},
                      Dropped{"transactionMark", Bits::transactionMark, false},
                      Dropped{"suspended", Bits::suspended, false}),
    [](auto const& info) { return info.param.name; });

// A change made while notificationsOn is clear is lost, not deferred: turning the flag on later
// yields one record, for the second change, and none for the first.
TEST_F(Writer, WithoutNotificationsOnOrALogNothingHappens) {
    Ptr<ConfigSa> sa = w.bareAdapter(*w.cfg, Bits(Bits::flowControlled), five);
    w.cfg->rngBytesIs(12);
    EXPECT_EQ(w.link.a.out->committed(), 0u);
    EXPECT_FALSE(sa->flowOutBase());
    sa->kel_bitSetIs(controlled);
    w.cfg->rngBytesIs(13);
    EXPECT_EQ(attrsOf(sentNow()), (std::vector<AttributeId>{262}));
}

// The mark keeps a change that came from the peer from being echoed back to it. It covers one
// change only, so the local change to 21 goes out while 20 does not.
TEST_F(Writer, AChangeAfterAnAppliedOneIsWrittenAgain) {
    Ptr<ConfigSa> sa = w.bareAdapter(*w.cfg, controlled, five);
    sa->kel_bitSetIs(Bits(controlled.value() | Bits::applyingUpdate));
    w.cfg->rngBytesIs(20); // the applied change: consumes the mark
    EXPECT_FALSE(sa->kel_bitSet().test(Bits::applyingUpdate));
    w.cfg->rngBytesIs(21);
    auto sent = sentNow();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload.u32(), 21u);
}

TEST_F(Writer, AReadOnlyProxyRefusesALocalChangeAndSendsNothing) {
    Ptr<ConfigSa> sa = w.bareAdapter(*w.cfg, Bits(controlled.value() | Bits::readOnlyProxy), five);
    // The notification loop takes the refusal; the change stands locally.
    w.cfg->rngBytesIs(30);
    EXPECT_EQ(w.cfg->rngBytes(), 30u);
    EXPECT_EQ(w.link.a.out->committed(), 0u);
    EXPECT_FALSE(sa->flowOutBase()) << "a refused change is not kept for later";
    // Through the setter the exception ends in the notification loop, so the writer is called
    // directly to see the refusal and its text.
    try {
        sa->onRngBytes();
        FAIL() << "no refusal";
    } catch (Kel::InternalException const& e) {
        EXPECT_EQ(std::string(e.what()), "write to read-only proxy: /chip0 attribute rngBytes");
    }
}

// --- flow control ---------------------------------------------------------------------

// A log that lacks room once a few records wait in it.
Kel::NboAttrLog::Limits smallLog() {
    Kel::NboAttrLog::Limits l;
    // The capacity lies far above the high-water mark, so a log that reports no room still accepts
    // records. The drain test that writes one attribute into a filled log depends on this.
    l.capacity = 1 << 16;
    l.highWater = 64;
    l.lowWater = 16;
    return l;
}

struct FullLog : ::testing::Test {
    ChipWorld w{smallLog()};
    // Heartbeats fill the log because they belong to no chip entity: they take up room but never
    // show up in sentFor(five).
    void fill() {
        while (w.link.a.out->hasSufficientBuffer()) w.link.a.out->heartbeatIs();
    }
    // Delivery takes the waiting records out of the log, which gives it room again.
    void empty() { w.link.deliver(); }
};

TEST_F(FullLog, TheFrameworkDefersAndTheDrainWritesItOnceThereIsRoom) {
    Ptr<ConfigSa> sa = w.bareAdapter(*w.cfg, Bits(Bits::notificationsOn), five);
    fill();
    // The log already holds the heartbeats, so the check is that the record count stays the same,
    // not that the log is empty.
    std::size_t before = w.link.a.out->records();
    w.cfg->rngBytesIs(40);
    w.cfg->rngBytesIs(41);
    EXPECT_EQ(w.link.a.out->records(), before);
    ASSERT_TRUE(sa->flowOut());
    EXPECT_EQ(sa->flowOut()->kelDirtyBitSet0().value(), 1u << 4);
    empty();
    // The deferred changes are written only by this round; making room does not send them by
    // itself. The value is read now, hence 41 and not 40.
    w.drain();
    w.link.deliver();
    auto sent = w.link.sentFor(five);
    ASSERT_EQ(sent.size(), 1u) << "two changes, one record";
    EXPECT_EQ(sent[0].payload.u32(), 41u);
    EXPECT_FALSE(sa->flowOutBase());
}

TEST_F(FullLog, AFlowControlledAdapterDefersIntoAnEmptyFlowOutAtItsAttribute) {
    Ptr<ConfigSa> sa = w.bareAdapter(*w.cfg, Bits(Bits::notificationsOn | Bits::flowControlled), five);
    fill();
    w.cfg->maxResponseSizeIs(512);
    ASSERT_TRUE(sa->flowOut());
    // A flow-out made for a deferral starts beyond every attribute id, so creating it marks
    // nothing. Only the deferred attribute's bit is set: maxResponseSize, id 265, is bit 7.
    EXPECT_EQ(sa->flowOut()->startAttr(), 0x7fffffff);
    EXPECT_EQ(sa->flowOut()->attrId(), 265);
    EXPECT_EQ(sa->flowOut()->kelDirtyBitSet0().value(), 1u << 7);
}

// A drain writes an attribute first and looks for room afterwards, so each call makes progress
// even on a full log. The result is the id to pass to the next call, here 273, or 0 once the end
// is reached.
TEST_F(FullLog, ADrainWithoutRoomStopsAfterOneAttributeAndNamesTheNext) {
    Ptr<ConfigSa> sa = w.bareAdapter(*w.cfg, Bits(Bits::notificationsOn | Bits::flowControlled), five);
    fill();
    w.cfg->maxInitialConsecutiveResetsIs(1); // 271
    w.cfg->resetWaitIs(1.0);                 // 273
    EXPECT_EQ(sa->handleAttrFlowOut(271), 273) << "271 written, then no room";
    empty();
    EXPECT_EQ(attrsOf(w.link.sentFor(five)), (std::vector<AttributeId>{271}));
    EXPECT_EQ(sa->handleAttrFlowOut(273), 0);
    w.link.deliver();
    // sentFor without a starting position searches the whole tap, so 271 from the first delivery
    // is listed again; it was not sent twice.
    EXPECT_EQ(attrsOf(w.link.sentFor(five)), (std::vector<AttributeId>{271, 273}));
}

TEST_F(Writer, ADrainFromAnIdWithoutAWriterWritesNothing) {
    Ptr<ConfigSa> sa = w.bareAdapter(*w.cfg, Bits(controlled.value() | Bits::deferAll), five);
    w.cfg->rngBytesIs(50);
    w.cfg->cmdTimeoutIs(50.0);
    // A start id must be one that has a writer; it is not rounded up to the next dirty attribute.
    // 272, 274 and 276 lie between replicated ids, 258 comes before the first (259) and 300 after
    // the last (277). From 258 the dirty 261 and 262 are still ahead, and even so nothing is
    // written.
    for (AttributeId start : {272, 274, 276, 258, 300}) {
        EXPECT_EQ(sa->handleAttrFlowOut(start), 0) << start;
    }
    EXPECT_EQ(w.link.a.out->committed(), 0u);
    EXPECT_EQ(sa->handleAttrFlowOut(271), 0) << "271 on: 273, 275 and 277";
    EXPECT_EQ(attrsOf(sentNow()), (std::vector<AttributeId>{277}));
}

TEST_F(Writer, ADrainSendsThePendingAbortsFirst) {
    Ptr<ConfigSa> sa = w.bareAdapter(*w.cfg, Bits(controlled.value() | Bits::deferAll), five);
    w.cfg->rngBytesIs(60);
    // The deferred rngBytes change has already created the flow-out, which is what makes this
    // access valid.
    sa->flowOut()->pendingAbortIs(258, true);
    EXPECT_EQ(sa->handleAttrFlowOut(0), 0);
    EXPECT_TRUE(sa->flowOut()->pendingAborts().empty());
    // Records enter the tap on delivery, not when the drain writes them, so the position may be
    // taken after the drain but must be taken before deliver().
    std::size_t from = w.link.tap.sent.size();
    w.link.deliver();
    // An assertion rather than an expectation, because the two lines after it index the tap at
    // from and from + 1.
    ASSERT_GE(w.link.tap.sent.size(), from + 2);
    EXPECT_TRUE(w.link.tap.sent[from].framework);
    EXPECT_EQ(w.link.tap.sent[from].kind, Kel::NboAttrLog::Wire::Kind::transaction);
    EXPECT_EQ(w.link.tap.sent[from + 1].h.attrId, 262);
}

// --- the flow-out's dirty bits ----------------------------------------------------------

struct StartCase {
    std::string name;
    bool config;
    AttributeId start;
    // The whole expected dirty word: bits 0 to 16 for the configuration, 0 to 15 for the status.
    std::uint32_t bits;
};
void PrintTo(StartCase const& c, std::ostream* os) { *os << c.name; }

class FlowOutStart : public ::testing::TestWithParam<StartCase> {};

// A new flow-out marks each replicated attribute whose id is not below the start, whether or not
// it ever changed. From 262, bits 0 to 3 stay clear and 4 to 16 are set, which gives 0x1fff0.
TEST_P(FlowOutStart, MarksTheAttributesFromTheStartOn) {
    ChipWorld w;
    StartCase const& c = GetParam();
    // Held by its base type so that the checks after the branches serve both adapters; the dirty
    // word itself needs the concrete flow-out type.
    Ptr<Kel::NboAttrLog::FlowOut> f;
    if (c.config) {
        auto sa = w.bareAdapter(*w.cfg, Bits(Bits::notificationsOn), five);
        f = sa->flowOutIs(w.link.a.out, {}, false, c.start);
        EXPECT_EQ(Kel::ptr_cast<ConfigSa::FlowOut>(f)->kelDirtyBitSet0().value(), c.bits);
    } else {
        auto sa = w.bareAdapter(*w.st, Bits(Bits::notificationsOn), five);
        f = sa->flowOutIs(w.link.a.out, {}, false, c.start);
        EXPECT_EQ(Kel::ptr_cast<StatusSa::FlowOut>(f)->kelDirtyBitSet0().value(), c.bits);
    }
    EXPECT_EQ(f->hasDirtyAttributes(), c.bits != 0);
    EXPECT_EQ(f->startAttr(), c.start);
}

// The start need not be an attribute with a record: 272 has none, so the configuration marks 273,
// 275 and 277, bits 14 to 16, or 0x1c000. Starting at 7 leaves out only isNondestructing, whose id
// is 6, and 0x7fffffff leaves out everything.
INSTANTIATE_TEST_SUITE_P(Starts, FlowOutStart,
                         ::testing::Values(StartCase{"config0", true, 0, 0x1ffff},
                                           StartCase{"config7fffffff", true, 0x7fffffff, 0},
                                           StartCase{"config262", true, 262, 0x1fff0},
                                           StartCase{"config272", true, 272, 0x1c000},
                                           StartCase{"config7", true, 7, 0x1fffe},
                                           StartCase{"status0", false, 0, 0xffff},
                                           StartCase{"status272", false, 272, 0x8000},
                                           StartCase{"status7fffffff", false, 0x7fffffff, 0}),
                         [](auto const& info) { return info.param.name; });

// Each named setter sets and clears exactly the bit of its attribute: bit 0
// isNondestructing, then the replicated scalars in catalogue order.
#define FLOW_IF_value(...) __VA_ARGS__
#define FLOW_IF_counter(...) __VA_ARGS__
#define FLOW_IF_reference(...) __VA_ARGS__
// Constructor references and constants expand to nothing, because they have no dirty bit and their
// flow-out has no setter to name.
#define FLOW_IF_ctorRef(...)
#define FLOW_IF_constant(...)
// The comma after the setter is part of what FLOW_IF_ passes on or drops, so a skipped attribute
// leaves no empty element in the initializer list. It is also why the FLOW_IF_ macros are
// variadic.
#define FLOW_CONFIG_SETTER(name, Cap, id, kind, T, d)                                              \
    FLOW_IF_##kind(&ConfigSa::FlowOut::kelIs##Cap##DirtyIs, )
#define FLOW_STATUS_SETTER(name, Cap, id, kind, T, d)                                              \
    FLOW_IF_##kind(&StatusSa::FlowOut::kelIs##Cap##DirtyIs, )

// Position in the list is the expected bit number, so the setters must be passed in bit order. Sa
// is named by the caller, as it cannot be deduced from the braced list.
template <class Sa, class X>
void checkSetters(X& e, std::vector<void (Sa::FlowOut::*)(bool)> const& setters) {
    // Only the link of this world is used; the entity comes from the caller's world, which
    // outlives the call.
    ChipWorld w;
    auto sa = w.bareAdapter(e, Bits(Bits::notificationsOn), five);
    // Starting past every id gives an empty dirty set, so each step can compare the whole word and
    // would notice a setter that touches another bit.
    Ptr<typename Sa::FlowOut> f = Kel::ptr_cast<typename Sa::FlowOut>(
        sa->flowOutIs(w.link.a.out, {}, false, 0x7fffffff));
    for (std::size_t bit = 0; bit < setters.size(); ++bit) {
        SCOPED_TRACE(bit);
        (f.ptr()->*setters[bit])(true);
        EXPECT_EQ(f->kelDirtyBitSet0().value(), 1u << bit);
        EXPECT_TRUE(f->hasDirtyAttributes());
        (f.ptr()->*setters[bit])(false);
        EXPECT_EQ(f->kelDirtyBitSet0().value(), 0u);
        EXPECT_FALSE(f->hasDirtyAttributes());
    }
}

TEST(FlowOutBits, EachSetterOwnsItsAttributesBit) {
    ChipWorld w;
    // isNondestructing is not in the catalogue, so its setter is put in front by hand; the
    // expanded catalogue then begins at bit 1.
    checkSetters<ConfigSa>(*w.cfg, {&ConfigSa::FlowOut::kelIsIsNondestructingDirtyIs,
                                    HWQOR_QOR_CONFIG_ATTRS(FLOW_CONFIG_SETTER)});
    checkSetters<StatusSa>(*w.st, {&StatusSa::FlowOut::kelIsIsNondestructingDirtyIs,
                                   HWQOR_QOR_STATUS_ATTRS(FLOW_STATUS_SETTER)});
}

TEST(FlowOutBits, EachWriterMarksItsOwnBitWhenDeferred) {
    for (std::string type : {"QorConfig", "QorStatus"}) {
        auto cases = replicatedOf(type);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(type + "." + cases[i].name);
            // A fresh world for each attribute, so that no bit from an earlier case remains in the
            // flow-out.
            ChipWorld w;
            Bits bits(Bits::notificationsOn | Bits::flowControlled | Bits::deferAll);
            Kel::Entity* e = cases[i].entity(w);
            Ptr<Kel::StreamAdapter> sa =
                type == "QorConfig" ? Ptr<Kel::StreamAdapter>(w.bareAdapter(*w.cfg, bits, five))
                                    : Ptr<Kel::StreamAdapter>(w.bareAdapter(*w.st, bits, five));
            // Notifying by id runs the attribute's writer without changing a value, so one call
            // serves attributes of all types; deferAll makes the writer mark its bit instead of
            // writing.
            sa->doNotification(cases[i].id, nullptr);
            ASSERT_TRUE(sa->flowOutBase());
            ASSERT_EQ(sa->kelNotifierEntity().ptr(), e);
            std::uint32_t got =
                type == "QorConfig"
                    ? Kel::ptr_cast<ConfigSa::FlowOut>(sa->flowOutBase())->kelDirtyBitSet0().value()
                    : Kel::ptr_cast<StatusSa::FlowOut>(sa->flowOutBase())->kelDirtyBitSet0().value();
            // One higher than the index because bit 0 is isNondestructing: the first configuration
            // case, 259, has index 0 and bit 1.
            EXPECT_EQ(got, 1u << (i + 1));
        }
    }
}

// --- references -----------------------------------------------------------------------------

struct References : ::testing::Test {
    ChipWorld w;
    // Not among the entities mountAll() announces, so it has no id on link.a until a test
    // announces it.
    Ptr<Fru::Gpo> late = Fru::Gpo::gpoNew("rstLate");
    Ptr<ConfigSa> sa;
    void SetUp() override {
        w.mountAll();
        // The adapter exists only once the entity is announced, so this has to follow mountAll().
        // Unlike a bare adapter, it has a replica on link.b to compare with.
        sa = Kel::ptr_cast<ConfigSa>(Ptr<Kel::StreamAdapter>(w.adapterOf(*w.cfg)));
        ASSERT_TRUE(sa);
    }
};

// A reference is sent as its target's id, so it cannot be written before the target has one. The
// change is marked dirty, the flow-out is flagged as blocked, and the drain returns the same id,
// 259, until the announcement supplies the target's id.
TEST_F(References, ATargetWithoutAnIdDefersTheRecordAndBlocksTheDrainThere) {
    w.cfg->resetIs(late);
    EXPECT_EQ(w.link.a.out->committed(), 0u);
    ASSERT_TRUE(sa->flowOut());
    EXPECT_EQ(sa->flowOut()->kelDirtyBitSet0().value(), 1u << 1);
    EXPECT_TRUE(sa->flowOut()->kelDataBits() & Kel::NboAttrLog::FlowOut::blockedBit);
    EXPECT_EQ(sa->flowOut()->attrId(), 259);

    EXPECT_EQ(sa->handleAttrFlowOut(259), 259) << "still no id: resume here";
    EXPECT_EQ(w.link.a.out->committed(), 0u);
    EXPECT_TRUE(sa->flowOut()->kelDataBits() & Kel::NboAttrLog::FlowOut::blockedBit);

    // The announcement comes before the retry, so the target's orphan record is ahead of the
    // reference in the log and the peer knows the entity when the reference arrives.
    w.announce(late);
    EXPECT_EQ(sa->handleAttrFlowOut(259), 0) << "written, and on to the end";
    EXPECT_EQ(sa->flowOut()->attrId(), 277);
    EXPECT_FALSE(sa->flowOut()->kelDataBits() & Kel::NboAttrLog::FlowOut::blockedBit);
    w.sync();
    auto sent = w.link.sentFor(w.idOf(*w.cfg));
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().h.attrId, 259);
    EXPECT_EQ(sent.back().payload.u64(), w.idOf(*late).value());
    // Each side has its own objects: the replica's reference must lead to the replica of the
    // target, found through the id in the record.
    EXPECT_EQ(w.replicaOf<Q::QorConfig>(*w.cfg)->reset(), w.replicaOf<Fru::Gpo>(*late));
    EXPECT_FALSE(sa->flowOutBase());
}

TEST_F(References, TheSchedulerRetriesTheBlockedAttributeOnceTheTargetIsAnnounced) {
    w.cfg->resetIs(late);
    // A round that cannot write the blocked attribute must keep the flow-out; if it were dropped,
    // the change would be lost.
    w.drain();
    EXPECT_TRUE(sa->flowOutBase()) << "still waiting";
    w.announce(late);
    w.sync();
    EXPECT_EQ(w.replicaOf<Q::QorConfig>(*w.cfg)->reset(), w.replicaOf<Fru::Gpo>(*late));
    EXPECT_FALSE(sa->flowOutBase());
}

TEST_F(References, AReferenceRecordTheLogRefusesIsWrittenAgainWhole) {
    std::uint64_t before = w.link.a.out->records();
    // Makes the log refuse the next record. The writer of a reference tries again at once, so the
    // count rises by exactly one and nothing of the failed attempt stays in the log.
    w.link.a.out->recordFaultAtIs(1);
    w.cfg->resetIs(w.gpoB);
    EXPECT_EQ(w.link.a.out->records(), before + 1);
    w.link.deliver();
    auto sent = w.link.sentFor(w.idOf(*w.cfg));
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().h.attrId, 259);
    EXPECT_EQ(sent.back().payload.u64(), w.idOf(*w.gpoB).value());
    EXPECT_EQ(w.replicaOf<Q::QorConfig>(*w.cfg)->reset(), w.replicaOf<Fru::Gpo>(*w.gpoB));
    EXPECT_TRUE(w.link.refused.empty());
}

// Unlike a reference, a refused value record is not retried on the spot. Its dirty bit is set, bit
// 4 for rngBytes, and the next round sends the value as it is by then.
TEST_F(References, AValueRecordTheLogRefusesIsMarkedDirtyAndSentLater) {
    w.link.a.out->recordFaultAtIs(1);
    w.cfg->rngBytesIs(77); // the loop takes the refusal
    EXPECT_EQ(w.link.a.out->committed(), 0u);
    ASSERT_TRUE(sa->flowOut());
    EXPECT_EQ(sa->flowOut()->kelDirtyBitSet0().value(), 1u << 4);
    w.sync();
    EXPECT_EQ(w.replicaOf<Q::QorConfig>(*w.cfg)->rngBytes(), 77u);
}

// --- orphan records -----------------------------------------------------------------------

TEST(Orphans, QorConfigCarriesItsTypeNameItsDescriptorsIdAndItsOwnId) {
    ChipWorld w;
    Ptr<Q::QorConfig> bare = new Q::QorConfig("chip1", nullptr);
    // The descriptor is not announced here, yet its id is looked up below: announcing the
    // configuration announces the descriptor it refers to.
    w.announce(w.cfg);
    w.announce(bare);
    w.sync();
    std::vector<Sent> orphans;
    for (Sent const& s : w.link.tap.sent) {
        // Filtered by type name, since the tap also holds the descriptor's orphan record.
        if (s.isOrphan() && s.typeName == "Hardware::Qor::QorConfig") orphans.push_back(s);
    }
    ASSERT_EQ(orphans.size(), 2u);
    for (Sent const& o : orphans) {
        // Orphan records are all addressed to this one fixed id; the id given to the new entity
        // travels separately and is checked through orphanId.
        EXPECT_EQ(o.h.entityId, (EntityId{1, 0}));
        EXPECT_EQ(o.h.lengthFlag, 1);
        EXPECT_EQ(o.h.payloadLength, 0u);
    }
    // Copies, because reading a payload advances it. The reads follow the record's order: first
    // the name, then the descriptor's id, which is 0 when there is none.
    Payload a = orphans[0].payload, b = orphans[1].payload;
    EXPECT_EQ(a.str(), "chip0");
    EXPECT_EQ(a.u64(), w.idOf(*w.vand).value());
    EXPECT_TRUE(a.atEnd());
    EXPECT_EQ(orphans[0].orphanId, w.idOf(*w.cfg));
    EXPECT_EQ(b.str(), "chip1");
    EXPECT_EQ(b.u64(), 0u) << "no descriptor";
    EXPECT_EQ(orphans[1].orphanId, w.idOf(*bare));
    Ptr<Q::QorConfig> rep = w.replicaOf<Q::QorConfig>(*w.cfg);
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->name(), Kel::Name("chip0"));
    EXPECT_EQ(Ptr<Kel::Entity>(rep->vandDesc()), Ptr<Kel::Entity>(w.link.b.d->entity(w.idOf(*w.vand))));
    EXPECT_FALSE(w.replicaOf<Q::QorConfig>(*bare)->vandDesc());
}

TEST(Orphans, QorStatusCarriesOnlyItsName) {
    ChipWorld w;
    w.announce(w.st);
    w.sync();
    ASSERT_FALSE(w.link.tap.sent.empty());
    // Nothing was announced before the status and it refers to nothing, so its orphan must be the
    // first record of all.
    Sent const& o = w.link.tap.sent.front();
    ASSERT_TRUE(o.isOrphan());
    EXPECT_EQ(o.typeName, "Hardware::Qor::QorStatus");
    Payload p = o.payload;
    EXPECT_EQ(p.str(), "chip0");
    EXPECT_TRUE(p.atEnd()) << "no reference";
    EXPECT_EQ(o.orphanId, w.idOf(*w.st));
    EXPECT_TRUE(w.replicaOf<Q::QorStatus>(*w.st));
}

TEST(Orphans, AQorConfigOrphanTheLogRefusesIsWrittenAgainWhole) {
    ChipWorld w;
    // Announced beforehand so that the next record, the one the log refuses, is the
    // configuration's orphan and not its descriptor's.
    w.announce(w.vand);
    w.link.a.out->recordFaultAtIs(1);
    w.announce(w.cfg);
    w.sync();
    int orphans = 0;
    for (Sent const& s : w.link.tap.sent) orphans += s.isOrphan() && s.typeName == "Hardware::Qor::QorConfig";
    // The refused attempt must leave nothing behind: a leftover would appear as a second orphan or
    // among the records the peer refuses.
    EXPECT_EQ(orphans, 1);
    EXPECT_TRUE(w.replicaOf<Q::QorConfig>(*w.cfg));
    EXPECT_TRUE(w.link.refused.empty());
}

TEST(Orphans, AnOrphanWithoutAReferenceIsNotRetried) {
    ChipWorld w;
    w.link.a.out->recordFaultAtIs(1);
    // With no reference in the record there is no second attempt, so the log's exception reaches
    // the caller of announce, and the log must hold no part of the record.
    EXPECT_THROW(w.announce(w.st), Kel::AttrLogRecordException);
    EXPECT_EQ(w.link.a.out->committed(), 0u);
}

} // namespace
