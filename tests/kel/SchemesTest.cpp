// Kel/Schemes: endpoints read from their text by the built-in schemes and
// written back, the reasons a text is refused for, a scheme a program
// registers itself, and connecting and listening through the registry.
#include "TransportFixtures.h"

#include <Kel/Exception>
#include <Kel/Schemes>
#include <Kel/Transport>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace TransportTest;
using Kel::Endpoint;
using Kel::EndpointUse;

// The registered schemes as the reasons list them: "tcp, tls, unix".
std::string known() {
    std::string s;
    // Asks the registry at the time of the call, so a scheme registered by a test is part of the
    // expected text as well.
    for (Kel::String8 const& n : Kel::transportSchemeNames())
        s += (s.empty() ? "" : ", ") + n.str();
    return s;
}

// A scheme of the test's own, gone again when the test ends.
class OwnScheme {
  public:
    // Registers under name_, since the parameter has been moved from. If the registration throws,
    // the destructor does not run and nothing is taken away.
    OwnScheme(std::string name, Kel::TransportScheme scheme) : name_(std::move(name)) {
        Kel::transportSchemeIs(Kel::String8(name_), std::move(scheme));
    }
    ~OwnScheme() { Kel::transportSchemeDel(Kel::String8(name_)); }
    // A copy would take the same name out of the registry a second time, possibly while the first
    // is still in use.
    OwnScheme(OwnScheme const&) = delete;
    OwnScheme& operator=(OwnScheme const&) = delete;

  private:
    std::string name_;
};

// Whether a byte written on a arrives on b.
bool carries(Kel::Transport& a, Kel::Transport& b) {
    // The wait keeps readSome() from running before the byte has arrived; when nothing comes in
    // time the answer is false and not a hang.
    if (a.writeSome("k", 1) != 1 || !waitFor({{b.fd(), POLLIN}}, 5000))
        return false;
    char c = 0;
    return b.readSome(&c, 1) == 1 && c == 'k';
}

// --- reading and writing endpoints -----------------------------------------------------

