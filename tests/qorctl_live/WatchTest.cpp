// qorctl watch against a live `qorctl serve`: the changes a third process
// makes arrive as an exact, ordered sequence of JSON lines; a server killed
// and restarted is reported, and the resync's differences arrive as
// changes; --once prints the model as the in-process example prints it.
#include "LiveServe.h"
#include "WatchProcess.h"

#include <Kel/Mount>
#include <qor/HwQor>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using LiveServe::qorctl;
using LiveServe::Server;
using LiveServe::TempDir;
using WatchProcess::Background;
using WatchProcess::flatJson;
using Json = std::map<std::string, std::string>;

// A server (writes allowed) on a private socket, or on loopback TCP with a
// port of its choice; socket is what --connect takes for it.
struct Served {
    // transport: "unix", "shm" (a Unix socket whose clients move to
    // shared memory) or "tcp".
    explicit Served(TempDir const& dir, std::vector<std::string> extra = {}, std::string const& transport = "unix") {
        std::vector<std::string> args = {"--allow-write"};
        if (transport == "tcp") {
            args.insert(args.end(), {"--listen", "127.0.0.1:0"});
        } else {
            socket = dir / "s/socket";
            args.insert(args.end(), {"--socket", transport == "shm" ? "shm:" + socket : socket});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        server = std::make_unique<Server>(args, dir.path());
        listening = server->listening();
        if (transport != "unix" && listening) socket = *listening;
    }
    std::string socket;
    std::unique_ptr<Server> server;
    std::optional<std::string> listening;
};

// The next JSON line of watch; fails the test (and answers an empty object)
// if it prints none or something else. A watch that asks for no statistics
// is sent none: every line is about the model.
Json nextEvent(Background& watch) {
    auto l = watch.line(15s);
    EXPECT_TRUE(l) << "watch printed nothing more; stderr: " << watch.errorText();
    if (!l) return {};
    auto j = flatJson(*l);
    EXPECT_TRUE(j) << "not a flat JSON object: " << *l;
    if (!j) return {};
    static std::regex const time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
    EXPECT_TRUE(std::regex_match((*j)["time"], time)) << *l;
    j->erase("time");
    return *j;
}

Json event(std::string kind, std::string path = {}, std::string attribute = {},
           std::optional<std::string> old = std::nullopt, std::optional<std::string> now = std::nullopt) {
    Json j{{"event", kind}};
    if (!path.empty()) j["path"] = path;
    if (!attribute.empty()) j["attribute"] = attribute;
    if (old) j["old"] = *old;
    if (now) j["new"] = *now;
    return j;
}

std::string text(Json const& j) {
    std::string s;
    for (auto const& [k, v] : j) s += (s.empty() ? "" : ", ") + k + "=" + v;
    return "{" + s + "}";
}

// The value `get --connect` reads, without the newline.
std::string remoteValue(std::string const& socket, std::string const& path, std::string const& attr) {
    auto r = qorctl({"get", "--connect", socket, path, attr});
    EXPECT_EQ(r.status, 0) << r.err;
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
}

void set(std::string const& socket, std::string const& path, std::string const& attr, std::string const& value) {
    auto r = qorctl({"set", "--connect", socket, path, attr, value});
    ASSERT_EQ(r.status, 0) << "set " << path << " " << attr << " " << value << ": " << r.err;
}

// Starts watch --json ARGS on the socket and reads up to its first "synced".
std::unique_ptr<Background> startWatch(TempDir const& dir, std::string const& socket,
                                       std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"watch", "--json", "--connect", socket};
    args.insert(args.end(), extra.begin(), extra.end());
    auto watch = std::make_unique<Background>(args, dir.path());
    EXPECT_EQ(text(nextEvent(*watch)), text(event("connected")));
    EXPECT_EQ(text(nextEvent(*watch)), text(event("synced")));
    return watch;
}

// SIGINT ends watch with status 0, nothing on stderr (with the sanitizers:
// no leak of the mirror, its replicas or its reactors).
void expectCleanEnd(Background& watch, int sig = SIGINT) {
    watch.signal(sig);
    EXPECT_EQ(watch.wait(10s), 0) << watch.errorText();
    EXPECT_EQ(watch.errorText(), "");
}

// One change made by `set --connect` in a third process, and the event
// watch must print for it (none when the value does not change).
struct SetCase {
    char const* path;
    char const* attr;
    char const* value;
    char const* kind;      // change, added; null: no event
    char const* shownPath; // the path as the server names it
    bool collection;       // old and new are the member, not the value
};

