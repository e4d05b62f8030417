// Kel/NboAttrLog: the records of the attribute log, byte for byte as
// docs/wire-format.md gives them, their bounds and their faults.
//
// The steady paths of Out and In are shown to allocate nothing by counting
// calls of malloc, which every operator new of the program ends in (the
// library's, and any test file's replacement). This file interposes malloc
// on glibc, outside sanitizer builds, and counts only inside
// allocationsDuring(); elsewhere the allocation test is skipped.
#include "WireFormatPage.h"

#include <Kel/NboAttrLog>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

// Sanitizers bring their own malloc (clang says so through __has_feature).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NBO_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// __has_feature is used in an #if nested under its own defined() test. A compiler without it could
// not parse the call, even behind an && in the same condition.
#define NBO_TEST_SANITIZED 1
#endif
#endif
#if defined(__GLIBC__) && !defined(NBO_TEST_SANITIZED)
// One switch for both halves: the replacement of malloc below and the counting branch of
// allocationsDuring().
#define NBO_TEST_COUNTS_MALLOC 1
namespace {
// Plain globals, not thread_local: malloc runs before thread storage exists.
bool mallocCounting = false;
// A plain increment without any locking, so a count is exact as long as one thread allocates while
// counting is on.
long mallocCalls = 0;
} // namespace
// The allocator of glibc under its internal name. Calling malloc from the replacement would call
// the replacement again.
extern "C" void* __libc_malloc(std::size_t n);
// A malloc defined by the program takes the place of the one in glibc, for shared libraries too.
// The memory still comes from glibc, so free() needs no counterpart here. calloc() and realloc()
// are not replaced.
extern "C" void* malloc(std::size_t n) noexcept {
    // Must not allocate anything itself, or it would end in a recursion.
    if (mallocCounting) ++mallocCalls;
    return __libc_malloc(n);
}
#else
#define NBO_TEST_COUNTS_MALLOC 0
#endif

namespace {

using Kel::EntityId;
using Kel::Ptr;
using Kel::String8;
using namespace Kel::NboAttrLog;
using Bytes = std::vector<std::uint8_t>;

// Calls of malloc while f runs; -1 where they cannot be counted.
template <class F>
long allocationsDuring(F&& f) {
#if NBO_TEST_COUNTS_MALLOC
    mallocCalls = 0;
    mallocCounting = true;
    f();
    mallocCounting = false;
    return mallocCalls;
#else
    // f still runs where nothing is counted, so the work and its effects are the same. The -1 lets
    // a caller tell this from a count of 0.
    f();
    return -1;
#endif
}

// C++ allows a compiler to leave out a new and delete pair whose result has no other use.
// AllocationCounter stores its pointer here to give the pair a use outside the lambda.
std::vector<int>* allocationSink = nullptr;

// The order of the arguments puts what most tests vary first. lengthFlag may be 0 or 1; a 2 is
// refused by nextHeaderIs(), as WriterMisuseRefused shows.
MsgHeader header(EntityId id, Kel::AttributeId attr, std::uint32_t payloadLength = 0,
                 std::uint8_t lengthFlag = 0, std::uint32_t aux = 0, std::uint8_t extra = 0) {
    MsgHeader h;
    h.entityId = id;
    h.attrId = attr;
    h.payloadLength = payloadLength;
    h.lengthFlag = lengthFlag;
    h.auxAttrId = aux;
    h.extraFlag = extra;
    return h;
}

// A copy, so it stays valid after consumed() or further writing. The bytes of a record still open
// are not part of it.
Bytes committedBytes(Out const& out) { return Bytes(out.data(), out.data() + out.committed()); }

// Appends bytes to what in has received.
void feed(In& in, std::uint8_t const* p, std::size_t n) {
    // space() makes room and filled() says how much of it was used. Between records space() may
    // move the bytes held, so pointers into in must not be kept across this call.
    std::uint8_t* to = in.space(n);
    // An empty vector may give a null pointer, which memcpy does not allow even for a length of 0.
    if (n) std::memcpy(to, p, n);
    in.filled(n);
}
void feed(In& in, Bytes const& b) { feed(in, b.data(), b.size()); }

// Moves everything out has committed to in.
void transfer(Out& out, In& in) {
    // Taken once, since consumed() must release exactly what was copied. The copy comes first
    // because the bytes belong to out until then.
    std::size_t n = out.committed();
    feed(in, out.data(), n);
    out.consumed(n);
}

using WireFormatPage::hex;

// What one record looked like to the reader.
struct Seen {
    // A record in full as values. The reader's own record changes with the next nextRecordIs(), so
    // tests that compare streams need copies.
    bool framework;
    Wire::Kind kind;
    MsgHeader header;
    bool usualTokens;
    Bytes payload;
    friend bool operator==(Seen const& a, Seen const& b) {
        return a.framework == b.framework && a.kind == b.kind && a.header == b.header &&
               a.usualTokens == b.usualTokens && a.payload == b.payload;
    }
};

Seen seen(In& in) {
    Record const& r = in.record();
    // begin and end are positions in the reader's buffer, and at() turns a position into a
    // pointer. This has to run while the record is current.
    return {r.framework, r.kind, r.header, r.usualTokens,
            Bytes(in.at(r.begin), in.at(r.begin) + (r.end - r.begin))};
}

// Every record in has complete now.
std::vector<Seen> drain(In& in) {
    // Stops at a record that is still incomplete. Its bytes stay buffered and are picked up by a
    // later call, once the rest has been fed.
    std::vector<Seen> v;
    while (in.nextRecordIs()) v.push_back(seen(in));
    return v;
}

template <class E, class F>
std::string messageOf(F&& f) {
    // The text of the expected exception, or of one derived from it. Any other std::exception
    // comes back with a prefix, so a comparison of texts fails and still shows what was thrown.
    try {
        f();
    } catch (E const& e) {
        return e.what();
    } catch (std::exception const& e) {
        return std::string("wrong exception: ") + e.what();
    }
    // This text and the prefix above both contain the word "exception". WriterMisuseRefused
    // searches for it to recognise that the expected type was not thrown.
    return "no exception";
}

// --- values ----------------------------------------------------------------------

// The bytes of a dump of docs/wire-format.md, or nothing if the file is not
// where the source tree has it.
std::optional<Bytes> docDump(std::string const& name) {
    // Nothing means there is no page to read. An empty dump means the page is there but the name
    // is not complete in it, which is a failure.
    std::optional<Bytes> b = WireFormatPage::dump(name);
    if (b && b->empty()) ADD_FAILURE() << "no complete dump " << name << " in " << WireFormatPage::path();
    return b;
}

// Each of the bytes against the page's dump of its name.
struct Dump {
    // bytes is a reference, so the vector it names has to outlive the call the list is passed to.
    char const* name;
    Bytes const& bytes;
};
void expectThePagesDumps(std::initializer_list<Dump> dumps) {
    for (Dump const& d : dumps) {
        if (auto doc = docDump(d.name)) {
            EXPECT_EQ(hex(*doc), hex(d.bytes)) << "docs/wire-format.md, dump " << d.name;
        } else {
            std::cout << "docs/wire-format.md not found: the dumps were checked against the test only\n";
            // A missing page is missing for the remaining dumps too, so one notice is enough. It
            // is printed rather than counted as a failure.
            break;
        }
    }
}



// Writes a table of values twice, one value per record and then the whole table in a single
// record, and reads both back in order. The second form shows that values need no separators: a
// read of the wrong length would shift everything after it.
TEST(NboAttrLog, ValueRoundTrips) {
    // Built from bits, so that the payload of the NaN is known and can be checked.
    double const nan = std::bit_cast<double>(std::uint64_t{0x7ff8000000000123});
    double const negNan = std::bit_cast<double>(std::uint64_t{0xfff0000000000001}); // signalling
    struct Case {
        char const* what;
        std::function<void(Out&)> write;
        std::function<void(In&)> check;
    };
    auto dbl = [](double v) {
        return Case{"double", [v](Out& o) { o << v; },
                    [v](In& i) {
                        // Compares bits, not values: a NaN is unequal to itself, and -0.0 equals
                        // 0.0, so == would reject the one and miss a lost sign in the other.
                        EXPECT_EQ(std::bit_cast<std::uint64_t>(i.nextSeconds()),
                                  std::bit_cast<std::uint64_t>(v))
                            << v;
                    }};
    };
    auto str = [](std::string s) {
        // The text is carried with its length and not as a C string, which matters for the case
        // with a zero byte in the middle.
        return Case{"string", [s](Out& o) { o << String8(s); },
                    [s](In& i) { EXPECT_EQ(i.nextString().str(), s); }};
    };
    auto eid = [](EntityId v) {
        return Case{"EntityId", [v](Out& o) { o << v; },
                    [v](In& i) { EXPECT_EQ(i.nextEntityId(), v); }};
    };
    Case const cases[] = {
        {"bool false", [](Out& o) { o << false; }, [](In& i) { EXPECT_FALSE(i.nextbool()); }},
        {"bool true", [](Out& o) { o << true; }, [](In& i) { EXPECT_TRUE(i.nextbool()); }},
        {"u8 0", [](Out& o) { o << std::uint8_t{0}; }, [](In& i) { EXPECT_EQ(i.nextU8(), 0); }},
        {"u8 max", [](Out& o) { o << std::uint8_t{255}; },
         [](In& i) { EXPECT_EQ(i.nextU8(), 255); }},
        {"u16 0", [](Out& o) { o << std::uint16_t{0}; }, [](In& i) { EXPECT_EQ(i.nextU16(), 0); }},
        {"u16 max", [](Out& o) { o << std::uint16_t{65535}; },
         [](In& i) { EXPECT_EQ(i.nextU16(), 65535); }},
        {"u32 0", [](Out& o) { o << 0u; }, [](In& i) { EXPECT_EQ(i.nextU32(), 0u); }},
        {"u32 max", [](Out& o) { o << 0xffffffffu; },
         [](In& i) { EXPECT_EQ(i.nextU32(), 0xffffffffu); }},
        {"int 0", [](Out& o) { o << 0; }, [](In& i) { EXPECT_EQ(i.nextint(), 0); }},
        {"int -1", [](Out& o) { o << -1; }, [](In& i) { EXPECT_EQ(i.nextint(), -1); }},
        {"int min", [](Out& o) { o << std::numeric_limits<int>::min(); },
         [](In& i) { EXPECT_EQ(i.nextint(), std::numeric_limits<int>::min()); }},
        {"int max", [](Out& o) { o << std::numeric_limits<int>::max(); },
         [](In& i) { EXPECT_EQ(i.nextint(), std::numeric_limits<int>::max()); }},
        {"u64 0", [](Out& o) { o << 0ull; }, [](In& i) { EXPECT_EQ(i.nextU64(), 0u); }},
        {"u64 max", [](Out& o) { o << ~0ull; }, [](In& i) { EXPECT_EQ(i.nextU64(), ~0ull); }},
        dbl(0.0),
        dbl(-0.0),
        dbl(1.5),
        dbl(nan),
        dbl(negNan),
        dbl(std::numeric_limits<double>::infinity()),
        dbl(-std::numeric_limits<double>::infinity()),
        dbl(std::numeric_limits<double>::max()),
        dbl(std::numeric_limits<double>::denorm_min()),
        eid(EntityId()),
        eid(EntityId(5, 7)),
        eid(EntityId(0xffffffffu, 0xffffffffu)),
        str(""),
        str("a"),
        str(std::string("a\0b", 3)),
        str(std::string(300, 'x')),
        str(std::string(Limits().maxString, 'y')),
        {"type", [](Out& o) { o << TypeId(String8("Hardware::Qor::QorConfig")); },
         [](In& i) { EXPECT_EQ(i.nextTypeId().name, "Hardware::Qor::QorConfig"); }},
    };
    // Each value alone in a record, and all of them in one record.
    Ptr<Out> out = Out::outNew();
    Ptr<In> in = In::inNew();
    for (auto const& c : cases) {
        out->nextHeaderIs(header(EntityId(9, 0), 300));
        *out << tokenOpen;
        c.write(*out);
        *out << tokenClose;
    }
    out->nextHeaderIs(header(EntityId(9, 0), 301));
    *out << tokenOpen;
    // The type in the table was already defined by its own record, so here it goes out as a
    // reference by number. The type table lasts across records.
    for (auto const& c : cases) c.write(*out);
    *out << tokenClose;
    transfer(*out, *in);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(in->nextRecordIs());
        c.check(*in);
        // The reader must have used up exactly what the writer wrote, not merely got the right
        // value.
        EXPECT_NO_THROW(in->expectEnd());
    }
    ASSERT_TRUE(in->nextRecordIs());
    EXPECT_EQ(in->record().header.attrId, 301);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        c.check(*in);
    }
    EXPECT_NO_THROW(in->expectEnd());
    EXPECT_FALSE(in->nextRecordIs());
    // Both ends count records and bytes on their own. After a complete transfer the counts have to
    // agree, and nothing may be left in the buffer.
    EXPECT_EQ(in->records(), out->records());
    EXPECT_EQ(in->bytesTotal(), out->bytesTotal());
    EXPECT_EQ(in->bytesBuffered(), 0u);
}

