// Cells and directories between two mounts over a real Unix-socket
// connection in one process: the mirror turns live with every member, and
// after a reconnect the mount's re-announcement and the containers' full
// re-sends bring it to the source's state with the same objects.
#include "AttrLogCollectionFixtures.h"
#include "SocketLinkFixture.h"

#include <CaseNames>

#include <gtest/gtest.h>

#include <string>

namespace {

using SocketLink::Link;
namespace T = AttrLogTest;
namespace Q = Hardware::Qor;
using Kel::Ptr;

T::Mirrored replicasOf(Link const& link) { return T::replicasIn(*link.mirrorDir); }

TEST(AttrLogSocketCollections, AReconnectBringsTheMirrorsCellsAndDirectoriesToTheSourcesState) {
    T::Model m;
    Link link;
    for (auto const& e : m.roots()) link.source->entityIs(e);
    link.connectByListener();
    ASSERT_TRUE(link.runUntilLive()) << link.mirror->reason().c_str();
    ASSERT_TRUE(link.settle());
    T::Mirrored r = replicasOf(link);
    T::expectMirrored(m, r);
    EXPECT_TRUE(link.mirrorLocalErrors.empty()) << link.mirrorLocalErrors.front();

    Ptr<Q::QorConfig> chip1 = r.cell->qorConfig("chip1");
    Ptr<SocketLink::ConfigTold> told = SocketLink::ConfigTold::toldNew(chip1.ptr());

    link.sourceConn->close("dropped by the test");
    ASSERT_TRUE(link.run([&] { return link.mirror->state() == Kel::Mount::State::stale; }));

    // Meanwhile: a member goes (and its listing), one comes, one changes.
    m.configs->qorConfigDel("chip0");
    m.cell->qorConfigDel("chip0");
    m.configs->qorConfigIs(m.cell->qorConfigIs("chip5", nullptr).ptr());
    m.cell->qorConfig("chip1")->maxConsecutiveResetsIs(7);
    m.status->qorStatusIs("chip5");

    link.connectByListener();
    ASSERT_TRUE(link.runUntilLive()) << link.mirror->reason().c_str();
    ASSERT_TRUE(link.settle());
    T::Mirrored again = replicasOf(link);
    EXPECT_EQ(again.cell.ptr(), r.cell.ptr());
    EXPECT_EQ(again.configs.ptr(), r.configs.ptr());
    T::expectMirrored(m, again);
    EXPECT_EQ(r.cell->qorConfig("chip1").ptr(), chip1.ptr()) << "the same member, its reactor on it";
    EXPECT_EQ(told->told(269), 1);
    EXPECT_EQ(told->total(), 1) << "told only of what changed";
    EXPECT_TRUE(link.mirrorLocalErrors.empty()) << link.mirrorLocalErrors.front();
    EXPECT_TRUE(link.sourceLocalErrors.empty()) << link.sourceLocalErrors.front();
}

TEST(AttrLogSocketCollections, AReadOnlyMirrorsCollectionRecordsAreRefusedAndAnswered) {
    T::Model m;
    Link link;
    for (auto const& e : m.roots()) link.source->entityIs(e);
    link.connectByListener();
    ASSERT_TRUE(link.runUntilLive()) << link.mirror->reason().c_str();
    ASSERT_TRUE(link.settle());

    // A crafted removal and a crafted pair of markers from the mirror.
    Kel::EntityId const cell = link.source->demuxer()->adapterFor(m.cell.ptr())->entityId();
    Kel::NboAttrLog::Out& out = *link.mirrorConn->out();
    T::collectionRecord(out, cell, -258, 0, [](Kel::NboAttrLog::Out& v) { v << Kel::String8("chip1"); });
    out.transactionMarkerIs(cell, 258, 0, 0);
    out.transactionMarkerIs(cell, 258, 2, 0);
    link.mirrorConn->flush();
    ASSERT_TRUE(link.run([&] { return link.mirrorPeerErrors.size() >= 3; }));
    ASSERT_TRUE(link.settle());
    for (auto const& e : link.mirrorPeerErrors) {
        EXPECT_NE(e.text.find("write-update from readonly proxy: "), std::string::npos) << e.text;
    }
    EXPECT_EQ(m.cell->qorConfigCount(), 3u) << "nothing deleted at the source";
    T::expectMirrored(m, replicasOf(link));
}

// A member the mirror makes whose record the log cannot take (a name over
// the log's bound on strings, a record over its bound on records): the
// writer's connection is told, with the reason, and the source is left as
// it was.
struct LostWriteCase {
    char const* name;
    std::uint32_t maxString;
    std::uint32_t maxRecord;
    std::size_t nameBytes;
    char const* reason;
};
void PrintTo(LostWriteCase const& c, std::ostream* os) { *os << c.name; }

class AttrLogSocketLostWrites : public ::testing::TestWithParam<LostWriteCase> {};

TEST_P(AttrLogSocketLostWrites, AreToldToTheWritersConnection) {
    LostWriteCase const& c = GetParam();
    T::Model m;
    Link link(Kel::Mount::Options{.allowPeerWrites = true}, Kel::Mount::Options{.writable = true});
    // The replay's records and strings (type names among them) fit.
    link.limits.maxString = c.maxString;
    link.limits.maxRecord = c.maxRecord;
    for (auto const& e : m.roots()) link.source->entityIs(e);
    link.connectByListener();
    ASSERT_TRUE(link.runUntilLive()) << link.mirror->reason().c_str();
    ASSERT_TRUE(link.settle());
    T::Mirrored r = replicasOf(link);
    ASSERT_TRUE(r.cell);
    ASSERT_TRUE(link.mirrorLocalErrors.empty()) << link.mirrorLocalErrors.front();

    r.cell->qorConfigIs(Kel::Name(std::string(c.nameBytes, 'x')), nullptr);
    std::uint64_t const seq = link.mirrorConn->barrierIs();
    ASSERT_TRUE(link.run([&] { return link.mirrorConn->barrierAcked() >= seq; }));
    ASSERT_FALSE(link.mirrorLocalErrors.empty()) << "the lost write is told";
    std::string const& told = link.mirrorLocalErrors.front();
    EXPECT_NE(told.find("write of qorConfig of /mirror/cell0: "), std::string::npos) << told;
    EXPECT_NE(told.find(c.reason), std::string::npos) << told;
    EXPECT_EQ(m.cell->qorConfigCount(), 3u) << "nothing made at the source";
    EXPECT_TRUE(link.mirrorPeerErrors.empty()) << link.mirrorPeerErrors.front().text;
}

INSTANTIATE_TEST_SUITE_P(
    Limits, AttrLogSocketLostWrites,
    ::testing::Values(LostWriteCase{"StringOverItsBound", 40, 1u << 20, 41,
                                    "string of 41 bytes exceeds the limit of 40 bytes"},
                      LostWriteCase{"RecordOverItsBound", 1u << 16, 160, 200,
                                    "exceeds the log's record limit of 160 bytes"}),
    [](auto const& info) { return std::string(info.param.name); });

// Over a real connection the source's mount announces what a member waits
// for by itself; until then the member's own records stay back, so the
// mirror refuses none of them.
class AttrLogSocketWaitingMember : public ::testing::TestWithParam<T::WaitingMember> {};

TEST_P(AttrLogSocketWaitingMember, TheMirrorRefusesNothingAndEndsEqual) {
    Ptr<Q::CellConfig> cell = Q::cellConfigFactory("cell0");
    Link link;
    link.source->entityIs(cell);
    link.connectByListener();
    ASSERT_TRUE(link.runUntilLive()) << link.mirror->reason().c_str();
    ASSERT_TRUE(link.settle());
    Ptr<Kel::Entity> awaited = GetParam().makeAndChange(*cell);
    ASSERT_TRUE(link.settle());
    ASSERT_TRUE(link.settle()) << "what the member waited for, then the member";
    EXPECT_TRUE(link.mirrorLocalErrors.empty()) << link.mirrorLocalErrors.front();
    EXPECT_TRUE(link.sourcePeerErrors.empty()) << link.sourcePeerErrors.front().text;
    Ptr<Q::CellConfig> rep = link.replica<Q::CellConfig>("cell0");
    ASSERT_TRUE(rep);
    T::expectSameCell(*cell, *rep);
}

INSTANTIATE_TEST_SUITE_P(Members, AttrLogSocketWaitingMember,
                         ::testing::ValuesIn(T::waitingMembers()), CaseNames::ByPrintTo());

} // namespace
