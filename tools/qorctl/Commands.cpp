// The command table of qorctl. To add a command, add its options and a row
// here and write its run function.
#include "Bridge"
#include "Cli"

#include <array>

namespace Qorctl {

namespace {

// Describes qorctl's commands as constant data: how each is called, what options it takes, its
// help and the function that runs it. Options that commands share are single constants, gathered
// into an array per command; withOptions then puts the DDS options behind those of the commands
// that use them. A table row refers to the finished array and the run function, and commands()
// hands the rows out as a span. Order inside an array carries meaning, since an option can be
// marked as excluding the one that follows it.
constexpr std::array<Option, 0> noOptions{};

// Options several commands share have one spelling and one text.
constexpr Option jsonOption{"--json", nullptr, "print one JSON document instead of text"};
// A null value name marks an option that stands alone, where --connect takes a TARGET. serve has
// its own --example entry, because there the example is what gets served, not what replaces a
// server.
constexpr Option exampleOption{"--example", nullptr,
                               "the built-in example in this process, not a server"};
// Taken by show and example, which print whole entities; get does without it, since its caller
// names the attribute.
constexpr Option allOption{"--all", nullptr,
                           "also show the attributes the framework keeps for itself"};
// The connecting commands' target; TLS options join it here.
constexpr Option connectOption{"--connect", "TARGET",
                               "serve's SOCKET or HOST:PORT (else $QORCTL_CONNECT)"};
// The same where --example follows it, which it excludes.
constexpr Option connectOrExampleOption{connectOption.name, connectOption.valueName,
                                        connectOption.help, true};
// Mutual TLS over TCP, for serve and the connecting commands alike.
constexpr Option tlsCertOption{"--tls-cert", "FILE", "TLS: this side's certificate (PEM)"};
// The word "its" refers to the certificate of the option before, so the two belong next to each
// other, in this order, wherever they are listed.
constexpr Option tlsKeyOption{"--tls-key", "FILE", "TLS: its private key (PEM, mode 0600)"};
// "The peer" keeps this text true on both sides: for serve it is a client, for a connecting
// command the server.
constexpr Option tlsCaOption{"--tls-ca", "FILE", "TLS: the CA the peer's certificate must come from"};

// The array's element type and size are deduced from the initialiser, here one Option, so a list
// grows by adding an entry.
constexpr std::array typesOptions{jsonOption};
// --example has to stay directly behind connectOrExampleOption, whose last member ties it to its
// neighbour: with --json put between them, the exclusion would fall on --json. The seven entries
// here are the count that the show row passes on.
constexpr std::array showOptionsOwn{connectOrExampleOption, exampleOption, jsonOption, allOption,
                                 tlsCertOption, tlsKeyOption, tlsCaOption};
constexpr std::array getOptionsOwn{connectOrExampleOption, exampleOption, jsonOption,
                                tlsCertOption, tlsKeyOption, tlsCaOption};
// No --json here, so set offers text alone. An option added behind the exclusive pair leaves that
// pair intact, and the row's count follows through size().
constexpr std::array setOptionsOwn{connectOrExampleOption, exampleOption, tlsCertOption, tlsKeyOption,
                                tlsCaOption};
// The closing true links an option with the next one, so position forms the groups: --socket with
// --listen, and --connect with --model with --example, three ways to choose the model. A new
// option must not be put inside a group. The defaults named in the texts are prose; a changed
// limit needs its text changed as well. 134217728 bytes are 128 MiB.
constexpr std::array serveOptionsOwn{
    Option{"--socket", "PATH", "listen on this Unix socket (default: the user's own); shm:PATH moves "
                               "clients on this host to shared memory", true},
    Option{"--listen", "HOST:PORT", "listen on TCP instead (beyond loopback with TLS only)"},
    Option{"--connect", "TARGET", "relay: serve the model of the server at TARGET", true},
    Option{"--model", "FILE", "serve the model this file describes", true},
    Option{"--example", nullptr, "serve the example model (the default)"},
    Option{"--simulate", "RATE", "make the chips change, RATE changes a second in all"},
    Option{"--allow-write", nullptr, "let clients change the model"},
    Option{"--allow-uid", "UID", "also admit this user id to the socket (repeatable)"},
    Option{"--max-clients", "N", "serve at most N clients at once (default 16384)"},
    Option{"--max-per-uid", "N", "at most N of them of one user (default 4096)"},
    Option{"--max-peer-entities", "N", "entities the clients make, in all (default 1048576)"},
    Option{"--max-buffered", "BYTES", "bytes held for all clients (default 134217728)"},
    Option{"--output-timeout", "SECS", "close a client that does not read (default 30)"},
    tlsCertOption,
    tlsKeyOption,
    tlsCaOption,
};
// The plain connectOption is used because no --example follows: the exclusive form would tie
// --connect to --json. --json is spelled out instead of taken from jsonOption, since watch prints
// a stream of objects and not one document.
constexpr std::array watchOptionsOwn{
    connectOption,
    Option{"--json", nullptr, "print one JSON object per line instead of text"},
    Option{"--once", nullptr, "print the synchronised model and exit"},
    Option{"--stats", nullptr, "also follow the server's statistics of this connection"},
    Option{"--all-stats", nullptr, "also follow its statistics of every connection"},
    tlsCertOption,
    tlsKeyOption,
    tlsCaOption,
};
// The DDS block (tools/qorctl/Bridge) after each command's own options.
constexpr auto showOptions = withOptions(withOptions(showOptionsOwn, ddsOptions), ddsAllModelsOption);
// The calls nest because each adds one thing: the inner yields get's six options and then the DDS
// ones, the outer puts ddsAllModelsOption last. The first six positions stay get's own, which the
// row's count relies on.
constexpr auto getOptions = withOptions(withOptions(getOptionsOwn, ddsOptions), ddsAllModelsOption);
constexpr auto setOptions = withOptions(withOptions(setOptionsOwn, ddsOptions), ddsAllModelsOption);
// ddsAllModelsOption goes to show, get, set and watch, but not to serve and bridge, the two
// commands that offer a model to others.
constexpr auto serveOptions = withOptions(serveOptionsOwn, ddsOptions);
constexpr auto watchOptions = withOptions(withOptions(watchOptionsOwn, ddsOptions), ddsAllModelsOption);
// One list covers both forms of the command: the entries whose text begins with "certs:" belong to
// 'bridge certs'. --from-dds and --socket are used together, so --socket carries no exclusion mark
// here, unlike under serve.
constexpr std::array bridgeOptionsOwn{
    connectOption,
    Option{"--from-dds", "MODEL", "serve this DDS model over the log (with --socket)"},
    Option{"--socket", "PATH", "with --from-dds: the Unix socket to serve it on"},
    Option{"--ca-cert", "FILE", "certs: the permissions CA's certificate (PEM)"},
    Option{"--ca-key", "FILE", "certs: its key, which signs the documents (PEM)"},
    Option{"--writer", "SUBJECT", "certs: may publish models (repeatable)"},
    Option{"--operator", "SUBJECT", "certs: may ask for writes (repeatable)"},
    Option{"--reader", "SUBJECT", "certs: may only read (repeatable)"},
    Option{"--out", "DIR", "certs: where governance.p7s, permissions.p7s go"},
    tlsCertOption,
    tlsKeyOption,
    tlsCaOption,
};
constexpr auto bridgeOptions = withOptions(bridgeOptionsOwn, ddsOptions);
// An empty initialiser gives the compiler nothing to deduce Option from, so the empty list is
// copied from noOptions, whose type is written out.
constexpr std::array demoOptions = noOptions;
// No DDS options are added, so this is already the finished list, and the stats row leaves out the
// count of own options.
constexpr std::array statsOptions{connectOption, jsonOption, tlsCertOption, tlsKeyOption, tlsCaOption};
// The model is built in the process, so there is neither a target nor a TLS file to name.
constexpr std::array exampleOptions{allOption};

// A row gives the name, the operands as the usage shows them, their least and greatest number, a
// summary, the long help, the options and the run function. So "[PATH]" goes with 0 and 1, and
// "PATH ATTR VALUE" with 3 and 3; text and numbers are separate and must be changed together. Rows
// with DDS options end with the size of their own list, 7 for show, which tells where the DDS
// block begins. Writing Command{...} out lets the array's element type be deduced.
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
        "top of the model and their types. The model is that of a running 'qorctl\n"
        "serve' (--connect, else $QORCTL_CONNECT, else the per-user socket), mirrored\n"
        "into this process; with --example, the built-in example.",
        showOptions,
        runShow,
        showOptionsOwn.size(),
    },
    Command{
        "get",
        "PATH ATTR",
        2,
        2,
        "print the value of one attribute (of a collection: its number of members)",
        "Finds the entity at PATH as 'show' does and prints the value of its attribute\n"
        "ATTR, or \"(null)\" for none; for a collection, the number of its members.\n"
        "The model is a running server's, as for 'show'; with --example, the\n"
        "built-in example.",
        getOptions,
        runGet,
        getOptionsOwn.size(),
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
        "Read-only attributes are refused. The change goes to the running server\n"
        "found as for 'show', which must allow writes (serve --allow-write); set ends\n"
        "with status 0 once the server has applied it, and with its refusal (or why\n"
        "it could not be sent) and status 1 when nothing changed there. With\n"
        "--example the model lives in this process only: nothing is kept.",
        setOptions,
        runSet,
        setOptionsOwn.size(),
    },
    Command{
        "serve",
        "",
        0,
        0,
        "keep a model and serve it to other processes",
        "Builds the example model (or the one --model FILE describes) and mounts every\n"
        "entity of its root directory, with what they refer to, for every client that\n"
        "connects: show, get, set, watch and stats, which find the per-user socket by\n"
        "themselves (--connect for another). Prints one line \"listening unix:PATH\"\n"
        "or \"listening tcp:HOST:PORT\" once it accepts clients, and runs until SIGINT\n"
        "or SIGTERM, then removes its socket (and the socket's directory if it made\n"
        "it). The default socket is per user: $XDG_RUNTIME_DIR/qorctl/socket, else\n"
        "$TMPDIR/qorctl-UID/socket (TMPDIR: /tmp when unset); its directory must be\n"
        "the user's own with mode 0700. --socket and --listen exclude each other, as\n"
        "do --model and --example. Without --allow-write every write of a client is\n"
        "refused. A client past a --max-... bound is refused with the reason, one\n"
        "that leaves a full output unread for --output-timeout is closed; serve\n"
        "stays up, also without descriptors left, and says so on its standard error.\n"
        "With --connect TARGET serve is a relay: it mirrors the server at TARGET (kept\n"
        "connected) and serves that model to its own clients, who learn when the\n"
        "source is not live; it prints \"source live TARGET\" and \"source stale\n"
        "TARGET: REASON\" as the source comes and goes. Writes go through with\n"
        "--allow-write here and on the source, and a refusal is the source's.",
        serveOptions,
        runServe,
        serveOptionsOwn.size(),
    },
    Command{
        "watch",
        "[PATH]",
        0,
        1,
        "follow a running model: print every change as it happens",
        "Connects to a running 'qorctl serve' (--connect, else $QORCTL_CONNECT, else\n"
        "the per-user socket), mirrors its model and prints every change applied to\n"
        "the mirror, one line each: time (UTC), path, attribute, old -> new; members\n"
        "that come and go as 'added' and 'removed'. On a terminal one progress line\n"
        "shows the synchronisation, and long lines are cut to the terminal's width.\n"
        "A dropped connection is reported and tried again, with a growing delay; the\n"
        "differences the new connection brings are printed as changes. PATH limits\n"
        "the changes to that entity and what it owns. The server's statistics of\n"
        "its connections are not asked for unless --stats (this connection's) or\n"
        "--all-stats (every connection's) is given. Runs until SIGINT or SIGTERM.",
        watchOptions,
        runWatch,
        watchOptionsOwn.size(),
    },
    Command{
        "demo",
        "",
        0,
        0,
        "start a live server, watch it change for a few seconds, stop it",
        "Starts 'qorctl serve --example --simulate 20' in a child process on a private\n"
        "socket, watches it for three seconds as 'watch' does, prints a summary\n"
        "(entities, records and bytes received, changes per second), stops the\n"
        "server and removes its socket. SIGINT ends it early, as cleanly.",
        demoOptions,
        runDemo,
    },
    Command{
        "stats",
        "",
        0,
        0,
        "show a running server's connections: records, bytes, flow control",
        "Connects to a running 'qorctl serve' (--connect, else $QORCTL_CONNECT, else\n"
        "the per-user socket), reads the statistics it keeps of every connection and\n"
        "prints them once, as the server counts them: the peer, the state, records\n"
        "and bytes received from the peer (IN) and sent to it (OUT), changes deferred\n"
        "and coalesced by flow control while the output buffer lacked room, the bytes\n"
        "in that buffer, and when the last full replay to the peer ended (UTC). The\n"
        "server refreshes them at most once a second and leaves their own records\n"
        "out; stats waits for the refresh that counts its own connection. Large\n"
        "counts are shortened (k, M, G); --json gives them exactly.",
        statsOptions,
        runStats,
    },
    Command{
        "bridge",
        "[certs]",
        0,
        1,
        "publish a running model on DDS, or serve a DDS model over the log",
        "With --connect TARGET --dds: mirrors the model of a running 'qorctl serve'\n"
        "(followed with reconnects) and publishes it on DDS; while that source is away\n"
        "its instances are unregistered, so DDS mirrors go stale, and they are written\n"
        "again after the source's replay. With --from-dds MODEL --socket PATH: mirrors\n"
        "the DDS model MODEL and serves it on the Unix socket PATH, so that show, get,\n"
        "watch and stats with --connect work on it; the socket is there while the model\n"
        "is whole and live. Prints one line \"bridging FROM to TO\", and runs until\n"
        "SIGINT or SIGTERM. 'bridge certs' writes DDS Security's governance (every topic\n"
        "and discovery encrypted, only authenticated participants) and permissions\n"
        "(writers may publish the model, operators write requests, every identity may\n"
        "read) and signs both with the permissions CA (--ca-cert, --ca-key) into --out.\n"
        "docs/dds.md has a session.",
        bridgeOptions,
        runBridge,
        bridgeOptionsOwn.size(),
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

// The span refers to the table itself, which has static storage, so callers may keep it until the
// program ends. Rows come in the order written above, types first and help last.
std::span<Command const> commands() { return table; }

} // namespace Qorctl