TEST(NboAttrLog, ValueEncodingsMatchTheDocs) {
    struct Case {
        char const* what;
        std::function<void(Out&)> write;
        // The payload in hex, or null for the long string, which is checked by parts.
        char const* bytes;
    };
    // EntityId(5, 7) goes out as one u64 with 7 in the high word. For the type, 01 01 54 is a
    // definition (code 1, length 1, the letter T) and the 00 after it refers to that number 0.
    Case const cases[] = {
        {"u32 4096", [](Out& o) { o << 4096u; }, "00 00 10 00"},
        {"int -2", [](Out& o) { o << -2; }, "ff ff ff fe"},
        {"u16", [](Out& o) { o << std::uint16_t{0x1234}; }, "12 34"},
        {"u64", [](Out& o) { o << 0x0102030405060708ull; }, "01 02 03 04 05 06 07 08"},
        {"double 1.0", [](Out& o) { o << 1.0; }, "3f f0 00 00 00 00 00 00"},
        {"double -0.0", [](Out& o) { o << -0.0; }, "80 00 00 00 00 00 00 00"},
        {"bool", [](Out& o) { o << true << false; }, "01 00"},
        {"string ab", [](Out& o) { o << String8("ab"); }, "02 61 62"},
        {"string 128", [](Out& o) { o << String8(std::string(128, 'z')); }, nullptr},
        {"EntityId {5, 7}", [](Out& o) { o << EntityId(5, 7); }, "00 00 00 07 00 00 00 05"},
        {"type defined, then referenced",
         [](Out& o) { o << TypeId(String8("T")) << TypeId(String8("T")); }, "01 01 54 00"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Ptr<Out> out = Out::outNew();
        out->nextHeaderIs(header(EntityId(5, 0), 1));
        *out << tokenOpen;
        c.write(*out);
        *out << tokenClose;
        Bytes b = committedBytes(*out);
        // Length, flag 02, id difference 0a, attr 02, then the payload.
        ASSERT_GE(b.size(), 4u);
        // A set high bit in the first byte says that the record length goes on in a second one,
        // which makes the header 5 bytes instead of 4.
        Bytes payload(b.begin() + (b[0] & 0x80 ? 5 : 4), b.end());
        if (c.bytes) {
            EXPECT_EQ(hex(payload), c.bytes);
        } else {
            // A 128-byte string: a two-byte length varint 80 01, and a
            // record body past 127 bytes, so a two-byte record length.
            EXPECT_EQ(b[0], 0x80 | (133 & 0x7f));
            // The body is 133 bytes: 3 for flag, id and attribute, 2 for the string's length and
            // 128 of text. 133 has the low seven bits 05 and the rest 1, so the length is written
            // 85 01.
            EXPECT_EQ(b[1], 133 >> 7);
            EXPECT_EQ(hex(Bytes(b.begin() + 5, b.begin() + 7)), "80 01");
        }
    }
}

TEST(NboAttrLog, VarintsAndFrameworkRecords) {
    Ptr<Out> out = Out::outNew();
    out->heartbeatIs();
    out->barrierIs(5);
    // A framework record has a length, then 0x80 with its kind, then its fields. 01 83 is a body
    // of one byte and kind 3; 02 84 05 is kind 4 with the sequence number 5.
    EXPECT_EQ(hex(committedBytes(*out)), "01 83 02 84 05");

    // Chosen around the steps of the varint: 127 is the last value of one byte and 128 the first
    // of two, 16383 the last of two and 16384 the first of three. The largest value takes ten
    // bytes.
    std::uint64_t const seqs[] = {0, 1, 127, 128, 300, 16383, 16384, 1ull << 35, 1ull << 63,
                                  ~0ull};
    for (auto s : seqs) out->barrierAckIs(s);
    out->helloIs(Wire::Role::acceptor, 0x1234567800000000ull, "peer");
    out->refusalIs("not you");
    out->errorIs(EntityId(7, 3), -258, "bad value");
    out->transactionMarkerIs(EntityId(9, 0), 257, 2, 40);
    out->replayBeginIs(12, 3456);

    Ptr<In> in = In::inNew();
    transfer(*out, *in);
    // From here on the records are taken in the order they were written. Fields have no tags, so
    // each must be read with the reader that matches its writer.
    ASSERT_TRUE(in->nextRecordIs());
    EXPECT_TRUE(in->record().framework);
    EXPECT_EQ(in->record().kind, Wire::Kind::heartbeat);
    EXPECT_EQ(in->remaining(), 0u);
    ASSERT_TRUE(in->nextRecordIs());
    EXPECT_EQ(in->record().kind, Wire::Kind::barrier);
    EXPECT_EQ(in->nextVarint(), 5u);
    for (auto s : seqs) {
        ASSERT_TRUE(in->nextRecordIs());
        EXPECT_EQ(in->record().kind, Wire::Kind::barrierAck);
        EXPECT_EQ(in->nextVarint(), s);
        // Catches a varint that gives the right value but leaves bytes behind.
        EXPECT_NO_THROW(in->expectEnd());
    }
    ASSERT_TRUE(in->nextRecordIs());
    EXPECT_EQ(in->record().kind, Wire::Kind::hello);
    for (auto m : Wire::magic) EXPECT_EQ(in->nextU8(), m);
    EXPECT_EQ(in->nextVarint(), out->version()) << "the hello offers the version the log speaks";
    EXPECT_EQ(in->nextU8(), static_cast<std::uint8_t>(Wire::Role::acceptor));
    EXPECT_EQ(in->nextVarint(), 0x1234567800000000ull);
    EXPECT_EQ(in->nextString(), "peer");
    EXPECT_NO_THROW(in->expectEnd());
    ASSERT_TRUE(in->nextRecordIs());
    EXPECT_EQ(in->record().kind, Wire::Kind::refusal);
    EXPECT_EQ(in->nextString(), "not you");
    ASSERT_TRUE(in->nextRecordIs());
    EXPECT_EQ(in->record().kind, Wire::Kind::error);
    EXPECT_EQ(in->nextEntityId(), EntityId(7, 3));
    // The attribute id of an error record is signed and travels as a zig-zag varint, so the reader
    // has to undo that itself.
    EXPECT_EQ(unzigzag(in->nextVarint()), -258);
    EXPECT_EQ(in->nextString(), "bad value");
    ASSERT_TRUE(in->nextRecordIs());
    EXPECT_EQ(in->record().kind, Wire::Kind::transaction);
    EXPECT_EQ(in->nextEntityId(), EntityId(9, 0));
    EXPECT_EQ(unzigzag(in->nextVarint()), 257);
    EXPECT_EQ(in->nextVarint(), 2u);
    EXPECT_EQ(in->nextVarint(), 40u);
    ASSERT_TRUE(in->nextRecordIs());
    EXPECT_EQ(in->record().kind, Wire::Kind::replayBegin);
    EXPECT_EQ(in->nextVarint(), 12u);
    EXPECT_EQ(in->nextVarint(), 3456u);
    EXPECT_NO_THROW(in->expectEnd());
    EXPECT_FALSE(in->nextRecordIs());
    EXPECT_EQ(in->records(), out->records());
    EXPECT_EQ(in->bytesTotal(), out->bytesTotal());

    // The hello's bytes.
    Ptr<Out> h = Out::outNew();
    h->helloIs(Wire::Role::initiator, 300, "ab");
    // Length 12, kind 1 with the framework bit, four bytes of magic, version 1, the role, then 300
    // as ac 02 (0x2c with the high bit set, then 2), and the name with its length.
    EXPECT_EQ(hex(committedBytes(*h)), "0c 81 4b 65 6c 41 01 01 ac 02 02 61 62");
}

// The hello of an end that speaks two versions: the lowest in the version
// field, the highest after the asks (written as 0 to reach it).
TEST(NboAttrLog, HelloOfTwoVersionsIsThePagesDump) {
    Ptr<Out> out = Out::outNew();
    // The argument 0 is the asks field. With a range of 1 to 2 it is written out although it is 0,
    // because the highest version can only follow it.
    out->helloIs(Wire::Role::initiator, 300, "ab", 0, Wire::Versions{1, 2});
    Bytes const b = committedBytes(*out);
    EXPECT_EQ(hex(b), "0e 81 4b 65 6c 41 01 01 ac 02 02 61 62 00 02");
    expectThePagesDumps({{"hello-versions", b}});
    // One version: neither optional field.
    out->consumed(b.size());
    // A range of 2 to 2 puts 2 in the version field and adds nothing at the end, so the record is
    // as long as the one for version 1.
    out->helloIs(Wire::Role::initiator, 300, "ab", 0, Wire::Versions{2, 2});
    EXPECT_EQ(hex(committedBytes(*out)), "0c 81 4b 65 6c 41 02 01 ac 02 02 61 62");
    // A lowest version above the highest is refused with a text that names both.
    EXPECT_EQ(messageOf<Kel::RangeException>([&] {
                  out->helloIs(Wire::Role::initiator, 300, "ab", 0, Wire::Versions{2, 1});
              }),
              "versions 2 to 1 do not form a range");
}

TEST(NboAttrLog, ZigZag) {
    struct Case {
        std::int64_t v;
        std::uint64_t z;
    };
    // A value v of at least 0 becomes 2v and a negative one becomes -2v - 1, so small magnitudes
    // stay short either way: 262 gives 524 and -258 gives 515.
    Case const cases[] = {{0, 0},    {-1, 1},     {1, 2},       {-2, 3},
                          {262, 524}, {-258, 515}, {2147483647, 4294967294u},
                          {-2147483648ll, 4294967295u}};
    for (auto const& c : cases) {
        EXPECT_EQ(zigzag(c.v), c.z) << c.v;
        EXPECT_EQ(unzigzag(c.z), c.v) << c.v;
    }
}

// --- headers ---------------------------------------------------------------------

// Every header comes back as it was written, in both versions: in version 2
// also a payload length that the payload does not have (its field is
// written after all), an aux id other than a member's, the extra flag.
TEST(NboAttrLog, HeaderRoundTrips) {
  for (std::uint32_t version : {1u, 2u}) {
    SCOPED_TRACE("version " + std::to_string(version));
    // The payload written below is four bytes in every case, whatever payloadLength says. The
    // reader must report the stated number, be it 1, 5 or 0xffffffff, and not the size it sees.
    MsgHeader const cases[] = {
        header(EntityId(5, 0), 262, 4),
        header(EntityId(5, 0), 262, 4, 1),
        header(EntityId(7, 0), -258),
        header(EntityId(7, 0), -1, 0, 0, 151),
        header(EntityId(7, 0), -2, 0, 0, 0, 0x80),
        header(EntityId(0xffffffffu, 0xffffffffu), std::numeric_limits<std::int32_t>::min(),
               0xffffffffu, 1, 0xffffffffu, 0xff),
        header(EntityId(1, 0), std::numeric_limits<std::int32_t>::max()),
        header(EntityId(), 0),
        header(EntityId(3, 0x9abcdef0u), 135, 1, 0, 151, 2),
        header(EntityId(3, 0x9abcdef0u), 135, 4, 0, 151),
        header(EntityId(3, 0x9abcdef0u), 258, 0, 1, 151),
        header(EntityId(3, 0x9abcdef0u), 259, 0, 1, 152),
        header(EntityId(5, 0), 260, 5),
        header(EntityId(3, 0x9abcdef0u), 261, 4, 1),
        header(EntityId(5, 0), 262, 4, 0, 0, 7),
        header(EntityId(5, 0), std::numeric_limits<std::int32_t>::max(), 4),
        header(EntityId(7, 0), std::numeric_limits<std::int32_t>::min(), 4),
    };
    Ptr<Out> out = Out::outNew();
    // Has to come before the first message record; afterwards the version is fixed until reset().
    out->versionIs(version);
    for (auto const& h : cases) {
        out->nextHeaderIs(h);
        *out << tokenOpen << 42u << tokenClose;
    }
    Ptr<In> in = In::inNew();
    in->versionIs(version);
    transfer(*out, *in);
    for (auto const& h : cases) {
        ASSERT_TRUE(in->nextRecordIs());
        EXPECT_FALSE(in->record().framework);
        EXPECT_TRUE(in->record().usualTokens);
        // Compares the whole header, so a field left over from the record before would be noticed
        // as well as one that was lost.
        EXPECT_EQ(in->record().header, h) << h.attrId;
        EXPECT_EQ(in->nextU32(), 42u);
        EXPECT_NO_THROW(in->expectEnd());
    }
    EXPECT_FALSE(in->nextRecordIs());
  }
}

// Version 2 codes entity and attribute against the previous record and the
// other one (the last record of the entity before it): a stream to one
// attribute, one that alternates between entities, a replay's run of ids
// with gaps, ids far apart; every header as written, each record arriving
// in two pieces. Short records go through the inline parser, long ones
// (past a one-byte length) through the full one.
TEST(NboAttrLog, Version2HeadersAgainstTheirBases) {
    // a and b differ by 2 in the low word, as neighbouring ids of one process do. c has the low
    // word of a but another high word, so the difference between them is large.
    EntityId const a(0x11, 0x9abcdef1u), b(0x13, 0x9abcdef1u), c(0x11, 0x12345678u);
    std::vector<MsgHeader> hs;
    for (int i = 0; i < 3; ++i) hs.push_back(header(a, 262, 4));
    // b and a take turns while the attribute goes up by one every two records: 262 for both, then
    // 263, then 264.
    for (int i = 0; i < 6; ++i) hs.push_back(header(i % 2 ? a : b, 262 + i / 2, 4));
    // One entity, with attribute steps of one, of two and three, long jumps both ways and a change
    // of sign.
    for (Kel::AttributeId id : {6, 259, 260, 261, 262, 264, 267, 135, 136, -258, 258})
        hs.push_back(header(b, id, 4));
    hs.push_back(header(c, 262, 4));
    hs.push_back(header(a, 135, 4));
    hs.push_back(header(c, 136, 0, 1));
    hs.push_back(header(b, 258, 0, 1, 151));
    // A steady header after one with a length flag and an aux id: none of
    // them may be left over from it.
    hs.push_back(header(b, 258, 4));
    hs.push_back(header(c, 136, 0, 1));
    hs.push_back(header(c, 136, 4));
    hs.push_back(header(EntityId(), 1, 4));
    for (bool longRecords : {false, true}) {
        SCOPED_TRACE(longRecords ? "long records" : "short records");
        Ptr<Out> out = Out::outNew();
        out->versionIs(2);
        Ptr<In> in = In::inNew();
        in->versionIs(2);
        for (MsgHeader h : hs) {
            // 130 more bytes bring the body past 127, where the record length takes two bytes.
            std::size_t const padding = longRecords ? 130 : 0;
            // h is a copy, so the list stays as it is for the second round. A stated length is
            // raised with the padding to match the real payload; a 0 is left alone.
            if (h.payloadLength) h.payloadLength += static_cast<std::uint32_t>(padding);
            if (longRecords) {
                out->nextHeaderIs(h);
                *out << tokenOpen << 7u;
                for (std::size_t i = 0; i < padding; ++i) *out << std::uint8_t{0x5a};
                *out << tokenClose;
            } else {
                out->scalarRecordIs(h, 7u);
            }
            Bytes const r = committedBytes(*out);
            out->consumed(r.size());
            // Without its last byte the record must not be delivered. Nor may the attempt move the
            // bases on: the same header is parsed again next, and would then be decoded against
            // the wrong record.
            feed(*in, r.data(), r.size() - 1);
            EXPECT_FALSE(in->nextRecordIs());
            feed(*in, r.data() + r.size() - 1, 1);
            ASSERT_TRUE(in->nextRecordIs());
            EXPECT_EQ(in->record().header, h) << h.attrId;
            EXPECT_EQ(in->nextU32(), 7u);
            // After the u32 exactly the padding is left, so the header was taken at its true
            // length.
            EXPECT_EQ(in->remaining(), padding);
        }
    }
}

// The steady record after a framework record is a plain message record
// again: nothing of the framework record's shows in it.
TEST(NboAttrLog, Version2SteadyRecordAfterAFrameworkRecord) {
    EntityId const a(0x11, 0x9abcdef1u);
    Ptr<Out> out = Out::outNew();
    out->versionIs(2);
    Ptr<In> in = In::inNew();
    in->versionIs(2);
    // Two records alike: the first has to name entity and attribute, and the second can refer back
    // to it. The third, after the heartbeat, refers back across the framework record.
    for (unsigned v : {1u, 2u}) out->scalarRecordIs(header(a, 262, 4), v);
    out->heartbeatIs();
    out->scalarRecordIs(header(a, 262, 4), 3u);
    transfer(*out, *in);
    std::vector<Seen> const got = drain(*in);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(got[2].framework);
    // The kind expected is the default value. A reader that left the heartbeat's kind in place
    // would fail here.
    Seen const steady{false, {}, header(a, 262, 4), true, Bytes{0, 0, 0, 3}};
    EXPECT_EQ(got[3], steady);
}

// The bytes of version 2 for docs/wire-format.md's rngBytes changes, and
// the bytes per 32-bit change it gives.
TEST(NboAttrLog, Version2RngBytesDumpsMatchTheDocs) {
    Ptr<Out> out = Out::outNew();
    out->versionIs(2);
    // Writes one record and takes its bytes out. Out keeps its memory of the previous records, so
    // each result depends on the calls before it.
    auto record = [&](EntityId id) {
        out->scalarRecordIs(header(id, 262, 4), 4096u);
        Bytes b = committedBytes(*out);
        out->consumed(b.size());
        return b;
    };
    Bytes const first = record(EntityId(5, 0));
    Bytes const same = record(EntityId(5, 0));
    Bytes const next = record(EntityId(7, 0));
    Bytes const back = record(EntityId(5, 0));
    // Length 8, flag, id 5 as 0a, attribute 262 as 8c 04 (zig-zag 524), then the u32. The payload
    // length has no field of its own here.
    EXPECT_EQ(hex(first), "08 00 0a 8c 04 00 00 10 00");
    // Entity and attribute are those of the record before, so one flag byte stands for both, and 5
    // of the 6 bytes are flag and value.
    EXPECT_EQ(hex(same), "05 0d 00 00 10 00");
    // Another entity with the same attribute: the id goes out as a difference, +2 as 04, and the
    // attribute takes no byte.
    EXPECT_EQ(hex(next), "06 0c 04 00 00 10 00");
    // Back to the entity before last. The flag alone says so, hence a record as short as one that
    // repeats the previous entity.
    EXPECT_EQ(hex(back), "05 0e 00 00 10 00");
    expectThePagesDumps({{"v2-rngBytes-first", first}, {"v2-rngBytes-same", same},
                         {"v2-rngBytes-next", next}, {"v2-rngBytes-back", back}});
    Ptr<In> in = In::inNew();
    in->versionIs(2);
    // Fed in the order they were written. The three later ones make sense only after the ones
    // before them.
    for (Bytes const* b : {&first, &same, &next, &back}) feed(*in, *b);
    for (EntityId id : {EntityId(5, 0), EntityId(5, 0), EntityId(7, 0), EntityId(5, 0)}) {
        ASSERT_TRUE(in->nextRecordIs());
        EXPECT_EQ(in->record().header, header(id, 262, 4));
        EXPECT_EQ(in->nextU32(), 4096u);
    }
}

// A log's version is the connection's from its first message record on.
TEST(NboAttrLog, VersionChangesOnlyBeforeTheFirstMessageRecord) {
    Ptr<Out> out = Out::outNew();
    // A new log starts in version 1. A version outside the range this side speaks is refused by
    // number.
    EXPECT_EQ(out->version(), 1u);
    EXPECT_EQ(messageOf<Kel::RangeException>([&] { out->versionIs(3); }),
              "attribute log version 3 is not one this side speaks (1 to 2)");
    // A framework record does not settle the version, so the change to 2 after it still goes
    // through.
    out->heartbeatIs();
    out->versionIs(2);
    out->scalarRecordIs(header(EntityId(5, 0), 262, 4), 1u);
    EXPECT_EQ(messageOf<Kel::RangeException>([&] { out->versionIs(1); }),
              "the version of an Out can change only before its first message record");
    Ptr<In> in = In::inNew();
    // The reader is told the version; the two records in this stream do not say which one they are
    // in.
    in->versionIs(2);
    transfer(*out, *in);
    // The first record is the heartbeat and the second the message. With the latter the reader's
    // version is fixed, which the check below needs.
    ASSERT_TRUE(in->nextRecordIs());
    ASSERT_TRUE(in->nextRecordIs());
    EXPECT_EQ(messageOf<Kel::RangeException>([&] { in->versionIs(1); }),
              "the version of an In can change only before its first message record");
    out->reset();
    in->reset();
    EXPECT_EQ(out->version(), 1u) << "a new connection starts in version 1";
    EXPECT_EQ(in->version(), 1u);
}

// The one-step writer of the adapters against the long way, value type by
// value type, and where it has to take the long way itself.
TEST(NboAttrLog, ScalarRecordWritesWhatTheLongWayWrites) {
    EntityId const a(5, 0), b(7, 0x9abcdef1u), c(9, 0x9abcdef1u);
    struct Step {
        MsgHeader h;
        std::function<void(Out&)> oneStep;
        std::function<void(Out&)> longWay;
    };
    // The value is taken by auto, so both ways write exactly the type given: a bool stays a bool
    // and a uint16_t stays two bytes.
    auto step = [](MsgHeader h, auto v) {
        return Step{h, [h, v](Out& o) { o.scalarRecordIs(h, v); },
                    [h, v](Out& o) {
                        o.nextHeaderIs(h);
                        o << tokenOpen << v << tokenClose;
                    }};
    };
    Step const steps[] = {
        step(header(a, 262, 4), 4096u),
        step(header(a, 263, 4), 7u), // same entity
        step(header(b, 6, 1), true),
        step(header(c, 265, 4), -2),
        step(header(b, 266, 0, 1), 2.5),
        step(header(c, 267, 0, 1), 0x0102030405060708ull),
        step(header(a, 268, 8), EntityId(3, 4)),
        step(header(a, 269, 2), std::uint16_t{0xbeef}),
        step(header(a, 270, 1), std::uint8_t{0x7f}),
        step(header(c, 271, 4, 0, 151), 1u),    // aux: the long way
        step(header(c, 272, 4, 0, 0, 9), 2u),   // extra: the long way
        step(header(EntityId(~0u, ~0u), std::numeric_limits<std::int32_t>::min(), 0xffffffffu), 3u),
        step(header(Wire::orphanEntityId, 100000, 4), 4u),
    };
    Limits tight; // a body limit below the one-step writer's: it takes the long way
    // 30 is small enough to rule out the one-step path and still large enough for each of the
    // records above.
    tight.maxRecord = 30;
    for (Limits const& limits : {Limits(), tight}) {
        Ptr<Out> one = Out::outNew(limits);
        Ptr<Out> ref = Out::outNew(limits);
        // Both writers go through the steps without a reset, so their memory of the previous
        // entity has to develop alike too. A slip in one step would show in the ids of the next.
        for (Step const& s : steps) {
            SCOPED_TRACE(s.h.attrId);
            s.oneStep(*one);
            s.longWay(*ref);
            EXPECT_FALSE(one->inRecord());
            EXPECT_EQ(hex(committedBytes(*one)), hex(committedBytes(*ref)));
        }
        EXPECT_EQ(one->records(), ref->records());
        EXPECT_EQ(one->bytesTotal(), ref->bytesTotal());
    }

    // A record left open is abandoned, as by a header.
    Ptr<Out> out = Out::outNew();
    out->nextHeaderIs(header(b, 1, 4));
    *out << tokenOpen << 1u;
    // The record left open was for b. Reading a back below shows that nothing of it went out, and
    // that the id was not written as a difference from it.
    out->scalarRecordIs(header(a, 262, 4), 9u);
    Ptr<In> in = In::inNew();
    transfer(*out, *in);
    ASSERT_TRUE(in->nextRecordIs());
    EXPECT_EQ(in->record().header, header(a, 262, 4));
    EXPECT_EQ(in->nextU32(), 9u);
    EXPECT_FALSE(in->nextRecordIs());
    // An armed fault fires in it too, and the writer starts again.
    out->recordFaultAtIs(1);
    // Armed with 1, the fault hits the very next record. Nothing of that record stays, and writing
    // it again works because the fault has been used up.
    EXPECT_THROW(out->scalarRecordIs(header(b, 262, 4), 10u), Kel::AttrLogRecordException);
    EXPECT_EQ(out->committed(), 0u);
    out->scalarRecordIs(header(b, 262, 4), 10u);
    transfer(*out, *in);
    ASSERT_TRUE(in->nextRecordIs());
    EXPECT_EQ(in->record().header.entityId, b);
    EXPECT_EQ(in->nextU32(), 10u);
}

// The flag byte of each record out committed, from committedBytes.
std::vector<std::uint8_t> flagBytes(Bytes const& b) {
    std::vector<std::uint8_t> flags;
    // Steps from record to record by the length in front: 1 byte for the length itself and then
    // the body. The input has to hold whole records with lengths below 128.
    for (std::size_t p = 0; p < b.size();) {
        EXPECT_LT(b[p], 0x80) << "these tests keep records short";
        flags.push_back(b[p + 1]);
        p += 1 + b[p];
    }
    return flags;
}

TEST(NboAttrLog, SameEntityCompression) {
    Ptr<Out> out = Out::outNew();
    // The payload is the same each time, so the records differ in the entity alone.
    auto change = [&](EntityId id) {
        out->nextHeaderIs(header(id, 262, 4));
        *out << tokenOpen << 1u << tokenClose;
    };
    EntityId const a(5, 0), b(7, 0), c(5, 1);
    change(a);
    change(a);
    change(b);
    change(a);
    change(a);
    change(c); // the same low word, another high word
    out->heartbeatIs();
    change(c); // a framework record in between changes nothing
    out->nextHeaderIs(header(b, 262, 4)); // abandoned: never sent
    *out << tokenOpen << 1u;
    change(c);
    Bytes bytes = committedBytes(*out);
    std::vector<std::uint8_t> const flags = flagBytes(bytes);
    // 0a is a record that carries its id and 0b one that repeats the previous entity; 83 is the
    // heartbeat. The last 0b shows that the abandoned record for b did not become the previous
    // entity.
    std::vector<std::uint8_t> const expected = {0x0a, 0x0b, 0x0a, 0x0a, 0x0b, 0x0a,
                                                0x83, 0x0b, 0x0b};
    EXPECT_EQ(flags, expected);
    // The ids written are differences from the previous one: +5 from 0, +2, -2, then +2^32
    // (zig-zag 2^33, five varint bytes).
    std::vector<std::string> idFields;
    for (std::size_t p = 0; p < bytes.size(); p += 1 + bytes[p]) {
        std::size_t const end = p + 1 + bytes[p];
        // flag, the id, then attribute 262 (2 bytes), length 4 and the u32
        if (bytes[p + 1] == 0x0a) idFields.push_back(hex(Bytes(bytes.begin() + p + 2, bytes.begin() + end - 7)));
    }
    EXPECT_EQ(idFields, (std::vector<std::string>{"0a", "04", "03", "80 80 80 80 20"}));

    Ptr<In> in = In::inNew();
    transfer(*out, *in);
    // The EntityId() in the seventh place stands for the heartbeat, which the loop passes over.
    EntityId const ids[] = {a, a, b, a, a, c, EntityId(), c, c};
    for (auto id : ids) {
        ASSERT_TRUE(in->nextRecordIs());
        if (in->record().framework) continue;
        EXPECT_EQ(in->record().header.entityId, id);
        EXPECT_EQ(in->nextU32(), 1u);
    }
    EXPECT_FALSE(in->nextRecordIs());

    // After reset, the id is written out again.
    out->reset();
    // The peer of a new connection knows no previous entity, so the first record has to carry the
    // id even though c was also the last one before the reset.
    change(c);
    EXPECT_EQ(flagBytes(committedBytes(*out)), std::vector<std::uint8_t>{0x0a});
}

// The framework kinds a reader takes are the ones docs/wire-format.md lists,
// with the values it gives; every other kind is a framing fault.
TEST(NboAttrLog, TheFrameworkKindsAreThoseOfTheDocs) {
    if (!std::filesystem::exists(WireFormatPage::path())) GTEST_SKIP() << "no docs/wire-format.md";
    std::set<unsigned> page;
    for (auto const& row : WireFormatPage::tableRows("## Framework records")) {
        // Rows of three cells whose first is in backquotes are the kinds. That leaves out headings
        // and other rows, whose second cell std::stoul could not read.
        if (row.size() == 3 && row[0].starts_with("`")) page.insert(std::stoul(row[1]));
    }
    std::set<unsigned> taken;
    for (unsigned kind = 0; kind < 0x80; ++kind) {
        // A fresh reader for each kind, so that a fault of one cannot affect the next.
        Ptr<In> in = In::inNew();
        // A body of one byte, just the kind. Finding the record does not look at the fields, so
        // kinds that normally have some are accepted as well.
        feed(*in, Bytes{0x01, static_cast<std::uint8_t>(Wire::framework | kind)});
        try {
            if (in->nextRecordIs()) taken.insert(kind);
        } catch (Kel::AttrLogFramingException const&) {
        }
    }
    EXPECT_EQ(taken, page);
}

TEST(NboAttrLog, RngBytesDumpMatchesTheDocs) {
    Ptr<Out> out = Out::outNew();
    MsgHeader const h = header(EntityId(5, 0), 262, 4);
    MsgHeader const next = header(EntityId(7, 0), 262, 4);
    // Takes the bytes of each record away, so the next call returns its own alone, while the
    // writer still remembers the entity.
    auto record = [&](MsgHeader const& m) {
        out->nextHeaderIs(m);
        *out << tokenOpen << 4096u << tokenClose;
        Bytes b = committedBytes(*out);
        out->consumed(b.size());
        return b;
    };
    Bytes const first = record(h);
    Bytes const same = record(h);
    Bytes const after = record(next);

    // Length 9, flag, id 5 as 0a, attribute 262 as 8c 04, payload length 4, then the u32. The
    // second record saves the id byte, and the third writes the difference +2 as 04.
    EXPECT_EQ(hex(first), "09 0a 0a 8c 04 04 00 00 10 00");
    EXPECT_EQ(hex(same), "08 0b 8c 04 04 00 00 10 00");
    EXPECT_EQ(hex(after), "09 0a 04 8c 04 04 00 00 10 00");
    expectThePagesDumps({{"rngBytes-first", first}, {"rngBytes-same", same},
                         {"rngBytes-next", after}});

    // The bytes per 32-bit change the docs give: a record of id after one of base.
    auto sizeAfter = [](std::optional<EntityId> base, EntityId id) {
        Ptr<Out> o = Out::outNew();
        if (base) {
            o->nextHeaderIs(header(*base, 262, 4));
            *o << tokenOpen << 1u << tokenClose;
            // Drops the first record, so that the size returned is that of the second alone.
            o->consumed(o->committed());
        }
        o->nextHeaderIs(header(id, 262, 4));
        *o << tokenOpen << 4096u << tokenClose;
        return o->committed();
    };
    EntityId const p(0x11, 0x9abcdef1u); // ids of one process: the id space in the high word
    // Length, flag, two bytes of attribute, one of payload length and four of value make 9. The
    // sizes below are this plus the varint of the id difference.
    EXPECT_EQ(sizeAfter(p, p), 9u);
    EXPECT_EQ(sizeAfter(p, EntityId(0x13, 0x9abcdef1u)), 10u);  // +2
    // +63 is 126 in zig-zag and still one byte, as is -64 with 127. +64 gives 128 and takes two;
    // +8191 gives 16382, the last even value of two, and +8192 takes three.
    EXPECT_EQ(sizeAfter(p, EntityId(0x11 + 63, 0x9abcdef1u)), 10u);
    EXPECT_EQ(sizeAfter(EntityId(0x11 + 64, 0x9abcdef1u), p), 10u); // -64
    EXPECT_EQ(sizeAfter(p, EntityId(0x11 + 64, 0x9abcdef1u)), 11u);
    EXPECT_EQ(sizeAfter(p, EntityId(0x11 + 8191, 0x9abcdef1u)), 11u);
    EXPECT_EQ(sizeAfter(p, EntityId(0x11 + 8192, 0x9abcdef1u)), 12u);
    // With no previous record the difference is from 0, so the high word counts in full. These two
    // need nine bytes.
    EXPECT_EQ(sizeAfter(std::nullopt, EntityId(5, 0x12345678u)), 18u);
    // Taken as a signed difference this id is negative, and its magnitude is smaller than the
    // unsigned value suggests. That is why nine bytes are enough.
    EXPECT_EQ(sizeAfter(std::nullopt, EntityId(5, 0xdeadbeefu)), 18u);
    // The largest positive high word: zig-zag needs all 64 bits, so the id takes ten bytes, the
    // longest a varint gets.
    EXPECT_EQ(sizeAfter(std::nullopt, EntityId(5, 0x7fffffffu)), 19u);

    Ptr<In> in = In::inNew();
    feed(*in, first);
    feed(*in, same);
    feed(*in, after);
    for (MsgHeader const& m : {h, h, next}) {
        ASSERT_TRUE(in->nextRecordIs());
        EXPECT_EQ(in->record().header, m);
        EXPECT_EQ(in->nextU32(), 4096u);
        EXPECT_NO_THROW(in->expectEnd());
    }
}

// --- framing across chunks ---------------------------------------------------------

// A stream of assorted records: framework ones, short and long messages,
// bodies with one-, two- and three-byte lengths.
Bytes assortedStream() {
    Ptr<Out> out = Out::outNew();
    out->helloIs(Wire::Role::initiator, 77, "split");
    for (int i = 0; i < 40; ++i) {
        // The entity changes from record to record. The payload length is simply i and need not be
        // true, and the aux id appears when i is a multiple of 7.
        out->nextHeaderIs(header(EntityId(static_cast<std::uint32_t>(i % 3 + 5), 0), 262 + i % 5,
                                 static_cast<std::uint32_t>(i), i & 1, i % 7 ? 0 : 151));
        *out << tokenOpen << static_cast<unsigned>(i) << (i * 0.5);
        if (i % 4 == 0) {
            *out << String8(std::string(static_cast<std::size_t>(i * 13),
                                        static_cast<char>('a' + i % 26)));
        }
        // 40000 characters make a body past 16383 bytes, which needs the three-byte length.
        if (i == 17) *out << String8(std::string(40000, 'q'));
        // i % 10 is 0 or 5 here, so two types occur, each defined once and referenced afterwards.
        // The reader must keep them across the splits.
        if (i % 5 == 0) *out << TypeId(String8("Type" + std::to_string(i % 10)));
        *out << tokenClose;
        if (i % 9 == 0) out->heartbeatIs();
    }
    out->barrierIs(99);
    return committedBytes(*out);
}

TEST(NboAttrLog, RecordsSplitAtEveryByte) {
    Bytes const stream = assortedStream();
    Ptr<In> whole = In::inNew();
    feed(*whole, stream);
    std::vector<Seen> const expected = drain(*whole);
    // The hello, the 40 messages, heartbeats after 0, 9, 18, 27 and 36, and the barrier.
    ASSERT_EQ(expected.size(), 1u + 40 + 5 + 1);

    Ptr<In> in = In::inNew();
    std::vector<Seen> got;
    for (std::uint8_t b : stream) {
        // One byte at a time puts a break at each possible place: inside lengths, headers and
        // values. Draining after each byte also shows that a record comes out whole or not at all.
        feed(*in, &b, 1);
        for (Seen& s : drain(*in)) got.push_back(std::move(s));
    }
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_EQ(in->bytesBuffered(), 0u);
    // Bytes are counted once, however many attempts it took to read a record.
    EXPECT_EQ(in->bytesTotal(), stream.size());
}

TEST(NboAttrLog, RecordsSplitInRandomChunks) {
    Bytes const stream = assortedStream();
    Ptr<In> whole = In::inNew();
    feed(*whole, stream);
    std::vector<Seen> const expected = drain(*whole);

    std::mt19937 rng(20261224);
    for (int round = 0; round < 20; ++round) {
        // The first ten rounds use pieces of up to 16 bytes, which mostly cut records apart. The
        // others go up to 5000, where one piece can bring many records and the start of another.
        std::uniform_int_distribution<std::size_t> chunk(1, round < 10 ? 16 : 5000);
        Ptr<In> in = In::inNew();
        std::vector<Seen> got;
        for (std::size_t p = 0; p < stream.size();) {
            // Cuts the last piece to what is left of the stream.
            std::size_t n = std::min(chunk(rng), stream.size() - p);
            feed(*in, stream.data() + p, n);
            p += n;
            for (Seen& s : drain(*in)) got.push_back(std::move(s));
        }
        EXPECT_TRUE(got == expected) << "round " << round;
        EXPECT_EQ(in->bytesBuffered(), 0u);
    }
}

TEST(NboAttrLog, IncompleteRecordConsumesNothing) {
    Ptr<Out> out = Out::outNew();
    out->nextHeaderIs(header(EntityId(5, 0), 1));
    *out << tokenOpen << String8(std::string(200, 'x')) << tokenClose;
    Bytes const b = committedBytes(*out);
    // The two-byte length is what allows the next step to stop in the middle of it.
    ASSERT_EQ(b[0] & 0x80, 0x80); // a two-byte length
    Ptr<In> in = In::inNew();
    feed(*in, b.data(), 1); // half the length varint
    EXPECT_FALSE(in->nextRecordIs());
    EXPECT_EQ(in->bytesBuffered(), 1u);
    // Starts at the second byte and leaves out the last one, hence size - 2.
    feed(*in, b.data() + 1, b.size() - 2); // all but the last byte
    EXPECT_FALSE(in->nextRecordIs());
    // The length is already known but has not been taken out: the count includes it.
    EXPECT_EQ(in->bytesBuffered(), b.size() - 1);
    EXPECT_EQ(in->records(), 0u);
    feed(*in, b.data() + b.size() - 1, 1);
    ASSERT_TRUE(in->nextRecordIs());
    EXPECT_EQ(in->nextString().size(), 200u);
}

TEST(NboAttrLog, SpaceKeepsTheCurrentRecordInPlace) {
    Ptr<Out> out = Out::outNew();
    out->nextHeaderIs(header(EntityId(5, 0), 1));
    *out << tokenOpen << String8(std::string(100, 'a')) << tokenClose;
    out->nextHeaderIs(header(EntityId(5, 0), 2));
    *out << tokenOpen << 1u << 2u << tokenClose;
    out->nextHeaderIs(header(EntityId(5, 0), 3));
    *out << tokenOpen << 3u << tokenClose;
    Bytes const b = committedBytes(*out);
    // The third record repeats the entity, so it is 7 bytes: length, flag, attribute and the u32.
    std::size_t const third = b.size() - 7;
    Ptr<In> in = In::inNew();
    feed(*in, b.data(), third);
    ASSERT_TRUE(in->nextRecordIs());
    ASSERT_TRUE(in->nextRecordIs()); // the second, past the middle of the bytes held
    std::size_t const begin = in->payloadBegin();
    // Makes sure that more than half of the bytes held lie before the current payload, a state in
    // which moving the rest to the front would be worth while.
    ASSERT_GT(begin, third / 2);
    EXPECT_EQ(in->nextU32(), 1u);
    // Positions are kept over a feed while a record is current. Were the bytes moved then, this
    // one would point at something else.
    std::size_t const before = in->position();
    feed(*in, b.data() + third, 7); // while a record is current, nothing moves
    EXPECT_EQ(in->position(), before);
    EXPECT_EQ(in->payloadBegin(), begin);
    EXPECT_EQ(in->record().header.attrId, 2);
    EXPECT_EQ(in->nextU32(), 2u);
    EXPECT_NO_THROW(in->expectEnd());
    // Goes back to the start of the payload after the end was reached, which shows that the bytes
    // are still in place.
    in->positionIs(begin);
    EXPECT_EQ(in->nextU32(), 1u);
    // Between records, space() moves what is left to the front.
    in->recordDone();
    // Called for its effect: with no record current, the bytes left over may move. The payload of
    // the third record then starts right after its own three header bytes.
    in->space(1);
    ASSERT_TRUE(in->nextRecordIs());
    EXPECT_EQ(in->payloadBegin(), 3u); // length, flag, attr
    EXPECT_EQ(in->nextU32(), 3u);
    EXPECT_FALSE(in->nextRecordIs());
    EXPECT_EQ(in->bytesBuffered(), 0u);
}

// --- the output buffer ---------------------------------------------------------------

TEST(NboAttrLog, SufficientBufferHysteresis) {
    // Without explicit marks the high one is three quarters of the capacity and the low one a
    // quarter. The answer turns false at the high mark and true again only below the low one.
    Limits limits;
    limits.capacity = 1000; // high 750, low 250
    Ptr<Out> out = Out::outNew(limits);
    ASSERT_EQ(limits.high(), 750u);
    ASSERT_EQ(limits.low(), 250u);
    std::uint32_t n = 0;
    auto record = [&] { // 10 bytes: length, flag, id, attr, 6 bytes (never the same entity)
        // Alternating the entity keeps the id in the record and its size at 10 bytes. With a
        // repeated entity it would be 9, and the sums below would be off.
        out->nextHeaderIs(header(EntityId(5 + n++ % 2, 0), 1));
        *out << tokenOpen << 1u << std::uint16_t{2} << tokenClose;
    };
    record();
    ASSERT_EQ(out->committed(), 10u);
    while (out->committed() < 740) {
        record();
        EXPECT_TRUE(out->hasSufficientBuffer()) << out->committed();
    }
    record(); // 750: the high mark
    EXPECT_EQ(out->committed(), 750u);
    EXPECT_FALSE(out->hasSufficientBuffer());
    // The bound is soft: records are still taken, past the capacity too.
    for (int i = 0; i < 100; ++i) record();
    EXPECT_EQ(out->committed(), 1750u);
    EXPECT_FALSE(out->hasSufficientBuffer());
    // Draining: still insufficient until below the low mark.
    out->consumed(1000);
    // 1750 less 1000 leaves 750, far above the low mark.
    EXPECT_FALSE(out->hasSufficientBuffer());
    out->consumed(250); // 500 left
    EXPECT_FALSE(out->hasSufficientBuffer());
    record(); // writing while insufficient does not flip it
    // 500, plus the record just written, less 260 gives exactly 250. The mark itself still counts
    // as too full.
    out->consumed(260); // 250 left: not below
    EXPECT_FALSE(out->hasSufficientBuffer());
    out->consumed(1); // 249
    EXPECT_TRUE(out->hasSufficientBuffer());
    // Up again: stays true below the high mark.
    out->consumed(out->committed());
    EXPECT_TRUE(out->hasSufficientBuffer());
    // 74 records are 740 bytes, below the high mark; the one after them reaches 750.
    for (int i = 0; i < 74; ++i) record();
    EXPECT_TRUE(out->hasSufficientBuffer());
    record();
    EXPECT_FALSE(out->hasSufficientBuffer());

    // Explicit marks.
    Limits marks;
    marks.capacity = 1000;
    marks.highWater = 30;
    marks.lowWater = 15;
    // The lambda holds out by reference, so from here on it writes to the new log.
    out = Out::outNew(marks);
    record();
    record();
    EXPECT_TRUE(out->hasSufficientBuffer());
    record();
    EXPECT_FALSE(out->hasSufficientBuffer());
    // Three records are 30 bytes, the high mark. 15 left is exactly the low mark and not enough;
    // one byte less turns the answer.
    out->consumed(15);
    EXPECT_FALSE(out->hasSufficientBuffer());
    out->consumed(1);
    EXPECT_TRUE(out->hasSufficientBuffer());
}

// The buffer's memory at its peak, growth included: a writer that stops at
// the high mark (as the adapters do) keeps it within the capacity, also
// when the capacity is no power of two, and across the step from a small
// buffer to the storage for the whole capacity. Growing by copying held
// the old and the new buffer at once, half as much again.
class NboAttrLogPeak : public ::testing::TestWithParam<std::size_t> {};

// Fills a log up to its high mark twice and looks at the largest amount of memory the buffer had
// at any time. The peak must reach what was written and stay within the capacity.
TEST_P(NboAttrLogPeak, FillingToTheHighMarkKeepsTheBufferWithinItsCapacity) {
    Limits limits;
    limits.capacity = GetParam();
    Ptr<Out> out = Out::outNew(limits);
    std::uint32_t v = 0;
    for (int round = 0; round < 2; ++round) {
        for (; out->hasSufficientBuffer(); ++v) out->scalarRecordIs(header(EntityId(5 + v % 2, 0), 1), v);
        EXPECT_GE(out->bufferPeak(), limits.high()) << "round " << round;
        EXPECT_LE(out->bufferPeak(), limits.capacity) << "round " << round;
        // Taken in two portions, so that the second starts in the middle of the buffer. The next
        // round then fills a buffer that has been in use.
        out->consumed(out->committed() / 2);
        out->consumed(out->committed());
    }
}

INSTANTIATE_TEST_SUITE_P(Capacities, NboAttrLogPeak,
                         ::testing::Values(std::size_t{4096}, std::size_t{70000}, std::size_t{100000},
                                           std::size_t{1} << 20,
                                           std::size_t{4} << 20),
                         [](auto const& i) { return "bytes" + std::to_string(i.param); });

// A writer that does not wait for room may pass the capacity (the bound is
// soft): the buffer then moves to more memory, keeping every byte, and its
// peak says so.
TEST(NboAttrLog, WritingPastTheCapacityKeepsTheBytesAndShowsInThePeak) {
    Limits small;
    small.capacity = 4096;
    Limits roomy;
    roomy.capacity = 1u << 20;
    // The same records go into a log that is far too small and one with plenty of room. The second
    // is the reference for the bytes of the first.
    Ptr<Out> past = Out::outNew(small);
    Ptr<Out> within = Out::outNew(roomy);
    std::uint32_t v = 0;
    // Five times 4096 bytes, so the small log has to move to more memory well past its bound.
    while (past->committed() < 5 * small.capacity) {
        for (Ptr<Out> const& o : {past, within}) {
            o->nextHeaderIs(header(EntityId(5 + v % 3, 0), 1));
            *o << tokenOpen << v << String8("some text") << tokenClose;
        }
        ++v;
        if (v % 100 == 0) {
            past->heartbeatIs();
            within->heartbeatIs();
        }
    }
    EXPECT_EQ(committedBytes(*past), committedBytes(*within));
    EXPECT_GT(past->bufferPeak(), small.capacity);
    // The peak can never be below what the buffer holds at this moment.
    EXPECT_GE(past->bufferPeak(), past->bufferCapacity());
    // Drained and trimmed, it starts small again.
    past->consumed(past->committed());
    // Possible once the bytes are gone. The heartbeat makes the log take memory again, and that
    // must be a small amount.
    EXPECT_TRUE(past->trim(small.capacity));
    past->heartbeatIs();
    EXPECT_LE(past->bufferCapacity(), small.capacity);
}

TEST(NboAttrLog, BytesBufferedCountsTheOpenRecord) {
    Ptr<Out> out = Out::outNew();
    out->nextHeaderIs(header(EntityId(5, 0), 1));
    *out << tokenOpen << 1u << tokenClose; // 8 bytes
    EXPECT_EQ(out->committed(), 8u);
    EXPECT_EQ(out->bytesBuffered(), 8u);
    out->nextHeaderIs(header(EntityId(5, 0), 1)); // length, flag, attr
    *out << tokenOpen << 1u;
    EXPECT_TRUE(out->inRecord());
    EXPECT_EQ(out->committed(), 8u);
    // The open record counts with 7 bytes: the place for its length, flag, attribute and the u32.
    // It has no id, since the entity is the same.
    EXPECT_EQ(out->bytesBuffered(), 8u + 7u);
    // Taking the committed bytes away must leave the open record alone. It is then completed as if
    // nothing had happened.
    out->consumed(8);
    EXPECT_EQ(out->committed(), 0u);
    EXPECT_EQ(out->bytesBuffered(), 7u);
    *out << tokenClose;
    EXPECT_EQ(out->committed(), 7u);
    EXPECT_EQ(out->bytesBuffered(), 7u);
    // Length 6, the flag for a repeated entity, attribute 1 as 02, then the value. The length in
    // front could only be filled in at the close.
    EXPECT_EQ(hex(committedBytes(*out)), "06 03 02 00 00 00 01");
}

TEST(NboAttrLog, RecordLargerThanCapacityRefused) {
    Limits limits;
    // The capacity also bounds a single record: a body may have up to 256 bytes here. The soft
    // bound on the whole buffer does not extend to that.
    limits.capacity = 256;
    Ptr<Out> out = Out::outNew(limits);
    out->nextHeaderIs(header(EntityId(5, 0), 1));
    *out << tokenOpen << 7u << tokenClose;
    std::size_t const before = out->committed();
    std::uint64_t const records = out->records();

    // A string that does not fit.
    out->nextHeaderIs(header(EntityId(5, 0), 1));
    *out << tokenOpen << 1u;
    std::string msg = messageOf<Kel::RangeException>(
        [&] { *out << String8(std::string(300, 's')); });
    EXPECT_NE(msg.find("exceeds the log's buffer of 256 bytes"), std::string::npos) << msg;
    EXPECT_EQ(msg.rfind("record of ", 0), 0u) << msg;
    // The refusal abandons the record and not just the value: the u32 written before the string is
    // gone as well, and the counts are as before.
    EXPECT_FALSE(out->inRecord());
    EXPECT_EQ(out->bytesBuffered(), before);
    EXPECT_EQ(out->committed(), before);
    EXPECT_EQ(out->records(), records);
    EXPECT_THROW(*out << tokenClose, Kel::RangeException); // nothing to close any more

    // Many small values: refused at the one that crosses the limit.
    out->nextHeaderIs(header(EntityId(5, 0), 1));
    *out << tokenOpen;
    int written = 0;
    EXPECT_THROW(
        {
            for (;;) {
                *out << 1u;
                ++written;
            }
        },
        Kel::RangeException);
    // Two bytes of flag and attribute and 63 values make 254. A 64th would make 258, past 256.
    EXPECT_EQ(written, (256 - 2) / 4); // a body of flag, attr (same entity) and the u32s
    EXPECT_EQ(out->bytesBuffered(), before);

    // A record just at the limit is taken; the next one is fine too.
    out->nextHeaderIs(header(EntityId(5, 0), 1));
    *out << tokenOpen << String8(std::string(256 - 2 - 2, 'f')) << tokenClose; // varint 2 bytes
    // The string fills the body to the last byte: 2 for flag and attribute, 2 for its length and
    // 252 of text are 256.
    EXPECT_EQ(out->records(), records + 1);
    out->nextHeaderIs(header(EntityId(5, 0), 1));
    *out << tokenOpen << 8u << tokenClose;
    EXPECT_EQ(out->records(), records + 2);
    // The reader gets the same limits, so this also shows that a record at the very limit is
    // acceptable to a peer that keeps them.
    Ptr<In> in = In::inNew(limits);
    transfer(*out, *in);
    ASSERT_TRUE(in->nextRecordIs());
    EXPECT_EQ(in->nextU32(), 7u);
    ASSERT_TRUE(in->nextRecordIs());
    EXPECT_EQ(in->nextString().size(), 252u);
    ASSERT_TRUE(in->nextRecordIs());
    EXPECT_EQ(in->nextU32(), 8u);

    // A huge string is refused before the buffer grows for it.
    Limits big;
    big.capacity = 4096;
    big.maxString = 64u << 20;
    big.maxRecord = 64u << 20;
    Ptr<Out> o = Out::outNew(big);
    // Below maxString and maxRecord as set here, so what refuses this string of 32 MiB is the
    // capacity.
    String8 const huge(std::string(32u << 20, 'h'));
    o->nextHeaderIs(header(EntityId(5, 0), 1));
    *o << tokenOpen;
    EXPECT_THROW(*o << huge, Kel::RangeException);
    EXPECT_EQ(o->bytesBuffered(), 0u);
    EXPECT_LT(o->bufferCapacity(), 4096u);

    // The writer keeps to maxRecord too: the peer would take a longer record
    // for a framing fault.
    Limits rec;
    // The capacity keeps its default here, so the smaller record limit decides, and the message
    // names it instead of the buffer.
    rec.maxRecord = 100;
    Ptr<Out> r = Out::outNew(rec);
    r->nextHeaderIs(header(EntityId(5, 0), 1));
    *r << tokenOpen;
    msg = messageOf<Kel::RangeException>([&] { *r << String8(std::string(120, 'r')); });
    EXPECT_NE(msg.find("exceeds the log's record limit of 100 bytes"), std::string::npos) << msg;
    EXPECT_EQ(r->bytesBuffered(), 0u);
}

// Counts the calls and, if told to, empties the log from inside the call, the way a transport
// would that can write at once.
struct CountingSink : OutSink {
    int calls = 0;
    Out* drainFrom = nullptr;
    void outDataReady() override {
        ++calls;
        // Runs while the writer is still inside its commit, which therefore has to cope with its
        // bytes disappearing.
        if (drainFrom) drainFrom->consumed(drainFrom->committed());
    }
};

TEST(NboAttrLog, SinkToldOfEveryCommit) {
    Ptr<Out> out = Out::outNew();
    CountingSink sink;
    // The log is given a plain pointer. The sink is declared after out and so is destroyed first,
    // which is why the test takes it out again at the end.
    out->sinkIs(&sink);
    out->nextHeaderIs(header(EntityId(5, 0), 1));
    *out << tokenOpen << 1u;
    // An open record is no news for the sink; its bytes cannot be sent yet.
    EXPECT_EQ(sink.calls, 0);
    *out << tokenClose;
    EXPECT_EQ(sink.calls, 1);
    out->heartbeatIs();
    EXPECT_EQ(sink.calls, 2);
    // A sink that writes the bytes out at once.
    sink.drainFrom = out.ptr();
    out->barrierIs(1);
    EXPECT_EQ(sink.calls, 3);
    // The sink has taken the bytes by the time barrierIs() returns.
    EXPECT_EQ(out->committed(), 0u);
    out->nextHeaderIs(header(EntityId(5, 0), 1));
    *out << tokenOpen << 1u << tokenClose;
    EXPECT_EQ(out->committed(), 0u);
    EXPECT_EQ(sink.calls, 4);
    out->sinkIs(nullptr);
}

TEST(NboAttrLog, RecordFaultSeam) {
    Ptr<Out> out = Out::outNew();
    auto write = [&](unsigned v) {
        out->nextHeaderIs(header(EntityId(5, 0), 1));
        *out << tokenOpen << v << TypeId(String8("T" + std::to_string(v))) << tokenClose;
    };
    // Counts from this call on: with 2 the first record goes through and the second one fails.
    out->recordFaultAtIs(2);
    write(1);
    std::size_t const committed = out->committed();
    std::string msg = messageOf<Kel::AttrLogRecordException>([&] { write(2); });
    EXPECT_EQ(msg, "injected record fault");
    EXPECT_FALSE(out->inRecord());
    // The failed record leaves neither bytes nor a count behind, and the one committed before it
    // is untouched.
    EXPECT_EQ(out->committed(), committed);
    EXPECT_EQ(out->bytesBuffered(), committed);
    EXPECT_EQ(out->records(), 1u);
    write(2); // the writer starts again from its header
    write(3);
    EXPECT_EQ(out->records(), 3u);

    Ptr<In> in = In::inNew();
    transfer(*out, *in);
    for (unsigned v = 1; v <= 3; ++v) {
        ASSERT_TRUE(in->nextRecordIs());
        EXPECT_EQ(in->nextU32(), v);
        // T2 was taken back out of the type table with its record, so it is
        // defined again (with the number the reader expects).
        EXPECT_EQ(in->nextTypeId().name, "T" + std::to_string(v));
        EXPECT_NO_THROW(in->expectEnd());
    }
    EXPECT_FALSE(in->nextRecordIs());

    // Off again: 0, and after it fired.
    out->recordFaultAtIs(1);
    // 0 disarms a fault that has not fired yet.
    out->recordFaultAtIs(0);
    EXPECT_NO_THROW(write(4));
    out->recordFaultAtIs(1);
    EXPECT_THROW(write(5), Kel::AttrLogRecordException);
    // The same record goes through at the second try. A fault that has fired does not repeat.
    EXPECT_NO_THROW(write(5));
    EXPECT_NO_THROW(write(6));
}

// A writer that gave up half-way leaves its record open; the next framework
// record (a heartbeat from a timer, an error record) must still go out, and
// nothing of the half-written record with it.
TEST(NboAttrLog, FrameworkRecordAbandonsAnOpenRecord) {
    Ptr<Out> out = Out::outNew();
    out->nextHeaderIs(header(EntityId(5, 0), 262));
    *out << tokenOpen << 7u;
    out->heartbeatIs();
    EXPECT_FALSE(out->inRecord());
    // Just the heartbeat counts; the half-written record was never committed.
    EXPECT_EQ(out->records(), 1u);
    Ptr<In> in = In::inNew();
    std::memcpy(in->space(out->committed()), out->data(), out->committed());
    in->filled(out->committed());
    ASSERT_TRUE(in->nextRecordIs());
    EXPECT_TRUE(in->record().framework);
    EXPECT_EQ(in->record().kind, Kel::NboAttrLog::Wire::Kind::heartbeat);
    in->recordDone();
    EXPECT_FALSE(in->nextRecordIs());
}

TEST(NboAttrLog, WriterMisuseRefused) {
    Ptr<Out> out = Out::outNew();
    // With no record open each kind of write is refused, and so are the tokens and a section. The
    // buffer stays empty.
    EXPECT_EQ(messageOf<Kel::RangeException>([&] { *out << 1u; }),
              "a u32 written outside a record");
    EXPECT_THROW(*out << true, Kel::RangeException);
    EXPECT_THROW(*out << String8("x"), Kel::RangeException);
    EXPECT_THROW(*out << EntityId(1, 0), Kel::RangeException);
    EXPECT_THROW(*out << tokenClose, Kel::RangeException);
    EXPECT_THROW(*out << tokenOpen, Kel::RangeException);
    EXPECT_THROW(out->currentPayloadSectionIs(1), Kel::RangeException);
    EXPECT_EQ(out->bytesBuffered(), 0u);

    struct Case {
        char const* what;
        std::function<void(Out&)> misuse;
        // With null the text is not compared, but the exception still has to be a RangeException.
        char const* message; // or null
    };
    Case const cases[] = {
        {"token 2", [](Out& o) { o << TransactToken{2}; }, "unsupported transaction token 2"},
        {"token 1 after a value", [](Out& o) { o << tokenOpen << 1u << tokenOpen; },
         "token 1 is valid only right after a record's header"},
        {"token 1 twice", [](Out& o) { o << tokenOpen << tokenOpen; }, nullptr},
        {"string too long", [](Out& o) { o << String8(std::string(Limits().maxString + 1, 'l')); },
         "string of 65537 bytes exceeds the limit of 65536 bytes"},
        {"section number", [](Out& o) { o.currentPayloadSectionIs(256); }, nullptr},
    };
    // The cases share one log. A misuse that left something behind would disturb the next case or
    // the checks after the loop.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        out->nextHeaderIs(header(EntityId(5, 0), 1));
        std::string msg = messageOf<Kel::RangeException>([&] { c.misuse(*out); });
        if (c.message) EXPECT_EQ(msg, c.message);
        else EXPECT_EQ(msg.find("exception"), std::string::npos) << msg;
        // The record is abandoned: nothing of it stays.
        EXPECT_FALSE(out->inRecord());
        EXPECT_EQ(out->bytesBuffered(), 0u);
    }
    // A lengthFlag other than 0 or 1 is refused with the header itself, so no record is opened.
    MsgHeader bad = header(EntityId(5, 0), 1);
    bad.lengthFlag = 2;
    EXPECT_THROW(out->nextHeaderIs(bad), Kel::RangeException);
    EXPECT_FALSE(out->inRecord());
    // The limit on strings holds for framework records as well, and a refused one leaves nothing
    // in the buffer.
    EXPECT_THROW(out->refusalIs(String8(std::string(Limits().maxString + 1, 'r'))),
                 Kel::RangeException);
    EXPECT_EQ(out->bytesBuffered(), 0u);
    EXPECT_EQ(out->records(), 0u);

    // Through all of it the writer stayed usable.
    out->nextHeaderIs(header(EntityId(5, 0), 1));
    *out << tokenOpen << 1u << tokenClose;
    EXPECT_EQ(out->records(), 1u);
    // More cannot be taken than has been committed.
    EXPECT_THROW(out->consumed(out->committed() + 1), Kel::RangeException);

    // The free operators on a Ptr<Out> write the same bytes.
    Ptr<Out> viaPtr = Out::outNew();
    // Statement by statement through the Ptr here and in one chain through the reference below,
    // with the same values in the same order.
    viaPtr->nextHeaderIs(header(EntityId(5, 0), 1));
    viaPtr << tokenOpen;
    viaPtr << 1u;
    viaPtr << true;
    viaPtr << 2.5;
    viaPtr << 3ull;
    viaPtr << String8("s");
    viaPtr << TypeId(String8("T"));
    viaPtr << EntityId(4, 0);
    viaPtr << tokenClose;
    Ptr<Out> viaRef = Out::outNew();
    viaRef->nextHeaderIs(header(EntityId(5, 0), 1));
    *viaRef << tokenOpen << 1u << true << 2.5 << 3ull << String8("s") << TypeId(String8("T"))
            << EntityId(4, 0) << tokenClose;
    EXPECT_EQ(hex(committedBytes(*viaPtr)), hex(committedBytes(*viaRef)));
}

