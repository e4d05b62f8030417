// docs/api.md is what tools/apidoc writes from the catalogue and the guide
// program (tests/install-consumer/main.cpp); the test fails while the page is
// stale, and says how to write it again.
#include "Run"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> lines(std::string const& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

TEST(ApiDoc, PageIsWhatTheGeneratorWrites) {
    std::string page = QorctlRun::fileText(QorctlRun::sourcePath("docs/api.md"));
    ASSERT_FALSE(page.empty()) << "cannot read " << QorctlRun::sourcePath("docs/api.md");
    auto r = QorctlRun::program(QorctlRun::besideQorctl("apidoc"),
                                {QorctlRun::sourcePath("tests/install-consumer/main.cpp")});
    ASSERT_EQ(r.status, 0) << r.err;
    if (r.out == page)
        return;
    auto want = lines(r.out);
    auto have = lines(page);
    std::size_t i = 0;
    while (i < want.size() && i < have.size() && want[i] == have[i])
        ++i;
    ADD_FAILURE() << "docs/api.md is stale; write it again with\n"
                  << "  build/release/bin/apidoc tests/install-consumer/main.cpp > docs/api.md\n"
                  << "first difference at line " << i + 1 << ":\n"
                  << "  page:      " << (i < have.size() ? have[i] : "(end)") << "\n"
                  << "  generator: " << (i < want.size() ? want[i] : "(end)");
}

// The guide on the page is the program the install test builds and runs.
TEST(ApiDoc, GuideIsTheInstallTestsProgram) {
    std::string page = QorctlRun::fileText(QorctlRun::sourcePath("docs/api.md"));
    std::string guide =
        QorctlRun::fileText(QorctlRun::sourcePath("tests/install-consumer/main.cpp"));
    ASSERT_FALSE(guide.empty());
    EXPECT_NE(page.find("```cpp\n" + guide + "```\n"), std::string::npos);
    for (char const* step : {"cellConfigFactory", "qorConfigIs", "reactTo(chip)", "rngBytesIs",
                             "qorConfigCollection()", "Kel::KelType::genericIf"}) {
        EXPECT_NE(guide.find(step), std::string::npos) << step;
    }
}

} // namespace
