// docs/replication.md's examples build and run as printed: every C++ block
// compiles against the installed package as the README says, and the
// source and the mirror run together: the mirror prints what the page shows
// (every value right when it turns live), the source's changes reach it, and
// the source stops on SIGTERM and removes its socket.
#include "Package.h"
#include "Pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace {

using namespace std::chrono_literals;

std::string pageText(std::string const& rel) {
    std::ifstream in(std::string(HWQOR_SOURCE_DIR) + "/" + rel, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ReplicationPage, ExamplesBuildAndRunAsPrinted) {
    if (std::string why = DocPages::Package::missing(); !why.empty()) GTEST_SKIP() << why;
    std::string const page = "docs/replication.md";
    std::vector<DocPages::Example> examples = DocPages::cppExamples(pageText(page));
    ASSERT_FALSE(examples.empty()) << "no C++ block in " << page;

    TestFiles::TempDir dir("/tmp/docs-replication-XXXXXX");
    DocPages::Package package(dir);
    ASSERT_EQ(package.failed(), "");

    // The programs by the heading they are under.
    std::map<std::string, std::string> programs;
    for (DocPages::Example const& e : examples) {
        std::string where = page + ":" + std::to_string(e.line);
        if (!e.isProgram() && !e.isFragment()) {
            ADD_FAILURE() << where << ": the block is neither a program (with a main) nor marked "
                          << "as a fragment (<!-- compiled as the body of: ... --> above it)";
            continue;
        }
        std::string out = dir / ("example" + std::to_string(e.line));
        EXPECT_EQ(package.compile(e.translationUnit(page), out, e.isProgram()), "")
            << where << " (under \"" << e.heading << "\") does not build as shown";
        if (e.isProgram()) {
            EXPECT_TRUE(programs.emplace(e.heading, out).second)
                << where << ": a second program under \"" << e.heading << "\"";
        }
    }
    ASSERT_TRUE(programs.count("A source") && programs.count("A mirror"))
        << page << " has no program under \"A source\" or \"A mirror\"";
    auto mirrorExample = std::find_if(examples.begin(), examples.end(),
                                      [](auto const& e) { return e.heading == "A mirror"; });
    ASSERT_TRUE(mirrorExample->printsShown) << "the page does not show what the mirror prints";

    // The per-user socket of both is below the test's directory.
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    std::string socket = dir / "qor-example/socket";
    TestProcess::Child source({programs["A source"]});
    ASSERT_EQ(source.line(10s), "serving on unix:" + socket);

    TestProcess::Child mirror({programs["A mirror"]});
    auto next = [&]() -> std::optional<std::string> {
        std::string l = mirror.line(10s);
        if (l.empty()) return std::nullopt;
        return l;
    };
    EXPECT_EQ(DocPages::printsAsShown(mirrorExample->prints, next), "")
        << "the mirror does not print what " << page << " shows after line "
        << mirrorExample->line;
    // The chips change every 10 ms; the mirror prints every hundredth command.
    EXPECT_NE(mirror.lineStartingWith("chip", 5s).find("cmdSuccess"), std::string::npos)
        << "the source's changes do not reach the mirror";

    source.signal(SIGTERM);
    EXPECT_EQ(source.wait(10s), 0) << "the source does not stop on SIGTERM with status 0";
    EXPECT_FALSE(std::filesystem::exists(socket)) << "the source leaves its socket " << socket;
}

} // namespace
