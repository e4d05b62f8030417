/*
 * Runs TLS over another transport, with OpenSSL working on two memory buffers instead of a socket.
 * A context loads the certificate, key and CA files and sets the rules for its sessions. Reading
 * moves encrypted bytes from the inner transport into one buffer and takes plain bytes out of
 * OpenSSL; writing goes the other way, through a queue that holds what the inner transport has not
 * yet accepted. The handshake has no call of its own: reads and writes drive it. An epoll
 * descriptor stands for the whole session, and its watches are adjusted as reads and writes
 * finish.
 */
#include <Kel/TlsTransport>

#include <Kel/Exception>
#include <Kel/Schemes>
#include <Kel/detail/Socket>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace Kel {

using detail::isIpAddress;
using detail::withoutBrackets;

namespace {

// Plain bytes taken per write, and encrypted bytes held back before a
// write takes no more: the socket's pace bounds the buffer.
constexpr std::size_t writeSlice = 64 << 10;
constexpr std::size_t pendingLimit = 64 << 10;
// A key file is a few kilobytes; anything far larger is not one.
constexpr std::size_t maxKeyFile = 1 << 20;

// The newest error OpenSSL queued on this thread, as its reason text; the
// queue is emptied, so that the next operation starts clean.
String8 sslErrorText(unsigned long* code = nullptr) {
    // The raw code is handed out as well, because the caller cannot ask for it once the queue is
    // emptied below. An empty queue gives code 0 and an empty text.
    unsigned long e = ERR_peek_last_error();
    if (code) *code = e;
    String8 text;
    if (e) {
        char const* r = ERR_reason_error_string(e);
        text = r ? String8(r) : format("OpenSSL error %lx", e);
    }
    ERR_clear_error();
    return text;
}

struct SslCtxDel {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct BioDel {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyDel {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Encrypted keys would need a passphrase from somewhere; they are refused
// rather than prompted for.
int noPassphrase(char*, int, int, void*) { return 0; }

// Reads the private key file through one descriptor, so that the mode
// checked is that of the file read.
std::unique_ptr<EVP_PKEY, PkeyDel> privateKeyOf(String8 const& path) {
    if (path.empty()) throwRangeException("TLS needs a private key file");
    // O_NOCTTY keeps a path that names a terminal from making it the controlling terminal; the
    // regular file check below then refuses it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        throwRangeException(
            format("cannot open the private key file %s: %s", path.c_str(), std::strerror(errno)));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0)
        throwRangeException(
            format("cannot examine the private key file %s: %s", path.c_str(), std::strerror(errno)));
    if (!S_ISREG(st.st_mode))
        throwRangeException(format("the private key file %s is not a regular file", path.c_str()));
    // The mask covers the group and other bits. Mode 0640 leaves 040 and is refused; 0600 and 0400
    // leave 0 and pass.
    if (st.st_mode & 077)
        throwRangeException(format("the private key file %s has mode %04o, which lets others than "
                                   "its owner in; it must be readable by its owner only (chmod 600)",
                                   path.c_str(), static_cast<unsigned>(st.st_mode & 07777)));
    std::string bytes;
    // One byte more than expected, so that an oversized file shows itself: a 2 MiB file gets a
    // buffer of 1048577 bytes, fills it, and got exceeds maxKeyFile. A 1700 byte file gets 1701,
    // and the read into the spare byte finds the end. Sizing the string once also means no
    // reallocation leaves a copy of the key behind.
    bytes.resize(static_cast<std::size_t>(std::min<off_t>(st.st_size, maxKeyFile)) + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            // errno is saved because the calls before the message is built may change it.
            int e = errno;
            OPENSSL_cleanse(bytes.data(), bytes.size());
            throwRangeException(
                format("cannot read the private key file %s: %s", path.c_str(), std::strerror(e)));
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    std::unique_ptr<EVP_PKEY, PkeyDel> key;
    // The BIO reads from bytes in place and does not copy them, so it has to be gone before the
    // buffer is wiped. This block ends its life in time.
    if (got <= maxKeyFile) {
        std::unique_ptr<BIO, BioDel> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(got)));
        if (bio) key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    }
    // Wiped before the checks below, so that the paths that throw leave no key text in memory
    // either.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (got > maxKeyFile)
        throwRangeException(format("the private key file %s is too large to be a key", path.c_str()));
    // The reason only: OpenSSL's texts say what failed, never the bytes.
    String8 why = sslErrorText();
    if (!key)
        throwRangeException(format("the private key file %s holds no usable PEM private key "
                                   "(an encrypted key is not supported)%s%s",
                                   path.c_str(), why.empty() ? "" : ": ", why.c_str()));
    return key;
}

} // namespace

