// apidoc — the part of docs/api.md about the framework's classes that a
// program replicates with: the activity loop, mounts, reconnectors and
// servers, connections and their options, transports and listeners.
//
// Each class is written as the header declares it, in its own namespace
// here so that its member types are named as the header names them; every
// declaration is checked as the chip model's are (Page), and the defaults
// shown are those of an object made with them.
#include "Page"

#include <Kel/Activity>
#include <Kel/Connection>
#include <Kel/Entity>
#include <Kel/Mount>
#include <Kel/NboAttrLog>
#include <Kel/ShmTransport>
#include <Kel/TlsTransport>
#include <Kel/Transport>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace ApiDoc {

// The text starts with a space and an equals sign so that it can directly follow the name of a
// field: a default of initiator gives " = NboAttrLog::Wire::Role::initiator". Every other value
// comes out as acceptor, so a third role would need a case of its own here. The Kel qualifier is
// left out, as in the other declarations of the page. The function stands outside the unnamed
// namespace below and so has external linkage.
std::string initialiser(Kel::NboAttrLog::Wire::Role v) {
    return v == Kel::NboAttrLog::Wire::Role::initiator ? " = NboAttrLog::Wire::Role::initiator"
                                                        : " = NboAttrLog::Wire::Role::acceptor";
}