// --- faults on the reading side ----------------------------------------------------------

struct FramingCase {
    char const* what;
    Bytes bytes;
    char const* message; // a part of it
};

// Each stream, read in version under a record limit of 100 bytes, ends in
// a framing fault whose text has the case's message.
void expectFramingFaults(std::initializer_list<FramingCase> cases, std::uint32_t version) {
    Limits limits;
    limits.maxRecord = 100;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // A framing fault is final for a stream, so each case gets its own reader.
        Ptr<In> in = In::inNew(limits);
        in->versionIs(version);
        feed(*in, c.bytes);
        // Goes through the good records in front of the bad one. A stream that ended without a
        // fault would give the text "no exception" and fail the search.
        std::string msg = messageOf<Kel::AttrLogFramingException>([&] {
            while (in->nextRecordIs()) in->recordDone();
        });
        EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
    }
}

TEST(NboAttrLog, FramingFaults) {
    // In the flag bytes below, 01 is a repeated entity, 02 the usual tokens left out, 08 a payload
    // length, 10 an aux id, 20 an extra flag and 80 a framework record. The varint 80 80 80 80 10
    // is 2^32: too large for a payload length, and 2^31 once zig-zag is undone, too large for an
    // attribute id.
    expectFramingFaults({
        {"length past maxRecord", {0xe5, 0x00}, "exceeds the limit of 100 bytes"}, // 101
        {"length of 0", {0x00, 0x02, 0x05, 0x00}, "length 0"},
        {"length varint of 11 bytes",
         {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
         "longer than 10 bytes"},
        {"length varint past 64 bits",
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02},
         "longer than 10 bytes"},
        {"flag bit 0x40", {0x03, 0x42, 0x05, 0x00}, "bit 0x40"},
        {"unknown framework kind 0", {0x01, 0x80}, "unknown framework record kind 0"},
        {"unknown framework kind 10", {0x01, 0x8a}, "unknown framework record kind 10"},
        {"unknown framework kind 127", {0x01, 0xff}, "kind 127"},
        {"sameEntity with no previous", {0x02, 0x03, 0x00}, "previous entity"},
        {"header truncated in the entity id", {0x01, 0x02}, "entity id"},
        {"header truncated in the attr id", {0x02, 0x02, 0x05}, "attribute id"},
        {"header truncated in the payload length", {0x03, 0x0a, 0x05, 0x00}, "payload length"},
        {"header truncated in the aux id", {0x04, 0x12, 0x05, 0x00, 0x80}, "aux"},
        {"header truncated in the extra flag", {0x03, 0x22, 0x05, 0x00}, "extra flag"},
        {"attr id past int32", {0x07, 0x02, 0x05, 0x80, 0x80, 0x80, 0x80, 0x10}, "32 bits"},
        {"payload length past 32 bits",
         {0x08, 0x0a, 0x05, 0x00, 0x80, 0x80, 0x80, 0x80, 0x10}, "32 bits"},
        {"entity id varint too long",
         {0x0c, 0x02, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
         "longer than 10 bytes"},
        {"explicit token 1 wrong", {0x06, 0x00, 0x05, 0x00, 0x02, 0x2a, 0x03}, "token 2, not 1"},
        {"explicit token 3 wrong", {0x06, 0x00, 0x05, 0x00, 0x01, 0x2a, 0x04}, "token 4, not 3"},
        {"explicit tokens missing", {0x04, 0x00, 0x05, 0x00, 0x01}, "tokens"},
    }, 1);

    // A fault is found as soon as its bytes are there: a length past
    // maxRecord before any of the body.
    Limits limits;
    limits.maxRecord = 100;
    Ptr<In> in = In::inNew(limits);
    Bytes const len{0x80, 0x08}; // 1024
    feed(*in, len.data(), 1);
    // Half of the length varint: not wrong yet, just incomplete.
    EXPECT_FALSE(in->nextRecordIs());
    feed(*in, len.data() + 1, 1);
    EXPECT_THROW(in->nextRecordIs(), Kel::AttrLogFramingException);
}

// Version 2's faults; each stream's last record is the bad one.
TEST(NboAttrLog, Version2FramingFaults) {
    // In the last two cases fe ff ff ff 0f is attribute 2147483647, which is still allowed. A
    // later record then adds to it: 1 right away in the first, and 2 after a record of another
    // entity in the second.
    expectFramingFaults({
        {"second flag byte missing", {0x01, 0x30}, "second flag byte"},
        {"unknown bits in the second flag byte", {0x03, 0x30, 0x20, 0x0a}, "unknown bits"},
        {"payload length both implied and given", {0x05, 0x30, 0x06, 0x0a, 0x0c, 0x04},
         "both ways"},
        {"same entity with no previous", {0x02, 0x0d, 0x00}, "previous entity"},
        {"header truncated in the entity id", {0x01, 0x00}, "entity id"},
        {"header truncated in the attribute id", {0x02, 0x00, 0x0a}, "attribute id"},
        {"header truncated in the payload length", {0x05, 0x30, 0x04, 0x0a, 0x0c, 0x80},
         "payload length"},
        {"header truncated in the aux id", {0x05, 0x30, 0x08, 0x0a, 0x0c, 0x80}, "aux"},
        {"header truncated in the extra flag", {0x04, 0x30, 0x10, 0x0a, 0x0c}, "extra flag"},
        {"attribute id past int32", {0x07, 0x00, 0x0a, 0x80, 0x80, 0x80, 0x80, 0x10}, "32 bits"},
        // The largest id, then the next one: a delta out of range.
        {"next attribute past int32",
         {0x07, 0x10, 0x0a, 0xfe, 0xff, 0xff, 0xff, 0x0f, 0x01, 0x15},
         "attribute id 2147483648 past the 32-bit range (base 2147483647 + 1)"},
        {"the other base past int32",
         {0x07, 0x10, 0x0a, 0xfe, 0xff, 0xff, 0xff, 0x0f, 0x03, 0x10, 0x04, 0x0c, 0x01, 0x5a},
         "past the 32-bit range (base 2147483647 + 2)"},
    }, 2);
}

TEST(NboAttrLog, ExplicitTokensAccepted) {
    Ptr<In> in = In::inNew();
    // Without flag bit 02 the tokens 01 and 03 are written out around the payload. The reader
    // checks them and keeps them out of the payload, so 1 byte is left in the first record and
    // none in the second.
    feed(*in, Bytes{0x06, 0x00, 0x0a, 0x00, 0x01, 0x2a, 0x03, // entity 5, payload 2a
                    0x04, 0x01, 0x02, 0x01, 0x03,             // same entity, empty payload
                    0x02, 0x03, 0x00});                       // usual tokens
    ASSERT_TRUE(in->nextRecordIs());
    EXPECT_FALSE(in->record().usualTokens);
    EXPECT_EQ(in->record().header.entityId, EntityId(5, 0));
    EXPECT_EQ(in->remaining(), 1u);
    EXPECT_EQ(in->nextU8(), 0x2a);
    EXPECT_NO_THROW(in->expectEnd());
    ASSERT_TRUE(in->nextRecordIs());
    EXPECT_EQ(in->record().header.entityId, EntityId(5, 0));
    EXPECT_EQ(in->record().header.attrId, 1);
    EXPECT_EQ(in->remaining(), 0u);
    ASSERT_TRUE(in->nextRecordIs());
    EXPECT_TRUE(in->record().usualTokens);
    EXPECT_EQ(in->record().header.entityId, EntityId(5, 0));
    EXPECT_FALSE(in->nextRecordIs());
}

// A value that cannot be read is the fault of one record, not of the stream. Each case reads a bad
// record, gives it up with recordDone(), and expects the next record to arrive intact.
TEST(NboAttrLog, PerRecordFaultsSkipTheRecord) {
    struct Case {
        char const* what;
        std::function<void(Out&)> write;
        std::function<void(In&)> read;
        char const* message; // a part of it
    };
    // A type code is twice the type's number, plus 1 when it defines the type. Code 4 therefore
    // refers to the unknown number 2, and code 3 defines number 1 where 0 is due.
    Case const cases[] = {
        {"truncated u32", [](Out& o) { o << std::uint16_t{1}; },
         [](In& i) { i.nextU32(); }, "record too short: u32 needs 4 bytes, 2 left"},
        {"truncated u64", [](Out& o) { o << 1u; }, [](In& i) { i.nextU64(); },
         "record too short: u64 needs 8 bytes, 4 left"},
        {"truncated double", [](Out&) {}, [](In& i) { i.nextSeconds(); },
         "record too short: double needs 8 bytes, 0 left"},
        {"truncated bool", [](Out&) {}, [](In& i) { i.nextbool(); },
         "record too short: bool needs 1 byte, 0 left"},
        {"truncated entity id", [](Out& o) { o << std::uint8_t{0}; },
         [](In& i) { i.nextEntityId(); }, "u64 needs 8 bytes, 1 left"},
        {"bad bool byte", [](Out& o) { o << std::uint8_t{2}; }, [](In& i) { i.nextbool(); },
         "bool byte 2 is neither 0 nor 1"},
        {"string longer than maxString", [](Out& o) { o << String8(std::string(600, 'x')); },
         [](In& i) { i.nextString(); }, "string of 600 bytes exceeds the limit of 500 bytes"},
        {"string past the record", [](Out& o) { o << std::uint8_t{5} << std::uint16_t{0x4142}; },
         [](In& i) { i.nextString(); }, "record too short: string needs 5 bytes, 2 left"},
        {"varint past the record", [](Out& o) { o << std::uint8_t{0x80}; },
         [](In& i) { i.nextVarint(); }, "varint runs past the end"},
        {"varint of 11 bytes", [](Out& o) { o << ~0ull << ~0ull; },
         [](In& i) { i.nextVarint(); }, "longer than 10 bytes"},
        {"unknown type index", [](Out& o) { o << std::uint8_t{4}; },
         [](In& i) { i.nextTypeId(); }, "unknown type index 2"},
        {"type defined out of order", [](Out& o) { o << std::uint8_t{3} << String8("T"); },
         [](In& i) { i.nextTypeId(); }, "type index 1 defined out of order: expected 0"},
        {"type name truncated", [](Out& o) { o << std::uint8_t{1} << std::uint8_t{9}; },
         [](In& i) { i.nextTypeId(); }, "string needs 9 bytes"},
        {"trailing bytes", [](Out& o) { o << 1u << std::uint8_t{1}; },
         [](In& i) {
             i.nextU32();
             i.expectEnd();
         },
         "1 bytes left after the value"},
        {"skip past the end", [](Out& o) { o << 1u; }, [](In& i) { i.nextBytes(5); },
         "skipped bytes needs 5 bytes, 4 left"},
        {"position past the end", [](Out& o) { o << 1u; },
         [](In& i) { i.positionIs(i.payloadBegin() + 5); }, "outside the record's window"},
        {"position before the payload", [](Out& o) { o << 1u; },
         [](In& i) { i.positionIs(i.payloadBegin() - 1); }, "outside the record's window"},
        {"malformed section header", [](Out& o) { o << std::uint16_t{0x0100}; },
         [](In& i) { i.sectionIs(1); }, "section header needs 3 bytes, 2 left"},
        {"section past the payload", [](Out& o) { o << std::uint8_t{1} << std::uint16_t{16}; },
         [](In& i) { i.sectionIs(1); }, "runs past the record"},
    };
    Limits reading;
    // The reader is stricter than the writer, which has the default limits. That is how a string
    // of 600 bytes can be written and then refused.
    reading.maxString = 500;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Ptr<Out> out = Out::outNew();
        out->nextHeaderIs(header(EntityId(5, 0), 262));
        *out << tokenOpen;
        c.write(*out);
        *out << tokenClose;
        out->nextHeaderIs(header(EntityId(5, 0), 263));
        *out << tokenOpen << 77u << tokenClose;
        Ptr<In> in = In::inNew(reading);
        transfer(*out, *in);
        ASSERT_TRUE(in->nextRecordIs());
        std::string msg = messageOf<Kel::RangeException>([&] { c.read(*in); });
        EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
        // Leaves the record wherever the failed read stopped. The next one is found by the
        // record's length and not by the position reached.
        in->recordDone();
        ASSERT_TRUE(in->nextRecordIs());
        EXPECT_EQ(in->record().header.attrId, 263);
        // The second record was written without an id, so the skipped one must still have counted
        // as the previous entity.
        EXPECT_EQ(in->record().header.entityId, EntityId(5, 0));
        EXPECT_EQ(in->nextU32(), 77u);
        EXPECT_NO_THROW(in->expectEnd());
        EXPECT_FALSE(in->nextRecordIs());
    }
}

