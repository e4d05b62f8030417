// Unix-domain stream sockets (Kel/Transport: unixListenerNew, unixConnect),
// the private directories they live in, and the "unix:PATH" scheme.
#include <Kel/Transport>

#include <Kel/Exception>
#include <Kel/Schemes>
#include <Kel/detail/Socket>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Kel {

namespace {

using detail::directoryOf;
using detail::FdGuard;
using detail::isShortage;
using detail::unixAddress;

// A listening socket bound to a path in a directory that belongs to this user alone. The
// constructor either leaves it listening or throws; as no destructor runs after a throw, the
// constructor removes the socket file itself on the failures that follow a successful bind.
class UnixListener : public Listener {
public:
    UnixListener(String8 const& path, UnixListenOptions const& options)
        : path_(path), options_(options) {
        // The directory is checked before anything is bound in it, so no socket file is left
        // behind when the directory is refused.
        privateDirectoryIs(directoryOf(path));
        sockaddr_un a = unixAddress(path);
        FdGuard fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
        if (fd.fd < 0) throwRangeException(format("cannot make a socket: %s", std::strerror(errno)));
        if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (errno != EADDRINUSE)
                throwRangeException(
                    format("cannot listen on %s: %s", path.c_str(), std::strerror(errno)));
            // After a crash the old file makes bind fail with EADDRINUSE. If nobody answers on it,
            // replaceStale removes it and bind is tried once more; if it is in use again by then,
            // another server was quicker and this one gives up.
            replaceStale(a);
            if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                throwRangeException(
                    format("cannot listen on %s: %s", path.c_str(), std::strerror(errno)));
        }
        // The directory keeps everyone else out already; the mode is the
        // second fence (and the one that lets others in with allowAnyUid).
        struct stat st{};
        // The mode is set before listen, so nobody can connect while the file still has the mode
        // that the umask gave it.
        if (::chmod(path.c_str(), options.allowAnyUid ? 0666 : 0600) != 0 ||
            ::stat(path.c_str(), &st) != 0) {
            // errno is saved because unlink may change it before the message is built.
            int e = errno;
            ::unlink(path.c_str());
            throwRangeException(format("cannot set the mode of %s: %s", path.c_str(), std::strerror(e)));
        }
        // Device and inode identify the file made here; close() compares them before it removes
        // anything at the path.
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        if (::listen(fd.fd, SOMAXCONN) != 0) {
            int e = errno;
            ::unlink(path.c_str());
            throwRangeException(format("cannot listen on %s: %s", path.c_str(), std::strerror(e)));
        }
        // The guard lets go of the descriptor only after the last step that can fail; from here on
        // close() is responsible for it.
        fd_ = fd.release();
    }
    ~UnixListener() override { close(); }

    int fd() const override { return fd_; }

    // Returns the next connection, or null when none is waiting, when the listener is closed or
    // when resources ran out. In the last case shortage_ holds the reason; it is cleared on entry,
    // so it describes the latest call only.
    Ptr<Transport> accept() override {
        shortage_ = String8();
        if (fd_ < 0) return nullptr;
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) {
                // A signal, or a peer that left while still in the queue, says nothing about the
                // next connection, so the loop simply tries again.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return nullptr;
                // A shortage is reported through shortage_ and not thrown, because it may pass and
                // the listening socket itself is still usable.
                if (isShortage(errno)) {
                    shortage_ = format("cannot accept on unix:%s: %s", path_.c_str(), std::strerror(errno));
                    return nullptr;
                }
                throwRangeException(format("cannot accept on %s: %s", path_.c_str(),
                                           std::strerror(errno)));
            }
            Ptr<Transport> t = socketTransportNew(c, "unix:" + path_);
            // The peer is checked after the transport exists, and a user who is not allowed still
            // gets one, marked with the reason for refusal. The caller thus receives such a
            // connection too and must not take a non-null result for an accepted user. A peer
            // whose user cannot be found out counts as not allowed.
            std::optional<uid_t> uid = t->peerUid();
            if (!uid || !allowed(*uid))
                t->refusalIs(uid ? format("user %u may not connect to %s", static_cast<unsigned>(*uid),
                                          path_.c_str())
                                 : format("the user of the peer on %s is unknown", path_.c_str()));
            return t;
        }
    }

    // May be called more than once: fd_ is -1 after the first call, and the destructor relies on
    // that.
    void close() override {
        if (fd_ < 0) return;
        ::close(fd_);
        fd_ = -1;
        // Only our own socket file: a later server may have replaced it.
        struct stat st{};
        if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
            ::unlink(path_.c_str());
    }

    String8 description() const override { return "unix:" + path_; }

