// A fleet on hosts of the test's own (network namespaces on a bridge,
// multicast routed): qorctl serve --dds or qorctl bridge --dds publishing in
// h0, mirrors in the other hosts (qorctl watch --dds, and subscribers of the
// test process whose sockets live in a host). Late join, changes, deletes,
// a restarted source, a partitioned host and writes. Leases are short (1 s)
// where that shows the same behaviour as the default's 3 s.
#include "Hosts.h"

#include "../TempDir.h"
#include "../tls/TlsCertificates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

namespace {

using namespace DdsTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

std::uint32_t domainOfProcess() { return 1 + static_cast<std::uint32_t>(::getpid()) % 200; }

// Polls done() every 10 ms for at most limit; answers done().
bool eventually(std::function<bool()> const& done, std::chrono::milliseconds limit) {
    auto const end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A mirror in a host (qor_dds_mirror), asked what it holds.
class Mirror {
  public:
    explicit Mirror(std::vector<std::string> argv) : p_(std::move(argv)) {}
    // The answer's text after its verb.
    std::string ask(std::string const& q) {
        try {
            p_.send(q);
        } catch (std::exception const&) {
            return "(the mirror has exited)";
        }
        std::string a = p_.line(5s);
        auto sp = a.find(' ');
        return sp == std::string::npos ? a : a.substr(sp + 1);
    }
    std::string state() { return ask("state"); }
    bool is(char const* s) { return state().rfind(s, 0) == 0; }
    // "live HEX": the state and the digest of cell0 and configs.
    std::string digest() { return ask("digest"); }
    std::uint64_t taken() { return std::stoull("0" + ask("taken")); }
    std::string value(std::string const& path, std::string const& attr) {
        return ask("value " + path + " " + attr);
    }

  private:
    TestProcess::Child p_;
};

constexpr auto lease = 1000ms;

long long msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A model file of n chips in cell0, their statuses, the directories.
void writeModelFile(std::string const& path, unsigned n) {
    std::ofstream f(path);
    f << "new SmbusDevice smbus0\nnew Gpo reset0\nnew CellConfig cell0\n"
         "set /cell0 vandDesc ['vand1', &'/smbus0', 1, 2, 80, oneByte, false, delay10us, "
         "delay50us, false, "
         "timeout35ms, 4]\n"
         "new CellStatus cell0status\nnew AllConfigDir configs\nnew AllStatusDir statuses\n";
    for (unsigned i = 0; i < n; ++i) {
        std::string c = "chip" + std::to_string(i);
        f << "set /cell0 qorConfig ['" << c << "', "
          << (i % 2 ? "&'/cell0/vandDesc/vand1'" : "&null") << "]\n"
          << "set /cell0/" << c << " rngBytes " << 64 + i << "\n"
          << "set /cell0status qorStatus ['" << c << "']\n"
          << "set /cell0status/" << c << " cmdSuccess " << i * 3 << "\n"
          << "set /configs qorConfig &'/cell0/qorConfig/" << c << "'\n"
          << "set /statuses qorStatus &'/cell0status/qorStatus/" << c << "'\n";
        if (i % 7 == 0)
            f << "set /cell0/" << c << " reset &'/reset0'\n";
    }
}

// watch --once's text without the entities of serve's connections.
std::string withoutConnections(std::string const& text) {
    std::istringstream in(text);
    std::string out, line;
    bool skipping = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '/')
            skipping = line.rfind("/connection", 0) == 0;
        if (!skipping)
            out += line + "\n";
    }
    return out;
}

class Fleet : public ::testing::Test {
  protected:
    void make(unsigned n) {
        // A mirror that exits must not take the test with it.
        std::signal(SIGPIPE, SIG_IGN);
        if (std::string why = hostsUnavailable(); !why.empty())
            GTEST_SKIP() << why;
        hosts_ = std::make_unique<Hosts>(n);
        if (std::string why = hosts_->make(); !why.empty())
            GTEST_SKIP() << why;
    }
    void TearDown() override {
        mirrors_.clear();
        processes_.clear();
        if (hosts_)
            hosts_->remove();
    }

