// Kel/WireRecords: the writer and the reader of every kind of record.
// docs/wire-format.md gives the bytes; the error texts are the ones the
// page and the crafted-record tests quote.
#include <Kel/WireRecords>

#include <Kel/Exception>
#include <Kel/NboAttrLog>
#include <Kel/NboAttrLogFlow>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstring>

namespace Kel {
namespace NboAttrLog {

// Writes both halves in hexadecimal without leading zeros: high 1 and low 42 give "1:2a".
String8 idText(EntityId id) { return format("%" PRIx32 ":%" PRIx32, id.high, id.low); }

namespace {

// An id that no entity's records may carry: null, or the announcement's.
bool reservedId(EntityId id) { return id.isNull() || id == Wire::orphanEntityId; }

} // namespace

// --- framework records ---------------------------------------------------------

void Out::helloIs(Wire::Role role, std::uint64_t idSpace, String8 const& name,
                  std::uint64_t asks, Wire::Versions versions, std::uint64_t offers) {
    // Checked before the record is opened, so a bad range leaves nothing half written. 1 to 1 and
    // 1 to 3 pass; 0 to 3 and 3 to 2 do not.
    if (versions.lowest < 1 || versions.highest < versions.lowest) {
        throwRangeException(format("versions %u to %u do not form a range", unsigned{versions.lowest},
                                   unsigned{versions.highest}));
    }
    // The records below share this pattern: frameworkRecord opens one, the put calls append
    // fields, commitRecord finishes it. Fields carry no tags, so each reader must take them in
    // exactly the order written here.
    frameworkRecord(Wire::Kind::hello);
    put(Wire::magic, sizeof Wire::magic);
    // The lowest version where a peer of version 1 reads it: it refuses
    // any other, and ignores the fields after those it knows.
    putVarint(versions.lowest);
    putByte(static_cast<std::uint8_t>(role));
    putVarint(idSpace);
    putString(name);
    // Each optional field is there when it, or a field after it, is set
    // (asks, the highest version, the transport's offers).
    bool const range = versions.highest > versions.lowest;
    // A field can be left out only at the end, since the reader tells them apart by position. With
    // asks 0, versions 1 to 3 and no offers, the record ends in 0 and 3: the 0 is written only to
    // hold the place before the highest version.
    if (asks || range || offers) putVarint(asks);
    if (range || offers) putVarint(versions.highest);
    if (offers) putVarint(offers);
    commitRecord(false);
}

// Reads just enough to tell whether the peer speaks this protocol and in which version. If the
// magic differs, the bytes after it have no known meaning, so the version is not read; the caller
// must look at magicOk before it uses version or goes on to readHelloBody.
HelloHead readHelloHead(In& in) {
    HelloHead h;
    std::uint8_t magic[sizeof Wire::magic];
    for (auto& b : magic) b = in.nextU8();
    h.magicOk = std::memcmp(magic, Wire::magic, sizeof magic) == 0;
    if (h.magicOk) h.version = in.nextVarint();
    return h;
}

// Continues where readHelloHead stopped, on the same input.
HelloBody readHelloBody(In& in) {
    HelloBody h;
    std::uint8_t const role = in.nextU8();
    h.idSpace = in.nextVarint();
    h.name = in.nextString();
    // A record may end before any of these three, and the field then keeps its default. Bytes
    // after offers are left unread without an error, so a later version can append fields.
    if (in.remaining()) h.asks = in.nextVarint();
    if (in.remaining()) h.highestVersion = in.nextVarint();
    if (in.remaining()) h.offers = in.nextVarint();
    // The raw byte is checked before it is cast, so h.role holds one of the two known roles.
    if (role != static_cast<std::uint8_t>(Wire::Role::initiator) &&
        role != static_cast<std::uint8_t>(Wire::Role::acceptor)) {
        throwRangeException(format("role %u", static_cast<unsigned>(role)));
    }
    h.role = static_cast<Wire::Role>(role);
    return h;
}

// Turns the two version fields into a range that is never upside down: 1 and 3 give 1 to 3, while
// 2 and 0 give 2 to 2. Clipping matters because a plain cast would turn 4294967301 into 5, a
// version the peer did not offer.
Wire::Versions offeredVersions(HelloHead const& head, HelloBody const& body) {
    auto clip = [](std::uint64_t v) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX));
    };
    Wire::Versions v;
    v.lowest = clip(head.version);
    v.highest = std::max(v.lowest, clip(body.highestVersion));
    return v;
}

void Out::refusalIs(String8 const& reason) {
    frameworkRecord(Wire::Kind::refusal);
    putString(reason);
    commitRecord(false);
}

