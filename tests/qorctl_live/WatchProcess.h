// Helpers of the watch and demo tests: a qorctl command in the background
// whose output is read line by line (killed and reaped when it goes), the
// flat JSON objects watch --json prints, and the processes whose command
// line names a path (what a test must find gone).
#pragma once

#include "LiveServe.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace WatchProcess {

using namespace std::chrono_literals;

// `qorctl ARGS` in the background: standard output through a pipe, read by
// line; standard error into a file of dir.
class Background {
public:
    Background(std::vector<std::string> const& args, std::string const& dir,
               std::map<std::string, std::string> const& env = {})
        : errPath_(dir + "/background-" + std::to_string(++count()) + ".err") {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (err < 0) throw std::runtime_error("cannot open " + errPath_);
        pid_ = LiveServe::detail::spawn(args, env, fds[1], err);
        ::close(fds[1]);
        ::close(err);
        out_ = fds[0];
    }
    ~Background() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            LiveServe::detail::reap(pid_, 5s);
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
    // Waits (bounded) for it to exit; its exit status, -1 if it had to be killed.
    int wait(std::chrono::milliseconds limit = 10s) {
        if (pid_ <= 0) return status_;
        status_ = LiveServe::detail::reap(pid_, limit);
        pid_ = -1;
        return status_;
    }
    std::string errorText() const { return LiveServe::detail::fileText(errPath_); }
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

// The members of a flat JSON object whose values are strings, as watch
// --json writes them; none for a line that is not one.
inline std::optional<std::map<std::string, std::string>> flatJson(std::string const& line) {
    std::map<std::string, std::string> r;
    std::size_t i = 0;
    auto blanks = [&] {
        while (i < line.size() && line[i] == ' ') ++i;
    };
    auto str = [&]() -> std::optional<std::string> {
        if (i >= line.size() || line[i] != '"') return std::nullopt;
        std::string s;
        for (++i; i < line.size(); ++i) {
            char c = line[i];
            if (c == '"') {
                ++i;
                return s;
            }
            if (c == '\\') {
                if (++i >= line.size()) return std::nullopt;
                char e = line[i];
                if (e == 'n') s += '\n';
                else if (e == 't') s += '\t';
                else if (e == 'u') {
                    if (i + 4 >= line.size()) return std::nullopt;
                    s += "\\u" + line.substr(i + 1, 4);
                    i += 4;
                } else s += e;
                continue;
            }
            s += c;
        }
        return std::nullopt;
    };
    blanks();
    if (i >= line.size() || line[i++] != '{') return std::nullopt;
    for (;;) {
        blanks();
        auto k = str();
        if (!k) return std::nullopt;
        blanks();
        if (i >= line.size() || line[i++] != ':') return std::nullopt;
        blanks();
        auto v = str();
        if (!v || r.count(*k)) return std::nullopt;
        r[*k] = *v;
        blanks();
        if (i < line.size() && line[i] == ',') {
            ++i;
            continue;
        }
        if (i < line.size() && line[i] == '}' && i + 1 == line.size()) return r;
        return std::nullopt;
    }
}

// The processes (other than this one) whose command line contains text.
inline std::vector<pid_t> processesNaming(std::string const& text) {
    std::vector<pid_t> r;
    DIR* d = ::opendir("/proc");
    if (!d) return r;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end || pid == ::getpid()) continue;
        std::string cmd = LiveServe::detail::fileText(std::string("/proc/") + e->d_name + "/cmdline");
        for (char& c : cmd)
            if (c == '\0') c = ' ';
        if (cmd.find(text) != std::string::npos) r.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return r;
}

} // namespace WatchProcess