// With no record current, reading a value throws, while asking for a record or a section just
// answers false and recordDone() does nothing.
TEST(NboAttrLog, ReadersOutsideARecordRefuse) {
    Ptr<In> in = In::inNew();
    EXPECT_THROW(in->nextU8(), Kel::RangeException);
    EXPECT_FALSE(in->nextRecordIs());
    EXPECT_FALSE(in->sectionIs(1));
    EXPECT_NO_THROW(in->recordDone());
}

TEST(NboAttrLog, EntityReferences) {
    Ptr<Out> out = Out::outNew();
    out->nextHeaderIs(header(EntityId(5, 0), 1));
    *out << tokenOpen << EntityId() << EntityId(9, 0) << tokenClose;
    Ptr<In> in = In::inNew();
    transfer(*out, *in);
    ASSERT_TRUE(in->nextRecordIs());
    // The id made by EntityId() stands for no entity and comes back as null, not as an error. An
    // id that cannot be resolved throws instead.
    EXPECT_TRUE(in->nextEntity() == nullptr);
    // No demuxer knows the id.
    EXPECT_THROW(in->nextEntity(), Kel::AttrLogEntityException);

    try {
        throwWrongEntityType();
    } catch (Kel::AttrLogEntityException const& e) {
        EXPECT_STREQ(e.what(), "Entity is the wrong type");
        // This exception concerns a type and names no ids, so the list is empty.
        EXPECT_TRUE(e.ids().empty());
        EXPECT_EQ(e.id(), Kel::ExceptionIds::attrLogEntity);
    }
}

