// The C++ examples of a page of docs/, as the docs tests build and run them.
//
// Every fenced ```cpp block of a page is an example: a program (it has a
// main), or a fragment, marked by an HTML comment on the line right above
// its fence,
//
//     <!-- compiled as the body of: void f(Kel::Connection::Options options) -->
//
// which is compiled as the body of that function, after its own #include
// lines and #include <Kel/Mount> (docs/api.md's blocks of declarations are
// neither, and are checked by tools/apidoc instead). A ```text block right
// after a program's block, before the next heading or code block, is what
// the page says the program prints; a line "..." in it stands for any
// number of lines.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace DocPages {

struct Example {
    std::size_t line = 0; // of the opening fence, counted from 1
    std::string heading;  // the nearest heading above it, without the '#'s
    std::vector<std::string> code;
    std::string bodyOf; // a fragment's function head; empty otherwise
    std::vector<std::string> prints;
    bool printsShown = false;

    bool isProgram() const {
        for (auto const& l : code)
            if (l.find("int main(") != std::string::npos) return true;
        return false;
    }
    bool isFragment() const { return !bodyOf.empty(); }

    // The translation unit that is compiled, with #line directives so that
    // the compiler's messages name the page's lines.
    std::string translationUnit(std::string const& page) const {
        std::ostringstream tu;
        auto at = [&](std::size_t l) { tu << "#line " << l << " \"" << page << "\"\n"; };
        if (!isFragment()) {
            at(line + 1);
            for (auto const& l : code) tu << l << "\n";
            return tu.str();
        }
        for (auto const& l : code)
            if (l.starts_with("#include")) tu << l << "\n";
        tu << "#include <Kel/Mount>\n\n" << bodyOf << " {\n";
        at(line + 1);
        for (auto const& l : code) tu << (l.starts_with("#include") ? std::string() : l) << "\n";
        tu << "}\n";
        return tu.str();
    }
};

inline std::vector<std::string> linesOf(std::string const& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

inline std::vector<Example> cppExamples(std::string const& page) {
    static std::string const marker = "<!-- compiled as the body of:";
    std::vector<Example> r;
    std::vector<std::string> ls = linesOf(page);
    std::string heading;
    Example* last = nullptr; // the last program, while its output may follow
    for (std::size_t i = 0; i < ls.size(); ++i) {
        std::string const& l = ls[i];
        if (l.starts_with("#")) {
            heading = l.substr(l.find_first_not_of('#'));
            heading.erase(0, heading.find_first_not_of(' '));
            last = nullptr;
            continue;
        }
        if (!l.starts_with("```")) continue;
        std::string lang = l.substr(3);
        std::vector<std::string> body;
        std::size_t open = i;
        for (++i; i < ls.size() && !ls[i].starts_with("```"); ++i) body.push_back(ls[i]);
        if (lang == "text" && last && !last->printsShown) {
            last->prints = body;
            last->printsShown = true;
            continue;
        }
        last = nullptr;
        if (lang != "cpp") continue;
        Example e;
        e.line = open + 1;
        e.heading = heading;
        e.code = std::move(body);
        if (open > 0 && ls[open - 1].starts_with(marker) && ls[open - 1].ends_with("-->")) {
            std::string const& m = ls[open - 1];
            e.bodyOf = m.substr(marker.size(), m.size() - marker.size() - 3);
            e.bodyOf.erase(0, e.bodyOf.find_first_not_of(' '));
            e.bodyOf.erase(e.bodyOf.find_last_not_of(' ') + 1);
        }
        r.push_back(std::move(e));
        if (r.back().isProgram()) last = &r.back();
    }
    return r;
}

// Whether what a program printed (next gives its lines one by one, and an
// empty optional at its end) is what the page shows; else what differs.
template <class Next>
std::string printsAsShown(std::vector<std::string> const& shown, Next next) {
    std::vector<std::string> seen;
    bool any = false; // after a "...": lines may be skipped
    for (std::string const& want : shown) {
        if (want == "...") {
            any = true;
            continue;
        }
        for (;;) {
            auto got = next();
            if (!got) {
                std::string s = "the program ended (or stopped printing) before \"" + want +
                                "\"; it printed:\n";
                for (auto const& x : seen) s += "  " + x + "\n";
                return s;
            }
            seen.push_back(*got);
            if (*got == want) break;
            if (!any) {
                std::string s = "it printed \"" + *got + "\" where the page shows \"" + want +
                                "\"; it printed:\n";
                for (auto const& x : seen) s += "  " + x + "\n";
                return s;
            }
        }
        any = false;
    }
    return {};
}

} // namespace DocPages
