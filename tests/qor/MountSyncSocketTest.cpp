// What a mirror's mount says over a real Unix-socket connection is true
// when it says it: at onSynced every member of the source's cells is there
// with the values the source set before it served, and two roots that
// share a name (a CellConfig and a CellStatus "cell0", as the model's own
// shape has them) are both kept, found by type and name, and bound to the
// same objects again after a reconnect.
#include "SocketLinkFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using SocketLink::Link;
using Kel::Ptr;
using State = Kel::Mount::State;
namespace Q = Hardware::Qor;

// --- synchronised means applied ---------------------------------------------------

struct SizeCase {
    char const* name;
    unsigned chips;
};

class MountSynced : public ::testing::TestWithParam<SizeCase> {};

std::uint32_t rngOf(unsigned i) { return 5000 + i; }
std::uint64_t successOf(unsigned i) { return 70 + 3 * std::uint64_t{i}; }
std::string chipName(unsigned i) { return "chip" + std::to_string(i); }

TEST_P(MountSynced, EveryMembersValuesAreThereAtOnSynced) {
    unsigned const n = GetParam().chips;
    Ptr<Q::CellConfig> cell = Q::cellConfigFactory("cell0");
    Ptr<Q::CellStatus> status = Q::cellStatusFactory("cell0status");
    for (unsigned i = 0; i < n; ++i) {
        cell->qorConfigIs(chipName(i), nullptr)->rngBytesIs(rngOf(i));
        status->qorStatusIs(chipName(i))->cmdSuccessIs(successOf(i));
    }
    Link link;
    link.source->entityIs(cell);
    link.source->entityIs(status);

    int synced = 0;
    bool liveThen = false;
    unsigned configsRight = 0, statusesRight = 0;
    link.mirror->onSynced = [&] {
        ++synced;
        liveThen = link.mirror->isSynced() && link.mirror->state() == State::live;
        Ptr<Q::CellConfig> rc = link.mirror->replica<Q::CellConfig>("cell0");
        Ptr<Q::CellStatus> rs = link.mirror->replica<Q::CellStatus>("cell0status");
        for (unsigned i = 0; i < n; ++i) {
            Ptr<Q::QorConfig> c = rc ? rc->qorConfig(chipName(i)) : nullptr;
            Ptr<Q::QorStatus> s = rs ? rs->qorStatus(chipName(i)) : nullptr;
            configsRight += c && c->rngBytes() == rngOf(i);
            statusesRight += s && s->cmdSuccess() == successOf(i);
        }
    };
    // A small send buffer: the mirror reads the replay a few KiB at a time,
    // so the records after a root's end of replay come in later reads.
    link.connectBySocketpair(4096);
    ASSERT_TRUE(link.runUntilLive()) << link.mirror->reason().c_str();
    EXPECT_EQ(synced, 1);
    EXPECT_TRUE(liveThen) << "isSynced() holds inside onSynced";
    EXPECT_EQ(configsRight, n) << "chips with their rngBytes at onSynced";
    EXPECT_EQ(statusesRight, n) << "statuses with their cmdSuccess at onSynced";
    EXPECT_TRUE(link.mirrorLocalErrors.empty()) << link.mirrorLocalErrors.front();
}

INSTANTIATE_TEST_SUITE_P(Cells, MountSynced,
                         ::testing::Values(SizeCase{"OneChip", 1}, SizeCase{"HundredChips", 100},
                                           SizeCase{"ThousandChips", 1000}),
                         [](auto const& info) { return std::string(info.param.name); });

// --- roots of one name ----------------------------------------------------------------

