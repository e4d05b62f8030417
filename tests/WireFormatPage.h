// The byte dumps of docs/wire-format.md, for the tests that check them
// against the code: a dump is the fenced block after a line
// <!-- dump:NAME -->, whose lines give bytes in hex before the first run of
// two spaces (a comment follows).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace WireFormatPage {

using Bytes = std::vector<std::uint8_t>;

// The page, as the source tree has it (this file is in tests/).
inline std::filesystem::path path() {
    return std::filesystem::path(__FILE__).parent_path().parent_path() / "docs" / "wire-format.md";
}

// The bytes of dump name; nothing if the page is not there, and an empty
// list if it has no complete dump of that name.
inline std::optional<Bytes> dump(std::string const& name) {
    std::ifstream f(path());
    if (!f) return std::nullopt;
    std::string line;
    bool found = false, inBlock = false;
    Bytes b;
    while (std::getline(f, line)) {
        if (!found) {
            found = line == "<!-- dump:" + name + " -->";
            continue;
        }
        if (line.rfind("```", 0) == 0) {
            if (inBlock) return b;
            inBlock = true;
            continue;
        }
        if (!inBlock) continue;
        std::istringstream hexPart(line.substr(0, line.find("  ")));
        std::string tok;
        while (hexPart >> tok) b.push_back(static_cast<std::uint8_t>(std::stoul(tok, nullptr, 16)));
    }
    return Bytes();
}

// The rows of the tables in the section under heading (a whole line, such
// as "## Framework records"), up to the next heading of that level or a
// higher one: each row's cells, trimmed, without the header rows.
inline std::vector<std::vector<std::string>> tableRows(std::string const& heading) {
    std::vector<std::vector<std::string>> rows;
    std::ifstream f(path());
    std::string const level = heading.substr(0, heading.find(' ') + 1);
    bool in = false, header = true, code = false;
    for (std::string line; std::getline(f, line);) {
        if (line.starts_with("```")) code = !code;
        if (code) continue;
        if (line == heading) {
            in = true;
            continue;
        }
        if (in && line.starts_with("#") && line.find(' ') <= level.size() - 1) break;
        if (!in) continue;
        if (!line.starts_with("|")) {
            header = true;
            continue;
        }
        if (line.starts_with("| ---")) {
            header = false;
            continue;
        }
        if (header) continue;
        std::vector<std::string> cells;
        std::size_t at = 1;
        for (std::size_t bar; (bar = line.find(" |", at)) != std::string::npos; at = bar + 2) {
            std::string c = line.substr(at, bar - at);
            c.erase(0, c.find_first_not_of(' '));
            cells.push_back(c);
        }
        rows.push_back(cells);
    }
    return rows;
}

// The whole numbers in a text, a '-' or U+2212 before one making it
// negative: "258, 259" gives 258 and 259, "`-258`" -258.
inline std::vector<long long> numbersIn(std::string const& text) {
    std::vector<long long> r;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') continue;
        std::size_t end = i;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        long long v = std::stoll(text.substr(i, end - i));
        bool minus = (i >= 1 && text[i - 1] == '-') ||
                     (i >= 3 && text.compare(i - 3, 3, "\xe2\x88\x92") == 0);
        r.push_back(minus ? -v : v);
        i = end;
    }
    return r;
}

inline std::string hex(Bytes const& b) {
    static char const digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) s += ' ';
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

} // namespace WireFormatPage
