// A pair of attribute logs without a transport, for the stream adapters'
// tests: what the source side writes is handed, byte for byte, to the
// replica side's In, whose demuxer applies it; a tap keeps a decoded copy of
// every record that went across.
#pragma once

#include <Kel/Entity>
#include <Kel/Exception>
#include <Kel/NboAttrLog>
#include <Kel/NboAttrLogFlow>
#include <Kel/Ptr>
#include <Kel/StreamAdapter>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace AttrLogTest {

using Kel::EntityId;
using Kel::Ptr;
using Kel::NboAttrLog::Demuxer;
using Kel::NboAttrLog::In;
using Kel::NboAttrLog::MsgHeader;
using Kel::NboAttrLog::Out;
using Bits = Kel::NotifieeBitSet;

// One end of a connection: its Out, its In and the demuxer over both.
struct LogEnd {
    explicit LogEnd(Kel::NboAttrLog::Limits const& limits = {})
        : out(Out::outNew(limits)), in(In::inNew(limits)), d(Demuxer::demuxerNew(out, in)) {}
    Ptr<Out> out;
    Ptr<In> in;
    Ptr<Demuxer> d;
};

// Writes one message record: header, tokens, and what values writes.
template <class F>
void writeRecord(Out& out, EntityId id, Kel::AttributeId attr, std::uint8_t lengthFlag,
                 std::uint32_t payloadLength, F&& values) {
    MsgHeader h;
    h.entityId = id;
    h.attrId = attr;
    h.lengthFlag = lengthFlag;
    h.payloadLength = payloadLength;
    out.nextHeaderIs(h);
    out << Kel::NboAttrLog::tokenOpen;
    values(out);
    out << Kel::NboAttrLog::tokenClose;
}

// An In holding exactly the records written by fill, at the first of them.
template <class F>
Ptr<In> recordsIn(F&& fill) {
    Ptr<Out> out = Out::outNew();
    fill(*out);
    Ptr<In> in = In::inNew();
    std::memcpy(in->space(out->committed()), out->data(), out->committed());
    in->filled(out->committed());
    if (!in->nextRecordIs()) throw std::logic_error("no record");
    return in;
}

// Big-endian values of a payload, read back independently of In.
class Payload {
  public:
    Payload() = default;
    explicit Payload(std::vector<std::uint8_t> b) : b_(std::move(b)) {}

    std::size_t size() const { return b_.size(); }
    bool atEnd() const { return p_ == b_.size(); }
    std::uint64_t be(std::size_t n) {
        if (p_ + n > b_.size()) throw std::out_of_range("payload too short");
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b_[p_++];
        return v;
    }
    std::uint8_t u8() { return static_cast<std::uint8_t>(be(1)); }
    bool boolean() { return be(1) != 0; }
    std::uint32_t u32() { return static_cast<std::uint32_t>(be(4)); }
    std::uint64_t u64() { return be(8); }
    double seconds() {
        std::uint64_t bits = be(8);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    std::string str() {
        std::uint64_t n = 0;
        for (int shift = 0;; shift += 7) {
            std::uint8_t c = u8();
            n |= std::uint64_t{c & 0x7fu} << shift;
            if (!(c & 0x80)) break;
        }
        if (p_ + n > b_.size()) throw std::out_of_range("string past the payload");
        std::string s(b_.begin() + static_cast<std::ptrdiff_t>(p_),
                      b_.begin() + static_cast<std::ptrdiff_t>(p_ + n));
        p_ += n;
        return s;
    }

  private:
    std::vector<std::uint8_t> b_;
    std::size_t p_ = 0;
};

// One record that went across, as the tap decoded it.
struct Sent {
    bool framework = false;
    Kel::NboAttrLog::Wire::Kind kind{};
    MsgHeader h;
    Payload payload; // message records: the payload; orphans: section 3
    // Orphans only.
    std::string typeName;
    EntityId orphanId;