// --- the context ---------------------------------------------------------------------

struct TlsContext::Impl {
    // Frees the SSL_CTX with the Impl, also when the TlsContext constructor throws halfway.
    std::unique_ptr<SSL_CTX, SslCtxDel> ctx;
};

// Loads and checks everything up front, so that a wrong file is reported here and not at the first
// handshake. The certificate goes in before the key, since the key is compared with it.
TlsContext::TlsContext(Side side, TlsOptions const& options)
    : side_(side), options_(options), impl_(std::make_unique<Impl>()) {
    ERR_clear_error();
    impl_->ctx.reset(SSL_CTX_new(side == Side::server ? TLS_server_method() : TLS_client_method()));
    SSL_CTX* ctx = impl_->ctx.get();
    if (!ctx) throwRangeException("cannot make a TLS context: " + sslErrorText());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // No session resumption: every connection shows its certificate.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // SSL_OP_NO_TICKET alone still lets a TLS 1.3 server send tickets that refer to stored
    // sessions, hence the ticket count of zero on the next line.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    if (side == Side::server) SSL_CTX_set_num_tickets(ctx, 0);
    // Partial writes let SSL_write_ex report fewer bytes than offered. The moving buffer mode lets
    // a caller repeat a write from another address, which OpenSSL would otherwise reject.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    // A client may go without a certificate, but then without a key as well. A key alone fails at
    // the next check, and a certificate alone fails in privateKeyOf, which refuses an empty path.
    bool const anonymousClient =
        side == Side::client && options.certificateFile.empty() && options.keyFile.empty();
    if (options.certificateFile.empty() && !anonymousClient)
        throwRangeException("TLS needs a certificate file");
    if (options.caFile.empty()) throwRangeException("TLS needs a CA file to check the peer against");
    if (!anonymousClient) {
        if (SSL_CTX_use_certificate_chain_file(ctx, options.certificateFile.c_str()) != 1)
            throwRangeException(format("cannot load the certificate file %s: %s",
                                       options.certificateFile.c_str(), sslErrorText().c_str()));
        auto key = privateKeyOf(options.keyFile);
        // The context takes its own reference to the key, so the local one may be freed at the end
        // of the block.
        if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
            // Called to empty the error queue; the message below says more than OpenSSL's reason
            // would.
            sslErrorText();
            throwRangeException(format("the private key in %s does not belong to the certificate in %s",
                                       options.keyFile.c_str(), options.certificateFile.c_str()));
        }
    }
    // The system's default CAs are not loaded, so the peer's chain has to lead to a certificate in
    // this file.
    if (SSL_CTX_load_verify_locations(ctx, options.caFile.c_str(), nullptr) != 1)
        throwRangeException(format("cannot load the CA file %s: %s", options.caFile.c_str(),
                                   sslErrorText().c_str()));
    // For a client this flag already ends the handshake on a bad server certificate. A server
    // would still let in a client that sends none, which the extra flag below prevents.
    int mode = SSL_VERIFY_PEER;
    if (side == Side::server) {
        mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        // Tells the client which CAs are accepted, so that it picks the
        // right certificate.
        if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(options.caFile.c_str()))
            SSL_CTX_set_client_CA_list(ctx, names);
    }
    SSL_CTX_set_verify(ctx, mode, nullptr);
    // Reading a PEM file to its end can leave an entry in the error queue even on success.
    ERR_clear_error();
}

