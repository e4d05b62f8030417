// A client of a read-only mount cannot change the source by any record it
// can craft. A source serves its model on a Unix socket (a mount server,
// as an application runs one); a client speaks the attribute log by hand
// over a real socket: after the source's announcements and replay it
// writes one crafted record (write-updates of scalars and of collection
// members, instantiations, removals, transaction markers, envelopes,
// announcements of its own, a second hello, records for ids it was never
// given) and a barrier. Once the barrier is answered the source's whole
// model, read through the generic interface, is what it was, and the
// client got an error record with the refusal, or was disconnected where
// the protocol ends the connection.
#include "../../fuzz/CraftedRecords.h"
#include "CraftedCases.h"
#include "RawPeer.h"

#include <Kel/Mount>
#include <Kel/Transport>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace {

using namespace CraftedCases;
using namespace std::chrono_literals;
using Kel::AttributeId;
using Kel::EntityId;
using Kel::Ptr;
using Kel::String8;
using Kel::NboAttrLog::MsgHeader;
using Kel::NboAttrLog::Out;
using Role = Kel::NboAttrLog::Wire::Role;
namespace Q = Hardware::Qor;

// The source: a chip's configuration and status with the lines they refer
// to, a cell with a descriptor and two chips, a status cell, and the
// directories listing some of them; every client gets a read-only mount of
// all of it. With replicasInModel the mount keeps what a peer announces in
// the very directory that holds the model (a source that mirrors too).
struct Source {
    RawPeer::TempDir dir;
    std::string path = dir.path() + "/socket";
    Ptr<Kel::Dir> model = Kel::Dir::dirNew("model");
    Ptr<Hardware::SmbusDevice> dev = Hardware::SmbusDevice::smbusDeviceNew("smbus0");
    Ptr<Fru::Gpo> gpo0 = Fru::Gpo::gpoNew("reset0");
    Ptr<Fru::Gpo> gpo1 = Fru::Gpo::gpoNew("reset1");
    Ptr<Hardware::Gpio::PinConfig> pin = Hardware::Gpio::PinConfig::pinConfigNew("pin0");
    Ptr<Q::QorConfig> cfg = new Q::QorConfig("chip0", nullptr);
    Ptr<Q::QorStatus> st = new Q::QorStatus("status0");
    Ptr<Q::CellConfig> cell = Q::cellConfigFactory("cell0");
    Ptr<Q::CellStatus> status = Q::cellStatusFactory("cellstatus0");
    Ptr<Q::AllConfigDir> configs = Q::allConfigDirFactory("configs");
    Ptr<Q::AllStatusDir> statuses = Q::allStatusDirFactory("statuses");
    Ptr<Kel::MountServer> server;

    explicit Source(bool replicasInModel) {
        cfg->resetIs(gpo0);
        cfg->resetPinConfigIs(pin);
        cfg->rngBytesIs(4242);
        cfg->cmdTimeoutIs(2.5);
        st->cmdSuccessIs(17);
        Ptr<SmbusVand::VandDesc> vand = cell->vandDescIs(
            "vand1", dev, Hardware::PlexaAccelId(1), Hardware::SmbusId(2), Hardware::SmbusDeviceId(0x50),
            Hardware::SmbusAddrSize::oneByte, false, Hardware::SmbusDelay::delay10us,
            Hardware::SmbusDelay::delay50us, true, Hardware::SmbusTimeout::timeout35ms,
            Hardware::PlexaAgentId(3)).ptr();
        Ptr<Q::QorConfig> chip1 = cell->qorConfigIs("chip1", vand).ptr();
        chip1->rngBytesIs(11);
        cell->qorConfigIs("chip2", nullptr)->rngBytesIs(12);
        configs->qorConfigIs(chip1);
        statuses->qorStatusIs(status->qorStatusIs("chip1").ptr());
        for (Ptr<Kel::Entity> e : roots()) model->entryIs(e);
        model->entryIs(gpo1);
        server = Kel::MountServer::serverNew(
            Kel::unixListenerNew(String8(path)),
            [this, replicasInModel](Kel::Connection&) {
                Ptr<Kel::Mount> m = Kel::Mount::mountNew(replicasInModel ? model : nullptr);
                for (Ptr<Kel::Entity> e : roots()) m->entityIs(e);
                m->entityIs(gpo1);
                return m;
            },
            Kel::Connection::Options{});
    }
    ~Source() { server->close(); }
    Source(Source const&) = delete;
    Source& operator=(Source const&) = delete;

