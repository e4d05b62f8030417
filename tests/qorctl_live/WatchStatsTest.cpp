// qorctl watch shows the model, not itself: without --stats the server
// sends it none of its statistics (its own connection's counts changed every
// second before); --stats follows its own connection's, --all-stats every
// connection's, also of connections that come while it watches.
#include "LiveServe.h"
#include "Swarm.h"
#include "WatchProcess.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using LiveServe::qorctl;
using LiveServe::Server;
using LiveServe::TempDir;
using WatchProcess::Background;

struct Served {
    TempDir dir;
    std::unique_ptr<Server> server;
    std::string target;
    Served() {
        server = std::make_unique<Server>(std::vector<std::string>{"--socket", dir / "socket"}, dir.path());
        if (auto t = server->listening()) target = *t;
    }
    Swarm::Swarm::Connect connect() const {
        return [path = dir / "socket"] { return Kel::unixConnect(Kel::String8(path)); };
    }
};

// The paths of what watch --json printed for about t after its "synced"
// (its first two lines are "connected" and "synced"), and the kinds of
// event seen for each.
std::map<std::string, std::set<std::string>> eventsAfterSync(Background& watch, std::chrono::milliseconds t,
                                                             std::function<void()> const& meanwhile = {}) {
    std::map<std::string, std::set<std::string>> seen;
    for (int i = 0; i < 2; ++i) {
        auto l = watch.line(10s);
        EXPECT_TRUE(l) << watch.errorText();
        if (!l) return seen;
    }
    if (meanwhile) meanwhile();
    auto const end = std::chrono::steady_clock::now() + t;
    while (auto l = watch.line(std::chrono::duration_cast<std::chrono::milliseconds>(
               std::max(end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0))))) {
        auto j = WatchProcess::flatJson(*l);
        EXPECT_TRUE(j) << *l;
        if (j) seen[(*j)["path"]].insert((*j)["event"]);
        if (std::chrono::steady_clock::now() >= end) break;
    }
    return seen;
}

std::size_t statisticsIn(std::string const& document) {
    std::size_t n = 0;
    for (std::size_t at = document.find("\"Kel::ConnectionStats\""); at != std::string::npos;
         at = document.find("\"Kel::ConnectionStats\"", at + 1))
        ++n;
    return n;
}

// A server with another client, so that there are statistics of more than
// the watch's own connection.
class WatchStats : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(s.target.empty()) << s.server->errorText();
        others.add(1);
        ASSERT_TRUE(others.runUntil([&] { return others.synced() == 1; }, 10s));
    }
    Served s;
    Swarm::Swarm others{s.connect()};
};

TEST_F(WatchStats, WithoutStatsOnlyTheModelIsShown) {
    Background watch({"watch", "--json", "--connect", s.target}, s.dir.path());
    auto seen = eventsAfterSync(watch, 2500ms);
    EXPECT_TRUE(seen.empty()) << "an idle model, and watch printed about " << seen.begin()->first;
    auto once = qorctl({"watch", "--once", "--json", "--connect", s.target});
    ASSERT_EQ(once.status, 0) << once.err;
    EXPECT_EQ(statisticsIn(once.out), 0u) << once.out;
    EXPECT_NE(once.out.find("\"/cell0\""), std::string::npos);
}

TEST_F(WatchStats, StatsFollowsItsOwnConnection) {
    auto once = qorctl({"watch", "--once", "--json", "--stats", "--connect", s.target});
    ASSERT_EQ(once.status, 0) << once.err;
    EXPECT_EQ(statisticsIn(once.out), 1u) << "its own connection's only";

    Background watch({"watch", "--json", "--stats", "--connect", s.target}, s.dir.path());
    auto seen = eventsAfterSync(watch, 2500ms);
    ASSERT_EQ(seen.size(), 1u) << "one entity changes: its own statistics";
    EXPECT_TRUE(std::regex_match(seen.begin()->first, std::regex("/connection[0-9]+"))) << seen.begin()->first;
    EXPECT_EQ(seen.begin()->second, std::set<std::string>{"change"});
}

TEST_F(WatchStats, AllStatsFollowsEveryConnectionAndThoseThatCome) {
    auto once = qorctl({"watch", "--once", "--json", "--all-stats", "--connect", s.target});
    ASSERT_EQ(once.status, 0) << once.err;
    EXPECT_EQ(statisticsIn(once.out), 2u) << "the other client's and its own";

    Background watch({"watch", "--json", "--all-stats", "--connect", s.target}, s.dir.path());
    // A client that comes while it watches: its connection is shown added,
    // then its counts change.
    std::map<std::string, std::set<std::string>> seen = eventsAfterSync(watch, 2500ms, [&] {
        others.add(1);
        others.runUntil([&] { return others.synced() == 2; }, 10s);
    });
    std::size_t added = 0;
    for (auto const& [path, kinds] : seen) {
        EXPECT_TRUE(std::regex_match(path, std::regex("/connection[0-9]+"))) << path;
        added += kinds.count("added");
    }
    EXPECT_EQ(added, 1u) << "the newcomer's connection";
    EXPECT_GE(seen.size(), 2u);
}

} // namespace