// Defined here because destroying impl_ needs the complete Impl, which the header does not have.
TlsContext::~TlsContext() = default;

Ptr<TlsContext> TlsContext::tlsContextNew(Side side, TlsOptions const& options) {
    return new TlsContext(side, options);
}

// --- the transport -------------------------------------------------------------------

namespace {

// The descriptors of one TLS end: an epoll descriptor over the inner
// transport's and an eventfd of its own. A listener makes them before it
// accepts, so that a process out of descriptors learns it there, without
// taking a peer it then cannot serve.
struct TlsFds {
    int epfd = -1;
    int wakefd = -1;
    bool ok() const { return epfd >= 0 && wakefd >= 0; }
    // Both, or neither (errno tells why).
    static TlsFds make() {
        TlsFds f;
        f.epfd = ::epoll_create1(EPOLL_CLOEXEC);
        f.wakefd = f.epfd >= 0 ? ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1;
        if (!f.ok()) {
            // Closing the half that was made could overwrite the errno the caller wants to report.
            int e = errno;
            f.close();
            errno = e;
        }
        return f;
    }
    // Resets both to -1, so a repeated call does nothing and ok() turns false.
    void close() {
        if (epfd >= 0) ::close(epfd);
        if (wakefd >= 0) ::close(wakefd);
        epfd = wakefd = -1;
    }
};

// One TLS session over an inner transport, which it closes along with itself. The context's side
// decides whether it acts as client or server. A failure is final: failed_ stays set, and later
// reads and writes return failed at once.
class TlsTransport : public Transport {
public:
    // fds: made beforehand (the transport owns them from now on), or made here.
    TlsTransport(Ptr<Transport> const& inner, Ptr<TlsContext> const& context, String8 const& serverName,
                 TlsFds fds = {})
        : inner_(inner), context_(context), server_(context->side() == TlsContext::Side::server) {
        epfd_ = fds.epfd;
        wakefd_ = fds.wakefd;
        description_ = inner_->description();
        if (description_.str().rfind("tcp:", 0) == 0)
            description_ = "tls:" + String8(description_.str().substr(4));
        else
            description_ = "tls:" + description_;

        ERR_clear_error();
        ssl_ = SSL_new(context_->impl().ctx.get());
        BIO* rbio = BIO_new(BIO_s_mem());
        BIO* wbio = BIO_new(BIO_s_mem());
        if (!ssl_ || !rbio || !wbio) {
            BIO_free(rbio);
            BIO_free(wbio);
            SSL_free(ssl_);
            ssl_ = nullptr;
            // The destructor does not run when the constructor throws, so each throwing path here
            // calls release() first, or the descriptors would leak.
            release();
            throwRangeException("cannot make a TLS session: " + sslErrorText());
        }
        // An empty rbio asks to be retried, not end of file: the socket
        // tells the end itself.
        BIO_set_mem_eof_return(rbio, -1);
        // From here the session owns both BIOs and SSL_free frees them. Before this line they had
        // to be freed one by one.
        SSL_set_bio(ssl_, rbio, wbio);
        rbio_ = rbio;
        wbio_ = wbio;
        if (server_) {
            SSL_set_accept_state(ssl_);
        } else {
            SSL_set_connect_state(ssl_);
            // The name given for this connection wins over the one in the context's options.
            String8 name = withoutBrackets(serverName.empty() ? context_->options().serverName : serverName);
            if (!name.empty()) {
                X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
                bool ok;
                // An address is compared with the certificate's IP entries and a name with its DNS
                // entries. The server name extension is sent for names alone, as it does not allow
                // address literals.
                if (isIpAddress(name)) {
                    ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
                } else {
                    // A certificate for "*.a.b" can still match, one for "w*.a.b" cannot.
                    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                    ok = SSL_set1_host(ssl_, name.c_str()) == 1 &&
                         SSL_set_tlsext_host_name(ssl_, name.c_str()) == 1;
                }
                if (!ok) {
                    release();
                    throwRangeException(format("%s is not a name or address a certificate can carry",
                                               name.c_str()));
                }
                expectedName_ = name;
            }
        }
        ERR_clear_error();

        // Ends made by a listener arrive with both descriptors. The others come with -1 for both
        // and get theirs here; half a pair is closed first, so that it is not lost when the
        // members are overwritten.
        if (epfd_ < 0 || wakefd_ < 0) {
            fds.close();
            TlsFds made = TlsFds::make();
            epfd_ = made.epfd;
            wakefd_ = made.wakefd;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wakefd_;
        bool ok = epfd_ >= 0 && wakefd_ >= 0 && ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev) == 0;
        ev.events = EPOLLIN;
        ev.data.fd = inner_->fd();
        ok = ok && ::epoll_ctl(epfd_, EPOLL_CTL_ADD, inner_->fd(), &ev) == 0;
        if (!ok) {
            // Saved because release() closes descriptors and may change errno.
            int e = errno;
            release();
            throwRangeException(format("cannot watch %s: %s", description_.c_str(), std::strerror(e)));
        }
    }
    ~TlsTransport() override {
        // close() still needs the session for its close_notify, so release() has to come second.
        close();
        release();
    }

