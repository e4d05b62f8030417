// Shared pieces of the collection tests: the records of a tap by what they
// are (instantiation, reference, removal, the markers of a full sync), a
// log filled to its high mark, crafted collection records, a host that
// binds re-announced roots by type and name, and member-by-member
// comparison of a replicated model.
#pragma once

#include "AttrLogFixtures.h"

#include <Kel/ContainerAdapter>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace AttrLogTest {

using CellSa = Q::CellConfig::KelNboAttrLogSa;
using StatusCellSa = Q::CellStatus::KelNboAttrLogSa;
using ConfigDirSa = Q::AllConfigDir::KelNboAttrLogSa;
using StatusDirSa = Q::AllStatusDir::KelNboAttrLogSa;

enum class What { orphan, instantiation, reference, removal, begin, abort, end, scalar, other };

inline char const* whatName(What w) {
    switch (w) {
    case What::orphan: return "orphan";
    case What::instantiation: return "instantiation";
    case What::reference: return "reference";
    case What::removal: return "removal";
    case What::begin: return "begin";
    case What::abort: return "abort";
    case What::end: return "end";
    case What::scalar: return "scalar";
    case What::other: return "other";
    }
    return "?";
}

// One record of the tap, classified. Collection records carry the key (a
// reference: the id it names).
struct Rec {
    What what = What::other;
    EntityId entity;
    AttributeId attr = 0;
    std::string key;
    std::uint64_t ref = 0;
};

inline std::uint64_t varintOf(Payload& p) {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
        std::uint8_t c = p.u8();
        v |= std::uint64_t{c & 0x7fu} << shift;
        if (!(c & 0x80)) return v;
    }
}

// Collections of the containers have ids 258 and 259; anything else on a
// message record is a scalar.
inline Rec classify(Sent const& s) {
    Rec r;
    Payload p = s.payload;
    if (s.framework) {
        if (s.kind != Kel::NboAttrLog::Wire::Kind::transaction) return r;
        r.entity = EntityId(p.u64());
        std::uint64_t z = varintOf(p);
        r.attr = static_cast<AttributeId>((z >> 1) ^ (~(z & 1) + 1));
        std::uint64_t type = varintOf(p);
        r.what = type == 0 ? What::begin : type == 1 ? What::abort : What::end;
        return r;
    }
    r.entity = s.h.entityId;
    r.attr = s.h.attrId;
    if (s.isOrphan()) {
        r.what = What::orphan;
        r.key = p.str();
    } else if (s.h.auxAttrId == 151) {
        r.what = What::instantiation;
        r.key = p.str();
    } else if (s.h.attrId == -258 || s.h.attrId == -259) {
        r.what = What::removal;
        r.key = p.str();
    } else if ((s.h.attrId == 258 || s.h.attrId == 259) && s.h.lengthFlag == 1 && p.size() == 8) {
        r.what = What::reference;
        r.ref = p.u64();
    } else {
        r.what = What::scalar;
    }
    return r;
}

// The records of the tap from index from on that concern entity id (or
// every record with a null id), collection records and markers only.
inline std::vector<Rec> collectionRecords(Tap const& tap, EntityId id, std::size_t from = 0) {
    std::vector<Rec> r;
    for (std::size_t i = from; i < tap.sent.size(); ++i) {
        Rec c = classify(tap.sent[i]);
        if (c.what == What::scalar || c.what == What::other || c.what == What::orphan) continue;
        if (!id.isNull() && !(c.entity == id)) continue;
        r.push_back(c);
    }
    return r;
}

inline std::string describe(std::vector<Rec> const& rs) {
    std::string s;
    for (Rec const& r : rs) {
        if (!s.empty()) s += " ";
        s += whatName(r.what);
        s += ":" + std::to_string(r.attr);
        if (!r.key.empty()) s += ":" + r.key;
    }
    return s;
}

// Fills out up to its high mark with records of an entity no one knows.
constexpr EntityId fillerId{0x7ff1, 0x7ff1};
inline void fillUp(Out& out) {
    while (out.hasSufficientBuffer()) {
        writeRecord(out, fillerId, 999, 1, 0,
                    [](Out& o) { o << Kel::String8(std::string(200, 'x')); });
    }
}
// Hands the fillers (and only them) across; the peer's refusals of them are
// forgotten. The stream stays whole: a reader must see every record.
inline void dropFillers(Link& link) {
    std::size_t const refused = link.refused.size();
    link.deliver();
    link.refused.resize(refused);
}

