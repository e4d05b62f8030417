// qorctl's DDS options: what a wrong command line gets (status 2 and why),
// before any DDS participant is made.
#include "Hosts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;

// One row of the table below: a command line that qorctl must turn down and the words it must
// answer with.
struct Wrong {
    // Becomes the last part of the test's name, as in
    // Dds/DdsCommandLine.IsRefusedWithItsReason/DomainOutOfRange, so it must be unique in the
    // table and hold only letters, digits and underscores.
    char const* name;
    // The arguments after the program's path, which the test puts in front itself.
    std::vector<std::string> args;
    // Matched as a substring, so a row may give just the telling part of the message, as "needs
    // DDS Security" does.
    char const* says;
};

class DdsCommandLine : public ::testing::TestWithParam<Wrong> {};

TEST_P(DdsCommandLine, IsRefusedWithItsReason) {
    std::vector<std::string> argv{QORCTL_PATH};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    DdsTest::CommandResult r = DdsTest::command(argv);
    // EXPECT rather than ASSERT, so a wrong status still lets the text be checked and both
    // failures show.
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_THAT(r.output, HasSubstr(GetParam().says));
}

// DomainOutOfRange takes 231, the first number past the upper limit of 230, so it pins the limit
// itself and not just some large value.
Wrong const wrongs[] = {
    {"BeyondLoopbackWithoutSecurity",
     {"get", "--dds", "--dds-interface", "eth0", "/cell0", "qorConfig"},
     "DDS beyond loopback (--dds-interface, --dds-peer) needs DDS Security"},
    {"PeerBeyondLoopbackWithoutSecurity",
     {"show", "--dds", "--dds-peer", "10.1.2.3"},
     "needs DDS Security"},
    {"DomainOutOfRange",
     {"show", "--dds", "--dds-domain", "231"},
     "--dds-domain '231': a number from 0 to 230"},
    {"DomainNotANumber", {"show", "--dds", "--dds-domain", "x1"}, "a number from 0 to 230"},
    {"ForgetAfterNotANumber", {"serve", "--dds", "--dds-forget-after", "soon"},
     "--dds-forget-after 'soon': a number from 0 to 86400000"},
    {"DeadlineNotANumber", {"watch", "--dds", "--dds-deadline", "soon"},
     "--dds-deadline 'soon': a number from 0 to 86400000"},
    {"AllModelsAndOneModel",
     {"show", "--dds", "--all-models", "--dds-model", "h0"},
     "--all-models and --dds-model exclude each other"},
    {"SecurityWithoutTheDocuments",
     {"show", "--dds", "--tls-cert", "c", "--tls-key", "k", "--tls-ca", "a"},
     "they need --dds-governance"},
    {"DocumentsWithoutTheIdentity",
     {"show", "--dds", "--dds-governance", "g", "--dds-permissions", "p", "--dds-permissions-ca",
      "c"},
     "DDS Security needs --tls-cert, --tls-key, --tls-ca, --dds-governance"},
    {"ServeWithAllModels", {"serve", "--dds", "--all-models"}, "unknown option '--all-models'"},
    {"WatchWithAllModelsAndOneModel",
     {"watch", "--dds", "--all-models", "--dds-model", "h0"},
     "--all-models and --dds-model exclude each other"},
    {"DdsAndConnect",
     {"get", "--dds", "--connect", "unix:/x", "/cell0", "qorConfig"},
     "--dds excludes --connect"},
    {"BridgeWithoutASide",
     {"bridge"},
     "bridge takes --connect TARGET --dds, or --from-dds MODEL --socket PATH"},
    {"BridgeFromDdsWithoutSocket",
     {"bridge", "--from-dds", "h0"},
     "--from-dds needs --socket PATH"},
    {"CertsWithoutIdentities",
     {"bridge", "certs", "--ca-cert", "c", "--ca-key", "k", "--out", "/tmp"},
     "bridge certs needs the identities"},
    {"CertsWithoutTheCa",
     {"bridge", "certs", "--writer", "CN=h0"},
     "bridge certs needs --ca-cert, --ca-key and --out"},
};
// Without this name generator the tests would be numbered by their row, and inserting a row would
// rename those after it.
INSTANTIATE_TEST_SUITE_P(Dds, DdsCommandLine, ::testing::ValuesIn(wrongs),
                         [](auto const& info) { return std::string(info.param.name); });

// A one-shot --dds command waits for what does not come as long as any client
// command does: QORCTL_TIMEOUT, not a fixed time of the bridge's own.
TEST(DdsClientWait, EndsAfterQorctlTimeoutWithTheReason) {
    // Gives 1 to 200, within the accepted 0 to 230 and never 0: process 4321 gets 1 + 121 = 122.
    // Runs side by side mostly get domains of their own.
    std::string const domain = std::to_string(1 + static_cast<unsigned>(::getpid()) % 200);
    // Going through env sets the timeout for this one child and leaves the test process's
    // environment alone.
    DdsTest::CommandResult r = DdsTest::command({"env", "QORCTL_TIMEOUT=0.3", QORCTL_PATH, "get",
                                                 "--dds", "--dds-domain", domain, "--dds-model",
                                                 "nobody", "/cell0/chip0", "rngBytes"});
    // Status 1, not the 2 of a wrong command line, so an option refused at parsing cannot pass for
    // a timeout.
    EXPECT_EQ(r.status, 1) << r.output;
    // The 0.3 seconds set above come back as 300 ms, which ties the wait to the variable.
    EXPECT_THAT(r.output, HasSubstr("timed out after 300 ms waiting for the model 'nobody'"));
}

} // namespace