TEST(NboAttrLog, PositionsPeekAndSkip) {
    Ptr<Out> out = Out::outNew();
    out->nextHeaderIs(header(EntityId(5, 0), 1));
    *out << tokenOpen << 1u << 2u << 3u << tokenClose;
    Ptr<In> in = In::inNew();
    transfer(*out, *in);
    ASSERT_TRUE(in->nextRecordIs());
    std::size_t const begin = in->position();
    EXPECT_EQ(begin, in->payloadBegin());
    EXPECT_EQ(in->remaining(), 12u);
    EXPECT_EQ(in->nextU32(), 1u);
    // Reading twice is allowed: the position goes back, and the bytes are still in the buffer.
    in->positionIs(begin); // peek again
    EXPECT_EQ(in->nextU32(), 1u);
    // Skips the second value, so the next read gives the third.
    in->nextBytes(4);
    EXPECT_EQ(in->nextU32(), 3u);
    in->positionIs(in->position()); // the window's end is a position too
    EXPECT_EQ(in->remaining(), 0u);
    // Overwriting an id in place.
    in->positionIs(begin);
    *in->at(begin + 3) = 9;
    // The u32 was 00 00 00 01, and its last byte has just been replaced. Getting 9 shows that at()
    // gives the buffer the readers read from and not a copy.
    EXPECT_EQ(in->nextU32(), 9u);
}