SetCase const setCases[] = {
    {"/cell0/qorConfig/chip1", "rngBytes", "256", "change", "/cell0/qorConfig/chip1", false},
    {"/cell0/chip1", "cmdTimeout", "4.25", "change", "/cell0/qorConfig/chip1", false},
    {"/cell0/qorConfig/chip1", "rngBytes", "256", nullptr, nullptr, false},
    {"/cell0status/qorStatus/chip0", "cmdSuccess", "18", "change", "/cell0status/qorStatus/chip0", false},
    {"/cell0/qorConfig/chip0", "reset", "&'/reset0'", "change", "/cell0/qorConfig/chip0", false},
    {"/cell0", "qorConfig", "['chip2', &null]", "added", "/cell0", true},
    {"/cell0/qorConfig/chip2", "rngBytes", "7", "change", "/cell0/qorConfig/chip2", false},
    {"/configs", "qorConfig", "&'/cell0/qorConfig/chip2'", "added", "/configs", true},
    {"/cell0/qorConfig/chip1", "hasBoardMac", "false", "change", "/cell0/qorConfig/chip1", false},
};

struct TransportCase {
    char const* name;
};

// Whether process pid maps a shared-memory transport's rings.
bool mapsRings(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("memfd:kel-shm") != std::string::npos) return true;
    return false;
}
void PrintTo(TransportCase const& c, std::ostream* os) { *os << c.name; }

class WatchOver : public ::testing::TestWithParam<TransportCase> {};

TEST_P(WatchOver, ReportsTheChangesOfAnotherProcessExactlyAndInOrder) {
    TempDir dir;
    std::string const transport = GetParam().name;
    Served s(dir, {}, transport);
    ASSERT_TRUE(s.listening) << s.server->errorText();
    if (transport == "shm") {
        EXPECT_EQ(*s.listening, "shm:" + (dir / "s/socket"));
    }
    auto watch = startWatch(dir, s.socket);
    // Over shm: both ends moved to the rings once the watch synced.
    EXPECT_EQ(mapsRings(s.server->pid()), transport == "shm");
    EXPECT_EQ(mapsRings(watch->pid()), transport == "shm");

    for (SetCase const& c : setCases) {
        SCOPED_TRACE(std::string("set ") + c.path + " " + c.attr + " " + c.value);
        std::string before = c.collection ? std::string() : remoteValue(s.socket, c.path, c.attr);
        set(s.socket, c.path, c.attr, c.value);
        if (!c.kind) continue;
        if (c.collection) {
            std::string member = std::string("&'/cell0/qorConfig/chip2'");
            EXPECT_EQ(text(nextEvent(*watch)), text(event(c.kind, c.shownPath, c.attr, std::nullopt, member)));
        } else {
            std::string after = remoteValue(s.socket, c.path, c.attr);
            ASSERT_NE(before, after);
            EXPECT_EQ(text(nextEvent(*watch)), text(event(c.kind, c.shownPath, c.attr, before, after)));
        }
    }
    // Nothing came between them: the next line is the next change.
    set(s.socket, "/cell0status/qorStatus/chip1", "cmdFails", "3");
    EXPECT_EQ(text(nextEvent(*watch)),
              text(event("change", "/cell0status/qorStatus/chip1", "cmdFails", "2", "3")));
    expectCleanEnd(*watch);
}

