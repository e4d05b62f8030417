// The SMBus descriptor on the attribute log: one record per setting (ids as
// one byte, settings as their 32-bit number, flags as bool), its orphan
// record with the twelve constructor arguments, and the refusals of bytes a
// peer may send.
#include "AttrLogLink.h"

#include <hardware/AttrLog>
#include <hardware/Smbus>
#include <hardware/SmbusVand>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace AttrLogTest;
using namespace Hardware;
using Desc = SmbusVand::VandDesc;

// Side a of the link owns the descriptor and writes; side b receives and builds the replica. The
// device is declared before the descriptor because the descriptor's constructor takes it. The two
// flags start out different, so an exchange of one for the other in the orphan record would be
// noticed.
struct DescWorld {
    Link link;
    Ptr<SmbusDevice> dev = SmbusDevice::smbusDeviceNew("bus0");
    Ptr<Desc> desc = new Desc("vd0", dev, PlexaAccelId(1), SmbusId(2), SmbusDeviceId(0x50),
                              SmbusAddrSize::oneByte, false, SmbusDelay::delay10us,
                              SmbusDelay::delay50us, true, SmbusTimeout::timeout35ms,
                              PlexaAgentId(3));
    Bits writer{Bits::notificationsOn | Bits::flowControlled};

    DescWorld() {
        // Announcing, the flow-out round and the delivery run in this order, so the replica
        // already exists at b when the constructor ends. The tests rely on that.
        link.a.d->announceIs(desc, writer, 0, nullptr);
        link.a.d->flowOutRound();
        link.deliver();
    }
    // The adapter is looked up at side a and dereferenced without a check, so the entity must have
    // been announced. The device qualifies because announcing the descriptor announces it as well.
    EntityId idOf(Kel::Entity const& e) const { return link.a.d->adapterFor(&e)->entityId(); }
    // An entity has the same id on both sides, so a's id finds the object at b. The result is null
    // if b has no such entity or if it is of another type.
    Ptr<Desc> replica() const { return Ptr<Desc>(dynamic_cast<Desc*>(link.b.d->entity(idOf(*desc)))); }
};

// Another value of each setting than the world's descriptor has.
PlexaAccelId changed(PlexaAccelId) { return PlexaAccelId(0x7f); }
// In these overloads the argument mostly just selects the function by its type, and the result is
// a fixed value. For the two ids bounded at 0x7f it stays within the bound.
SmbusId changed(SmbusId) { return SmbusId(0x11); }
SmbusDeviceId changed(SmbusDeviceId) { return SmbusDeviceId(0xfe); }
PlexaAgentId changed(PlexaAgentId) { return PlexaAgentId(0xff); }
SmbusAddrSize changed(SmbusAddrSize) { return SmbusAddrSize::twoBytes; }
// Two settings share this type, with 10us and 50us in the world, and both become 1ms. The other
// branch keeps the result different for a value that is already 1ms.
SmbusDelay changed(SmbusDelay v) { return v == SmbusDelay::delay1ms ? SmbusDelay::delay0us : SmbusDelay::delay1ms; }
SmbusTimeout changed(SmbusTimeout) { return SmbusTimeout::timeout1s; }
bool changed(bool b) { return !b; }

// What the record of a value holds.
template <class Id>
bool onWire(Payload& p, Id v) requires requires { v.value; } {
    // Reading moves the payload forward, so callers must hand in one that stands at the start of
    // the value.
    return p.u8() == v.value;
}
template <class E>
bool onWire(Payload& p, E v) requires std::is_enum_v<E> {
    return p.u32() == static_cast<std::uint32_t>(v);
}
bool onWire(Payload& p, bool v) { return p.boolean() == v; }

template <class T>
std::pair<std::uint8_t, std::uint32_t> framingOf() {
    // The pair is the header's length flag and payload length: four bytes for an enumeration, and
    // one for an id or a flag.
    if constexpr (std::is_enum_v<T>) return {0, 4};
    else return {0, 1};
}

