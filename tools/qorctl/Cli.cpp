// The dispatcher of qorctl: finds the command, checks its options and
// arguments against its row of the table, and runs it. Also the help texts.
#include "Cli"
#include "Text"

#include <algorithm>
#include <ostream>
#include <string>

namespace Qorctl {

bool Invocation::has(std::string_view option) const {
    return std::any_of(options.begin(), options.end(),
                       [option](auto const& o) { return o.first == option; });
}

// Scans from the back because run() stores options in command line order: after "--x=1 --x=2" the
// result is "2". An empty optional means the option was not given. An option that takes no value,
// when given, yields an empty string instead, so the two cases stay distinct.
std::optional<std::string_view> Invocation::value(std::string_view option) const {
    // The last occurrence wins.
    for (auto it = options.rbegin(); it != options.rend(); ++it) {
        if (it->first == option)
            return it->second;
    }
    return std::nullopt;
}

// The name must match exactly; abbreviations are not accepted. The result points into the table
// itself, and null means no such command, which callers must check.
Command const* findCommand(std::string_view name) {
    for (Command const& c : commands()) {
        if (name == c.name)
            return &c;
    }
    return nullptr;
}

// With a null c the hint names the general help, "qorctl --help"; otherwise it names the help of
// that command. The exit status is returned so that callers can report and leave in one statement.
int usageError(std::ostream& err, std::string const& message, Command const* c) {
    err << "qorctl: " << message << "\n"
        << "Try 'qorctl " << (c ? std::string(c->name) + " " : std::string()) << "--help'"
        << " for more information.\n";
    return exitUsage;
}

namespace {

bool isHelpOption(std::string_view a) { return a == "-h" || a == "--help"; }

// A null valueName marks an option without a value. Name "--x" with valueName "N" gives "--x=<N>".
std::string optionLabel(Option const& o) {
    std::string s = o.name;
    if (o.valueName)
        s += std::string("=<") + o.valueName + ">";
    return s;
}

void printOptions(std::ostream& os, std::span<Option const> options) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (Option const& o : options)
        rows.emplace_back(optionLabel(o), o.help);
    // This row is added for every command, so the list is never empty and the column is at least
    // 10 wide.
    rows.emplace_back("-h, --help", "show this help and exit");
    std::size_t width = 0;
    for (auto const& r : rows)
        width = std::max(width, r.first.size());
    os << "Options:\n";
    for (auto const& r : rows) {
        // width is the longest label, so the subtraction cannot wrap below zero. With width 10, a
        // label of 5 characters is followed by 7 spaces.
        os << "  " << r.first << std::string(width - r.first.size() + 2, ' ') << r.second << "\n";
    }
}

// The usage line, wrapped before 80 columns: further lines are indented
// under the first option.
std::string synopsis(Command const& c) {
    std::string head = std::string("qorctl ") + c.name;
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < c.options.size(); ++i) {
        std::string part = "[" + optionLabel(c.options[i]);
        while (c.options[i].orNext && i + 1 < c.options.size())
            part += " | " + optionLabel(c.options[++i]);
        parts.push_back(part + "]");
    }
    if (*c.arguments)
        parts.push_back(c.arguments);
    std::size_t const indent = std::string_view("Usage: ").size() + head.size() + 1;
    std::string s = head;
    std::size_t column = indent - 1;
    for (std::string const& p : parts) {
        if (column + 1 + p.size() > 80 && column > indent) {
            s += "\n" + std::string(indent - 1, ' ');
            column = indent - 1;
        }
        s += " " + p;
        column += 1 + p.size();
    }
    return s;
}

} // namespace