String8 readRefusal(In& in) { return in.nextString(); }

void Out::heartbeatIs() {
    frameworkRecord(Wire::Kind::heartbeat);
    commitRecord(false);
}

void Out::barrierIs(std::uint64_t seq) {
    frameworkRecord(Wire::Kind::barrier);
    putVarint(seq);
    commitRecord(false);
}

void Out::barrierAckIs(std::uint64_t seq) {
    frameworkRecord(Wire::Kind::barrierAck);
    putVarint(seq);
    commitRecord(false);
}

std::uint64_t readBarrierSeq(In& in) { return in.nextVarint(); }

void Out::errorIs(EntityId entity, AttributeId attr, String8 const& text) {
    frameworkRecord(Wire::Kind::error);
    putU64(entity.value());
    // Attribute ids can be negative, as in removals. Zigzag maps -3 to 5 and 3 to 6, so small ids
    // of either sign stay short as a varint.
    putVarint(zigzag(attr));
    putString(text);
    commitRecord(false);
}

ErrorRecord readError(In& in) {
    ErrorRecord r;
    r.entity = EntityId(in.nextU64());
    std::int64_t const attr = unzigzag(in.nextVarint());
    // Tested while the value still has 64 bits; after the cast an id outside the range could no
    // longer be told from a valid one.
    if (attr < INT32_MIN || attr > INT32_MAX) {
        throwRangeException("error record attribute id is out of range");
    }
    r.attr = static_cast<AttributeId>(attr);
    r.text = in.nextString();
    return r;
}

void Out::transactionMarkerIs(EntityId entity, AttributeId attr, std::uint32_t type,
                              std::uint32_t n) {
    frameworkRecord(Wire::Kind::transaction);
    putU64(entity.value());
    putVarint(zigzag(attr));
    putVarint(type);
    putVarint(n);
    commitRecord(false);
}

TransactionMarker readTransactionMarker(In& in) {
    TransactionMarker m;
    m.entity = EntityId(in.nextU64());
    m.attr = static_cast<AttributeId>(unzigzag(in.nextVarint()));
    m.type = static_cast<std::uint32_t>(in.nextVarint());
    m.n = static_cast<std::uint32_t>(in.nextVarint());
    // The marker has to end after n, whereas readReplayBegin makes no such check.
    in.expectEnd();
    return m;
}

void Out::replayBeginIs(std::uint64_t entities, std::uint64_t bytes) {
    frameworkRecord(Wire::Kind::replayBegin);
    putVarint(entities);
    putVarint(bytes);
    commitRecord(false);
}

ReplayBegin readReplayBegin(In& in) {
    ReplayBegin r;
    r.entities = in.nextVarint();
    r.bytes = in.nextVarint();
    return r;
}

void Out::upstreamIs(bool live, String8 const& reason) {
    frameworkRecord(Wire::Kind::upstream);
    putVarint(live ? 1 : 0);
    // The string is written in both states, empty when live, so the reader needs no condition. A
    // reason passed along with live is dropped.
    putString(live ? String8() : reason);
    commitRecord(false);
}

Upstream readUpstream(In& in) {
    Upstream r;
    std::uint64_t const state = in.nextVarint();
    // Values above 1 are refused and not read as live, so a state unknown to this reader is not
    // mistaken for a known one.
    if (state > 1) throwRangeException("upstream record state is out of range");
    r.live = state == 1;
    r.reason = in.nextString();
    return r;
}

// --- the announcement ------------------------------------------------------------

TypeId readOrphanType(In& in) {
    // The announcement is split into sections, and each of the functions here looks up its own. A
    // missing section is an error, and the type section must hold one type id and nothing more.
    if (!in.sectionIs(Wire::OrphanSection::type)) {
        throwRangeException("orphan record without a type");
    }
    TypeId t = in.nextTypeId();
    in.expectEnd();
    return t;
}

EntityId readOrphanId(In& in) {
    if (!in.sectionIs(Wire::OrphanSection::entityId)) {
        throwRangeException("orphan record without an entity id");
    }
    EntityId const id = in.nextEntityId();
    in.expectEnd();
    // Refused here so that no entity is announced under the null id or under the id that marks
    // announcements themselves.
    if (reservedId(id)) {
        throwRangeException("orphan record with the reserved entity id " + idText(id));
    }
    return id;
}

// Only moves to the arguments and leaves the input there. It does not check for the end, because
// reading the arguments is left to the caller.
void enterOrphanArgs(In& in) {
    if (!in.sectionIs(Wire::OrphanSection::constructorArgs)) {
        throwRangeException("orphan record without constructor arguments");
    }
}

// --- sync mode -----------------------------------------------------------------

