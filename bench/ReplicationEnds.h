// What the replication benchmarks share: a connected pair of sockets, the
// options of the two ends, and a bounded run of the activity loop.
#pragma once

#include <Kel/Activity>
#include <Kel/Connection>

#include <chrono>
#include <functional>
#include <sys/socket.h>

namespace benchEnds {

inline bool socketPair(int sv[2]) {
    return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) == 0;
}

// Rounds until done() or for at most limit.
inline bool runUntil(std::function<bool()> const& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto* loop = Kel::ActivityConfig::current();
    auto const end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        loop->runOnce(0);
    }
    return true;
}

// Both ends live in this process, which has one id space: the mirror's end
// announces another, as a second process would.
inline Kel::Connection::Options endOptions(bool mirror) {
    Kel::Connection::Options o;
    o.role = mirror ? Kel::NboAttrLog::Wire::Role::acceptor : Kel::NboAttrLog::Wire::Role::initiator;
    o.name = mirror ? "bench-mirror" : "bench-source";
    if (mirror) o.idSpace = Kel::processIdSpace() ^ 0x5a5a5a5au;
    return o;
}

} // namespace benchEnds
