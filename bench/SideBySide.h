// What the two-process replication drivers share (bench/side-by-side/ours.cpp
// and bench/peers/qtro/qtro.cpp): the source process starts its replica as a
// child pinned to another CPU with taskset, talks to it by lines over its
// standard input and output, and reports its figures as one JSON object.
//
// Neither the framework nor the peer is used here, so both drivers measure
// with the same clock, counters and statistics.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace sideBySide {

// CLOCK_MONOTONIC is one clock for every process of the machine, so a time
// taken in the replica can be set against one taken in the source.
inline std::int64_t nowNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline std::uint64_t rssBytes() {
    std::ifstream f("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    f >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The peak resident size (VmHWM), and its reset to the resident size now
// (Linux 4.0 on), so that one run's peak is not an earlier run's.
inline std::uint64_t hwmBytes() {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) << 10;
    }
    return 0;
}
inline void hwmReset() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5\n";
}

// A line of /proc/self/io ("rchar", "wchar"): the bytes this process moved
// through read and write calls of any kind.
inline std::uint64_t ioCounter(char const* key) {
    std::ifstream f("/proc/self/io");
    std::string k;
    std::uint64_t v = 0;
    while (f >> k >> v) {
        if (k.size() == std::strlen(key) + 1 && k.compare(0, k.size() - 1, key) == 0) return v;
    }
    return 0;
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t const n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The value below which a fraction p of the samples lie (nearest rank).
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t rank = static_cast<std::size_t>(p * static_cast<double>(v.size()) + 0.999999);
    rank = std::clamp<std::size_t>(rank, 1, v.size());
    return v[rank - 1];
}

// A private directory for the sockets of one run, removed at exit.
inline std::string tempDir() {
    char tmpl[] = "/tmp/hwqor-side-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    return tmpl;
}

