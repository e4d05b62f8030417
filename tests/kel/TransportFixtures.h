// Helpers of the transport and connection tests: a private temporary
// directory, connected transport pairs of each kind, and bounded waits.
#pragma once

#include "TempDir.h"

#include <Kel/Exception>
#include <Kel/Schemes>
#include <Kel/ShmTransport>
#include <Kel/Transport>

#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace TransportTest {

// A directory of its own under the system's temporary directory, removed
// with everything in it when the test ends, failed or not.
class TempDir : public TestFiles::TempDir {
  public:
    TempDir() : TestFiles::TempDir((std::filesystem::temp_directory_path() / "kel-test-XXXXXX").string()) {}
};

// What f threw: a refused endpoint's reason as "reason: ...", another
// RangeException's message, or "(nothing thrown)".
inline std::string thrownBy(std::function<void()> const& f) {
    try {
        f();
    } catch (Kel::EndpointException const& e) {
        return "reason: " + e.reason().str();
    } catch (Kel::RangeException const& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// Waits up to ms for any of fds (paired with events); false on time-out.
inline bool waitFor(std::initializer_list<std::pair<int, short>> fds, int ms) {
    pollfd p[4];
    nfds_t n = 0;
    for (auto [fd, ev] : fds)
        p[n++] = pollfd{fd, ev, 0};
    return ::poll(p, n, ms) > 0;
}

inline bool readable(int fd) { return waitFor({{fd, POLLIN}}, 0); }

// The next peer of l, waiting up to 5 s for one (a test failure without).
inline Kel::Ptr<Kel::Transport> acceptOne(Kel::Listener& l) {
    for (int i = 0; i < 50; ++i) {
        if (auto t = l.accept())
            return t;
        waitFor({{l.fd(), POLLIN}}, 100);
    }
    ADD_FAILURE() << "nothing to accept on " << l.description();
    return nullptr;
}

enum class Kind { memory, unixSocket, tcp, shm };

inline char const* kindName(Kind k) {
    switch (k) {
    case Kind::memory:
        return "Memory";
    case Kind::unixSocket:
        return "Unix";
    case Kind::tcp:
        return "Tcp";
    case Kind::shm:
        return "Shm";
    }
    return "?";
}

// Two connected ends of a transport of one kind: first the connecting
// (initiating) end, second the accepted one. The listener is closed once
// the peer is accepted.
struct Pair {
    Kel::Ptr<Kel::Transport> a, b;
};

inline Pair pairNew(Kind k, TempDir const& dir, std::size_t memoryCapacity = 1 << 16) {
    Pair p;
    if (k == Kind::memory) {
        auto [a, b] = Kel::memoryTransportPair(memoryCapacity);
        p.a = a;
        p.b = b;
        return p;
    }
    Kel::Ptr<Kel::Listener> l;
    if (k == Kind::unixSocket || k == Kind::shm) {
        std::string path = dir / "run/socket";
        l = k == Kind::shm ? Kel::shmListenerNew(Kel::String8(path)) : Kel::unixListenerNew(Kel::String8(path));
        p.a = k == Kind::shm ? Kel::Ptr<Kel::Transport>(Kel::shmConnect(Kel::String8(path)))
                             : Kel::unixConnect(Kel::String8(path));
    } else {
        l = Kel::tcpListenerNew("127.0.0.1", 0);
        p.a = Kel::tcpConnect("127.0.0.1", Kel::listenerPort(*l));
    }
    p.b = acceptOne(*l);
    l->close();
    // Shared memory at once, without a hello: the reads that follow bring
    // the switch to the acceptor, which answers.
    if (k == Kind::shm) static_cast<Kel::ShmTransport&>(*p.a).sharedIs();
    return p;
}

inline std::string kindParamName(::testing::TestParamInfo<Kind> const& info) {
    return kindName(info.param);
}

} // namespace TransportTest