// --- sections and types ----------------------------------------------------------

TEST(NboAttrLog, Sections) {
    // A payload can be divided into sections of a number byte, a two-byte length and the content.
    // Values go into the section opened last, and the next section or the closing token completes
    // it.
    Ptr<Out> out = Out::outNew();
    out->nextHeaderIs(header(Wire::orphanEntityId, Wire::orphanAttrId));
    *out << tokenOpen;
    out->currentPayloadSectionIs(1);
    *out << TypeId(String8("Hardware::Qor::QorConfig"));
    out->currentPayloadSectionIs(3);
    *out << 4096u << String8("chip0");
    out->currentPayloadSectionIs(4);
    *out << EntityId(0x11, 0x22);
    *out << tokenClose;
    // Second record: an empty section, and no sections at all.
    out->nextHeaderIs(header(Wire::orphanEntityId, Wire::orphanAttrId));
    *out << tokenOpen;
    out->currentPayloadSectionIs(3);
    *out << tokenClose;
    out->nextHeaderIs(header(Wire::orphanEntityId, Wire::orphanAttrId));
    *out << tokenOpen << tokenClose;

    Bytes const b = committedBytes(*out);
    // length, flag 02, id 1 (difference 1 from 0: zig-zag 02), attr 136 = zig-zag 272 = 90 02,
    // section 1 of 26 bytes
    EXPECT_EQ(hex(Bytes(b.begin(), b.begin() + 8)), "39 02 02 90 02 01 00 1a");

    Ptr<In> in = In::inNew();
    transfer(*out, *in);
    ASSERT_TRUE(in->nextRecordIs());
    EXPECT_EQ(in->record().header.entityId, Wire::orphanEntityId);
    ASSERT_TRUE(in->sectionIs(4)); // any order
    EXPECT_EQ(in->nextEntityId(), EntityId(0x11, 0x22));
    EXPECT_NO_THROW(in->expectEnd());
    ASSERT_TRUE(in->sectionIs(1));
    EXPECT_EQ(in->remaining(), 26u);
    EXPECT_EQ(in->nextTypeId().name, "Hardware::Qor::QorConfig");
    EXPECT_NO_THROW(in->expectEnd());
    // Asking for a section that is not there answers false, and the next one can still be found.
    EXPECT_FALSE(in->sectionIs(2));
    ASSERT_TRUE(in->sectionIs(3));
    EXPECT_EQ(in->nextU32(), 4096u);
    EXPECT_EQ(in->nextString(), "chip0");
    EXPECT_NO_THROW(in->expectEnd());
    EXPECT_THROW(in->nextU8(), Kel::RangeException); // the window is the section
    ASSERT_TRUE(in->sectionIs(3)); // again, from its start
    EXPECT_EQ(in->nextU32(), 4096u);
    // Moves on although the current section was not read to its end.
    ASSERT_TRUE(in->nextRecordIs());
    ASSERT_TRUE(in->sectionIs(3));
    // A section that is present but empty answers true with nothing left, unlike one that is
    // missing.
    EXPECT_EQ(in->remaining(), 0u);
    EXPECT_FALSE(in->sectionIs(1));
    ASSERT_TRUE(in->nextRecordIs());
    EXPECT_FALSE(in->sectionIs(3));
    EXPECT_FALSE(in->nextRecordIs());
}

