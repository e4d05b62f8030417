// A child process of a test whose standard input and output are pipes:
// lines written to it, lines read from it with a time-out, and killed and
// reaped when its object goes, whatever the test's outcome.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace TestProcess {

using namespace std::chrono_literals;

// A child process (argv[0] found on the PATH, or a path) with its standard
// input and output on pipes (its standard error too with withStderr);
// killed (SIGKILL) and reaped when it goes, or on request.
class Child {
public:
    enum class Stderr { inherited, withStdout };

    explicit Child(std::vector<std::string> argv, Stderr err = Stderr::inherited) {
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
            if (err == Stderr::withStdout) ::dup2(out[1], 2);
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
    ~Child() {
        kill();
        if (out_ >= 0) ::close(out_);
        if (in_ >= 0) ::close(in_);
    }
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;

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

    // What the child prints from now until it closes its output, or until
    // limit has passed.
    std::string rest(std::chrono::milliseconds limit = 60s) {
        std::string r = std::move(buf_);
        buf_.clear();
        if (out_ >= 0) readAll(out_, r, limit);
        return r;
    }

    void signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }

    // Waits up to limit for the child to end and reaps it: its exit status,
    // or 128 and the signal that ended it; -1 if it is still running then.
    int wait(std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (pid_ <= 0) return -1;
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (r < 0 && errno != EINTR) return -1;
            if (std::chrono::steady_clock::now() > end) return -1;
            ::usleep(2000);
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

} // namespace TestProcess