    // An epoll descriptor is itself readable when something it watches is ready. The owner can
    // therefore poll this one for reading, whatever the session really waits for.
    int fd() const override { return epfd_; }
    // Readiness of fd() covers writability: the owner writes after each.
    bool waitsForWritable() const override { return false; }

    // Returns a count of plain bytes, wouldBlock, endOfStream or failed. It goes on until buf is
    // full or the inner transport has nothing more, feeding OpenSSL whenever it asks for input. It
    // also drives the handshake, so a call may move bytes in both directions and still return
    // wouldBlock.
    std::ptrdiff_t readSome(void* buf, std::size_t n) override {
        ++readCalls_;
        if (closed_) return closedError();
        if (failed_) return failed;
        // SSL_get_error looks at this thread's error queue, so an entry left by another session
        // would make a plain wait look like a failure.
        ERR_clear_error();
        auto* p = static_cast<std::uint8_t*>(buf);
        std::size_t got = 0;
        bool innerEnd = false;
        std::ptrdiff_t result = 0;
        while (got < n) {
            std::size_t k = 0;
            int r = SSL_read_ex(ssl_, p + got, n - got, &k);
            if (r == 1) {
                got += k;
                continue;
            }
            int e = SSL_get_error(ssl_, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                // What the handshake (or an alert, a key update) has to say
                // goes first; then more of the peer's bytes, if any.
                if (!sendPending()) return fail();
                std::ptrdiff_t m = fill();
                if (m > 0) continue;
                // The end is only noted here, since what it means depends on whether the handshake
                // was done and whether bytes were already read.
                if (m == endOfStream) innerEnd = true;
                else if (m == failed) return got ? keepFailure(got) : fail();
                break;
            }
            if (e == SSL_ERROR_ZERO_RETURN) {
                // The peer's close_notify: an orderly end.
                result = endOfStream;
                break;
            }
            // Comes before sendPending(), which fills error_ only while it is empty. The TLS
            // reason thus survives when sending the alert fails as well.
            sslFailure();
            sendPending(); // our alert, if one was made
            return got ? keepFailure(got) : fail();
        }
        if (!sendPending()) return got ? keepFailure(got) : fail();
        rearm();
        // Bytes win over an end met in the same call. After a close_notify the next call gets
        // SSL_ERROR_ZERO_RETURN again and reports the end then.
        if (got) {
            bytesRead_ += got;
            return static_cast<std::ptrdiff_t>(got);
        }
        if (result == endOfStream) return endOfStream;
        if (innerEnd) {
            // Without this check, a peer that hangs up during the handshake would look like an
            // orderly end of an empty stream.
            if (!SSL_is_init_finished(ssl_)) {
                error_ = "TLS handshake failed: the peer closed the connection" +
                         (inner_->error().empty() ? String8() : ": " + inner_->error());
                return fail();
            }
            return endOfStream;
        }
        return wouldBlock;
    }

