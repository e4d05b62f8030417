// Kel/WireRecords: every kind of record, written by its writer, reads back
// through its reader in both versions of the format; a record cut short is
// refused, and so are bytes after the value where the record's form ends
// with it. The bytes themselves are
// docs/wire-format.md's (NboAttrLogTest, qor/WireRecordsTest).
#include <Kel/AttrLogValue>
#include <Kel/Entity>
#include <Kel/NboAttrLog>
#include <Kel/NboAttrLogFlow>
#include <Kel/StreamAdapter>
#include <Kel/WireRecords>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Kel::AttributeId;
using Kel::EntityId;
using Kel::Name;
using Kel::Ptr;
using Kel::String8;
using namespace Kel::NboAttrLog;
using Bytes = std::vector<std::uint8_t>;

// What a reader does with the bytes after the record's last field.
enum class Tail {
    refused, // the record ends with its value (message records, the marker)
    ignored, // framework records (a later revision may add fields), and
             // what follows an announcement's sections, which are found by
             // their numbers
};

struct Case {
    std::string name;
    std::function<void(Out&)> write;
    // What was read, as text; raises for a record it refuses.
    std::function<std::string(In&)> read;
    std::string expected;
    Tail tail;
    // Bytes at the payload's end that the record may leave out, each cut
    // among them a valid record (the hello's asks, highest version, offers).
    std::size_t optional = 0;
};

void PrintTo(Case const& c, std::ostream* os) { *os << c.name; }

std::string text(EntityId id) { return idText(id).str(); }

// The header as the reader saw it.
std::string headerText(Record const& r) {
    if (r.framework) return "kind " + std::to_string(static_cast<unsigned>(r.kind));
    MsgHeader const& h = r.header;
    return "e " + text(h.entityId) + " a " + std::to_string(h.attrId) + " lf " +
           std::to_string(h.lengthFlag) + " pl " + std::to_string(h.payloadLength) + " aux " +
           std::to_string(h.auxAttrId);
}

// A member record's constructor argument (a reference's id) and its
// writer, as a member type's table would put it.
void putArg(Out& o) { o << 0x0102ull; }

