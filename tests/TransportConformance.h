// What every transport does, whatever carries its bytes: the suite
// EveryTransport, run on each kind by the test executable that can make it.
// An executable includes this header once and instantiates the suite with
// its kinds, each a name and a maker of connected pairs:
//
//     INSTANTIATE_TEST_SUITE_P(Kinds, EveryTransport,
//                              ::testing::Values(TransportKind{"Pipe", pipePair}),
//                              TransportConformance::kindName);
//
// A maker hands out both ends ready for bytes (a handshake, if the kind has
// one, done); the counters may count what that took, the tests count from
// where the pair starts.
#pragma once

#include "kel/TransportFixtures.h"

#include <Kel/Transport>

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace TransportConformance {

using TransportTest::Pair;
using TransportTest::TempDir;
using TransportTest::waitFor;

struct TransportKind {
    std::string name;
    // Connected ends: first the connecting one, second the accepted one.
    std::function<Pair(TempDir const&)> pairNew;
};
inline void PrintTo(TransportKind const& k, std::ostream* os) { *os << k.name; }
inline std::string kindName(::testing::TestParamInfo<TransportKind> const& info) {
    return info.param.name;
}

inline std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return v;
}

// Sends all of data from `from` while `to` reads it, waiting on the
// descriptors (never spinning) for at most 5 s. A memory end that was
// turned away is woken through its own descriptor, which a read clears.
inline std::vector<std::uint8_t> pump(Kel::Transport& from, Kel::Transport& to,
                                      std::vector<std::uint8_t> const& data) {
    std::vector<std::uint8_t> got;
    std::size_t sent = 0;
    std::uint8_t buf[8192];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
        bool progress = false;
        if (sent < data.size()) {
            std::ptrdiff_t w = from.writeSome(data.data() + sent, data.size() - sent);
            EXPECT_GE(w, 0) << from.error();
            if (w < 0)
                break;
            sent += static_cast<std::size_t>(w);
            progress |= w > 0;
        }
        std::ptrdiff_t r = to.readSome(buf, sizeof buf);
        EXPECT_GE(r, 0) << to.error();
        if (r < 0)
            break;
        got.insert(got.end(), buf, buf + r);
        progress |= r > 0;
        if (!progress) {
            if (!from.waitsForWritable())
                from.readSome(buf, 0); // clears a wakeup meant for the writer
            short wev = from.waitsForWritable() ? POLLOUT : POLLIN;
            waitFor({{to.fd(), POLLIN}, {from.fd(), sent < data.size() ? wev : short(0)}}, 200);
        }
    }
    return got;
}

class EveryTransport : public ::testing::TestWithParam<TransportKind> {
  protected:
    TempDir dir;
    Pair p = GetParam().pairNew(dir);
};

TEST_P(EveryTransport, BytesArriveIntactBothWays) {
    ASSERT_TRUE(p.a && p.b);
    std::uint64_t const aWritten = p.a->bytesWritten(), aRead = p.a->bytesRead();
    std::uint64_t const bRead = p.b->bytesRead();
    std::uint64_t const aWrites = p.a->writeCalls(), bReads = p.b->readCalls();
    auto ab = pattern(3 << 20, 1);
    EXPECT_TRUE(pump(*p.a, *p.b, ab) == ab);
    auto ba = pattern(100000, 2);
    EXPECT_TRUE(pump(*p.b, *p.a, ba) == ba);
    EXPECT_EQ(p.a->bytesWritten() - aWritten, ab.size());
    EXPECT_EQ(p.b->bytesRead() - bRead, ab.size());
    EXPECT_EQ(p.a->bytesRead() - aRead, ba.size());
    EXPECT_GT(p.a->writeCalls(), aWrites);
    EXPECT_GT(p.b->readCalls(), bReads);
}

TEST_P(EveryTransport, WritesAreCutToTheChunkLimit) {
    ASSERT_TRUE(p.a && p.b);
    p.a->maxWriteChunkIs(1);
    EXPECT_EQ(p.a->writeSome("hello", 5), 1);
    // Room for all five: one came.
    char h[5] = {};
    ASSERT_TRUE(waitFor({{p.b->fd(), POLLIN}}, 5000));
    EXPECT_EQ(p.b->readSome(h, sizeof h), 1);
    EXPECT_EQ(h[0], 'h');
    auto data = pattern(300, 3);
    auto writesBefore = p.a->writeCalls();
    EXPECT_TRUE(pump(*p.a, *p.b, data) == data);
    EXPECT_GE(p.a->writeCalls() - writesBefore, data.size());
}

TEST_P(EveryTransport, PeerCloseIsTheEndOfTheStreamAfterTheLastBytes) {
    ASSERT_TRUE(p.a && p.b);
    EXPECT_EQ(p.a->writeSome("bye", 3), 3);
    p.a->close();
    EXPECT_TRUE(p.a->isClosed());
    char buf[16];
    std::string got;
    std::ptrdiff_t r = 0;
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(waitFor({{p.b->fd(), POLLIN}}, 5000));
        r = p.b->readSome(buf, sizeof buf);
        if (r <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    EXPECT_EQ(got, "bye");
    EXPECT_EQ(r, Kel::Transport::endOfStream);
    EXPECT_EQ(p.a->readSome(buf, 1), Kel::Transport::failed) << "closed itself";
    EXPECT_EQ(p.a->writeSome("x", 1), Kel::Transport::failed);
}

TEST_P(EveryTransport, WritingToAClosedPeerFailsWithoutASignal) {
    ASSERT_TRUE(p.a && p.b);
    p.b->close();
    auto data = pattern(1 << 16, 4);
    std::ptrdiff_t w = 0;
    // A socket may take the first bytes before it learns of the close.
    for (int i = 0; i < 100 && w >= 0; ++i) {
        w = p.a->writeSome(data.data(), data.size());
        if (w >= 0)
            waitFor({{p.a->fd(), POLLIN}}, 20);
    }
    EXPECT_EQ(w, Kel::Transport::failed);
    EXPECT_FALSE(p.a->error().empty());
}

} // namespace TransportConformance
