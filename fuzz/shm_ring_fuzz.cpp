// Fuzzes the shared-memory transport's reader and writer against a peer
// that writes anything into the mapping: the input is a program of steps
// that write bytes anywhere into the rings, set the peer's indexes and
// sleep words to any value, and read and write through the transport in
// between. What the transport hands out must be exactly the ring's bytes
// at its own read position (it never reads outside the ring, never hands
// out a byte twice or one it was not given), a corrupt index must fail with
// the reason and keep failing, and it must never write past the room the
// peer's index leaves. A crash or a sanitizer report is a finding.
#include "ShmFuzz.h"

#include <Kel/ShmTransport>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Kel::ShmTransport;
using Side = ShmTransport::Side;

using ShmFuzz::finding;
using ShmFuzz::Reader;

// One pair, switched: the victim is the acceptor; the test writes the
// initiator's side of the mapping by hand.
struct World {
    Kel::Ptr<ShmTransport> peer, victim;
    World() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) finding("socketpair");
        Kel::ShmOptions o;
        o.ringBytes = ShmTransport::minRingBytes;
        peer = Kel::shmTransportNew(Kel::socketTransportNew(sv[0], "unix:fuzz"), Side::initiator, o);
        victim = Kel::shmTransportNew(Kel::socketTransportNew(sv[1], "unix:fuzz"), Side::acceptor, o);
        peer->sharedIs();
        victim->sharedIs();
        char c;
        for (int i = 0; i < 8 && !(peer->isShared() && victim->isShared()); ++i) {
            victim->readSome(&c, 1);
            peer->readSome(&c, 1);
        }
        if (!peer->isShared() || !victim->isShared()) finding("the pair did not switch");
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    World w;
    ShmTransport::Control* c = w.peer->control();
    std::size_t const ring = w.victim->ringBytes();
    std::uint8_t* in = w.peer->ringOf(Side::initiator);  // the victim reads it
    std::uint8_t* out = w.peer->ringOf(Side::acceptor);  // the victim writes it
    std::uint64_t readPos = 0, writePos = 0;
    bool broken = false;
    std::vector<std::uint8_t> buf(2 * ring), expect(2 * ring);
    Reader r{data, size};
    while (r.n) {
        switch (r.u8() % 8) {
        case 0: { // bytes anywhere in the victim's inbound ring
            std::size_t at = r.u64() % ring;
            std::size_t n = r.u8();
            for (std::size_t i = 0; i < n && r.n; ++i) in[(at + i) % ring] = r.u8();
            break;
        }
        case 1: // the write index, near the victim's position or anything
            c->tail[0].value = r.u8() & 1 ? readPos + (r.u64() % (2 * ring)) : r.u64();
            break;
        case 2: // the read index of the victim's outbound ring
            c->head[1].value = r.u8() & 1 ? writePos - (r.u64() % (2 * ring)) : r.u64();
            break;
        case 3:
            c->sleep[0].bits = static_cast<std::uint32_t>(r.u64());
            c->sleep[1].bits = static_cast<std::uint32_t>(r.u64());
            break;
        case 4: { // a read, checked against the ring as it is now
            std::size_t n = r.u8() % (buf.size() + 1);
            std::uint64_t const tail = c->tail[0].value;
            std::uint64_t const avail = tail - readPos;
            // A read of nothing looks at nothing.
            bool const bad = avail > ring && n;
            if (!bad)
                for (std::size_t i = 0; i < avail && i < n; ++i) expect[i] = in[(readPos + i) % ring];
            std::ptrdiff_t got = w.victim->readSome(buf.data(), n);
            if (broken || bad) {
                if (got != Kel::Transport::failed) finding("a corrupt write index was not refused");
                if (w.victim->error().empty()) finding("a refusal without a reason");
                broken = true;
                break;
            }
            if (got < 0) finding("a good ring failed");
            std::size_t const want = avail > ring ? 0 : static_cast<std::size_t>(avail < n ? avail : n);
            if (static_cast<std::size_t>(got) != want) finding("a read took other than what there was");
            if (std::memcmp(buf.data(), expect.data(), want) != 0) finding("bytes other than the ring's");
            readPos += static_cast<std::uint64_t>(got);
            if (c->head[0].value != readPos) finding("the read position was not published");
            break;
        }
        case 5: { // a write, within the room the peer's read index leaves
            std::size_t n = r.u8() % (buf.size() + 1);
            std::uint64_t const head = c->head[1].value;
            std::uint64_t const used = writePos - head;
            bool const bad = used > ring && n;
            std::ptrdiff_t put = w.victim->writeSome(buf.data(), n);
            if (broken || bad) {
                if (put != Kel::Transport::failed) finding("a corrupt read index was not refused");
                broken = true;
                break;
            }
            if (put < 0) finding("a good ring refused a write");
            std::size_t const room = used > ring ? 0 : static_cast<std::size_t>(ring - used);
            if (static_cast<std::size_t>(put) != (room < n ? room : n)) finding("a write past the room");
            for (std::size_t i = 0; i < static_cast<std::size_t>(put); ++i)
                if (out[(writePos + i) % ring] != buf[i]) finding("a write that did not land");
            writePos += static_cast<std::uint64_t>(put);
            if (c->tail[1].value != writePos) finding("the write position was not published");
            break;
        }
        case 6: // the peer reads its ring (and rings if the victim asked)
            w.peer->readSome(buf.data(), r.u8());
            break;
        case 7: // the peer writes its ring as an honest writer would
            w.peer->writeSome(buf.data(), r.u8());
            break;
        }
    }
    return 0;
}