    bool isOrphan() const { return !framework && h.attrId == 136; }
};

inline std::vector<std::uint8_t> bytesOf(In& in) {
    std::vector<std::uint8_t> v(in.remaining());
    if (!v.empty()) std::memcpy(v.data(), in.at(in.position()), v.size());
    return v;
}

// Decodes a stream of records as they were written, from the first one;
// after a hello, in the version the writer and its peer (which offers
// peerVersions, a connection's default) agree on.
class Tap {
  public:
    Kel::NboAttrLog::Wire::Versions peerVersions;

    void feed(std::uint8_t const* p, std::size_t n) {
        std::memcpy(in_->space(n), p, n);
        in_->filled(n);
        while (in_->nextRecordIs()) {
            Kel::NboAttrLog::Record const& r = in_->record();
            if (r.framework && r.kind == Kel::NboAttrLog::Wire::Kind::hello) {
                Sent hello;
                hello.framework = true;
                hello.kind = r.kind;
                hello.payload = Payload(bytesOf(*in_));
                auto const head = Kel::NboAttrLog::readHelloHead(*in_);
                auto const body = Kel::NboAttrLog::readHelloBody(*in_);
                std::uint32_t const v = Kel::NboAttrLog::Wire::commonVersion(
                    Kel::NboAttrLog::offeredVersions(head, body), peerVersions);
                in_->recordDone();
                if (v) in_->versionIs(v);
                sent.push_back(std::move(hello));
                continue;
            }
            Sent s;
            s.framework = r.framework;
            s.kind = r.kind;
            s.h = r.header;
            if (s.isOrphan()) {
                // The type first: later records may refer to it by number.
                if (in_->sectionIs(1)) s.typeName = in_->nextTypeId().name.str();
                if (in_->sectionIs(4)) s.orphanId = in_->nextEntityId();
                if (in_->sectionIs(3)) s.payload = Payload(bytesOf(*in_));
            } else {
                s.payload = Payload(bytesOf(*in_));
            }
            in_->recordDone();
            sent.push_back(std::move(s));
        }
    }

    std::vector<Sent> sent;

    // Decodes what follows in version v (a stream without a hello).
    void versionIs(std::uint32_t v) { in_->versionIs(v); }

  private:
    Ptr<In> in_ = In::inNew();
};

// The source end a, the replica end b. deliver() hands what a wrote to b
// (b's demuxer applies it) and deliverBack() the other way; a refused record
// is kept in refused and the next one goes on, as a connection does.
struct Link {
    Link() = default;
    explicit Link(Kel::NboAttrLog::Limits const& limits) : a(limits), b(limits) {}
    LogEnd a, b;
    Tap tap;     // a's records
    Tap backTap; // b's records
    std::vector<std::string> refused;

    // Both ends, and the taps, speak version v from the start.
    void versionIs(std::uint32_t v) {
        for (LogEnd* e : {&a, &b}) {
            e->out->versionIs(v);
            e->in->versionIs(v);
        }
        tap.versionIs(v);
        backTap.versionIs(v);
    }

    void deliver() { move(a, b, tap); }
    void deliverBack() { move(b, a, backTap); }

    // The message records a wrote for entity id since the tap's position from.
    std::vector<Sent> sentFor(EntityId id, std::size_t from = 0) const {
        std::vector<Sent> r;
        for (std::size_t i = from; i < tap.sent.size(); ++i) {
            if (!tap.sent[i].framework && tap.sent[i].h.entityId == id) r.push_back(tap.sent[i]);
        }
        return r;
    }

  private:
    void move(LogEnd& from, LogEnd& to, Tap& t) {
        std::size_t n = from.out->committed();
        if (n == 0) return;
        std::vector<std::uint8_t> bytes(from.out->data(), from.out->data() + n);
        from.out->consumed(n);
        t.feed(bytes.data(), n);
        std::memcpy(to.in->space(n), bytes.data(), n);
        to.in->filled(n);
        while (to.in->nextRecordIs()) {
            try {
                to.d->handleRecord(*to.in);
            } catch (Kel::Exception const& e) {
                refused.push_back(e.what());
            }
            to.in->recordDone();
        }
    }
};

} // namespace AttrLogTest
