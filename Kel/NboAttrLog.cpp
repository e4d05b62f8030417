// Kel/NboAttrLog: the writer and the reader of the attribute log's records.
// docs/wire-format.md is the byte layout this follows.
#include <Kel/NboAttrLog>

#include <algorithm>
#include <bit>
#include <string>

namespace Kel {
namespace NboAttrLog {

namespace {

// Unsigned LEB128 of v into out (at least 10 bytes); returns its length.
inline std::size_t encodeVarint(std::uint64_t v, std::uint8_t* out) {
    std::size_t n = 0;
    while (v >= 0x80) {
        out[n++] = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    out[n++] = static_cast<std::uint8_t>(v);
    return n;
}

enum class VarintStatus { ok, truncated, overlong };

// Decodes a varint of [p, end) into v, advancing p past it.
inline VarintStatus decodeVarint(std::uint8_t const* b, std::size_t& p, std::size_t end,
                                 std::uint64_t& v) {
    std::uint64_t r = 0;
    for (unsigned i = 0; i < 10; ++i) {
        if (p + i >= end) return VarintStatus::truncated;
        std::uint8_t c = b[p + i];
        std::uint64_t bits = c & 0x7f;
        // The tenth byte holds bit 63 only.
        if (i == 9 && (c & 0x80 || bits > 1)) return VarintStatus::overlong;
        r |= bits << (7 * i);
        if (!(c & 0x80)) {
            p += i + 1;
            v = r;
            return VarintStatus::ok;
        }
    }
    return VarintStatus::overlong; // not reached
}

inline void storeBE(std::uint8_t* out, std::uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
}

inline std::uint64_t loadBE(std::uint8_t const* b, unsigned n) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | b[i];
    return v;
}

std::string num(std::uint64_t v) { return std::to_string(v); }

[[noreturn]] void framingFault(String8 const& text) { raise(AttrLogFramingException(text)); }

bool knownKind(std::uint8_t k) {
    return k >= static_cast<std::uint8_t>(Wire::Kind::hello) &&
           k <= static_cast<std::uint8_t>(Wire::Kind::replayBegin);
}

} // namespace

// ============================================================================
// Out
// ============================================================================

Ptr<Out> Out::outNew(Limits const& limits) { return Ptr<Out>(new Out(limits)); }

Out::Out(Limits const& limits)
    : limits_(limits), bodyLimit_(std::min<std::size_t>(limits.capacity, limits.maxRecord)) {}

Out::~Out() = default;

void Out::putVarint(std::uint64_t v) {
    std::uint8_t b[10];
    put(b, encodeVarint(v, b));
}

void Out::putU64(std::uint64_t v) {
    std::uint8_t b[8];
    storeBE(b, v, 8);
    put(b, 8);
}

void Out::putString(String8 const& s) {
    if (s.size() > limits_.maxString) {
        fail("string of " + num(s.size()) + " bytes exceeds the limit of " +
             num(limits_.maxString) + " bytes");
    }
    putVarint(s.size());
    put(s.data(), s.size());
}

void Out::recordTooBig(std::size_t body) {
    bool buffer = bodyLimit_ == limits_.capacity;
    fail("record of " + num(body) + " bytes exceeds the log's " +
         (buffer ? "buffer of " : "record limit of ") + num(bodyLimit_) + " bytes");
}

void Out::fail(String8 const& message) {
    abandonRecord();
    throwRangeException(message);
}

void Out::checkInRecord(char const* what) {
    if (!inRecord_) throwRangeException(String8(what) + " written outside a record");
}

void Out::abandonRecord() {
    if (!inRecord_) return;
    buf_.resize(recStart_);
    inRecord_ = false;
    inSection_ = false;
    opened_ = false;
    if (typeIds_.size() > typesAtStart_) {
        std::erase_if(typeIds_, [this](auto const& kv) { return kv.second >= typesAtStart_; });
    }
}

void Out::beginRecord() {
    recStart_ = buf_.size();
    inRecord_ = true;
    inSection_ = false;
    opened_ = false;
    typesAtStart_ = typeIds_.size();
    putByte(0); // the length, if it fits one byte; commitRecord makes room otherwise
}

void Out::commitRecord(bool message) {
    if (inSection_) closeSection();
    std::size_t const bodyStart = recStart_ + 1;
    std::size_t const len = buf_.size() - bodyStart;
    std::uint8_t v[10];
    std::size_t const k = encodeVarint(len, v);
    if (k > 1) {
        buf_.resize(buf_.size() + k - 1);
        std::memmove(buf_.data() + recStart_ + k, buf_.data() + bodyStart, len);
    }
    std::memcpy(buf_.data() + recStart_, v, k);
    inRecord_ = false;
    inSection_ = false;
    opened_ = false;
    commitEnd_ = buf_.size();
    if (message) {
        prevEntity_ = recEntity_;
        havePrevEntity_ = true;
    }
    ++records_;
    bytesTotal_ += k + len;
    updateSufficient();
    if (sink_) sink_->outDataReady();
}

void Out::updateSufficient() {
    std::size_t const waiting = committed();
    if (sufficient_) {
        if (waiting >= limits_.high()) sufficient_ = false;
    } else if (waiting < limits_.low()) {
        sufficient_ = true;
    }
}

void Out::nextHeaderIs(MsgHeader const& h) {
    abandonRecord();
    if (h.lengthFlag > 1) {
        throwRangeException("header lengthFlag " + num(h.lengthFlag) + " is neither 0 nor 1");
    }
    ++begun_;
    beginRecord();
    bool const same = havePrevEntity_ && prevEntity_ == h.entityId;
    std::uint8_t flag = Wire::usualTokens;
    if (same) flag |= Wire::sameEntity;
    if (h.lengthFlag) flag |= Wire::lengthFlag;
    if (h.payloadLength) flag |= Wire::hasPayloadLength;
    if (h.auxAttrId) flag |= Wire::hasAux;
    if (h.extraFlag) flag |= Wire::hasExtra;
    // One put for the whole header: flag, id, attr, length, aux, extra.
    std::uint8_t b[1 + 10 + 10 + 5 + 5 + 1];
    std::size_t n = 0;
    b[n++] = flag;
    if (!same) n += encodeVarint(h.entityId.value(), b + n);
    n += encodeVarint(zigzag(h.attrId), b + n);
    if (h.payloadLength) n += encodeVarint(h.payloadLength, b + n);
    if (h.auxAttrId) n += encodeVarint(h.auxAttrId, b + n);
    if (h.extraFlag) b[n++] = h.extraFlag;
    put(b, n);
    recEntity_ = h.entityId;
    payloadStart_ = buf_.size();
}

Out& Out::operator<<(TransactToken t) {
    if (t.value == tokenOpen.value) {
        if (!inRecord_ || opened_ || buf_.size() != payloadStart_) {
            fail("token 1 is valid only right after a record's header");
        }
        opened_ = true;
        return *this;
    }
    if (t.value == tokenClose.value) {
        if (!inRecord_) throwRangeException("token 3 outside a record");
        if (faultAt_ && begun_ == faultAt_) {
            abandonRecord();
            faultAt_ = 0;
            raise(AttrLogRecordException("injected record fault"));
        }
        commitRecord(true);
        return *this;
    }
    fail("unsupported transaction token " + num(t.value));
}

void Out::currentPayloadSectionIs(unsigned section) {
    checkInRecord("a payload section");
    if (section > 0xff) fail("payload section " + num(section) + " does not fit a byte");
    if (inSection_) closeSection();
    sectionStart_ = buf_.size();
    std::uint8_t b[3] = {static_cast<std::uint8_t>(section), 0, 0};
    put(b, 3);
    inSection_ = true;
}

void Out::closeSection() {
    std::size_t const len = buf_.size() - sectionStart_ - 3;
    if (len > 0xffff) {
        fail("payload section " + num(buf_[sectionStart_]) + " of " + num(len) +
             " bytes exceeds 65535 bytes");
    }
    storeBE(buf_.data() + sectionStart_ + 1, len, 2);
    inSection_ = false;
}

Out& Out::operator<<(bool v) {
    checkInRecord("a bool");
    putByte(v ? 1 : 0);
    return *this;
}

Out& Out::operator<<(std::uint8_t v) {
    checkInRecord("a u8");
    putByte(v);
    return *this;
}

Out& Out::operator<<(std::uint16_t v) {
    checkInRecord("a u16");
    std::uint8_t b[2];
    storeBE(b, v, 2);
    put(b, 2);
    return *this;
}

Out& Out::operator<<(unsigned int v) {
    checkInRecord("a u32");
    std::uint8_t b[4];
    storeBE(b, v, 4);
    put(b, 4);
    return *this;
}

Out& Out::operator<<(int v) {
    checkInRecord("an int");
    std::uint8_t b[4];
    storeBE(b, static_cast<std::uint32_t>(v), 4);
    put(b, 4);
    return *this;
}

Out& Out::operator<<(unsigned long long const& v) {
    checkInRecord("a u64");
    putU64(v);
    return *this;
}

Out& Out::operator<<(double const& v) {
    checkInRecord("a double");
    putU64(std::bit_cast<std::uint64_t>(v));
    return *this;
}

Out& Out::operator<<(String8 const& v) {
    checkInRecord("a string");
    putString(v);
    return *this;
}

Out& Out::operator<<(TypeId const& v) {
    checkInRecord("a type id");
    auto it = typeIds_.find(v.name.str());
    if (it != typeIds_.end()) {
        putVarint(std::uint64_t{it->second} << 1);
        return *this;
    }
    if (typeIds_.size() >= limits_.maxTypeIds) {
        fail("type " + v.name + " would be type id " + num(typeIds_.size()) + ": at most " +
             num(limits_.maxTypeIds) + " on one connection");
    }
    auto const index = static_cast<std::uint32_t>(typeIds_.size());
    putVarint((std::uint64_t{index} << 1) | 1);
    putString(v.name);
    typeIds_.emplace(v.name.str(), index);
    return *this;
}

Out& Out::operator<<(EntityId const& v) {
    checkInRecord("an entity id");
    putU64(v.value());
    return *this;
}

// --- framework records -------------------------------------------------------

void Out::frameworkRecord(Wire::Kind k) {
    // A message record still open here is one whose writer gave up (an
    // exception left it half-written): it goes, as at the next header.
    abandonRecord();
    beginRecord();
    putByte(Wire::framework | static_cast<std::uint8_t>(k));
}

void Out::helloIs(Wire::Role role, std::uint64_t idSpace, String8 const& name) {
    frameworkRecord(Wire::Kind::hello);
    put(Wire::magic, sizeof Wire::magic);
    putVarint(Wire::version);
    putByte(static_cast<std::uint8_t>(role));
    putVarint(idSpace);
    putString(name);
    commitRecord(false);
}

void Out::refusalIs(String8 const& reason) {
    frameworkRecord(Wire::Kind::refusal);
    putString(reason);
    commitRecord(false);
}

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

void Out::errorIs(EntityId entity, AttributeId attr, String8 const& text) {
    frameworkRecord(Wire::Kind::error);
    putU64(entity.value());
    putVarint(zigzag(attr));
    putString(text);
    commitRecord(false);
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

void Out::replayBeginIs(std::uint64_t entities, std::uint64_t bytes) {
    frameworkRecord(Wire::Kind::replayBegin);
    putVarint(entities);
    putVarint(bytes);
    commitRecord(false);
}

// --- the buffer ----------------------------------------------------------------

void Out::consumed(std::size_t n) {
    if (n > committed()) {
        throwRangeException("consumed " + num(n) + " bytes, but only " + num(committed()) +
                            " are committed");
    }
    head_ += n;
    if (head_ == buf_.size()) {
        // Everything sent and no record open: start from the front again.
        buf_.clear();
        head_ = commitEnd_ = recStart_ = 0;
    } else if (head_ > buf_.size() / 2) {
        compact();
    }
    updateSufficient();
}

void Out::compact() {
    std::size_t const d = head_;
    std::memmove(buf_.data(), buf_.data() + d, buf_.size() - d);
    buf_.resize(buf_.size() - d);
    head_ = 0;
    commitEnd_ -= d;
    if (inRecord_) {
        recStart_ -= d;
        payloadStart_ -= d;
        if (inSection_) sectionStart_ -= d;
    } else {
        recStart_ = commitEnd_;
    }
}

void Out::reset() {
    buf_.clear();
    head_ = commitEnd_ = recStart_ = sectionStart_ = payloadStart_ = 0;
    inRecord_ = inSection_ = opened_ = false;
    sufficient_ = true;
    havePrevEntity_ = false;
    prevEntity_ = EntityId();
    typeIds_.clear();
    typesAtStart_ = 0;
}

// ============================================================================
// In
// ============================================================================

Ptr<In> In::inNew(Limits const& limits) { return Ptr<In>(new In(limits)); }

In::In(Limits const& limits) : limits_(limits) {}

In::~In() = default;

std::uint8_t* In::space(std::size_t want) {
    // Not under a current record, whose offsets the reader may hold.
    if (!inRec_ && head_ > 0 && head_ > fill_ / 2) compact();
    if (buf_.size() - fill_ < want) buf_.resize(fill_ + want);
    return buf_.data() + fill_;
}

void In::filled(std::size_t n) {
    if (n > buf_.size() - fill_) {
        throwRangeException("filled " + num(n) + " bytes, but space() gave room for only " +
                            num(buf_.size() - fill_));
    }
    fill_ += n;
}

void In::compact() {
    std::size_t const d = head_;
    std::memmove(buf_.data(), buf_.data() + d, fill_ - d);
    fill_ -= d;
    head_ = 0;
    pos_ = end_ = winBegin_ = recNext_ = 0;
}

bool In::nextRecordIs() {
    if (inRec_) recordDone();
    std::size_t p = head_;
    std::uint64_t len = 0;
    switch (decodeVarint(buf_.data(), p, fill_, len)) {
    case VarintStatus::truncated: return false;
    case VarintStatus::overlong:
        framingFault("record length varint is longer than 10 bytes or past 64 bits");
    case VarintStatus::ok: break;
    }
    if (len == 0) framingFault("record of length 0");
    if (len > limits_.maxRecord) {
        framingFault("record of " + num(len) + " bytes exceeds the limit of " +
                     num(limits_.maxRecord) + " bytes");
    }
    if (fill_ - p < len) return false;
    parseRecord(p, p + len);
    inRec_ = true;
    recNext_ = p + len;
    ++records_;
    bytesTotal_ += recNext_ - head_;
    return true;
}

void In::parseRecord(std::size_t body, std::size_t bodyEnd) {
    std::uint8_t const* b = buf_.data();
    std::uint8_t const flag = b[body];
    std::size_t q = body + 1;
    Record r;
    if (flag & Wire::framework) {
        std::uint8_t const kind = flag & 0x7f;
        if (!knownKind(kind)) framingFault("unknown framework record kind " + num(kind));
        r.framework = true;
        r.kind = static_cast<Wire::Kind>(kind);
        r.begin = q;
        r.end = bodyEnd;
    } else {
        if (flag & ~Wire::messageFlags) {
            framingFault("message record flag byte 0x" +
                         std::string(1, "0123456789abcdef"[flag >> 4]) +
                         std::string(1, "0123456789abcdef"[flag & 15]) + " has bit 0x40 set");
        }
        auto field = [&](char const* what) {
            std::uint64_t v = 0;
            switch (decodeVarint(b, q, bodyEnd, v)) {
            case VarintStatus::truncated:
                framingFault(String8("record header truncated in its ") + what);
            case VarintStatus::overlong:
                framingFault(String8("record header ") + what + " varint is longer than 10 bytes");
            case VarintStatus::ok: break;
            }
            return v;
        };
        auto field32 = [&](char const* what) {
            std::uint64_t v = field(what);
            if (v > 0xffffffffu) {
                framingFault(String8("record header ") + what + " " + num(v) +
                             " does not fit 32 bits");
            }
            return static_cast<std::uint32_t>(v);
        };
        MsgHeader& h = r.header;
        if (flag & Wire::sameEntity) {
            if (!havePrevEntity_) {
                framingFault("record refers to the previous entity, but there is none");
            }
            h.entityId = prevEntity_;
        } else {
            h.entityId = EntityId(field("entity id"));
        }
        // Zig-zag of every int32 is below 2^32.
        h.attrId = static_cast<AttributeId>(unzigzag(field32("attribute id")));
        h.lengthFlag = (flag & Wire::lengthFlag) ? 1 : 0;
        if (flag & Wire::hasPayloadLength) h.payloadLength = field32("payload length");
        if (flag & Wire::hasAux) h.auxAttrId = field32("aux attribute id");
        if (flag & Wire::hasExtra) {
            if (q >= bodyEnd) framingFault("record header truncated in its extra flag");
            h.extraFlag = b[q++];
        }
        r.usualTokens = (flag & Wire::usualTokens) != 0;
        if (r.usualTokens) {
            r.begin = q;
            r.end = bodyEnd;
        } else {
            if (bodyEnd - q < 2) framingFault("record too short for its tokens 1 and 3");
            if (b[q] != tokenOpen.value) {
                framingFault("record opens with token " + num(b[q]) + ", not 1");
            }
            if (b[bodyEnd - 1] != tokenClose.value) {
                framingFault("record closes with token " + num(b[bodyEnd - 1]) + ", not 3");
            }
            r.begin = q + 1;
            r.end = bodyEnd - 1;
        }
        prevEntity_ = h.entityId;
        havePrevEntity_ = true;
    }
    rec_ = r;
    pos_ = winBegin_ = r.begin;
    end_ = r.end;
}

void In::recordDone() {
    if (!inRec_) return;
    inRec_ = false;
    head_ = recNext_;
    if (head_ == fill_) head_ = fill_ = 0;
    pos_ = end_ = winBegin_ = recNext_ = head_;
}

// --- readers -------------------------------------------------------------------

void In::tooShort(std::size_t n, char const* what) const {
    throwRangeException(String8("record too short: ") + what + " needs " + num(n) + " byte" +
                        (n == 1 ? "" : "s") + ", " + num(end_ - pos_) + " left");
}

std::uint64_t In::varintAt(std::size_t& p, std::size_t end) const {
    std::uint64_t v = 0;
    switch (decodeVarint(buf_.data(), p, end, v)) {
    case VarintStatus::truncated:
        throwRangeException("record too short: varint runs past the end of the record");
    case VarintStatus::overlong: throwRangeException("varint is longer than 10 bytes");
    case VarintStatus::ok: break;
    }
    return v;
}

bool In::nextbool() {
    need(1, "bool");
    std::uint8_t const v = buf_[pos_];
    if (v > 1) throwRangeException("bool byte " + num(v) + " is neither 0 nor 1");
    ++pos_;
    return v != 0;
}

std::uint8_t In::nextU8() {
    need(1, "u8");
    return buf_[pos_++];
}

std::uint16_t In::nextU16() {
    need(2, "u16");
    auto v = static_cast<std::uint16_t>(loadBE(buf_.data() + pos_, 2));
    pos_ += 2;
    return v;
}

std::uint32_t In::nextU32() {
    need(4, "u32");
    auto v = static_cast<std::uint32_t>(loadBE(buf_.data() + pos_, 4));
    pos_ += 4;
    return v;
}

int In::nextint() {
    need(4, "int");
    auto v = static_cast<std::uint32_t>(loadBE(buf_.data() + pos_, 4));
    pos_ += 4;
    return static_cast<int>(v);
}

std::uint64_t In::nextU64() {
    need(8, "u64");
    std::uint64_t v = loadBE(buf_.data() + pos_, 8);
    pos_ += 8;
    return v;
}

double In::nextSeconds() {
    need(8, "double");
    std::uint64_t v = loadBE(buf_.data() + pos_, 8);
    pos_ += 8;
    return std::bit_cast<double>(v);
}

std::uint64_t In::nextVarint() { return varintAt(pos_, end_); }

String8 In::nextString() {
    std::size_t p = pos_;
    std::uint64_t const len = varintAt(p, end_);
    if (len > limits_.maxString) {
        throwRangeException("string of " + num(len) + " bytes exceeds the limit of " +
                            num(limits_.maxString) + " bytes");
    }
    if (end_ - p < len) {
        throwRangeException("record too short: string needs " + num(len) + " bytes, " +
                            num(end_ - p) + " left");
    }
    pos_ = p + len;
    return String8(reinterpret_cast<char const*>(buf_.data() + p), len);
}

EntityId In::nextEntityId() { return EntityId(nextU64()); }

TypeId In::nextTypeId() {
    std::size_t p = pos_;
    std::uint64_t const code = varintAt(p, end_);
    std::uint64_t const index = code >> 1;
    if (!(code & 1)) {
        if (index >= typeIds_.size()) {
            throwRangeException("unknown type index " + num(index) + " (" +
                                num(typeIds_.size()) + " defined)");
        }
        pos_ = p;
        return TypeId(typeIds_[index]);
    }
    if (index != typeIds_.size()) {
        throwRangeException("type index " + num(index) + " defined out of order: expected " +
                            num(typeIds_.size()));
    }
    if (typeIds_.size() >= limits_.maxTypeIds) {
        throwRangeException("more than " + num(limits_.maxTypeIds) +
                            " type ids on one connection");
    }
    std::size_t const save = pos_;
    pos_ = p;
    try {
        String8 name = nextString();
        typeIds_.push_back(name);
        return TypeId(std::move(name));
    } catch (...) {
        pos_ = save;
        throw;
    }
}

Ptr<Entity> In::nextEntity() {
    std::uint64_t const v = nextU64();
    return demuxerEntity(demuxer_, EntityId(v));
}

void In::nextBytes(std::size_t n) {
    need(n, "skipped bytes");
    pos_ += n;
}

void In::positionIs(std::size_t p) {
    if (p < winBegin_ || p > end_) {
        throwRangeException("position " + num(p) + " is outside the record's window [" +
                            num(winBegin_) + ", " + num(end_) + "]");
    }
    pos_ = p;
}

void In::expectEnd() const {
    if (pos_ != end_) throwRangeException(num(end_ - pos_) + " bytes left after the value");
}

bool In::sectionIs(unsigned n) {
    if (!inRec_) return false;
    std::uint8_t const* b = buf_.data();
    std::size_t q = rec_.begin;
    while (q < rec_.end) {
        if (rec_.end - q < 3) {
            throwRangeException("payload section header needs 3 bytes, " + num(rec_.end - q) +
                                " left");
        }
        unsigned const id = b[q];
        std::size_t const len = static_cast<std::size_t>(loadBE(b + q + 1, 2));
        q += 3;
        if (len > rec_.end - q) {
            throwRangeException("payload section " + num(id) + " of " + num(len) +
                                " bytes runs past the record (" + num(rec_.end - q) + " left)");
        }
        if (id == n) {
            pos_ = winBegin_ = q;
            end_ = q + len;
            return true;
        }
        q += len;
    }
    return false;
}

void In::reset() {
    buf_.clear();
    head_ = fill_ = pos_ = end_ = winBegin_ = recNext_ = 0;
    inRec_ = false;
    rec_ = Record();
    havePrevEntity_ = false;
    prevEntity_ = EntityId();
    typeIds_.clear();
}

// ============================================================================
// Free functions
// ============================================================================

Out& operator<<(Ptr<Out> const& out, bool v) { return *out << v; }
Out& operator<<(Ptr<Out> const& out, unsigned int v) { return *out << v; }
Out& operator<<(Ptr<Out> const& out, double const& v) { return *out << v; }
Out& operator<<(Ptr<Out> const& out, unsigned long long const& v) { return *out << v; }
Out& operator<<(Ptr<Out> const& out, String8 const& v) { return *out << v; }
Out& operator<<(Ptr<Out> const& out, TypeId const& v) { return *out << v; }
Out& operator<<(Ptr<Out> const& out, EntityId const& v) { return *out << v; }
Out& operator<<(Ptr<Out> const& out, TransactToken t) { return *out << t; }

void throwWrongEntityType() { raise(AttrLogEntityException("Entity is the wrong type")); }

} // namespace NboAttrLog
} // namespace Kel
