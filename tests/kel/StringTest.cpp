// Kel/String: format, bitReverse, Name hashing and order.
#include <Kel/String>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

TEST(Format, AnyLength) {
    // Around the size of the inline buffer and well past it.
    for (std::size_t n : {0u, 1u, 254u, 255u, 256u, 257u, 4000u}) {
        std::string s(n, 'x');
        if (n)
            s.back() = 'y';
        Kel::String8 r = Kel::format("<%s>", s.c_str());
        EXPECT_EQ(r.str(), "<" + s + ">") << n;
        EXPECT_EQ(r.size(), n + 2);
    }
    EXPECT_EQ(Kel::format("%d-%s-%u-%.2f", -42, "x", 7u, 1.5).str(), "-42-x-7-1.50");
    EXPECT_EQ(Kel::format("%s", "").str(), "");
}

TEST(BitReverse, Table) {
    struct Case {
        std::uint32_t in, out;
    };
    Case const cases[] = {
        {0x00000000u, 0x00000000u}, {0x00000001u, 0x80000000u}, {0x80000000u, 0x00000001u},
        {0xffffffffu, 0xffffffffu}, {0x0000ffffu, 0xffff0000u}, {0x000000f0u, 0x0f000000u},
        {0x12345678u, 0x1e6a2c48u}, {0x00000006u, 0x60000000u}, {0xaaaaaaaau, 0x55555555u},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(Kel::bitReverse(c.in), c.out) << std::hex << c.in;
        EXPECT_EQ(Kel::bitReverse(c.out), c.in) << std::hex << c.out;
    }
    static_assert(Kel::bitReverse(2u) == 0x40000000u, "usable in constant expressions");
}

// Collections walk their members in the order of these hashes, so the
// values are part of what users see (and of the documented examples): they
// are pinned, for every length class of the hash (short names are hashed
// inline, longer ones out of line).
TEST(Name, HashValuesStayTheSame) {
    struct Case {
        char const* text;
        std::uint32_t hash;
    };
    Case const cases[] = {
        {"", 0xbaf265e9u},        {"a", 0x740d20c2u},        {"ab", 0x9a103253u},
        {"abc", 0x8ff9d637u},     {"chip", 0x8d00e84au},     {"chip0", 0x61dbc192u},
        {"chip99", 0x8751ce5bu},  {"chip999", 0xec60d649u},  {"rngBytes", 0xda230d68u},
        {"cmdTimeout", 0xd45945a5u}, {"a name of twenty-one", 0x014bd4a3u},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(Kel::Name(c.text).hash(), c.hash) << c.text;
        EXPECT_EQ(Kel::Name(std::string(c.text)).hash(), c.hash) << c.text;
        EXPECT_EQ(Kel::hashBytes(c.text, std::strlen(c.text)), c.hash) << c.text;
    }
}

// Names of every length differ when any one byte does, and equal names of
// every length compare equal, however they were made.
TEST(Name, EqualityLooksAtEveryByte) {
    for (std::size_t n = 0; n <= 24; ++n) {
        std::string const text(n, 'x');
        Kel::Name const a(text);
        EXPECT_EQ(a, Kel::Name(text.c_str())) << n;
        EXPECT_EQ(a, Kel::Name(std::string_view(text))) << n;
        for (std::size_t i = 0; i < n; ++i) {
            std::string other = text;
            other[i] = 'y';
            EXPECT_NE(a, Kel::Name(other)) << n << " at " << i;
        }
        EXPECT_NE(a, Kel::Name(text + "x")) << n;
    }
}

TEST(Name, HashDependsOnTheBytesOnly) {
    std::string const s = "chip0";
    Kel::Name const names[] = {Kel::Name("chip0"), Kel::Name(s), Kel::Name(std::string_view(s)),
                               Kel::Name(Kel::String8(s))};
    for (auto const& n : names) {
        EXPECT_EQ(n, names[0]);
        EXPECT_EQ(n.hash(), names[0].hash());
        EXPECT_EQ(n.hash(), Kel::hashBytes(s.data(), s.size()));
        EXPECT_EQ(n.reversedHash(), Kel::bitReverse(n.hash()));
    }
    EXPECT_EQ(Kel::Name().hash(), Kel::Name("").hash());
    EXPECT_EQ(Kel::Name(), Kel::Name(""));

    // Bytes after a NUL count.
    Kel::Name const a(std::string("a\0b", 3)), b(std::string("a\0c", 3)), c("a");
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(a.size(), 3u);
    EXPECT_NE(a.hash(), b.hash());
}

TEST(Name, OrderIsByteOrder) {
    struct Case {
        std::string lo, hi;
    };
    Case const cases[] = {
        {"", "a"},
        {"a", "ab"},
        {"A", "a"},
        {"chip10", "chip9"},
        {"z", "\x80"},
        {"\x7f", "\xff"},
        {std::string("a\0", 2), "a\x01"},
    };
    for (auto const& c : cases) {
        EXPECT_TRUE(Kel::Name(c.lo) < Kel::Name(c.hi)) << c.lo << " < " << c.hi;
        EXPECT_FALSE(Kel::Name(c.hi) < Kel::Name(c.lo));
    }
    EXPECT_FALSE(Kel::Name("x") < Kel::Name("x"));
}

} // namespace