// A collection record as a peer writes it.
template <class F>
void collectionRecord(Out& out, EntityId container, AttributeId attr, std::uint32_t aux, F&& values) {
    MsgHeader h;
    h.entityId = container;
    h.attrId = attr;
    h.lengthFlag = 1;
    h.auxAttrId = aux;
    out.nextHeaderIs(h);
    out << Kel::NboAttrLog::tokenOpen;
    values(out);
    out << Kel::NboAttrLog::tokenClose;
}

// The side that owns replicas: re-announced roots bind by type and name, as
// a mount does.
struct ReplicaHost : Demuxer::Host {
    Ptr<Kel::Dir> dir = Kel::Dir::dirNew("replicas");
    Ptr<Kel::Entity> replicaFor(Kel::KelType const* type, Kel::Name const& name) override {
        Kel::Entity* e = dir->entity(name);
        return e && e->fwkType() == type ? Ptr<Kel::Entity>(e) : nullptr;
    }
    void onOrphan(Ptr<Kel::Entity> const& e, bool rebound) override {
        if (!rebound) dir->entryIs(e);
    }
    Bits replicaBits() const override {
        return Bits(Bits::notificationsOn | Bits::flowControlled | Bits::readOnlyProxy);
    }
    ~ReplicaHost() { dir = nullptr; }
};

// Rounds of draining and delivering until the source writes nothing more.
inline void settle(Link& link) {
    for (int i = 0; i < 16; ++i) {
        link.a.d->flowOutRound();
        if (link.a.out->committed() == 0) return;
        link.deliver();
    }
    ADD_FAILURE() << "the source kept writing";
}

// --- members that wait for another entity's id ------------------------------------------

// A member made in a mounted cell whose instantiation record cannot be
// written yet (a reference in its constructor arguments has no id on the
// log), changed at once.
struct WaitingMember {
    std::string name;
    // Makes and changes the member in cell; returns the entity whose
    // announcement it waits for (the source's mount announces it later).
    std::function<Ptr<Kel::Entity>(Q::CellConfig& cell)> makeAndChange;
};
inline void PrintTo(WaitingMember const& c, std::ostream* os) { *os << c.name; }

inline Ptr<SmbusVand::VandDesc> waitingDesc(Q::CellConfig* cell, char const* name,
                                            Ptr<Hardware::SmbusDevice> const& dev) {
    using namespace Hardware;
    if (!cell) {
        return new SmbusVand::VandDesc(name, dev, PlexaAccelId(4), SmbusId(5), SmbusDeviceId(0x51),
                                       SmbusAddrSize::oneByte, false, SmbusDelay::delay10us,
                                       SmbusDelay::delay50us, false, SmbusTimeout::timeout35ms,
                                       PlexaAgentId(6));
    }
    return cell
        ->vandDescIs(name, dev, PlexaAccelId(4), SmbusId(5), SmbusDeviceId(0x51),
                     SmbusAddrSize::oneByte, false, SmbusDelay::delay10us, SmbusDelay::delay50us,
                     false, SmbusTimeout::timeout35ms, PlexaAgentId(6))
        .ptr();
}

inline std::vector<WaitingMember> waitingMembers() {
    auto changeChip = [](Q::QorConfig& c) {
        c.rngBytesIs(77);
        c.maxResponseSizeIs(640);
        c.cmdTimeoutIs(1.5);
    };
    return {
        {"chipWhoseDescriptorIsNotOnTheLog",
         [changeChip](Q::CellConfig& cell) -> Ptr<Kel::Entity> {
             // A descriptor of no cell: announced as an entity of its own.
             Ptr<SmbusVand::VandDesc> vd =
                 waitingDesc(nullptr, "loose", Hardware::SmbusDevice::smbusDeviceNew("bus8"));
             changeChip(*cell.qorConfigIs("chip8", vd));
             return vd;
         }},
        {"descriptorWhoseDeviceIsNotOnTheLog",
         [](Q::CellConfig& cell) -> Ptr<Kel::Entity> {
             Ptr<Hardware::SmbusDevice> dev = Hardware::SmbusDevice::smbusDeviceNew("bus9");
             Ptr<SmbusVand::VandDesc> vd = waitingDesc(&cell, "vand9", dev);
             vd->busIdIs(Hardware::SmbusId(9));
             vd->readDelayIs(Hardware::SmbusDelay::delay1ms);
             return dev;
         }},
        {"chipWhoseDescriptorWaitsForItsDevice",
         [changeChip](Q::CellConfig& cell) -> Ptr<Kel::Entity> {
             Ptr<Hardware::SmbusDevice> dev = Hardware::SmbusDevice::smbusDeviceNew("bus7");
             Ptr<SmbusVand::VandDesc> vd = waitingDesc(&cell, "vand7", dev);
             changeChip(*cell.qorConfigIs("chip7", vd));
             vd->busIdIs(Hardware::SmbusId(7));
             return dev;
         }},
    };
}