namespace {

// The block of an enumeration or a struct: head { members };
void block(std::ostream& os, std::string const& head, Members const& members) {
    // The head comes without its brace, and the closing "};" fits an enumeration as well as a
    // struct. With the head "struct TcpListenOptions" and its one field, the result is a cpp fence
    // holding the head and an opening brace, the field, and "};". The output ends right after the
    // closing fence, so a caller that puts another block behind it writes the blank line itself.
    os << "```cpp\n" << head << " {\n";
    // Members are indented by four spaces because they stand inside braces; the lists of free
    // functions further down go through the same call with an empty indent.
    code(os, members, "    ");
    os << "};\n```\n";
}

namespace activity {
using namespace Kel;
using Clock = ActivityConfig::Clock;
using FdHandler = ActivityConfig::FdHandler;
using TimerHandler = ActivityConfig::TimerHandler;
using TimerId = ActivityConfig::TimerId;

// The pattern of all the parts: heading, prose, then lists of members that are filled first and
// printed at the end. The filling lines are handed a list and not the stream, so where they stand
// in the function does not decide where the text lands; the printing call does.
void part(std::ostream& os) {
    section(os, "### `Kel::ActivityConfig` (`Kel/Activity`)");
    // The line breaks inside the literals are those of the Markdown source, so rewording a
    // sentence means wrapping it again by hand. The empty line at the end separates the paragraph
    // from the code fence that follows.
    os << "The loop of one thread (also called `Kel::Activity`): it waits on descriptors (epoll) "
          "and\n"
          "timers and runs what is ready, one handler at a time, and nothing in it blocks. A "
          "thread's\n"
          "connections, mounts and servers run on its loop.\n\n";
    // Four lists instead of one, so that the printed class falls into groups: its types, running
    // the loop, timers and descriptors.
    Members types;
    APIDOC_USING(types, ActivityConfig, Clock, "", std::chrono::steady_clock);
    // The parameter names fd and revents are there for the reader. Names are no part of a function
    // type, so this is the same type as std::function<void(int, short)>, whichever way the header
    // spells it.
    APIDOC_USING(types, ActivityConfig, FdHandler, "", std::function<void(int fd, short revents)>);
    APIDOC_USING(types, ActivityConfig, TimerHandler, "", std::function<void()>);
    APIDOC_USING(types, ActivityConfig, TimerId, "", std::uint64_t);

    Members running;
    // A static member has no const to state, so this form has one argument fewer than
    // APIDOC_MEMBER: the note follows the parameter list directly.
    APIDOC_STATIC(running, ActivityConfig, current, (),
                  "the calling thread's loop, made on first use and deleted when the thread ends",
                  ActivityConfig*);
    // The empty argument between the two commas is the place of the member function's qualifier:
    // const for an observer such as spin(), nothing for a function that changes the object. It has
    // to stay even when empty, or the note would move into its place. The parameters are in
    // parentheses so that the commas between them do not split the macro's arguments.
    APIDOC_MEMBER(running, ActivityConfig, run, (), ,
                  "runs rounds until stop() is called or nothing is left to wait for", void);
    APIDOC_MEMBER(running, ActivityConfig, stop, (), ,
                  "makes run() return after the current round; for a handler to call (a signal "
                  "handler may not: read the signal from a signalfd, docs/replication.md)",
                  void);
    APIDOC_MEMBER(running, ActivityConfig, runOnce, (int timeoutMs), ,
                  "one round: waits up to timeoutMs (-1: until something happens) and runs what "
                  "is ready; false when nothing is left to wait for",
                  bool);
    APIDOC_MEMBER(running, ActivityConfig, spinIs, (std::chrono::nanoseconds bound), ,
                  "a round that would wait polls for up to bound first and ends as soon as "
                  "something was served: a burst gets the latency of a spinning loop, an idle "
                  "loop sleeps after one spin per wake-up; connections made afterwards read their "
                  "sockets ahead while it spins (docs/replication.md); 0, the default, never spins",
                  void);
    APIDOC_MEMBER(running, ActivityConfig, spin, (), const, "the bound of the spin", std::chrono::nanoseconds);

    Members timers;
    // timerIs is overloaded, and the first parameter tells the two apart: a duration such as 5ms
    // counts from now, a time point such as Clock::now() + 5ms is absolute. Each overload needs an
    // entry of its own with its exact parameter list, since the name alone would be ambiguous.
    APIDOC_MEMBER(timers, ActivityConfig, timerIs, (Clock::duration after, TimerHandler handler), ,
                  "a one-shot timer: handler runs once, in the first round at least `after` from "
                  "now, and the timer is gone",
                  TimerId);
    // The lone comma that starts the next line is the empty qualifier again, wrapped by the line
    // length; it is not a stray one.
    APIDOC_MEMBER(timers, ActivityConfig, timerIs, (Clock::time_point when, TimerHandler handler),
                  , "the same at a point in time", TimerId);
    APIDOC_MEMBER(timers, ActivityConfig, periodicTimerIs,
                  (Clock::duration period, TimerHandler handler), ,
                  "a repeating timer: handler runs every period (the first time one period from "
                  "now) until timerDel; ticks missed while the loop did not run are not made up "
                  "for",
                  TimerId);
    APIDOC_MEMBER(timers, ActivityConfig, timerDel, (TimerId id), ,
                  "deletes a timer; one that has fired (one-shot) or was deleted is ignored, and "
                  "a handler may delete its own",
                  void);

    Members fds;
    // The events are a short, as in the pollfd of <poll.h>, whose constants the note names,
    // although the text above says that the loop itself waits with epoll.
    APIDOC_MEMBER(fds, ActivityConfig, fdReactorIs, (int fd, short events, FdHandler handler), ,
                  "calls handler whenever fd is ready for events (POLLIN, POLLOUT: <poll.h>); "
                  "POLLHUP and POLLERR are reported whatever was asked for; one handler per "
                  "descriptor",
                  void);
    APIDOC_MEMBER(fds, ActivityConfig, fdEventsIs, (int fd, short events), ,
                  "changes what a registered descriptor waits for", void);
    APIDOC_MEMBER(fds, ActivityConfig, fdReactorDel, (int fd), ,
                  "forgets the descriptor's handler (a handler may remove its own)", void);

    // The order in the braces is the order of the groups on the page. A list that is filled above
    // but not named here would compile and leave its members off the page, so a new group has to
    // be added in both places.
    classBlock(os, "class ActivityConfig", {types, running, timers, fds});
    // These names are plain text that no macro ties to the header: when one of them is renamed,
    // this sentence has to be changed by hand. The newline at the front sets the paragraph off
    // from the class block.
    os << "\nThe other members (`notificationEnq`, `runDeferred`, `taskIs`, `redispatch` and "
          "their\n"
          "kin) serve the framework's deferred notifications and its connections.\n";
}
} // namespace activity

namespace mount {
using namespace Kel;
using State = Mount::State;
using Options = Mount::Options;
using Connect = Reconnector::Connect;
using Setup = MountServer::Setup;
using Limits = MountServer::Limits;

// Prints three blocks under one heading: the states, the options, and then the class, whose
// members use both. The aliases above let the declarations say State and Options as they would
// inside the class.
void mountPart(std::ostream& os) {
    section(os, "### `Kel::Mount` (`Kel/Mount`)");
    os << "One side of a replication on one connection at a time: it writes the entities it is "
          "given\n"
          "(announced, replayed, then every change), and keeps replicas of what the peer "
          "announces in\n"
          "its directory. A pure source gives no directory; a mirror mounts nothing of its "
          "own.\n\n";
    // These states differ from those of a Connection further down: a mount adds syncing, stale and
    // failed, which speak of its replicas and not of the transport. The two enumerations are
    // documented separately and their lists must not be mixed up, though both are called State in
    // their namespaces.
    Members states;
    APIDOC_ENUMERATOR(states, State, idle,
                      "no connection yet (or, for a mount that keeps no replicas, no longer)");
    APIDOC_ENUMERATOR(states, State, syncing, "connected; the peer's replay is running");
    APIDOC_ENUMERATOR(states, State, live, "connected, and the peer's whole replay is here");
    APIDOC_ENUMERATOR(states, State, stale,
                      "the connection dropped; the replicas keep their last values");
    APIDOC_ENUMERATOR(states, State, refused, "the peer refused us, or we it");
    APIDOC_ENUMERATOR(states, State, failed,
                      "this side cannot mirror what the peer sends (an announcement it refused, "
                      "such as one of a type this process does not know); the connection is "
                      "closed, reason() says why");
    // The underlying type in the head below is only a string. This line ties it to the header: if
    // the enumeration there gets another type, the tool stops compiling until the text is changed
    // too.
    static_assert(std::is_same_v<std::underlying_type_t<State>, std::uint8_t>);
    block(os, "enum class Mount::State : std::uint8_t", states);
    os << "\n";

    // An object made with the header's own initialisers, from which the fields below take the
    // defaults they show. A default changed in the header therefore reaches the page without an
    // edit here, while the notes are fixed text and may need one.
    Options defaults;
    Members options;
    APIDOC_FIELD(options, defaults, Options, writable,
                 "local changes of the replicas go to the peer (which must allow them)", bool);
    APIDOC_FIELD(options, defaults, Options, allowPeerWrites,
                 "the peer may write the entities this side mounts", bool);
    APIDOC_FIELD(options, defaults, Options, flowControlled,
                 "the adapters defer changes while the connection's output is full", bool);
    block(os, "struct Mount::Options", options);
    os << "\n";

    Members made;
    // The two forms of mountNew are entered separately because they are overloads, not one
    // function with a default argument: the shorter one below has its own signature. Where a
    // default argument exists, the _DEFAULTS macros are used instead.
    APIDOC_STATIC(made, Mount, mountNew, (Ptr<Dir> const& replicas, Options const& options),
                  "replicas: the directory the peer's entities are kept in (null: keep none)",
                  Ptr<Mount>);
    APIDOC_STATIC(made, Mount, mountNew, (Ptr<Dir> const& replicas), "with the default options",
                  Ptr<Mount>);

    // The groups follow what a program does with a mount: make it, give it entities to write, look
    // at its connection and replicas, and observe it.
    Members writing;
    APIDOC_MEMBER(writing, Mount, entityIs, (Ptr<Entity> const& e), ,
                  "mounts e as this side's, with what it refers to and, for a cell, its members, "
                  "on this connection and every later one",
                  void);
    APIDOC_MEMBER(writing, Mount, entityDel, (Ptr<Entity> const& e), ,
                  "stops writing e, one given to entityIs: the connection's peer keeps its "
                  "replica as it last was",
                  void);
    APIDOC_MEMBER(writing, Mount, entities, (), const, "the entities mounted with entityIs",
                  std::vector<Ptr<Entity>> const&);

    Members connection;
    APIDOC_MEMBER(connection, Mount, connectionIs, (Ptr<Connection> const& c), ,
                  "serves c from now on (a Reconnector or a MountServer calls it); the replicas "
                  "of the previous one stay until c's replay binds or replaces them",
                  void);
    // The note is empty where the name and the type already say it all; the argument itself must
    // still be given.
    APIDOC_MEMBER(connection, Mount, connection, (), const, "", Ptr<Connection> const&);
    APIDOC_MEMBER(connection, Mount, state, (), const, "where the mount stands", State);
    APIDOC_MEMBER(connection, Mount, reason, (), const,
                  "why it is not live: the reason its last connection closed or was "
                  "refused, or the reason a relay gives for its source; empty while live",
                  String8 const&);
    APIDOC_MEMBER(connection, Mount, isSynced, (), const, "state() == State::live", bool);
    // The counterpart on the other side is Connection::upstreamIs, with which a relay reports its
    // source; the two notes describe one mechanism and should be changed together.
    APIDOC_MEMBER(connection, Mount, isUpstreamLive, (), const,
                  "false while the relay this mount mirrors says its own source is not live "
                  "(the mount is stale then, with the relay's reason, its connection up)",
                  bool);
    APIDOC_MEMBER(connection, Mount, replicas, (), const,
                  "the directory the replicas are put in, each under its name unless another "
                  "replica of this mount holds that name already",
                  Ptr<Dir> const&);
    // The entry is for the form that takes the type as an argument and answers an Ptr<Entity>. The
    // template form, replica<CellStatus>("cell0"), appears in the note only, so a change to it has
    // to be carried over by hand.
    APIDOC_MEMBER(connection, Mount, replica, (KelType const* type, Name const& name), const,
                  "the replica of the peer's root of this type and name, null if none; "
                  "replica<CellStatus>(\"cell0\") casts it",
                  Ptr<Entity>);
    APIDOC_MEMBER(connection, Mount, replicaRoots, (), const,
                  "every root replica, in the order first announced; the mount holds each, and "
                  "a reconnect binds them again",
                  std::vector<Ptr<Entity>> const&);
    APIDOC_MEMBER(connection, Mount, options, (), const, "", Options const&);

    Members observers;
    // Handlers are members that hold a std::function, so an entry gives the function's type where
    // others give a return type, and needs neither a parameter list nor a qualifier.
    APIDOC_HANDLER(observers, Mount, onReplica,
                 "a root the peer announced: a new replica, or (rebound) the one already here "
                 "after a reconnect; the members of a cell arrive after it and are told to the "
                 "cell's reactors",
                 std::function<void(Ptr<Entity> const&, bool rebound)>);
    APIDOC_HANDLER(observers, Mount, onSynced,
                 "the mount turned live: the peer's replay is in", std::function<void()>);
    APIDOC_HANDLER(observers, Mount, onState, "every change of state()",
                 std::function<void(State)>);
    // The three parameters have the same type, so their names are what tells the reader which
    // number is which. They are not part of the type: swapping two names here would compile and
    // document the wrong order.
    APIDOC_HANDLER(observers, Mount, onProgress,
                 "the replay's progress: entities and bytes so far, and the totals the peer "
                 "announced (0 when unknown)",
                 std::function<void(std::uint64_t entities, std::uint64_t totalEntities,
                                    std::uint64_t bytes)>);
    // The list of states and that of options are missing here on purpose, since block() has
    // printed them already. The base class is part of the heading string and has to follow the
    // header by hand.
    classBlock(os, "class Mount : public PtrInterface", {made, writing, connection, observers});
}

void reconnectorPart(std::ostream& os) {
    section(os, "### `Kel::Reconnector` (`Kel/Mount`)");
    os << "Keeps a mount connected: connects, and when the connection drops or cannot be made, "
          "tries\n"
          "again after a delay that doubles from `backoffMin` to `backoffMax` (and starts over "
          "once a\n"
          "connection has been live).\n\n";
    // The back-off bounds are fields of the reconnector itself and not of an options struct, so a
    // real object is needed to read their defaults. It gets a mount without a directory and a
    // connector that yields a null transport, and start() is not called on it here. Leaving out
    // the activity evaluates the default argument, so this also asks for the calling thread's
    // loop.
    Ptr<Reconnector> object =
        Reconnector::reconnectorNew(Mount::mountNew(nullptr), [] { return nullptr; }, {});
    Members members;
    APIDOC_USING(members, Reconnector, Connect,
                 "makes a transport to the peer (unixConnect, tcpConnect, tlsConnect)",
                 std::function<Ptr<Transport>()>);
    // The arguments are, in order: the parameters without defaults, the same with their defaults
    // as the page prints them, and a call that leaves the defaulted ones out. The call is
    // well-formed only while the header gives activity a default, but it does not tell which one:
    // the value in the second list has to be kept equal to the header's by hand.
    APIDOC_STATIC_DEFAULTS(
        members, Reconnector, reconnectorNew,
        (Ptr<Mount> const& mount, Connect connect, Connection::Options const& options,
         ActivityConfig* activity),
        (Ptr<Mount> const& mount, Connect connect, Connection::Options const& options,
         ActivityConfig* activity = ActivityConfig::current()),
        Reconnector::reconnectorNew(nullptr, {}, {}), "", Ptr<Reconnector>);
    APIDOC_MEMBER(members, Reconnector, start, (), , "connects now, and again after each drop",
                  void);
    APIDOC_MEMBER(members, Reconnector, stop, (), , "stops trying; a live connection stays",
                  void);
    APIDOC_MEMBER(members, Reconnector, isRunning, (), const, "", bool);
    APIDOC_MEMBER(members, Reconnector, attempts, (), const, "connections tried so far",
                  unsigned);
    APIDOC_MEMBER(members, Reconnector, lastError, (), const,
                  "why the last attempt failed; empty after a success", String8 const&);
    // The second parameter answers what the reason alone cannot: whether the program has to act.
    // By the note, retrying is false after a failed mount, and then start() is what sets it going
    // again.
    APIDOC_HANDLER(members, Reconnector, onError,
                   "every attempt that fails (a connect refused, a connection that ends, a peer "
                   "that refuses us) and a mount that failed: the reason, and whether another "
                   "attempt follows (not after a failed mount: start() tries again)",
                   std::function<void(String8 const& reason, bool retrying)>);
    // Read through the object made above, and not from a defaults struct as in the other parts;
    // the two values are the ends of the doubling delay that the introduction describes.
    APIDOC_FIELD(members, *object, Reconnector, backoffMin, "", std::chrono::milliseconds);
    APIDOC_FIELD(members, *object, Reconnector, backoffMax, "", std::chrono::milliseconds);
    classBlock(os, "class Reconnector : public PtrInterface", {members});
}

// Prints the limits from the outside in: those of the server, then the shared ones that are a
// field of them, then the class that takes them.
void serverPart(std::ostream& os) {
    section(os, "### `Kel::MountServer` (`Kel/Mount`)");
    os << "Accepts connections on a listener and gives each a mount of its own, made by "
          "`setup`, which\n"
          "mounts what the peer is to get. The mount of a connection that ends is dropped soon "
          "after; a\n"
          "peer the listener refuses (another user), or one past a limit, is sent the refusal, "
          "and\n"
          "`setup` is not called. A failed accept (no descriptor left) never ends the server: "
          "it serves\n"
          "the connections it has, stops accepting, says so (`onNotice`), and accepts again "
          "once a\n"
          "connection has closed (docs/reliability.md, \"Load and abuse\").\n\n";
    // Written with its full name although the namespace has the alias Limits, which the
    // declaration of serverNew further down uses.
    MountServer::Limits limits;
    Members bounds;
    APIDOC_FIELD(bounds, limits, MountServer::Limits, maxConnections,
                 "connections at once; a peer past it is refused with the reason (0: no bound)",
                 std::size_t);
    APIDOC_FIELD(bounds, limits, MountServer::Limits, maxConnectionsPerUid,
                 "connections of one user at once (peers on a Unix socket)", std::size_t);
    // The note says "below" because the struct of this field has a block of its own, printed next.
    // The word holds only as long as that block comes after this one.
    APIDOC_FIELD(bounds, limits, MountServer::Limits, shared,
                 "the bounds over all the connections together (below)", SharedLimits::Options);
    block(os, "struct MountServer::Limits", bounds);
    os << "\n";
    SharedLimits::Options shared;
    Members sharedFields;
    APIDOC_FIELD(sharedFields, shared, SharedLimits::Options, maxPeerEntities,
                 "entities the peers' records made, all connections together: an announcement "
                 "or member record past it is refused",
                 std::uint64_t);
    APIDOC_FIELD(sharedFields, shared, SharedLimits::Options, maxBufferedBytes,
                 "bytes held for the peers (input not applied, output not sent), all "
                 "connections together: the connection whose buffers pass it is refused",
                 std::uint64_t);
    // The note continues the sentence of maxBufferedBytes: a connection over the total is refused,
    // unless its own buffers hold no more than this floor. The two entries must stay neighbours in
    // this order, or the note loses its meaning.
    APIDOC_FIELD(sharedFields, shared, SharedLimits::Options, floorBytes,
                 "unless its buffers hold no more than this", std::uint64_t);
    block(os, "struct SharedLimits::Options", sharedFields);
    os << "\n";
    Members members;
    APIDOC_USING(members, MountServer, Setup, "", std::function<Ptr<Mount>(Connection&)>);
    // The first of two overloads. The call with three arguments can only mean this one, because
    // the other has a Limits parameter without a default.
    APIDOC_STATIC_DEFAULTS(
        members, MountServer, serverNew,
        (Ptr<Listener> const& listener, Setup setup, Connection::Options const& options,
         ActivityConfig* activity),
        (Ptr<Listener> const& listener, Setup setup, Connection::Options const& options,
         ActivityConfig* activity = ActivityConfig::current()),
        MountServer::serverNew(nullptr, {}, {}), "with the default limits", Ptr<MountServer>);
    // The call spells out MountServer::Limits() where the empty braces do for the other arguments.
    // Braces in the fourth place could also initialise the ActivityConfig pointer of the shorter
    // overload, so they would not reliably select this one.
    APIDOC_STATIC_DEFAULTS(
        members, MountServer, serverNew,
        (Ptr<Listener> const& listener, Setup setup, Connection::Options const& options,
         Limits const& limits, ActivityConfig* activity),
        (Ptr<Listener> const& listener, Setup setup, Connection::Options const& options,
         Limits const& limits, ActivityConfig* activity = ActivityConfig::current()),
        MountServer::serverNew(nullptr, {}, {}, MountServer::Limits()), "", Ptr<MountServer>);
    APIDOC_MEMBER(members, MountServer, listener, (), const, "", Listener*);
    APIDOC_MEMBER(members, MountServer, mounts, (), const, "the mounts of live connections",
                  std::size_t);
    APIDOC_MEMBER(members, MountServer, mountList, (), const, "",
                  std::vector<Ptr<Mount>> const&);
    APIDOC_MEMBER(members, MountServer, accepted, (), const, "connections accepted so far",
                  std::uint64_t);
    // This differs from mounts() above and from accepted(): accepted counts up over the server's
    // life, while this one is the number of the moment and leaves refused peers out.
    APIDOC_MEMBER(members, MountServer, connections, (), const,
                  "connections served now (refused peers not counted)", std::size_t);
    APIDOC_HANDLER(members, MountServer, onNotice,
                   "what the operator should know: accepting stopped (and why) and started "
                   "again, peers refused for a limit, a connection closed for a bound of its own",
                   std::function<void(String8 const&)>);
    APIDOC_MEMBER(members, MountServer, close, (), ,
                  "closes every connection and the listener (a Unix listener's socket file "
                  "goes with it); the destructor does it too",
                  void);
    classBlock(os, "class MountServer : public PtrInterface", {members});
}

// A relay has neither defaults nor a struct of its own to show: it takes the options of Mount,
// which are printed with that class, so one list is enough.
void relayPart(std::ostream& os) {
    section(os, "### `Kel::Relay` (`Kel/Mount`)");
    os << "Serves a mount's replicas onwards: the setup of a `MountServer` that gives every "
          "downstream\n"
          "connection a mount of the upstream mount's root replicas. While the upstream is not "
          "live its\n"
          "mirrors are stale with its reason; a reconnect upstream binds the same replicas, so "
          "only what\n"
          "changed flows down; writes go through where every hop allows them, and a refusal is "
          "the\n"
          "source's (docs/replication.md, \"Relays\").\n\n";
    Members members;
    APIDOC_STATIC(members, Relay, relayNew,
                  (Ptr<Mount> const& upstream, Mount::Options const& options),
                  "options are the downstream mounts'; allowPeerWrites holds only where the "
                  "upstream mount is writable",
                  Ptr<Relay>);
    // The return type is the type of serverNew's second parameter, a function from a Connection to
    // the mount that serves it. That is how the relay plugs in: the result of setup() is handed to
    // a MountServer, which calls it for its connections.
    APIDOC_MEMBER(members, Relay, setup, (), ,
                  "for MountServer::serverNew (or ConnectionStatistics::setupOf)",
                  MountServer::Setup);
    APIDOC_MEMBER(members, Relay, upstream, (), const, "", Ptr<Mount> const&);
    APIDOC_MEMBER(members, Relay, mounts, (), const, "the downstream mounts", std::size_t);
    // This one answers a String8 by value, whereas the reasons of Mount and Connection are
    // references to const. The entry has to state exactly what the header declares, so the
    // difference is not to be evened out.
    APIDOC_MEMBER(members, Relay, upstreamReason, (), const,
                  "what a downstream peer is told while the upstream is not live",
                  String8);
    classBlock(os, "class Relay : public PtrInterface", {members});
}
} // namespace mount

namespace connection {
using namespace Kel;
using State = Connection::State;
using Options = Connection::Options;

// Writes two sections: the connection with its options and states, and after it the limits, which
// are a type of NboAttrLog but are set through the connection's options.
void part(std::ostream& os) {
    section(os, "### `Kel::Connection` (`Kel/Connection`)");
    os << "One connection over a transport: the hellos, records both ways, heartbeats and "
          "barriers. A\n"
          "mount, a reconnector or a server makes them; their options are what a program sets. "
          "End of\n"
          "stream, a transport error, a bad record's framing and a heartbeat time-out close it "
          "with a\n"
          "reason, never a hang. An accepting connection reads no more of a peer while its "
          "output is\n"
          "full, so that a peer that does not read cannot make it hold more; an initiator "
          "always reads.\n\n";
    Options defaults;
    Members options;
    // "Below" points to the second section of this function, so that section has to stay behind
    // this block.
    APIDOC_FIELD(options, defaults, Options, limits,
                 "the output buffer's bound and marks, the longest record and string, the most "
                 "type names and entities (below)",
                 NboAttrLog::Limits);
    // The default of this field is an enumerator, for which the overload of initialiser at the top
    // of the file supplies the text.
    APIDOC_FIELD(options, defaults, Options, role, "", NboAttrLog::Wire::Role);
    APIDOC_FIELD(options, defaults, Options, name, "this side's name in the hello", String8);
    APIDOC_FIELD(options, defaults, Options, heartbeatInterval,
                 "a heartbeat goes out after this long without another record",
                 std::chrono::milliseconds);
    // The interval above and this time-out work as a pair: a peer that is idle but alive is heard
    // from once per its interval, so a time-out must be longer than the interval the peer uses.
    // With heartbeats every 2 s, a time-out of 1 s would close a healthy idle connection.
    APIDOC_FIELD(options, defaults, Options, heartbeatTimeout,
                 "nothing heard for this long closes the connection (\"heartbeat time-out\"); "
                 "0: never, so set it to notice a peer that died without closing",
                 std::chrono::milliseconds);
    APIDOC_FIELD(options, defaults, Options, refusal,
                 "an accepting side refuses the peer with this reason after its hello", String8);
    APIDOC_FIELD(options, defaults, Options, idSpace,
                 "the entity-id space this side announces; 0: the process's", std::uint64_t);
    APIDOC_FIELD(options, defaults, Options, asks,
                 "what this side asks of the peer in its hello (NboAttrLog::Wire::Ask: a "
                 "server's statistics of this connection, or of every one)",
                 std::uint64_t);
    APIDOC_FIELD(options, defaults, Options, outputTimeout,
                 "an output left at its high mark this long, the peer draining none of it, "
                 "closes the connection (\"output time-out\"); 0: never",
                 std::chrono::milliseconds);
    APIDOC_FIELD(options, defaults, Options, shared,
                 "bounds shared with the other connections of a server (a MountServer gives "
                 "its connections its own); none when null",
                 Ptr<SharedLimits>);
    block(os, "struct Connection::Options", options);
    os << "\n";

    Members states;
    APIDOC_ENUMERATOR(states, State, handshaking, "the hellos are under way");
    APIDOC_ENUMERATOR(states, State, live, "");
    APIDOC_ENUMERATOR(states, State, closed, "reason() says why");
    APIDOC_ENUMERATOR(states, State, refused, "by the peer or by us; reason() says why");
    // As with the mount's states, this keeps the type named in the head string equal to the one in
    // the header.
    static_assert(std::is_same_v<std::underlying_type_t<State>, std::uint8_t>);
    block(os, "enum class Connection::State : std::uint8_t", states);
    os << "\n";

    Members members;
    // The call leaves out only the activity; the options have no default and are given as empty
    // braces, which stand for options made with their own defaults.
    APIDOC_STATIC_DEFAULTS(members, Connection, connectionNew,
                           (Ptr<Transport> const& transport, Options const& options,
                            ActivityConfig* activity),
                           (Ptr<Transport> const& transport, Options const& options,
                            ActivityConfig* activity = ActivityConfig::current()),
                           Connection::connectionNew(nullptr, {}),
                           "a connection over transport, which it owns from now on",
                           Ptr<Connection>);
    APIDOC_MEMBER(members, Connection, state, (), const, "", State);
    APIDOC_MEMBER(members, Connection, isLive, (), const, "", bool);
    APIDOC_MEMBER(members, Connection, reason, (), const,
                  "why it closed or was refused; empty while it is not", String8 const&);
    APIDOC_MEMBER(members, Connection, peerName, (), const, "the name in the peer's hello",
                  String8 const&);
    APIDOC_MEMBER(members, Connection, transport, (), const, "", Ptr<Transport> const&);
    // The functions and handlers about barriers describe one round trip. barrierIs() sends a
    // barrier and returns its number, say 7; on the other side it is answered at once, or, if
    // onPeerBarrier is set, when that side calls barrierAnswerIs(7); back here onBarrierAck gets 7
    // and barrierAcked() gives 7. The notes rely on each other and should be changed together.
    APIDOC_MEMBER(members, Connection, barrierIs, (), ,
                  "sends a barrier, which the peer answers once it has applied everything sent "
                  "before it; its sequence number",
                  std::uint64_t);
    APIDOC_MEMBER(members, Connection, barrierAcked, (), const,
                  "the last barrier the peer answered", std::uint64_t);
    APIDOC_MEMBER(members, Connection, barrierAnswerIs, (std::uint64_t seq), ,
                  "answers the peer's barrier seq (for an onPeerBarrier observer)", void);
    // The sending half of a pair: what one side passes here, live and reason, is what the other
    // side's onUpstream handler receives, in the same order.
    APIDOC_MEMBER(members, Connection, upstreamIs, (bool live, String8 const& reason), ,
                  "tells a peer that asked (Wire::Ask::upstreamState) whether this side's own "
                  "source is live, and why not",
                  void);
    APIDOC_MEMBER(members, Connection, close, (String8 const& reason), ,
                  "closes it now with this reason; pending output is dropped", void);

    Members observers;
    // The handler gets the connection and not its state, unlike Mount's onState, so an observer
    // asks it for state() and reason().
    APIDOC_HANDLER(observers, Connection, onState, "", std::function<void(Connection&)>);
    APIDOC_HANDLER(observers, Connection, onPeerError,
                 "an error record from the peer: the entity and attribute it is about (0 when "
                 "none) and the peer's text, for example a refused write",
                 std::function<void(EntityId, AttributeId, String8 const&)>);
    APIDOC_HANDLER(observers, Connection, onLocalError,
                 "a record of the peer's that this side refused, or one of ours the peer did",
                 std::function<void(String8 const&)>);
    APIDOC_HANDLER(observers, Connection, onBarrierAck, "the peer answered barrier seq",
                 std::function<void(std::uint64_t seq)>);
    APIDOC_HANDLER(observers, Connection, onPeerBarrier,
                 "when set, the peer's barriers are its to answer (barrierAnswerIs), as a relay "
                 "answers once its source has; unset, each is answered at once",
                 std::function<void(std::uint64_t seq)>);
    APIDOC_HANDLER(observers, Connection, onUpstream,
                 "an upstream record: whether the peer's own source is live, and why not",
                 std::function<void(bool live, String8 const& reason)>);
    classBlock(os, "class Connection : public PtrInterface", {members, observers});

    section(os, "### `Kel::NboAttrLog::Limits` (`Kel/NboAttrLog`)");
    os << "The bounds of one connection (`Connection::Options::limits`); a record or a string "
          "past them\n"
          "is refused with a reason, never read past.\n\n";
    NboAttrLog::Limits limits;
    Members fields;
    // How the three sizes work together: with a capacity of 1024 and both marks at 0, writers
    // defer once 768 bytes are waiting and go on when fewer than 256 are left. The gap between the
    // marks keeps them from stopping and starting with every record.
    APIDOC_FIELD(fields, limits, NboAttrLog::Limits, capacity,
                 "the output buffer; writers defer (flow control) from highWater until it has "
                 "drained below lowWater",
                 std::size_t);
    APIDOC_FIELD(fields, limits, NboAttrLog::Limits, highWater, "0: three quarters of capacity",
                 std::size_t);
    APIDOC_FIELD(fields, limits, NboAttrLog::Limits, lowWater, "0: a quarter of capacity",
                 std::size_t);
    APIDOC_FIELD(fields, limits, NboAttrLog::Limits, maxRecord,
                 "the longest record a reader accepts", std::uint32_t);
    APIDOC_FIELD(fields, limits, NboAttrLog::Limits, maxString,
                 "the longest string inside a record", std::uint32_t);
    APIDOC_FIELD(fields, limits, NboAttrLog::Limits, maxTypeIds,
                 "the most type names one connection may define", std::uint32_t);
    // By its note the bound covers both directions together: the entities this side announces use
    // up the same number as those of the peer.
    APIDOC_FIELD(fields, limits, NboAttrLog::Limits, maxEntities,
                 "the most entities one connection may hold, ours and the peer's",
                 std::uint32_t);
    block(os, "struct NboAttrLog::Limits", fields);
}
} // namespace connection

namespace transport {
using namespace Kel;

// Unlike the other parts, this one is mostly about free functions. The option structs come first
// because the functions take them; the functions are gathered in five lists and printed as one
// block, followed by the two classes they return.
void part(std::ostream& os) {
    section(os, "### Transports and listeners (`Kel/Transport`, `Kel/TlsTransport`, `Kel/ShmTransport`)");
    os << "A transport moves a connection's bytes without blocking; a listener hands out the "
          "transports\n"
          "of the peers that connect. What the bytes mean is the connection's business.\n\n";
    // One object for each option struct, made with nothing set, so that the fields show what a
    // caller gets who passes empty braces.
    UnixListenOptions unixDefaults;
    Members unixOptions;
    APIDOC_FIELD(unixOptions, unixDefaults, UnixListenOptions, allowedUids,
                 "users besides the process's own that may connect", std::vector<uid_t>);
    APIDOC_FIELD(unixOptions, unixDefaults, UnixListenOptions, allowAnyUid,
                 "any user may connect (the socket is then 0666)", bool);
    block(os, "struct UnixListenOptions", unixOptions);
    os << "\n";
    TcpListenOptions tcpDefaults;
    Members tcpOptions;
    APIDOC_FIELD(tcpOptions, tcpDefaults, TcpListenOptions, allowAnyAddress,
                 "plain TCP beyond loopback, for a network that is private anyway", bool);
    block(os, "struct TcpListenOptions", tcpOptions);
    os << "\n";
    // The TLS functions below take these options without a default argument, so a caller has to
    // pass them; the defaults here show what a field left alone holds.
    TlsOptions tlsDefaults;
    Members tlsOptions;
    APIDOC_FIELD(tlsOptions, tlsDefaults, TlsOptions, certificateFile,
                 "this side's certificate (PEM, its chain after it)", String8);
    APIDOC_FIELD(tlsOptions, tlsDefaults, TlsOptions, keyFile,
                 "its private key (PEM, not encrypted), refused when the group or others may "
                 "read it",
                 String8);
    APIDOC_FIELD(tlsOptions, tlsDefaults, TlsOptions, caFile,
                 "the CA certificates the peer's must chain to", String8);
    APIDOC_FIELD(tlsOptions, tlsDefaults, TlsOptions, serverName,
                 "clients: the name or address the server's certificate must carry; empty: the "
                 "host connected to",
                 String8);
    block(os, "struct TlsOptions", tlsOptions);
    os << "\n";
    ShmOptions shmDefaults;
    Members shmOptions;
    // The permitted sizes are the powers of two from 2^12 to 2^26, fifteen in all; a size such as
    // 100000 lies in the range but is no power of two and so is not among them.
    APIDOC_FIELD(shmOptions, shmDefaults, ShmOptions, ringBytes,
                 "bytes of each ring: a power of two from 4 KiB to 64 MiB; the initiator's "
                 "choice holds for both directions",
                 std::size_t);
    APIDOC_FIELD(shmOptions, shmDefaults, ShmOptions, switchTimeout,
                 "how long the initiator waits for the answer to its switch before it fails",
                 std::chrono::milliseconds);
    block(os, "struct ShmOptions", shmOptions);
    os << "\n";

    // One list per kind of transport, so that the printed block can set the groups apart with
    // blank lines.
    Members unixFunctions;
    // The form for free functions names no class, but otherwise works like APIDOC_STATIC_DEFAULTS:
    // plain parameters, parameters with defaults, and a call without the defaulted ones. The call
    // is there for its form, which shows that options may be left out.
    APIDOC_FREE_DEFAULTS(unixFunctions, unixListenerNew,
                         (String8 const& path, UnixListenOptions const& options),
                         (String8 const& path, UnixListenOptions const& options = {}),
                         unixListenerNew(String8()),
                         "listens on a Unix socket at path, in a directory only the user may "
                         "enter (made 0700 if missing; a wider one is refused); the socket is "
                         "0600 and peers of other users are refused; a stale socket of a dead "
                         "server is replaced; closing the listener removes the socket file",
                         Ptr<Listener>);
    APIDOC_FREE(unixFunctions, unixConnect, (String8 const& path),
                "connects to a Unix socket; a failure shows as the transport's first read or "
                "write failing",
                Ptr<Transport>);
    APIDOC_FREE(unixFunctions, defaultSocketPath, (String8 const& name),
                "the per-user socket: $XDG_RUNTIME_DIR/name/socket, or "
                "$TMPDIR/name-UID/socket (/tmp without TMPDIR)",
                String8);
    APIDOC_FREE(unixFunctions, privateDirectoryIs, (String8 const& path),
                "makes (or checks) a directory only the user may enter", void);
    Members tcp;
    APIDOC_FREE_DEFAULTS(tcp, tcpListenerNew,
                         (String8 const& host, std::uint16_t port, TcpListenOptions const& options),
                         (String8 const& host, std::uint16_t port,
                          TcpListenOptions const& options = {}),
                         tcpListenerNew(String8(), 0),
                         "listens on TCP at a loopback address (others are refused: beyond "
                         "loopback, use TLS); port 0 picks a free one",
                         Ptr<Listener>);
    // The companion of port 0 above: after a listener was made with a port of the system's choice,
    // this is how a program learns the number to hand to its peers.
    APIDOC_FREE(tcp, listenerPort, (Listener const& l), "the port a TCP or TLS listener is on",
                std::uint16_t);
    APIDOC_FREE(tcp, tcpConnect, (String8 const& host, std::uint16_t port),
                "connects to TCP host:port; the connect completes later", Ptr<Transport>);
    Members tls;
    APIDOC_FREE(tls, tlsListenerNew,
                (String8 const& host, std::uint16_t port, TlsOptions const& options),
                "listens on TCP at any address with mutual TLS: a peer is let in by its "
                "certificate",
                Ptr<Listener>);
    APIDOC_FREE(tls, tlsConnect,
                (String8 const& host, std::uint16_t port, TlsOptions const& options),
                "connects with TLS, checking the server's certificate against caFile and the "
                "name",
                Ptr<Transport>);
    Members shm;
    // The last parameter is called shm like the list that this entry goes into. The two do not
    // clash, because the name of a parameter ends with its own parameter list.
    APIDOC_FREE_DEFAULTS(shm, shmListenerNew,
                         (String8 const& path, UnixListenOptions const& options, ShmOptions const& shm),
                         (String8 const& path, UnixListenOptions const& options = {},
                          ShmOptions const& shm = {}),
                         shmListenerNew(String8()),
                         "listens on a Unix socket as unixListenerNew does; a peer whose hello "
                         "offers shared memory too moves to rings in a mapping only the two "
                         "processes hold (shm:PATH)",
                         Ptr<Listener>);
    // The result is an Ptr<ShmTransport>, not the Ptr<Transport> of the other connecting
    // functions, and the entry has to say so to match the header.
    APIDOC_FREE_DEFAULTS(shm, shmConnect, (String8 const& path, ShmOptions const& options),
                         (String8 const& path, ShmOptions const& options = {}), shmConnect(String8()),
                         "connects to a Unix socket and offers shared memory in the hello; stays on "
                         "the socket when the listener does not serve it, the peer is another user "
                         "or no mapping can be made",
                         Ptr<ShmTransport>);
    Members memory;
    // The sole parameter has a default, so the call is empty; 1 << 16 is 65536 bytes. The return
    // type holds a comma that no parentheses protect, so the preprocessor splits it in two: the
    // type can stand here only because it comes last, where the macro can take all that is left.
    APIDOC_FREE_DEFAULTS(memory, memoryTransportPair, (std::size_t capacity),
                         (std::size_t capacity = 1 << 16), memoryTransportPair(),
                         "two connected ends in this process, for tests",
                         std::pair<Ptr<Transport>, Ptr<Transport>>);
    APIDOC_FREE(memory, socketTransportNew, (int fd, String8 description),
                "a transport over a connected stream socket (socketpair, an accepted "
                "descriptor), which it owns",
                Ptr<Transport>);
    // Written by hand and not with block(): a namespace closes with a plain brace and no
    // semicolon, and the five lists need blank lines between them. The declarations start at the
    // margin, hence the empty indent. A new list has to be added to this sequence to appear on the
    // page.
    os << "```cpp\nnamespace Kel {\n";
    code(os, unixFunctions, "");
    os << "\n";
    code(os, tcp, "");
    os << "\n";
    code(os, tls, "");
    os << "\n";
    code(os, shm, "");
    os << "\n";
    code(os, memory, "");
    os << "}\n```\n\n";

    Members listener;
    // A null result means that no peer is waiting, not that the listener has failed; this is what
    // lets a server call it from its loop without blocking.
    APIDOC_MEMBER(listener, Listener, accept, (), ,
                  "the next peer, or null when none waits (a MountServer calls it)",
                  Ptr<Transport>);
    APIDOC_MEMBER(listener, Listener, close, (), ,
                  "stops listening; a Unix listener removes its socket file", void);
    // The note gives sample values instead of a description, and they show the form that the text
    // takes for each kind of listener. The same holds for Transport's description below, so a
    // changed format has to be changed in both.
    APIDOC_MEMBER(listener, Listener, description, (), const,
                  "unix:/run/user/1000/qorctl/socket, tcp:127.0.0.1:4711", String8);
    classBlock(os, "class Listener : public PtrInterface", {listener});
    os << "\n";
    // From here to the end of the function this name hides the enclosing namespace of the same
    // name, which nothing below needs.
    Members transport;
    APIDOC_MEMBER(transport, Transport, description, (), const,
                  "unix:PATH, tcp:HOST:PORT from PEER, tls:HOST:PORT from PEER, memory",
                  String8);
    APIDOC_MEMBER(transport, Transport, error, (), const, "why it failed", String8 const&);
    // The optional is empty where the transport has no way to tell the user, which is different
    // from user 0: a caller has to test it before comparing.
    APIDOC_MEMBER(transport, Transport, peerUid, (), const,
                  "the peer's user where the transport can tell (Unix sockets)",
                  std::optional<uid_t>);
    APIDOC_MEMBER(transport, Transport, close, (), , "", void);
    APIDOC_MEMBER(transport, Transport, bytesRead, (), const, "", std::uint64_t);
    APIDOC_MEMBER(transport, Transport, bytesWritten, (), const, "", std::uint64_t);
    classBlock(os, "class Transport : public PtrInterface", {transport});
}
} // namespace transport

namespace directory {
using namespace Kel;

// Prints the class and then one free function, entityAtPath, which belongs here because its paths
// start at the directory that Dir::root() answers.
void part(std::ostream& os) {
    section(os, "### `Kel::Dir` (`Kel/Entity`)");
    os << "A directory of entities by name: a mirror's replicas are kept in one, and the root "
          "directory\n"
          "is where paths (`&/cell0/qorConfig/chip0`, `entityAtPath`) start.\n\n";
    Members members;
    APIDOC_STATIC(members, Dir, dirNew, (Name name), "", Ptr<Dir>);
    APIDOC_STATIC(members, Dir, root, (), "the process's root directory", Dir*);
    // The lookup answers a plain pointer, while entryDel below answers an Ptr to what it took out;
    // both are as the header declares them and are not interchangeable in the entry.
    APIDOC_MEMBER(members, Dir, entity, (Name const& n), const, "the entity of that name, or null",
                  Entity*);
    APIDOC_MEMBER(members, Dir, entryIs, (Ptr<Entity> const& e), ,
                  "puts e under its name, replacing (and un-parenting) another of that name",
                  void);
    APIDOC_MEMBER(members, Dir, entryDel, (Name const& n), ,
                  "takes the entity of that name out, and answers it", Ptr<Entity>);
    classBlock(os, "class Dir : public Entity", {members});
    Members functions;
    APIDOC_FREE(functions, entityAtPath, (String8 const& path),
                "the entity at a path as uriPath() writes it, from the root directory; null if "
                "none is there",
                Ptr<Entity>);
    // The newline at the front is the blank line after the class block, which ends with its fence.
    // As in the transports' part, the namespace is written out by hand because block() would close
    // it with a semicolon.
    os << "\n```cpp\nnamespace Kel {\n";
    code(os, functions, "");
    os << "}\n```\n";
}
} // namespace directory

} // namespace