TEST(NboAttrLog, SectionsOver65535BytesRefused) {
    Ptr<Out> out = Out::outNew();
    // Each part is below the limit on strings. Two of them in one section make 80006 bytes, more
    // than its two-byte length can say.
    String8 const part(std::string(40000, 'p'));
    // Closed by the next section.
    out->nextHeaderIs(header(Wire::orphanEntityId, Wire::orphanAttrId));
    *out << tokenOpen;
    out->currentPayloadSectionIs(3);
    *out << part << part;
    // The size is known only when the section ends, so the fault comes from whatever closes it,
    // here the next section.
    EXPECT_THROW(out->currentPayloadSectionIs(4), Kel::RangeException);
    EXPECT_FALSE(out->inRecord());
    // Closed by token 3.
    out->nextHeaderIs(header(Wire::orphanEntityId, Wire::orphanAttrId));
    *out << tokenOpen;
    out->currentPayloadSectionIs(3);
    *out << part << part;
    std::string msg = messageOf<Kel::RangeException>([&] { *out << tokenClose; });
    EXPECT_NE(msg.find("exceeds 65535 bytes"), std::string::npos) << msg;
    EXPECT_EQ(out->bytesBuffered(), 0u);
    // Exactly 65535 bytes is fine.
    out->nextHeaderIs(header(Wire::orphanEntityId, Wire::orphanAttrId));
    *out << tokenOpen;
    out->currentPayloadSectionIs(3);
    *out << String8(std::string(65535 - 3, 'x')); // a three-byte length varint
    *out << tokenClose;
    Ptr<In> in = In::inNew();
    transfer(*out, *in);
    ASSERT_TRUE(in->nextRecordIs());
    ASSERT_TRUE(in->sectionIs(3));
    // The largest value of a two-byte length: 3 bytes of string length and 65532 of text.
    EXPECT_EQ(in->remaining(), 65535u);
}

