// Commands for tests that make hosts of their own (network namespaces): a
// program run with a bound on its time and its output kept, whether a tool
// is installed, and the removal of what a crashed run left.
#pragma once

#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace HostCommands {

using namespace std::chrono_literals;

struct CommandResult {
    int status = -1;
    std::string output;
};

// Runs argv (both streams kept) for at most limit.
inline CommandResult command(std::vector<std::string> argv, std::string const& input = {},
                             std::chrono::milliseconds limit = 10s) {
    CommandResult r;
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return r;
    if (::pipe2(in, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return r;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        std::fprintf(stderr, "cannot run %s\n", args[0]);
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) {
    }
    ::close(in[1]);
    TestProcess::Child::readAll(out[0], r.output, limit);
    ::close(out[0]);
    if (pid < 0)
        return r;
    auto const end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            r.output += " (killed: took too long)";
            return r;
        }
        std::this_thread::sleep_for(2ms);
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

inline bool haveCommand(char const* name) {
    return command({"sh", "-c", std::string("command -v ") + name}).status == 0;
}

// Deletes the network namespaces named prefix<pid>... whose process is gone.
inline void removeStaleNamespaces(std::string const& prefix) {
    std::istringstream list(command({"ip", "netns", "list"}).output);
    for (std::string line; std::getline(list, line);) {
        std::string name = line.substr(0, line.find(' '));
        if (name.rfind(prefix, 0) != 0)
            continue;
        long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (pid > 0 && (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0))
            continue;
        command({"ip", "netns", "del", name});
    }
}

} // namespace HostCommands