// The one entry point of this file besides initialiser; the parts themselves are in the unnamed
// namespace and can be reached only through it. They pass nothing to one another but the stream,
// so a new class gets a part of its own and a call at the end of this function.
void frameworkPart(std::ostream& os) {
    section(os, "## The framework: the loop, mounts, connections and transports");
    // The titles in asterisks are headings of docs/replication.md, and the include lines name
    // headers; both are bare text here, so renaming a heading or moving a class to another header
    // means changing this paragraph as well.
    os << "A program that keeps chips, or mirrors them from another process, runs the "
          "framework's\n"
          "activity loop and replicates entities with the classes below (namespace `Kel`; "
          "`#include\n"
          "<Kel/Mount>` brings all but TLS, `Kel/TlsTransport`, and shared memory, `Kel/ShmTransport`). "
          "[docs/replication.md](replication.md)\n"
          "puts them to work in a source and a mirror that a test builds and runs as printed, "
          "and shows\n"
          "how a mirror learns of a cell's members as they arrive (`onReplica` reports the roots "
          "only:\n"
          "*Learning of members as they arrive*) and how a program stops its loop on a signal "
          "(*Stopping\n"
          "on a signal*). Everything here belongs to the thread that made it (*Several "
          "threads*).\n";
    // The order of the calls is the order on the page. The second-level heading above has to be
    // written first, so that the third-level headings of the parts fall under it.
    activity::part(os);
    mount::mountPart(os);
    mount::reconnectorPart(os);
    mount::serverPart(os);
    mount::relayPart(os);
    connection::part(os);
    transport::part(os);
    directory::part(os);
}

} // namespace ApiDoc