void printUsage(std::ostream& os) {
    os << "Usage: qorctl <command> [options] [arguments]\n"
          "       qorctl --help | -h | help [command]\n"
          "\n"
          "Shows what the Qor chip model in libHwQor holds.\n"
          "\n"
          "Commands:\n";
    std::size_t width = 0;
    for (Command const& c : commands())
        width = std::max(width, std::string_view(c.name).size());
    for (Command const& c : commands()) {
        std::string_view n = c.name;
        os << "  " << n << std::string(width - n.size() + 2, ' ') << c.summary << "\n";
    }
    os << "\n"
          "Options:\n"
          "  -h, --help  show this help and exit\n"
          "  --version   show the versions of qorctl, the libraries and the wire format\n"
          "\n"
          "Run 'qorctl <command> --help' for the options of a command.\n"
          "\n"
          "Exit status: 0 success, 1 the command failed, 2 wrong command line.\n"
          "See docs/qorctl.md for the full manual.\n";
}

void printCommandHelp(std::ostream& os, Command const& c) {
    os << "Usage: " << synopsis(c) << "\n\n" << c.description << "\n\n";
    printOptions(os, c.options);
}

int runHelp(Invocation const& inv) {
    if (inv.arguments.empty()) {
        printUsage(inv.out);
        return exitOk;
    }
    std::string_view name = inv.arguments.front();
    Command const* c = findCommand(name);
    if (!c)
        return usageError(inv.err, "unknown command " + quote(name));
    printCommandHelp(inv.out, *c);
    return exitOk;
}

int run(std::span<char const* const> args, std::ostream& out, std::ostream& err) {
    // "qorctl -- types": the end of options that no option came before.
    if (!args.empty() && std::string_view(args.front()) == "--")
        args = args.subspan(1);
    if (args.empty())
        return usageError(err, "no command given");

    std::string_view first = args.front();
    if (isHelpOption(first)) {
        printUsage(out);
        return exitOk;
    }
    if (first == "--version") {
        if (args.size() > 1)
            return usageError(err, "unexpected argument " + quote(args[1]) + " after --version");
        printVersion(out);
        return exitOk;
    }
    if (first.size() > 1 && first.front() == '-') {
        return usageError(err, "unknown option " + quote(first));
    }
    Command const* c = findCommand(first);
    if (!c)
        return usageError(err, "unknown command " + quote(first));

    auto rest = args.subspan(1);
    // Help wins over everything else on the line.
    for (std::string_view a : rest) {
        if (a == "--")
            break;
        if (isHelpOption(a)) {
            printCommandHelp(out, *c);
            return exitOk;
        }
    }

    Invocation inv{c->name, {}, {}, out, err};
    bool optionsDone = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        std::string_view a = rest[i];
        if (!optionsDone && a == "--") {
            optionsDone = true;
            continue;
        }
        // "-1", "-0.5": a negative number is an argument, not an option.
        bool negativeNumber =
            a.size() >= 2 && a.front() == '-' && ((a[1] >= '0' && a[1] <= '9') || a[1] == '.');
        if (optionsDone || a.size() < 2 || a.front() != '-' || negativeNumber) {
            inv.arguments.push_back(a);
            continue;
        }
        std::string_view name = a;
        std::optional<std::string_view> value;
        if (auto eq = a.find('='); eq != std::string_view::npos && a.starts_with("--")) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
        }
        auto o = std::find_if(c->options.begin(), c->options.end(),
                              [name](Option const& x) { return name == x.name; });
        if (o == c->options.end()) {
            return usageError(err, "unknown option " + quote(name), c);
        }
        if (!o->valueName && value) {
            return usageError(err, "option " + quote(name) + " takes no value", c);
        }
        if (o->valueName && !value) {
            if (i + 1 >= rest.size()) {
                return usageError(err, "option " + quote(name) + " needs a value", c);
            }
            value = rest[++i];
        }
        inv.options.emplace_back(name, value.value_or(std::string_view()));
    }

    if (inv.arguments.size() > c->maxArguments) {
        return usageError(err, "unexpected argument " + quote(inv.arguments[c->maxArguments]), c);
    }
    if (inv.arguments.size() < c->minArguments) {
        return usageError(err, std::string("command ") + quote(c->name) + " needs " + c->arguments,
                          c);
    }
    return c->run(inv);
}

} // namespace Qorctl