// The replica: this same program, started with args and pinned with
// taskset to cpu (no pinning when cpu < 0).
class Child {
public:
    Child(std::vector<std::string> const& args, int cpu) {
        char self[4096];
        ssize_t const n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) throw std::runtime_error("readlink /proc/self/exe failed");
        self[n] = 0;
        std::vector<std::string> argv;
        if (cpu >= 0) argv = {"taskset", "-c", std::to_string(cpu)};
        argv.push_back(self);
        argv.insert(argv.end(), args.begin(), args.end());

        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        }
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            std::vector<char*> cargv;
            for (auto& a : argv) cargv.push_back(a.data());
            cargv.push_back(nullptr);
            ::execvp(cargv[0], cargv.data());
            std::fprintf(stderr, "exec %s: %s\n", cargv[0], std::strerror(errno));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
        ::fcntl(fromChild_, F_SETFL, ::fcntl(fromChild_, F_GETFL) | O_NONBLOCK);
    }
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;
    ~Child() {
        if (toChild_ >= 0) ::close(toChild_);
        if (fromChild_ >= 0) ::close(fromChild_);
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    int fd() const { return fromChild_; }

    void send(std::string const& line) {
        std::string l = line + "\n";
        if (::write(toChild_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
            throw std::runtime_error("the replica's input is closed");
        }
    }

    // A whole line from the replica if one is there, without waiting.
    // Throws once the replica has ended.
    bool pollLine(std::string& line) {
        for (;;) {
            auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return true;
            }
            char b[4096];
            ssize_t n = ::read(fromChild_, b, sizeof b);
            if (n > 0) {
                buf_.append(b, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) throw std::runtime_error("the replica ended: " + buf_);
            return false;
        }
    }

    // Waits (blocking, up to limitMs) for a line; for when the source has
    // nothing to serve meanwhile.
    std::string waitLine(int limitMs = 120000) {
        std::string line;
        std::int64_t const end = nowNs() + std::int64_t{limitMs} * 1000000;
        while (!pollLine(line)) {
            if (nowNs() > end) throw std::runtime_error("the replica did not answer in time");
            pollfd p{fromChild_, POLLIN, 0};
            ::poll(&p, 1, 100);
        }
        return line;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buf_;
};

// The words of a line.
inline std::vector<std::string> words(std::string const& line) {
    std::istringstream s(line);
    std::vector<std::string> w;
    for (std::string x; s >> x;) w.push_back(x);
    return w;
}

// A line "<word> ..." from the replica, checked to start with word.
inline std::vector<std::string> expectLine(std::string const& line, char const* word) {
    auto w = words(line);
    if (w.empty() || w[0] != word) {
        throw std::runtime_error(std::string("the replica said \"") + line + "\", not " + word);
    }
    return w;
}

// The replica's side of the line protocol: lines from the source on its
// standard input, without blocking (the replica's loop watches fd 0).
class Input {
public:
    Input() { ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK); }
    // Returns false at the end of the input (the source is gone).
    bool read(std::vector<std::string>& lines) {
        for (;;) {
            char b[4096];
            ssize_t n = ::read(0, b, sizeof b);
            if (n > 0) {
                buf_.append(b, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) return false;
            break;
        }
        for (std::size_t nl; (nl = buf_.find('\n')) != std::string::npos; buf_.erase(0, nl + 1)) {
            lines.push_back(buf_.substr(0, nl));
        }
        return true;
    }

private:
    std::string buf_;
};

inline void say(std::string const& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The figures of one scenario: samples per metric, printed as medians.
class Report {
public:
    explicit Report(std::string system, std::string scenario)
        : system_(std::move(system)), scenario_(std::move(scenario)) {}
    void add(std::string const& metric, double v) { samples_[metric].push_back(v); }
    void note(std::string const& key, std::string const& v) { notes_[key] = v; }
    void print() const {
        std::printf("{\"system\": \"%s\", \"scenario\": \"%s\", \"median\": {", system_.c_str(),
                    scenario_.c_str());
        char const* sep = "";
        for (auto const& [k, v] : samples_) {
            std::printf("%s\"%s\": %.9g", sep, k.c_str(), median(v));
            sep = ", ";
        }
        std::printf("}, \"samples\": {");
        sep = "";
        for (auto const& [k, v] : samples_) {
            std::printf("%s\"%s\": [", sep, k.c_str());
            char const* s2 = "";
            for (double x : v) {
                std::printf("%s%.9g", s2, x);
                s2 = ", ";
            }
            std::printf("]");
            sep = ", ";
        }
        std::printf("}, \"notes\": {");
        sep = "";
        for (auto const& [k, v] : notes_) {
            std::printf("%s\"%s\": \"%s\"", sep, k.c_str(), v.c_str());
            sep = ", ";
        }
        std::printf("}}\n");
        std::fflush(stdout);
    }

private:
    std::string system_;
    std::string scenario_;
    std::map<std::string, std::vector<double>> samples_;
    std::map<std::string, std::string> notes_;
};

// The command line of both drivers:
//   <program> SCENARIO [--reps N] [--replica-cpu C] [...]  the source
//   <program> --replica SCENARIO SOCKET [...]              the replica (started by the source)
// Scenarios: tight, every, latency, sync, slow, and floor (latency over a
// bare socket, no replication at all).
struct Args {
    bool replica = false;
    std::string scenario;
    std::string socket;
    int reps = 5;
    int replicaCpu = -1;
    unsigned objects = 1000;
    std::uint64_t changes = 100000;
    std::uint64_t slowChanges = 10000000;
    unsigned roundTrips = 10000;
    int stopMs = 5000;
    // Latency: both loops poll without waiting instead of sleeping in the
    // kernel until the socket is readable.
    bool spin = false;
    // Ours: the capacity of the source's output buffer (0: the default).
    std::size_t bufferKiB = 0;
    // Ours: the transport (unix or shm), and the activity's spin before it
    // sleeps in microseconds (0: none); rate: a round of the source's loop
    // every this many changes; idle: how long nothing is sent.
    std::string transport = "unix";
    int spinUs = 0;
    unsigned yieldEvery = 100;
    int idleMs = 2000;
    // Ours, fanout: the mirrors of the one source, and the CPUs they are
    // pinned to in turn (mirror i on the (i mod n)th of the list).
    unsigned mirrors = 1;
    std::vector<int> mirrorCpus;
};

[[noreturn]] inline void usage(char const* prog) {
    std::fprintf(stderr,
                 "usage: %s (tight|every|latency|sync|slow|floor|rate|idle|fanout) [--reps N] [--replica-cpu C]\n"
                 "          [--changes N] [--slow-changes N] [--round-trips N] [--objects N]"
                 " [--stop-ms MS] [--spin 0|1]\n"
                 "          [--buffer-kib N (ours: the source's output buffer)]\n"
                 "          [--transport unix|shm] [--spin-us N] [--yield-every N] [--idle-ms MS] (ours)\n"
                 "          [--mirrors N] [--mirror-cpus C,C,...] (ours, fanout)\n",
                 prog);
    std::exit(2);
}

inline Args parseArgs(int argc, char** argv) {
    Args a;
    int i = 1;
    if (i < argc && std::string(argv[i]) == "--replica") {
        if (argc < 4) usage(argv[0]);
        a.replica = true;
        a.scenario = argv[2];
        a.socket = argv[3];
        i = 4;
    } else {
        if (i >= argc) usage(argv[0]);
        a.scenario = argv[i++];
    }
    for (; i < argc; ++i) {
        std::string k = argv[i];
        if (i + 1 >= argc) usage(argv[0]);
        std::string v = argv[++i];
        if (k == "--reps") a.reps = std::stoi(v);
        else if (k == "--replica-cpu") a.replicaCpu = std::stoi(v);
        else if (k == "--changes") a.changes = std::stoull(v);
        else if (k == "--slow-changes") a.slowChanges = std::stoull(v);
        else if (k == "--round-trips") a.roundTrips = static_cast<unsigned>(std::stoul(v));
        else if (k == "--objects") a.objects = static_cast<unsigned>(std::stoul(v));
        else if (k == "--stop-ms") a.stopMs = std::stoi(v);
        else if (k == "--spin") a.spin = v == "1";
        else if (k == "--buffer-kib") a.bufferKiB = std::stoull(v);
        else if (k == "--transport") a.transport = v;
        else if (k == "--spin-us") a.spinUs = std::stoi(v);
        else if (k == "--yield-every") a.yieldEvery = static_cast<unsigned>(std::stoul(v));
        else if (k == "--idle-ms") a.idleMs = std::stoi(v);
        else if (k == "--mirrors") a.mirrors = static_cast<unsigned>(std::stoul(v));
        else if (k == "--mirror-cpus") {
            std::istringstream cpus(v);
            for (std::string c; std::getline(cpus, c, ',');) a.mirrorCpus.push_back(std::stoi(c));
        } else usage(argv[0]);
    }
    static char const* const known[] = {"tight", "every", "latency", "sync", "slow", "floor", "rate", "idle", "fanout"};
    if (std::find(std::begin(known), std::end(known), a.scenario) == std::end(known)) usage(argv[0]);
    return a;
}

// The replica's arguments for the options that concern it.
inline std::vector<std::string> replicaArgs(Args const& a, std::string const& socket) {
    return {"--replica", a.scenario, socket, "--objects", std::to_string(a.objects), "--spin", a.spin ? "1" : "0",
            "--transport", a.transport, "--spin-us", std::to_string(a.spinUs)};
}

// --- the floor of the latency: the same two pinned processes, a bare Unix
// socket between them, 9 bytes each way per round trip ------------------------------

inline int unixSocket() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    return fd;
}

inline sockaddr_un unixAddress(std::string const& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) throw std::runtime_error("socket path too long: " + path);
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    return sa;
}

// One message of n bytes from fd, waiting in poll or spinning.
inline bool receive(int fd, char* buf, std::size_t n, bool spin) {
    std::size_t got = 0;
    while (got < n) {
        if (!spin) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return false;
        }
        ssize_t r = ::recv(fd, buf + got, n - got, MSG_DONTWAIT);
        if (r == 0) return false;
        if (r < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

inline void floorLatency(Args const& a, char const* system) {
    Report r(system, a.scenario);
    for (int rep = 0; rep < a.reps; ++rep) {
        std::string const dir = tempDir();
        std::string const path = dir + "/socket";
        int const l = unixSocket();
        sockaddr_un sa = unixAddress(path);
        if (::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l, 1) != 0) {
            throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
        }
        std::vector<double> rtt;
        {
            Child child(replicaArgs(a, path), a.replicaCpu);
            int const fd = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) throw std::runtime_error(std::string("accept: ") + std::strerror(errno));
            char buf[9] = {};
            for (unsigned i = 0; i < a.roundTrips; ++i) {
                std::int64_t const t0 = nowNs();
                if (::send(fd, buf, sizeof buf, MSG_NOSIGNAL) != sizeof buf || !receive(fd, buf, sizeof buf, a.spin)) {
                    throw std::runtime_error("the echo failed");
                }
                rtt.push_back(static_cast<double>(nowNs() - t0));
            }
            ::close(fd);
        }
        ::close(l);
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
        r.add("one_way_median_us", median(rtt) / 2 / 1e3);
        r.add("one_way_p99_us", percentile(rtt, 0.99) / 2 / 1e3);
    }
    r.print();
}

inline int floorEcho(Args const& a) {
    int const fd = unixSocket();
    sockaddr_un sa = unixAddress(a.socket);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    char buf[9];
    while (receive(fd, buf, sizeof buf, a.spin)) {
        if (::send(fd, buf, sizeof buf, MSG_NOSIGNAL) != sizeof buf) break;
    }
    ::close(fd);
    return 0;
}

} // namespace sideBySide
