// The cap on the entities one connection may hold: a peer's announcements
// and its collection member records each make an entity, and past
// Limits::maxEntities they are refused with nothing made, while records for
// entities the connection knows go on, and a removal makes room again.
#include "../../fuzz/CraftedRecords.h"
#include "CraftedCases.h"
#include "qor/AttrLogCollectionFixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace {

using namespace AttrLogTest;
using Kel::String8;

constexpr std::uint32_t cap = 6;

Kel::NboAttrLog::Limits capped() {
    Kel::NboAttrLog::Limits l;
    l.maxEntities = cap;
    return l;
}

// A source with a descriptor (and its device), a cell and a status cell
// announced: four entities on the replica's connection.
struct Capped {
    ChipWorld w{capped()};
    ReplicaHost host;
    Ptr<Q::CellConfig> cell = Q::cellConfigFactory("cell0");
    Ptr<Q::CellStatus> status = Q::cellStatusFactory("cellstatus0");
    EntityId cellId, statusId;

    Capped() {
        w.link.b.d->hostIs(&host);
        w.announce(w.vand);
        w.announce(cell);
        w.announce(status);
        settle(w.link);
        cellId = w.idOf(*cell);
        statusId = w.idOf(*status);
    }
    ~Capped() { w.link.b.d->hostIs(nullptr); }

    std::size_t entities() const { return w.link.b.d->reactors(); }
    CraftedRecords::Snapshot snapshot() const { return CraftedRecords::snapshotOf(*host.dir, *w.link.b.d); }

    // Sends one record; returns the replica's refusal, empty if none.
    std::string send(std::function<void(Out&)> const& write) {
        std::size_t const before = w.link.refused.size();
        write(*w.link.a.out);
        w.link.deliver();
        return w.link.refused.size() > before ? w.link.refused.back() : std::string();
    }
};

struct CapCase {
    std::string name;
    // The record that makes entity number i (its name and id follow from i).
    std::function<void(Capped&, Out&, int)> make;
    // A record that deletes entity number i again (null: none can).
    std::function<void(Capped&, Out&, int)> remove;
};
void PrintTo(CapCase const& c, std::ostream* os) { *os << c.name; }

EntityId idNumber(int i) { return EntityId(0x6600, static_cast<std::uint32_t>(2 * i + 2)); }
String8 nameNumber(int i) { return String8("e" + std::to_string(i)); }

class EntityCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(EntityCap, PastTheCapANewEntityIsRefusedWithNothingMade) {
    Capped c;
    ASSERT_TRUE(c.w.link.refused.empty()) << c.w.link.refused.front();
    ASSERT_EQ(c.entities(), 4u);
    CapCase const& k = GetParam();
    auto send = [&](int i) { return c.send([&](Out& o) { k.make(c, o, i); }); };
    for (int i = 0; c.entities() < cap; ++i) {
        ASSERT_LT(i, 8);
        ASSERT_EQ(send(i), "") << "entity " << i << " is within the cap";
    }
    int const next = static_cast<int>(cap) - 4;
    CraftedRecords::Snapshot const full = c.snapshot();

    std::string const refusal = send(next);
    EXPECT_NE(refusal.find("too many entities on this connection (its limit is 6)"), std::string::npos)
        << refusal;
    EXPECT_EQ(c.entities(), cap);
    EXPECT_EQ(CraftedRecords::outsideScope(full, c.snapshot(), {}), "");

    // A record of an entity the connection holds is no new entity.
    EXPECT_EQ(send(next - 1), "");
    EXPECT_EQ(CraftedRecords::outsideScope(full, c.snapshot(), {}), "");

    if (!k.remove) return;
    EXPECT_EQ(c.send([&](Out& o) { k.remove(c, o, 0); }), "");
    EXPECT_EQ(c.entities(), cap - 1);
    EXPECT_EQ(send(next), "") << "a removal makes room";
    EXPECT_EQ(c.entities(), cap);
}

INSTANTIATE_TEST_SUITE_P(
    Records, EntityCap,
    ::testing::Values(
        CapCase{"configMember",
                [](Capped& c, Out& o, int i) {
                    collectionRecord(o, c.cellId, 258, 151, [&](Out& v) {
                        v << nameNumber(i) << static_cast<unsigned long long>(c.w.idOf(*c.w.vand).value())
                          << idNumber(i);
                    });
                },
                [](Capped& c, Out& o, int i) {
                    collectionRecord(o, c.cellId, -258, 0, [&](Out& v) { v << nameNumber(i); });
                }},
        CapCase{"descriptorMember",
                [](Capped& c, Out& o, int i) {
                    collectionRecord(o, c.cellId, 259, 151, [&](Out& v) {
                        v << nameNumber(i) << static_cast<unsigned long long>(c.w.idOf(*c.w.dev).value())
                          << std::uint8_t{1} << std::uint8_t{2} << std::uint8_t{0x52} << 1u << false << 10u
                          << 10u << false << 35u << std::uint8_t{1} << idNumber(i);
                    });
                },
                [](Capped& c, Out& o, int i) {
                    collectionRecord(o, c.cellId, -259, 0, [&](Out& v) { v << nameNumber(i); });
                }},
        CapCase{"statusMember",
                [](Capped& c, Out& o, int i) {
                    collectionRecord(o, c.statusId, 258, 151, [&](Out& v) { v << nameNumber(i) << idNumber(i); });
                },
                [](Capped& c, Out& o, int i) {
                    collectionRecord(o, c.statusId, -258, 0, [&](Out& v) { v << nameNumber(i); });
                }},
        CapCase{"announcement",
                [](Capped&, Out& o, int i) {
                    CraftedCases::announcement(o, "Fru::Gpo", nameNumber(i).c_str(), idNumber(i), [](Out&) {});
                },
                nullptr}),
    [](auto const& info) { return info.param.name; });

} // namespace
