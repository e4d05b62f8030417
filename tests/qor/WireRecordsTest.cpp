// docs/wire-format.md gives every record the model puts on the wire: the
// announcement and the sync-mode record are the page's dumps byte for byte,
// as the adapters and the demuxer write them, and a replay of the whole
// model uses no record kind or identifier that the page does not list.
#include "AttrLogFixtures.h"
#include "WireFormatPage.h"

#include <Kel/NboAttrLog>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace AttrLogTest;
using WireFormatPage::Bytes;
using WireFormatPage::hex;

// The records of a stream, each with its length prefix.
std::vector<Bytes> recordsOf(Bytes const& stream) {
    std::vector<Bytes> r;
    std::size_t at = 0;
    while (at < stream.size()) {
        std::uint64_t n = 0;
        std::size_t start = at;
        for (int shift = 0;; shift += 7) {
            std::uint8_t b = stream.at(at++);
            n |= std::uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) break;
        }
        at += n;
        r.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(start),
                       stream.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return r;
}

Bytes written(Kel::NboAttrLog::Out const& out) {
    return Bytes(out.data(), out.data() + out.committed());
}

TEST(WireRecords, AnAnnouncementAndTheEndOfItsReplayAreThePagesDumps) {
    ChipWorld w;
    // The chip status chip0 as entity {low 5, high 0}, announced as the
    // connection's first record, then replayed.
    auto sa = w.bareAdapter(*w.st, w.writer, EntityId(5, 0));
    sa->announcedToPeerIs(false);
    sa->doSerializeOrphan();
    w.drain();
    std::vector<Bytes> records = recordsOf(written(*w.link.a.out));
    ASSERT_GE(records.size(), 2u);
    for (auto const& [name, bytes] : {std::pair{"announcement", records.front()},
                                      std::pair{"sync-done", records.back()}}) {
        auto page = WireFormatPage::dump(name);
        ASSERT_TRUE(page) << "cannot read " << WireFormatPage::path();
        EXPECT_EQ(hex(*page), hex(bytes)) << "docs/wire-format.md, dump " << name;
    }
}

// The identifiers the page lists for a field ("`attrId`", "`entityId`",
// "`auxAttrId`"), besides the attributes of an entity's own type (258 and
// up).
std::set<long long> pageIds(std::string const& field) {
    std::set<long long> ids;
    for (auto const& row : WireFormatPage::tableRows("## Every record on the wire")) {
        if (row.size() != 3 || row[1] != field || row[0].find("and up") != std::string::npos)
            continue;
        for (long long v : WireFormatPage::numbersIn(row[0])) {
            ids.insert(v);
            // A collection's id negated is the removal of a member.
            if (row[2].find("negated") != std::string::npos) ids.insert(-v);
        }
    }
    return ids;
}

std::set<long long> pageKinds() {
    std::set<long long> kinds;
    for (auto const& row : WireFormatPage::tableRows("## Framework records")) {
        if (row.size() == 3 && row[0].starts_with("`")) kinds.insert(std::stoll(row[1]));
    }
    return kinds;
}