std::vector<Case> cases() {
    return {
        {"hello",
         [](Out& o) { o.helloIs(Wire::Role::acceptor, 0x1234, "server", 0, Wire::Versions{1, 2}); },
         [](In& in) {
             HelloHead const h = readHelloHead(in);
             HelloBody const b = readHelloBody(in);
             Wire::Versions const v = offeredVersions(h, b);
             return std::to_string(h.magicOk) + " v" + std::to_string(v.lowest) + " to " +
                    std::to_string(v.highest) + " role " +
                    std::to_string(static_cast<unsigned>(b.role)) + " space " +
                    std::to_string(b.idSpace) + " " + b.name.str() + " asks " +
                    std::to_string(b.asks);
         },
         // The asks (0) and the highest version may both be left out.
         "kind 1: 1 v1 to 2 role 2 space 4660 server asks 0", Tail::ignored, 2},
        {"helloAsking",
         [](Out& o) {
             o.helloIs(Wire::Role::initiator, 7, "m",
                       Wire::Ask::ownStatistics | Wire::Ask::allStatistics);
         },
         [](In& in) {
             readHelloHead(in);
             HelloBody const b = readHelloBody(in);
             return std::to_string(static_cast<unsigned>(b.role)) + " asks " +
                    std::to_string(b.asks);
         },
         "kind 1: 1 asks 3", Tail::ignored, 1},
        // The offers follow the asks and the highest version, which are
        // then written even when they say nothing new; an older reader
        // stops before the offers and sees none.
        {"helloOffering",
         [](Out& o) {
             o.helloIs(Wire::Role::initiator, 7, "m", 0, Wire::Versions{1, 2},
                       Wire::Offer::sharedMemory);
         },
         [](In& in) {
             HelloHead const h = readHelloHead(in);
             HelloBody const b = readHelloBody(in);
             Wire::Versions const v = offeredVersions(h, b);
             return "asks " + std::to_string(b.asks) + " v" + std::to_string(v.lowest) + " to " +
                    std::to_string(v.highest) + " offers " + std::to_string(b.offers);
         },
         "kind 1: asks 0 v1 to 2 offers 1", Tail::ignored, 3},
        {"helloOfferingOneVersion",
         [](Out& o) {
             o.helloIs(Wire::Role::initiator, 7, "m", 0, Wire::Versions{2, 2},
                       Wire::Offer::sharedMemory);
         },
         [](In& in) {
             HelloHead const h = readHelloHead(in);
             HelloBody const b = readHelloBody(in);
             Wire::Versions const v = offeredVersions(h, b);
             return "v" + std::to_string(v.lowest) + " to " + std::to_string(v.highest) +
                    " offers " + std::to_string(b.offers);
         },
         "kind 1: v2 to 2 offers 1", Tail::ignored, 3},
        {"refusal", [](Out& o) { o.refusalIs("not today"); },
         [](In& in) { return readRefusal(in).str(); }, "kind 2: not today", Tail::ignored},
        {"heartbeat", [](Out& o) { o.heartbeatIs(); }, [](In&) { return std::string("-"); },
         "kind 3: -", Tail::ignored},
        {"barrier", [](Out& o) { o.barrierIs(300); },
         [](In& in) { return std::to_string(readBarrierSeq(in)); }, "kind 4: 300", Tail::ignored},
        {"barrierAck", [](Out& o) { o.barrierAckIs(5); },
         [](In& in) { return std::to_string(readBarrierSeq(in)); }, "kind 5: 5", Tail::ignored},
        {"error", [](Out& o) { o.errorIs(EntityId(3, 4), -258, "bad"); },
         [](In& in) {
             ErrorRecord const e = readError(in);
             return text(e.entity) + " " + std::to_string(e.attr) + " " + e.text.str();
         },
         "kind 6: 4:3 -258 bad", Tail::ignored},
        {"transaction", [](Out& o) { o.transactionMarkerIs(EntityId(9, 0), 258, 2, 0); },
         [](In& in) {
             TransactionMarker const m = readTransactionMarker(in);
             return text(m.entity) + " " + std::to_string(m.attr) + " type " +
                    std::to_string(m.type) + " n " + std::to_string(m.n);
         },
         "kind 7: 0:9 258 type 2 n 0", Tail::refused},
        {"replayBegin", [](Out& o) { o.replayBeginIs(12, 4096); },
         [](In& in) {
             ReplayBegin const r = readReplayBegin(in);
             return std::to_string(r.entities) + " " + std::to_string(r.bytes);
         },
         "kind 8: 12 4096", Tail::ignored},
        {"announcement",
         [](Out& o) { writeOrphan(o, "Kel::Dir", Name("chip0"), &putArg, EntityId(5, 0)); },
         [](In& in) {
             // In the demuxer's order: the type, the id, then the arguments.
             std::string s = readOrphanType(in).name.str();
             s += " " + text(readOrphanId(in));
             enterOrphanArgs(in);
             s += " " + in.nextString().str();
             s += " " + std::to_string(in.nextU64());
             in.expectEnd();
             return s;
         },
         "e 0:1 a 136 lf 1 pl 0 aux 0: Kel::Dir 0:5 chip0 258", Tail::ignored},
        {"syncMode", [](Out& o) { writeSyncMode(o, EntityId(5, 0), 1); },
         [](In& in) { return std::to_string(readSyncMode(in)); },
         "e 0:5 a 135 lf 0 pl 4 aux 0: 1", Tail::refused},
        {"member",
         [](Out& o) {
             writeMember(o, EntityId(9, 0), 258, Name("chip0"), &putArg, EntityId(11, 0));
         },
         [](In& in) {
             std::string s = readMemberKey(in).string().str();
             s += " " + std::to_string(in.nextU64());
             s += " " + text(peekMemberId(in));
             s += " " + text(readMemberId(in).id);
             return s;
         },
         "e 0:9 a 258 lf 1 pl 0 aux 151: chip0 258 0:b 0:b", Tail::refused},
        {"reference",
         [](Out& o) { writeReference(o, EntityId(13, 0), 258, EntityId(9, 0).value()); },
         [](In& in) {
             Ptr<Kel::Dir> d = readReference<Kel::Dir>(in);
             return d ? d->name().string().str() : std::string("null");
         },
         "e 0:d a 258 lf 1 pl 0 aux 0: target", Tail::refused},
        {"removal", [](Out& o) { writeRemoval(o, EntityId(9, 0), 258, Name("chip0")); },
         [](In& in) { return readRemoval(in).string().str(); },
         "e 0:9 a -258 lf 1 pl 0 aux 0: chip0", Tail::refused},
        // This version writes no envelope (others do): the bytes by hand, a
        // member record of 258 with an argument this version does not know.
        {"envelope",
         [](Out& o) {
             MsgHeader h;
             h.entityId = EntityId(9, 0);
             h.attrId = Wire::envelopeAttrId;
             h.lengthFlag = 1;
             o.nextHeaderIs(h);
             // 12 bytes of envelope, the arguments end at 34; candidates
             // 300 (unknown) and 258, whose u32 follows.
             o << tokenOpen << std::uint16_t{12} << std::uint16_t{34} << 300 << 258 << 0u
               << String8("chip0") << 0x0102ull << 77u << EntityId(11, 0) << tokenClose;
         },
         [](In& in) {
             Envelope const e = readEnvelope(in, Wire::envelopeAttrId,
                                             [](int c) { return c == 258 || c == -258; });
             std::string s = std::to_string(e.id) + " " + std::to_string(e.argsEnd);
             s += " " + readMemberKey(in).string().str();
             s += " " + std::to_string(in.nextU64());
             skipToArgsEnd(in, e.argsEnd);
             s += " " + text(peekMemberId(in));
             return s;
         },
         "e 0:9 a 144 lf 1 pl 0 aux 0: 258 34 chip0 258 0:b", Tail::refused},
        {"attributeValue",
         [](Out& o) {
             MsgHeader h;
             h.entityId = EntityId(5, 0);
             h.attrId = 262;
             h.payloadLength = Kel::AttrLogValue<unsigned>::payloadLength;
             o.scalarRecordIs(h, 4096u);
         },
         [](In& in) {
             unsigned const v = Kel::AttrLogValue<unsigned>::take(in);
             in.expectEnd();
             return std::to_string(v);
         },
         "e 0:5 a 262 lf 0 pl 4 aux 0: 4096", Tail::refused},
    };
}