    // qorctl's DDS options for host k.
    std::vector<std::string> ddsArgs(unsigned k) const {
        return {"--dds",
                "--dds-domain",
                std::to_string(domainOfProcess()),
                "--dds-interface",
                hosts_->interface(k),
                "--dds-insecure",
                "--dds-lease",
                std::to_string(lease.count())};
    }
    std::vector<std::string> qorctlIn(unsigned k, std::vector<std::string> args) const {
        std::vector<std::string> a = hosts_->in(k);
        a.push_back(QORCTL_PATH);
        a.insert(a.end(), args.begin(), args.end());
        return a;
    }
    TestProcess::Child& start(std::vector<std::string> argv) {
        processes_.push_back(std::make_unique<TestProcess::Child>(std::move(argv)));
        return *processes_.back();
    }
    // qorctl serve --dds in host k (h0 by default), publishing model hK;
    // answers when it is.
    TestProcess::Child& serve(std::vector<std::string> extra, unsigned k = 0) {
        std::string const model = "h" + std::to_string(k);
        std::vector<std::string> a = {"serve", "--socket",
                                      dir_ / (k ? "socket-" + model : std::string("socket")),
                                      "--dds-model", model};
        a.insert(a.end(), extra.begin(), extra.end());
        auto d = ddsArgs(k);
        a.insert(a.end(), d.begin(), d.end());
        TestProcess::Child& p = start(qorctlIn(k, a));
        EXPECT_EQ(p.line(20s).rfind("listening unix:", 0), 0u);
        EXPECT_EQ(p.line(), "publishing dds:domain=" + std::to_string(domainOfProcess()) +
                                " model=" + model + " partition=qor");
        return p;
    }
    // A mirror of model h0 in host k (with DDS Security's files, if given).
    Mirror& mirrorIn(unsigned k, std::vector<std::string> const& security = {}) {
        std::vector<std::string> a = hosts_->in(k);
        a.insert(a.end(),
                 {QOR_DDS_MIRROR_PATH, "--domain", std::to_string(domainOfProcess()), "--interface",
                  hosts_->interface(k), "--lease", std::to_string(lease.count()), "--model", "h0"});
        a.insert(a.end(), security.begin(), security.end());
        mirrors_.push_back(std::make_unique<Mirror>(a));
        return *mirrors_.back();
    }

    TestFiles::TempDir dir_{"/tmp/qor-dds-fleet-XXXXXX"};
    std::unique_ptr<Hosts> hosts_;
    std::vector<std::unique_ptr<TestProcess::Child>> processes_;
    std::vector<std::unique_ptr<Mirror>> mirrors_;
};

// The source's model as watch --once prints it over the log, against what
// eight hosts that join at once print from DDS.
TEST_F(Fleet, ALateJoinOfA1000ChipModelOnEightHostsGivesEachTheWholeModel) {
    ASSERT_NO_FATAL_FAILURE(make(9));
    writeModelFile(dir_ / "model", 1000);
    serve({"--model", dir_ / "model"});
    CommandResult const expected = command(
        qorctlIn(0, {"watch", "--once", "--connect", "unix:" + (dir_ / "socket")}), {}, 30s);
    ASSERT_EQ(expected.status, 0) << expected.output;
    // What serve shows of its own connections is no part of the model.
    std::string const model = withoutConnections(expected.output);
    ASSERT_GT(model.size(), 100000u);

    std::vector<CommandResult> got(8);
    std::vector<long long> took(8);
    std::vector<std::thread> joiners;
    auto const start = Clock::now();
    for (unsigned k = 1; k <= 8; ++k) {
        joiners.emplace_back([&, k] {
            std::vector<std::string> a = {"watch", "--once", "--dds-model", "h0"};
            auto d = ddsArgs(k);
            a.insert(a.end(), d.begin(), d.end());
            got[k - 1] = command(qorctlIn(k, a), {}, 30s);
            took[k - 1] = msSince(start);
        });
    }
    for (auto& t : joiners)
        t.join();
    for (unsigned k = 1; k <= 8; ++k) {
        EXPECT_EQ(got[k - 1].status, 0) << "h" << k << ": " << got[k - 1].output.substr(0, 500);
        EXPECT_TRUE(got[k - 1].output == model)
            << "h" << k << " printed " << got[k - 1].output.size() << " bytes, the source's mirror "
            << model.size();
        std::printf("h%u had the model after %lld ms\n", k, took[k - 1]);
    }
}