TEST(MountRoots, TwoRootsOfOneNameAreBothKeptAndBoundAgainAfterAReconnect) {
    Ptr<Q::CellConfig> cell = Q::cellConfigFactory("cell0");
    Ptr<Q::CellStatus> status = Q::cellStatusFactory("cell0");
    cell->qorConfigIs("chip0", nullptr)->rngBytesIs(111);
    status->qorStatusIs("chip0")->cmdSuccessIs(222);
    Link link;
    link.source->entityIs(cell);
    link.source->entityIs(status);
    int made = 0, rebound = 0;
    link.mirror->onReplica = [&](Ptr<Kel::Entity> const& e, bool again) {
        if (e->name() != Kel::Name("cell0")) return;
        ++(again ? rebound : made);
    };
    link.connectByListener();
    ASSERT_TRUE(link.runUntilLive()) << link.mirror->reason().c_str();

    Ptr<Q::CellConfig> rc = link.mirror->replica<Q::CellConfig>("cell0");
    Ptr<Q::CellStatus> rs = link.mirror->replica<Q::CellStatus>("cell0");
    ASSERT_TRUE(rc && rs);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(rc->qorConfig("chip0")->rngBytes(), 111u);
    EXPECT_EQ(rs->qorStatus("chip0")->cmdSuccess(), 222u);
    // The directory lists the first announced under the name; both are the
    // mount's roots.
    EXPECT_EQ(link.mirrorDir->entity("cell0"), rc.ptr());
    EXPECT_EQ(rc->parent(), link.mirrorDir.ptr());
    auto const& roots = link.mirror->replicaRoots();
    EXPECT_NE(std::find(roots.begin(), roots.end(), Ptr<Kel::Entity>(rs.ptr())), roots.end());
    Ptr<Q::QorConfig> chip = rc->qorConfig("chip0");
    Ptr<Q::QorStatus> chipStatus = rs->qorStatus("chip0");

    link.sourceConn->close("dropped by the test");
    ASSERT_TRUE(link.run([&] { return link.mirror->state() == State::stale; }));
    cell->qorConfig("chip0")->rngBytesIs(333);
    status->qorStatus("chip0")->cmdSuccessIs(444);

    link.connectByListener();
    ASSERT_TRUE(link.runUntilLive()) << link.mirror->reason().c_str();
    EXPECT_EQ(rebound, 2) << "both bound again, none made anew";
    EXPECT_EQ(made, 2);
    EXPECT_EQ(link.mirror->replica<Q::CellConfig>("cell0"), rc);
    EXPECT_EQ(link.mirror->replica<Q::CellStatus>("cell0"), rs);
    EXPECT_EQ(link.mirrorDir->entity("cell0"), rc.ptr());
    EXPECT_EQ(rc->qorConfig("chip0"), chip);
    EXPECT_EQ(rs->qorStatus("chip0"), chipStatus);
    EXPECT_EQ(chip->rngBytes(), 333u);
    EXPECT_EQ(chipStatus->cmdSuccess(), 444u);

    // Both still follow the source.
    cell->qorConfig("chip0")->rngBytesIs(555);
    status->qorStatus("chip0")->cmdSuccessIs(666);
    ASSERT_TRUE(link.settle());
    EXPECT_EQ(chip->rngBytes(), 555u);
    EXPECT_EQ(chipStatus->cmdSuccess(), 666u);
    EXPECT_TRUE(link.mirrorLocalErrors.empty()) << link.mirrorLocalErrors.front();
}

// Two roots of one type and name cannot both be mirrored (the mirror tells
// its roots apart by type and name): the mirror fails and says so, rather
// than let the second take the first's records.
TEST(MountRoots, TwoRootsOfOneTypeAndNameFailTheMirror) {
    Ptr<Q::CellConfig> a = Q::cellConfigFactory("cell0");
    Ptr<Q::CellConfig> b = Q::cellConfigFactory("cell0");
    Link link;
    link.source->entityIs(a);
    link.source->entityIs(b);
    link.connectByListener();
    ASSERT_TRUE(link.run([&] { return link.mirror->state() == State::failed; }))
        << int(link.mirror->state()) << " " << link.mirror->reason().c_str();
    std::string const reason = link.mirror->reason().str();
    EXPECT_EQ(reason.rfind("announcement of a second Hardware::Qor::CellConfig 'cell0' (entity id ", 0), 0u)
        << reason;
    EXPECT_NE(reason.find("): a mirror tells roots apart by type and name"), std::string::npos) << reason;
}

} // namespace