// --- comparing a model with its replica -------------------------------------------

inline std::string nameOf(Kel::Entity const* e) { return e ? e->name().string().str() : "(null)"; }

inline void expectSameVandDesc(SmbusVand::VandDesc const& s, SmbusVand::VandDesc const& r) {
    SCOPED_TRACE("vandDesc " + nameOf(&s));
    EXPECT_EQ(nameOf(s.device().ptr()), nameOf(r.device().ptr()));
    EXPECT_EQ(s.plexaAccelId(), r.plexaAccelId());
    EXPECT_EQ(s.busId(), r.busId());
    EXPECT_EQ(s.deviceId(), r.deviceId());
    EXPECT_EQ(s.addrSize(), r.addrSize());
    EXPECT_EQ(s.writeNoStopReadCurrent(), r.writeNoStopReadCurrent());
    EXPECT_EQ(s.writeDelay(), r.writeDelay());
    EXPECT_EQ(s.readDelay(), r.readDelay());
    EXPECT_EQ(s.bug30005ExtraDelays(), r.bug30005ExtraDelays());
    EXPECT_EQ(s.busTimeout(), r.busTimeout());
    EXPECT_EQ(s.smbusAgentId(), r.smbusAgentId());
}

// Every replicated scalar of the type; references by their targets' names.
inline void expectSameScalars(std::string const& type, Kel::Entity const& s, Kel::Entity const& r) {
    for (ScalarCase const& c : scalarCases()) {
        if (c.type != type || !c.replicated) continue;
        SCOPED_TRACE(type + "." + c.name + " of " + nameOf(&s));
        Value a = c.get(s);
        Value b = c.get(r);
        if (c.wire == Wire::reference) {
            EXPECT_EQ(nameOf(std::get<Kel::Entity*>(a)), nameOf(std::get<Kel::Entity*>(b)));
        } else {
            EXPECT_TRUE(sameValue(a, b));
        }
    }
}

template <class Map>
std::vector<std::string> keysOf(Map const& m) {
    std::vector<std::string> r;
    for (auto it = m.begin(); it; ++it) r.push_back(Map::keyOf(*it).string().str());
    return r;
}

inline void expectSameCell(Q::CellConfig const& s, Q::CellConfig const& r) {
    EXPECT_EQ(keysOf(s.qorConfigCollection()), keysOf(r.qorConfigCollection()));
    EXPECT_EQ(keysOf(s.vandDescCollection()), keysOf(r.vandDescCollection()));
    for (auto it = s.vandDescCollection().begin(); it; ++it) {
        Ptr<SmbusVand::VandDesc> rv = r.vandDesc(it->name());
        ASSERT_TRUE(rv) << nameOf(it.ptr());
        EXPECT_EQ(rv->parent(), &r);
        expectSameVandDesc(*it, *rv);
    }
    for (auto it = s.qorConfigCollection().begin(); it; ++it) {
        Ptr<Q::QorConfig> rc = r.qorConfig(it->name());
        ASSERT_TRUE(rc) << nameOf(it.ptr());
        EXPECT_EQ(rc->parent(), &r);
        // The descriptor is the replica cell's member of that name (or, for
        // one of no cell, a replica of that name).
        if (it->vandDesc() && it->vandDesc()->parent() == &s) {
            EXPECT_EQ(rc->vandDesc().ptr(),
                      static_cast<Hardware::VandDesc*>(r.vandDesc(it->vandDesc()->name()).ptr()));
        } else if (it->vandDesc()) {
            EXPECT_EQ(nameOf(rc->vandDesc().ptr()), nameOf(it->vandDesc().ptr()));
        } else {
            EXPECT_FALSE(rc->vandDesc());
        }
        expectSameScalars("QorConfig", *it, *rc);
    }
}

