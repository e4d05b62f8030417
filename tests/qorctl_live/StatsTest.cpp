// qorctl stats against a live `qorctl serve`: the statistics the server
// keeps of each connection, read by another process, as JSON and as a table.
#include "LiveServe.h"
#include "../tools/MiniJson"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using LiveServe::qorctl;

// A `qorctl watch` in the background: a client that stays connected. It is
// killed and reaped when the object goes, whatever the test's outcome.
class Watcher {
public:
    // watch writes into a pipe whose read end stays here as out_. If pipe2 fails the constructor
    // throws before anything is started, and the destructor does not run.
    explicit Watcher(std::string const& target) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // The parent closes its copy of the write end after this. While it held one, read could
        // not report end of file when watch exits.
        pid_ = LiveServe::detail::spawn({"watch", "--connect", target}, {}, fds[1], null);
        ::close(null);
        ::close(fds[1]);
        out_ = fds[0];
    }
    // The kill comes before the reap because watch follows the server and would not end by itself
    // in that time.
    ~Watcher() {
        ::kill(pid_, SIGKILL);
        LiveServe::detail::reap(pid_, 5s);
        ::close(out_);
    }
    // A copy would kill the same pid and close the same descriptor a second time.
    Watcher(Watcher const&) = delete;
    Watcher& operator=(Watcher const&) = delete;

    // Whether watch said it is synchronised within limit.
    bool synced(std::chrono::milliseconds limit = 10s) {
        // One deadline covers all the reads, so output that trickles in cannot stretch the wait.
        auto const end = std::chrono::steady_clock::now() + limit;
        std::string seen;
        // The text is gathered across reads because a read may end inside the word, " syn" and
        // then "ced".
        while (seen.find(" synced") == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            // The time left is tested first: poll takes a negative timeout as no timeout and would
            // block for good.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buf[512];
            ssize_t n = ::read(out_, buf, sizeof buf);
            // 0 is end of file: watch has gone without saying it.
            if (n <= 0) return false;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// EXPECT and not ASSERT, since ASSERT needs a function returning void. After a parse failure the
// caller gets a default Value and the test goes on, already failed.
MiniJson::Value statsJson(std::string const& target) {
    auto r = qorctl({"stats", "--json", "--connect", target});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string error;
    auto v = MiniJson::parse(r.out, &error);
    EXPECT_TRUE(v) << error << ": " << r.out;
    return v ? *v : MiniJson::Value();
}

// The result points into doc, so doc must outlive it. A missing list and an unknown name both give
// nullptr.
MiniJson::Value const* connectionNamed(MiniJson::Value const& doc, std::string const& name) {
    MiniJson::Value const* cs = doc.find("connections");
    if (!cs) return nullptr;
    for (auto const& c : cs->items) {
        if (auto const* n = c.find("name"); n && n->text == name) return &c;
    }
    return nullptr;
}

// A missing or non-integer member fails the test here. The -1 only lets the caller's comparison go
// on.
long long count(MiniJson::Value const& c, char const* key) {
    auto const* v = c.find(key);
    EXPECT_TRUE(v && v->integer()) << key;
    return v && v->integer() ? *v->integer() : -1;
}

TEST(StatsLive, CountsEachConnectionAsJsonAndAsATable) {
    LiveServe::TempDir dir;
    LiveServe::Server server({"--socket", dir / "socket", "--simulate", "50"}, dir.path());
    auto target = server.listening();
    ASSERT_TRUE(target) << server.errorText();

    // The watcher is the server's first connection: slot connection1.
    Watcher watcher(*target);
    // Without this wait the first reading could come before the watcher has its slot or its full
    // sync.
    ASSERT_TRUE(watcher.synced()) << server.errorText();
    MiniJson::Value first = statsJson(*target);
    auto const* w1 = connectionNamed(first, "connection1");
    ASSERT_NE(w1, nullptr) << "no slot of the watcher";
    EXPECT_EQ(first.find("server")->text, *target);
    EXPECT_EQ(w1->find("state")->text, "live");
    EXPECT_EQ(w1->find("peer")->text, "qorctl");
    EXPECT_GE(count(*w1, "recordsIn"), 1);
    EXPECT_GT(count(*w1, "recordsOut"), 0);
    // A record takes more than one byte, so the bytes must outnumber the records.
    EXPECT_GT(count(*w1, "bytesOut"), count(*w1, "recordsOut"));
    EXPECT_EQ(count(*w1, "bufferBound"), 1 << 20);
    EXPECT_LE(count(*w1, "bufferUse"), count(*w1, "bufferBound"));
    EXPECT_GE(count(*w1, "recordsDeferred"), count(*w1, "recordsCoalesced"));
    EXPECT_TRUE(std::regex_match(w1->find("lastFullSync")->text,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
        << w1->find("lastFullSync")->text;
    // stats itself is counted too, live while it reads.
    int live = 0;
    // Each comparison adds 0 or 1. The two expected are the watcher and the stats process that
    // asks.
    for (auto const& c : first.find("connections")->items) live += c.find("state")->text == "live";
    EXPECT_GE(live, 2);

    // A second's simulation later the watcher has been sent more.
    MiniJson::Value second = statsJson(*target);
    auto const* w2 = connectionNamed(second, "connection1");
    ASSERT_NE(w2, nullptr);
    // w1 still points into first, which lives to the end of the test. The growth must be strict,
    // so it depends on the simulation sending between the two readings.
    EXPECT_GT(count(*w2, "recordsOut"), count(*w1, "recordsOut"));
    EXPECT_GT(count(*w2, "bytesOut"), count(*w1, "bytesOut"));
    // An unchanged time shows that the growth came from updates and not from a second full sync.
    EXPECT_EQ(w2->find("lastFullSync")->text, w1->find("lastFullSync")->text)
        << "the watcher had one full sync";

    auto table = qorctl({"stats", "--connect", *target});
    ASSERT_EQ(table.status, 0) << table.err;
    std::vector<std::string> lines;
    std::istringstream in(table.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // The heading, the watcher's row and the row of stats itself.
    ASSERT_GE(lines.size(), 3u) << table.out;
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(lines[0].rfind(" # PEER    STATE", 0), 0u) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"( 1 qorctl  live .*)"))) << lines[1];
    for (auto const& l : lines) EXPECT_LE(l.size(), 80u) << l;
}

// In args "@none" also has a meaning: a socket path in the test's directory where no server
// listens.
struct Refusal {
    char const* name;
    std::vector<std::string> args; // "@" stands for the server's target
    int status;
    char const* said; // in stderr
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Refusal's namespace.
void PrintTo(Refusal const& r, std::ostream* os) { *os << r.name; }

class StatsRefuses : public testing::TestWithParam<Refusal> {};

TEST_P(StatsRefuses, WithItsStatusAndAMessage) {
    LiveServe::TempDir dir;
    LiveServe::Server server({"--socket", dir / "socket", "--allow-write"}, dir.path());
    auto target = server.listening();
    ASSERT_TRUE(target) << server.errorText();
    std::vector<std::string> args;
    for (auto const& a : GetParam().args) {
        // Only a whole argument is replaced; "/connection1" or "12345" passes through as written.
        if (a == "@") args.push_back(*target);
        else if (a == "@none") args.push_back(dir / "none");
        else args.push_back(a);
    }
    auto r = qorctl(args);
    EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
    EXPECT_NE(r.err.find(GetParam().said), std::string::npos) << r.err;
    // The cases with status 2 are faulty command lines that try no write. In NoServer this stats
    // is the server's first client, so connection1 is its own slot.
    if (GetParam().status != 2) {
        // Whatever was tried, the statistics stand as the server keeps them.
        auto v = statsJson(*target);
        auto const* c = connectionNamed(v, "connection1");
        ASSERT_NE(c, nullptr);
        // 12345 is the value that SetOfAStatistic tries to write, far above what these few short
        // connections could count.
        EXPECT_NE(count(*c, "recordsIn"), 12345);
    }
}

// The last argument makes name the test's suffix, so names must be unique and hold only letters
// and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatsRefuses,
    testing::Values(
        Refusal{"NoServer", {"stats", "--connect", "@none"}, 1, "none"},
        Refusal{"UnknownOption", {"stats", "--connect", "@", "--bogus"}, 2, "--bogus"},
        Refusal{"AnArgument", {"stats", "--connect", "@", "extra"}, 2, "stats"},
        // set asks for no statistics: it is not sent them, let alone may write them.
        Refusal{"SetOfAStatistic", {"set", "--connect", "@", "/connection1", "recordsIn", "12345"},
                1, "no entity at '/connection1'"}),
    [](testing::TestParamInfo<Refusal> const& i) { return std::string(i.param.name); });

} // namespace
