// What a peer marks non-destructing (attribute 6) pins nothing here: a
// replica the peer removes, or one whose mount goes, is freed unless this
// process's own code holds it, and so is a source's entity that a writing
// peer marked (the source refuses that record) and then removed. Every kind of entity, both paths, both
// sides, between two mounts over a socketpair (the asan preset's
// LeakSanitizer reports what a failing case leaves behind).
#include "AttrLogCollectionFixtures.h"
#include "SocketLinkFixture.h"

#include <CaseNames>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using SocketLink::Link;
namespace T = AttrLogTest;
namespace Q = Hardware::Qor;
using Kel::Ptr;

// Watches an entity without holding it: gone() once it is destroyed.
class GoneWatch {
public:
    template <class X>
    static GoneWatch of(X* e) {
        class W : public X::Notifiee {};
        Ptr<W> w = new W();
        w->isWeakReferenceIs(true);
        w->isRegisteredNotifieeIs(true);
        w->notifierIs(Ptr<Kel::PtrInterface const>(e));
        return GoneWatch(w);
    }
    bool gone() const { return !w_->notifierRaw(); }

private:
    explicit GoneWatch(Ptr<Kel::PtrInterface::NotifieeConst> w) : w_(std::move(w)) {}
    Ptr<Kel::PtrInterface::NotifieeConst> w_;
};

// One side's roots, the source's model or the mirror's replicas of it.
struct Roots {
    Q::CellConfig* cell;
    Q::CellStatus* status;
    Q::AllConfigDir* configs;
    Q::AllStatusDir* statuses;
};
Roots rootsOf(T::Model const& m) { return {m.cell.ptr(), m.status.ptr(), m.configs.ptr(), m.statuses.ptr()}; }
Roots rootsOf(T::Mirrored const& r) { return {r.cell.ptr(), r.status.ptr(), r.configs.ptr(), r.statuses.ptr()}; }

struct Kind {
    std::string name;
    std::function<Kel::Entity*(Roots const&)> pick;
    std::function<GoneWatch(Kel::Entity*)> watch;
    // A member: how that side's code removes it (null for a root, which no
    // peer can remove). Changes of a writable mirror's replicas go to the
    // source as the peer's records.
    std::function<void(Roots const&)> remove;
};

template <class X>
std::function<GoneWatch(Kel::Entity*)> watchAs() {
    return [](Kel::Entity* e) { return GoneWatch::of(dynamic_cast<X*>(e)); };
}

std::vector<Kind> kinds() {
    // chip2 refers to vand2, and both directories list chip2.
    auto dropChip = [](Roots const& r) {
        r.configs->qorConfigDel("chip2");
        r.cell->qorConfigDel("chip2");
    };
    return {
        {"QorConfig", [](Roots const& r) -> Kel::Entity* { return r.cell->qorConfig("chip2").ptr(); },
         watchAs<Q::QorConfig>(), dropChip},
        {"VandDesc", [](Roots const& r) -> Kel::Entity* { return r.cell->vandDesc("vand2").ptr(); },
         watchAs<SmbusVand::VandDesc>(),
         [dropChip](Roots const& r) {
             dropChip(r);
             r.cell->vandDescDel("vand2");
         }},
        {"QorStatus", [](Roots const& r) -> Kel::Entity* { return r.status->qorStatus("chip2").ptr(); },
         watchAs<Q::QorStatus>(),
         [](Roots const& r) {
             r.statuses->qorStatusDel("chip2");
             r.status->qorStatusDel("chip2");
         }},
        {"CellConfig", [](Roots const& r) -> Kel::Entity* { return r.cell; }, watchAs<Q::CellConfig>(), nullptr},
        {"CellStatus", [](Roots const& r) -> Kel::Entity* { return r.status; }, watchAs<Q::CellStatus>(), nullptr},
        {"AllConfigDir", [](Roots const& r) -> Kel::Entity* { return r.configs; }, watchAs<Q::AllConfigDir>(),
         nullptr},
        {"AllStatusDir", [](Roots const& r) -> Kel::Entity* { return r.statuses; }, watchAs<Q::AllStatusDir>(),
         nullptr},
    };
}

// Which side the peer's flag reaches: the mirror (its source marks its own
// entity), or the source (a writing mirror marks its replica).
enum class Side { mirror, source };
enum class Path { removedByThePeer, mountDestroyed };

