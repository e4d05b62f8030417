// The conformance suite every transport passes, on mutual TLS over TCP on
// loopback: the ends a TLS listener hands out and tlsConnect makes.
#include "TransportConformance.h"
#include "tls/TlsCertificates.h"

#include <Kel/TlsTransport>
#include <Kel/Transport>

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace {

using TransportConformance::EveryTransport;
using TransportConformance::Pair;
using TransportConformance::TempDir;
using TransportConformance::TransportKind;
using TransportConformance::waitFor;

TlsTest::Pki& pki() {
    static std::unique_ptr<TlsTest::Pki> p = [] {
        auto k = std::make_unique<TlsTest::Pki>();
        k->caIs("ca");
        k->certIs("server", "ca", "IP:127.0.0.1");
        k->certIs("client", "ca", "");
        return k;
    }();
    return *p;
}

Kel::TlsOptions optionsOf(char const* name) {
    Kel::TlsOptions o;
    o.certificateFile = pki().files(name).cert;
    o.keyFile = pki().files(name).key;
    o.caFile = pki().files("ca").cert;
    return o;
}

// Both ends of a handshake that is done: one byte each way, read by the
// other side (what the suite counts starts after it).
bool handshaken(Kel::Transport& client, Kel::Transport& server) {
    bool sent = false, served = false, answered = false, heard = false;
    char c;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!heard && std::chrono::steady_clock::now() < deadline) {
        if (!sent)
            sent = client.writeSome("?", 1) == 1;
        if (!served)
            served = server.readSome(&c, 1) == 1;
        else if (!answered)
            answered = server.writeSome("!", 1) == 1;
        heard = client.readSome(&c, 1) == 1;
        if (client.isClosed() || server.isClosed())
            return false;
        waitFor({{client.fd(), POLLIN}, {server.fd(), POLLIN}}, 10);
    }
    return heard;
}

Pair tlsPair(TempDir const&) {
    Kel::Ptr<Kel::Listener> l = Kel::tlsListenerNew("127.0.0.1", 0, optionsOf("server"));
    Pair p;
    p.a = Kel::tlsConnect("127.0.0.1", Kel::listenerPort(*l), optionsOf("client"));
    for (int i = 0; i < 500 && !p.b; ++i) {
        waitFor({{l->fd(), POLLIN}}, 10);
        p.b = l->accept();
    }
    l->close();
    if (!p.b || !handshaken(*p.a, *p.b))
        throw std::runtime_error("no TLS connection on loopback: " + p.a->error().str());
    return p;
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryTransport, ::testing::Values(TransportKind{"Tls", tlsPair}),
                         TransportConformance::kindName);

} // namespace