// A source of its own (qor_test_server) that changes, adds and deletes
// chips, published by qorctl bridge --connect --dds: every mirror holds the
// source's digest after each burst, and so does one that joins later (it
// never shows the deleted chips).
TEST_F(Fleet, ChangesAndDeletesReachEveryMirrorAndALaterJoiner) {
    ASSERT_NO_FATAL_FAILURE(make(5));
    TestProcess::Child& source =
        start({"ip", "netns", "exec", hosts_->host(0), QOR_TEST_SERVER_PATH, "--tcp", "127.0.0.1:0",
               "--generation", "2", "--configs", "1000", "--seed", "18", "--changes", "2000",
               "--pre-changes", "100"});
    std::string const listening = source.line(20s);
    ASSERT_EQ(listening.rfind("listening tcp:127.0.0.1:", 0), 0u) << listening;
    std::string digest = source.lineStartingWith("model ");
    ASSERT_FALSE(digest.empty());
    std::vector<std::string> a = {"bridge", "--connect", listening.substr(10), "--dds-model", "h0"};
    auto d = ddsArgs(0);
    a.insert(a.end(), d.begin(), d.end());
    TestProcess::Child& bridge = start(qorctlIn(0, a));
    ASSERT_EQ(bridge.line(20s).rfind("bridging ", 0), 0u);

    std::vector<Mirror*> m;
    for (unsigned k = 1; k <= 3; ++k)
        m.push_back(&mirrorIn(k));
    auto allHold = [&](std::string const& want) {
        for (Mirror* x : m)
            if (x->digest() != "live " + want)
                return false;
        return true;
    };
    ASSERT_TRUE(eventually([&] { return allHold(digest); }, 20s))
        << m[0]->digest() << " want " << digest;

    // Three bursts of 2000 changes each (a tenth add, a tenth delete).
    for (int burst = 0; burst < 3; ++burst) {
        source.send("change");
        digest = source.lineStartingWith("changed ", 20s);
        ASSERT_FALSE(digest.empty());
        auto const changed = Clock::now();
        EXPECT_TRUE(eventually([&] { return allHold(digest); }, 1s))
            << "burst " << burst << ": " << m[0]->digest() << " want " << digest;
        std::printf("burst %d: every mirror held the source's digest %lld ms after it printed it\n",
                    burst, msSince(changed));
    }
    Mirror& late = mirrorIn(4);
    EXPECT_TRUE(eventually([&] { return late.digest() == "live " + digest; }, 20s))
        << late.digest();
}

// A source that exits cleanly (SIGTERM) leaves its mirrors stale with every
// value; started again, the same replica objects go live.
TEST_F(Fleet, ARestartedSourceLeavesMirrorsStaleAndTheSameObjectsLiveAgain) {
    ASSERT_NO_FATAL_FAILURE(make(3));
    writeModelFile(dir_ / "model", 50);
    TestProcess::Child* s = &serve({"--model", dir_ / "model"});
    Mirror& a = mirrorIn(1);
    Mirror& b = mirrorIn(2);
    ASSERT_TRUE(eventually([&] { return a.is("live") && b.is("live"); }, 20s))
        << a.state() << " / " << b.state();
    std::string const cell = a.ask("identity /cell0");
    std::string const chip = a.ask("identity /cell0/qorConfig/chip7");
    ASSERT_NE(chip, "-");

    ::kill(s->pid(), SIGTERM);
    auto const stopped = Clock::now();
    ASSERT_TRUE(eventually([&] { return a.is("stale") && b.is("stale"); }, lease + 1s))
        << a.state() << " / " << b.state();
    std::printf("both mirrors stale %lld ms after SIGTERM\n", msSince(stopped));
    EXPECT_THAT(a.state(), HasSubstr("dds: model 'h0' lost its writer"));
    EXPECT_EQ(a.ask("count /cell0 qorConfig"), "50") << "nothing deleted";
    EXPECT_EQ(b.value("/cell0/qorConfig/chip7", "rngBytes"), "71") << "values kept";

    serve({"--model", dir_ / "model"});
    ASSERT_TRUE(eventually([&] { return a.is("live") && b.is("live"); }, 20s))
        << a.state() << " / " << b.state();
    EXPECT_EQ(a.ask("identity /cell0"), cell) << "the same cell";
    EXPECT_EQ(a.ask("identity /cell0/qorConfig/chip7"), chip) << "the same chip";
}

