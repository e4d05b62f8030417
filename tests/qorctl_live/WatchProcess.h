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

// `qorctl ARGS` in the background, read by line.
using LiveServe::Background;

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