struct ReleaseCase {
    Kind kind;
    Side side;
    Path path;
};
void PrintTo(ReleaseCase const& c, std::ostream* os) {
    *os << c.kind.name << (c.side == Side::mirror ? "_atTheMirror_" : "_atTheSource_")
        << (c.path == Path::removedByThePeer ? "removedByThePeer" : "mountDestroyed");
}

std::vector<ReleaseCase> releaseCases() {
    std::vector<ReleaseCase> r;
    for (Kind const& k : kinds()) {
        for (Side s : {Side::mirror, Side::source}) {
            if (k.remove) r.push_back({k, s, Path::removedByThePeer});
            r.push_back({k, s, Path::mountDestroyed});
        }
    }
    return r;
}

class PeerNondestructing : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(PeerNondestructing, PinsNothingAndTheEntityIsFreed) {
    ReleaseCase const& c = GetParam();
    bool const atSource = c.side == Side::source;
    Kel::Mount::Options sourceOptions, mirrorOptions;
    sourceOptions.allowPeerWrites = atSource;
    mirrorOptions.writable = atSource;
    std::optional<T::Model> model(std::in_place);
    Link link(sourceOptions, mirrorOptions);
    for (auto const& e : model->roots()) link.source->entityIs(e);
    link.connectBySocketpair();
    ASSERT_TRUE(link.runUntilLive()) << link.mirror->reason().c_str();
    ASSERT_TRUE(link.settle());
    T::Mirrored replicas = T::replicasIn(*link.mirrorDir);
    ASSERT_TRUE(replicas.cell && replicas.status && replicas.configs && replicas.statuses);

    // The peer's side marks its own object, which it then goes on holding
    // until the end: that one is its business.
    Roots const peer = atSource ? rootsOf(replicas) : rootsOf(*model);
    Roots const here = atSource ? rootsOf(*model) : rootsOf(replicas);
    Ptr<Kel::Entity> marked(c.kind.pick(peer));
    Kel::Entity* watched = c.kind.pick(here);
    ASSERT_TRUE(marked && watched);
    GoneWatch const watch = c.kind.watch(watched);
    marked->isNondestructingIs(true);
    ASSERT_TRUE(link.settle());
    EXPECT_FALSE(watched->isNondestructing()) << "the peer's flag is not taken over";
    EXPECT_TRUE(link.mirrorLocalErrors.empty()) << link.mirrorLocalErrors.front();
    // A writer is told that it changed nothing; a mirror says nothing.
    if (atSource) {
        ASSERT_EQ(link.mirrorPeerErrors.size(), 1u);
        EXPECT_EQ(link.mirrorPeerErrors[0].attr, Kel::Entity::isNondestructingId);
        EXPECT_EQ(link.mirrorPeerErrors[0].text, "isNondestructing of " + watched->fullName().str() +
                                                     " is this process's own: a peer cannot change it");
    } else {
        EXPECT_TRUE(link.sourcePeerErrors.empty()) << link.sourcePeerErrors.front().text;
    }

    if (c.path == Path::removedByThePeer) {
        c.kind.remove(peer);
        ASSERT_TRUE(link.settle());
        ASSERT_FALSE(c.kind.pick(here)) << "removed here too";
    } else {
        // This side lets go of everything it had: its mount, its connection,
        // and (the source) its model or (the mirror) its replicas.
        replicas = {};
        if (atSource) {
            link.sourceConn->close("the test is over");
            link.source->connectionIs(nullptr);
            link.source = nullptr;
            link.sourceConn = nullptr;
            model.reset();
        } else {
            link.mirrorConn->close("the test is over");
            link.mirror->connectionIs(nullptr);
            link.mirror = nullptr;
            link.mirrorConn = nullptr;
            link.mirrorDir = nullptr;
        }
        for (int i = 0; i < 4; ++i) {
            for (auto* loop : link.loops()) loop->runOnce(0);
        }
    }
    replicas = {};
    EXPECT_TRUE(watch.gone()) << c.kind.name << " outlived its last reference";
    marked->isNondestructingIs(false);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PeerNondestructing, ::testing::ValuesIn(releaseCases()),
                         CaseNames::ByPrintTo());

} // namespace
