// Certificates made at start-up, for tests of mutual TLS: CAs, and server
// and client certificates issued by them (valid, expired, for another
// address), written as PEM files into a private temporary directory that
// goes with the object. Keys are P-256, quick to make.
#pragma once

#include "TempDir.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TlsTest {

struct KeyDel {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDel {
    void operator()(X509* c) const { X509_free(c); }
};

// Where one certificate's files are.
struct CertFiles {
    std::string cert;
    std::string key;
};

class Pki {
public:
    Pki() : dir_("/tmp/qor-tls-XXXXXX") {}
    Pki(Pki const&) = delete;
    Pki& operator=(Pki const&) = delete;

    std::string const& dir() const { return dir_.path(); }

    // A self-signed CA named name; its certificate file is the CA file of
    // whoever trusts it.
    CertFiles const& caIs(std::string const& name) {
        Issued& ca = issued_[name];
        ca.key = newKey();
        ca.cert = build(name, ca.key.get(), nullptr, nullptr, true, "", -3600, 86400);
        ca.files = write(name, ca);
        return ca.files;
    }

    // A certificate for name issued by the CA named by, valid from
    // notBefore to notAfter seconds from now; san lists the subject's
    // alternative names ("IP:127.0.0.1,DNS:localhost"), empty for none.
    CertFiles const& certIs(std::string const& name, std::string const& by, std::string const& san,
                            long notBefore = -3600, long notAfter = 86400) {
        Issued& ca = issued_.at(by);
        Issued& c = issued_[name];
        c.key = newKey();
        c.cert = build(name, c.key.get(), ca.cert.get(), ca.key.get(), false, san, notBefore, notAfter);
        c.files = write(name, c);
        return c.files;
    }

    CertFiles const& files(std::string const& name) const { return issued_.at(name).files; }

private:
    struct Issued {
        std::unique_ptr<EVP_PKEY, KeyDel> key;
        std::unique_ptr<X509, CertDel> cert;
        CertFiles files;
    };

    static std::unique_ptr<EVP_PKEY, KeyDel> newKey() {
        std::unique_ptr<EVP_PKEY, KeyDel> k(EVP_EC_gen("P-256"));
        if (!k) throw std::runtime_error("cannot make a key");
        return k;
    }

    static void extension(X509* cert, X509* issuer, int nid, std::string const& value) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (!ext) throw std::runtime_error("bad extension " + value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }

    std::unique_ptr<X509, CertDel> build(std::string const& name, EVP_PKEY* key, X509* issuer,
                                         EVP_PKEY* issuerKey, bool isCa, std::string const& san,
                                         long notBefore, long notAfter) {
        std::unique_ptr<X509, CertDel> c(X509_new());
        X509_set_version(c.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(c.get()), ++serial_);
        X509_gmtime_adj(X509_getm_notBefore(c.get()), notBefore);
        X509_gmtime_adj(X509_getm_notAfter(c.get()), notAfter);
        X509_set_pubkey(c.get(), key);
        X509_NAME* subject = X509_get_subject_name(c.get());
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<unsigned char const*>(name.c_str()), -1, -1, 0);
        X509* signer = issuer ? issuer : c.get();
        X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
        extension(c.get(), signer, NID_subject_key_identifier, "hash");
        if (isCa) {
            extension(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
            extension(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        } else {
            extension(c.get(), signer, NID_authority_key_identifier, "keyid");
            extension(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
            extension(c.get(), signer, NID_key_usage, "critical,digitalSignature");
            extension(c.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth");
            if (!san.empty()) extension(c.get(), signer, NID_subject_alt_name, san);
        }
        if (!X509_sign(c.get(), issuerKey ? issuerKey : key, EVP_sha256()))
            throw std::runtime_error("cannot sign " + name);
        return c;
    }

    CertFiles write(std::string const& name, Issued const& i) {
        CertFiles f{dir_ / (name + ".pem"), dir_ / (name + ".key")};
        std::FILE* c = std::fopen(f.cert.c_str(), "w");
        if (!c || !PEM_write_X509(c, i.cert.get())) throw std::runtime_error("cannot write " + f.cert);
        std::fclose(c);
        int fd = ::open(f.key.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::FILE* k = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
        if (!k || !PEM_write_PrivateKey(k, i.key.get(), nullptr, nullptr, 0, nullptr, nullptr))
            throw std::runtime_error("cannot write " + f.key);
        std::fclose(k);
        return f;
    }

    TestFiles::TempDir dir_;
    std::map<std::string, Issued> issued_;
    long serial_ = 0;
};

} // namespace TlsTest
