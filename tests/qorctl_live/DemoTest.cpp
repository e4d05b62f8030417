// qorctl demo: it shows changes and a summary, exits 0, and leaves no
// process or socket behind: when it runs to its end, when it is
// interrupted or its terminal goes away, and when its server dies under it.
#include "LiveServe.h"
#include "WatchProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using LiveServe::TempDir;
using WatchProcess::Background;
using WatchProcess::processesNaming;

// What a demo under dir (its TMPDIR) left there: the entries of dir that
// are not the test's own files, and the processes naming dir.
std::string leftBehind(TempDir const& dir) {
    std::string r;
    for (auto const& e : std::filesystem::directory_iterator(dir.path())) {
        std::string name = e.path().filename().string();
        if (name.rfind("background-", 0) != 0) r += "file " + name + "; ";
    }
    for (pid_t p : processesNaming(dir.path())) r += "process " + std::to_string(p) + "; ";
    return r;
}

std::regex const changeLine(R"(\d\d:\d\d:\d\d\.\d{3} /\S+ \S+ \S+ -> \S+)");

// Reads the demo's output until a change is shown: its server runs and is
// watched. False when none comes.
bool sawAChange(Background& demo) {
    while (auto l = demo.line(15s)) {
        if (std::regex_match(*l, changeLine)) return true;
    }
    return false;
}

TEST(Demo, ShowsChangesAndASummaryAndLeavesNothingBehind) {
    TempDir dir;
    auto r = LiveServe::qorctl({"demo"}, {{"TMPDIR", dir.path()}}, 20s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::istringstream in(r.out);
    int changes = 0;
    bool summary = false;
    int summarised = -1;
    for (std::string l; std::getline(in, l);) {
        if (std::regex_match(l, changeLine)) ++changes;
        if (l.rfind("Summary: ", 0) == 0) summary = true;
        // The demo shows the model: not the server's statistics of its own connection.
        EXPECT_EQ(l.find("/connection"), std::string::npos) << l;
        std::smatch m;
        if (std::regex_search(l, m, std::regex(R"(^ +(\d+) changes in )"))) summarised = std::stoi(m[1]);
    }
    EXPECT_GT(changes, 0) << r.out;
    EXPECT_EQ(summarised, changes) << "the summary counts the changes shown, the model's: " << r.out;
    EXPECT_TRUE(summary) << r.out;
    EXPECT_NE(r.out.find("changes per second"), std::string::npos) << r.out;
    EXPECT_EQ(leftBehind(dir), "");
}

// How a demo is ended early, and what it answers then.
struct EndCase {
    char const* name;
    int signal;
    bool toServer; // the signal goes to the demo's server, not to the demo
    int status;
    char const* said; // in stdout (status 0) or stderr
};
void PrintTo(EndCase const& c, std::ostream* os) { *os << c.name; }

class DemoEnded : public ::testing::TestWithParam<EndCase> {};

TEST_P(DemoEnded, EarlyCleansUpAfterItself) {
    TempDir dir;
    Background demo({"demo"}, dir.path(), {{"TMPDIR", dir.path()}});
    ASSERT_TRUE(sawAChange(demo)) << demo.errorText();
    if (GetParam().toServer) {
        std::vector<pid_t> server = processesNaming(dir.path() + "/qorctl-demo-");
        ASSERT_EQ(server.size(), 1u) << leftBehind(dir);
        ::kill(server[0], GetParam().signal);
    } else {
        demo.signal(GetParam().signal);
    }
    std::string out = demo.rest(15s);
    EXPECT_EQ(demo.wait(15s), GetParam().status) << out << demo.errorText();
    std::string shown = GetParam().status == 0 ? out : demo.errorText();
    EXPECT_NE(shown.find(GetParam().said), std::string::npos) << out << demo.errorText();
    EXPECT_EQ(leftBehind(dir), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DemoEnded,
    ::testing::Values(EndCase{"Interrupted", SIGINT, false, 0, "Interrupted; the server is stopped"},
                      EndCase{"Terminated", SIGTERM, false, 0, "Interrupted; the server is stopped"},
                      EndCase{"HungUp", SIGHUP, false, 0, "Interrupted; the server is stopped"},
                      EndCase{"ServerKilled", SIGKILL, true, 1, "the demo server was killed by signal 9"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(Demo, ADirectoryItCannotUseIsNamedWithTheError) {
    TempDir dir;
    std::string const none = dir / "none";
    auto r = LiveServe::qorctl({"demo"}, {{"TMPDIR", none}}, 20s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qorctl: cannot make a directory for the demo's socket in '" + none +
                         "' ($TMPDIR): No such file or directory (ENOENT)\n");
}

// A demo killed outright cannot clean up: its server, told by the kernel
// (SIGTERM when its parent dies), removes its socket and the directory.
TEST(Demo, KilledLeavesNothingBehindOnceItsServerStopped) {
    TempDir dir;
    Background demo({"demo"}, dir.path(), {{"TMPDIR", dir.path()}});
    ASSERT_TRUE(sawAChange(demo)) << demo.errorText();
    EXPECT_EQ(demo.stop(SIGKILL), -1);
    std::string left = leftBehind(dir);
    for (int i = 0; i < 500 && !left.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        left = leftBehind(dir);
    }
    EXPECT_EQ(left, "");
}

} // namespace