    // Returns how many plain bytes were taken. 0 is no error: the handshake is not done, or too
    // much encrypted data still waits, and the caller has to offer the bytes again. A call with n
    // of 0 is useful too, as it moves the handshake and the queue along.
    std::ptrdiff_t writeSome(void const* buf, std::size_t n) override {
        ++writeCalls_;
        if (closed_) return closedError();
        if (failed_) return failed;
        ERR_clear_error();
        // Sent first, so that the limit below is compared with what the inner transport really
        // left over.
        if (!sendPending()) return fail();
        std::ptrdiff_t result = 0;
        if (!SSL_is_init_finished(ssl_)) {
            // This lets a client that writes before it reads send its first handshake message.
            // Wanting to read is the normal result while the peer's answer is on its way.
            int r = SSL_do_handshake(ssl_);
            if (r != 1) {
                int e = SSL_get_error(ssl_, r);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                    sslFailure();
                    sendPending();
                    return fail();
                }
            }
            if (!sendPending()) return fail();
        }
        // The limit is checked before the write, not after: with 65535 bytes pending, another
        // slice of up to 65536 is still taken, so the queue can reach about 128 KiB. At 65536
        // pending nothing is taken.
        if (SSL_is_init_finished(ssl_) && pendingBytes() < pendingLimit && n) {
            // A maxWriteChunk_ of 0 sets no limit.
            if (maxWriteChunk_) n = std::min(n, maxWriteChunk_);
            n = std::min(n, writeSlice);
            std::size_t k = 0;
            int r = SSL_write_ex(ssl_, buf, n, &k);
            if (r != 1) {
                int e = SSL_get_error(ssl_, r);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                    sslFailure();
                    sendPending();
                    return fail();
                }
                // Nothing was taken, so the count returned has to be 0.
                k = 0;
            }
            if (!sendPending()) return fail();
            // Counts plain bytes; record headers and handshake messages are left out.
            bytesWritten_ += k;
            result = static_cast<std::ptrdiff_t>(k);
        }
        rearm();
        return result;
    }

    void close() override {
        if (closed_) return;
        closed_ = true;
        // SSL_shutdown is an error during a handshake and must not follow a fatal failure, so both
        // cases go straight to closing the inner transport.
        if (!failed_ && SSL_is_init_finished(ssl_)) {
            // Our close_notify, if the socket takes it now; nothing waits.
            ERR_clear_error();
            SSL_shutdown(ssl_);
            sendPending();
            ERR_clear_error();
        }
        // The watch is removed while the inner descriptor is still open, because epoll_ctl needs a
        // valid one. The epoll descriptor itself stays open until the destructor, so fd() remains
        // valid after close().
        if (epfd_ >= 0 && inner_->fd() >= 0) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, inner_->fd(), nullptr);
        inner_->close();
    }

    String8 description() const override { return description_; }