    std::vector<Ptr<Kel::Entity>> roots() const {
        return {cfg, st, configs, statuses, cell, status};
    }
    // The model as text; the directory's own entries included, so that a
    // peer's announcement that replaced one would show.
    CraftedRecords::Snapshot snapshot() const {
        CraftedRecords::Snapshot s;
        for (auto it = model->entries().begin(); it; ++it) CraftedRecords::walk(it->entity(), s);
        auto& entries = s["(entries)"];
        for (auto it = model->entries().begin(); it; ++it) {
            entries[it->entity()->name().string().str()] = std::to_string(reinterpret_cast<std::uintptr_t>(it->entity()));
        }
        return s;
    }
};

class ReadOnlySource : public ::testing::TestWithParam<std::tuple<Crafted, bool>> {};

TEST_P(ReadOnlySource, ACraftedRecordLeavesTheModelAsItWas) {
    auto const& [c, replicasInModel] = GetParam();
    Source source(replicasInModel);
    CraftedRecords::Snapshot const before = source.snapshot();
    RawPeer::Peer peer(source.path);
    peer.hello(c.role, Kel::processIdSpace() + 1);
    std::uint64_t const synced = peer.barrier();
    // The barrier is answered after the source's announcements and replay.
    ASSERT_TRUE(RawPeer::runUntil([&] { return peer.acked(synced) || peer.closed(); }, &peer));
    ASSERT_FALSE(peer.closed());
    ASSERT_EQ(peer.errorsSince(0).size(), 0u) << peer.errorsSince(0)[0].text;
    Ids const ids = idsFrom(peer);
    for (EntityId id : {ids.cfg, ids.st, ids.cell, ids.status, ids.configs, ids.statuses, ids.gpo1, ids.vand1,
                        ids.chip1, ids.chip2}) {
        ASSERT_FALSE(id.isNull()) << "the replay names every entity";
    }

    std::size_t const mark = peer.got().size();
    c.write(peer.out(), ids);
    peer.send();
    std::uint64_t const seq = peer.barrier();
    ASSERT_TRUE(RawPeer::runUntil([&] { return peer.acked(seq) || peer.closed(); }, &peer));
    // Anything the source would still do with the records is done.
    RawPeer::runUntil([] { return false; }, &peer, 20ms);

    EXPECT_EQ(CraftedRecords::outsideScope(before, source.snapshot(), {}), "");
    EXPECT_EQ(peer.closed(), c.closes);
    if (!c.error.empty()) {
        std::string texts;
        for (RawPeer::Got const& g : peer.errorsSince(mark)) texts += g.text + "\n";
        EXPECT_NE(texts.find(c.error), std::string::npos) << "error records:\n" << texts;
    }
}

INSTANTIATE_TEST_SUITE_P(Records, ReadOnlySource,
                         ::testing::Combine(::testing::ValuesIn(craftedRecords()), ::testing::Bool()),
                         [](auto const& info) {
                             return std::get<0>(info.param).name +
                                    (std::get<1>(info.param) ? "_replicasInModel" : "_pureSource");
                         });

// The refused write is answered with the source's value, so that the
// client's replica (had it one) would return to it.
TEST(ReadOnlySourceAnswer, ARefusedWriteIsAnsweredWithTheSourcesValue) {
    Source source(false);
    RawPeer::Peer peer(source.path);
    peer.hello(Role::initiator, Kel::processIdSpace() + 1);
    std::uint64_t const synced = peer.barrier();
    ASSERT_TRUE(RawPeer::runUntil([&] { return peer.acked(synced); }, &peer));
    Ids const ids = idsFrom(peer);
    std::size_t const mark = peer.got().size();
    scalar(peer.out(), ids.cfg, 262, 4, [](Out& v) { v << 999u; });
    std::uint64_t const seq = peer.barrier();
    ASSERT_TRUE(RawPeer::runUntil([&] { return peer.acked(seq); }, &peer));
    bool answered = false;
    for (std::size_t i = mark; i < peer.got().size(); ++i) {
        RawPeer::Got const& g = peer.got()[i];
        if (g.framework || !(g.h.entityId == ids.cfg) || g.h.attrId != 262) continue;
        ASSERT_EQ(g.payload.size(), 4u);
        EXPECT_EQ((g.payload[0] << 24) | (g.payload[1] << 16) | (g.payload[2] << 8) | g.payload[3], 4242);
        answered = true;
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(source.cfg->rngBytes(), 4242u);
}

} // namespace
