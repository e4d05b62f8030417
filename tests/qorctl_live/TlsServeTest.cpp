// qorctl serve and its clients over mutual TLS: certificates made with the
// openssl command as docs/qorctl.md shows (the tests skip without it); serve
// on loopback with TLS answers a client with a certificate of its CA and
// refuses one without, or with another CA's; show, get, set, watch and stats
// all go over TLS with the same three options; beyond loopback only TLS
// serves, and a client does not go there without it; a loose key file
// stops serve before it listens.
#include "LiveServe.h"
#include "TlsPki.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace LiveServe;
using ::testing::HasSubstr;

using TlsPki::haveOpenssl;
using TlsPki::Pki;
using TlsPki::run;

class TlsServe : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (haveOpenssl()) pki_ = std::make_unique<Pki>();
    }
    static void TearDownTestSuite() { pki_.reset(); }
    void SetUp() override {
        if (!pki_) GTEST_SKIP() << "the openssl command is not installed: no certificates to test with";
    }
    static Pki const& pki() { return *pki_; }

    // serve with args plus the server's TLS options; its target.
    std::string serveTls(std::unique_ptr<Server>& server, std::string const& listen,
                         std::vector<std::string> args = {}) {
        args.insert(args.end(), {"--listen", listen});
        for (auto const& o : pki().options("server")) args.push_back(o);
        server = std::make_unique<Server>(args, dir_.path());
        auto target = server->listening();
        if (!target) throw std::runtime_error("serve did not listen: " + server->errorText());
        return *target;
    }

    static Result get(std::string const& target, std::vector<std::string> tls) {
        std::vector<std::string> args = {"get", "--connect", target};
        args.insert(args.end(), tls.begin(), tls.end());
        args.insert(args.end(), {"/cell0", "qorConfig"});
        return qorctl(args);
    }

    TempDir dir_;
    static std::unique_ptr<Pki> pki_;
};
std::unique_ptr<Pki> TlsServe::pki_;

struct ClientCase {
    std::string name;
    std::string cert; // empty: no TLS options at all
    std::string ca;
    int status;
    std::string says; // on standard output (status 0) or standard error
};
void PrintTo(ClientCase const& c, std::ostream* os) { *os << c.name; }

class TlsServeClients : public TlsServe, public ::testing::WithParamInterface<ClientCase> {};

TEST_P(TlsServeClients, OnLoopbackOnlyAClientWithACertificateOfTheCaGetsIn) {
    ClientCase const& c = GetParam();
    std::unique_ptr<Server> server;
    std::string target = serveTls(server, "127.0.0.1:0");
    EXPECT_THAT(target, ::testing::StartsWith("tls:127.0.0.1:"));
    Result r = get(target, c.cert.empty() ? std::vector<std::string>{} : pki().options(c.cert, c.ca));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_THAT(c.status == 0 ? r.out : r.err, HasSubstr(c.says));
    // serve goes on serving whoever it refused.
    Result again = get(target, pki().options("client"));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "2\n");
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsServeClients,
    ::testing::Values(ClientCase{"OfTheCa", "client", "ca", 0, "2\n"},
                      ClientCase{"WithoutTls", "", "", 2, "needs --tls-cert, --tls-key and --tls-ca"},
                      ClientCase{"OfAnotherCa", "stranger", "ca", 1,
                                 "TLS handshake failed: the server does not know the CA of this "
                                 "side's certificate"},
                      ClientCase{"TrustingAnotherCa", "client", "otherCa", 1,
                                 "TLS handshake failed: the server's certificate is refused: "
                                 "self-signed certificate in certificate chain (not issued by a "
                                 "CA of the CA file)"}),
    [](auto const& info) { return info.param.name; });

struct CommandCase {
    std::string name;
    std::vector<std::string> args; // the command, then "--connect TARGET" and TLS, then these
    std::vector<std::string> rest;
    std::string says;
};
void PrintTo(CommandCase const& c, std::ostream* os) { *os << c.name; }

