// Records a client crafts against a read-only source, by hand: write-updates
// of scalars and of collection members, instantiations, removals,
// transaction markers, envelopes, announcements of its own, a second hello,
// records for ids it was never given. Each case names what the source's
// error record must say (if it must send one) and whether the source ends
// the connection.
#pragma once

#include "RawPeer.h"

#include <Kel/Connection>
#include <Kel/Entity>
#include <Kel/NboAttrLog>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace CraftedCases {

using Kel::AttributeId;
using Kel::EntityId;
using Kel::String8;
using Kel::NboAttrLog::MsgHeader;
using Kel::NboAttrLog::Out;
using Role = Kel::NboAttrLog::Wire::Role;

// The ids the source gave its entities on the client's connection.
struct Ids {
    // All members share one type and idsFrom fills them by position, so a member added or moved
    // here must be matched there: the compiler would not notice two swapped ids.
    EntityId cfg, st, cell, status, configs, statuses, gpo0, gpo1, pin, dev, vand1, chip1, chip2, statusChip1;
};

// Looks each id up by entity name in what the peer has recorded, so the source's announcements
// must have reached p first. statusChip1 is not looked up and stays a default EntityId.
inline Ids idsFrom(RawPeer::Peer const& p) {
    return Ids{p.idOf("chip0"), p.idOf("status0"), p.idOf("cell0"), p.idOf("cellstatus0"),
               p.idOf("configs"), p.idOf("statuses"), p.idOf("reset0"), p.idOf("reset1"),
               p.idOf("pin0"), p.idOf("smbus0"), p.idOf("vand1"), p.idOf("chip1"), p.idOf("chip2"),
               EntityId()};
}

// The client's own ids: another id space than the source's.
inline EntityId ours(std::uint32_t n) { return EntityId(Kel::processIdSpace() + 1, 2 * n); }

// Writes one complete scalar record: header, opening token, the value from v, closing token. The
// caller gives the length to match what v writes, such as 4 for 999u or 1 for true; nothing here
// compares the two.
inline void scalar(Out& o, EntityId id, AttributeId attr, std::uint32_t length, std::function<void(Out&)> const& v) {
    MsgHeader h;
    h.entityId = id;
    h.attrId = attr;
    // A length of 0 sets the flag to 1 and leaves payloadLength 0, as the cases writing a double
    // or a reference do; a length of 4 gives flag 0 and payloadLength 4.
    h.lengthFlag = length ? 0 : 1;
    h.payloadLength = length;
    o.nextHeaderIs(h);
    o << Kel::NboAttrLog::tokenOpen;
    v(o);
    o << Kel::NboAttrLog::tokenClose;
}
// Writes one record about a collection member. The cases pass the attribute's id to add and its
// negative to remove: 258 with a name, any arguments and the new id, -258 with only the key. aux
// is 151 where the record instantiates a member, and 0 for removals and for directory entries,
// which name an existing entity.
inline void collection(Out& o, EntityId id, AttributeId attr, std::uint32_t aux, std::function<void(Out&)> const& v) {
    MsgHeader h;
    h.entityId = id;
    h.attrId = attr;
    h.lengthFlag = 1;
    h.auxAttrId = aux;
    o.nextHeaderIs(h);
    o << Kel::NboAttrLog::tokenOpen;
    v(o);
    o << Kel::NboAttrLog::tokenClose;
}
// Announces an entity that belongs to no collection, so the header carries the orphan ids and the
// entity's own id travels in the payload. The order is fixed: type in section 1, name and
// constructor arguments in section 3, id in section 4.
inline void announcement(Out& o, char const* type, char const* name, EntityId id, std::function<void(Out&)> const& args) {
    MsgHeader h;
    h.entityId = Kel::NboAttrLog::Wire::orphanEntityId;
    h.attrId = Kel::NboAttrLog::Wire::orphanAttrId;
    h.lengthFlag = 1;
    o.nextHeaderIs(h);
    o << Kel::NboAttrLog::tokenOpen;
    o.currentPayloadSectionIs(1);
    o << Kel::NboAttrLog::TypeId(String8(type));
    o.currentPayloadSectionIs(3);
    o << String8(name);
    // Still in section 3, directly behind the name: QorConfig gets one reference here (0 in these
    // cases), CellConfig and AllConfigDir nothing.
    args(o);
    o.currentPayloadSectionIs(4);
    o << id;
    o << Kel::NboAttrLog::tokenClose;
}
// References to existing entities go into a payload as plain 64-bit numbers, while the id of a new
// entity is streamed as an EntityId.
inline unsigned long long u64(EntityId id) { return id.value(); }

