// The format version a connection speaks: both ends offer the versions
// they speak in their hellos, and the connection speaks the highest one in
// both. A peer that speaks only version 1 is still served (a source of
// version 2 speaks 1 to an old mirror, a mirror of version 2 speaks 1 to an
// old source), and a mirror synchronises whichever version is spoken; ends
// with no version in common are refused, each with the reason.
#include "SocketLinkFixture.h"

#include <Kel/Activity>
#include <Kel/Connection>
#include <Kel/Mount>
#include <Kel/Transport>
#include <qor/HwQor>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace {

using namespace std::chrono_literals;
using Kel::Ptr;
namespace Wire = Kel::NboAttrLog::Wire;
namespace Q = Hardware::Qor;

bool runUntil(std::function<bool()> const& done) {
    return SocketLink::runUntil(done, {Kel::ActivityConfig::current()});
}

struct Case {
    char const* name;
    Wire::Versions source;
    Wire::Versions mirror;
    std::uint32_t spoken; // 0: refused
    char const* sourceReason;
    char const* mirrorReason;
};

void PrintTo(Case const& c, std::ostream* os) { *os << c.name; }

class WireVersion : public ::testing::TestWithParam<Case> {};

TEST_P(WireVersion, IsTheHighestBothEndsOfferOrTheyAreRefused) {
    Case const& c = GetParam();
    // A cell of members whose values differ from their defaults: the
    // replay, the members' records and the sync-mode records all cross.
    Ptr<Q::CellConfig> cell = Q::cellConfigFactory("cell0");
    for (unsigned i = 0; i < 20; ++i) {
        Ptr<Q::QorConfig> q = cell->qorConfigIs(Kel::Name("chip" + std::to_string(i)), nullptr).ptr();
        q->rngBytesIs(1000 + i);
        q->cmdTimeoutIs(0.5 * i);
    }
    auto [mirrorEnd, sourceEnd] = Kel::memoryTransportPair();
    Kel::Connection::Options so;
    so.role = Wire::Role::acceptor;
    so.idSpace = std::uint64_t{Kel::processIdSpace()} + 1;
    so.versions = c.source;
    Ptr<Kel::Connection> source = Kel::Connection::connectionNew(sourceEnd, so);
    Ptr<Kel::Mount> served = Kel::Mount::mountNew(nullptr);
    served->entityIs(cell);
    served->connectionIs(source);

    Kel::Connection::Options mo;
    mo.versions = c.mirror;
    Ptr<Kel::Connection> mirror = Kel::Connection::connectionNew(mirrorEnd, mo);
    Ptr<Kel::Dir> replicas = Kel::Dir::dirNew("mirror");
    Ptr<Kel::Mount> mount = Kel::Mount::mountNew(replicas);
    mount->connectionIs(mirror);

    if (c.spoken) {
        ASSERT_TRUE(runUntil([&] { return mount->isSynced() && replicas->entity("cell0"); }))
            << mirror->reason().str() << " / " << source->reason().str();
        EXPECT_EQ(source->version(), c.spoken);
        EXPECT_EQ(mirror->version(), c.spoken);
        EXPECT_EQ(source->out()->version(), c.spoken);
        EXPECT_EQ(mirror->in()->version(), c.spoken);
        auto* replica = dynamic_cast<Q::CellConfig*>(replicas->entity("cell0"));
        ASSERT_NE(replica, nullptr);
        ASSERT_EQ(replica->qorConfigCount(), 20u);
        for (unsigned i = 0; i < 20; ++i) {
            Ptr<Q::QorConfig> q = replica->qorConfig(Kel::Name("chip" + std::to_string(i)));
            ASSERT_NE(q, nullptr);
            EXPECT_EQ(q->rngBytes(), 1000 + i);
            EXPECT_EQ(q->cmdTimeout(), 0.5 * i);
        }
        // Changes after the sync, in the same version.
        cell->qorConfig("chip3")->rngBytesIs(7);
        cell->qorConfig("chip4")->rngBytesIs(8);
        ASSERT_TRUE(runUntil([&] { return replica->qorConfig("chip4")->rngBytes() == 8; }));
        EXPECT_EQ(replica->qorConfig("chip3")->rngBytes(), 7u);
        EXPECT_EQ(mirror->recordsRefused(), 0u);
        EXPECT_EQ(source->recordsRefused(), 0u);
    } else {
        ASSERT_TRUE(runUntil([&] { return source->state() != Kel::Connection::State::handshaking &&
                                          mirror->state() != Kel::Connection::State::handshaking; }));
        EXPECT_EQ(source->state(), Kel::Connection::State::refused);
        EXPECT_EQ(mirror->state(), Kel::Connection::State::refused);
        EXPECT_EQ(source->reason().str(), c.sourceReason);
        EXPECT_EQ(mirror->reason().str(), c.mirrorReason);
        EXPECT_EQ(replicas->entity("cell0"), nullptr);
    }
    mount->connectionIs(nullptr);
    served->connectionIs(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Hellos, WireVersion,
    ::testing::Values(
        Case{"bothNew", {1, 2}, {1, 2}, 2, "", ""},
        Case{"anOldMirrorIsServed", {1, 2}, {1, 1}, 1, "", ""},
        Case{"anOldSourceIsMirrored", {1, 1}, {1, 2}, 1, "", ""},
        Case{"bothOld", {1, 1}, {1, 1}, 1, "", ""},
        Case{"bothOnlyNew", {2, 2}, {2, 2}, 2, "", ""},
        Case{"aSourceOfVersion2OnlyRefusesAnOldMirror", {2, 2}, {1, 1}, 0,
             "attribute log version 1 is not supported; this side speaks version 2",
             "attribute log version 2 is not supported; this side speaks version 1"},
        Case{"anOldSourceIsRefusedByAMirrorOfVersion2Only", {1, 1}, {2, 2}, 0,
             "attribute log version 2 is not supported; this side speaks version 1",
             "attribute log version 1 is not supported; this side speaks version 2"},
        // A later build that speaks up to 5 (the mirror here claims it).
        Case{"aFutureRangeMeetsOurs", {1, 2}, {2, 5}, 2, "", ""},
        // A peer's lowest version above ours is refused on the hello's head:
        // its body may have another form.
        Case{"aFutureOnlyPeer", {1, 2}, {3, 5}, 0,
             "attribute log version 3 is not supported; this side speaks versions 1 to 2",
             "attribute log versions 1 to 2 are not supported; this side speaks versions 3 to 5"}),
    [](auto const& info) { return std::string(info.param.name); });

} // namespace