// bridge --from-dds re-serves the DDS model over the log while it is live:
// show and get with --connect work on it; while the writer is away the
// socket is gone, and it comes back with the writer.
TEST_F(Fleet, BridgeFromDdsServesTheModelOverTheLogWhileItIsLive) {
    ASSERT_NO_FATAL_FAILURE(make(2));
    writeModelFile(dir_ / "model", 10);
    TestProcess::Child* s = &serve({"--model", dir_ / "model"});
    std::vector<std::string> a = {"bridge", "--from-dds", "h0", "--socket", dir_ / "bridge"};
    auto d = ddsArgs(1);
    a.insert(a.end(), d.begin(), d.end());
    TestProcess::Child& bridge = start(qorctlIn(1, a));
    ASSERT_EQ(bridge.line(20s).rfind("bridging dds:", 0), 0u);
    auto get = [&] {
        return command(qorctlIn(
            1, {"get", "--connect", "unix:" + (dir_ / "bridge"), "/cell0/chip3", "rngBytes"}));
    };
    ASSERT_TRUE(eventually([&] { return get().output == "67\n"; }, 10s)) << get().output;
    CommandResult show =
        command(qorctlIn(1, {"show", "--connect", "unix:" + (dir_ / "bridge"), "/cell0"}));
    EXPECT_EQ(show.status, 0) << show.output;
    EXPECT_THAT(show.output, HasSubstr("qorConfig               10 members"));

    ::kill(s->pid(), SIGTERM);
    EXPECT_TRUE(eventually([&] { return get().status == 1; }, lease + 1s)) << get().output;
    EXPECT_THAT(get().output, HasSubstr("cannot connect"));
    serve({"--model", dir_ / "model"});
    EXPECT_TRUE(eventually([&] { return get().output == "67\n"; }, 10s)) << get().output;
}

// watch --dds --all-models follows every model of the domain, each in a
// directory of its name (both have a /cell0): --once prints both whole, a
// running watch prints the changes of both apart, and a model whose writer
// goes is reported with the reason while the other goes on.
TEST_F(Fleet, WatchAllModelsFollowsEachModelInADirectoryOfItsName) {
    ASSERT_NO_FATAL_FAILURE(make(3));
    writeModelFile(dir_ / "model", 4);
    TestProcess::Child& h0 = serve({"--model", dir_ / "model", "--simulate", "20"}, 0);
    serve({"--model", dir_ / "model", "--simulate", "20"}, 2);
    std::vector<std::string> once = {"watch", "--once", "--all-models"};
    auto d = ddsArgs(1);
    once.insert(once.end(), d.begin(), d.end());
    CommandResult printed = command(qorctlIn(1, once), {}, 30s);
    ASSERT_EQ(printed.status, 0) << printed.output;
    for (std::string model : {"/h0", "/h2"}) {
        EXPECT_THAT(printed.output, HasSubstr(model + "/cell0  Hardware::Qor::CellConfig\n"));
        EXPECT_THAT(printed.output, HasSubstr(model + "/cell0/qorConfig/chip3  "));
    }

    std::vector<std::string> follow = {"watch", "--all-models"};
    follow.insert(follow.end(), d.begin(), d.end());
    TestProcess::Child& watch = start(qorctlIn(1, follow));
    // The first line of the watch within limit that holds text.
    auto lineWith = [&](std::string const& text, std::chrono::milliseconds limit) {
        auto const end = Clock::now() + limit;
        while (Clock::now() < end) {
            std::string l = watch.line(1s);
            if (l.find(text) != std::string::npos)
                return l;
        }
        return std::string();
    };
    EXPECT_THAT(lineWith(" /h0/cell0", 20s), HasSubstr(" -> "));
    EXPECT_THAT(lineWith(" /h2/cell0", 10s), HasSubstr(" -> "));
    ::kill(h0.pid(), SIGTERM);
    EXPECT_THAT(lineWith("disconnected", lease + 5s),
                HasSubstr("disconnected: peer closed the connection: dds: model 'h0' lost its "
                          "writer"));
    EXPECT_THAT(lineWith(" /h2/cell0", 10s), HasSubstr(" -> "));
}