void writeSyncMode(Out& out, EntityId entity, std::uint32_t mode) {
    MsgHeader h;
    h.entityId = entity;
    h.attrId = Wire::syncModeAttrId;
    // The length goes out in the header before the value, so it must match what follows: four
    // bytes, which readSyncMode takes back with nextU32.
    h.payloadLength = sizeof mode;
    out.nextHeaderIs(h);
    out << tokenOpen << static_cast<unsigned>(mode) << tokenClose;
}

std::uint32_t readSyncMode(In& in) {
    std::uint32_t const m = in.nextU32();
    in.expectEnd();
    return m;
}

// --- collections ---------------------------------------------------------------------

Name readMemberKey(In& in) { return Name(in.nextString()); }

// Looks at the id without using it up: the position is put back, so the record can be read again
// from the same place. The id must be the last thing in the record, and a reserved one is refused.
EntityId peekMemberId(In& in) {
    std::size_t const at = in.position();
    EntityId const id = in.nextEntityId();
    in.expectEnd();
    in.positionIs(at);
    if (reservedId(id)) {
        throwRangeException("member record with the reserved entity id " + idText(id));
    }
    return id;
}

// Reads the id and remembers where it stood, so that rewriteMemberId can later put another id in
// the same place. Unlike peekMemberId it moves on and checks neither the end nor the id.
MemberId readMemberId(In& in) {
    MemberId m;
    m.at = in.position();
    m.id = in.nextEntityId();
    return m;
}

void rewriteMemberId(In& in, MemberId const& read, EntityId id) {
    // The eight bytes must lie wholly inside the payload: with a payload from 20 to 28, position
    // 20 passes and 21 does not.
    if (read.at < in.payloadBegin() || read.at + sizeof(std::uint64_t) > in.record().end) {
        throwRangeException("member id to rewrite is outside the record");
    }
    // Overwrites the record in its own buffer, in big-endian order. The size stays the same, so no
    // length has to change, but later reads of this record see the new id.
    Raw::storeBE(reinterpret_cast<Raw::Byte*>(in.at(read.at)), id.value());
}

void writeReference(Out& out, EntityId directory, AttributeId collection, std::uint64_t member) {
    // The cast picks the stream operator for unsigned long long, whichever type std::uint64_t is
    // on the platform.
    writeMessage(out, directory, collection,
                 [member](Out& o) { o << static_cast<unsigned long long>(member); });
}

void writeRemoval(Out& out, EntityId container, AttributeId collection, Name const& key) {
    // A removal is told from other messages by the negated attribute id: taking a key out of
    // collection 5 is sent under -5. This works only for collection ids above zero.
    writeMessage(out, container, -collection, [&key](Out& o) { o << String8(key.string()); });
}

Name readRemoval(In& in) {
    Name key(in.nextString());
    in.expectEnd();
    return key;
}

// Expects the input at the start of the payload. The envelope holds its length, the end of the
// arguments and then four-byte candidate ids; the first one that known accepts replaces the given
// id. The length includes the first four bytes, so 4 means no candidates and 12 means two. Without
// a match the given id stays.
Envelope readEnvelope(In& in, AttributeId id, bool (*known)(int candidate)) {
    std::size_t const begin = in.payloadBegin();
    std::uint16_t const length = in.nextU16();
    Envelope e;
    e.argsEnd = in.nextU16();
    if (length < 4 || (length - 4) % 4 != 0) {
        throwRangeException(format("collection envelope of %u bytes", unsigned{length}));
    }
    std::size_t const end = begin + length;
    e.id = id;
    while (in.position() < end) {
        int const c = in.nextint();
        if (known(c)) {
            e.id = c;
            break;
        }
    }
    // The loop may stop at an early candidate, so the rest are skipped by position; what follows
    // is then read from the same place in either case.
    in.positionIs(end);
    if (e.id > 0) in.nextU32();
    return e;
}

// Passes over constructor arguments that the sender wrote and this reader does not know. argsEnd
// counts from the start of the payload: with 40 given and reading stopped at 32, eight bytes are
// skipped. Zero means that no end was given, and nothing is skipped.
void skipToArgsEnd(In& in, std::size_t argsEnd) {
    if (!argsEnd) return;
    std::size_t const at = in.position() - in.payloadBegin();
    // Must come before the subtraction, which is unsigned and would turn a negative distance into
    // a huge count.
    if (argsEnd < at) {
        throwRangeException(format("constructor arguments end at offset %zu, before the "
                                   "known arguments end at %zu",
                                   argsEnd, at));
    }
    in.nextBytes(argsEnd - at);
}

} // namespace NboAttrLog
} // namespace Kel