struct SettingCase {
    std::string name;
    Kel::AttributeId id;
    std::function<void(Desc&)> change;
    std::function<bool(Desc const&, Desc const&)> same;
    std::function<bool(Payload&, Desc const&)> wire;
    std::pair<std::uint8_t, std::uint32_t> framing;
};
// Gtest prints a parameter through this function when it finds one, so a failure shows the
// setting's name instead of raw bytes.
void PrintTo(SettingCase const& c, std::ostream* os) { *os << c.name; }

// Each setting in the list becomes one case. For busId, the change expands to
// d.busIdIs(changed(d.busId())), and T chooses the framing. The trailing comma lets the expansions
// follow each other inside the braces of the vector.
#define SETTING_CASE(n, N, id, T, P)                                                               \
    SettingCase{#n,                                                                                \
                id,                                                                                \
                [](Desc& d) { d.n##Is(changed(d.n())); },                                          \
                [](Desc const& a, Desc const& b) { return a.n() == b.n(); },                       \
                [](Payload& p, Desc const& d) { return onWire(p, d.n()); },                        \
                framingOf<T>()},

// The settings come from the class's own list, so a new one is tested without an edit here,
// provided changed() and onWire() accept its type.
std::vector<SettingCase> settingCases() { return {SMBUSVAND_VANDDESC_SETTINGS(SETTING_CASE)}; }

class DescSettings : public ::testing::TestWithParam<SettingCase> {};

TEST_P(DescSettings, AChangeIsOneRecordAndTheReplicaFollows) {
    SettingCase const& c = GetParam();
    DescWorld w;
    Ptr<Desc> rep = w.replica();
    ASSERT_TRUE(rep);
    ASSERT_TRUE(c.same(*rep, *w.desc)) << "after the replay";
    // Remembering how many records went out before the change keeps those of the announcement out
    // of the count below.
    std::size_t from = w.link.tap.sent.size();
    c.change(*w.desc);
    w.link.deliver();
    auto sent = w.link.sentFor(w.idOf(*w.desc), from);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].h.attrId, c.id);
    EXPECT_EQ(sent[0].h.lengthFlag, c.framing.first);
    EXPECT_EQ(sent[0].h.payloadLength, c.framing.second);
    // The check reads from a copy. It compares with the descriptor after its change, and atEnd()
    // then proves that no bytes follow the value.
    Payload p = sent[0].payload;
    EXPECT_TRUE(c.wire(p, *w.desc));
    EXPECT_TRUE(p.atEnd());
    EXPECT_TRUE(c.same(*rep, *w.desc));
    // The message is evaluated only when the expectation fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(w.link.refused.empty()) << w.link.refused.front();
}

INSTANTIATE_TEST_SUITE_P(Settings, DescSettings, ::testing::ValuesIn(settingCases()),
                         [](auto const& info) { return info.param.name; });

