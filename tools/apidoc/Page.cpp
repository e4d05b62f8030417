// apidoc — the parts of docs/api.md share how they write declarations.
#include "Page"

#include <algorithm>
#include <sstream>

namespace ApiDoc {

namespace {

// A note as comment lines of at most 100 columns.
std::string comment(std::string const& note, std::string const& indent) {
    std::string out, line;
    std::istringstream words(note);
    for (std::string w; words >> w;) {
        // The 3 counts the "// " and the 1 the space before the word: with a four-column indent
        // and 80 characters gathered, a 12-letter word just fits and a 13-letter one wraps. The
        // test for an empty line keeps an overlong word from leaving a bare comment line above it.
        if (!line.empty() && indent.size() + 3 + line.size() + 1 + w.size() > 100) {
            out += indent + "// " + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + w;
    }
    return out + indent + "// " + line + "\n";
}

} // namespace

std::string initialiser(bool v) { return v ? " = true" : " = false"; }
std::string initialiser(unsigned long long v) { return " = " + std::to_string(v); }
// Braces, because std::chrono's constructor from a count is explicit and "= 1500" would not
// compile as a member's default; 1500 ms gives {1500}.
std::string initialiser(std::chrono::milliseconds v) { return "{" + std::to_string(v.count()) + "}"; }

void section(std::ostream& os, std::string const& title) { os << "\n" << title << "\n\n"; }

std::string formatted(std::string const& signature, std::string const& indent) {
    if (indent.size() + signature.size() <= 100)
        return indent + signature + "\n";
    std::size_t open = signature.find('(');
    std::size_t close = signature.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return indent + signature + "\n";
    // A data member of a function type (std::function<void(...)> name;): the
    // name goes on a line of its own.
    std::string head = signature.substr(0, open);
    // An unclosed '<' before the first parenthesis means that the parenthesis belongs to a
    // template argument: "std::function<void" has one '<' and no '>'. In "Kel::Ptr<X> f" they
    // balance, so the parameters are split below.
    if (std::count(head.begin(), head.end(), '<') > std::count(head.begin(), head.end(), '>')) {
        std::size_t space = signature.rfind(' ');
        return indent + signature.substr(0, space) + "\n" + indent + "    " +
               signature.substr(space + 1) + "\n";
    }
    // One parameter a line: "void f(int a, int b) const;" becomes "void f(", "int a,", "int b" and
    // ") const;".
    std::string out = indent + signature.substr(0, open + 1) + "\n";
    std::string params = signature.substr(open + 1, close - open - 1);
    std::size_t start = 0;
    while (start <= params.size()) {
        std::size_t comma = params.find(", ", start);
        std::string p = params.substr(start, comma == std::string::npos ? comma : comma - start);
        out += indent + "    " + p + (comma == std::string::npos ? "" : ",") + "\n";
        if (comma == std::string::npos)
            break;
        start = comma + 2;
    }
    return out + indent + signature.substr(close) + "\n";
}

void code(std::ostream& os, Members const& ms, std::string const& indent) {
    for (Member const& m : ms) {
        // An empty signature is a spacer; main.cpp puts one between two collections' members.
        if (m.signature.empty()) {
            os << "\n";
            continue;
        }
        if (!m.note.empty())
            os << comment(m.note, indent);
        os << formatted(m.signature, indent);
    }
}

void classBlock(std::ostream& os, std::string const& head, std::vector<Members> const& groups) {
    os << "```cpp\n" << head << " {\npublic:\n";
    bool first = true;
    for (Members const& g : groups) {
        // Skipped before first is cleared, so an empty group leaves neither a leading nor a
        // doubled blank line.
        if (g.empty())
            continue;
        if (!first)
            os << "\n";
        first = false;
        code(os, g, "    ");
    }
    os << "};\n```\n";
}

} // namespace ApiDoc
