// Fuzzes the move to shared memory against an initiator that sends
// anything: the input is a program of steps that write bytes on the
// socket, send a switch message (any 16 bytes or a good one, with any
// count of socket bytes before it, a mapping of any size and seals, zero to
// two descriptors), write the ring the switch brought, and read through
// the acceptor in between. What the acceptor hands out must be the
// socket's bytes up to where it took the switch, then the ring's bytes
// (never a byte of a switch message, never one twice); a refused switch
// fails with a reason and keeps failing; every descriptor that came is
// closed once the acceptor is. A crash or a sanitizer report is a finding.
#include "ShmFuzz.h"

#include <Kel/ShmTransport>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Kel::ShmTransport;
using Side = ShmTransport::Side;

using ShmFuzz::finding;
using ShmFuzz::Reader;

int openDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

constexpr std::size_t ring = ShmTransport::minRingBytes;

// A memory file of bytes, with these seals (all of them when good).
int mappingOf(std::size_t bytes, bool allSeals) {
    int fd = ::memfd_create("fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) finding("memfd");
    int const seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    ::fcntl(fd, F_ADD_SEALS, allSeals ? seals : F_SEAL_GROW);
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    int const fdsBefore = openDescriptors();
    {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) finding("socketpair");
        Kel::ShmOptions o;
        o.ringBytes = ring;
        auto victim = Kel::shmTransportNew(Kel::socketTransportNew(sv[1], "unix:fuzz"), Side::acceptor, o);
        int const peer = sv[0];
        ::fcntl(peer, F_SETFL, O_NONBLOCK);

        // Bytes sent without a descriptor, everything sent on the socket,
        // the ring's bytes, and what the victim handed out.
        std::vector<std::uint8_t> socketBytes, wire, ringBytes, got;
        // A switch that lies (its bytes, or its count of the socket's
        // bytes before it) may make the victim split the stream elsewhere:
        // it then hands out the peer's bytes still, but not where an
        // honest peer's would be.
        bool lied = false;
        std::uint8_t* map = nullptr;       // the last mapping sent, as the peer holds it
        std::size_t mapBytes = 0;
        std::uint64_t ringTail = 0;
        bool broken = false;
        std::vector<std::uint8_t> buf(2 * ring);
        Reader r{data, size};
        while (r.n) {
            switch (r.u8() % 4) {
            case 0: { // bytes on the socket
                std::size_t n = r.u8();
                std::vector<std::uint8_t> b;
                for (std::size_t i = 0; i < n && r.n; ++i) b.push_back(r.u8());
                ssize_t put = ::send(peer, b.data(), b.size(), MSG_NOSIGNAL);
                if (put > 0) {
                    socketBytes.insert(socketBytes.end(), b.begin(), b.begin() + put);
                    wire.insert(wire.end(), b.begin(), b.begin() + put);
                }
                break;
            }
            case 1: { // a switch message
                std::uint8_t const how = r.u8();
                std::uint8_t msg[16] = {'K', 'e', 'l', 'S', 1, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0};
                if (how & 1)
                    for (auto& b : msg) b = r.u8();
                std::size_t const bytes = how & 2 ? r.u64() % (ShmTransport::controlBytes + 4 * ring)
                                                  : ShmTransport::controlBytes + 2 * ring;
                int const fd = mappingOf(bytes ? bytes : 1, !(how & 4));
                void* m = ::mmap(nullptr, bytes ? bytes : 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (m == MAP_FAILED) finding("mmap");
                if (map) ::munmap(map, mapBytes);
                map = static_cast<std::uint8_t*>(m);
                mapBytes = bytes ? bytes : 1;
                // The count of socket bytes before it: the truth or anything.
                std::uint64_t const count = how & 8 ? r.u64() : socketBytes.size();
                if (mapBytes >= sizeof(ShmTransport::Control))
                    reinterpret_cast<ShmTransport::Control*>(map)->sent[0].value = count;
                int const copies = (how >> 4) % 3;
                int fds[2] = {fd, fd};
                iovec iov{msg, sizeof msg};
                alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
                msghdr mh{};
                mh.msg_iov = &iov;
                mh.msg_iovlen = 1;
                if (copies) {
                    mh.msg_control = control;
                    mh.msg_controllen = CMSG_SPACE(static_cast<std::size_t>(copies) * sizeof(int));
                    cmsghdr* c = CMSG_FIRSTHDR(&mh);
                    c->cmsg_level = SOL_SOCKET;
                    c->cmsg_type = SCM_RIGHTS;
                    c->cmsg_len = CMSG_LEN(static_cast<std::size_t>(copies) * sizeof(int));
                    std::memcpy(CMSG_DATA(c), fds, static_cast<std::size_t>(copies) * sizeof(int));
                }
                // A message that does not go whole is the peer's loss: the
                // victim must cope with what came.
                ssize_t const sent = ::sendmsg(peer, &mh, MSG_NOSIGNAL);
                // Without a descriptor they are bytes like any others.
                if (!copies && sent > 0) socketBytes.insert(socketBytes.end(), msg, msg + sent);
                if (sent > 0) wire.insert(wire.end(), msg, msg + sent);
                if (copies && (how & 9)) lied = true;
                ::close(fd);
                break;
            }
            case 2: { // the ring the victim took, written as a writer would
                if (!victim->isShared() || !map || mapBytes < ShmTransport::controlBytes + 2 * ring) break;
                auto* c = reinterpret_cast<ShmTransport::Control*>(map);
                std::size_t const room = ring - static_cast<std::size_t>(ringTail - c->head[0].value) % (ring + 1);
                std::size_t n = r.u8() % (room + 1);
                for (std::size_t i = 0; i < n && r.n; ++i, ++ringTail) {
                    std::uint8_t const b = r.u8();
                    map[ShmTransport::controlBytes + ringTail % ring] = b;
                    ringBytes.push_back(b);
                }
                c->tail[0].value = ringTail;
                break;
            }
            case 3: { // a read
                std::size_t const n = 1 + r.u8() % buf.size();
                std::ptrdiff_t const g = victim->readSome(buf.data(), n);
                if (broken) {
                    if (g != Kel::Transport::failed) finding("a refused switch did not keep failing");
                    break;
                }
                if (g == Kel::Transport::failed) {
                    if (victim->error().empty()) finding("a failure without a reason");
                    broken = true;
                    break;
                }
                if (g > 0) got.insert(got.end(), buf.begin(), buf.begin() + g);
                break;
            }
            }
            // Checked after every step: a prefix of the socket's bytes (all
            // of them before the move), then the ring's; after a lie, no
            // more bytes than the peer sent.
            if (lied) {
                if (got.size() > wire.size() + ringBytes.size()) finding("more bytes than the peer sent");
                continue;
            }
            if (!victim->isShared()) {
                if (got.size() > socketBytes.size() || !std::equal(got.begin(), got.end(), socketBytes.begin()))
                    finding("bytes other than the socket's before the switch");
                continue;
            }
            bool fits = false;
            for (std::size_t k = 0; k <= got.size() && k <= socketBytes.size() && !fits; ++k) {
                if (k && got[k - 1] != socketBytes[k - 1]) break;
                std::size_t const rest = got.size() - k;
                fits = rest <= ringBytes.size() && std::equal(got.begin() + static_cast<std::ptrdiff_t>(k), got.end(), ringBytes.begin());
            }
            if (!fits) finding("bytes other than the socket's and then the ring's");
        }
        if (map) ::munmap(map, mapBytes);
        victim->close();
        ::close(peer);
    }
    if (openDescriptors() != fdsBefore) finding("a descriptor was left open");
    return 0;
}