private:
    std::size_t pendingBytes() const { return out_.size() - outHead_; }

    // Moves what TLS made into the inner transport, as far as it takes it.
    bool sendPending() {
        // Returns false when the inner transport fails, not when bytes are left over: those stay
        // in out_, and rearm() sees to it that the owner hears when they can go.
        std::uint8_t chunk[16 << 10];
        for (;;) {
            int r = BIO_read(wbio_, chunk, sizeof chunk);
            if (r <= 0) break;
            out_.insert(out_.end(), chunk, chunk + r);
        }
        while (pendingBytes() > 0) {
            std::ptrdiff_t w = inner_->writeSome(out_.data() + outHead_, pendingBytes());
            if (w < 0) {
                // An error_ already set names the first cause and is kept.
                if (error_.empty()) error_ = innerError();
                return false;
            }
            if (w == 0) break;
            // Sent bytes are skipped, not erased. With 50000 queued and 20000 taken, outHead_ is
            // 20000 and pendingBytes() 30000; once the rest has gone, both the queue and outHead_
            // start again from nothing.
            outHead_ += static_cast<std::size_t>(w);
        }
        if (outHead_ == out_.size()) {
            out_.clear();
            outHead_ = 0;
        }
        return true;
    }

    // The peer's bytes into TLS: a count, wouldBlock, endOfStream or failed.
    std::ptrdiff_t fill() {
        std::uint8_t chunk[16 << 10];
        std::ptrdiff_t r = inner_->readSome(chunk, sizeof chunk);
        // Bytes put here reach the caller through a later SSL_read_ex, so the count returned is of
        // encrypted bytes, not of plain ones.
        if (r > 0) BIO_write(rbio_, chunk, static_cast<int>(r));
        else if (r == failed && error_.empty()) error_ = innerError();
        return r;
    }

    String8 innerError() const {
        String8 e = inner_->error().empty() ? String8("the connection failed") : inner_->error();
        return SSL_is_init_finished(ssl_) ? e : "TLS handshake failed: " + e;
    }

    // Readiness of fd(): the inner descriptor's for reading, and for
    // writing while encrypted bytes wait for it; the wake descriptor while
    // TLS holds bytes that a read returns without the peer's help.
    void rearm() {
        // An inner transport that reports writability through its own descriptor, as this class
        // does, needs no EPOLLOUT. Asking for it with nothing to send would wake the owner without
        // end.
        bool wantOut = pendingBytes() > 0 && inner_->waitsForWritable();
        if (wantOut != watchingOut_ && inner_->fd() >= 0) {
            epoll_event ev{};
            ev.events = EPOLLIN | (wantOut ? std::uint32_t{EPOLLOUT} : 0u);
            ev.data.fd = inner_->fd();
            // Updated on success alone, so that a failed change is tried again at the next
            // rearm().
            if (::epoll_ctl(epfd_, EPOLL_CTL_MOD, inner_->fd(), &ev) == 0) watchingOut_ = wantOut;
        }
        // A caller that reads 100 bytes of a 16000 byte record leaves 15900 inside OpenSSL. The
        // socket may stay silent from then on, so without the wake descriptor an owner that polls
        // would not come back for them.
        bool wake = SSL_pending(ssl_) > 0 || BIO_ctrl_pending(rbio_) > 0;
        // Acting on changes alone keeps the eventfd's counter at 0 or 1: the write makes it
        // readable, and one read brings it back to 0.
        if (wake != woken_) {
            std::uint64_t v = 1;
            ssize_t r = wake ? ::write(wakefd_, &v, sizeof v) : ::read(wakefd_, &v, sizeof v);
            (void)r;
            woken_ = wake;
        }
    }

    // Why TLS failed, in the words of what a user can fix.
    void sslFailure() {
        unsigned long code = 0;
        // Must follow the caller's SSL_get_error, which needs the queue that this call empties.
        String8 reason = sslErrorText(&code);
        String8 peer = server_ ? "client" : "server";
        String8 why;
        long verify = SSL_get_verify_result(ssl_);
        int lib = ERR_GET_LIB(code);
        int rc = ERR_GET_REASON(code);
        // The verify result is kept apart from the error queue and names the exact fault, such as
        // an expired certificate, where the reason code says just that verification failed.
        if (lib == ERR_LIB_SSL && rc == SSL_R_CERTIFICATE_VERIFY_FAILED && verify != X509_V_OK) {
            why = format("the %s's certificate is refused: %s", peer.c_str(),
                         X509_verify_cert_error_string(verify));
            if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
                why += " (expected " + expectedName_ + ")";
            if (verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                verify == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
                verify == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                verify == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE)
                why += " (not issued by a CA of the CA file)";
        } else if (lib == ERR_LIB_SSL && rc == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
            why = "the client sent no certificate";
        } else if (lib == ERR_LIB_SSL && rc > SSL_AD_REASON_OFFSET) {
            // OpenSSL reports an alert received from the peer as its number plus this offset of
            // 1000: unknown_ca is alert 48, arrives as reason 1048 and gives 48 again here.
            int alert = rc - SSL_AD_REASON_OFFSET;
            switch (alert) {
            case SSL_AD_CERTIFICATE_REQUIRED:
                why = format("the %s requires a certificate and this side sent none", peer.c_str());
                break;
            case SSL_AD_UNKNOWN_CA:
                why = format("the %s does not know the CA of this side's certificate", peer.c_str());
                break;
            case SSL_AD_CERTIFICATE_EXPIRED:
                why = format("the %s says this side's certificate has expired", peer.c_str());
                break;
            case SSL_AD_BAD_CERTIFICATE:
            case SSL_AD_UNSUPPORTED_CERTIFICATE:
            case SSL_AD_CERTIFICATE_REVOKED:
            case SSL_AD_CERTIFICATE_UNKNOWN:
                why = format("the %s refused this side's certificate", peer.c_str());
                break;
            default:
                why = format("the %s sent an alert", peer.c_str());
                break;
            }
            why += " (" + reason + ")";
        } else {
            why = reason.empty() ? String8("a TLS error") : reason;
        }
        // A TLS 1.3 client learns of the server's refusal only after its own
        // side of the handshake is done, before any bytes of the peer's.
        bool handshaking = !SSL_is_init_finished(ssl_) || bytesRead_ == 0;
        error_ = (handshaking ? "TLS handshake failed: " : "TLS failed: ") + why;
    }

    // The one way out for a failure with no bytes to hand over. Callers set error_ first where
    // they know the cause; the general text fills in otherwise.
    std::ptrdiff_t fail() {
        failed_ = true;
        if (error_.empty()) error_ = "TLS failed";
        rearm();
        return failed;
    }
    // Bytes that arrived before a failure are handed out first; the next
    // call reports it.
    std::ptrdiff_t keepFailure(std::size_t got) {
        failed_ = true;
        bytesRead_ += got;
        return static_cast<std::ptrdiff_t>(got);
    }

    // Replaces an earlier error_, so after close() the caller reads this text whatever happened
    // before.
    std::ptrdiff_t closedError() {
        error_ = "the transport is closed";
        return failed;
    }

    // Serves both the destructor and the constructor's failure paths, which may reach it with some
    // members still unset. Resetting them makes a second call harmless.
    void release() {
        if (ssl_) SSL_free(ssl_); // frees both BIOs
        ssl_ = nullptr;
        if (epfd_ >= 0) ::close(epfd_);
        if (wakefd_ >= 0) ::close(wakefd_);
        epfd_ = wakefd_ = -1;
    }

    Ptr<Transport> inner_;
    Ptr<TlsContext> context_;
    bool server_;
    SSL* ssl_ = nullptr;
    // Both BIOs belong to ssl_ and must not be freed on their own. fill() puts the peer's bytes
    // into rbio_, and sendPending() takes ours out of wbio_.
    BIO* rbio_ = nullptr;
    BIO* wbio_ = nullptr;
    int epfd_ = -1;
    int wakefd_ = -1;
    // What epoll and the eventfd were last told, so that rearm() makes a system call on a change
    // alone.
    bool watchingOut_ = false;
    bool woken_ = false;
    bool failed_ = false;
    // Encrypted bytes on their way out. Those before outHead_ are already sent, and outHead_ does
    // not pass out_.size().
    std::vector<std::uint8_t> out_;
    std::size_t outHead_ = 0;
    String8 description_;
    // Kept for the text of a name mismatch; OpenSSL does the comparison with its own copy. Empty
    // on a server.
    String8 expectedName_;
};