// One host cut off: it goes stale within the lease and a second, the
// others go on as before; healed, it is live again soon after.
TEST_F(Fleet, APartitionedHostGoesStaleAndComesBackWhileTheOthersGoOn) {
    ASSERT_NO_FATAL_FAILURE(make(3));
    writeModelFile(dir_ / "model", 20);
    serve({"--model", dir_ / "model", "--simulate", "50"});
    Mirror& cut = mirrorIn(1);
    Mirror& other = mirrorIn(2);
    ASSERT_TRUE(eventually([&] { return cut.is("live") && other.is("live"); }, 20s))
        << cut.state() << " / " << other.state();

    ASSERT_EQ(hosts_->cutIs(1, true), "");
    auto const at = Clock::now();
    ASSERT_TRUE(eventually([&] { return cut.is("stale"); }, lease + 1s)) << cut.state();
    std::printf("the cut host was stale %lld ms into the cut\n", msSince(at));
    std::uint64_t const before = other.taken();
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(other.is("live")) << other.state();
    EXPECT_GT(other.taken(), before + 50) << "the other host kept getting changes";
    EXPECT_TRUE(cut.is("stale")) << cut.state();

    ASSERT_EQ(hosts_->cutIs(1, false), "");
    auto const healed = Clock::now();
    std::uint64_t const taken = cut.taken();
    EXPECT_TRUE(eventually([&] { return cut.is("live") && cut.taken() > taken + 5; }, 1500ms))
        << cut.state();
    std::printf("live again %lld ms after the heal\n", msSince(healed));
}

struct FleetWrite {
    char const* name;
    bool allow;
    int status;
    char const* says;
};

class FleetWrites : public Fleet, public ::testing::WithParamInterface<FleetWrite> {};

// set --dds from another host: refused with the log's text, or applied and
// seen by a mirror on a third host.
TEST_P(FleetWrites, AreRefusedOrAppliedAndSeenByTheMirrors) {
    FleetWrite const& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(make(3));
    writeModelFile(dir_ / "model", 4);
    std::vector<std::string> extra = {"--model", dir_ / "model"};
    if (c.allow)
        extra.push_back("--allow-write");
    serve(extra);
    Mirror& m = mirrorIn(2);
    ASSERT_TRUE(eventually([&] { return m.is("live"); }, 20s)) << m.state();

    std::vector<std::string> a = {"set",          "--dds-model",     "h0",
                                  "/cell0/chip1", "maxResponseSize", "777"};
    auto d = ddsArgs(1);
    a.insert(a.end(), d.begin(), d.end());
    CommandResult r = command(qorctlIn(1, a), {}, 30s);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.says));
    EXPECT_EQ(
        eventually([&] { return m.value("/cell0/qorConfig/chip1", "maxResponseSize") == "777"; },
                   2s),
        c.allow);
}