class TlsServeCommands : public TlsServe, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(TlsServeCommands, EveryConnectingCommandGoesOverTls) {
    CommandCase const& c = GetParam();
    std::unique_ptr<Server> server;
    std::string target = serveTls(server, "127.0.0.1:0", {"--allow-write"});
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--connect", target});
    for (auto const& o : pki().options("client")) args.push_back(o);
    args.insert(args.end(), c.rest.begin(), c.rest.end());
    Result r = qorctl(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.says));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, TlsServeCommands,
    ::testing::Values(CommandCase{"Show", {"show"}, {"/cell0"}, "/cell0  Hardware::Qor::CellConfig"},
                      CommandCase{"Get", {"get", "--json"}, {"/cell0", "qorConfig"}, "\"path\": \"/cell0\""},
                      CommandCase{"Set", {"set"}, {"/cell0/qorConfig/chip1", "rngBytes", "5"}, "new: 5"},
                      CommandCase{"WatchOnce", {"watch", "--once"}, {"/cell0"}, "/cell0"},
                      CommandCase{"Stats", {"stats"}, {}, "live"}),
    [](auto const& info) { return info.param.name; });

TEST_F(TlsServe, BeyondLoopbackOnlyTlsServesAndClientsGoThereOnlyWithIt) {
    if (pki().address.empty()) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
    std::string const hostPort = pki().address + ":0";

    Server plain({"--listen", hostPort}, dir_.path());
    EXPECT_EQ(plain.wait(), 1);
    EXPECT_THAT(plain.errorText(), HasSubstr("not a loopback address"));
    EXPECT_THAT(plain.errorText(), HasSubstr("--tls-cert"));

    std::unique_ptr<Server> server;
    std::string target = serveTls(server, hostPort);
    EXPECT_THAT(target, ::testing::StartsWith("tls:" + pki().address + ":"));
    Result r = get(target, pki().options("client"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "2\n");

    // A plain client does not go beyond loopback at all.
    std::string tcp = "tcp:" + target.substr(4);
    Result refused = get(tcp, {});
    EXPECT_NE(refused.status, 0);
    EXPECT_THAT(refused.err, HasSubstr("not a loopback address"));
}

// A plain client on the TLS port is closed without a word by the server;
// it finds out that the port speaks TLS and says how to go there.
TEST_F(TlsServe, APlainClientOnTheTlsPortIsToldItSpeaksTls) {
    std::unique_ptr<Server> server;
    std::string target = serveTls(server, "127.0.0.1:0");
    std::string const hostPort = target.substr(4);
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"get", "/cell0", "qorConfig"}, {"watch", "--once"}, {"stats"}}) {
        args.insert(args.begin() + 1, {"--connect", hostPort});
        Result r = qorctl(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_THAT(r.err, HasSubstr("cannot connect to 'tcp:" + hostPort + "'")) << args[0];
        EXPECT_THAT(r.err, HasSubstr("the server speaks TLS: connect to '" + target +
                                     "' with --tls-cert, --tls-key and --tls-ca"))
            << args[0];
    }
    Result again = get(target, pki().options("client"));
    EXPECT_EQ(again.status, 0) << again.err;
}

TEST_F(TlsServe, AKeyFileOthersMayReadStopsServeBeforeItListens) {
    std::string key = dir_ / "loose.key";
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    for (auto const& o : pki().options("server")) args.push_back(o);
    run("cp " + args[5] + " " + key);
    ::chmod(key.c_str(), 0644);
    args[5] = key;
    Server server(args, dir_.path());
    EXPECT_EQ(server.wait(), 1);
    EXPECT_THAT(server.errorText(), HasSubstr("has mode 0644"));
    EXPECT_THAT(server.errorText(), HasSubstr("chmod 600"));
    EXPECT_THAT(server.errorText(), ::testing::Not(HasSubstr("PRIVATE KEY")));
}

} // namespace
