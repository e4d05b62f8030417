// A mirror process without the chip model's types (kel_mirror, linked with
// libKel alone) follows a real source (qor_test_server): it cannot make
// what the source announces, and says so and ends, instead of waiting in
// "syncing" for ever. The source serves the next, honest mirror as before.
#include "ChildProcess.h"
#include "TempDir.h"

#include <Kel/Mount>
#include <qor/HwQor>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(MirrorWithoutTheChipTypes, SaysWhichTypeItDoesNotKnowAndEnds) {
    TestFiles::TempDir tmp("/tmp/qor-unknown-type-XXXXXX");
    std::string const socket = tmp.path() + "/socket";
    // --bare: the chip's configuration is the first entity announced.
    TestProcess::Child source({QOR_TEST_SERVER_PATH, "--unix", socket, "--generation", "1", "--bare"});
    ASSERT_EQ(source.line(), "listening unix:" + socket);

    TestProcess::Child mirror({KEL_MIRROR_PATH, "unix:" + socket});
    std::vector<std::string> lines;
    for (std::string l; !(l = mirror.line(10s)).empty();) lines.push_back(l);
    int const status = mirror.wait(5s);
    std::string said;
    for (auto const& l : lines) said += l + "\n";

    std::string const reason = "unknown type 'Hardware::Qor::QorConfig' announced";
    EXPECT_EQ(lines, (std::vector<std::string>{"state syncing", "state failed " + reason,
                                               "error " + reason + " (stopped)"}))
        << said;
    EXPECT_EQ(status, 1) << said;

    // The source is unharmed: a mirror that knows the types syncs with it.
    auto replicas = Kel::Dir::dirNew("mirror");
    auto mount = Kel::Mount::mountNew(replicas);
    mount->connectionIs(Kel::Connection::connectionNew(Kel::unixConnect(Kel::String8(socket)),
                                                       Kel::Connection::Options{}));
    auto const end = std::chrono::steady_clock::now() + 10s;
    while (!mount->isSynced() && std::chrono::steady_clock::now() < end) {
        Kel::ActivityConfig::current()->runOnce(10);
    }
    ASSERT_TRUE(mount->isSynced()) << mount->reason().c_str();
    auto cfg = mount->replica<Hardware::Qor::QorConfig>("chip0");
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->rngBytes(), 1001u);
    mount->connection()->close("the test is over");
}

} // namespace
