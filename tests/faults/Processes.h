// Helpers of the fault tests: child processes that are killed and reaped
// when they go out of scope (or on request, with SIGKILL), lines read from
// them with a time-out, bounded activity loops, and the mirror's digest of
// the model that qor_test_server serves.
#pragma once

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
class Process {
public:
    explicit Process(std::vector<std::string> argv) {
        // A child that died makes a write to it fail, not end the test.
        ::signal(SIGPIPE, SIG_IGN);
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        if (::pipe2(in, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            throw std::runtime_error("pipe failed");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(in[0], 0);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        out_ = out[0];
        in_ = in[1];
        if (pid_ < 0) throw std::runtime_error("fork failed");
    }
    ~Process() {
        kill();
        if (out_ >= 0) ::close(out_);
        if (in_ >= 0) ::close(in_);
    }
    Process(Process const&) = delete;
    Process& operator=(Process const&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    void send(std::string const& line) {
        std::string l = line + "\n";
        if (in_ < 0 || ::write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
            throw std::runtime_error("write to the child failed");
    }

    // The next line the child prints (without the newline); empty at its
    // end or when none comes within limit.
    std::string line(std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || out_ < 0) return {};
            pollfd p{out_, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return {};
            char chunk[512];
            ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return {};
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // The next line that starts with prefix, the rest of it; others are
    // skipped. Empty when none comes within limit.
    std::string lineStartingWith(std::string const& prefix, std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            std::string l = line(left);
            if (l.empty()) return {};
            if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
        }
    }

    // Everything fd gives until its end, or until limit has passed.
    static void readAll(int fd, std::string& to, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return;
            char chunk[512];
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) return;
            to.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string buf_;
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
