// Kel/NboAttrLog: the writer and the reader of the attribute log's records.
// docs/wire-format.md is the byte layout this follows.
#include <Kel/NboAttrLog>

#include <algorithm>
#include <bit>
#include <new>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace Kel {
namespace NboAttrLog {

namespace {

// The callers judge truncated differently: In::nextRecordSlow takes it as a wait for more bytes,
// while the header and value readers, whose end is the record's end, treat it as an error.
enum class VarintStatus { ok, truncated, overlong };

// Decodes a varint of [p, end) into v, advancing p past it.
inline VarintStatus decodeVarint(Raw::Byte const* b, std::size_t& p, std::size_t end,
                                 std::uint64_t& v) {
    // Both p and v stay untouched unless the result is ok, so a caller can retry the same position
    // later. Seven bits come per byte, lowest first: 0xAC 0x02 gives 0x2C | (2 << 7) = 300 and
    // moves p by 2.
    std::uint64_t r = 0;
    for (unsigned i = 0; i < 10; ++i) {
        if (p + i >= end) return VarintStatus::truncated;
        std::uint8_t const c = b[p + i];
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


std::string num(std::uint64_t v) { return std::to_string(v); }

// The switches below put a call to this at the end of a case without a break; noreturn is what
// keeps control from running into the next case.
[[noreturn]] void framingFault(String8 const& text) { raise(AttrLogFramingException(text)); }

// A plain range test, which relies on the kinds from hello to lastKind having no gaps; a kind
// added past lastKind is refused by the reader until lastKind moves.
bool knownKind(std::uint8_t k) {
    return k >= static_cast<std::uint8_t>(Wire::Kind::hello) &&
           k <= static_cast<std::uint8_t>(Wire::lastKind);
}

// A log's version may change only before its first message record.
void checkVersionChange(std::uint32_t v, bool messagesSeen, char const* log) {
    if (v < Wire::oldestVersion || v > Wire::version) {
        throwRangeException("attribute log version " + num(v) + " is not one this side speaks (" +
                            num(Wire::oldestVersion) + " to " + num(Wire::version) + ")");
    }
    // A header may be coded against earlier ones, and the two versions keep different bases:
    // parseHeaderV1 records the entity id but no attribute id, so a later switch to version 2
    // would decode against stale values.
    if (messagesSeen) {
        throwRangeException(String8("the version of ") + log +
                            " can change only before its first message record");
    }
}

std::string hex2(std::uint8_t v) {
    return {"0123456789abcdef"[v >> 4], "0123456789abcdef"[v & 15]};
}

} // namespace

namespace {

// The records a version 2 header is coded against (both logs keep them).
struct HeaderBases {
    std::uint64_t prev;
    AttributeId prevAttr;
    std::uint64_t other;
    AttributeId otherAttr;
    // False until a message record has been seen. It guards the "same entity" form only; a
    // difference is accepted without a previous record and then counts from prev, which is 0 after
    // a reset.
    bool havePrev;
};

// The version 2 header after the flag byte at [q, end) into h, q advanced to
// the payload; a framing fault for anything malformed.
void decodeHeaderV2(Raw::Byte const* b, std::uint8_t flag, std::size_t& q, std::size_t end,
                    HeaderBases const& k, MsgHeader& h);

} // namespace

// ============================================================================
// OutStorage
// ============================================================================

namespace {
// With 4096-byte pages, 1 gives 4096, 4097 gives 8192 and 0 stays 0. That last case is why reserve
// raises its argument to at least 1, since mmap refuses a length of zero.
std::size_t pageRounded(std::size_t n) {
    static std::size_t const page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}
} // namespace

// The old bytes are gone after this, so a caller that wants them must fill a second OutStorage and
// swap. reserved_ stays 0 for heap storage, which is how release knows to use operator delete.
void OutStorage::allocate(std::size_t n) {
    release();
    p_ = static_cast<Raw::Byte*>(::operator new(n));
}

void OutStorage::reserve(std::size_t n) {
    release();
    std::size_t const size = pageRounded(std::max<std::size_t>(n, 1));
    // Address space only: neither memory nor commit charge until usableIs.
    void* p = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // mmap reports failure with MAP_FAILED, not null. Members are assigned after the check, so a
    // failure leaves the storage empty and not holding a bad pointer.
    if (p == MAP_FAILED) throw std::bad_alloc();
    p_ = static_cast<Raw::Byte*>(p);
    reserved_ = size;
}

// Grows only, and changes protection just for the added pages: with 4096-byte pages, usable_ 8192
// and n 9000, size is 12288 and the range [8192, 12288) is opened. If it throws, usable_ is
// unchanged and the bytes already there stay valid.
void OutStorage::usableIs(std::size_t n) {
    std::size_t const size = pageRounded(n);
    if (size <= usable_) return;
    if (size > reserved_ || ::mprotect(p_ + usable_, size - usable_, PROT_READ | PROT_WRITE) != 0) {
        throw std::bad_alloc();
    }
    usable_ = size;
}

void OutStorage::release() {
    if (p_ && reserved_) ::munmap(p_, reserved_);
    else if (p_) ::operator delete(p_);
    p_ = nullptr;
    reserved_ = usable_ = 0;
}

// ============================================================================
// Out
// ============================================================================

Ptr<Out> Out::outNew(Limits const& limits) { return Ptr<Out>(new Out(limits)); }

Out::Out(Limits const& limits)
    : bodyLimit_(std::min<std::size_t>(limits.capacity, limits.maxRecord)),
      high_(limits.high()),
      low_(limits.low()),
      limits_(limits) {
    // When the body limit is at least maxFastBody, nextHeaderSlow can encode a header straight
    // into the buffer; otherwise a header alone might pass the limit and has to go through the
    // checked put.
    headerFits_ = bodyLimit_ >= maxFastBody;
    slowHeaderIs();
}

Out::~Out() = default;

void Out::versionIs(std::uint32_t v) {
    // An open record blocks the change as well, because its header may already be coded in the
    // current version.
    checkVersionChange(v, havePrevEntity_ || inRecord(), "an Out");
    version_ = static_cast<std::uint8_t>(v);
}

// need is the total size wanted, not the extra. Bytes keep their offsets but may move in memory,
// so callers must fetch buf_.get() again afterwards. If memory runs out, the old buffer, its
// contents and cap_ are left as they were.
void Out::grow(std::size_t need) {
    // Small buffers live on the heap and grow by copying, as long as the old
    // block and the next one together stay within the bound (and what the
    // allocator keeps of the blocks let go stays a few pages).
    constexpr std::size_t heapMost = 8 << 10;
    // Doubling keeps the number of copies low: from cap_ 0 a need of 10 gives 256, and from 4096 a
    // need of 4100 gives 8192.
    std::size_t cap = std::max<std::size_t>({need, cap_ * 2, 256});
    std::size_t const capacity = limits_.capacity;
    if (buf_.reserved() && need <= buf_.reserved()) {
        // In place, up to the bound (the reservation rounds it up to pages).
        cap = std::min(cap, need <= capacity ? std::max(need, capacity) : buf_.reserved());
        buf_.usableIs(cap);
    } else {
        // New storage, the bytes copied over: a larger heap block while the
        // buffer is small, then the reservation for the whole capacity, and
        // a larger one for a write that does not wait for room and passes
        // the capacity.
        OutStorage b;
        // At a third of the capacity a block can still be doubled with both copies alive and the
        // sum within the capacity: for 12288, a 4096 block stays on the heap, and the next step to
        // 8192 uses the reservation, 4096 + 8192 = 12288 in all.
        if (cap <= heapMost && cap <= capacity / 3) {
            b.allocate(cap);
        } else {
            b.reserve(std::max({need, capacity, buf_.reserved() * 2}));
            cap = std::min(cap, need <= capacity ? std::max(need, capacity) : b.reserved());
            b.usableIs(cap);
        }
        if (size_) std::memcpy(b.get(), buf_.get(), size_);
        // Both blocks exist while the bytes are copied, so the peak counts their sum.
        peak_ = std::max(peak_, cap_ + cap);
        buf_.swap(b);
    }
    cap_ = cap;
    peak_ = std::max(peak_, cap_);
    // limitEnd_ is the nearer of the buffer's end and the record's limit, so it must follow cap_.
    // With recStart_ 100 and bodyLimit_ 1000 it is 512 for cap_ 512, but 1101 for cap_ 2048. Zero
    // means unset and must stay zero.
    if (limitEnd_) limitEnd_ = std::min(cap_, recStart_ + 1 + bodyLimit_);
}

// Needs an open record, since the limit is measured from recStart_; the extra 1 is the placeholder
// length byte. The limit is tested before growing, so an oversized record costs no memory. p must
// not point into this buffer, because grow may replace the storage before the copy.
void Out::put(void const* p, std::size_t n) {
    if (size_ + n - recStart_ > bodyLimit_ + 1) recordTooBig(size_ + n - recStart_ - 1);
    if (size_ + n > cap_) grow(size_ + n);
    if (n) std::memcpy(buf_.get() + size_, p, n);
    size_ += n;
}

Out& Out::putChecked(void const* p, std::size_t n, char const* what) {
    checkInRecord(what);
    put(p, n);
    return *this;
}

void Out::putVarint(std::uint64_t v) {
    Raw::Byte b[10];
    put(b, Raw::putVarint(b, v));
}

void Out::putU64(std::uint64_t v) {
    Raw::Byte b[8];
    Raw::storeBE(b, v);
    put(b, 8);
}

// Written as a varint length and then the raw bytes, the layout In::nextString reads. A string
// past the limit costs the whole open record, as fail abandons it.
void Out::putString(String8 const& s) {
    if (s.size() > limits_.maxString) {
        fail("string of " + num(s.size()) + " bytes exceeds the limit of " +
             num(limits_.maxString) + " bytes");
    }
    putVarint(s.size());
    put(s.data(), s.size());
}

void Out::recordTooBig(std::size_t body) {
    // bodyLimit_ is the smaller of the two limits, so comparing it with the capacity tells which
    // one was hit; if they are equal, the buffer is named.
    bool buffer = bodyLimit_ == limits_.capacity;
    fail("record of " + num(body) + " bytes exceeds the log's " +
         (buffer ? "buffer of " : "record limit of ") + num(bodyLimit_) + " bytes");
}

// The half-written record is removed before the throw, so the committed records before it stay
// intact and a new record can begin at once. checkInRecord throws directly because there is no
// record to remove.
void Out::fail(String8 const& message) {
    abandonRecord();
    throwRangeException(message);
}

void Out::checkInRecord(char const* what) {
    if (!inRecord()) throwRangeException(String8(what) + " written outside a record");
}

void Out::abandonRecord() {
    if (!inRecord()) return;
    size_ = recStart_;
    state_ = 0;
    limitEnd_ = 0;
    // Definitions in an abandoned record never reach the reader, so their indexes must be given
    // out again. With typesAtStart_ 5 and types 5 and 6 defined here, both are erased and the next
    // new type is 5 again, the index In::nextTypeId insists on.
    if (typeIds_.size() > typesAtStart_) {
        std::erase_if(typeIds_, [this](auto const& kv) { return kv.second >= typesAtStart_; });
    }
}

void Out::beginRecord() {
    recStart_ = size_;
    state_ = inRecordBit;
    limitEnd_ = 0; // until a message record's header is written: the checked put
    putByte(0);    // the length, if it fits one byte; commitRecord makes room otherwise
}

// One byte was set aside for the length, enough for bodies up to 127 bytes. A body of 300 needs a
// two-byte varint, so the body is moved up by one first; the ranges overlap, hence memmove. An
// open section is closed before that, while sectionStart_ still points at its header.
void Out::commitRecord(bool message) {
    if (state_ & inSectionBit) closeSection();
    std::size_t const bodyStart = recStart_ + 1;
    std::size_t const len = size_ - bodyStart;
    Raw::Byte v[10];
    std::size_t const k = Raw::putVarint(v, len);
    if (k > 1) {
        if (size_ + k - 1 > cap_) grow(size_ + k - 1);
        std::memmove(buf_.get() + recStart_ + k, buf_.get() + bodyStart, len);
        size_ += k - 1;
    }
    std::memcpy(buf_.get() + recStart_, v, k);
    // Type ids the record defined are the connection's now.
    typesAtStart_ = typeIds_.size();
    committedRecord(k + len, message);
}

void Out::nextHeaderSlow(MsgHeader const& h) {
    // A message record still open at this point was never closed, and its bytes must not end up in
    // front of the new header.
    abandonRecord();
    // The wire holds this flag in a single bit, so a larger value would be lost without notice.
    if (h.lengthFlag > 1) {
        throwRangeException("header lengthFlag " + num(h.lengthFlag) + " is neither 0 nor 1");
    }
    ++begun_;
    if (headerFits_) {
        // Room for the largest header is made first because encodeHeader writes directly, without
        // the checks of put. The + 1 below leaves the placeholder length byte free.
        if (size_ + maxHeaderBytes > cap_) grow(size_ + maxHeaderBytes);
        std::size_t const n = encodeHeader(h, buf_.get() + size_ + 1);
        recordOpened(h, size_ + 1 + n);
        // Sends the close of this record through closeSlow, where the injected fault is raised.
        if (faultAt_ && begun_ == faultAt_) state_ |= slowCloseBit;
        return;
    }
    // A body limit smaller than some headers: through the checked put.
    Raw::Byte b[maxHeaderBytes];
    std::size_t const n = encodeHeader(h, b);
    beginRecord();
    put(b, n);
    recEntity_ = h.entityId.value();
    recAttr_ = h.attrId;
    payloadStart_ = size_;
    // Where the payload must end if the announced length is right: a header ending at 40 with
    // payloadLength 12 gives 52. Zero means there is nothing to compare at the close, as in
    // version 1 or when no length was given.
    lengthEnd_ = version_ != 1 && h.payloadLength ? size_ + h.payloadLength : 0;
    limitEnd_ = std::min(cap_, recStart_ + 1 + bodyLimit_);
    if (faultAt_ && begun_ == faultAt_) state_ |= slowCloseBit;
}

void Out::tokenOpenSlow() {
    // Token 1 must come once and before any payload byte, which is why size_ has to equal
    // payloadStart_. It adds no byte to the buffer and just sets openedBit.
    if (!inRecord() || (state_ & openedBit) || size_ != payloadStart_) {
        fail("token 1 is valid only right after a record's header");
    }
    state_ |= openedBit;
}

void Out::closeSlow(TransactToken t) {
    if (t.value != tokenClose.value) fail("unsupported transaction token " + num(t.value));
    if (!inRecord()) throwRangeException("token 3 outside a record");
    if (faultAt_ && begun_ == faultAt_) {
        // Dropping the record first leaves the buffer as it was before the header, so the caller
        // sees a clean failure of this one record.
        abandonRecord();
        recordFaultAtIs(0);
        raise(AttrLogRecordException("injected record fault"));
    }
    // Has to happen before the commit, which fixes the body length. If 12 bytes were announced but
    // 10 written, a reader deriving the length from the record's end would get 10, so the 12 is
    // put in the header explicitly.
    if (lengthEnd_ && size_ != lengthEnd_) lengthExplicit();
    commitRecord(true);
}

void Out::lengthExplicit() {
    std::size_t const hb = recStart_ + 1;
    // The open record's header, read back as its reader will read it.
    MsgHeader h;
    std::size_t q = hb + 1;
    // Works because the bases still describe the record before this one. The length decoded here
    // may be the one implied by size_, so the next statement replaces it with the announced one.
    decodeHeaderV2(buf_.get(), buf_[hb], q, size_,
                   HeaderBases{prevEntity_, prevAttr_, otherEntity_, otherAttr_, havePrevEntity_},
                   h);
    h.payloadLength = static_cast<std::uint32_t>(lengthEnd_ - payloadStart_);
    Raw::Byte header[maxHeaderBytes];
    std::size_t const n = encodeHeaderV2(h, header, true);
    std::size_t const old = payloadStart_ - hb;
    std::size_t const payload = size_ - payloadStart_;
    std::size_t const grown = n - old; // the field, and the second flag byte if it is new
    // The longer header can push a record that fitted over the limit, so this is tested before
    // anything is moved.
    if (size_ + grown - recStart_ > bodyLimit_ + 1) recordTooBig(size_ + grown - recStart_ - 1);
    if (size_ + grown > cap_) grow(size_ + grown);
    // The payload moves before the header is written, because the longer header covers the
    // payload's first bytes.
    std::memmove(buf_.get() + hb + n, buf_.get() + payloadStart_, payload);
    std::memcpy(buf_.get() + hb, header, n);
    payloadStart_ += grown;
    size_ += grown;
    // The section is still open here; without this shift closeSection would write its length into
    // the wrong two bytes.
    if (state_ & inSectionBit) sectionStart_ += grown;
    lengthEnd_ = 0;
}

void Out::currentPayloadSectionIs(unsigned section) {
    checkInRecord("a payload section");
    if (section > 0xff) fail("payload section " + num(section) + " does not fit a byte");
    // Sections follow one another and do not nest, so opening one ends the one before. The header
    // is the section number and two length bytes, left zero until closeSection knows the size.
    if (state_ & inSectionBit) closeSection();
    sectionStart_ = size_;
    std::uint8_t b[3] = {static_cast<std::uint8_t>(section), 0, 0};
    put(b, 3);
    state_ |= inSectionBit;
}

void Out::closeSection() {
    // The 3 is the section's own header. With sectionStart_ 20 and size_ 33 the length is 10,
    // stored big-endian as 00 0A at offsets 21 and 22.
    std::size_t const len = size_ - sectionStart_ - 3;
    if (len > 0xffff) {
        fail("payload section " + num(buf_[sectionStart_]) + " of " + num(len) +
             " bytes exceeds 65535 bytes");
    }
    Raw::storeBE(buf_.get() + sectionStart_ + 1, static_cast<std::uint16_t>(len));
    state_ &= static_cast<std::uint8_t>(~inSectionBit);
}

Out& Out::operator<<(String8 const& v) {
    checkInRecord("a string");
    putString(v);
    return *this;
}

// The low bit tells a definition from a reference and the rest is the index. The type with index 3
// is first written as varint 7 followed by its name, and later as varint 6 alone. Indexes are
// handed out in order of first use, so reader and writer build the same table without further
// exchange.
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
    // Entered after both puts, so a write that throws does not leave an index the reader was never
    // told about.
    typeIds_.emplace(v.name.str(), index);
    state_ |= slowCloseBit; // the commit makes the definition the connection's
    return *this;
}

// --- framework records (their writers are in Kel/WireRecords.cpp) -----------

void Out::frameworkRecord(Wire::Kind k) {
    // A message record still open here is one whose writer gave up (an
    // exception left it half-written): it goes, as at the next header.
    abandonRecord();
    beginRecord();
    // In::parseRecord tests the framework bit first and takes the kind from the low seven bits.
    putByte(Wire::framework | static_cast<std::uint8_t>(k));
}

// --- the buffer ----------------------------------------------------------------

void Out::consumedTooMuch(std::size_t n) const {
    throwRangeException("consumed " + num(n) + " bytes, but only " + num(committed()) +
                        " are committed");
}

// Moves the bytes not yet consumed to the front. Offsets into the buffer drop by d, so a new
// offset member needs the same treatment here, and pointers into the buffer taken earlier are
// stale.
void Out::compact() {
    std::size_t const d = head_;
    std::memmove(buf_.get(), buf_.get() + d, size_ - d);
    size_ -= d;
    head_ = 0;
    commitEnd_ -= d;
    if (inRecord()) {
        recStart_ -= d;
        payloadStart_ -= d;
        if (lengthEnd_) lengthEnd_ -= d;
        if (state_ & inSectionBit) sectionStart_ -= d;
        // Computed afresh because cap_ does not move with the bytes. With cap_ 4096, recStart_
        // 3000 and bodyLimit_ 2000 it was 4096; after d = 2500 it is 2501, where subtracting would
        // give 1596.
        if (limitEnd_) limitEnd_ = std::min(cap_, recStart_ + 1 + bodyLimit_);
    } else {
        recStart_ = commitEnd_;
    }
}

// Returns to the state of a new connection: version 1, no bases, no type ids. The reader must be
// reset at the same point, or its deltas and type indexes no longer match. The buffer and its
// capacity are kept for reuse.
void Out::reset() {
    size_ = head_ = commitEnd_ = recStart_ = sectionStart_ = payloadStart_ = limitEnd_ = 0;
    lengthEnd_ = 0;
    state_ = 0;
    havePrevEntity_ = false;
    sufficient_ = true;
    prevEntity_ = recEntity_ = 0;
    prevAttr_ = recAttr_ = otherAttr_ = 0;
    otherEntity_ = 0;
    version_ = 1;
    typeIds_.clear();
    typesAtStart_ = 0;
}

bool Out::trim(std::size_t keep) {
    // Storage goes only when it is larger than keep and holds neither unconsumed bytes nor an open
    // record. The version, bases and type ids survive, since the connection goes on; the next
    // write grows from zero.
    if (cap_ <= keep || size_ != head_ || inRecord()) return false;
    buf_.release();
    cap_ = 0;
    size_ = head_ = commitEnd_ = recStart_ = 0;
    return true;
}

// ============================================================================
// In
// ============================================================================

Ptr<In> In::inNew(Limits const& limits) { return Ptr<In>(new In(limits)); }

// 0x7f is the largest length that fits a one-byte varint; a smaller maxRecord lowers it, so a
// length within shortLimit_ is also within the record limit.
In::In(Limits const& limits)
    : shortLimit_(std::min<std::size_t>(0x7f, limits.maxRecord)), limits_(limits) {}

In::~In() = default;

void In::versionIs(std::uint32_t v) {
    checkVersionChange(v, havePrevEntity_, "an In");
    version_ = static_cast<std::uint8_t>(v);
}

void In::grow(std::size_t need) {
    std::size_t cap = std::max<std::size_t>({need, cap_ * 2, 256});
    auto b = std::make_unique_for_overwrite<Raw::Byte[]>(cap);
    if (fill_) std::memcpy(b.get(), buf_.get(), fill_);
    buf_ = std::move(b);
    cap_ = cap;
}

bool In::trim(std::size_t keep) {
    // An open record also prevents this, as its window is a range of offsets into the buffer about
    // to be freed.
    if (cap_ <= keep || fill_ != head_ || (state_ & inRecordBit)) return false;
    buf_.reset();
    cap_ = 0;
    fill_ = head_ = pos_ = end_ = 0;
    return true;
}

void In::overfilled(std::size_t n) const {
    throwRangeException("filled " + num(n) + " bytes, but space() gave room for only " +
                        num(cap_ - fill_));
}

void In::compact() {
    std::size_t const d = head_;
    std::memmove(buf_.get(), buf_.get() + d, fill_ - d);
    fill_ -= d;
    head_ = 0;
    // The window is emptied and rec_ is not shifted, so the current record must be finished with
    // before this runs.
    pos_ = end_ = 0;
}

// Returns false when the record is not complete yet. p is a local copy of head_, so nothing is
// consumed and the next call starts over from the same byte.
bool In::nextRecordSlow() {
    std::size_t p = head_;
    std::uint64_t len = 0;
    switch (decodeVarint(buf_.get(), p, fill_, len)) {
    case VarintStatus::truncated: return false;
    case VarintStatus::overlong:
        framingFault("record length varint is longer than 10 bytes or past 64 bits");
    case VarintStatus::ok: break;
    }
    // parseRecord reads the flag byte without a check, so a body must have at least one byte.
    if (len == 0) framingFault("record of length 0");
    // Tested before waiting for the body; otherwise a huge length would keep the reader asking for
    // bytes without end.
    if (len > limits_.maxRecord) {
        framingFault("record of " + num(len) + " bytes exceeds the limit of " +
                     num(limits_.maxRecord) + " bytes");
    }
    // Written as a subtraction because p + len could wrap around for a large len.
    if (fill_ - p < len) return false;
    std::size_t const bodyEnd = p + static_cast<std::size_t>(len);
    // The state and counters change after parsing succeeds, so a framing fault does not leave a
    // record marked as open.
    parseRecord(p, bodyEnd);
    state_ |= inRecordBit;
    ++records_;
    // Counts the length prefix too: with head_ 10 and a two-byte length of 300, bodyEnd is 312 and
    // 302 is added.
    bytesTotal_ += bodyEnd - head_;
    return true;
}

namespace {

// A header field of [q, end): a framing fault names it when it is
// truncated or malformed.
std::uint64_t headerField(Raw::Byte const* b, std::size_t& q, std::size_t end, char const* what) {
    std::uint64_t v = 0;
    // The whole record is already in the buffer here, so a field cut off by end is malformed and
    // waiting would not help.
    switch (decodeVarint(b, q, end, v)) {
    case VarintStatus::truncated:
        framingFault(String8("record header truncated in its ") + what);
    case VarintStatus::overlong:
        framingFault(String8("record header ") + what + " varint is longer than 10 bytes");
    case VarintStatus::ok: break;
    }
    return v;
}

std::uint32_t headerField32(Raw::Byte const* b, std::size_t& q, std::size_t end, char const* what) {
    std::uint64_t const v = headerField(b, q, end, what);
    if (v > 0xffffffffu) {
        framingFault(String8("record header ") + what + " " + num(v) + " does not fit 32 bits");
    }
    return static_cast<std::uint32_t>(v);
}

} // namespace

namespace {

// The flag byte selects a shape, an entity form and an attribute form. Fields are then taken in
// wire order: second flag byte, entity id, attribute id, payload length, aux id, extra flag. The
// order must match encodeHeaderV2, whose output Out::lengthExplicit also reads back through this.
void decodeHeaderV2(Raw::Byte const* b, std::uint8_t flag, std::size_t& q, std::size_t end,
                    HeaderBases const& k, MsgHeader& h) {
    namespace F = Wire::V2;
    std::uint8_t more = 0;
    // The named shapes stand for fixed values of the second flag byte, so it is present on the
    // wire just for the remaining shape.
    switch (flag & F::shape) {
    case F::shapeValue: more = F::More::impliedLength; break;
    case F::shapeLength: more = F::More::lengthFlag; break;
    case F::shapeMember: more = F::More::lengthFlag; break;
    default:
        if (q >= end) framingFault("record header truncated in its second flag byte");
        more = b[q++];
        if (more & ~F::More::all) {
            framingFault("second flag byte 0x" + hex2(more) + " has unknown bits set");
        }
        if ((more & F::More::impliedLength) && (more & F::More::hasPayloadLength)) {
            framingFault("record header gives its payload length both ways");
        }
        break;
    }
    switch (flag & F::entityForm) {
    case F::entitySame:
        if (!k.havePrev) framingFault("record refers to the previous entity, but there is none");
        h.entityId = EntityId(k.prev);
        break;
    case F::entityOther: h.entityId = EntityId(k.other); break;
    default: {
        // A difference modulo 2^64.
        bool const other = (flag & F::entityForm) == F::entityOtherDiff;
        std::uint64_t const d =
            static_cast<std::uint64_t>(unzigzag(headerField(b, q, end, "entity id")));
        // Unsigned addition makes negative steps wrap correctly: a varint of 5 unzigzags to -3, so
        // a base of 100 gives 97.
        h.entityId = EntityId((other ? k.other : k.prev) + d);
        break;
    }
    }
    // Held in 64 bits so that stepping past the largest id is caught below instead of overflowing:
    // base 2147483647 with attrNext gives 2147483648, a framing fault. The default form ignores
    // the base and carries the id itself.
    std::int64_t const base = (flag & F::otherAttr) ? k.otherAttr : k.prevAttr;
    std::int64_t attr = base;
    switch (flag & F::attrForm) {
    case F::attrSame: break;
    case F::attrNext: attr += 1; break;
    case F::attrSkip: attr += 2; break;
    default:
        // Zig-zag of every int32 is below 2^32.
        attr = unzigzag(headerField32(b, q, end, "attribute id"));
        break;
    }
    if (attr > INT32_MAX) {
        framingFault("record header attribute id " + std::to_string(attr) +
                     " past the 32-bit range (base " + std::to_string(base) + " + " +
                     std::to_string(attr - base) + ")");
    }
    h.attrId = static_cast<AttributeId>(attr);
    h.lengthFlag = (more & F::More::lengthFlag) ? 1 : 0;
    if (more & F::More::hasPayloadLength)
        h.payloadLength = headerField32(b, q, end, "payload length");
    if (more & F::More::hasAux) h.auxAttrId = headerField32(b, q, end, "aux attribute id");
    // This shape carries no aux field on the wire; the shape alone stands for the fixed id.
    if ((flag & F::shape) == F::shapeMember) h.auxAttrId = Wire::memberAuxAttrId;
    if (more & F::More::hasExtra) {
        if (q >= end) framingFault("record header truncated in its extra flag");
        h.extraFlag = b[q++];
    }
    // Must stay last: what remains is the payload only once q has passed all header fields. With q
    // at 20 and end at 32 the length is 12.
    if (more & F::More::impliedLength) h.payloadLength = static_cast<std::uint32_t>(end - q);
}

} // namespace

void In::parseRecord(std::size_t body, std::size_t bodyEnd) {
    Raw::Byte const* b = buf_.get();
    std::uint8_t const flag = b[body];
    std::size_t q = body + 1;
    // Filled in place: nothing reads it before this returns, and a framing
    // fault ends the stream.
    Record& r = rec_;
    // The header parsers write just the fields that are present, so without this an absent one
    // would keep the previous record's value.
    r = Record();
    plainRecord_ = false;
    // Framework records carry no message header and leave the bases alone, so they can stand
    // between message records without disturbing the deltas.
    if (flag & Wire::framework) {
        std::uint8_t const kind = flag & 0x7f;
        if (!knownKind(kind)) framingFault("unknown framework record kind " + num(kind));
        r.framework = true;
        r.kind = static_cast<Wire::Kind>(kind);
        r.begin = q;
        r.end = bodyEnd;
    } else if (version_ == 1) {
        parseHeaderV1(flag, q, bodyEnd);
    } else {
        parseHeaderV2(flag, q, bodyEnd);
    }
    pos_ = r.begin;
    end_ = r.end;
}

void In::parseHeaderV1(std::uint8_t flag, std::size_t q, std::size_t bodyEnd) {
    Raw::Byte const* b = buf_.get();
    Record& r = rec_;
    if (flag & ~Wire::messageFlags) {
        framingFault("message record flag byte 0x" + hex2(flag) + " has bit 0x40 set");
    }
    MsgHeader& h = r.header;
    if (flag & Wire::sameEntity) {
        if (!havePrevEntity_) framingFault("record refers to the previous entity, but there is none");
        h.entityId = EntityId(prevEntity_);
    } else {
        // The difference from the previous message record's id, modulo 2^64.
        h.entityId = EntityId(prevEntity_ + static_cast<std::uint64_t>(
                                                unzigzag(headerField(b, q, bodyEnd, "entity id"))));
    }
    // Zig-zag of every int32 is below 2^32.
    h.attrId = static_cast<AttributeId>(unzigzag(headerField32(b, q, bodyEnd, "attribute id")));
    h.lengthFlag = (flag & Wire::lengthFlag) ? 1 : 0;
    if (flag & Wire::hasPayloadLength) h.payloadLength = headerField32(b, q, bodyEnd, "payload length");
    if (flag & Wire::hasAux) h.auxAttrId = headerField32(b, q, bodyEnd, "aux attribute id");
    if (flag & Wire::hasExtra) {
        if (q >= bodyEnd) framingFault("record header truncated in its extra flag");
        h.extraFlag = b[q++];
    }
    r.usualTokens = (flag & Wire::usualTokens) != 0;
    // With the flag set, tokens 1 and 3 are implied and the rest of the body is payload. Otherwise
    // they are its first and last bytes and are cut off: q 10 and bodyEnd 20 give the window [11,
    // 19).
    if (r.usualTokens) {
        r.begin = q;
        r.end = bodyEnd;
    } else {
        // Without this a single remaining byte would be tested as both the opening and the closing
        // token.
        if (bodyEnd - q < 2) framingFault("record too short for its tokens 1 and 3");
        if (b[q] != tokenOpen.value) framingFault("record opens with token " + num(b[q]) + ", not 1");
        if (b[bodyEnd - 1] != tokenClose.value) {
            framingFault("record closes with token " + num(b[bodyEnd - 1]) + ", not 3");
        }
        r.begin = q + 1;
        r.end = bodyEnd - 1;
    }
    // Done last, so a header refused above does not become the base for another.
    prevEntity_ = h.entityId.value();
    havePrevEntity_ = true;
}

void In::parseHeaderV2(std::uint8_t flag, std::size_t q, std::size_t bodyEnd) {
    Record& r = rec_;
    HeaderBases const k{prevEntity_, prevAttr_, otherEntity_, otherAttr_, havePrevEntity_};
    decodeHeaderV2(buf_.get(), flag, q, bodyEnd, k, r.header);
    r.begin = q;
    r.end = bodyEnd;
    // The next header is decoded against these values, so they advance after this one is fully
    // decoded, never in between.
    basesAdvance(r.header.entityId.value(), r.header.attrId);
}

// --- readers -------------------------------------------------------------------

void In::tooShort(std::size_t n, char const* what) const {
    throwRangeException(String8("record too short: ") + what + " needs " + num(n) + " byte" +
                        (n == 1 ? "" : "s") + ", " + num(end_ - pos_) + " left");
}

void In::badBool(std::uint8_t v) const {
    throwRangeException("bool byte " + num(v) + " is neither 0 nor 1");
}

void In::trailing() const { throwRangeException(num(end_ - pos_) + " bytes left after the value"); }

// Raises a range exception, not a framing fault: the record's bounds are already known, so a bad
// value in its payload does not spoil the stream. p moves on success only.
std::uint64_t In::varintAt(std::size_t& p, std::size_t end) const {
    std::uint64_t v = 0;
    switch (decodeVarint(buf_.get(), p, end, v)) {
    case VarintStatus::truncated:
        throwRangeException("record too short: varint runs past the end of the record");
    case VarintStatus::overlong: throwRangeException("varint is longer than 10 bytes");
    case VarintStatus::ok: break;
    }
    return v;
}

std::uint64_t In::nextVarint() { return varintAt(pos_, end_); }

// Reads through a local p and moves pos_ at the end, so a refused string leaves the position where
// it was.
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
    return String8(reinterpret_cast<char const*>(buf_.get() + p), static_cast<std::size_t>(len));
}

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
    // A definition must take the next free index; with 3 types known, 3 is accepted, while 2 or 4
    // means the two tables have drifted apart.
    if (index != typeIds_.size()) {
        throwRangeException("type index " + num(index) + " defined out of order: expected " +
                            num(typeIds_.size()));
    }
    if (typeIds_.size() >= limits_.maxTypeIds) {
        throwRangeException("more than " + num(limits_.maxTypeIds) +
                            " type ids on one connection");
    }
    // nextString moves pos_ itself and storing the name may still throw, so the position before
    // the type code is put back; a failed read then consumes nothing.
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

void In::positionIs(std::size_t p) {
    // Between records the window is empty.
    std::size_t const begin = !(state_ & inRecordBit) ? end_
                              : sectionOf_ == records_ ? winBegin_
                                                       : rec_.begin;
    // p equal to end_ is allowed and means everything has been read.
    if (p < begin || p > end_) {
        throwRangeException("position " + num(p) + " is outside the record's window [" +
                            num(begin) + ", " + num(end_) + "]");
    }
    pos_ = p;
}

// Searches from the record's start each time, so sections can be picked in any order and again; of
// duplicates the first wins. If n is absent, the result is false and the current window stays.
// Sections after the match are not checked.
bool In::sectionIs(unsigned n) {
    if (!(state_ & inRecordBit)) return false;
    Raw::Byte const* b = buf_.get();
    std::size_t q = rec_.begin;
    while (q < rec_.end) {
        if (rec_.end - q < 3) {
            throwRangeException("payload section header needs 3 bytes, " + num(rec_.end - q) +
                                " left");
        }
        unsigned const id = b[q];
        std::size_t const len = Raw::loadBE<std::uint16_t>(b + q + 1);
        // q now stands at the section's payload. For bytes 02 00 03 at offset 10 that is 13, and
        // the next header is at 16.
        q += 3;
        if (len > rec_.end - q) {
            throwRangeException("payload section " + num(id) + " of " + num(len) +
                                " bytes runs past the record (" + num(rec_.end - q) + " left)");
        }
        if (id == n) {
            pos_ = winBegin_ = q;
            end_ = q + len;
            sectionOf_ = records_;
            return true;
        }
        q += len;
    }
    return false;
}

// The counterpart of Out::reset: bytes received but not read are dropped along with the type ids
// and bases, while the buffer itself is kept.
void In::reset() {
    head_ = fill_ = pos_ = end_ = 0;
    state_ = 0;
    havePrevEntity_ = false;
    rec_ = Record();
    plainRecord_ = false;
    prevEntity_ = otherEntity_ = 0;
    prevAttr_ = otherAttr_ = 0;
    version_ = 1;
    typeIds_.clear();
}

// ============================================================================
// Free functions
// ============================================================================

Out& operator<<(Ptr<Out> const& out, bool v) { return *out << v; }
// These forward to the Out behind the pointer and return it as a reference, so the rest of a chain
// of << calls runs on the Out directly.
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