TEST(Endpoints, TheBuiltInSchemesReadTheirTextAndWriteItBack) {
    struct Case {
        char const* text;
        EndpointUse use;
        Endpoint endpoint;
        char const* written; // the text() of the endpoint
    };
    // Only the first colon ends the scheme, so "relative:1" stays whole as a path. The brackets
    // around an IPv6 host are dropped in the endpoint and put back by text(). A port is kept as a
    // number, so "00080" is written back as 80, and port 0 appears only with listen.
    Case const cases[] = {
        {"unix:/run/q/socket", EndpointUse::connect, {"unix", "/run/q/socket", "", 0}, "unix:/run/q/socket"},
        {"unix:relative:1", EndpointUse::connect, {"unix", "relative:1", "", 0}, "unix:relative:1"},
        {"tcp:127.0.0.1:4711", EndpointUse::connect, {"tcp", "", "127.0.0.1", 4711}, "tcp:127.0.0.1:4711"},
        {"tcp:localhost:1", EndpointUse::connect, {"tcp", "", "localhost", 1}, "tcp:localhost:1"},
        {"tcp:[::1]:65535", EndpointUse::connect, {"tcp", "", "::1", 65535}, "tcp:[::1]:65535"},
        {"tls:192.0.2.10:4711", EndpointUse::connect, {"tls", "", "192.0.2.10", 4711}, "tls:192.0.2.10:4711"},
        {"tcp:127.0.0.1:0", EndpointUse::listen, {"tcp", "", "127.0.0.1", 0}, "tcp:127.0.0.1:0"},
        {"tls:[::]:00080", EndpointUse::listen, {"tls", "", "::", 80}, "tls:[::]:80"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        Endpoint e = Kel::endpoint(c.text, c.use);
        EXPECT_EQ(e, c.endpoint) << e.text();
        EXPECT_EQ(e.text(), c.written);
        // Reads the written form, not the original text: "tls:[::]:80" must give the same endpoint
        // as "tls:[::]:00080".
        EXPECT_EQ(Kel::endpoint(e.text().str(), c.use), e) << "the text reads back";
    }
}

TEST(Endpoints, ABadTextIsRefusedWithTheReasonAlone) {
    struct Case {
        char const* text;
        EndpointUse use;
        std::string reason;
    };
    std::string const port1 = "the port must be a number from 1 to 65535";
    // The ports 0 and 65536 lie just outside the range for connecting; for listening the range
    // starts at 0, so there only the upper end is tried. "TCP" is unknown because names are
    // compared with their case, and a text without a colon has no scheme to look up.
    Case const cases[] = {
        {"unix:", EndpointUse::connect, "no socket path after 'unix:'"},
        {"tcp:localhost", EndpointUse::connect, "expected HOST:PORT"},
        {"tcp::4711", EndpointUse::connect, "expected HOST:PORT"},
        {"tcp:", EndpointUse::connect, "expected HOST:PORT"},
        {"tcp:localhost:0", EndpointUse::connect, port1},
        {"tcp:localhost:65536", EndpointUse::connect, port1},
        {"tcp:localhost:123456", EndpointUse::connect, port1},
        {"tcp:localhost:http", EndpointUse::connect, port1},
        {"tcp:localhost:-1", EndpointUse::connect, port1},
        {"tls:localhost:", EndpointUse::connect, port1},
        {"tcp:localhost:99999", EndpointUse::listen, "the port must be a number from 0 to 65535"},
        {"tcp:[]:4711", EndpointUse::connect, "no host before the port"},
        {"/run/q/socket", EndpointUse::connect, "expected SCHEME:ADDRESS, the scheme one of " + known()},
        {"ftp:host:21", EndpointUse::connect, "unknown scheme 'ftp' (known: " + known() + ")"},
        {"TCP:127.0.0.1:1", EndpointUse::connect, "unknown scheme 'TCP' (known: " + known() + ")"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        // The "reason: " mark sets a refused text apart from failures to connect or listen, which
        // the tests below expect without it.
        EXPECT_EQ(thrownBy([&] { Kel::endpoint(c.text, c.use); }), "reason: " + c.reason);
    }
    // Beside the reason, the message names the text; it is a RangeException.
    try {
        // No use is given, and port 0 is refused, so the default is to connect.
        Kel::endpoint("tcp:localhost:0");
        ADD_FAILURE() << "nothing thrown";
    } catch (Kel::RangeException const& e) {
        EXPECT_STREQ(e.what(), ("endpoint 'tcp:localhost:0': " + port1).c_str());
        EXPECT_EQ(e.id(), Kel::ExceptionIds::range);
    }
}

TEST(Endpoints, UnixTcpAndTlsAreBuiltIn) {
    auto names = Kel::transportSchemeNames();
    // Looks for each name instead of comparing the whole list, which leaves room for schemes
    // registered elsewhere in the program.
    for (char const* n : {"tcp", "tls", "unix"})
        EXPECT_NE(std::find(names.begin(), names.end(), Kel::String8(n)), names.end()) << n;
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // The three must stand side by side, so a registered scheme that sorts between them, such as
    // "test", would fail this check.
    EXPECT_NE(known().find("tcp, tls, unix"), std::string::npos) << known();
}

TEST(Endpoints, HasTransportSchemeLooksAtTheNameBeforeTheFirstColon) {
    EXPECT_TRUE(Kel::hasTransportScheme("unix:/p"));
    // True although endpoint() refuses "tcp:" for want of a host and port: the part after the
    // colon is not looked at.
    EXPECT_TRUE(Kel::hasTransportScheme("tcp:"));
    EXPECT_TRUE(Kel::hasTransportScheme("tls:h:1"));
    EXPECT_FALSE(Kel::hasTransportScheme("localhost:4711"));
    // The name before the colon is "/run/unix" here, so a scheme's name at the end of a path does
    // not count.
    EXPECT_FALSE(Kel::hasTransportScheme("/run/unix:socket"));
    EXPECT_FALSE(Kel::hasTransportScheme("unix"));
    EXPECT_FALSE(Kel::hasTransportScheme(""));
}

// --- a scheme of one's own -------------------------------------------------------------

TEST(OwnSchemes, ARegisteredSchemeIsReadConnectedAndListedLikeTheBuiltIns) {
    // Both vectors are declared before the scheme, whose connect function refers to them, so they
    // are still there when it is taken out of the registry.
    std::vector<Kel::Ptr<Kel::Transport>> peers;
    std::vector<std::string> connectedTo;
    OwnScheme own("mem", {.connect = [&](Endpoint const& e, Kel::EndpointOptions const&) {
                              connectedTo.push_back(e.text().str());
                              auto [a, b] = Kel::memoryTransportPair();
                              // Keeps the far end for the test, which needs it to see that a byte
                              // really crosses.
                              peers.push_back(b);
                              return a;
                          }});
    auto names = Kel::transportSchemeNames();
    EXPECT_NE(std::find(names.begin(), names.end(), Kel::String8("mem")), names.end());
    EXPECT_TRUE(Kel::hasTransportScheme("mem:x"));

    // Without a parse of its own, the rest is a path.
    Endpoint e = Kel::endpoint("mem:a/b:c");
    EXPECT_EQ(e, (Endpoint{"mem", "a/b:c", "", 0}));
    EXPECT_EQ(thrownBy([] { Kel::endpoint("mem:"); }), "reason: no path after 'mem:'");

    Kel::Ptr<Kel::Transport> t = Kel::endpointConnect(e);
    ASSERT_TRUE(t);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_TRUE(carries(*t, *peers[0]));
    EXPECT_EQ(connectedTo, std::vector<std::string>{"mem:a/b:c"});
    // The scheme was registered without a listen function, which is allowed; the lack shows only
    // when someone tries to listen.
    EXPECT_EQ(thrownBy([&] { Kel::endpointListen(e); }),
              "cannot listen on mem:a/b:c: the scheme 'mem' only connects");
}

TEST(OwnSchemes, ItsParseGivesTheReasonsAndTheHostPortHelperIsThere) {
    // The parse function gets the text after "quic+x:" and throws with the bare reason; endpoint()
    // builds the full message around it.
    OwnScheme own("quic+x", {.parse =
                                 [](std::string_view rest, EndpointUse use) {
                                     if (rest.starts_with("!"))
                                         Kel::throwRangeException("no '!' here");
                                     // The helper is not told the scheme, yet the endpoints below
                                     // carry "quic+x", so endpoint() fills in the name after
                                     // parsing. Handing on the use is what lets port 0 through for
                                     // listening.
                                     return Kel::hostPortEndpoint(rest, use);
                                 },
                             .connect = [](Endpoint const&, Kel::EndpointOptions const&) {
                                 return Kel::memoryTransportPair().first;
                             }});
    EXPECT_EQ(Kel::endpoint("quic+x:[fe80::1]:443"), (Endpoint{"quic+x", "", "fe80::1", 443}));
    EXPECT_EQ(Kel::endpoint("quic+x:[fe80::1]:443").text(), "quic+x:[fe80::1]:443");
    EXPECT_EQ(thrownBy([] { Kel::endpoint("quic+x:!"); }), "reason: no '!' here");
    EXPECT_EQ(thrownBy([] { Kel::endpoint("quic+x:h:0"); }),
              "reason: the port must be a number from 1 to 65535");
    EXPECT_NO_THROW(Kel::endpoint("quic+x:h:0", EndpointUse::listen));
}

TEST(OwnSchemes, ReplacedAndTakenAway) {
    int which = 0;
    auto scheme = [&](int n) {
        // Takes n by value, because the function is called long after scheme() has returned, and
        // which by reference, so that the test sees the result.
        return Kel::TransportScheme{.connect = [&which, n](Endpoint const&, Kel::EndpointOptions const&) {
            which = n;
            return Kel::memoryTransportPair().first;
        }};
    };
    // Registered directly and not through OwnScheme, since taking the name away is part of what is
    // tested.
    Kel::transportSchemeIs("swap", scheme(1));
    Kel::transportSchemeIs("swap", scheme(2));
    Kel::endpointConnect(Kel::endpoint("swap:x"));
    EXPECT_EQ(which, 2) << "the second registration replaced the first";
    Kel::transportSchemeDel("swap");
    EXPECT_FALSE(Kel::hasTransportScheme("swap:x"));
    EXPECT_EQ(thrownBy([] { Kel::endpoint("swap:x"); }),
              "reason: unknown scheme 'swap' (known: " + known() + ")");
    // An endpoint built by hand skips the reading of a text, where the missing scheme would be
    // refused first, and so reaches the lookup in endpointConnect() itself.
    EXPECT_EQ(thrownBy([] { Kel::endpointConnect({"swap", "x", "", 0}); }),
              "cannot connect to swap:x: no scheme 'swap' is registered");
    EXPECT_EQ(thrownBy([] { Kel::endpointListen({"swap", "x", "", 0}); }),
              "cannot listen on swap:x: no scheme 'swap' is registered");
    EXPECT_NO_THROW(Kel::transportSchemeDel("swap")) << "nothing left to take";
}

TEST(OwnSchemes, ABadNameOrAMissingConnectIsRefused) {
    auto connect = [](Endpoint const&, Kel::EndpointOptions const&) {
        return Kel::memoryTransportPair().first;
    };
    std::string const rule =
        "' is not a scheme name: lower-case letters, digits, '+', '-' and '.', beginning with a letter";
    // Each name breaks the rule in one way: empty, an upper-case letter, a digit in front, a
    // space, a colon, an underscore.
    for (char const* name : {"", "Pipe", "1pipe", "pi pe", "pipe:", "pi_pe"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(thrownBy([&] { Kel::transportSchemeIs(name, {.connect = connect}); }),
                  "'" + std::string(name) + rule);
    }
    // The name is valid here, so the refusal is about the missing function.
    EXPECT_EQ(thrownBy([] { Kel::transportSchemeIs("pipe", {}); }),
              "the scheme 'pipe' needs a connect function");
    // A refused registration leaves nothing behind, neither from the bad names nor from this one.
    EXPECT_FALSE(Kel::hasTransportScheme("pipe:x"));
}

// Registering and reading at once, from two threads (ThreadSanitizer sees
// a registry without its lock).
TEST(OwnSchemes, TheRegistryIsSharedByThreads) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Stops after 2000 rounds or when the reader is done. The flag is looked at between rounds
        // only, so each registration is followed by its removal and "busy" does not stay behind
        // for other tests.
        for (int i = 0; i < 2000 && !stop; ++i) {
            Kel::transportSchemeIs("busy", {.connect = [](Endpoint const&, Kel::EndpointOptions const&) {
                                        return Kel::memoryTransportPair().first;
                                    }});
            Kel::transportSchemeDel("busy");
        }
    });
    int read = 0;
    for (int i = 0; i < 2000; ++i) {
        // Adds 1 for each correct reading. The writer does not touch "unix", so all 2000 must
        // succeed however the threads interleave.
        read += Kel::endpoint("unix:/p").path == "/p";
        // The answer depends on the moment, so it is not checked; the call is there to read while
        // the other thread writes.
        Kel::hasTransportScheme("busy:x");
        Kel::transportSchemeNames();
    }
    stop = true;
    writer.join();
    EXPECT_EQ(read, 2000);
}

