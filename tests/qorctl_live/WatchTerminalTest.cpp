// qorctl watch on a real terminal: tmux at 80x24, read back with
// capture-pane. The progress line of a long synchronisation is rewritten
// in place (several states on one line, never scrolled), and no line is
// wider than the terminal, a change of an entity with a long name included.
#include "LiveServe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using LiveServe::TempDir;

bool haveTmux() {
    char const* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');) {
        if (!d.empty() && ::access((d + "/tmux").c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::string shellQuoted(std::string const& s) {
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

// A private tmux server (its socket in dir), killed when this goes.
class Tmux {
public:
    Tmux(TempDir const& dir) : dir_(dir.path()), name_("qorctl-watch-" + std::to_string(::getpid())) {}
    ~Tmux() { run({"kill-server"}); }
    Tmux(Tmux const&) = delete;
    Tmux& operator=(Tmux const&) = delete;

    // tmux ARGS; its output (and exit status in *status).
    LiveServe::Result run(std::vector<std::string> const& args) const {
        std::string cmd = "TMUX_TMPDIR=" + shellQuoted(dir_) + " tmux -L " + name_ + " -f /dev/null";
        for (auto const& a : args) cmd += " " + shellQuoted(a);
        LiveServe::Result r;
        std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
        if (!p) return r;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
        int ws = ::pclose(p);
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        return r;
    }
    // The screen's lines, wrapped lines joined (so a line too wide shows);
    // with history, also those scrolled off.
    std::vector<std::string> screen(bool history = false) const {
        std::vector<std::string> lines;
        std::vector<std::string> args = {"capture-pane", "-p", "-J", "-t", "watch"};
        if (history) args.insert(args.end(), {"-S", "-"});
        std::istringstream in(run(args).out);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

private:
    std::string dir_;
    std::string name_;
};

std::size_t countContaining(std::vector<std::string> const& lines, std::string const& what) {
    std::size_t n = 0;
    for (auto const& l : lines) n += l.find(what) != std::string::npos;
    return n;
}

std::string joined(std::vector<std::string> const& lines) {
    std::string s;
    for (auto const& l : lines) s += l + "\n";
    return s;
}

// Columns of an ASCII or UTF-8 line: its characters.
std::size_t columns(std::string const& l) {
    std::size_t n = 0;
    for (unsigned char c : l) n += (c & 0xc0) != 0x80;
    return n;
}

TEST(WatchTerminal, RewritesOneProgressLineAndKeepsLinesWithinEightyColumns) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed: the terminal test needs it";
    TempDir dir;
    // A cell large enough that its synchronisation takes several progress
    // states (one each 4096 members at least), small enough that it ends
    // well within the server's heartbeat time-out under the sanitizers (the
    // mirror sends nothing while it applies a replay); and a chip whose path
    // is wider than the terminal.
    std::string const longName = "chip-with-a-name-far-too-long-for-one-line-" + std::string(80, 'x');
    std::string model = "new CellConfig cell0\n";
    model += "set /cell0 qorConfig ['" + longName + "', &null]\n";
    for (int i = 0; i < 20000; ++i) model += "set /cell0 qorConfig ['chip" + std::to_string(i) + "', &null]\n";
    std::string modelFile = dir.write("big.model", model);
    std::string socket = dir / "s/socket";
    LiveServe::Server server({"--model", modelFile, "--socket", socket, "--allow-write"}, dir.path());
    ASSERT_TRUE(server.listening(60s)) << server.errorText();

    Tmux tmux(dir);
    std::string raw = dir / "raw";
    // The watch waits for a line on its terminal, so that the pane's output
    // is recorded from its first byte.
    std::string command = "read go; exec " + shellQuoted(QORCTL_PATH) + " watch --connect " + shellQuoted(socket);
    ASSERT_EQ(tmux.run({"new-session", "-d", "-s", "watch", "-x", "80", "-y", "24", "sh", "-c", command}).status, 0);
    ASSERT_EQ(tmux.run({"pipe-pane", "-o", "-t", "watch", "cat >> " + shellQuoted(raw)}).status, 0);
    ASSERT_EQ(tmux.run({"send-keys", "-t", "watch", "Enter"}).status, 0);

    // Until the sync ends, no screen holds more than one progress line.
    std::vector<std::string> screen;
    std::string crowded;
    auto end = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < end) {
        screen = tmux.screen();
        if (countContaining(screen, "syncing with ") + countContaining(screen, " synced: ") > 1) crowded = joined(screen);
        if (countContaining(screen, " synced: ")) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(countContaining(screen, " synced: "), 1u) << joined(screen);
    EXPECT_EQ(crowded, "");

    std::string path = "/cell0/qorConfig/" + longName;
    for (auto const& [attr, value] : {std::pair{"rngBytes", "999"}, std::pair{"cmdTimeout", "7.5"}}) {
        auto r = LiveServe::qorctl({"set", "--connect", socket, path, attr, value});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        screen = tmux.screen();
        if (countContaining(screen, "cmdTimeout 10.0 -> 7.5")) break;
        std::this_thread::sleep_for(20ms);
    }
    std::string shown = joined(screen);
    std::vector<std::string> changes;
    for (auto const& l : screen) {
        EXPECT_LE(columns(l), 80u) << "too wide: " << l;
        // The server's connection statistics change too; these are the chip's.
        if (l.find(" -> ") != std::string::npos && l.find(" /cell0/") != std::string::npos) changes.push_back(l);
    }
    ASSERT_EQ(changes.size(), 2u) << shown;
    // The path is cut in the middle; the attribute and the values stay.
    EXPECT_TRUE(std::regex_match(changes[0], std::regex(R"(\d\d:\d\d:\d\d\.\d{3} /cell0/\S*\.\.\.x+ rngBytes 64 -> 999)")))
        << shown;
    EXPECT_TRUE(std::regex_match(changes[1], std::regex(R"(\d\d:\d\d:\d\d\.\d{3} /cell0/\S*\.\.\.x+ cmdTimeout 10\.0 -> 7\.5)")))
        << shown;
    EXPECT_EQ(countContaining(screen, "syncing with "), 0u) << shown;
    EXPECT_EQ(countContaining(screen, " synced: "), 1u) << shown;

    // What the terminal was sent: several progress states, each rewriting
    // the one before on the same line, the last replaced by the sync's end.
    std::string bytes = LiveServe::detail::fileText(raw);
    std::size_t first = bytes.find("syncing with ");
    std::size_t done = bytes.find(" synced: ");
    ASSERT_NE(first, std::string::npos) << bytes.substr(0, 2000);
    ASSERT_NE(done, std::string::npos);
    std::string progress = bytes.substr(first, done - first);
    std::size_t states = 0;
    for (std::size_t at = 0; (at = progress.find("syncing with ", at)) != std::string::npos; ++at) ++states;
    EXPECT_GE(states, 2u) << progress;
    EXPECT_EQ(progress.find('\n'), std::string::npos) << "the progress line scrolled: " << progress;
    EXPECT_NE(progress.find("\r\x1b[K"), std::string::npos) << progress;
}

TEST(WatchTerminal, DemoKeepsEveryLineWithinEightyColumns) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed: the terminal test needs it";
    TempDir dir;
    // A long temporary directory makes socket paths wider than the terminal
    // (and still within the 107 bytes a socket's path may have).
    std::string tmp = dir / std::string(50, 'd');
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    Tmux tmux(dir);
    std::string command = "TMPDIR=" + shellQuoted(tmp) + " " + shellQuoted(QORCTL_PATH) + " demo; sleep 60";
    ASSERT_EQ(tmux.run({"new-session", "-d", "-s", "watch", "-x", "80", "-y", "24", "sh", "-c", command}).status, 0);
    std::vector<std::string> lines;
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        lines = tmux.screen(true);
        if (countContaining(lines, "The server is stopped and its socket removed.")) break;
        std::this_thread::sleep_for(50ms);
    }
    std::string shown = joined(lines);
    ASSERT_EQ(countContaining(lines, "The server is stopped and its socket removed."), 1u) << shown;
    EXPECT_EQ(countContaining(lines, "Summary: "), 1u) << shown;
    EXPECT_GT(countContaining(lines, " -> "), 0u) << shown;
    for (auto const& l : lines) EXPECT_LE(columns(l), 80u) << "too wide: " << l;
}

} // namespace