TEST(WireRecords, TheModelsReplayAndChangesUseOnlyThePagesRecordsAndIds) {
    ChipWorld w;
    Ptr<Q::CellConfig> cell = Q::cellConfigFactory("cell0");
    Ptr<SmbusVand::VandDesc> vand =
        cell->vandDescIs("vd1", w.dev, Hardware::PlexaAccelId(1), Hardware::SmbusId(2),
                         Hardware::SmbusDeviceId(0x50), Hardware::SmbusAddrSize::oneByte, false,
                         Hardware::SmbusDelay::delay10us, Hardware::SmbusDelay::delay50us, false,
                         Hardware::SmbusTimeout::timeout35ms, Hardware::PlexaAgentId(4))
            .ptr();
    Ptr<Q::QorConfig> chip0 = cell->qorConfigIs("chip0", vand).ptr();
    chip0->resetIs(w.gpoA);
    chip0->resetPinConfigIs(w.pinA);
    cell->qorConfigIs("chip1", nullptr);
    Ptr<Q::CellStatus> status = Q::cellStatusFactory("cell0status");
    Ptr<Q::QorStatus> s0 = status->qorStatusIs("chip0").ptr();
    Ptr<Q::AllConfigDir> configs = Q::allConfigDirFactory("configs");
    configs->qorConfigIs(chip0);
    Ptr<Q::AllStatusDir> statuses = Q::allStatusDirFactory("statuses");
    statuses->qorStatusIs(s0);
    std::set<long long> const attrIds = pageIds("`attrId`");
    std::set<long long> const auxIds = pageIds("`auxAttrId`");
    std::set<long long> const entityIds = pageIds("`entityId`");
    std::set<long long> const kinds = pageKinds();
    ASSERT_FALSE(attrIds.empty() || kinds.empty()) << "no tables in " << WireFormatPage::path();

    // The records written since the tap's position from, while the
    // entities they are of are there.
    std::set<long long> seen, seenAux;
    auto check = [&](std::size_t from) {
        for (std::size_t i = from; i < w.link.tap.sent.size(); ++i) {
            Sent const& s = w.link.tap.sent[i];
            if (s.framework) {
                EXPECT_TRUE(kinds.count(static_cast<long long>(s.kind)))
                    << "framework record kind " << static_cast<int>(s.kind) << " is not on the page";
                continue;
            }
            seen.insert(s.h.attrId);
            seenAux.insert(s.h.auxAttrId);
            if (s.h.auxAttrId != 0) {
                EXPECT_TRUE(auxIds.count(s.h.auxAttrId)) << "auxAttrId " << s.h.auxAttrId;
            }
            if (s.isOrphan()) {
                EXPECT_TRUE(entityIds.count(static_cast<long long>(s.h.entityId.value())))
                    << "the announcement's entity id is not on the page";
                EXPECT_TRUE(attrIds.count(s.h.attrId)) << "the announcement's attrId";
                continue;
            }
            if (attrIds.count(s.h.attrId)) continue;
            Kel::Entity* e = w.link.a.d->entity(s.h.entityId);
            ASSERT_TRUE(e) << "a record of an entity id the source does not hold";
            AttributeId own = s.h.attrId < 0 ? -s.h.attrId : s.h.attrId;
            EXPECT_TRUE(own >= 258 && e->fwkType()->attrById(own))
                << "a record of attribute " << s.h.attrId << " of " << e->fwkType()->fullName()
                << ": neither listed on the page nor one of the type's own";
        }
    };

    for (Ptr<Kel::Entity> e : std::vector<Ptr<Kel::Entity>>{w.dev, w.gpoA, w.pinA, cell, status,
                                                            configs, statuses}) {
        w.announce(e);
    }
    w.sync();
    check(0);
    // Then changes: a value, a member made and one removed.
    std::size_t const replayed = w.link.tap.sent.size();
    chip0->rngBytesIs(4096);
    s0->cmdSuccessInc(1);
    cell->qorConfigIs("chip2", nullptr);
    cell->qorConfigDel("chip1");
    w.sync();
    check(replayed);
    ASSERT_TRUE(w.link.refused.empty()) << w.link.refused.front();

    // The model brings every kind of record the page describes.
    for (long long id : {6, 135, 136, 258, 259, -258, 262, 264})
        EXPECT_TRUE(seen.count(id)) << "no record of attribute " << id << " in the replay";
    EXPECT_TRUE(seenAux.count(151));
    EXPECT_TRUE(std::any_of(w.link.tap.sent.begin(), w.link.tap.sent.end(), [](Sent const& s) {
        return s.framework && s.kind == Kel::NboAttrLog::Wire::Kind::transaction;
    }));
}

} // namespace

namespace upstream {

// The records of out, read back by an In.
Kel::Ptr<Kel::NboAttrLog::In> readBack(Bytes const& bytes) {
    auto in = Kel::NboAttrLog::In::inNew();
    std::copy(bytes.begin(), bytes.end(), in->space(bytes.size()));
    in->filled(bytes.size());
    return in;
}

TEST(WireRecordsUpstream, AStaleSourceIsThePagesDumpAndReadsBackWithItsReason) {
    auto out = Kel::NboAttrLog::Out::outNew();
    out->upstreamIs(false, "peer closed the connection");
    Bytes const bytes = written(*out);
    auto page = WireFormatPage::dump("upstream-stale");
    ASSERT_TRUE(page) << "cannot read " << WireFormatPage::path();
    EXPECT_EQ(hex(*page), hex(bytes)) << "docs/wire-format.md, dump upstream-stale";

    auto in = readBack(bytes);
    ASSERT_TRUE(in->nextRecordIs());
    ASSERT_TRUE(in->record().framework);
    ASSERT_EQ(in->record().kind, Kel::NboAttrLog::Wire::Kind::upstream);
    Kel::NboAttrLog::Upstream u = Kel::NboAttrLog::readUpstream(*in);
    EXPECT_FALSE(u.live);
    EXPECT_EQ(u.reason.str(), "peer closed the connection");
}

TEST(WireRecordsUpstream, ALiveSourceCarriesNoReason) {
    auto out = Kel::NboAttrLog::Out::outNew();
    out->upstreamIs(true, "ignored while live");
    auto in = readBack(written(*out));
    ASSERT_TRUE(in->nextRecordIs());
    Kel::NboAttrLog::Upstream u = Kel::NboAttrLog::readUpstream(*in);
    EXPECT_TRUE(u.live);
    EXPECT_EQ(u.reason.str(), "");
}

TEST(WireRecordsUpstream, AStateOtherThanLiveOrNotIsRefused) {
    // body length 3, flag 0x89, state 2, an empty reason
    auto in = readBack(Bytes{0x03, 0x89, 0x02, 0x00});
    ASSERT_TRUE(in->nextRecordIs());
    try {
        Kel::NboAttrLog::readUpstream(*in);
        FAIL() << "state 2 was read";
    } catch (Kel::RangeException const& e) {
        EXPECT_NE(std::string(e.what()).find("upstream record state is out of range"), std::string::npos) << e.what();
    }
}

} // namespace upstream