TEST(DescOnLog, TheOrphanCarriesTheTwelveArgumentsInOrderAndTheReplayEverySetting) {
    DescWorld w;
    std::vector<Sent> orphans;
    for (Sent const& s : w.link.tap.sent) {
        // The device has an orphan record too, so the type name is needed to pick out the
        // descriptor's.
        if (s.isOrphan() && s.typeName == "SmbusVand::VandDesc") orphans.push_back(s);
    }
    ASSERT_EQ(orphans.size(), 1u);
    Payload p = orphans[0].payload;
    EXPECT_EQ(p.str(), "vd0");
    // The device travels as its 64-bit entity id, not by name.
    EXPECT_EQ(p.u64(), w.idOf(*w.dev).value());
    EXPECT_EQ(p.u8(), 1);
    EXPECT_EQ(p.u8(), 2);
    EXPECT_EQ(p.u8(), 0x50);
    // Settings go out as their numbers: oneByte is 1, and the delays and the timeout below are 10,
    // 50 and 35.
    EXPECT_EQ(p.u32(), 1u);
    EXPECT_FALSE(p.boolean());
    EXPECT_EQ(p.u32(), 10u);
    EXPECT_EQ(p.u32(), 50u);
    EXPECT_TRUE(p.boolean());
    EXPECT_EQ(p.u32(), 35u);
    EXPECT_EQ(p.u8(), 3);
    EXPECT_TRUE(p.atEnd());
    EXPECT_EQ(orphans[0].orphanId, w.idOf(*w.desc));

    std::vector<Kel::AttributeId> attrs;
    for (Sent const& s : w.link.sentFor(w.idOf(*w.desc))) attrs.push_back(s.h.attrId);
    // The device's attribute, 258, is missing from the replay: the replica gets its device from
    // the orphan record alone. The order is part of the expectation.
    EXPECT_EQ(attrs, (std::vector<Kel::AttributeId>{6, 259, 260, 261, 262, 263, 264, 265, 266, 267,
                                                    268, 135}));
    Ptr<Desc> rep = w.replica();
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->name(), Kel::Name("vd0"));
    // The replica must refer to b's own device object, found under the id that a's device has.
    EXPECT_EQ(Ptr<Kel::Entity>(rep->device()), Ptr<Kel::Entity>(w.link.b.d->entity(w.idOf(*w.dev))));
    EXPECT_EQ(rep->smbusAgentId(), PlexaAgentId(3));
    EXPECT_EQ(rep->busTimeout(), SmbusTimeout::timeout35ms);
    EXPECT_TRUE(w.link.refused.empty()) << w.link.refused.front();
}

TEST(DescOnLog, TheDeviceIsAnnouncedFirstAndReferencedByItsId) {
    DescWorld w;
    ASSERT_GE(w.link.tap.sent.size(), 2u);
    EXPECT_EQ(w.link.tap.sent[0].typeName, "Hardware::SmbusDevice");
    Payload p = w.link.tap.sent[0].payload;
    EXPECT_EQ(p.str(), "bus0");
    EXPECT_TRUE(dynamic_cast<SmbusDevice*>(w.link.b.d->entity(w.idOf(*w.dev))));
}

// --- bytes a peer may send ------------------------------------------------------------------

struct Refusal {
    std::string name;
    Kel::AttributeId id;
    std::uint8_t byte;
    std::string text;
};
void PrintTo(Refusal const& r, std::ostream* os) { *os << r.name; }

class DescRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(DescRefusals, AByteAboveTheBoundIsRefusedAndNothingChanges) {
    DescWorld w;
    Refusal const& r = GetParam();
    // The record is written by hand so that the byte reaches b without passing through a's typed
    // mutators. The flag 0 and length 1 are the framing of a proper id, leaving the value as the
    // only thing wrong.
    writeRecord(*w.link.a.out, w.idOf(*w.desc), r.id, 0, 1, [&](Out& o) { o << r.byte; });
    w.link.deliver();
    ASSERT_EQ(w.link.refused.size(), 1u);
    EXPECT_EQ(w.link.refused[0], r.text);
    Ptr<Desc> rep = w.replica();
    // Both ids are checked in either case, so a value landing in the wrong attribute would show as
    // well.
    EXPECT_EQ(rep->plexaAccelId(), PlexaAccelId(1));
    EXPECT_EQ(rep->busId(), SmbusId(2));
}

// The byte 0x80 is 128, the first value above the bound of 0x7f, or 127.
INSTANTIATE_TEST_SUITE_P(
    Bounds, DescRefusals,
    ::testing::Values(Refusal{"plexaAccelId", 259, 0x80, "PlexaAccelId::value > 0x7f not allowed"},
                      Refusal{"busId", 260, 0x80, "SmbusId::value > 0x7f not allowed"}),
    [](auto const& info) { return info.param.name; });