private:
    // A peer may connect if everyone may, if it runs as this process's effective user, or if it is
    // listed. The own user needs no entry in allowedUids.
    bool allowed(uid_t uid) const {
        return options_.allowAnyUid || uid == ::geteuid() ||
               std::find(options_.allowedUids.begin(), options_.allowedUids.end(), uid) !=
                   options_.allowedUids.end();
    }

    // Something is at the path already: a socket nobody answers on is the
    // leftover of a dead server and goes; anything else stays.
    void replaceStale(sockaddr_un const& a) {
        struct stat st{};
        // The type is tested first, so an ordinary file or a symbolic link at the path is reported
        // and never removed.
        if (::lstat(path_.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
            throwRangeException(format("cannot listen on %s: it exists and is not a socket",
                                       path_.c_str()));
        // Connecting is the test for life, as the file alone looks the same for a live and a dead
        // server. The socket does not block, so a busy server cannot hold up the start of this
        // one.
        FdGuard probe{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
        if (probe.fd < 0) throwRangeException(format("cannot make a socket: %s", std::strerror(errno)));
        int rc;
        do {
            rc = ::connect(probe.fd, reinterpret_cast<sockaddr const*>(&a), sizeof a);
        } while (rc != 0 && errno == EINTR);
        // A full backlog (EAGAIN) is a live server too.
        if (rc == 0 || errno == EAGAIN)
            throwRangeException(format("a server is already listening on %s", path_.c_str()));
        // Only a refused connection shows that no one is listening. Other errors, such as missing
        // permission, prove nothing about the server, so the file stays.
        if (errno != ECONNREFUSED)
            throwRangeException(format("cannot listen on %s: %s", path_.c_str(), std::strerror(errno)));
        // ENOENT is accepted: someone else has removed the file already, which is the state wanted
        // here.
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
            throwRangeException(format("cannot remove the stale socket %s: %s", path_.c_str(),
                                       std::strerror(errno)));
    }

    String8 path_;
    UnixListenOptions options_;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

} // namespace

Ptr<Listener> unixListenerNew(String8 const& path, UnixListenOptions const& options) {
    return new UnixListener(path, options);
}

// Connects or throws; there is no state in between for the caller to wait on. A full backlog is
// reported as an error and not retried, so trying again is up to the caller.
Ptr<Transport> unixConnect(String8 const& path) {
    sockaddr_un a = unixAddress(path);
    FdGuard fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (fd.fd < 0) throwRangeException(format("cannot make a socket: %s", std::strerror(errno)));
    int rc;
    do {
        rc = ::connect(fd.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } while (rc != 0 && errno == EINTR);
    // A Unix connect completes at once or fails at once; EAGAIN is a full
    // backlog, which leaves the socket unconnected.
    if (rc != 0)
        throwRangeException(
            format("cannot connect to unix:%s: %s", path.c_str(), std::strerror(errno)));
    return socketTransportNew(fd.release(), "unix:" + path);
}

// Makes the directory, or checks that an existing one is a real directory, belongs to the
// effective user and is closed to others. Only the last level is made, so its parent must exist.
// Trying mkdir first leaves no gap between a test and the making.
void privateDirectoryIs(String8 const& path) {
    if (::mkdir(path.c_str(), 0700) == 0) {
        // The umask may have taken bits away; the owner needs all three.
        if (::chmod(path.c_str(), 0700) != 0)
            throwRangeException(
                format("cannot set the mode of %s: %s", path.c_str(), std::strerror(errno)));
        return;
    }
    if (errno != EEXIST)
        throwRangeException(
            format("cannot make the directory %s: %s", path.c_str(), std::strerror(errno)));
    struct stat st{};
    // lstat: a symbolic link planted in a shared directory is not followed.
    if (::lstat(path.c_str(), &st) != 0)
        throwRangeException(format("cannot examine %s: %s", path.c_str(), std::strerror(errno)));
    if (!S_ISDIR(st.st_mode))
        throwRangeException(format("%s is not a directory", path.c_str()));
    if (st.st_uid != ::geteuid())
        throwRangeException(format("the directory %s belongs to user %u, not to this user (%u)",
                                   path.c_str(), static_cast<unsigned>(st.st_uid),
                                   static_cast<unsigned>(::geteuid())));
    // Looks at the bits for group and others: 0750 & 077 is 050, so 0750 is refused, while 0700
    // gives 0 and passes. The message masks with 07777 to show the special bits as well, as in
    // 1777.
    if (st.st_mode & 077)
        throwRangeException(format("the directory %s has mode %04o; it must let no one else in "
                                   "(0700)",
                                   path.c_str(), static_cast<unsigned>(st.st_mode & 07777)));
}

// For the name "demo" and user 1000 this gives /run/user/1000/demo/socket if XDG_RUNTIME_DIR is
// /run/user/1000, and /tmp/demo-1000/socket if neither variable is set. The user id is added only
// in the second form, where users share the base directory. An empty variable counts as unset.
String8 defaultSocketPath(String8 const& name) {
    char const* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg) return String8(xdg) + "/" + name + "/socket";
    char const* tmp = std::getenv("TMPDIR");
    String8 base = tmp && *tmp ? String8(tmp) : String8("/tmp");
    return base + "/" + name + format("-%u", static_cast<unsigned>(::geteuid())) + "/socket";
}

namespace {

// Takes what follows the colon as the path, unchanged: "unix:/run/a" gives "/run/a". An empty path
// is refused here, where the message can still name the scheme.
Endpoint unixEndpoint(std::string_view rest, EndpointUse) {
    if (rest.empty()) throwRangeException("no socket path after 'unix:'");
    Endpoint e;
    e.path = String8(rest);
    return e;
}

// "unix:PATH".
bool const unixScheme = (transportSchemeIs("unix",
                                           {.parse = unixEndpoint,
                                            .connect =
                                                [](Endpoint const& e, EndpointOptions const&) {
                                                    return unixConnect(e.path);
                                                },
                                            .listen =
                                                [](Endpoint const& e, EndpointOptions const& o) {
                                                    // Only the listening side hands options on, as it is
                                                    // the one that decides which users may connect.
                                                    return unixListenerNew(e.path, o.unixListen);
                                                }}),
                         true);

} // namespace

} // namespace Kel
