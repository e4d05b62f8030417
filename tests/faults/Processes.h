// Helpers of the fault tests: child processes that are killed and reaped
// when they go out of scope (or on request, with SIGKILL), lines read from
// them with a time-out, bounded activity loops, and the mirror's digest of
// the model that qor_test_server serves.
#pragma once

#include "ChildProcess.h"
#include "replication/ModelDigest.h"

#include <Kel/Mount>
#include <qor/HwQor>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Faults {

using namespace std::chrono_literals;

// Runs activity rounds until done() or the time is up.
inline bool runUntil(std::function<bool()> const& done, std::chrono::milliseconds limit = 10s,
                     int roundMs = 2) {
    auto end = std::chrono::steady_clock::now() + limit;
    auto* loop = Kel::ActivityConfig::current();
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        loop->runOnce(roundMs);
    }
    return true;
}

// Runs activity rounds for this long.
inline void runFor(std::chrono::microseconds time) {
    auto end = std::chrono::steady_clock::now() + time;
    auto* loop = Kel::ActivityConfig::current();
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
        loop->runOnce(static_cast<int>(std::min<long long>(left, 2)));
    }
}

// A child process with its standard input and output on pipes.
class Process : public TestProcess::Child {
public:
    explicit Process(std::vector<std::string> argv) : Child(ignoringSigpipe(std::move(argv))) {}

private:
    // A child that died makes a write to it fail, not end the test. Set
    // before the fork, as the child has always had it.
    static std::vector<std::string> ignoringSigpipe(std::vector<std::string> argv) {
        ::signal(SIGPIPE, SIG_IGN);
        return argv;
    }
};

// The number of open descriptors of process pid.
inline int descriptorsOf(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(path.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

template <class T>
Kel::Ptr<T> replica(Kel::Dir& d, char const* name) {
    return Kel::Ptr<T>(dynamic_cast<T*>(d.entity(name)));
}

// The mirror's digest of its replicas of the source's cell and directory;
// empty while it has none.
inline std::string mirroredDigest(Kel::Dir& mirror) {
    auto cell = replica<Hardware::Qor::CellConfig>(mirror, "cell0");
    auto dir = replica<Hardware::Qor::AllConfigDir>(mirror, "configs");
    if (!cell || !dir) return {};
    return ReplicationModel::digestOf(*cell, *dir);
}

// Whether the mirror holds exactly what a source of this generation with
// this model digest holds: the cell and directory, and the scalar chip
// entities the source derives from its generation.
inline bool mirrorEquals(Kel::Dir& mirror, std::string const& digest, unsigned generation) {
    auto cfg = replica<Hardware::Qor::QorConfig>(mirror, "chip0");
    auto st = replica<Hardware::Qor::QorStatus>(mirror, "chip0-status");
    if (!cfg || !st) return false;
    if (cfg->rngBytes() != 1000 + generation || st->cmdSuccess() != 100 * generation) return false;
    return mirroredDigest(mirror) == digest;
}

// The seed of a randomised test: QOR_FAULT_SEED when set, else fallback.
// Printed, so that a failing run can be repeated.
inline std::uint64_t seedFromEnvironment(std::uint64_t fallback) {
    std::uint64_t seed = fallback;
    if (char const* s = std::getenv("QOR_FAULT_SEED"); s && *s) seed = std::strtoull(s, nullptr, 0);
    std::printf("seed %llu (QOR_FAULT_SEED=%llu repeats this run)\n", static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    return seed;
}

} // namespace Faults
