// The transport of docs/extending.md's "A new transport": pipe:NAME carries
// a mirror from a MountServer to a Reconnector, refuses what it cannot do
// with the reason, and passes the suite every transport passes.
#include "ModelSnapshot.h"
#include "PipeTransport.h"
#include "TransportConformance.h"

#include <Kel/Activity>
#include <Kel/Connection>
#include <Kel/Exception>
#include <Kel/Mount>
#include <Kel/Schemes>
#include <qor/HwQor>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace {

namespace Q = Hardware::Qor;
using TransportConformance::EveryTransport;
using TransportConformance::Pair;
using TransportConformance::TempDir;
using TransportConformance::TransportKind;
using TransportTest::thrownBy;

// Rounds of the thread's activity until done() or 10 s have passed.
bool runUntil(std::function<bool()> const& done) {
    // The steady clock keeps the limit at ten seconds even if the system time is set meanwhile.
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // done() is asked before the clock, so a condition that already holds returns true without
    // running a round.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        Kel::ActivityConfig::current()->runOnce(10);
    }
    return true;
}

TEST(PipeScheme, CarriesAMirror) {
    // The source: a cell and its chips, served to whoever connects.
    Kel::Ptr<Q::CellConfig> cell = Q::cellConfigFactory("cell0");
    cell->qorConfigIs("chip0", nullptr)->rngBytesIs(128);
    // The callback makes a mount for the connection it is given and enters the same cell in it. It
    // captures cell by reference, so cell is declared before the server and outlives it.
    Kel::Ptr<Kel::MountServer> server = Kel::MountServer::serverNew(
        Kel::endpointListen(Kel::endpoint("pipe:model")),
        [&](Kel::Connection&) {
            Kel::Ptr<Kel::Mount> m = Kel::Mount::mountNew(nullptr);
            m->entityIs(cell);
            return m;
        },
        Kel::Connection::Options{});
    EXPECT_EQ(server->listener()->description(), "pipe:model");

    // The mirror, in the same process: an id space of its own.
    Kel::Ptr<Kel::Dir> replicas = Kel::Dir::dirNew("mirror");
    Kel::Ptr<Kel::Mount> mount = Kel::Mount::mountNew(replicas);
    Kel::Connection::Options options;
    options.idSpace = std::uint64_t{Kel::processIdSpace()} + 1;
    Kel::Endpoint const where = Kel::endpoint("pipe:model");
    Kel::Ptr<Kel::Reconnector> reconnector = Kel::Reconnector::reconnectorNew(
        mount, [where] { return Kel::endpointConnect(where); }, options);
    reconnector->start();

    // Empty when both trees agree, else the first difference as text. Both snapshots are taken
    // anew on each call, so it serves as a wait condition and as a failure message. Each side is
    // given the path it sits under: none for the cell, the directory's for its replica.
    auto mirrored = [&] {
        return ModelSnapshot::firstDifference(
            ModelSnapshot::snapshotOf({cell.ptr()}, ""),
            ModelSnapshot::snapshotOf({replicas->entity("cell0")}, replicas->uriPath().str()));
    };
    // An assertion, since the next lines use the mount's connection. On a time-out the message
    // gives the mount's reason and the reconnector's last error.
    ASSERT_TRUE(runUntil([&] { return mount->state() == Kel::Mount::State::live; }))
        << mount->reason().str() << " " << reconnector->lastError().str();
    EXPECT_EQ(mount->connection()->transport()->description(), "pipe:model");
    // No round runs between going live and this check, so a live mount must already hold the whole
    // initial model.
    EXPECT_EQ(mirrored(), "");

    // A change and a new member arrive.
    cell->qorConfig("chip0")->rngBytesIs(4096);
    cell->qorConfigIs("chip1", nullptr)->rngBytesIs(64);
    // The mount is live already, so its state cannot tell when the changes have arrived; the
    // comparison can.
    EXPECT_TRUE(runUntil([&] { return mirrored().empty(); })) << mirrored();
    // The cast gives null for a missing entity as well as for one of another type, and the
    // assertion stops the test before it is used.
    auto* mirrorCell = dynamic_cast<Q::CellConfig*>(replicas->entity("cell0"));
    ASSERT_TRUE(mirrorCell);
    ASSERT_TRUE(mirrorCell->qorConfig("chip1"));
    EXPECT_EQ(mirrorCell->qorConfig("chip0")->rngBytes(), 4096u);

    // The reconnector stops first, so that the server's closing does not set it connecting again.
    reconnector->stop();
    server->close();
}

TEST(PipeScheme, AnUnknownNameIsRefusedWithTheReason) {
    EXPECT_EQ(thrownBy([] { Kel::endpointConnect(Kel::endpoint("pipe:nobody")); }),
              "cannot connect to pipe:nobody: nothing listens there");
    {
        Kel::Ptr<Kel::Listener> l = Kel::endpointListen(Kel::endpoint("pipe:taken"));
        EXPECT_EQ(thrownBy([] { Kel::endpointListen(Kel::endpoint("pipe:taken")); }),
                  "cannot listen on pipe:taken: another listener has the name");
        // Closed while l still refers to it: closing frees the name, not the listener's
        // destruction.
        l->close();
        EXPECT_EQ(thrownBy([] { Kel::endpointConnect(Kel::endpoint("pipe:taken")); }),
                  "cannot connect to pipe:taken: nothing listens there")
            << "a closed listener's name is free";
    }
    EXPECT_NO_THROW(Kel::endpointListen(Kel::endpoint("pipe:taken"))) << "and may be listened on";
    struct Case {
        char const* text;
        char const* reason;
    };
    // These are refused while the text is made into an endpoint, before anything listens or
    // connects.
    for (Case const& c : {Case{"pipe:", "no name after 'pipe:'"},
                          Case{"pipe:a/b", "a pipe's name is letters, digits, '-', '_' and '.'"},
                          Case{"pipe:a b", "a pipe's name is letters, digits, '-', '_' and '.'"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(thrownBy([&] { Kel::endpoint(c.text); }), std::string("reason: ") + c.reason);
    }
}

// Both ends through the scheme: the listener's accept and the connect.
Pair pipePair(TempDir const&) {
    // All on one thread: the connect has to return before accept is called, and the listener keeps
    // the other end until then. Closing it afterwards frees the name for the next test's pair.
    Kel::Ptr<Kel::Listener> l = Kel::endpointListen(Kel::endpoint("pipe:conformance"));
    Pair p;
    p.a = Kel::endpointConnect(Kel::endpoint("pipe:conformance"));
    p.b = l->accept();
    l->close();
    return p;
}

// Runs the shared suite with pipePair as the maker of its connected ends.
INSTANTIATE_TEST_SUITE_P(Kinds, EveryTransport, ::testing::Values(TransportKind{"Pipe", pipePair}),
                         TransportConformance::kindName);

} // namespace