TEST(NboAttrLog, TypeIdsDefinedOnceThenReferenced) {
    Ptr<Out> out = Out::outNew();
    Ptr<In> in = In::inNew();
    String8 const a("Hardware::Qor::QorConfig"), b("Hardware::Qor::QorStatus");
    auto record = [&](String8 const& type) {
        out->nextHeaderIs(header(EntityId(5, 0), 1));
        *out << tokenOpen << TypeId(type) << tokenClose;
        std::size_t n = out->committed();
        transfer(*out, *in);
        return n;
    };
    // length, flag, id 05, attr, code 01, name length, the 24 bytes of the name
    std::size_t const first = record(a);
    // Six bytes in front of the 24 of the name. Once the type and the entity are known, the same
    // record shrinks to 4.
    EXPECT_EQ(first, 30u);
    // length, flag (same entity), attr, code 00
    EXPECT_EQ(record(a), 4u);
    EXPECT_EQ(record(b), 29u); // a definition again: code 03 and the name
    record(a);
    record(b);
    String8 const names[] = {a, a, b, a, b};
    // 1 defines number 0 and 0 refers to it; 3 defines number 1 and 2 refers to that.
    std::uint64_t const codes[] = {1, 0, 3, 0, 2};
    for (std::size_t i = 0; i < 5; ++i) {
        ASSERT_TRUE(in->nextRecordIs());
        std::size_t p = in->position();
        EXPECT_EQ(in->nextVarint(), codes[i]);
        // The code was read as a plain varint, which leaves the type table alone. Going back lets
        // nextTypeId() take the definition in.
        in->positionIs(p);
        EXPECT_EQ(in->nextTypeId().name, names[i]);
        EXPECT_NO_THROW(in->expectEnd());
    }
    EXPECT_FALSE(in->nextRecordIs());

    // A new connection defines them again.
    out->reset();
    // Both ends have to forget together. A writer that still used old numbers would refer to types
    // the reader no longer has.
    in->reset();
    // b now gets number 0, and the entity id is written out again, so the size is that of the very
    // first record.
    EXPECT_EQ(record(b), first);
    ASSERT_TRUE(in->nextRecordIs());
    EXPECT_EQ(in->nextTypeId().name, b);

    // maxTypeIds, on either side.
    Limits two;
    two.maxTypeIds = 2;
    Ptr<Out> small = Out::outNew(two);
    small->nextHeaderIs(header(EntityId(5, 0), 1));
    *small << tokenOpen << TypeId(a) << TypeId(b) << TypeId(a);
    // Refused as the third name. The second use of a was a reference and took no place in the
    // table.
    EXPECT_THROW(*small << TypeId(String8("C")), Kel::RangeException);
    EXPECT_FALSE(small->inRecord());
    // The abandoned record took its definitions back with it.
    small->nextHeaderIs(header(EntityId(5, 0), 1));
    *small << tokenOpen << TypeId(b) << tokenClose;
    Ptr<In> strict = In::inNew(two);
    transfer(*small, *strict);
    ASSERT_TRUE(strict->nextRecordIs());
    // Code 1 defines number 0. The numbers given in the abandoned record are free again.
    EXPECT_EQ(strict->nextVarint(), 1u); // b is number 0
    Ptr<Out> many = Out::outNew();
    many->nextHeaderIs(header(EntityId(5, 0), 1));
    *many << tokenOpen << TypeId(a) << TypeId(b) << TypeId(String8("C")) << tokenClose;
    // The writer above may define three types, but this reader may hold two. The first two are
    // read normally and the third is refused.
    Ptr<In> strict2 = In::inNew(two);
    transfer(*many, *strict2);
    ASSERT_TRUE(strict2->nextRecordIs());
    EXPECT_EQ(strict2->nextTypeId().name, a);
    EXPECT_EQ(strict2->nextTypeId().name, b);
    std::string msg = messageOf<Kel::RangeException>([&] { strict2->nextTypeId(); });
    EXPECT_NE(msg.find("more than 2 type ids"), std::string::npos) << msg;
}

TEST(NboAttrLog, ResetForgetsTheConnection) {
    Ptr<Out> out = Out::outNew();
    out->nextHeaderIs(header(EntityId(5, 0), 1));
    *out << tokenOpen << 1u << tokenClose;
    out->nextHeaderIs(header(EntityId(5, 0), 1));
    *out << tokenOpen << 1u;
    // One record is committed and one is still open. The reset drops both.
    out->reset();
    EXPECT_EQ(out->bytesBuffered(), 0u);
    EXPECT_EQ(out->committed(), 0u);
    EXPECT_FALSE(out->inRecord());
    EXPECT_TRUE(out->hasSufficientBuffer());
    EXPECT_EQ(out->records(), 1u); // counters stay

    Ptr<In> in = In::inNew();
    // 03 02 0a 00 is a whole record of entity 5 with an empty payload. The 03 behind it is the
    // length of a record whose body has not come.
    feed(*in, Bytes{0x03, 0x02, 0x0a, 0x00, 0x03}); // entity 5, then half a record
    ASSERT_TRUE(in->nextRecordIs());
    EXPECT_FALSE(in->nextRecordIs());
    in->reset();
    EXPECT_EQ(in->bytesBuffered(), 0u);
    // A sameEntity record has no previous entity any more.
    feed(*in, Bytes{0x02, 0x03, 0x00});
    EXPECT_THROW(in->nextRecordIs(), Kel::AttrLogFramingException);
}

// --- volume ------------------------------------------------------------------------

// One scalar record of the steady path, and the check of it.
void writeScalar(Out& out, std::uint32_t i) {
    // Three records in four go to one entity and the fourth to another, so the stream mixes
    // records with and without an id. Everything follows from i, which lets readScalar() know what
    // to expect.
    out.nextHeaderIs(header(EntityId(5 + (i % 4 == 0 ? 2 : 0), 0x10), 262 + static_cast<int>(i % 3),
                            4));
    // Made once, so that writing a record does not build the name's string anew.
    static TypeId const type(String8("Hardware::Qor::QorConfig"));
    out << tokenOpen << i << (i % 2 == 0) << (i * 0.25) << static_cast<unsigned long long>(i)
        << EntityId(i, 1) << type << tokenClose;
}

bool readScalar(In& in, std::uint32_t i) {
    bool ok = in.record().header.entityId == EntityId(5 + (i % 4 == 0 ? 2 : 0), 0x10) &&
              in.record().header.attrId == 262 + static_cast<int>(i % 3);
    // Once ok is false the rest is skipped. A mismatch is reported as false rather than through a
    // test macro, which could itself allocate while mallocs are being counted.
    ok = ok && in.nextU32() == i;
    ok = ok && in.nextbool() == (i % 2 == 0);
    ok = ok && in.nextSeconds() == i * 0.25;
    ok = ok && in.nextU64() == i;
    ok = ok && in.nextEntityId() == EntityId(i, 1);
    std::size_t p = in.position();
    // Looks at the code alone. Record 0 has the definition, an odd code, and the later ones a
    // reference.
    ok = ok && (in.nextVarint() & 1) == (i == 0 ? 1u : 0u); // defined once, then referenced
    if (i == 0) {
        // Goes back to read the definition properly, since the reader has to enter the type in its
        // table.
        in.positionIs(p);
        ok = ok && in.nextTypeId().name == "Hardware::Qor::QorConfig";
    }
    ok = ok && in.remaining() == 0;
    return ok;
}

// Producer and consumer interleave, the transport taking chunks of sizes
// that do not line up with the records.
struct Pump {
    Ptr<Out> out = Out::outNew();
    Ptr<In> in = In::inNew();
    // Indices of the next record to write and to read. Record contents are computed from them, so
    // a lost or repeated record shows as a mismatch.
    std::uint32_t written = 0, read = 0;
    std::uint32_t rng = 12345;
    bool ok = true;
    std::size_t maxOutBuffered = 0, maxInBuffered = 0;

    // Writes some records, moves one chunk and reads what is complete. With 0 records it just
    // drains, which is how the tests empty the pipe at the end.
    void step(std::uint32_t records) {
        for (std::uint32_t k = 0; k < records; ++k) writeScalar(*out, written++);
        // Measured right after writing and before anything is taken, when the backlog is at its
        // largest.
        maxOutBuffered = std::max(maxOutBuffered, out->bytesBuffered());
        rng = rng * 1103515245u + 12345u;
        // From 1 to 1000 bytes, chosen by the upper bits of the generator, since the low bits of
        // this kind repeat after a short period.
        std::size_t chunk = 1 + (rng >> 16) % 1000;
        std::size_t n = std::min(chunk, out->committed());
        feed(*in, out->data(), n);
        out->consumed(n);
        maxInBuffered = std::max(maxInBuffered, in->bytesBuffered());
        while (in->nextRecordIs()) ok = ok && readScalar(*in, read++);
    }
};

TEST(NboAttrLog, ManyRecordsStayBounded) {
    Pump pump;
    for (int i = 0; i < 100000 / 10; ++i) {
        // 10000 steps with 12, 10 and 8 records in turn make 100002, just above the number checked
        // below.
        pump.step(10 - static_cast<std::uint32_t>(i % 3) * 2 + 2); // 12, 10, 8: on average 10
        // A bound far below what goes through: the buffers are reused.
        ASSERT_LE(pump.out->bufferCapacity(), 64u << 10) << i;
        ASSERT_LE(pump.in->bufferCapacity(), 64u << 10) << i;
    }
    // Drain what is left.
    while (pump.out->committed()) pump.step(0);
    // Checked after the drain, when the last records have been compared too.
    EXPECT_TRUE(pump.ok);
    EXPECT_EQ(pump.written, pump.read);
    EXPECT_GE(pump.written, 100000u);
    EXPECT_EQ(pump.out->records(), pump.in->records());
    EXPECT_EQ(pump.out->bytesTotal(), pump.in->bytesTotal());
    EXPECT_GT(pump.out->bytesTotal(), 3000000u);
    // A record is about 35 bytes, so a step writes some 350 and takes about 500 on average. The
    // backlog therefore stays far below this bound.
    EXPECT_LT(pump.maxOutBuffered, 16u << 10);
    EXPECT_EQ(pump.in->bytesBuffered(), 0u);
    EXPECT_EQ(pump.out->bytesBuffered(), 0u);
}

// Checks the counter itself: a count of 0 on the steady path says something only if an allocation
// is known to be counted.
TEST(NboAttrLog, AllocationCounter) {
    long n = allocationsDuring([] {
        allocationSink = new std::vector<int>(100);
        delete allocationSink;
        allocationSink = nullptr;
    });
    if (n < 0) GTEST_SKIP() << "malloc is not counted in this build";
    // One call for the vector object and one for its 100 ints.
    EXPECT_GE(n, 2);
}

TEST(NboAttrLog, NoAllocationOnTheSteadyPath) {
    Pump pump;
    // Buffers grow and the type is defined in this phase. Both need memory once, and neither
    // belongs to the steady path.
    for (int i = 0; i < 2000; ++i) pump.step(5); // warm-up: buffers and the type table
    while (pump.out->committed()) pump.step(0);
    std::size_t const outCapacity = pump.out->bufferCapacity();
    std::size_t const inCapacity = pump.in->bufferCapacity();
    // The same pump goes on, with its buffers and type table as the warm-up left them. A fresh one
    // would have to allocate.
    long const n = allocationsDuring([&] {
        for (int i = 0; i < 10000; ++i) pump.step(5);
        while (pump.out->committed()) pump.step(0);
    });
    EXPECT_TRUE(pump.ok);
    EXPECT_EQ(pump.written, pump.read);
    // Where malloc is not counted, the buffers at least did not grow.
    EXPECT_EQ(pump.out->bufferCapacity(), outCapacity);
    // Together with the check above, this still says something in builds where the count is not
    // available.
    EXPECT_EQ(pump.in->bufferCapacity(), inCapacity);
    if (n < 0) GTEST_SKIP() << "malloc is not counted in this build";
    EXPECT_EQ(n, 0);
}

} // namespace
