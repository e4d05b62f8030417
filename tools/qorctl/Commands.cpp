// The command table of qorctl. To add a command, add its options and a row
// here and write its run function.
#include "Cli"

#include <array>

namespace Qorctl {

namespace {

constexpr std::array<Option, 0> noOptions{};

// Options several commands share have one spelling and one text.
constexpr Option jsonOption{"--json", nullptr, "print one JSON document instead of text"};
constexpr Option modelOption{"--model", "name",
                             "the model to work on; 'example' (the default) is the only one"};
constexpr Option allOption{"--all", nullptr,
                           "also show the attributes the framework keeps for itself"};

constexpr std::array typesOptions{jsonOption};
constexpr std::array showOptions{modelOption, jsonOption, allOption};
constexpr std::array getOptions{modelOption, jsonOption};
constexpr std::array setOptions{modelOption};
constexpr std::array exampleOptions{allOption};

constexpr std::array table{
    Command{
        "types",
        "",
        0,
        0,
        "list the types of the chip model and their attributes",
        "Prints what the chip model says about its types: one line per attribute with\n"
        "the type's name, the attribute's name and number, its two flag words and its\n"
        "introspection flags (hex) and the type of its value. Types come in the order\n"
        "the model registered them, attributes in the order it described them. The\n"
        "model describes nothing when KEL_INTROSPECTION is \"off\" or \"0\".",
        typesOptions,
        runTypes,
    },
    Command{
        "show",
        "[PATH]",
        0,
        1,
        "show an entity: its type, attributes and collections",
        "Finds the entity at PATH, e.g. /cell0/qorConfig/chip1 (or by its full name,\n"
        "/cell0/chip1), and prints its path and type, then each attribute with its\n"
        "value (\"(null)\" for none, \"(refused: ...)\" when the entity does not give\n"
        "it out), and for each collection the number of members and the members (name\n"
        "and reference). The attributes the framework keeps for itself are left out\n"
        "unless --all is given. Without PATH, or with \"/\", lists the entities at the\n"
        "top of the model and their types.",
        showOptions,
        runShow,
    },
    Command{
        "get",
        "PATH ATTR",
        2,
        2,
        "print the value of one attribute (of a collection: its number of members)",
        "Finds the entity at PATH as 'show' does and prints the value of its attribute\n"
        "ATTR, or \"(null)\" for none; for a collection, the number of its members.",
        getOptions,
        runGet,
    },
    Command{
        "set",
        "PATH ATTR VALUE",
        3,
        3,
        "change an attribute; show what changed and what a watcher was told",
        "Reads VALUE as a value of ATTR's type (numbers, true/false, 'strings',\n"
        "references to entities &'/path' or &null; docs/strep.md has the forms),\n"
        "stores it, and prints the value before and after, the member a collection\n"
        "made, and what a reactor watching the entity was told. For a directory's\n"
        "collection VALUE is a reference to the entity to list; for a collection that\n"
        "makes its members, the list of the member's arguments, e.g. \"['chip2', &null]\".\n"
        "Read-only attributes are refused. The model lives in this process only:\n"
        "nothing is kept after qorctl exits.",
        setOptions,
        runSet,
    },
    Command{
        "example",
        "",
        0,
        0,
        "print the whole example model as a tree",
        "Builds the example model and prints every entity in it as 'show' does, each\n"
        "member below the entity that owns it.",
        exampleOptions,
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
