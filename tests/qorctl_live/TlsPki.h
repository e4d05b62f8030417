// Certificates for the tests of qorctl over TLS, made with the openssl
// command as docs/qorctl.md shows: a CA with a server certificate (for
// loopback and this machine's address) and a client, another CA with a
// client of its own. Tests skip without the command.
#pragma once

#include "LiveServe.h"
#include "tls/LocalAddress.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace TlsPki {

using LiveServe::TempDir;

inline bool haveOpenssl() { return std::system("openssl version >/dev/null 2>&1") == 0; }

inline void run(std::string const& command) {
    if (std::system(("timeout 60 " + command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

// A CA and a certificate it issued for name, in dir, as docs/qorctl.md
// makes them; san: the subject's alternative names, empty for none.
inline void caIs(std::string const& dir, std::string const& ca) {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 -subj /CN=" +
        ca + " -keyout " + dir + "/" + ca + ".key -out " + dir + "/" + ca + ".pem");
}
inline void certIs(std::string const& dir, std::string const& name, std::string const& ca, std::string const& ext) {
    std::string const p = dir + "/" + name;
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name + " -keyout " +
        p + ".key -out " + p + ".csr");
    if (std::FILE* f = std::fopen((p + ".ext").c_str(), "w")) {
        std::fputs((ext + "\n").c_str(), f);
        std::fclose(f);
    }
    run("openssl x509 -req -in " + p + ".csr -CA " + dir + "/" + ca + ".pem -CAkey " + dir + "/" + ca +
        ".key -CAcreateserial -days 365 -extfile " + p + ".ext -out " + p + ".pem");
    ::chmod((p + ".key").c_str(), 0600);
}

// The certificates of the suite, made once: a CA with a server (for
// loopback and this machine's address) and a client, another CA with a
// client of its own.
struct Pki {
    TempDir dir;
    std::string address = TlsTest::nonLoopbackAddress();
    Pki() {
        caIs(dir.path(), "ca");
        caIs(dir.path(), "otherCa");
        std::string san = "subjectAltName=IP:127.0.0.1,DNS:localhost";
        if (!address.empty()) san += ",IP:" + address;
        certIs(dir.path(), "server", "ca", san + "\nextendedKeyUsage=serverAuth");
        certIs(dir.path(), "client", "ca", "extendedKeyUsage=clientAuth");
        certIs(dir.path(), "stranger", "otherCa", "extendedKeyUsage=clientAuth");
    }
    // --tls-cert, --tls-key and --tls-ca for name trusting ca.
    std::vector<std::string> options(std::string const& name, std::string const& ca = "ca") const {
        return {"--tls-cert", dir / (name + ".pem"), "--tls-key", dir / (name + ".key"), "--tls-ca",
                dir / (ca + ".pem")};
    }
};

} // namespace TlsPki