// --- connecting and listening through the registry -----------------------------------

TEST(SchemeTransports, UnixListensAndConnectsWithItsOptions) {
    TempDir dir;
    std::string const path = dir / "run/socket";
    Kel::EndpointOptions o;
    // Set to have an option with a visible effect: the socket file gets mode 0666.
    o.unixListen.allowAnyUid = true;
    auto l = Kel::endpointListen(Kel::endpoint("unix:" + path), o);
    EXPECT_EQ(l->description(), "unix:" + path);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask removes the file type, which st_mode holds beside the permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0666u) << "the listen options reached the listener";
    // Connecting before accepting works in a single thread, because the system queues the
    // connection until acceptOne() takes it.
    auto c = Kel::endpointConnect(Kel::endpoint("unix:" + path));
    auto s = acceptOne(*l);
    ASSERT_TRUE(s);
    EXPECT_EQ(c->description(), "unix:" + path);
    EXPECT_TRUE(carries(*c, *s));
    // The system's own error text follows the endpoint, so the message says both where and why.
    EXPECT_EQ(thrownBy([&] { Kel::endpointConnect(Kel::endpoint("unix:" + (dir / "none"))); }),
              "cannot connect to unix:" + (dir / "none") + ": No such file or directory");
}

TEST(SchemeTransports, TcpListensOnAFreePortAndConnects) {
    // Port 0 asks the system for a free port, so the test does not collide with one in use. It is
    // readable only with listen, which is why the use is given.
    auto l = Kel::endpointListen(Kel::endpoint("tcp:127.0.0.1:0", EndpointUse::listen));
    std::uint16_t const port = Kel::listenerPort(*l);
    EXPECT_NE(port, 0);
    // The listener's endpoint still says port 0, so a new text is made with the port that was
    // really bound.
    auto c = Kel::endpointConnect(Kel::endpoint("tcp:127.0.0.1:" + std::to_string(port)));
    auto s = acceptOne(*l);
    ASSERT_TRUE(s);
    EXPECT_EQ(c->description(), "tcp:127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(carries(*c, *s));

    // Reading this address succeeds; it is refused when listening starts, and the same endpoint is
    // accepted once the option is set.
    Endpoint const wide = Kel::endpoint("tcp:0.0.0.0:0", EndpointUse::listen);
    EXPECT_EQ(thrownBy([&] { Kel::endpointListen(wide); }),
              "0.0.0.0 is not a loopback address; listening on it needs allowAnyAddress");
    Kel::EndpointOptions o;
    o.tcpListen.allowAnyAddress = true;
    EXPECT_NE(Kel::listenerPort(*Kel::endpointListen(wide, o)), 0) << "the listen options";
}

TEST(SchemeTransports, TlsNeedsItsContext) {
    // Nothing has to listen on this port: the complaint is about the context and not about a
    // failed connection, so the context is checked first.
    EXPECT_EQ(thrownBy([] { Kel::endpointConnect(Kel::endpoint("tls:127.0.0.1:1")); }),
              "a TLS connection needs a client context");
    EXPECT_EQ(thrownBy([] {
                  Kel::endpointListen(Kel::endpoint("tls:127.0.0.1:0", EndpointUse::listen));
              }),
              "a TLS listener needs a server context");
}

} // namespace
