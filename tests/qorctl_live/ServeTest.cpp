// qorctl serve in the background, and qorctl show/get/set --connect against
// it: writes refused or allowed, other users at the socket, model files,
// the socket's directory, stopping by signal, and what --listen takes.
#include "LiveServe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using LiveServe::Result;
using LiveServe::Server;
using LiveServe::TempDir;
using LiveServe::qorctl;

// Uses lstat, so a symbolic link counts even if its target is gone. A failure of lstat for another
// reason, such as a directory that may not be passed, also reads as absent.
bool exists(std::string const& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// Gives the twelve permission bits, including set-id and sticky, without the file type. A path
// that cannot be examined gives 0, so a comparison with a mode such as 0700 fails for a missing
// file too.
unsigned modeOf(std::string const& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Whether text holds part.
::testing::AssertionResult holds(std::string const& text, std::string const& part) {
    // An empty part is found in every text, so a case's message has to be non-empty to check
    // anything.
    if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no '" << part << "' in:\n" << text;
}

// A server on a socket of its own directory, listening once constructed.
class Served : public ::testing::Test {
protected:
    // Starts serve with args (and --socket of the test's directory).
    void serve(std::vector<std::string> args) {
        // Nothing runs until a test calls this: server_ is null and target_ empty before. The
        // directory "run" does not exist yet at this point; serve makes it on its way to the
        // socket.
        socket_ = dir_ / "run/socket";
        // The socket goes in front of the caller's options, so a test passes just what it varies.
        // args is a copy, and the caller's vector stays as it was.
        args.insert(args.begin(), {"--socket", socket_});
        server_ = std::make_unique<Server>(args, dir_.path());
        auto target = server_->listening();
        // A fatal assertion returns from this helper but not from the test that called it. Callers
        // therefore wrap the call in ASSERT_NO_FATAL_FAILURE; without that they would go on with
        // an empty target_.
        ASSERT_TRUE(target) << "serve said: " << server_->errorText();
        target_ = *target;
        ASSERT_EQ(target_, "unix:" + socket_);
    }
    // Puts --connect right after the command word: {"get", "/cell0", "name"} becomes get --connect
    // TARGET /cell0 name. args must hold at least the command, since begin() + 1 of an empty
    // vector is out of range, and serve() must have set target_ first.
    Result run(std::vector<std::string> args) {
        args.insert(args.begin() + 1, {"--connect", target_});
        return qorctl(args);
    }

    // Members are destroyed in reverse order, so the Server object goes before the directory that
    // holds its socket. Keep dir_ declared ahead of server_.
    TempDir dir_;
    std::string socket_;
    std::string target_;
    std::unique_ptr<Server> server_;
};

// --- writes ---------------------------------------------------------------------

// A write and what must come of it: set's exit status and message, and
// what another client then reads of the server's model. A write the server
// does not apply, whatever stops it, fails; one that succeeds is applied
// by the time set ends.
struct WriteCase {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores.
    std::string name;
    // Whether serve is started with --allow-write; the server has no other option in these cases.
    bool allowWrite;
    std::vector<std::string> set; // PATH ATTR VALUE
    // Also decides which stream must stay empty: stdout after a failure, stderr after a success.
    int status;
    // Must be empty when status is 0, because the test then expects nothing on stderr. With
    // several entries each has to be found, in no particular order.
    std::vector<std::string> messages; // each on stderr
    // Exactly two elements, since the test indexes 0 and 1. The path may differ from the one
    // written to: /cell0/chip1 and /cell0/qorConfig/chip1 lead to the same chip.
    std::vector<std::string> readBack; // PATH ATTR, read by another client
    // The whole of stdout, newline included. Reading a collection gives its member count, so "3\n"
    // for qorConfig means that one chip joined the two of the example.
    std::string after;                 // what it reads
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// WriteCase. Printing the name keeps arguments of more than 65,000 bytes out of the report.
void PrintTo(WriteCase const& c, std::ostream* os) { *os << c.name; }

// A chip's arguments with a name of n bytes.
std::string chipNamed(std::size_t n) { return "['" + std::string(n, 'x') + "', &null]"; }
// A descriptor's arguments with this SMBus id.
std::string descriptorOnBus(char const* bus) {
    // The id goes in unquoted as the fourth argument, so "200" is read as a number; 200 is 0xc8
    // and so beyond the 0x7f that the server's log accepts.
    return std::string("['vand2', &'/smbus0', 1, ") + bus +
           ", 80, oneByte, false, delay10us, delay50us, false, timeout35ms, 4]";
}

// The refused cases cover different places where a write can stop: the read-only server, the
// client's own sending, the server's log and the model. Each refused case reads back the value
// from before the write: 128 for rngBytes, 2 for the count of qorConfig, 1 for vandDesc. The two
// names of 65,536 and 65,537 bytes sit on either side of the bound, so an off-by-one in the check
// would fail one of them.
std::vector<WriteCase> writeCases() {
    // Shared by the case that adds a member and the one that sets an attribute, as both must bring
    // back the same reason from the server. The inner quotes are part of the message.
    std::string const refusedByItsLog = "refused the change: \"SmbusId::value > 0x7f not allowed\"";
    return {
        {"WithoutAllowWrite", false, {"/cell0/chip1", "rngBytes", "4096"}, 1,
         {"cannot set 'rngBytes' of '/cell0/chip1': 'unix:",
          "refused the change: \"write-update from readonly proxy: /cell0/chip1", "--allow-write"},
         {"/cell0/qorConfig/chip1", "rngBytes"}, "128\n"},
        {"WithAllowWrite", true, {"/cell0/chip1", "rngBytes", "4096"}, 0, {},
         {"/cell0/qorConfig/chip1", "rngBytes"}, "4096\n"},
        // The log's bound on strings is 65,536 bytes, a member's name among them.
        {"ANameAtTheStringBound", true, {"/cell0", "qorConfig", chipNamed(65536)}, 0, {},
         {"/cell0", "qorConfig"}, "3\n"},
        {"ANameOverTheStringBound", true, {"/cell0", "qorConfig", chipNamed(65537)}, 1,
         {"cannot set 'qorConfig' of '/cell0': the change could not be sent to 'unix:",
          "string of 65537 bytes exceeds the limit of 65536 bytes"},
         {"/cell0", "qorConfig"}, "2\n"},
        // The server's log refuses an SMBus id over 0x7f, in a new member
        // and in a member's own attribute.
        {"AMemberTheServersLogRefuses", true, {"/cell0", "vandDesc", descriptorOnBus("200")}, 1,
         {refusedByItsLog}, {"/cell0", "vandDesc"}, "1\n"},
        {"AValueTheServersLogRefuses", true, {"/cell0/vandDesc/vand1", "busId", "200"}, 1,
         {refusedByItsLog}, {"/cell0/vand1", "busId"}, "2\n"},
        // The model refuses a member of the same name with other arguments.
        {"AMemberTheModelRefuses", true, {"/cell0", "qorConfig", "['chip1', &null]"}, 1,
         {"cannot set 'qorConfig' of '/cell0': \"Reinstantiating the entity with name 'chip1'"},
         {"/cell0/chip1", "vandDesc"}, "&'/cell0/vandDesc/vand1'\n"},
    };
}

// Takes the running server from Served and the case from WithParamInterface, so each case gets a
// server and a directory of its own and no write is seen by the next.
class ServeWrites : public Served, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(ServeWrites, SetEndsWellOnlyOnceTheServerAppliedTheChange) {
    WriteCase const& c = GetParam();
    std::vector<std::string> args;
    // Without the option the server must refuse the write, so the first case differs from the
    // second in this one argument.
    if (c.allowWrite) args.push_back("--allow-write");
    ASSERT_NO_FATAL_FAILURE(serve(args));

    std::vector<std::string> set{"set"};
    // run() inserts --connect behind "set", which is why the command word must already be at the
    // front when PATH, ATTR and VALUE are appended.
    set.insert(set.end(), c.set.begin(), c.set.end());
    Result r = run(set);
    // Output is cut to 300 characters in the report, since a failing case may carry a name of some
    // 65,000 bytes.
    EXPECT_EQ(r.status, c.status) << r.out.substr(0, 300) << r.err.substr(0, 300);
    for (std::string const& m : c.messages) EXPECT_TRUE(holds(r.err, m));
    // Each stream is checked for the outcome it should stay silent in: a failed set may not print
    // a result, and a successful one may not warn.
    if (c.status != 0) {
        EXPECT_EQ(r.out, "");
    } else {
        EXPECT_EQ(r.err, "");
    }

    // Another client, through the environment variable, reads the server's model.
    Result get = qorctl({"get", c.readBack[0], c.readBack[1]}, {{"QORCTL_CONNECT", target_}});
    // Reading must succeed even after a refused write: the refusal may not take the server or its
    // model down.
    EXPECT_EQ(get.status, 0) << get.err;
    // This runs right after set has ended, with no wait or retry. It would fail if set returned
    // success before the server had applied the change.
    EXPECT_EQ(get.out, c.after);
    // The refusal belongs on the client's stderr, so the server's own must stay empty for the
    // refused cases as well.
    EXPECT_EQ(server_->errorText(), "") << "serve itself is silent";
}

// The generator names each test after its case, as in
// Live/ServeWrites.SetEndsWellOnlyOnceTheServerAppliedTheChange/WithAllowWrite, so one case can be
// picked with a filter.
INSTANTIATE_TEST_SUITE_P(Live, ServeWrites, ::testing::ValuesIn(writeCases()),
                         [](auto const& info) { return info.param.name; });

TEST_F(Served, ShowAndGetAnswerFromTheMirrorWithTheServersPaths) {
    // With neither --model nor --simulate the server holds the example model and leaves it
    // unchanged, which is what makes the comparisons below exact.
    ASSERT_NO_FATAL_FAILURE(serve({}));
    Result root = run({"show"});
    EXPECT_EQ(root.status, 0) << root.err;
    // The expected text comes from a second run without a server, not from a literal, so the test
    // holds when the example itself changes.
    EXPECT_EQ(root.out, qorctl({"show", "--example"}).out) << "the same entries as the example in-process";
    Result chip = run({"show", "--json", "/cell0/chip1"});
    EXPECT_EQ(chip.status, 0) << chip.err;
    EXPECT_EQ(chip.out, qorctl({"show", "--example", "--json", "/cell0/chip1"}).out);
    Result unknown = run({"get", "/cell0/chip9", "rngBytes"});
    // An unknown path is a failure at run time, status 1, not a fault of the command line, which
    // would give 2.
    EXPECT_EQ(unknown.status, 1);
    EXPECT_TRUE(holds(unknown.err, "chip9"));
}

TEST_F(Served, SimulatedChipsChangeWhileServed) {
    // The argument is a rate; a higher one makes a change between two reads more likely and the
    // loop below shorter.
    ASSERT_NO_FATAL_FAILURE(serve({"--simulate", "200"}));
    // Counters of both statuses only grow; the configurations change too.
    struct Watched {
        char const* path;
        char const* attr;
        // A counter must have grown when it is seen to differ. For the configuration attributes a
        // different value is enough, since they may go down as well as up.
        bool counter;
    };
    for (Watched w : {Watched{"/cell0status/chip0", "cmdSuccess", true},
                      Watched{"/cell0status/chip1", "cmdSuccess", true},
                      Watched{"/cell0/chip0", "cmdTimeout", false}, Watched{"/cell0/chip1", "rngBytes", false}}) {
        std::string first = run({"get", w.path, w.attr}).out;
        // An empty first read means that get failed. It has to stop the test here, or a later
        // successful read would look like a change.
        ASSERT_FALSE(first.empty()) << w.path;
        // Starting from the same text makes the loop run at least once. It ends at the first
        // difference, or after 100 runs with the two still equal, which the next check reports.
        std::string later = first;
        // Bounded: each run mirrors the model afresh, many changes apart.
        for (int i = 0; i < 100 && later == first; ++i) later = run({"get", w.path, w.attr}).out;
        EXPECT_NE(later, first) << w.path << " " << w.attr;
        if (w.counter) {
            // The outputs end in a newline, which stoul ignores. Comparing as numbers matters: as
            // text, "10" would sort before "9".
            EXPECT_GT(std::stoul(later), std::stoul(first)) << w.path;
        }
    }
}

// An earlier serve with --allow-uid that was killed leaves its directory
// open (0711): a serve with --allow-uid closes and takes it, one without
// refuses it like any other mode.
TEST(ServeAllowUid, TakesTheDirectoryAKilledServeLeftOpenOnlyWithAllowUid) {
    TempDir dir;
    std::string run = dir / "run";
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    // mkdir's mode is reduced by the umask, so 0711 is set by a separate chmod that the umask does
    // not touch.
    ASSERT_EQ(::chmod(run.c_str(), 0711), 0);
    {
        // The block ends this server's life before the second one is started on the same path.
        Server plain({"--socket", run + "/socket"}, dir.path());
        EXPECT_EQ(plain.wait(), 1);
        EXPECT_TRUE(holds(plain.errorText(), "has mode 0711"));
        // A refusal must leave the directory as it was found; the second server below relies on
        // still meeting 0711.
        EXPECT_EQ(modeOf(run), 0711u);
    }
    Server admitting({"--socket", run + "/socket", "--allow-uid", "65534"}, dir.path());
    ASSERT_TRUE(admitting.listening()) << admitting.errorText();
    // 0711 lets other users pass through to the socket but not list the directory. The mode is the
    // same as before the start, so this alone does not show that serve closed it in between.
    EXPECT_EQ(modeOf(run), 0711u) << "open to the admitted user while serving";
    // On Linux connecting to a Unix socket needs write permission on its file, hence 0666 for the
    // admitted user. The mask leaves out the set-id and sticky bits.
    EXPECT_EQ(modeOf(run + "/socket") & 0777, 0666u);
    EXPECT_EQ(admitting.stop(), 0);
    // The directory was there before serve, so it stays after the stop, closed to others again;
    // the socket file is removed.
    EXPECT_EQ(modeOf(run), 0700u);
    EXPECT_FALSE(exists(run + "/socket"));
}

// --- stopping -------------------------------------------------------------------

struct SignalCase {
    // Used as the test's name through the generator, and by PrintTo in reports.
    char const* name;
    int signal;
};
void PrintTo(SignalCase const& c, std::ostream* os) { *os << c.name; }

class ServeStops : public Served, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(ServeStops, OnTheSignalWithStatusZeroRemovingItsSocket) {
    ASSERT_NO_FATAL_FAILURE(serve({}));
    // Shows that the socket is there before the stop; otherwise the check that it is gone
    // afterwards would prove nothing.
    ASSERT_TRUE(exists(socket_));
    // One full exchange first, so that the signal reaches a server that has already served a
    // client.
    ASSERT_EQ(run({"get", "/cell0", "qorConfig"}).out, "2\n");
    // A client still connected does not keep serve from stopping; it is
    // closed (it reads the end of the stream).
    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // This client uses a raw socket and sends nothing. It stands for a peer that stays connected
    // without taking part in the protocol.
    ASSERT_GE(client, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // snprintf ends the path with a null and cuts one that is too long for sun_path. A cut path
    // names another file, so the connect below would fail and say so.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_.c_str());
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    // The client is still open here on purpose: stop() has to return status 0 although a
    // connection is left.
    EXPECT_EQ(server_->stop(GetParam().signal), 0) << server_->errorText();
    char buf[4096];
    ssize_t n = 0;
    // The server may have sent bytes before it stopped, so these are read away first. The loop
    // ends at 0 or at an error, and after 1000 reads at the latest; if data still came then, n is
    // above 0 and the check below fails.
    for (int i = 0; i < 1000 && (n = ::read(client, buf, sizeof buf)) > 0; ++i) {
    }
    // read gives 0 for an orderly close and -1 for an error such as a reset connection, so this
    // tells the two apart.
    EXPECT_EQ(n, 0) << "the end of the stream, not an error";
    ::close(client);
    EXPECT_FALSE(exists(socket_));
    Result after = run({"get", "/cell0", "qorConfig"});
    EXPECT_EQ(after.status, 1);
    // With the socket file removed the client cannot connect, and its message has to name the
    // target it was given.
    EXPECT_TRUE(holds(after.err, "cannot connect to '" + target_ + "'"));
}

INSTANTIATE_TEST_SUITE_P(Live, ServeStops,
                         ::testing::Values(SignalCase{"Sigterm", SIGTERM}, SignalCase{"Sigint", SIGINT}),
                         [](auto const& info) { return std::string(info.param.name); });

// --- model files ----------------------------------------------------------------

constexpr char goodModel[] = "# a bus, a cell with one chip, its status and a directory\n"
                             "new SmbusDevice bus0\n"
                             "new CellConfig cellA\n"
                             "set /cellA qorConfig ['c0', &null]\n"
                             "set /cellA/c0 rngBytes 300\n"
                             "  set /cellA/qorConfig/c0 cmdTimeout 4.5  \n"
                             "\n"
                             "new CellStatus cellAstatus\n"
                             "set /cellAstatus qorStatus ['c0']\n"
                             "set /cellAstatus/c0 cmdSuccess 7\n"
                             "new AllConfigDir all\n"
                             "set /all qorConfig &'/cellA/qorConfig/c0'\n";

// The parameter is the text put before the model: nothing, or the three bytes of a UTF-8
// byte-order mark.
class ServedModel : public Served, public ::testing::WithParamInterface<char const*> {};

// Also as an editor may save it, with a byte-order mark and CRLF lines.
TEST_P(ServedModel, IsServedAsItSays) {
    std::string text = std::string(GetParam()) + goodModel;
    // A non-empty prefix also switches the line ends to CRLF, so the two editor habits are tested
    // together.
    if (*GetParam()) {
        // The insertion moves the newline from at to at + 1, so the search goes on at at + 2. For
        // "a\nb" the newline is found at 1, the text becomes "a\r\nb" and the search continues at
        // 3. A smaller step would find the same newline again without end.
        for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) text.insert(at, "\r");
    }
    std::string model = dir_.write("good.model", text);
    ASSERT_NO_FATAL_FAILURE(serve({"--model", model}));
    struct Want {
        char const* path;
        char const* attr;
        char const* value;
    };
    // These values also cover the reader's details: 4.5 was written on a line with spaces at both
    // ends and through /cellA/qorConfig/c0, yet is read without spaces through /cellA/c0. For /all
    // the result is 1, the count of its one listed chip.
    for (Want w : {Want{"/cellA/c0", "rngBytes", "300\n"}, Want{"/cellA/c0", "cmdTimeout", "4.5\n"},
                   Want{"/cellAstatus/c0", "cmdSuccess", "7\n"}, Want{"/all", "qorConfig", "1\n"},
                   Want{"/bus0", "name", "'bus0'\n"}}) {
        Result r = run({"get", w.path, w.attr});
        EXPECT_EQ(r.status, 0) << w.path << " " << r.err;
        EXPECT_EQ(r.out, w.value) << w.path << " " << w.attr;
    }
    // The order is by name, not by the file, where bus0 comes first. The type column starts two
    // spaces after the longest path: /cellAstatus has 12 characters, so /all is padded with 10
    // spaces.
    EXPECT_EQ(run({"show"}).out, "/all          Hardware::Qor::AllConfigDir\n"
                                 "/bus0         Hardware::SmbusDevice\n"
                                 "/cellA        Hardware::Qor::CellConfig\n"
                                 "/cellAstatus  Hardware::Qor::CellStatus\n");
}

// The generator looks at the first byte of the parameter: the empty string starts with its null
// and gives "Plain".
INSTANTIATE_TEST_SUITE_P(Files, ServedModel, ::testing::Values("", "\xef\xbb\xbf"),
                         [](auto const& info) { return std::string(*info.param ? "ByteOrderMarkAndCrlf" : "Plain"); });

struct ModelFileCase {
    char const* name;
    char const* text;
    // Both numbers count from 1. The column is that of the offending word, so "  frob x" on the
    // second line gives 2:3. Where something is lacking it is the place just after the line's
    // text: "new CellConfig" has 14 characters and gives 1:15.
    char const* where;   // LINE:COLUMN
    // Must follow the position directly, after a colon and a space, as the test joins the two into
    // one string.
    char const* message; // after it
};
void PrintTo(ModelFileCase const& c, std::ostream* os) { *os << c.name; }

class ServeModelFiles : public ::testing::TestWithParam<ModelFileCase> {};

// Each file has good lines before the bad one; serve must refuse it before
// it listens, so no client ever sees a part of it.
TEST_P(ServeModelFiles, ABadLineNamesFileLineAndColumnAndNothingIsServed) {
    ModelFileCase const& c = GetParam();
    TempDir dir;
    std::string model = dir.write("bad.model", c.text);
    std::string socket = dir / "run/socket";
    Server server({"--model", model, "--socket", socket}, dir.path());
    // The model is read before the socket is opened, so listening() has to come back empty here. A
    // server that listened first and failed later would be caught by this check.
    EXPECT_FALSE(server.listening(10s)) << "a bad model is never served";
    EXPECT_EQ(server.wait(), 1);
    std::string err = server.errorText();
    // File, position and message are searched as one piece, so a right message with a wrong line
    // or column fails.
    EXPECT_TRUE(holds(err, "qorctl: serve: '" + model + "':" + c.where + ": " + c.message));
    // The first newline must be the last character: one line and nothing after it, even for a
    // fault found after some entities had been made.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    EXPECT_FALSE(exists(socket));
}

INSTANTIATE_TEST_SUITE_P(
    Live, ServeModelFiles,
    ::testing::Values(
        ModelFileCase{"UnknownWord", "new CellConfig c\n  frob x\n", "2:3", "unknown word 'frob'"},
        ModelFileCase{"UnknownType", "new CellConfig c\nnew Cell d\n", "2:5", "unknown type 'Cell'"},
        ModelFileCase{"NewWithoutName", "new CellConfig\n", "1:15", "'new' needs a name after the type"},
        ModelFileCase{"NewWithMore", "new CellConfig c d\n", "1:18", "unexpected 'd' after the name"},
        ModelFileCase{"NameTwice", "new CellConfig c\nnew CellStatus c\n", "2:16",
                      "'c' is made on line 1 already"},
        ModelFileCase{"SetWithoutValue", "new CellConfig c\nset /c qorConfig   \n", "2:20",
                      "'set' needs a value after the attribute"},
        ModelFileCase{"SetOfAnEntityNotMade", "new CellConfig c\nset /d/x rngBytes 1\n", "2:6",
                      "'d' is not made by a 'new' line before this one"},
        ModelFileCase{"PathNotFromTheRoot", "new CellConfig c\nset c qorConfig x\n", "2:5",
                      "the path 'c' must start at the root"},
        // Found while reading, before anything is made: the last line's fault.
        ModelFileCase{"UnknownAttributeOfATopEntity",
                      "new CellConfig c\nset /c qorConfig ['x', &null]\nset /c rngBytes 5\n", "3:8",
                      "unknown attribute 'rngBytes' of Hardware::Qor::CellConfig"},
        // Found while building: what was made before is undone.
        ModelFileCase{"ValueThatDoesNotRead",
                      "new CellConfig c\nset /c qorConfig ['x', &null]\nset /c/x rngBytes abc\n", "3:19",
                      "\"malformed number at column 0 deserializing abc\""},
        ModelFileCase{"MemberNotThere", "new CellConfig c\nset /c/x rngBytes 5\n", "2:5", "no entity at '/c/x'"},
        ModelFileCase{"ReadOnlyAttribute",
                      "new CellConfig c\nset /c qorConfig ['x', &null]\nset /c/x defaultCmdTimeout 5\n",
                      "3:10", "the attribute 'defaultCmdTimeout' is read-only"},
        ModelFileCase{"ControlCharacter", "new CellConfig c\x1b[2K\n", "1:17", "a control character"},
        // Two members of one name in a collection: both lines are named.
        ModelFileCase{"MemberMadeTwice",
                      "new CellConfig c\nset /c qorConfig ['x', &null]\n# again\nset /c qorConfig ['x', &null]\n",
                      "4:18", "a second member 'x' in qorConfig of '/c': line 2 makes it already"},
        ModelFileCase{"TwoListedOfOneName",
                      "new CellConfig c\nset /c qorConfig ['x', &null]\nnew CellConfig d\n"
                      "set /d qorConfig ['x', &null]\nnew AllConfigDir all\n"
                      "set /all qorConfig &'/c/qorConfig/x'\nset /all qorConfig &'/d/qorConfig/x'\n",
                      "7:20", "a second member 'x' in qorConfig of '/all': line 6 makes it already"},
        // A byte-order mark is skipped; what follows it is read as usual.
        ModelFileCase{"AfterAByteOrderMark", "\xef\xbb\xbfnew Cell c\n", "1:5", "unknown type 'Cell'"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(ServeModelFile, AMissingFileIsNamed) {
    TempDir dir;
    Server server({"--model", dir / "none.model", "--socket", dir / "run/socket"}, dir.path());
    // A file that cannot be read has no line or column to report, so the message names just the
    // path.
    EXPECT_EQ(server.wait(), 1);
    EXPECT_TRUE(holds(server.errorText(), "cannot read the model file '" + (dir / "none.model") + "'"));
}

// --- the socket's directory -----------------------------------------------------

struct DirectoryCase {
    char const* name;
    // Octal, and without file type bits, so that it can be compared with modeOf() afterwards.
    unsigned mode;
    bool otherOwner; // the directory belongs to uid 65534 (needs root)
    char const* message;
};
void PrintTo(DirectoryCase const& c, std::ostream* os) { *os << c.name; }

class ServeSocketDirectory : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(ServeSocketDirectory, AnExistingDirectoryThatLetsOthersInIsRefused) {
    DirectoryCase const& c = GetParam();
    // Only the case with another owner needs root; the mode cases run as any user. A skip shows in
    // the report, where a silent return would pass for a success.
    if (c.otherOwner && ::geteuid() != 0)
        GTEST_SKIP() << "giving a directory to another user (chown to 65534) needs root; this runs as uid "
                     << ::geteuid();
    TempDir dir;
    // The default socket in $TMPDIR, as a user without $XDG_RUNTIME_DIR has it.
    std::string own = dir / ("qorctl-" + std::to_string(::geteuid()));
    // The directory is made before serve starts, as serve would otherwise make a private one
    // itself and have nothing to refuse.
    ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
    // Sets the exact mode whatever the umask is. With a umask of 077, mkdir alone could not give
    // 0755.
    ASSERT_EQ(::chmod(own.c_str(), c.mode), 0);
    if (c.otherOwner) {
        ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    }
    // No --socket is given, so serve has to work out the path. The empty XDG_RUNTIME_DIR counts as
    // not set, which sends it to TMPDIR.
    Server server({}, dir.path(), {{"TMPDIR", dir.path()}, {"XDG_RUNTIME_DIR", ""}});
    EXPECT_FALSE(server.listening());
    EXPECT_EQ(server.wait(), 1);
    EXPECT_TRUE(holds(server.errorText(), "cannot listen on 'unix:" + own + "/socket'"));
    EXPECT_TRUE(holds(server.errorText(), c.message));
    // serve may not tighten the mode of a directory it refuses; the user is told and decides.
    EXPECT_EQ(modeOf(own), c.mode) << "left as it was";
    EXPECT_FALSE(exists(own + "/socket"));
}

// One bit for group or others is enough for a refusal: 0701 gives others search alone and 0740
// gives the group read alone. The last case has a private mode, so there the owner is the sole
// reason.
INSTANTIATE_TEST_SUITE_P(
    Live, ServeSocketDirectory,
    ::testing::Values(DirectoryCase{"GroupAndOthersMayEnter", 0755, false, "has mode 0755"},
                      DirectoryCase{"OthersMaySearch", 0701, false, "has mode 0701"},
                      DirectoryCase{"GroupMayRead", 0740, false, "has mode 0740"},
                      DirectoryCase{"AnotherUsers", 0700, true, "belongs to user 65534"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(ServeSocketDirectoryDefault, IsMadePrivateUnderTmpdirOrXdgRuntimeDir) {
    TempDir dir;
    // The user id is part of the directory's name under TMPDIR, which users may share. Under
    // XDG_RUNTIME_DIR the name is plain "qorctl".
    std::string uid = std::to_string(::geteuid());
    struct Case {
        std::map<std::string, std::string> env;
        // The path the server is expected to choose from env, without the "unix:" that its target
        // carries.
        std::string socket;
    };
    for (Case const& c : {Case{{{"TMPDIR", dir.path()}, {"XDG_RUNTIME_DIR", ""}}, dir / ("qorctl-" + uid + "/socket")},
                          Case{{{"XDG_RUNTIME_DIR", dir / "xdg"}}, dir / "xdg/qorctl/socket"}}) {
        // Selects the second case, the one with a non-empty XDG_RUNTIME_DIR. The test makes that
        // directory itself; the "qorctl" below it is left for serve to make.
        if (c.env.count("XDG_RUNTIME_DIR") && !c.env.at("XDG_RUNTIME_DIR").empty()) {
            ASSERT_EQ(::mkdir((dir / "xdg").c_str(), 0700), 0);
        }
        Server server({}, dir.path(), c.env);
        auto target = server.listening();
        ASSERT_TRUE(target) << server.errorText();
        EXPECT_EQ(*target, "unix:" + c.socket);
        // Cuts the path at its last slash, which leaves the directory that serve made:
        // xdg/qorctl/socket gives xdg/qorctl.
        std::string sub = c.socket.substr(0, c.socket.rfind('/'));
        EXPECT_EQ(modeOf(sub), 0700u) << sub;
        // Without --allow-uid the file is closed to group and others, unlike the 0666 that an
        // admitted user needs.
        EXPECT_EQ(modeOf(c.socket) & 0777, 0600u);
        Result r = qorctl({"get", "/cell0", "qorConfig"}, {{"QORCTL_CONNECT", *target}});
        EXPECT_EQ(r.out, "2\n") << r.err;
        // Without --connect and QORCTL_CONNECT every client command finds it.
        std::map<std::string, std::string> env = c.env;
        // An empty value counts as not set, so the clients fall back to the per-user socket rather
        // than follow a server named in the environment.
        env["QORCTL_CONNECT"] = "";
        for (std::vector<std::string> const& args :
             std::vector<std::vector<std::string>>{{"get", "/cell0", "qorConfig"},
                                                   {"watch", "--once", "/cell0/chip0"},
                                                   {"stats", "--json"}}) {
            Result found = qorctl(args, env);
            EXPECT_EQ(found.status, 0) << args[0] << ": " << found.err;
            // Each command is known by a different text: get by the count of chips, watch by the
            // chip's path in the collection, and stats by the target, which shows which server it
            // found.
            EXPECT_TRUE(holds(found.out, args[0] == "get" ? "2\n" : args[0] == "watch" ? "/cell0/qorConfig/chip0"
                                                                                       : *target));
        }
        EXPECT_EQ(server.stop(), 0);
        EXPECT_FALSE(exists(c.socket));
        // A directory that was there before serve stays after the stop; one that serve made is
        // removed.
        EXPECT_FALSE(exists(sub)) << "made by serve, it goes with the socket";
        // With the directory gone there is no socket file to try, so the message differs from the
        // one for a stale socket and names the path that was looked for.
        Result gone = qorctl({"get", "/cell0", "qorConfig"}, env);
        EXPECT_EQ(gone.status, 1);
        EXPECT_TRUE(holds(gone.err, "no server to connect to: none listens on the per-user socket '" +
                                        c.socket + "'; start one with 'qorctl serve'"));
    }
}

// A socket file a killed server left at the per-user path: the client
// tries it and says that its server is gone.
TEST(ServeSocketDirectoryDefault, AStaleSocketSaysItsServerIsGone) {
    TempDir dir;
    // The place where the client looks when XDG_RUNTIME_DIR is dir: its subdirectory "qorctl" with
    // the file "socket" in it.
    std::string run = dir / "qorctl";
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (run + "/socket").c_str());
    // bind creates the socket file, and listen is not called. Closing the descriptor does not
    // remove the file, which gives the state that a killed server leaves.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ::close(fd); // the file stays, nobody listens
    Result r = qorctl({"get", "/cell0", "qorConfig"}, {{"XDG_RUNTIME_DIR", dir.path()}, {"QORCTL_CONNECT", ""}});
    EXPECT_EQ(r.status, 1);
    // The suffix tells that the path came from the default and not from an option or a variable.
    EXPECT_TRUE(holds(r.err, "cannot connect to 'unix:" + run + "/socket' (the per-user socket)"));
    EXPECT_TRUE(holds(r.err, "its server is gone: start one with 'qorctl serve'"));
}

// --- other users ----------------------------------------------------------------

struct UidCase {
    char const* name;
    std::vector<std::string> serveArgs;
    // 0 also means that the count of the example's chips must be on stdout; with another status
    // stdout must be empty.
    int status; // of `qorctl get` run as uid 65534
    // On its stderr, one of these. A refused peer is sent the reason and
    // closed at once; a client whose hello meets the closed socket first
    // still reads the reason before it gives up.
    std::vector<std::string> messages;
};
void PrintTo(UidCase const& c, std::ostream* os) { *os << c.name; }

class ServeOtherUsers : public ::testing::TestWithParam<UidCase> {};

// Runs qorctl as uid and gid 65534: what it said, or why the child could not
// do so (which step failed, with the system's reason), for the test's skip.
struct AsNobody {
    // Has no value when qorctl could not be started as that user; cannot then holds the reason. A
    // qorctl that ran and failed still gives a result, with its status.
    std::optional<Result> result;
    std::string cannot;
};
// Forks because a process that gives up root cannot take it back: the child changes its user and
// becomes qorctl, while the test goes on as root. Needs to be called as root, and dir must let uid
// 65534 pass and create files.
AsNobody qorctlAsNobody(std::vector<std::string> const& args, std::string const& dir) {
    std::string out = dir + "/nobody.out", err = dir + "/nobody.err";
    int why[2];
    // The pipe carries a failure from the child to the parent. O_CLOEXEC is what makes silence
    // mean success: a working execv closes the write end, so the parent reads the end of the
    // stream with no text before it.
    if (::pipe2(why, O_CLOEXEC) != 0) return {std::nullopt, std::string("pipe: ") + std::strerror(errno)};
    pid_t pid = ::fork();
    if (pid < 0) return {std::nullopt, std::string("fork: ") + std::strerror(errno)};
    if (pid == 0) {
        ::close(why[0]);
        // Sends the step and the system's reason, then leaves by _exit. A plain exit or return
        // would run the test program's own cleanup a second time in the child and write out its
        // copied buffers.
        auto fail = [&](std::string const& what) {
            std::string m = what + ": " + std::strerror(errno);
            ssize_t n = ::write(why[1], m.data(), m.size());
            (void)n;
            ::_exit(120);
        };
        // The order matters: setgroups and setgid need the rights that setuid gives away, so the
        // user is changed last. Without setgroups the child would keep root's extra groups and
        // could reach files that uid 65534 may not.
        if (::setgroups(0, nullptr) != 0) fail("setgroups(0)");
        if (::setgid(65534) != 0) fail("setgid(65534)");
        if (::setuid(65534) != 0) fail("setuid(65534)");
        // Checked before the exec to give a useful skip message: a build below a private home
        // directory is a usual cause, and execv would just say "Permission denied".
        if (::access(QORCTL_PATH, X_OK) != 0) {
            // The first directory on the way that uid 65534 may not pass.
            std::string p = QORCTL_PATH;
            // Tries each parent directory from the top. For /a/b/qorctl these are /a and then
            // /a/b; starting the search at 1 passes over the leading slash.
            for (std::size_t at = p.find('/', 1); at != std::string::npos; at = p.find('/', at + 1)) {
                if (::access(p.substr(0, at).c_str(), X_OK) != 0)
                    fail("uid 65534 may not pass " + p.substr(0, at) + " on the way to " + p);
            }
            fail("uid 65534 may not run " + p);
        }
        // Opened after the change of user, so the files belong to uid 65534 and show that it can
        // write in dir. The parent can read them despite mode 0600 because it is root.
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0) fail("uid 65534 cannot write its output in " + dir);
        ::dup2(o, 1);
        ::dup2(e, 2);
        // The vector is complete before pointers into its strings are taken; adding to it later
        // could move the strings and leave argv dangling.
        std::vector<std::string> a = {QORCTL_PATH};
        a.insert(a.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : a) argv.push_back(s.data());
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        // Reached when execv failed, since on success it does not return.
        fail("execv " + a[0]);
    }
    ::close(why[1]);
    // The parent's copy of the write end is closed before this; otherwise the read below would
    // wait for an end that does not come. The child can be awaited before the pipe is read because
    // its reason is short enough for the pipe's buffer.
    int status = LiveServe::detail::reap(pid, 20s);
    std::string cannot;
    char buf[512];
    for (ssize_t n; (n = ::read(why[0], buf, sizeof buf)) > 0;) cannot.append(buf, static_cast<std::size_t>(n));
    ::close(why[0]);
    // Any text in the pipe means that qorctl did not start, so the exit status, 120 in that case,
    // is dropped in favour of the reason.
    if (!cannot.empty()) return {std::nullopt, cannot};
    return {Result{status, LiveServe::detail::fileText(out), LiveServe::detail::fileText(err)}, {}};
}

TEST_P(ServeOtherUsers, AreRefusedUnlessAdmitted) {
    UidCase const& c = GetParam();
    // Without root the child could not become uid 65534, so there is nothing to test.
    if (::geteuid() != 0)
        GTEST_SKIP() << "running qorctl as another user (uid 65534) needs root; this runs as uid " << ::geteuid();
    TempDir dir;
    // The other user must pass the test's directory and write its output there.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0733), 0);
    std::vector<std::string> args = c.serveArgs;
    args.insert(args.end(), {"--socket", dir / "run/socket"});
    Server server(args, dir.path());
    auto target = server.listening();
    ASSERT_TRUE(target) << server.errorText();
    AsNobody nobody = qorctlAsNobody({"get", "--connect", *target, "/cell0", "qorConfig"}, dir.path());
    // The environment is at fault here, not serve, so this skips with the reason instead of
    // failing.
    if (!nobody.result) GTEST_SKIP() << "qorctl cannot run as another user here: " << nobody.cannot;
    std::optional<Result> const& r = nobody.result;
    EXPECT_EQ(r->status, c.status) << r->out << r->err;
    // With no messages listed, an empty stderr is what counts as right; with some listed, the loop
    // looks for any one of them.
    bool said = c.messages.empty() && r->err.empty();
    for (std::string const& m : c.messages) said = said || holds(r->err, m);
    EXPECT_TRUE(said) << r->err;
    EXPECT_EQ(r->out, c.status == 0 ? "2\n" : "");
    EXPECT_EQ(server.stop(), 0);
    EXPECT_FALSE(exists(dir / "run")) << "made by serve, it goes with the socket";
}

// The two refusals come from different places. Without --allow-uid the directory stays private, so
// the system itself answers "Permission denied". With another user admitted the directory and
// socket are open, the connection is made, and serve turns uid 65534 away after seeing who it is.
INSTANTIATE_TEST_SUITE_P(
    Live, ServeOtherUsers,
    ::testing::Values(UidCase{"NotAdmitted", {}, 1, {"Permission denied"}},
                      UidCase{"AdmittedIsServed", {"--allow-uid", "65534"}, 0, {}},
                      UidCase{"AnotherAdmittedStillRefused",
                              {"--allow-uid", "12345"},
                              1,
                              {"refused the connection"}}),
    [](auto const& info) { return std::string(info.param.name); });

// --- TCP ------------------------------------------------------------------------

struct ListenCase {
    char const* name;
    // As typed after --listen: HOST:PORT, with an IPv6 host in brackets and an optional "tcp:" in
    // front.
    char const* listen;
};
void PrintTo(ListenCase const& c, std::ostream* os) { *os << c.name; }

class ServeListen : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ServeListen, ANonLoopbackAddressIsRefusedForWantOfTls) {
    TempDir dir;
    Server server({"--listen", GetParam().listen}, dir.path());
    // No address is announced, so the refusal comes before a client could connect.
    EXPECT_FALSE(server.listening());
    EXPECT_EQ(server.wait(), 1);
    EXPECT_TRUE(holds(server.errorText(), "not a loopback address; serving other hosts needs TLS"));
}

// The first two stand for all interfaces, which include loopback but reach beyond it and are
// refused. The last shows that the "tcp:" prefix does not get round the rule.
INSTANTIATE_TEST_SUITE_P(Live, ServeListen,
                         ::testing::Values(ListenCase{"AnyIpv4", "0.0.0.0:4711"},
                                           ListenCase{"AnyIpv6", "[::]:4711"},
                                           ListenCase{"Documentation", "192.0.2.1:4711"},
                                           ListenCase{"LoopbackPrefixed", "tcp:10.0.0.1:4711"}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(ServeListenLoopback, ServesOverTcpOnAPortItPicks) {
    TempDir dir;
    // Port 0 asks the system for a free port, so runs side by side do not clash. The real port is
    // known from listening() alone.
    Server server({"--listen", "127.0.0.1:0", "--allow-write"}, dir.path());
    auto target = server.listening();
    ASSERT_TRUE(target) << server.errorText();
    // rfind from position 0 matches at the start or not at all, so this checks a prefix.
    ASSERT_EQ(target->rfind("tcp:127.0.0.1:", 0), 0u) << *target;
    // Drops the four characters of "tcp:". The set below uses this bare HOST:PORT and the get
    // after it the full target, so both spellings are tried.
    std::string hostPort = target->substr(4);
    EXPECT_EQ(qorctl({"set", "--connect", hostPort, "/cell0/chip0", "maxResponseSize", "1024"}).status, 0);
    Result r = qorctl({"get", "--connect", *target, "/cell0/chip0", "maxResponseSize"});
    EXPECT_EQ(r.out, "1024\n") << r.err;
    // A name is resolved, and what it stands for must be loopback: "localhost",
    // and 127.0.0.1 written as one number.
    std::string port = target->substr(target->rfind(':') + 1);
    // 2130706433 is 127 * 16777216 + 1, that is 127.0.0.1.
    for (std::string host : {"localhost", "2130706433"}) {
        for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
                 {"get", "/cell0/chip0", "maxResponseSize"}, {"watch", "--once", "/cell0/chip0"}}) {
            // The insertion changes args, which is why the loop takes each vector by value.
            args.insert(args.begin() + 1, {"--connect", host + ":" + port});
            Result named = qorctl(args);
            EXPECT_EQ(named.status, 0) << host << " " << args[0] << ": " << named.err;
            // The 1024 written above must show up again, which proves that the name led to this
            // server and not to another on loopback.
            EXPECT_TRUE(holds(named.out, args[0] == "get" ? "1024\n" : "maxResponseSize"));
        }
    }
    EXPECT_EQ(server.stop(SIGINT), 0);
}

// The loopback rule holds for the address a name stands for.
TEST(ServeListenLoopback, ANameForAnAddressBeyondLoopbackIsRefusedWithoutTls) {
    // 192.0.2.10 written as one number, which the resolver reads as that
    // address: the rule is not about how the host is spelt.
    Result r = qorctl({"get", "--connect", "3221225994:4711", "/cell0", "name"});
    // 3221225994 is 192 * 16777216 + 2 * 256 + 10, that is 192.0.2.10. Status 2 marks it as a
    // fault of the command line, as for other refused targets.
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(holds(r.err, "'3221225994' is 192.0.2.10, which is not a loopback address; connecting "
                             "beyond loopback needs TLS"));
    Result unknown = qorctl({"get", "--connect", "no-such-host.invalid:4711", "/cell0", "name"});
    // The top-level name "invalid" is reserved and does not resolve. A failed lookup is a failure
    // at run time and gives 1, not 2.
    EXPECT_EQ(unknown.status, 1);
    EXPECT_TRUE(holds(unknown.err, "cannot resolve 'no-such-host.invalid'"));
}

// --- command lines --------------------------------------------------------------

struct CommandLineCase {
    char const* name;
    std::vector<std::string> args;
    // Set for this run of qorctl; empty for the cases where the command line alone is at fault.
    std::map<std::string, std::string> env;
    // In this table a malformed option or argument gives 2, while a bad environment variable or a
    // server that cannot be reached gives 1. ListenOnAName is the exception among the options: its
    // form is right, but the host is not numeric, and it gives 1.
    int status;
    char const* message;
};
void PrintTo(CommandLineCase const& c, std::ostream* os) { *os << c.name; }

class ServeCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(ServeCommandLine, IsCheckedBeforeAnythingStarts) {
    CommandLineCase const& c = GetParam();
    Result r = qorctl(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(holds(r.err, c.message));
    // Several cases name paths under /nonexistent. The message about the options shows that the
    // check came before those paths were tried.
    EXPECT_EQ(r.out, "");
}

// The port ranges differ on purpose: --listen takes 0, which lets the system pick, while a client
// needs a real port from 1 up. The largest user id is 4294967294 because 4294967295 equals -1 as a
// 32-bit id and stands for no user. The two NoServerThere cases differ in the suffix, which names
// where the target came from.
INSTANTIATE_TEST_SUITE_P(
    Live, ServeCommandLine,
    ::testing::Values(
        CommandLineCase{"SocketAndListen", {"serve", "--socket", "/nonexistent/s", "--listen", "127.0.0.1:1"}, {}, 2,
                        "--socket and --listen exclude each other"},
        CommandLineCase{"ShmSocketWithoutAPath", {"serve", "--socket", "shm:"}, {}, 2,
                        "--socket 'shm:': no path after 'shm:'"},
        CommandLineCase{"TcpTargetAsSocket", {"serve", "--socket", "tcp:127.0.0.1:0"}, {}, 2,
                        "--socket 'tcp:127.0.0.1:0': a Unix socket's path (or unix:PATH, "
                        "shm:PATH); to serve on TCP, --listen HOST:PORT"},
        CommandLineCase{"ModelAndExample", {"serve", "--model", "/nonexistent/m", "--example"}, {}, 2,
                        "--model and --example exclude each other"},
        CommandLineCase{"RelayAndModel", {"serve", "--connect", "/nonexistent/s", "--model", "/nonexistent/m"}, {}, 2,
                        "--connect and --model exclude each other: a relay serves its source's model"},
        CommandLineCase{"RelayAndSimulate", {"serve", "--connect", "/nonexistent/s", "--simulate", "5"}, {}, 2,
                        "--connect and --simulate exclude each other"},
        CommandLineCase{"RelayOfABadPort", {"serve", "--connect", "tcp:127.0.0.1:99999"}, {}, 2,
                        "the port must be a number from 1 to 65535"},
        CommandLineCase{"RateNotANumber", {"serve", "--simulate", "fast"}, {}, 2, "--simulate 'fast'"},
        CommandLineCase{"RateZero", {"serve", "--simulate", "0"}, {}, 2, "--simulate '0'"},
        CommandLineCase{"UidNotANumber", {"serve", "--allow-uid", "bob"}, {}, 2, "--allow-uid 'bob'"},
        CommandLineCase{"UidNegative", {"serve", "--allow-uid", "-1"}, {}, 2,
                        "--allow-uid '-1': a user id is a whole number from 0 to 4294967294"},
        CommandLineCase{"ListenPortTooLarge", {"serve", "--listen", "127.0.0.1:99999"}, {}, 2,
                        "--listen '127.0.0.1:99999': the port must be a number from 0 to 65535"},
        CommandLineCase{"LimitZero", {"serve", "--max-clients", "0"}, {}, 2,
                        "--max-clients '0': give a number from 1 to"},
        CommandLineCase{"LimitNotANumber", {"serve", "--max-buffered", "1M"}, {}, 2, "--max-buffered '1M'"},
        CommandLineCase{"OutputTimeoutNegative", {"serve", "--output-timeout", "-1"}, {}, 2,
                        "--output-timeout '-1': give a number of seconds"},
        CommandLineCase{"UidWithTcp", {"serve", "--listen", "127.0.0.1:0", "--allow-uid", "5"}, {}, 2,
                        "no meaning with --listen"},
        CommandLineCase{"ListenWithoutPort", {"serve", "--listen", "127.0.0.1"}, {}, 2,
                        "--listen '127.0.0.1': expected HOST:PORT"},
        CommandLineCase{"ListenOnAName", {"serve", "--listen", "localhost:0"}, {}, 1,
                        "--listen 'localhost:0': not a numeric address"},
        CommandLineCase{"ServeTakesNoArgument", {"serve", "extra"}, {}, 2, "unexpected argument 'extra'"},
        CommandLineCase{"UnknownOption", {"serve", "--tls"}, {}, 2, "unknown option '--tls'"},
        CommandLineCase{"ConnectMissingValue", {"get", "/cell0", "name", "--connect"}, {}, 2,
                        "option '--connect' needs a value"},
        CommandLineCase{"ConnectBadPort", {"get", "--connect", "tcp:127.0.0.1:99999", "/cell0", "name"}, {}, 2,
                        "the port must be a number from 1 to 65535"},
        CommandLineCase{"ConnectEmpty", {"show", "--connect", ""}, {}, 2, "--connect is empty"},
        CommandLineCase{"ConnectAndExample", {"show", "--connect", "/nonexistent/s", "--example"}, {}, 2,
                        "--example and --connect exclude each other"},
        CommandLineCase{"TimeoutNotANumber", {"get", "--connect", "/nonexistent/s", "/cell0", "name"},
                        {{"QORCTL_TIMEOUT", "soon"}}, 1,
                        "QORCTL_TIMEOUT 'soon': a number of seconds above 0 and up to 86400"},
        CommandLineCase{"EnvironmentBadPort", {"show"}, {{"QORCTL_CONNECT", "tcp:localhost:0"}}, 1,
                        "QORCTL_CONNECT 'tcp:localhost:0'"},
        CommandLineCase{"NoServerThere", {"get", "--connect", "/nonexistent/socket", "/cell0", "name"}, {}, 1,
                        "cannot connect to 'unix:/nonexistent/socket' (--connect)"},
        CommandLineCase{"NoServerThereFromTheEnvironment", {"show"}, {{"QORCTL_CONNECT", "/nonexistent/socket"}}, 1,
                        "cannot connect to 'unix:/nonexistent/socket' (QORCTL_CONNECT)"}),
    [](auto const& info) { return std::string(info.param.name); });

} // namespace

namespace {

// The example command prints the example, whatever QORCTL_CONNECT says.
TEST(ServeClients, ExampleIsTheInProcessOneEvenWithQorctlConnectSet) {
    Result local = qorctl({"example"});
    Result withEnv = qorctl({"example"}, {{"QORCTL_CONNECT", "/nonexistent/socket"}});
    // The variable names a socket that does not exist, so a client that tried it would end with
    // status 1 and a message on stderr.
    EXPECT_EQ(withEnv.status, 0) << withEnv.err;
    EXPECT_EQ(withEnv.out, local.out);
    EXPECT_EQ(withEnv.err, "");
}

} // namespace
