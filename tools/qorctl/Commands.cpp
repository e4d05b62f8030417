// The command table of qorctl. To add a command, add its options and a row
// here and write its run function.
#include "Cli"

#include <array>

namespace Qorctl {

namespace {

constexpr std::array<Option, 0> noOptions{};

constexpr std::array typesOptions{
    Option{"--json", nullptr, "print a JSON document instead of the table"},
};

constexpr std::array table{
    Command{
        "types",
        "",
        0,
        0,
        "list the types and attributes the model registered at load time",
        "Prints the catalogue the chip model recorded when libHwQor was loaded: one line\n"
        "per attribute with the type's full name, the attribute's name, its identifier\n"
        "(decimal), its two flag words and its introspection flags (hex) and the full\n"
        "name of its value type. Types come in registration order, attributes in the\n"
        "order they were recorded. Needs the default introspection reactor, which is\n"
        "off when KEL_INTROSPECTION is \"off\" or \"0\".",
        typesOptions,
        runTypes,
    },
    Command{
        "help",
        "[command]",
        0,
        1,
        "show this help, or the help of one command",
        "Prints the usage of qorctl, or of the command given.",
        noOptions,
        runHelp,
    },
};

} // namespace

std::span<Command const> commands() { return table; }

} // namespace Qorctl