INSTANTIATE_TEST_SUITE_P(Transports, WatchOver,
                         ::testing::Values(TransportCase{"unix"}, TransportCase{"shm"}, TransportCase{"tcp"}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(WatchJson, APathLimitsTheChangesToThatEntityAndWhatItOwns) {
    TempDir dir;
    Served s(dir);
    ASSERT_TRUE(s.listening) << s.server->errorText();
    auto watch = startWatch(dir, s.socket, {"/cell0status"});
    set(s.socket, "/cell0/qorConfig/chip1", "rngBytes", "256");
    set(s.socket, "/cell0status/qorStatus/chip1", "cmdFails", "3");
    set(s.socket, "/cell0/qorConfig/chip0", "maxResponseSize", "1024");
    set(s.socket, "/cell0status/chip0", "cmdSuccess", "20");
    EXPECT_EQ(text(nextEvent(*watch)),
              text(event("change", "/cell0status/qorStatus/chip1", "cmdFails", "2", "3")));
    EXPECT_EQ(text(nextEvent(*watch)),
              text(event("change", "/cell0status/qorStatus/chip0", "cmdSuccess", "17", "20")));
}

TEST(WatchJson, ReportsAKilledServerAndTheDifferencesOfTheRestartedOne) {
    TempDir dir;
    auto s = std::make_unique<Served>(dir);
    ASSERT_TRUE(s->listening) << s->server->errorText();
    std::string socket = s->socket;
    auto watch = startWatch(dir, socket);
    set(socket, "/cell0/qorConfig/chip1", "rngBytes", "256");
    set(socket, "/cell0", "qorConfig", "['chip2', &null]");
    EXPECT_EQ(text(nextEvent(*watch)), text(event("change", "/cell0/qorConfig/chip1", "rngBytes", "128", "256")));
    EXPECT_EQ(text(nextEvent(*watch)),
              text(event("added", "/cell0", "qorConfig", std::nullopt, "&'/cell0/qorConfig/chip2'")));

    // Killed: watch says so, with the reason.
    s->server->stop(SIGKILL);
    Json dropped = nextEvent(*watch);
    EXPECT_EQ(dropped["event"], "disconnected") << text(dropped);
    EXPECT_FALSE(dropped["reason"].empty()) << text(dropped);

    // A new server with the example as it was: the resync's differences
    // are changes, then the sync ends.
    s = std::make_unique<Served>(dir);
    ASSERT_TRUE(s->listening) << s->server->errorText();
    EXPECT_EQ(text(nextEvent(*watch)), text(event("connected")));
    std::vector<std::string> differences;
    for (int i = 0; i < 2; ++i) differences.push_back(text(nextEvent(*watch)));
    std::sort(differences.begin(), differences.end());
    std::vector<std::string> want = {
        text(event("change", "/cell0/qorConfig/chip1", "rngBytes", "256", "128")),
        text(event("removed", "/cell0", "qorConfig", "&'/cell0/qorConfig/chip2'")),
    };
    std::sort(want.begin(), want.end());
    EXPECT_EQ(differences, want);
    EXPECT_EQ(text(nextEvent(*watch)), text(event("synced")));

    // And it follows the new server.
    set(socket, "/cell0/qorConfig/chip0", "maxResponseSize", "1024");
    EXPECT_EQ(text(nextEvent(*watch)),
              text(event("change", "/cell0/qorConfig/chip0", "maxResponseSize", "512", "1024")));
    expectCleanEnd(*watch);
}

TEST(WatchJson, ARestartedServerWithAnotherModelBringsItsNewEntitiesWatchedAndItsDroppedOnesRemoved) {
    TempDir dir;
    std::string first = dir.write("first.model", "new CellConfig cell0\n"
                                                 "set /cell0 qorConfig ['chip0', &null]\n"
                                                 "new CellStatus gone\n");
    std::string second = dir.write("second.model", "new CellConfig cell0\n"
                                                   "set /cell0 qorConfig ['chip0', &null]\n"
                                                   "set /cell0/qorConfig/chip0 rngBytes 100\n"
                                                   "new CellConfig cell1\n"
                                                   "set /cell1 qorConfig ['chip5', &null]\n");
    auto s = std::make_unique<Served>(dir, std::vector<std::string>{"--model", first});
    ASSERT_TRUE(s->listening) << s->server->errorText();
    std::string socket = s->socket;
    auto watch = startWatch(dir, socket);
    s->server->stop(SIGKILL);
    EXPECT_EQ(nextEvent(*watch)["event"], "disconnected");

    s = std::make_unique<Served>(dir, std::vector<std::string>{"--model", second});
    ASSERT_TRUE(s->listening) << s->server->errorText();
    EXPECT_EQ(text(nextEvent(*watch)), text(event("connected")));
    EXPECT_EQ(text(nextEvent(*watch)), text(event("change", "/cell0/qorConfig/chip0", "rngBytes", "64", "100")));
    EXPECT_EQ(text(nextEvent(*watch)), text(event("added", "/cell1")));
    EXPECT_EQ(text(nextEvent(*watch)), text(event("removed", "/gone")));
    EXPECT_EQ(text(nextEvent(*watch)), text(event("synced")));

    // The new cell and its member are watched like the others.
    set(socket, "/cell1/qorConfig/chip5", "rngBytes", "5");
    set(socket, "/cell1", "qorConfig", "['chip6', &null]");
    EXPECT_EQ(text(nextEvent(*watch)), text(event("change", "/cell1/qorConfig/chip5", "rngBytes", "64", "5")));
    EXPECT_EQ(text(nextEvent(*watch)),
              text(event("added", "/cell1", "qorConfig", std::nullopt, "&'/cell1/qorConfig/chip6'")));
}

TEST(WatchOnce, PrintsTheModelAsTheServerHasIt) {
    TempDir dir;
    Served s(dir);
    ASSERT_TRUE(s.listening) << s.server->errorText();
    auto example = qorctl({"example"});
    ASSERT_EQ(example.status, 0) << example.err;
    auto once = qorctl({"watch", "--once", "--connect", s.socket});
    EXPECT_EQ(once.status, 0) << once.err;
    EXPECT_EQ(once.out, example.out);
    EXPECT_NE(once.out.find("/cell0/qorConfig/chip1  Hardware::Qor::QorConfig"), std::string::npos);

    set(s.socket, "/cell0/qorConfig/chip1", "rngBytes", "256");
    auto show = qorctl({"show", "--json", "--connect", s.socket, "/cell0/qorConfig/chip1"});
    ASSERT_EQ(show.status, 0) << show.err;
    auto json = qorctl({"watch", "--once", "--json", "--connect", s.socket, "/cell0"});
    EXPECT_EQ(json.status, 0) << json.err;
    ASSERT_FALSE(show.out.empty());
    EXPECT_NE(json.out.find(show.out.substr(0, show.out.size() - 1)), std::string::npos)
        << json.out << "\nshould hold\n" << show.out;
    EXPECT_EQ(json.out.find("\"path\": \"/cell0status"), std::string::npos) << json.out;
}

struct FailureCase {
    char const* name;
    std::vector<std::string> args; // after "watch"; "@" stands for the temporary directory
    int status;
    char const* message;
};
void PrintTo(FailureCase const& c, std::ostream* os) { *os << c.name; }

class WatchFails : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WatchFails, WithItsStatusAndAMessageNamingTheCulprit) {
    TempDir dir;
    std::vector<std::string> args = {"watch"};
    for (std::string a : GetParam().args) {
        if (auto at = a.find('@'); at != std::string::npos) a.replace(at, 1, dir.path());
        args.push_back(a);
    }
    auto r = qorctl(args, {{"QORCTL_CONNECT", ""}});
    EXPECT_EQ(r.status, GetParam().status) << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchFails,
    ::testing::Values(FailureCase{"NoServer", {"--connect", "@/none/socket"}, 1, "cannot connect to 'unix:"},
                      FailureCase{"UnknownOption", {"--follow"}, 2, "unknown option '--follow'"},
                      FailureCase{"TwoPaths", {"/a", "/b"}, 2, "unexpected argument '/b'"},
                      FailureCase{"BadPort", {"--connect", "127.0.0.1:99999"}, 2, "port"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(WatchFailsOn, APathTheServerDoesNotHave) {
    TempDir dir;
    Served s(dir);
    ASSERT_TRUE(s.listening) << s.server->errorText();
    auto r = qorctl({"watch", "--json", "--connect", s.socket, "/cell0/qorConfig/chip9"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("chip9"), std::string::npos) << r.err;
}

} // namespace

// A server whose model this mirror cannot hold (two roots of one type and
// name, which a mirror cannot tell apart): watch says why and ends, instead
// of waiting for a synchronisation that never comes.
TEST(WatchFailsOn, AModelItCannotMirror) {
    TempDir dir;
    std::string const socket = dir / "socket";
    pid_t const source = ::fork();
    ASSERT_GE(source, 0);
    if (source == 0) {
        Kel::Ptr<Hardware::Qor::CellConfig> a = Hardware::Qor::cellConfigFactory("cell0");
        Kel::Ptr<Hardware::Qor::CellConfig> b = Hardware::Qor::cellConfigFactory("cell0");
        auto server = Kel::MountServer::serverNew(
            Kel::unixListenerNew(Kel::String8(socket)),
            [&](Kel::Connection&) {
                auto m = Kel::Mount::mountNew(nullptr);
                m->entityIs(a);
                m->entityIs(b);
                return m;
            },
            Kel::Connection::Options{});
        Kel::ActivityConfig::current()->run();
        ::_exit(0);
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{source};
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) ::poll(nullptr, 0, 10);

    auto r = qorctl({"watch", "--json", "--connect", socket});
    EXPECT_EQ(r.status, 1) << r.err;
    std::string const why = "announcement of a second Hardware::Qor::CellConfig 'cell0'";
    EXPECT_NE(r.err.find("cannot mirror 'unix:" + socket + "': \"" + why), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\"event\": \"failed\", \"reason\": \"" + why), std::string::npos) << r.out;
}