// Writes a descriptor's arguments without the new entity's id, which the caller must append.
inline void descriptorArgs(Out& v, Ids const& ids, char const* name) {
    // The literal's type selects the stream operator, so the uint8_t braces and u suffixes are
    // part of the record's layout and not just style.
    v << String8(name) << u64(ids.dev) << std::uint8_t{5} << std::uint8_t{6} << std::uint8_t{0x51} << 1u << true
      << 10u << 10u << false << 35u << std::uint8_t{2};
}

inline constexpr char readOnly[] = "write-update from readonly proxy";

// write takes the ids as an argument because they are known only once the source has announced its
// entities, after the table is built.
struct Crafted {
    std::string name;
    std::function<void(Out&, Ids const&)> write;
    // A text the source's error record carries; empty: none is required.
    std::string error;
    // The source ends the connection.
    bool closes = false;
    // helloAsAcceptor is the one case that changes this. Its record is the same write as
    // scalarValue's, 999 to attribute 262 of chip0, so the role is all that differs.
    Role role = Role::initiator;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in Crafted's namespace;
// without it a failure would print the object's bytes.
inline void PrintTo(Crafted const& c, std::ostream* os) { *os << c.name; }

// Entries that leave out closes and role get false and initiator.
inline std::vector<Crafted> craftedRecords() {
    return {
        {"scalarValue", [](Out& o, Ids const& i) { scalar(o, i.cfg, 262, 4, [](Out& v) { v << 999u; }); }, readOnly},
        {"scalarBool", [](Out& o, Ids const& i) { scalar(o, i.cfg, 261, 1, [](Out& v) { v << true; }); }, readOnly},
        {"scalarSeconds", [](Out& o, Ids const& i) { scalar(o, i.cfg, 277, 0, [](Out& v) { v << 99.5; }); }, readOnly},
        {"counter", [](Out& o, Ids const& i) { scalar(o, i.st, 267, 4, [](Out& v) { v << 0u; }); }, readOnly},
        {"reference", [](Out& o, Ids const& i) { scalar(o, i.cfg, 259, 0, [&](Out& v) { v << u64(i.gpo1); }); }, readOnly},
        {"referenceCleared", [](Out& o, Ids const& i) { scalar(o, i.cfg, 260, 0, [](Out& v) { v << 0ull; }); }, readOnly},
        {"isNondestructing",
         [](Out& o, Ids const& i) { scalar(o, i.cfg, Kel::Entity::isNondestructingId, 1, [](Out& v) { v << true; }); },
         readOnly},
        {"memberScalar", [](Out& o, Ids const& i) { scalar(o, i.chip1, 262, 4, [](Out& v) { v << 5u; }); }, readOnly},
        {"memberReference",
         [](Out& o, Ids const& i) { scalar(o, i.chip2, 259, 0, [&](Out& v) { v << u64(i.gpo1); }); }, readOnly},
        {"descriptorScalar",
         [](Out& o, Ids const& i) { scalar(o, i.vand1, 263, 1, [](Out& v) { v << true; }); }, ""},
        {"instantiation",
         [](Out& o, Ids const& i) {
             collection(o, i.cell, 258, 151, [&](Out& v) { v << String8("evil") << u64(i.vand1) << ours(1); });
         },
         readOnly},
        {"instantiationOverAMember",
         [](Out& o, Ids const& i) {
             // The same record as above except for the key, which is now the name of a member the
             // source already has.
             collection(o, i.cell, 258, 151, [&](Out& v) { v << String8("chip2") << u64(i.vand1) << ours(1); });
         },
         readOnly},
        {"descriptorInstantiation",
         [](Out& o, Ids const& i) {
             // The comma operator runs descriptorArgs first, so the new id comes last in the
             // payload.
             collection(o, i.cell, 259, 151, [&](Out& v) { descriptorArgs(v, i, "vand9"), v << ours(2); });
         },
         readOnly},
        {"statusInstantiation",
         [](Out& o, Ids const& i) {
             // A status member takes no reference: its name is followed directly by the new id.
             collection(o, i.status, 258, 151, [&](Out& v) { v << String8("evil") << ours(3); });
         },
         readOnly},
        {"removal",
         [](Out& o, Ids const& i) { collection(o, i.cell, -258, 0, [](Out& v) { v << String8("chip1"); }); },
         readOnly},
        {"descriptorRemoval",
         [](Out& o, Ids const& i) { collection(o, i.cell, -259, 0, [](Out& v) { v << String8("vand1"); }); },
         readOnly},
        {"directoryEntry",
         [](Out& o, Ids const& i) { collection(o, i.configs, 258, 0, [&](Out& v) { v << u64(i.chip2); }); },
         readOnly},
        {"directoryRemoval",
         [](Out& o, Ids const& i) { collection(o, i.configs, -258, 0, [](Out& v) { v << String8("chip1"); }); },
         readOnly},
        {"statusDirectoryRemoval",
         [](Out& o, Ids const& i) { collection(o, i.statuses, -258, 0, [](Out& v) { v << String8("chip1"); }); },
         readOnly},
        {"markersAroundNothing",
         [](Out& o, Ids const& i) {
             // A full re-send with no members in it would delete them all.
             o.transactionMarkerIs(i.cell, 258, 0, 0);
             // The third argument is the marker's kind: 0 begins, 2 ends, and 1 aborts, as in
             // abortMarker.
             o.transactionMarkerIs(i.cell, 258, 2, 0);
         },
         readOnly},
        {"endMarkerAlone", [](Out& o, Ids const& i) { o.transactionMarkerIs(i.cell, 259, 2, 0); }, readOnly},
        {"directoryMarkers",
         [](Out& o, Ids const& i) {
             o.transactionMarkerIs(i.configs, 258, 0, 0);
             o.transactionMarkerIs(i.configs, 258, 2, 0);
         },
         readOnly},
        {"abortMarker", [](Out& o, Ids const& i) { o.transactionMarkerIs(i.cell, 258, 1, 0); }, readOnly},
        {"envelopeInstantiation",
         [](Out& o, Ids const& i) {
             collection(o, i.cell, 144, 151, [&](Out& v) {
                 // The inner attribute, 258, travels in the payload as an int; the name, reference
                 // and new id then follow in the order of a plain instantiation.
                 v << std::uint16_t{8} << std::uint16_t{0} << 258 << 0u << String8("evil") << u64(i.vand1)
                   << ours(4);
             });
         },
         readOnly},
        {"envelopeRemoval",
         [](Out& o, Ids const& i) {
             collection(o, i.cell, -144, 0, [](Out& v) {
                 // Both the outer and the inner attribute are negative for a removal.
                 v << std::uint16_t{8} << std::uint16_t{0} << -258 << String8("chip1");
             });
         },
         readOnly},
        {"syncModeRecord",
         [](Out& o, Ids const& i) {
             scalar(o, i.cell, Kel::NboAttrLog::Wire::syncModeAttrId, 4, [](Out& v) { v << 2u; });
         },
         ""},
        {"unknownId",
         [](Out& o, Ids const&) { scalar(o, EntityId(0x1234, 0x99), 262, 4, [](Out& v) { v << 1u; }); },
         "unknown entity id"},
        {"idOfTheOtherSpace",
         [](Out& o, Ids const&) { scalar(o, ours(7), 262, 4, [](Out& v) { v << 1u; }); }, "unknown entity id"},
        // Announcements of its own make replicas of the client's entities
        // on the source, never the source's own: writes to their ids
        // reach those replicas only.
        {"announcementOfTheSameName",
         [](Out& o, Ids const&) {
             // Must come first: the two writes below address the id it introduces.
             announcement(o, "Hardware::Qor::QorConfig", "chip0", ours(5), [](Out& v) { v << 0ull; });
             scalar(o, ours(5), 262, 4, [](Out& v) { v << 999u; });
             scalar(o, ours(5), 259, 0, [](Out& v) { v << 0ull; });
         },
         ""},
        {"announcementOfACell",
         [](Out& o, Ids const& i) {
             announcement(o, "Hardware::Qor::CellConfig", "cell0", ours(6), [](Out&) {});
             o.transactionMarkerIs(ours(6), 258, 0, 0);
             o.transactionMarkerIs(ours(6), 258, 2, 0);
             // The new member belongs to the client's cell but refers to the source's own
             // descriptor.
             collection(o, ours(6), 258, 151, [&](Out& v) { v << String8("evil") << u64(i.vand1) << ours(8); });
         },
         ""},
        {"announcementOfADirectory",
         [](Out& o, Ids const& i) {
             announcement(o, "Hardware::Qor::AllConfigDir", "configs", ours(9), [](Out&) {});
             collection(o, ours(9), 258, 0, [&](Out& v) { v << u64(i.chip2); });
         },
         ""},
        {"announcementWithTheSourcesId",
         [](Out& o, Ids const& i) {
             // The id is already chip0's, so the name chip7 collides with it, and the expected
             // error names chip0 as the holder.
             announcement(o, "Hardware::Qor::QorConfig", "chip7", i.cfg, [](Out& v) { v << 0ull; });
             scalar(o, i.cfg, 262, 4, [](Out& v) { v << 999u; });
         },
         "which is /model/chip0's on this connection"},
        {"secondHello", [](Out& o, Ids const&) { o.helloIs(Role::initiator, Kel::processIdSpace() + 2, "again"); },
         "", true},
        {"helloAsAcceptor",
         [](Out& o, Ids const& i) { scalar(o, i.cfg, 262, 4, [](Out& v) { v << 999u; }); }, readOnly, false,
         Role::acceptor},
    };
}

} // namespace CraftedCases
