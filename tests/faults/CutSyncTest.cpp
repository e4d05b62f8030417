// A source's connection cut at any byte of its initial sync (the writes of
// its flow-out rounds failing in the middle of a round) leaves the source
// working: the connection closed with the cut's reason, the mount stale or
// idle, and on the next connection the mirror converges to the whole model.
// In one process over the in-memory pair, with a small output buffer so
// that the sync runs in many flow-out rounds.
#include "Processes.h"

#include <Kel/Connection>
#include <Kel/Mount>
#include <Kel/Transport>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Faults;

Kel::Connection::Options sideOptions(bool source) {
    Kel::Connection::Options o;
    o.role = source ? Kel::NboAttrLog::Wire::Role::acceptor : Kel::NboAttrLog::Wire::Role::initiator;
    o.idSpace = source ? 0x5101 : 0x5202;
    o.limits.capacity = 16 << 10;
    return o;
}

TEST(CutSync, SourceCutAtAnyByteOfItsSyncServesTheNextConnectionWhole) {
    ReplicationModel::Model model(1000);
    ReplicationModel::Changer changer(5);
    for (int i = 0; i < 300; ++i) changer.change(model);
    std::string digest = ReplicationModel::digestOf(*model.cell, *model.configs);
    auto source = Kel::Mount::mountNew(nullptr);
    source->entityIs(model.configs);
    source->entityIs(model.cell);
    Kel::Ptr<Kel::Dir> replicas = Kel::Dir::dirNew("mirror");
    Kel::Ptr<Kel::Mount> mirror = Kel::Mount::mountNew(replicas);

    // Where a whole sync ends, to spread the cuts over it.
    auto connect = [&](Kel::FaultPlan const* plan) {
        auto [s, m] = Kel::memoryTransportPair(1 << 20);
        Kel::Ptr<Kel::Transport> st = s;
        if (plan) st = Kel::faultTransportNew(s, *plan);
        auto sc = Kel::Connection::connectionNew(st, sideOptions(true));
        auto mc = Kel::Connection::connectionNew(m, sideOptions(false));
        source->connectionIs(sc);
        mirror->connectionIs(mc);
        return std::pair{sc, mc};
    };
    auto [firstSource, firstMirror] = connect(nullptr);
    ASSERT_TRUE(runUntil([&] { return mirror->isSynced() && mirroredDigest(*replicas) == digest; }));
    std::uint64_t const whole = firstSource->transport()->bytesWritten();
    firstSource->close("next");
    firstMirror->close("next");

    for (std::uint64_t byte : {std::uint64_t{40}, whole / 97, whole / 10, whole / 3, whole / 2, whole / 10 * 9}) {
        SCOPED_TRACE("cut after byte " + std::to_string(byte) + " of " + std::to_string(whole));
        // A new mirror each time, left with part of the sync.
        replicas = Kel::Dir::dirNew("mirror");
        mirror = Kel::Mount::mountNew(replicas);
        Kel::FaultPlan plan;
        plan.cutAfterWritten = byte;
        // Named, not bound (auto [sc, mc]): the lambdas below capture them.
        auto const cut = connect(&plan);
        auto const& sc = cut.first;
        auto const& mc = cut.second;
        ASSERT_TRUE(runUntil([&] { return sc->state() == Kel::Connection::State::closed &&
                                          mc->state() == Kel::Connection::State::closed; }));
        EXPECT_EQ(sc->reason(), "connection cut by the fault plan");
        EXPECT_EQ(sc->transport()->bytesWritten(), byte);
        EXPECT_NE(source->state(), Kel::Mount::State::live);
        EXPECT_NE(mirror->state(), Kel::Mount::State::live);
        EXPECT_NE(mirroredDigest(*replicas), digest) << "a cut sync brings only part of the model";

        // The source changes on; the next connection brings all of it.
        for (int i = 0; i < 50; ++i) changer.change(model);
        digest = ReplicationModel::digestOf(*model.cell, *model.configs);

        auto [sc2, mc2] = connect(nullptr);
        ASSERT_TRUE(runUntil([&] { return mirror->isSynced() && mirroredDigest(*replicas) == digest; }))
            << "mirror " << mirroredDigest(*replicas) << ", source " << digest;
        sc2->close("next");
        mc2->close("next");
    }
}

} // namespace