// Wraps a TCP listener and turns each peer it accepts into a server session. The handshake is not
// run in accept(), so a slow peer does not hold up the others.
class TlsListener : public Listener {
public:
    TlsListener(Ptr<Listener> tcp, Ptr<TlsContext> context)
        : tcp_(std::move(tcp)), context_(std::move(context)) {}
    ~TlsListener() override { close(); }

    int fd() const override { return tcp_->fd(); }
    Ptr<Transport> accept() override {
        shortage_ = String8();
        // The next end's descriptors first: without them no peer is taken.
        if (!spare_.ok()) {
            spare_ = TlsFds::make();
            if (!spare_.ok()) {
                shortage_ = format("cannot accept on %s: %s", description().c_str(), std::strerror(errno));
                return nullptr;
            }
        }
        Ptr<Transport> t = tcp_->accept();
        // Passes on why the inner listener took no peer; without it a lack of descriptors there
        // would look like an empty queue.
        shortage_ = tcp_->shortage();
        if (!t) return nullptr;
        // The exchange empties spare_ before the session is built. The pair then has one owner,
        // even if the constructor throws, and the next accept() makes a new one.
        return new TlsTransport(t, context_, String8(), std::exchange(spare_, TlsFds{}));
    }
    void close() override {
        tcp_->close();
        // The spare pair belongs to the listener until a session takes it.
        spare_.close();
    }
    String8 description() const override {
        String8 d = tcp_->description();
        if (d.str().rfind("tcp:", 0) == 0) return "tls:" + String8(d.str().substr(4));
        return "tls:" + d;
    }
    // Lets listenerPort() look through this wrapper to the TcpListener beneath.
    Listener const* inner() const override { return tcp_.ptr(); }

private:
    Ptr<Listener> tcp_;
    Ptr<TlsContext> context_;
    TlsFds spare_;
};

} // namespace

