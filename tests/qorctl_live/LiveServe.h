// Helpers of the tests that run qorctl against a live `qorctl serve`: a
// private temporary directory, qorctl commands in the background read line
// by line, a server among them that is waited for until it prints its
// "listening <target>" line, and qorctl runs with a bounded time.
// Everything started here is killed and reaped, and the directory removed,
// when its object goes, also when a test fails.
#pragma once

#include "TempDir.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef QORCTL_PATH
#error "QORCTL_PATH (the path of the qorctl binary) must be defined"
#endif

namespace LiveServe {

using namespace std::chrono_literals;

// A directory of its own under /tmp (mode 0700), removed with everything in it.
class TempDir : public TestFiles::TempDir {
public:
    TempDir() : TestFiles::TempDir("/tmp/qorctl-live-XXXXXX") {}
};

namespace detail {

inline std::vector<std::string> environmentWith(std::map<std::string, std::string> const& env) {
    std::vector<std::string> r;
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        if (!env.count(s.substr(0, s.find('=')))) r.push_back(s);
    }
    for (auto const& [k, v] : env) r.push_back(k + "=" + v);
    return r;
}

// Starts qorctl with args; its stdout and stderr go to the given descriptors.
inline pid_t spawn(std::vector<std::string> const& args, std::map<std::string, std::string> const& env,
                   int out, int err) {
    std::vector<std::string> argStrings = {QORCTL_PATH};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings = environmentWith(env);
    std::vector<char*> argv, envp;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(out, 1);
        ::dup2(err, 2);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// Reaps pid, waiting at most limit; kills it (SIGKILL) if it is still there.
// Answers its exit status, or -1 if it did not exit by itself.
inline int reap(pid_t pid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    int ws = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &ws, WNOHANG);
        if (r == pid) return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() > end) break;
        std::this_thread::sleep_for(5ms);
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

inline std::string fileText(std::string const& path) {
    std::string s;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

// What a temporary file holds; it is closed.
inline std::string slurp(std::FILE* f) {
    std::string s;
    std::rewind(f);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::fclose(f);
    return s;
}

} // namespace detail

struct Result {
    int status = -1; // exit status; -1 if it did not exit by itself in time
    std::string out;
    std::string err;
};

// Runs qorctl with args (env added to the environment), killed after limit.
inline Result qorctl(std::vector<std::string> const& args, std::map<std::string, std::string> const& env = {},
                     std::chrono::milliseconds limit = 20s) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    if (!out || !err) throw std::runtime_error("tmpfile failed");
    pid_t pid = detail::spawn(args, env, fileno(out), fileno(err));
    Result r;
    r.status = detail::reap(pid, limit);
    r.out = detail::slurp(out);
    r.err = detail::slurp(err);
    return r;
}

// `qorctl ARGS` in the background: standard output through a pipe, read by
// line; standard error into a file of dir named after stem.
class Background {
public:
    Background(std::vector<std::string> const& args, std::string const& dir,
               std::map<std::string, std::string> const& env = {}, std::string const& stem = "background")
        : errPath_(dir + "/" + stem + "-" + std::to_string(++count()) + ".err") {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (err < 0) throw std::runtime_error("cannot open " + errPath_);
        pid_ = detail::spawn(args, env, fds[1], err);
        ::close(fds[1]);
        ::close(err);
        out_ = fds[0];
    }
    ~Background() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            detail::reap(pid_, 5s);
        }
        if (out_ >= 0) ::close(out_);
    }
    Background(Background const&) = delete;
    Background& operator=(Background const&) = delete;

    // The next line, without its newline; none at the end of the output or
    // when nothing comes within limit.
    std::optional<std::string> line(std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || out_ < 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            char buf[4096];
            ssize_t got = ::read(out_, buf, sizeof buf);
            if (got <= 0) {
                ::close(out_);
                out_ = -1;
                continue;
            }
            buffer_.append(buf, static_cast<std::size_t>(got));
        }
    }
    // Everything else it prints until it ends (bounded by limit).
    std::string rest(std::chrono::milliseconds limit = 10s) {
        std::string r;
        while (auto l = line(limit)) r += *l + "\n";
        return r + buffer_;
    }

    void signal(int sig) const {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    // Sends sig and waits (bounded) for it to exit; its exit status, -1 if
    // it was killed instead.
    int stop(int sig = SIGTERM, std::chrono::milliseconds limit = 10s) {
        if (pid_ <= 0) return status_;
        ::kill(pid_, sig);
        return wait(limit);
    }
    // Waits (bounded) for it to exit by itself, e.g. after refusing its
    // command line; its exit status, -1 if it had to be killed.
    int wait(std::chrono::milliseconds limit = 10s) {
        if (pid_ <= 0) return status_;
        status_ = detail::reap(pid_, limit);
        pid_ = -1;
        return status_;
    }
    std::string errorText() const { return detail::fileText(errPath_); }
    pid_t pid() const { return pid_; }

private:
    static unsigned& count() {
        static unsigned n = 0;
        return n;
    }
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string buffer_;
    std::string errPath_;
};

// `qorctl serve ARGS` in the background.
class Server : public Background {
public:
    Server(std::vector<std::string> args, std::string const& dir, std::map<std::string, std::string> env = {})
        : Background(withServe(std::move(args)), dir, env, "serve") {}

    // Waits for the "listening <target>" line; answers the target
    // ("unix:PATH" or "tcp:HOST:PORT"), or none (then errorText() says why).
    std::optional<std::string> listening(std::chrono::milliseconds limit = 10s) {
        while (auto l = line(limit)) {
            if (l->rfind("listening ", 0) == 0) return l->substr(10);
        }
        return std::nullopt;
    }

private:
    static std::vector<std::string> withServe(std::vector<std::string> args) {
        args.insert(args.begin(), "serve");
        return args;
    }
};

} // namespace LiveServe
