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

constexpr std::array modelOptions{
    Option{"--model", "name", "the model to work on; 'example' (the default) is the only one"},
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
        "show",
        "[PATH]",
        0,
        1,
        "show an entity of the model: its type, attributes and collections",
        "Resolves PATH (an entity path as Entity::uriPath() writes it, e.g.\n"
        "/cell0/qorConfig/chip1) through the generic interfaces, one step at a\n"
        "time, and prints the entity's path and type, then every attribute its type\n"
        "describes with the value an opGet gives (\"(null)\" for none, \"(refused: ...)\"\n"
        "when the interface refuses the read), and for each collection the member\n"
        "count and the members (key and reference). Without PATH, or with \"/\", lists\n"
        "the root directory's entries and their types.",
        modelOptions,
        runShow,
    },
    Command{
        "get",
        "PATH ATTR",
        2,
        2,
        "print the value of one attribute (of a collection: its member count)",
        "Resolves PATH as 'show' does and prints the text form of attribute ATTR\n"
        "(opGet), or \"(null)\" for no value; for a collection, its member count\n"
        "(opCount).",
        modelOptions,
        runGet,
    },
    Command{
        "set",
        "PATH ATTR VALUE",
        3,
        3,
        "set an attribute from text and show what changed and who was told",
        "Reads VALUE with the type object of ATTR's value type (numbers, true/false,\n"
        "'strings', entity references &'/path' or &null, as docs/strep.md writes\n"
        "them), applies it with opSet and prints the old and the new value and the\n"
        "notifications a generic reactor on the entity's interface received. For a\n"
        "directory's collection VALUE is a reference to the entity to list; for a\n"
        "collection that creates its members, the list of the member's constructor\n"
        "arguments, e.g. \"['chip2', &null]\". The model lives in this process only:\n"
        "nothing is kept after qorctl exits.",
        modelOptions,
        runSet,
    },
    Command{
        "example",
        "",
        0,
        0,
        "print the whole example model as a tree",
        "Builds the example model and prints every entity reachable from the root\n"
        "directory, as 'show' does, each member below the entity that owns it.",
        noOptions,
        runExample,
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