// Returns before the handshake has begun; the first read or write starts it, and a refused
// certificate is reported there. Both pointers are checked here because the constructor uses them
// at once.
Ptr<Transport> tlsTransportNew(Ptr<Transport> const& inner, Ptr<TlsContext> const& context,
                               String8 const& serverName) {
    if (!inner) throwRangeException("TLS needs a transport to run over");
    if (!context) throwRangeException("TLS needs a context");
    return new TlsTransport(inner, context, serverName);
}

Ptr<Listener> tlsListenerNew(String8 const& host, std::uint16_t port, Ptr<TlsContext> const& context) {
    // A client context would set up sessions that open the handshake themselves, so the side is
    // checked before a socket is made.
    if (!context || context->side() != TlsContext::Side::server)
        throwRangeException("a TLS listener needs a server context");
    TcpListenOptions any;
    // Lifts the loopback rule of TcpListener. Peers of a server context have to show a certificate
    // in the handshake.
    any.allowAnyAddress = true;
    return new TlsListener(tcpListenerNew(host, port, any), context);
}

Ptr<Listener> tlsListenerNew(String8 const& host, std::uint16_t port, TlsOptions const& options) {
    // The context is built before the socket, so a bad certificate or key file throws without the
    // port having been bound.
    return tlsListenerNew(host, port, TlsContext::tlsContextNew(TlsContext::Side::server, options));
}

Ptr<Transport> tlsConnect(String8 const& host, std::uint16_t port, Ptr<TlsContext> const& context) {
    if (!context || context->side() != TlsContext::Side::client)
        throwRangeException("a TLS connection needs a client context");
    String8 name = context->options().serverName.empty() ? host : context->options().serverName;
    return tlsTransportNew(tcpConnect(host, port), context, name);
}

Ptr<Transport> tlsConnect(String8 const& host, std::uint16_t port, TlsOptions const& options) {
    return tlsConnect(host, port, TlsContext::tlsContextNew(TlsContext::Side::client, options));
}

namespace {

// "tls:HOST:PORT", with the context of EndpointOptions::tls.
bool const tlsScheme = (transportSchemeIs("tls",
                                          {.parse = hostPortEndpoint,
                                           .connect =
                                               [](Endpoint const& e, EndpointOptions const& o) {
                                                   // e.host is the address to connect to and, unless
                                                   // the TLS settings name another, also what the
                                                   // certificate is checked against.
                                                   return tlsConnect(e.host, e.port, o.tls);
                                               },
                                           .listen =
                                               [](Endpoint const& e, EndpointOptions const& o) {
                                                   // Unlike the tcp scheme, this one does not consult
                                                   // o.tcpListen: tlsListenerNew sets its own listen
                                                   // options.
                                                   return tlsListenerNew(e.host, e.port, o.tls);
                                               }}),
                        true);

} // namespace

} // namespace Kel