// DDS Security: an identity of the permissions may read (and, an operator,
// ask for writes); one of another CA sees nothing; a reader may not ask.
TEST_F(Fleet, SecurityLetsInOnlyTheIdentitiesOfThePermissions) {
    ASSERT_NO_FATAL_FAILURE(make(4));
    if (!haveCommand("openssl"))
        GTEST_SKIP() << "openssl is not installed (it makes the permissions CA)";
    TlsTest::Pki pki;
    pki.caIs("identities");
    pki.caIs("other");
    for (char const* n : {"writer", "operator", "reader"})
        pki.certIs(n, "identities", "");
    pki.certIs("stranger", "other", "");
    // The permissions CA signs documents itself (S/MIME): a certificate
    // without the CA-only key usage of the identities' CA.
    std::string const permCert = pki.dir() + "/permissions.pem",
                      permKey = pki.dir() + "/permissions.key";
    CommandResult ca = command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:P-256", "-nodes", "-keyout", permKey, "-out",
                                permCert, "-days", "2", "-subj", "/CN=permissions"});
    ASSERT_EQ(ca.status, 0) << ca.output;
    CommandResult docs = command({QORCTL_PATH, "bridge", "certs", "--ca-cert", permCert, "--ca-key",
                                  permKey, "--writer", "CN=writer", "--operator", "CN=operator",
                                  "--reader", "CN=reader", "--out", pki.dir()});
    ASSERT_EQ(docs.status, 0) << docs.output;
    // The stranger's documents are as sound, from a permissions CA of its own.
    TestFiles::TempDir strange("/tmp/qor-dds-other-XXXXXX");
    std::string const otherCert = strange / "permissions.pem",
                      otherKey = strange / "permissions.key";
    ASSERT_EQ(command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:P-256", "-nodes", "-keyout", otherKey, "-out", otherCert,
                       "-days", "2", "-subj", "/CN=other permissions"})
                  .status,
              0);
    docs = command({QORCTL_PATH, "bridge", "certs", "--ca-cert", otherCert, "--ca-key", otherKey,
                    "--reader", "CN=stranger", "--out", strange.path()});
    ASSERT_EQ(docs.status, 0) << docs.output;
    auto identity = [&](char const* who, char const* ca) {
        bool const ours = std::string(ca) == "identities";
        std::string const d = ours ? pki.dir() : strange.path();
        return std::vector<std::string>{"--tls-cert",
                                        pki.files(who).cert,
                                        "--tls-key",
                                        pki.files(who).key,
                                        "--tls-ca",
                                        pki.files(ca).cert,
                                        "--dds-governance",
                                        d + "/governance.p7s",
                                        "--dds-permissions",
                                        d + "/permissions.p7s",
                                        "--dds-permissions-ca",
                                        ours ? permCert : otherCert};
    };
    auto mirrorIdentity = [&](char const* who, char const* ca) {
        std::vector<std::string> i = identity(who, ca), m;
        char const* as[] = {"--cert",       "--key",         "--ca",
                            "--governance", "--permissions", "--permissions-ca"};
        for (std::size_t k = 0; k < i.size(); k += 2)
            m.insert(m.end(), {as[k / 2], i[k + 1]});
        return m;
    };
    writeModelFile(dir_ / "model", 10);
    std::vector<std::string> extra = {"--model", dir_ / "model"};
    auto id = identity("writer", "identities");
    extra.insert(extra.end(), id.begin(), id.end());
    serve(extra);

    auto const joined = Clock::now();
    Mirror& reader = mirrorIn(1, mirrorIdentity("reader", "identities"));
    Mirror& stranger = mirrorIn(2, mirrorIdentity("stranger", "other"));
    ASSERT_TRUE(eventually([&] { return reader.is("live"); }, 20s)) << reader.state();
    std::printf("a secured mirror was live %lld ms after it started\n", msSince(joined));
    std::this_thread::sleep_for(5s - std::chrono::milliseconds(std::min(5000ll, msSince(joined))));
    EXPECT_TRUE(stranger.is("idle")) << stranger.state();
    EXPECT_EQ(stranger.taken(), 0u);

    std::vector<std::string> set = {"set", "--dds-model", "h0", "/cell0/chip1", "rngBytes", "999"};
    auto d = ddsArgs(3);
    set.insert(set.end(), d.begin(), d.end());
    auto asReader = set;
    auto r = identity("reader", "identities");
    asReader.insert(asReader.end(), r.begin(), r.end());
    CommandResult refused = command(qorctlIn(3, asReader), {}, 30s);
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_THAT(refused.output, HasSubstr("may not ask for writes"));
    auto asOperator = set;
    auto o = identity("operator", "identities");
    asOperator.insert(asOperator.end(), o.begin(), o.end());
    CommandResult asked = command(qorctlIn(3, asOperator), {}, 30s);
    EXPECT_EQ(asked.status, 1) << asked.output;
    EXPECT_THAT(asked.output, HasSubstr("write-update from readonly proxy"))
        << "answered, by the source's rule";
}

FleetWrite const fleetWrites[] = {
    {"Refused", false, 1,
     "refused the change: \"write-update from readonly proxy: /cell0/chip1 peerName: dds:"},
    {"Allowed", true, 0, "new: 777"},
};
INSTANTIATE_TEST_SUITE_P(Dds, FleetWrites, ::testing::ValuesIn(fleetWrites),
                         [](auto const& info) { return std::string(info.param.name); });

} // namespace