TEST(DescOnLog, AnOrphanWithAnIdAboveTheBoundMakesNoReplica) {
    DescWorld w;
    // This id belongs to no entity of the world, so finding something under it at the end could
    // only come from this record.
    EntityId fresh{0x1001, 0};
    Out& o = *w.link.a.out;
    MsgHeader h;
    h.entityId = {1, 0};
    h.attrId = 136;
    h.lengthFlag = 1;
    // The order is fixed: header, opening token, type name in section 1, constructor arguments in
    // section 3, the new entity's id in section 4, closing token.
    o.nextHeaderIs(h);
    o << Kel::NboAttrLog::tokenOpen;
    o.currentPayloadSectionIs(1);
    o << Kel::NboAttrLog::TypeId("SmbusVand::VandDesc");
    o.currentPayloadSectionIs(3);
    // The C++ type of each operand sets its width on the wire, hence the cast to 64 bits and the
    // explicit bytes. Only the first byte after the device id, 0x80, is out of range.
    o << Kel::String8("vd1") << static_cast<unsigned long long>(w.idOf(*w.dev).value())
      << std::uint8_t{0x80} << std::uint8_t{2} << std::uint8_t{3} << 1u << false << 10u << 50u
      << true << 35u << std::uint8_t{3};
    o.currentPayloadSectionIs(4);
    o << fresh;
    o << Kel::NboAttrLog::tokenClose;
    w.link.deliver();
    ASSERT_EQ(w.link.refused.size(), 1u);
    EXPECT_EQ(w.link.refused[0], "PlexaAccelId::value > 0x7f not allowed");
    EXPECT_EQ(w.link.b.d->entity(fresh), nullptr);
}

TEST(DescOnLog, AnUnknownSettingIsCountedAndKeptAsItCame) {
    DescWorld w;
    // No enumerator of the address size has the number 7. Unlike an id above its bound, it is not
    // refused: the counter goes up and the replica stores the 7 itself, which the cast below reads
    // back.
    writeRecord(*w.link.a.out, w.idOf(*w.desc), 262, 0, 4, [](Out& o) { o << 7u; });
    w.link.deliver();
    EXPECT_TRUE(w.link.refused.empty()) << w.link.refused.front();
    EXPECT_EQ(w.link.b.d->unknownEnums(), 1u);
    EXPECT_EQ(static_cast<std::uint32_t>(w.replica()->addrSize()), 7u);
}

// The record goes out; the replica's lifetime stays this side's business.
TEST(DescOnLog, IsNondestructingIsSentAndPinsNothingAtThePeer) {
    DescWorld w;
    std::size_t const from = w.link.tap.sent.size();
    w.desc->isNondestructingIs(true);
    w.link.deliver();
    ASSERT_EQ(w.link.tap.sent.size(), from + 1);
    EXPECT_EQ(w.link.tap.sent[from].h.attrId, 6);
    EXPECT_FALSE(w.replica()->isNondestructing());
    EXPECT_TRUE(w.link.refused.empty()) << w.link.refused.front();
    // The flag is taken back so that the descriptor does not end the test with it set.
    w.desc->isNondestructingIs(false);
}

TEST(DescOnLog, AskingTwiceForTheAdapterGivesTheSameOne) {
    DescWorld w;
    // The world's constructor has already announced the descriptor, so both calls must return the
    // adapter made then. The list of one notifiee at the end confirms that neither call added
    // another.
    Ptr<Kel::Entity::KelNboAttrLogSa> a = w.desc->kelNboAttrLogSaIs(w.writer, 0, w.link.a.out, nullptr);
    Ptr<Kel::Entity::KelNboAttrLogSa> b = w.desc->kelNboAttrLogSaIs(w.writer, 0, w.link.a.out, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(dynamic_cast<Desc::KelNboAttrLogSa*>(a.ptr()));
    EXPECT_EQ(Desc::notifieeListOf(*w.desc).size(), 1u);
}

} // namespace