// A case in one version of the format.
using Param = std::tuple<Case, std::uint32_t>;

Bytes written(Case const& c, std::uint32_t version) {
    Ptr<Out> out = Out::outNew();
    out->versionIs(version);
    c.write(*out);
    return Bytes(out->data(), out->data() + out->committed());
}

// Where record's payload lies: its first byte and one past its last.
std::pair<std::size_t, std::size_t> payloadSpan(Bytes const& record, std::uint32_t version) {
    Ptr<In> in = In::inNew();
    in->versionIs(version);
    std::memcpy(in->space(record.size()), record.data(), record.size());
    in->filled(record.size());
    EXPECT_TRUE(in->nextRecordIs());
    return {in->record().begin, in->record().end};
}

Bytes payloadOf(Bytes const& record, std::uint32_t version) {
    auto const [begin, end] = payloadSpan(record, version);
    return Bytes(record.begin() + static_cast<std::ptrdiff_t>(begin),
                 record.begin() + static_cast<std::ptrdiff_t>(end));
}

// The record with its payload replaced: the same header, a new length
// (one varint byte for every record here: under 128).
Bytes withPayload(Bytes const& record, Bytes const& payload, std::uint32_t version) {
    std::size_t const begin = payloadSpan(record, version).first;
    Bytes out;
    out.reserve(begin + payload.size());
    out.push_back(static_cast<std::uint8_t>(begin - 1 + payload.size()));
    out.insert(out.end(), record.begin() + 1, record.begin() + static_cast<std::ptrdiff_t>(begin));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A reader's connection: a demuxer that knows one entity, so that a
// reference resolves.
class WireRecords : public ::testing::TestWithParam<Param> {
protected:
    WireRecords() {
        Kel::NotifieeBitSet const bits(Kel::NotifieeBitSet::notificationsOn);
        adapter_ = target_->kelNboAttrLogSaIs(bits, 0, out_, nullptr);
        demuxer_->reactorIs(EntityId(9, 0), adapter_);
    }
    ~WireRecords() override { demuxer_->clear(); }

    Case const& kind() const { return std::get<0>(GetParam()); }
    std::uint32_t version() const { return std::get<1>(GetParam()); }

    // The text of what the case's reader read from record (header first).
    std::string read(Bytes const& record) {
        in_->reset();
        in_->versionIs(version());
        std::memcpy(in_->space(record.size()), record.data(), record.size());
        in_->filled(record.size());
        if (!in_->nextRecordIs()) return "incomplete";
        std::string s = headerText(in_->record()) + ": " + kind().read(*in_);
        in_->recordDone();
        return s;
    }

    Ptr<Out> out_ = Out::outNew();
    Ptr<In> in_ = In::inNew();
    Ptr<Demuxer> demuxer_ = Demuxer::demuxerNew(out_, in_);
    Ptr<Kel::Dir> target_ = Kel::Dir::dirNew("target");
    Ptr<Kel::StreamAdapter> adapter_;
};

TEST_P(WireRecords, ReadsBackWhatItsWriterWrote) {
    EXPECT_EQ(read(written(kind(), version())), kind().expected);
}

TEST_P(WireRecords, ARecordCutShortIsRefused) {
    Bytes const record = written(kind(), version());
    Bytes const payload = payloadOf(record, version());
    for (std::size_t n = 0; n < payload.size(); ++n) {
        if (n >= payload.size() - kind().optional) continue; // a record without the fields
        SCOPED_TRACE("payload cut to " + std::to_string(n) + " of " +
                     std::to_string(payload.size()) + " bytes");
        auto const end = payload.begin() + static_cast<std::ptrdiff_t>(n);
        Bytes const cut = withPayload(record, Bytes(payload.begin(), end), version());
        EXPECT_THROW(read(cut), Kel::Exception);
    }
}

TEST_P(WireRecords, BytesAfterTheValueAreRefusedWhereTheRecordEndsWithIt) {
    Bytes const record = written(kind(), version());
    Bytes payload = payloadOf(record, version());
    payload.push_back(0);
    Bytes const longer = withPayload(record, payload, version());
    if (kind().tail == Tail::refused) {
        try {
            read(longer);
            ADD_FAILURE() << "the byte after the value was taken";
        } catch (Kel::RangeException const& e) {
            EXPECT_STREQ(e.what(), "1 bytes left after the value");
        }
    } else {
        EXPECT_EQ(read(longer), kind().expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, WireRecords,
                         ::testing::Combine(::testing::ValuesIn(cases()), ::testing::Values(1u, 2u)),
                         [](auto const& info) {
                             return std::get<0>(info.param).name + "_v" +
                                    std::to_string(std::get<1>(info.param));
                         });

// The hello is read in the order the connection decides in: a peer of
// another format is refused on its magic, whatever follows it; an unknown
// role only once every field has been read.
TEST(WireRecordsHello, IsReadInTheStagesTheConnectionDecidesIn) {
    auto hello = [](Bytes const& payload) {
        Bytes b{static_cast<std::uint8_t>(1 + payload.size()),
                static_cast<std::uint8_t>(Wire::framework |
                                          static_cast<std::uint8_t>(Wire::Kind::hello))};
        b.insert(b.end(), payload.begin(), payload.end());
        Ptr<In> in = In::inNew();
        std::memcpy(in->space(b.size()), b.data(), b.size());
        in->filled(b.size());
        EXPECT_TRUE(in->nextRecordIs());
        return in;
    };
    Ptr<In> http = hello({'H', 'T', 'T', 'P'});
    HelloHead const h = readHelloHead(*http);
    EXPECT_FALSE(h.magicOk);
    EXPECT_EQ(h.version, 0u) << "read past another format's magic";

    auto bodyError = [](In& in) {
        try {
            readHelloHead(in);
            readHelloBody(in);
        } catch (Kel::RangeException const& e) {
            return std::string(e.what());
        }
        return std::string("read");
    };
    Ptr<In> role3 = hello({'K', 'e', 'l', 'A', 1, 3, 9, 1, 'x'});
    EXPECT_EQ(bodyError(*role3), "role 3");
    Ptr<In> role3Cut = hello({'K', 'e', 'l', 'A', 1, 3, 9, 2, 'x'});
    EXPECT_EQ(bodyError(*role3Cut), "record too short: string needs 2 bytes, 1 left");
}

} // namespace