inline void expectSameStatusCell(Q::CellStatus const& s, Q::CellStatus const& r) {
    EXPECT_EQ(keysOf(s.qorStatusCollection()), keysOf(r.qorStatusCollection()));
    for (auto it = s.qorStatusCollection().begin(); it; ++it) {
        Ptr<Q::QorStatus> rs = r.qorStatus(it->name());
        ASSERT_TRUE(rs) << nameOf(it.ptr());
        EXPECT_EQ(rs->parent(), &r);
        expectSameScalars("QorStatus", *it, *rs);
    }
}

// --- a model of two cells and their directories ---------------------------------------

struct Model {
    Ptr<Hardware::SmbusDevice> dev = Hardware::SmbusDevice::smbusDeviceNew("smbus0");
    Ptr<Fru::Gpo> reset = Fru::Gpo::gpoNew("reset0");
    Ptr<Q::CellConfig> cell = Q::cellConfigFactory("cell0");
    Ptr<Q::CellStatus> status = Q::cellStatusFactory("cell0status");
    Ptr<Q::AllConfigDir> configs = Q::allConfigDirFactory("configs");
    Ptr<Q::AllStatusDir> statuses = Q::allStatusDirFactory("statuses");

    Model() {
        auto vd = [&](char const* n, std::uint8_t accel) {
            return cell
                ->vandDescIs(n, dev, Hardware::PlexaAccelId(accel), Hardware::SmbusId(2),
                             Hardware::SmbusDeviceId(0x50), Hardware::SmbusAddrSize::oneByte, false,
                             Hardware::SmbusDelay::delay10us, Hardware::SmbusDelay::delay50us, true,
                             Hardware::SmbusTimeout::timeout35ms, Hardware::PlexaAgentId(3))
                .ptr();
        };
        Ptr<SmbusVand::VandDesc> v1 = vd("vand1", 1);
        Ptr<SmbusVand::VandDesc> v2 = vd("vand2", 2);
        Ptr<Q::QorConfig> c0 = cell->qorConfigIs("chip0", nullptr).ptr();
        Ptr<Q::QorConfig> c1 = cell->qorConfigIs("chip1", v1).ptr();
        Ptr<Q::QorConfig> c2 = cell->qorConfigIs("chip2", v2).ptr();
        c0->maxResponseSizeIs(512);
        c1->rngBytesIs(128);
        c1->cmdTimeoutIs(2.5);
        c1->resetIs(reset);
        c2->hasBoardMacIs(true);
        for (char const* n : {"chip0", "chip1", "chip2"}) {
            Ptr<Q::QorStatus> s = status->qorStatusIs(n).ptr();
            s->cmdSuccessIs(static_cast<unsigned>(std::string(n).size() * 7));
            statuses->qorStatusIs(s);
            configs->qorConfigIs(cell->qorConfig(n));
        }
        status->qorStatus("chip1")->rngCapableIs(true);
    }
    // The directories first: their references wait for the cells.
    std::vector<Ptr<Kel::Entity>> roots() const { return {configs, statuses, cell, status}; }
};

struct Mirrored {
    Ptr<Q::CellConfig> cell;
    Ptr<Q::CellStatus> status;
    Ptr<Q::AllConfigDir> configs;
    Ptr<Q::AllStatusDir> statuses;
};

inline Mirrored replicasIn(Kel::Dir const& dir) {
    auto get = [&](char const* n) { return Ptr<Kel::Entity>(dir.entity(n)); };
    return {Kel::ptr_cast<Q::CellConfig>(get("cell0")), Kel::ptr_cast<Q::CellStatus>(get("cell0status")),
            Kel::ptr_cast<Q::AllConfigDir>(get("configs")), Kel::ptr_cast<Q::AllStatusDir>(get("statuses"))};
}

inline void expectMirrored(Model const& m, Mirrored const& r) {
    ASSERT_TRUE(r.cell && r.status && r.configs && r.statuses);
    expectSameCell(*m.cell, *r.cell);
    expectSameStatusCell(*m.status, *r.status);
    EXPECT_EQ(keysOf(m.configs->qorConfigCollection()), keysOf(r.configs->qorConfigCollection()));
    for (auto it = r.configs->qorConfigCollection().begin(); it; ++it) {
        EXPECT_EQ(it.value(), r.cell->qorConfig(it.value()->name()).ptr())
            << "a directory entry is the replica cell's member";
    }
    EXPECT_EQ(keysOf(m.statuses->qorStatusCollection()), keysOf(r.statuses->qorStatusCollection()));
    for (auto it = r.statuses->qorStatusCollection().begin(); it; ++it) {
        EXPECT_EQ(it.value(), r.status->qorStatus(it.value()->name()).ptr());
    }
}

} // namespace AttrLogTest
