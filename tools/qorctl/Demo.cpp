// qorctl demo: a live server in a child process (this same binary, serving
// the example model with simulated changes) on a private socket, watched
// for a few seconds, then stopped, with nothing left behind.
#include "Cli"
#include "Text"
#include "Watch"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Qorctl {

namespace {

constexpr char const* demoRate = "20";
constexpr std::chrono::milliseconds demoDuration{3000};
constexpr std::chrono::milliseconds demoSyncTimeout{5000};

// Where the demo's server listens: a socket in a directory of a name of its
// own that does not exist yet. The server makes the directory (private, as
// for every socket) and removes it with the socket when it stops, also
// when the demo is killed and the server stopped by that; this removes
// whatever is left when the demo ends.
class SocketPlace {
  public:
    SocketPlace() {
        char const* tmp = std::getenv("TMPDIR");
        parent_ = tmp && *tmp ? tmp : "/tmp";
        origin_ = tmp && *tmp ? "$TMPDIR" : "the default";
        // mkdtemp picks the name; the directory itself is the server's to make.
        std::string t = parent_ + "/qorctl-demo-XXXXXX";
        if (!::mkdtemp(t.data())) {
            error_ = errno;
            return;
        }
        ::rmdir(t.c_str());
        path_ = t;
    }
    ~SocketPlace() {
        if (path_.empty())
            return;
        ::unlink(socket().c_str());
        ::rmdir(path_.c_str());
    }
    SocketPlace(SocketPlace const&) = delete;
    SocketPlace& operator=(SocketPlace const&) = delete;
    bool ok() const { return !path_.empty(); }
    // Why there is none: the directory it was to be in, and the error.
    std::string failure() const {
        char const* name = ::strerrorname_np(error_);
        return "cannot make a directory for the demo's socket in " + quote(parent_) + " (" +
               origin_ + "): " + std::strerror(error_) +
               (name ? std::string(" (") + name + ")" : "");
    }
    std::string socket() const { return path_ + "/socket"; }

  private:
    std::string parent_;
    char const* origin_ = "";
    std::string path_;
    int error_ = 0;
};

// The server child: started with SIGINT, SIGTERM and SIGHUP blocked in this
// process (the watch takes them from a descriptor), unblocked in the child.
class Child {
  public:
    explicit Child(std::string const& socket) {
        pid_ = ::fork();
        if (pid_ != 0)
            return;
        // It must not outlive the demo, whatever ends the demo; and a ^C
        // on the terminal is the demo's to handle (it stops the server
        // itself, in order), so the server has a process group of its own.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        std::signal(SIGPIPE, SIG_DFL);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
        }
        char const* argv[] = {"qorctl",    "serve",   "--socket",      socket.c_str(),
                              "--example", "--simulate", demoRate, nullptr};
        ::execv("/proc/self/exe", const_cast<char* const*>(argv));
        std::fprintf(stderr, "qorctl: cannot start the demo server: %s\n",
                     std::strerror(errno));
        ::_exit(127);
    }
    ~Child() { stop(); }
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;

    bool started() const { return pid_ > 0; }

    // Why the child is gone; empty while it runs.
    std::string gone() {
        if (pid_ <= 0)
            return exited_;
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r != pid_)
            return {};
        pid_ = -1;
        if (WIFEXITED(status))
            exited_ = "the demo server stopped with exit status " +
                      std::to_string(WEXITSTATUS(status));
        else
            exited_ = "the demo server was killed by signal " + std::to_string(WTERMSIG(status));
        return exited_;
    }

    // SIGTERM (it removes its socket and stops), SIGKILL if it has not
    // stopped in two seconds; always reaped.
    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        int status = 0;
        while (true) {
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || (r < 0 && errno != EINTR))
                break;
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid_, SIGKILL);
                while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    std::string exited_;
};

// SIGINT, SIGTERM and SIGHUP held from before the fork to the end of the demo.
class BlockedSignals {
  public:
    BlockedSignals() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        ::sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~BlockedSignals() {
        // A signal that came after the watch ended ends the demo now, as
        // it would have without the block.
        ::sigprocmask(SIG_SETMASK, &old_, nullptr);
    }
    BlockedSignals(BlockedSignals const&) = delete;
    BlockedSignals& operator=(BlockedSignals const&) = delete;

  private:
    sigset_t old_{};
};

// A reader that goes away (qorctl demo | head) ends the demo through the
// failed write, cleanly, rather than by SIGPIPE, which would leave the
// socket's directory.
class IgnoredSigpipe {
  public:
    IgnoredSigpipe() { old_ = std::signal(SIGPIPE, SIG_IGN); }
    ~IgnoredSigpipe() { std::signal(SIGPIPE, old_); }
    IgnoredSigpipe(IgnoredSigpipe const&) = delete;
    IgnoredSigpipe& operator=(IgnoredSigpipe const&) = delete;

  private:
    void (*old_)(int);
};

} // namespace

int runDemo(Invocation const& inv) {
    IgnoredSigpipe sigpipe;
    BlockedSignals blocked;
    SocketPlace dir;
    if (!dir.ok()) {
        inv.err << "qorctl: " << dir.failure() << "\n";
        return exitFailure;
    }
    // Two lines, the socket's path cut at the front on a narrow terminal.
    std::string socket = escaped(dir.socket());
    std::string const label = "on the socket ";
    if (unsigned columns = terminalColumns(inv.out);
        columns > label.size() + 8 && label.size() + socket.size() > columns) {
        std::size_t from = socket.size() - (columns - label.size() - 3);
        while (from < socket.size() && (static_cast<unsigned char>(socket[from]) & 0xc0) == 0x80)
            ++from;
        socket = "..." + socket.substr(from);
    }
    inv.out << "Starting a server: qorctl serve --example --simulate " << demoRate << "\n"
            << label << socket << "\n";
    inv.out.flush();
    WatchSummary summary;
    int status;
    {
        Child child(dir.socket());
        if (!child.started()) {
            inv.err << "qorctl: cannot start the demo server: " << std::strerror(errno) << "\n";
            return exitFailure;
        }
        WatchSettings s;
        s.target = parseTarget(dir.socket(), "the demo");
        s.columns = terminalColumns(inv.out);
        s.duration = demoDuration;
        s.waitForServer = true;
        s.syncTimeout = demoSyncTimeout;
        s.failure = [&child] { return child.gone(); };
        status = watchSession(s, inv.out, inv.err, &summary);
        child.stop();
    }
    if (status != exitOk)
        return status;
    // After a ^C the terminal has echoed it where the next line begins.
    if (summary.interrupted && terminalColumns(inv.out))
        inv.out << "\n";
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f",
                  summary.seconds > 0 ? static_cast<double>(summary.changes) / summary.seconds
                                      : 0.0);
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f", summary.seconds);
    inv.out << "Summary: " << summary.entities << " entities; " << summary.records
            << " records, " << summary.bytes << " bytes received\n"
            << "         " << summary.changes << " changes in " << secs << " s: " << rate
            << " changes per second\n";
    inv.out << (summary.interrupted ? "Interrupted; the" : "The")
            << " server is stopped and its socket removed.\n";
    return exitOk;
}

} // namespace Qorctl
