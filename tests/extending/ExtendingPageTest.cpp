// docs/extending.md quotes its worked examples, each whole: a fenced block
// right under a line
//
//     <!-- from: tests/extending/FILE -->
//
// is FILE as this tree has it, byte for byte, so that the page cannot
// drift from the code the tests build.
#include <docs/Pages.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The tree's root: this file is tests/extending/ExtendingPageTest.cpp.
std::filesystem::path const root = std::filesystem::path(__FILE__).parent_path() / ".." / "..";

std::string fileText(std::filesystem::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Quote {
    std::size_t line; // of the marker, counted from 1
    std::string file;
    std::vector<std::string> block;
    bool fenced = false;
};

std::vector<Quote> quotes(std::string const& page) {
    static std::string const open = "<!-- from: ", close = " -->";
    std::vector<std::string> const ls = DocPages::linesOf(page);
    std::vector<Quote> r;
    for (std::size_t i = 0; i < ls.size(); ++i) {
        std::string const& l = ls[i];
        if (!l.starts_with(open) || !l.ends_with(close))
            continue;
        Quote q{i + 1, l.substr(open.size(), l.size() - open.size() - close.size()), {}, false};
        if (i + 1 < ls.size() && ls[i + 1].starts_with("```")) {
            std::size_t j = i + 2;
            for (; j < ls.size() && ls[j] != "```"; ++j)
                q.block.push_back(ls[j]);
            q.fenced = j < ls.size();
            i = j;
        }
        r.push_back(std::move(q));
    }
    return r;
}

TEST(ExtendingPage, BlocksAreTheExampleFiles) {
    std::string const page = fileText(root / "docs" / "extending.md");
    ASSERT_FALSE(page.empty()) << "cannot read docs/extending.md";
    std::vector<Quote> const qs = quotes(page);
    ASSERT_FALSE(qs.empty()) << "docs/extending.md quotes no example";
    for (Quote const& q : qs) {
        std::string const where = "docs/extending.md:" + std::to_string(q.line);
        ASSERT_TRUE(q.file.starts_with("tests/extending/")) << where << " quotes " << q.file;
        ASSERT_TRUE(q.fenced) << where << ": no fenced block right under the marker";
        std::string const text = fileText(root / q.file);
        ASSERT_FALSE(text.empty()) << where << ": cannot read " << q.file;
        EXPECT_EQ(q.block, DocPages::linesOf(text))
            << where << " is not " << q.file << " as it is: copy the file into the block";
    }
}

} // namespace
