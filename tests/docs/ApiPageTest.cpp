// docs/api.md's guide builds and runs as printed: each program on the page
// (the blocks of declarations are tools/apidoc's to check) compiles against
// the installed package as the README says, and runs to a status of 0.
#include "Package.h"
#include "Pages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;

TEST(ApiPage, GuideBuildsAndRunsAsPrinted) {
    if (std::string why = DocPages::Package::missing(); !why.empty()) GTEST_SKIP() << why;
    std::string const page = "docs/api.md";
    std::ifstream in(std::string(HWQOR_SOURCE_DIR) + "/" + page, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::vector<DocPages::Example> examples = DocPages::cppExamples(text.str());

    TestFiles::TempDir dir("/tmp/docs-api-XXXXXX");
    DocPages::Package package(dir);
    ASSERT_EQ(package.failed(), "");
    int programs = 0;
    for (DocPages::Example const& e : examples) {
        if (!e.isProgram() && !e.isFragment()) continue;
        std::string where = page + ":" + std::to_string(e.line);
        std::string out = dir / ("example" + std::to_string(e.line));
        std::string failed = package.compile(e.translationUnit(page), out, e.isProgram());
        EXPECT_EQ(failed, "") << where << " does not build as shown";
        if (!failed.empty() || !e.isProgram()) continue;
        ++programs;
        DocPages::Ran r = DocPages::run({out});
        EXPECT_EQ(r.status, 0) << where << " ends with status " << r.status << ":\n" << r.output;
    }
    EXPECT_GE(programs, 1) << page << " shows no program";
}

} // namespace
