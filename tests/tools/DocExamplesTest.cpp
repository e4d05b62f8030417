// The examples in the manual are what the tool prints. In docs/qorctl.md and
// in the README, every line "$ qorctl ..." of a fenced block is run, and the
// lines after it (up to the next "$ " line or the end of the block) must be
// what it wrote, stdout then stderr; a line "..." (indented or not) stands
// for any number of lines.
#include "Run"

#include <gtest/gtest.h>

#include <cstddef>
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

// One example: the command line as written, where it is, and what it shows.
struct Example {
    std::size_t line; // of the "$ " line, counted from 1
    std::string command;
    std::vector<std::string> shown;
};

// The examples of a Markdown text: "$ qorctl" lines in fenced blocks.
std::vector<Example> examplesOf(std::string const& text) {
    std::vector<Example> r;
    bool inBlock = false;
    Example* current = nullptr;
    std::vector<std::string> ls = lines(text);
    for (std::size_t i = 0; i < ls.size(); ++i) {
        std::string const& l = ls[i];
        if (l.starts_with("```")) {
            inBlock = !inBlock;
            current = nullptr;
            continue;
        }
        if (!inBlock)
            continue;
        if (l.starts_with("$ ")) {
            current = nullptr;
            if (l.starts_with("$ qorctl ") || l == "$ qorctl") {
                r.push_back({i + 1, l.substr(2), {}});
                current = &r.back();
            }
            continue;
        }
        if (current)
            current->shown.push_back(l);
    }
    return r;
}

// The words of a command line as a POSIX shell splits it: blanks separate,
// '...' and $'...' (with the C escapes) and "..." (with \", \\, \$, \`)
// quote, a backslash outside quotes escapes the next character. Empty if
// the line is not well formed.
std::vector<std::string> shellWords(std::string const& line, bool* ok) {
    std::vector<std::string> words;
    std::string w;
    bool inWord = false;
    *ok = true;
    auto hex = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c - 'A' + 10;
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == ' ' || c == '\t') {
            if (inWord)
                words.push_back(w);
            w.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == '\\' && i + 1 < line.size()) {
            w += line[++i];
        } else if (c == '$' && i + 1 < line.size() && line[i + 1] == '\'') {
            for (i += 2; i < line.size() && line[i] != '\''; ++i) {
                if (line[i] != '\\' || i + 1 >= line.size()) {
                    w += line[i];
                    continue;
                }
                char e = line[++i];
                switch (e) {
                case 'n': w += '\n'; break;
                case 'r': w += '\r'; break;
                case 't': w += '\t'; break;
                case 'a': w += '\a'; break;
                case 'e': w += '\x1b'; break;
                case 'x':
                    if (i + 2 < line.size()) {
                        w += static_cast<char>(hex(line[i + 1]) * 16 + hex(line[i + 2]));
                        i += 2;
                    }
                    break;
                default: w += e;
                }
            }
            *ok = *ok && i < line.size();
        } else if (c == '\'') {
            std::size_t end = line.find('\'', i + 1);
            *ok = *ok && end != std::string::npos;
            if (end == std::string::npos)
                break;
            w += line.substr(i + 1, end - i - 1);
            i = end;
        } else if (c == '"') {
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size() &&
                    std::string("\"\\$`").find(line[i + 1]) != std::string::npos)
                    ++i;
                w += line[i];
            }
            *ok = *ok && i < line.size();
        } else {
            w += c;
        }
    }
    if (inWord)
        words.push_back(w);
    return words;
}

bool isElision(std::string const& l) { return l.find_first_not_of(' ') == l.find("...") &&
                                              l.find("...") + 3 == l.size(); }

// Whether the printed lines match the shown ones, "..." matching any run.
bool matches(std::vector<std::string> const& shown, std::size_t s,
             std::vector<std::string> const& printed, std::size_t p) {
    if (s == shown.size())
        return p == printed.size();
    if (isElision(shown[s])) {
        for (std::size_t k = p; k <= printed.size(); ++k) {
            if (matches(shown, s + 1, printed, k))
                return true;
        }
        return false;
    }
    return p < printed.size() && shown[s] == printed[p] && matches(shown, s + 1, printed, p + 1);
}

// Checks every example of the file rel; answers how many there were.
std::size_t checkExamples(std::string const& rel) {
    std::string path = QorctlRun::sourcePath(rel);
    std::string text = QorctlRun::fileText(path);
    EXPECT_FALSE(text.empty()) << "cannot read " << path;
    std::vector<Example> examples = examplesOf(text);
    for (Example const& e : examples) {
        bool ok = false;
        std::vector<std::string> words = shellWords(e.command, &ok);
        if (!ok || words.empty() || words[0] != "qorctl") {
            ADD_FAILURE() << rel << ":" << e.line << ": cannot read the command line " << e.command;
            continue;
        }
        words.erase(words.begin());
        auto r = QorctlRun::qorctl(words);
        std::vector<std::string> printed = lines(r.out + r.err);
        // Blank lines at the end of a block are layout, not output.
        std::vector<std::string> shown = e.shown;
        while (!shown.empty() && shown.back().empty())
            shown.pop_back();
        if (!matches(shown, 0, printed, 0)) {
            std::string want, got;
            for (auto const& l : shown)
                want += "  | " + l + "\n";
            for (auto const& l : printed)
                got += "  | " + l + "\n";
            ADD_FAILURE() << rel << ":" << e.line << ": $ " << e.command << "\nthe page shows:\n"
                          << want << "qorctl printed (status " << r.status << "):\n"
                          << got;
        }
    }
    return examples.size();
}

TEST(QorctlDocs, ManualExamplesAreWhatTheToolPrints) {
    EXPECT_GT(checkExamples("docs/qorctl.md"), 10u);
}

TEST(QorctlDocs, ReadmeExamplesAreWhatTheToolPrints) {
    EXPECT_GT(checkExamples("README.md"), 0u);
}

// The reader of the pages: shell words and elisions as the pages use them.
TEST(QorctlDocs, CommandLinesSplitAsTheShellSplitsThem) {
    bool ok = false;
    EXPECT_EQ(shellWords("qorctl set /cell0 qorConfig \"['chip2', &null]\"", &ok),
              (std::vector<std::string>{"qorctl", "set", "/cell0", "qorConfig", "['chip2', &null]"}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(shellWords("qorctl get /cell0 $'\\r\\x1b[2Kfake' 'a b'\\ c \"\\\"q\\\"\"", &ok),
              (std::vector<std::string>{"qorctl", "get", "/cell0", "\r\x1b[2Kfake", "a b c",
                                        "\"q\""}));
    EXPECT_TRUE(ok);
    shellWords("qorctl get 'open", &ok);
    EXPECT_FALSE(ok);
}

TEST(QorctlDocs, AnElisionStandsForAnyRunOfLines) {
    std::vector<std::string> printed = {"a", "b", "c", "d"};
    EXPECT_TRUE(matches({"a", "...", "d"}, 0, printed, 0));
    EXPECT_TRUE(matches({"...", "a", "b", "c", "d", "  ..."}, 0, printed, 0));
    EXPECT_FALSE(matches({"a", "...", "c"}, 0, printed, 0));
    EXPECT_FALSE(matches({"a", "b", "c"}, 0, printed, 0));
    EXPECT_FALSE(matches({"a", "b ...", "d"}, 0, printed, 0));
}

} // namespace
