// qorctl's DDS side (tools/qorctl/Bridge).
#include "Bridge"
#include "Model"
#include "Reflect"
#include "Remote"
#include "Text"
#include "Watch"

#include <Kel/Activity>
#include <Kel/Entity>
#include <Kel/Mount>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#if HWQOR_HAVE_DDS
#include <dds/Publisher>
#include <dds/Subscriber>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace Qorctl {

#if !HWQOR_HAVE_DDS

namespace {
// Shared by the two ways this build refuses: ddsServeUsageError returns it as a usage error, and
// runBridge prints it and fails. The other command stubs go through runBridge, so they report it
// too.
constexpr char const* noDds =
    "this qorctl was built without the DDS bridge (Cyclone DDS was not found)";
}
// Empty but complete, so that ddsServingDel can delete it here just as in the build with DDS.
// ddsServingNew below makes none.
class DdsServing {};
void ddsServingDel(DdsServing* s) { delete s; }
// nullopt means there is nothing to object to. A serve without --dds must pass here, since it
// needs no DDS at all.
std::optional<std::string> ddsServeUsageError(Invocation const& inv) {
    if (inv.has("--dds"))
        return std::string(noDds);
    return std::nullopt;
}
DdsServingPtr ddsServingNew(Invocation const&) { return nullptr; }
void ddsServingAnnounce(DdsServing const&, std::ostream&) {}
int runBridge(Invocation const& inv) {
    inv.err << "qorctl: bridge: " << noDds << "\n";
    return exitFailure;
}
int runWatchDds(Invocation const& inv) { return runBridge(inv); }
// The function passed in is not run: there is no mirrored model that it could work on.
int withDdsModel(Invocation const& inv, std::function<int()> const&) { return runBridge(inv); }
int runSetDds(Invocation const& inv) { return runBridge(inv); }

#else

namespace D = Hardware::Qor::Dds;
using Clock = std::chrono::steady_clock;

namespace {

// How long the one-shot commands wait for a whole model.

// What the DDS options say.
struct DdsSettings {
    D::Config config;
    std::string model;
    // As ddsSettingsOf fills it, model is empty when this is set, because --all-models and
    // --dds-model exclude each other.
    bool allModels = false;
    std::string partition = "qor";
    bool allowWrites = false;
    // Goes to the publisher alone; subscriberOptionsOf leaves it out.
    std::chrono::milliseconds forgetAfter{60000};
    // Goes to the publisher and to the subscriber alike, from the one option --dds-deadline.
    std::chrono::milliseconds deadline{0};

    // "dds:domain=0 model=h0 partition=qor"
    std::string text() const {
        // With domain 3, allModels and the default partition this gives "dds:domain=3 model=*
        // partition=qor". The text is for messages and announcements; nothing here parses it back.
        return "dds:domain=" + std::to_string(config.domain) +
               " model=" + (allModels ? "*" : model) + " partition=" + partition;
    }
};

// Reads a decimal number from 0 to max, or throws UsageFailure naming the option.
unsigned long numberOf(std::string_view option, std::string_view text, unsigned long max) {
    // Nine digits at most, so that std::stoul cannot overflow. Text that is empty, signed, too
    // long or not all digits becomes max + 1 and fails the same range test as a number that is too
    // big: with max 230, "231", "-1" and "" all end in the one message.
    bool digits = !text.empty() && text.size() <= 9 &&
                  text.find_first_not_of("0123456789") == std::string_view::npos;
    unsigned long n = digits ? std::stoul(std::string(text)) : max + 1;
    if (n > max)
        throw UsageFailure(std::string(option) + " " + quote(text) + ": a number from 0 to " +
                           std::to_string(max));
    return n;
}

// Whether host is a numeric loopback address (a name is no promise).
bool isLoopbackAddress(std::string const& host) {
    in_addr a4{};
    in6_addr a6{};
    if (::inet_pton(AF_INET, host.c_str(), &a4) == 1)
        return (ntohl(a4.s_addr) >> 24) == 127;
    return ::inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

// Reads the DDS block of inv; a wrong one throws UsageFailure. Without DDS
// Security, DDS stays on loopback unless --dds-insecure says otherwise (the
// rule serve --listen has for TCP).
DdsSettings ddsSettingsOf(Invocation const& inv) {
    // The steps depend on each other: announceEvery is worked out from the lease, and the loopback
    // rule near the end needs the interface, the peers and the security options already read.
    DdsSettings s;
    if (auto v = inv.value("--dds-domain"))
        s.config.domain = static_cast<std::uint32_t>(numberOf("--dds-domain", *v, 230));
    s.model = std::string(inv.value("--dds-model").value_or(""));
    s.allModels = inv.has("--all-models");
    if (s.allModels && inv.has("--dds-model"))
        throw UsageFailure("--all-models and --dds-model exclude each other");
    // An empty --dds-model counts as none given, so it too falls back to the host's model name.
    // runBridge replaces that default with the name from --from-dds afterwards.
    if (s.model.empty() && !s.allModels)
        s.model = D::hostModelName();
    if (auto v = inv.value("--dds-partition")) {
        if (v->empty())
            throw UsageFailure("--dds-partition needs a name");
        s.partition = std::string(*v);
    }
    // Values under 100 are raised to 100 ms rather than refused, so --dds-lease 0 gives a lease of
    // 100 ms.
    if (auto v = inv.value("--dds-lease"))
        s.config.lease =
            std::chrono::milliseconds(std::max(100ul, numberOf("--dds-lease", *v, 3600000)));
    // A third of the lease, but at most a second, so that at least three announcements fit in one
    // lease: a lease of 100 ms announces every 33 ms, one of 6000 ms every 1000 ms. waitLive and
    // runWatchDds measure their settling time in this unit.
    s.config.announceEvery = std::min(std::chrono::milliseconds(1000), s.config.lease / 3);
    if (auto v = inv.value("--dds-forget-after"))
        s.forgetAfter = std::chrono::milliseconds(numberOf("--dds-forget-after", *v, 86400000));
    if (auto v = inv.value("--dds-deadline"))
        s.deadline = std::chrono::milliseconds(numberOf("--dds-deadline", *v, 86400000));
    s.config.interface = std::string(inv.value("--dds-interface").value_or(""));
    // --dds-peer may be repeated, so the whole option list is walked instead of asking for a
    // single value.
    for (auto const& [name, value] : inv.options) {
        if (name != "--dds-peer")
            continue;
        if (value.empty())
            throw UsageFailure("--dds-peer needs a host");
        s.config.peers.emplace_back(value);
    }
    // Naming a peer turns multicast off.
    if (!s.config.peers.empty())
        s.config.multicast = false;

    std::optional<Kel::TlsOptions> tls = tlsOptionsOf(inv);
    char const* docs[] = {"--dds-governance", "--dds-permissions", "--dds-permissions-ca"};
    // DDS Security is all or nothing. After the two checks below, either tls is set and all three
    // documents are given, or neither tls nor any document is there. The dereferences in the block
    // that fills config.security rely on that.
    unsigned given = 0;
    for (char const* d : docs)
        given += inv.has(d) ? 1 : 0;
    if (given && (given != 3 || !tls))
        throw UsageFailure("DDS Security needs --tls-cert, --tls-key, --tls-ca, --dds-governance, "
                           "--dds-permissions and --dds-permissions-ca together");
    if (tls && given != 3)
        throw UsageFailure(
            "--tls-cert, --tls-key and --tls-ca are DDS Security's identity here; they need "
            "--dds-governance, --dds-permissions and --dds-permissions-ca");
    if (tls) {
        s.config.security.certificate = tls->certificateFile.str();
        s.config.security.privateKey = tls->keyFile.str();
        s.config.security.identityCa = tls->caFile.str();
        s.config.security.governance = std::string(*inv.value("--dds-governance"));
        s.config.security.permissions = std::string(*inv.value("--dds-permissions"));
        s.config.security.permissionsCa = std::string(*inv.value("--dds-permissions-ca"));
    }
    // One peer that is not a numeric loopback address is enough to count as beyond, even when the
    // interface itself is loopback.
    bool beyond = !s.config.isLoopback();
    for (auto const& p : s.config.peers)
        beyond = beyond || !isLoopbackAddress(p);
    if (beyond && !tls && !inv.has("--dds-insecure"))
        throw UsageFailure(
            "DDS beyond loopback (--dds-interface, --dds-peer) needs DDS Security "
            "(--tls-cert, --tls-key, --tls-ca and the --dds-governance, --dds-permissions, "
            "--dds-permissions-ca documents), or --dds-insecure for a network that is private "
            "anyway");
    // Takes effect on the publishing side only, through publisherOptionsOf; the commands that read
    // do not pass it on.
    s.allowWrites = inv.has("--allow-write");
    return s;
}

// allModels has no counterpart here, since a publisher stands for one model. ddsServeUsageError
// and runBridge turn --all-models down before they get this far.
D::Publisher::Options publisherOptionsOf(DdsSettings const& s) {
    D::Publisher::Options o;
    o.model = s.model;
    o.partition = s.partition;
    o.allowWrites = s.allowWrites;
    o.forgetAfter = s.forgetAfter;
    o.deadline = s.deadline;
    return o;
}

// Leaves out allowWrites and forgetAfter, which concern the publisher.
D::Subscriber::Options subscriberOptionsOf(DdsSettings const& s) {
    D::Subscriber::Options o;
    o.model = s.model;
    o.allModels = s.allModels;
    o.partition = s.partition;
    o.deadline = s.deadline;
    return o;
}

// Turns a failure to join into a CommandFailure that names the domain, model and partition tried.
// Publishers and subscribers are built on a reference to the participant, so an owner has to
// declare it before them to have it destroyed after them.
std::unique_ptr<D::Participant> participantOf(DdsSettings const& s) {
    try {
        return std::make_unique<D::Participant>(s.config);
    } catch (std::exception const& e) {
        throw CommandFailure("cannot join " + s.text() + ": " + quoteMessage(e.what()));
    }
}

// SIGINT and SIGTERM as a descriptor of the loop.
class StopOnSignal {
  public:
    // The signals have to be blocked before they can be read from a signalfd; unblocked, their
    // default action would end the process before any clean-up. The old mask is kept for the
    // destructor.
    explicit StopOnSignal(Kel::ActivityConfig* loop) : loop_(loop) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &set, &old_);
        fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
        if (fd_ >= 0)
            loop_->fdReactorIs(fd_, POLLIN, [this](int fd, short) {
                signalfd_siginfo si;
                // The descriptor is non-blocking, so this drains all pending signals and ends at
                // the first read that brings no full record. Left unread, they would keep the
                // descriptor readable and wake the loop again.
                while (::read(fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
                    stopped = true;
            });
    }
    ~StopOnSignal() {
        if (fd_ >= 0) {
            // Taken off the loop before the close, so that the loop does not poll a closed or
            // reused descriptor number. The reactor captures this, which is why the object cannot
            // be copied and must not outlive the loop.
            loop_->fdReactorDel(fd_);
            ::close(fd_);
        }
        ::sigprocmask(SIG_SETMASK, &old_, nullptr);
    }
    StopOnSignal(StopOnSignal const&) = delete;
    StopOnSignal& operator=(StopOnSignal const&) = delete;
    // Set from within a loop round; the command loops test it between rounds, so a round in
    // progress finishes first.
    bool stopped = false;

  private:
    Kel::ActivityConfig* loop_;
    int fd_ = -1;
    sigset_t old_{};
};

// Serves the replicas of one DDS model over the attribute log, on a Unix
// socket, while the model is live: when it is not (its writer is lost), the
// clients are told why in an error record, their connections close and the
// socket goes until the model is back, so that a log mirror goes stale and
// reconnects as it would with a source of its own.
class ModelSocket {
  public:
    ModelSocket(Target target, Kel::Ptr<Kel::Dir> replicas, Kel::ActivityConfig* loop)
        : target_(std::move(target)), replicas_(std::move(replicas)), loop_(loop) {
        // The socket is there from the start, so that a client's first
        // connect waits in its backlog until the model is whole (rather
        // than failing and trying again after a back-off).
        listen();
    }
    // An empty reason sends no error record: the connections just close and the socket file goes.
    ~ModelSocket() { stop(""); }
    ModelSocket(ModelSocket const&) = delete;
    ModelSocket& operator=(ModelSocket const&) = delete;

    Target const& target() const { return target_; }
    // Opens or closes the socket as the model's state says.
    void follow(D::Subscriber::State st, std::string const& reason) {
        // server_ doubles as the record of what was last done, so a repeated state changes
        // nothing. Before the model is first live there is no server to stop, and clients already
        // waiting in the backlog are left there.
        if (st == D::Subscriber::State::live && !server_)
            start();
        else if (st != D::Subscriber::State::live && server_)
            stop(reason.empty() ? "dds: the model is not whole" : reason);
    }

  private:
    void listen() {
        listener_ = Kel::endpointListen(target_.endpoint);
    }
    void start() {
        // The first start uses the listener made by the constructor; after a stop the listener is
        // gone and the socket has to be opened anew.
        if (!listener_)
            listen();
        Kel::Connection::Options co = serverConnectionOptions("qorctl bridge");
        // watch --dds mirrors the bridge in its own process: this side's
        // entity ids are a space of their own.
        co.idSpace = 0x6464730000000000ull | static_cast<std::uint64_t>(::getpid());
        // The callback captures its own reference to the directory instead of this, so it does not
        // depend on the ModelSocket's members.
        Kel::Ptr<Kel::Dir> dir = replicas_;
        server_ = Kel::MountServer::serverNew(
            listener_,
            [dir](Kel::Connection&) {
                // A new mount for each connection, filled with the entities the directory holds at
                // that moment. This is why start waits until the model is live: a client served
                // earlier could get a partial set.
                Kel::Ptr<Kel::Mount> m = Kel::Mount::mountNew(nullptr);
                for (auto it = dir->entries().begin(); it; ++it)
                    m->entityIs(Kel::Ptr<Kel::Entity>(it->entity()));
                return m;
            },
            co, loop_);
    }
    // The clients hear why (an error record of no entity, the last record
    // before the end), their connections close, and the socket goes until
    // the model is live again.
    void stop(std::string const& reason) {
        if (server_) {
            for (auto const& m : server_->mountList()) {
                // A mount can be without a connection, which leaves nobody to tell. For the others
                // the order counts: the error record is queued and flushed before the close, or
                // the client would see the end without its cause.
                if (auto const& c = m->connection()) {
                    if (!reason.empty()) {
                        c->errorIs(Kel::EntityId(), 0, Kel::String8(reason));
                        c->flush();
                    }
                    c->close(Kel::String8(reason));
                }
            }
            server_->close();
        }
        // Separate from the server, as the constructor opens a listener before any server exists.
        // Closing a Unix socket leaves its path in the file system, so the path is unlinked too;
        // otherwise it would be in the way when the socket is opened again.
        if (listener_) {
            listener_->close();
            ::unlink(target_.endpoint.path.c_str());
        }
        // Both are cleared so that follow sees that nothing is being served and start knows to
        // listen again.
        server_ = nullptr;
        listener_ = nullptr;
    }

    Target target_;
    Kel::Ptr<Kel::Dir> replicas_;
    Kel::ActivityConfig* loop_;
    Kel::Ptr<Kel::Listener> listener_;
    Kel::Ptr<Kel::MountServer> server_;
};

// Mirrors DDS models and re-serves them over the attribute log: one model
// on the given socket, or (allModels) every model of the domain, each on a
// socket of its own in a directory, made as the model is first seen.
class LogBridge {
  public:
    // One model (s.model) on a Unix socket (target).
    LogBridge(DdsSettings const& s, Target const& target, Kel::ActivityConfig* loop)
        : loop_(loop), participant_(participantOf(s)),
          subscriber_(*participant_, replicas_, subscriberOptionsOf(s), loop) {
        // The socket is made at once, before anything of the model has come, so sockets_ has
        // exactly one entry here. The state callback relies on that when it takes begin().
        sockets_.emplace(s.model, std::make_unique<ModelSocket>(target, replicas_, loop));
        subscriber_.onState = [this](D::Subscriber::State st) {
            sockets_.begin()->second->follow(st, subscriber_.reason());
        };
    }
    // Every model (s.allModels), each on a socket in dir.
    LogBridge(DdsSettings const& s, Kel::ActivityConfig* loop, std::string dir)
        : loop_(loop), dir_(std::move(dir)), participant_(participantOf(s)),
          subscriber_(*participant_, replicas_, subscriberOptionsOf(s), loop) {
        subscriber_.onModelState = [this](D::Subscriber::Model const& m) {
            auto it = sockets_.find(m.name);
            if (it == sockets_.end()) {
                // Sockets are numbered by the order in which models are seen, so a model's name
                // does not have to be fit for a file name: the third model gets dir/m2. Entries
                // are not erased while the bridge lives, so a number is not given out twice.
                Target const at =
                    unixTarget(dir_ + "/m" + std::to_string(sockets_.size()), "dds");
                it = sockets_.emplace(m.name, std::make_unique<ModelSocket>(at, m.dir, loop_))
                         .first;
                // Queued once, at first sight. A model that goes away and returns keeps its entry
                // and its path, and is not reported as new again.
                fresh_.push_back(m.name);
            }
            it->second->follow(m.state, m.reason);
        };
    }
    ~LogBridge() {
        // Members are destroyed in reverse order, so sockets_ goes before subscriber_. A state
        // change reported in between would make the callbacks touch a destroyed map.
        subscriber_.onState = nullptr;
        subscriber_.onModelState = nullptr;
    }
    LogBridge(LogBridge const&) = delete;
    LogBridge& operator=(LogBridge const&) = delete;

    // The models first seen since the last call, with their sockets.
    std::vector<std::pair<std::string, Target>> freshModels() {
        // Handing out the list empties it, so each model is returned once. The lookup with at()
        // holds because a name enters fresh_ only after its socket is in sockets_.
        std::vector<std::pair<std::string, Target>> r;
        for (std::string const& m : fresh_)
            r.emplace_back(m, sockets_.at(m)->target());
        fresh_.clear();
        return r;
    }

  private:
    Kel::ActivityConfig* loop_;
    std::string dir_;
    // participant_ and replicas_ must stay declared ahead of subscriber_: it is constructed from
    // both, and it has to be destroyed first.
    std::unique_ptr<D::Participant> participant_;
    Kel::Ptr<Kel::Dir> replicas_ = Kel::Dir::dirNew("dds");
    D::Subscriber subscriber_;
    // Keyed by model name. An entry stays when its model is lost; only the socket inside it closes
    // and opens again.
    std::map<std::string, std::unique_ptr<ModelSocket>> sockets_;
    std::vector<std::string> fresh_;
};

// A private directory (0700) for a socket of this process; removed with it.
class PrivateDir {
  public:
    PrivateDir() {
        // An empty TMPDIR counts as unset. mkdtemp writes the final name over the X's in t itself,
        // so path_ is assigned only after it has succeeded.
        char const* tmp = std::getenv("TMPDIR");
        std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/qorctl-dds-XXXXXX";
        if (!::mkdtemp(t.data()))
            throw CommandFailure(std::string("cannot make a private directory: ") +
                                 std::strerror(errno));
        path_ = t;
    }
    // rmdir removes an empty directory only. The numbered sockets of an all-models bridge are
    // unlinked by their ModelSockets, so a LogBridge using this directory has to be destroyed
    // first.
    ~PrivateDir() {
        ::unlink(socket().c_str());
        ::rmdir(path_.c_str());
    }
    PrivateDir(PrivateDir const&) = delete;
    PrivateDir& operator=(PrivateDir const&) = delete;
    std::string const& path() const { return path_; }
    std::string socket() const { return path_ + "/socket"; }

  private:
    std::string path_;
};

// The root directory's entries now, to take out again what a mirror put in.
std::vector<Kel::Name> rootNames() {
    // Copies the names instead of holding the entries, so the list stays as it was while the
    // directory changes.
    std::vector<Kel::Name> n;
    for (auto it = Kel::Dir::root()->entries().begin(); it; ++it)
        n.push_back(it->entity()->name());
    return n;
}

// A mirror of DDS models in the root directory for one command, and the
// entities it put there taken out again.
class RootMirror {
  public:
    // before_ must be taken ahead of subscriber_, which fills the root directory; otherwise
    // mirrored entities would pass for ones that were there already and be left behind.
    explicit RootMirror(DdsSettings const& s)
        : settings_(s), before_(rootNames()), participant_(participantOf(s)),
          subscriber_(*participant_, Kel::Ptr<Kel::Dir>(Kel::Dir::root()), subscriberOptionsOf(s)) {
    }
    ~RootMirror() {
        std::vector<Kel::Name> added;
        // Whatever is in the root now and was not there before counts as the mirror's. Code that
        // runs while a RootMirror exists should therefore not add root entities that are meant to
        // outlive it.
        for (Kel::Name const& n : rootNames())
            if (std::find(before_.begin(), before_.end(), n) == before_.end())
                added.push_back(n);
        ModelHandle gone(std::move(added));
    }

    // Waits until the model is whole (every model: until those seen in a
    // few announcements are). Throws CommandFailure on time-out.
    void waitLive() {
        Kel::ActivityConfig* loop = Kel::ActivityConfig::current();
        auto const start = Clock::now();
        auto const limit = clientTimeout();
        // One named model can be taken as soon as it is live. With all models, live speaks only
        // for those seen so far, so three announcement intervals must pass as well: at an interval
        // of 1000 ms that makes at least 3 s, even if the first model is whole at once.
        auto const settle =
            settings_.allModels ? 3 * settings_.config.announceEvery : std::chrono::milliseconds(0);
        while (Clock::now() - start < limit) {
            // The loop has to be run here, since the commands that use this have no other loop
            // running while they wait. Short rounds keep the check of the time limit close.
            loop->runOnce(20);
            if (subscriber_.state() == D::Subscriber::State::live && Clock::now() - start >= settle)
                return;
        }
        // Tells apart a model of which nothing was seen, which hints at a wrong name, domain or
        // partition, from one that was seen but did not become whole; the latter gives its state
        // and, if there is one, the reason.
        std::string why =
            subscriber_.state() == D::Subscriber::State::idle
                ? "nothing of it came"
                : std::string(D::stateName(subscriber_.state())) +
                      (subscriber_.reason().empty() ? "" : ": " + subscriber_.reason());
        throw CommandFailure("timed out after " + std::to_string(limit.count()) +
                             " ms waiting for the model " +
                             quote(settings_.allModels ? "*" : settings_.model) + " on " +
                             settings_.text() + " (" + why + ")");
    }
    D::Subscriber& subscriber() { return subscriber_; }

  private:
    DdsSettings settings_;
    std::vector<Kel::Name> before_;
    std::unique_ptr<D::Participant> participant_;
    D::Subscriber subscriber_;
};

// Runs f, reporting failures as the model commands do.
int reported(Invocation const& inv, std::function<int()> const& f) {
    // The specific failures are caught ahead of std::exception, so that each keeps its own form: a
    // usage error also gets the command's usage handling and its exit code, the others end in
    // exitFailure.
    try {
        return f();
    } catch (UsageFailure const& e) {
        return usageError(inv.err, e.what(), findCommand(inv.command));
    } catch (CommandFailure const& e) {
        // Printed as it stands, because the places that throw CommandFailure quote foreign text
        // themselves. Other exceptions come from elsewhere and are quoted here.
        inv.err << "qorctl: " << e.what() << "\n";
    } catch (std::exception const& e) {
        inv.err << "qorctl: " << quotedMessageOf(e) << "\n";
    }
    return exitFailure;
}

} // namespace

// --- serve --dds ---------------------------------------------------------------------

class DdsServing {
  public:
    explicit DdsServing(DdsSettings const& s)
        : settings_(s), participant_(participantOf(s)),
          publisher_(*participant_, publisherOptionsOf(s)) {
        // Publishes what the root directory holds now, so the model must be in place before a
        // DdsServing is made.
        publisher_.entitiesOf(*Kel::Dir::root());
    }
    DdsSettings settings_;
    std::unique_ptr<D::Participant> participant_;
    D::Publisher publisher_;
};

// Must be defined in this file, the one place where DdsServing is a complete type.
void ddsServingDel(DdsServing* s) { delete s; }

std::optional<std::string> ddsServeUsageError(Invocation const& inv) {
    if (!inv.has("--dds"))
        return std::nullopt;
    try {
        // The settings are read just to find out whether they are valid, without joining the
        // domain. ddsServingNew reads them again for use.
        DdsSettings s = ddsSettingsOf(inv);
        if (s.allModels)
            return std::string("--all-models is for the commands that read");
    } catch (UsageFailure const& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// A null result means that serve runs without DDS.
DdsServingPtr ddsServingNew(Invocation const& inv) {
    if (!inv.has("--dds"))
        return nullptr;
    return DdsServingPtr(new DdsServing(ddsSettingsOf(inv)));
}

void ddsServingAnnounce(DdsServing const& s, std::ostream& out) {
    // std::endl flushes, so that whoever waits for this line through a pipe sees it straight away.
    out << "publishing " << s.settings_.text() << std::endl;
}

// --- bridge certs ----------------------------------------------------------------------

namespace {

// The same 0 to 230 that --dds-domain accepts. Governance and grants both use it; a domain allowed
// by the option but left out here would have no rule and no grant.
constexpr char const* domainsXml =
    "<domains><id_range><min>0</min><max>230</max></id_range></domains>";

// Every participant authenticated; discovery, liveliness and every topic's
// metadata and data encrypted; reads and writes checked against the
// permissions.
std::string governanceXml() {
    // The one topic rule matches every topic, so a new topic needs no change here. Since read and
    // write access control is on, it still needs its place in the grants below.
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<dds xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                       "xsi:noNamespaceSchemaLocation=\"omg_shared_ca_governance.xsd\">\n"
                       "  <domain_access_rules>\n    <domain_rule>\n      ") +
           domainsXml +
           "\n      "
           "<allow_unauthenticated_participants>false</allow_unauthenticated_participants>\n"
           "      <enable_join_access_control>true</enable_join_access_control>\n"
           "      <discovery_protection_kind>ENCRYPT</discovery_protection_kind>\n"
           "      <liveliness_protection_kind>ENCRYPT</liveliness_protection_kind>\n"
           "      <rtps_protection_kind>NONE</rtps_protection_kind>\n"
           "      <topic_access_rules>\n        <topic_rule>\n"
           "          <topic_expression>*</topic_expression>\n"
           "          <enable_discovery_protection>true</enable_discovery_protection>\n"
           "          <enable_liveliness_protection>true</enable_liveliness_protection>\n"
           "          <enable_read_access_control>true</enable_read_access_control>\n"
           "          <enable_write_access_control>true</enable_write_access_control>\n"
           "          <metadata_protection_kind>ENCRYPT</metadata_protection_kind>\n"
           "          <data_protection_kind>ENCRYPT</data_protection_kind>\n"
           "        </topic_rule>\n      </topic_access_rules>\n    </domain_rule>\n"
           "  </domain_access_rules>\n</dds>\n";
}

// One grant per identity: what it may publish (every identity may read).
std::string grantXml(std::string const& name, std::string const& subject,
                     std::vector<char const*> const& publishes) {
    // Name and subject are escaped because the subject comes from the command line and may hold
    // characters that mean something in XML. The topic names come from D::topicName and go in as
    // they are.
    std::string g =
        "    <grant name=\"" + D::xmlEscaped(name) + "\">\n      <subject_name>" +
        D::xmlEscaped(subject) +
        "</subject_name>\n      <validity><not_before>2000-01-01T00:00:00</not_before>"
        "<not_after>2100-01-01T00:00:00</not_after></validity>\n      <allow_rule>\n        " +
        domainsXml + "\n";
    // Without topics the publish element is left out altogether, and the grant's default DENY then
    // refuses any publishing.
    if (!publishes.empty()) {
        g += "        <publish><topics>";
        for (char const* t : publishes)
            g += std::string("<topic>") + t + "</topic>";
        g += "</topics><partitions><partition>*</partition></partitions></publish>\n";
    }
    // Reading is granted by the prefix Qor_, so a topic named otherwise would be refused to every
    // identity, the writers' own included.
    g += "        "
         "<subscribe><topics><topic>Qor_*</topic></topics><partitions><partition>*</partition>"
         "</partitions></subscribe>\n      </allow_rule>\n      <default>DENY</default>\n    "
         "</grant>\n";
    return g;
}

std::string permissionsXml(Invocation const& inv) {
    std::string p =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<dds xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xsi:noNamespaceSchemaLocation=\"omg_shared_ca_permissions.xsd\">\n  <permissions>\n";
    // A writer publishes the model and the answers to write requests, while an operator publishes
    // just the requests. Neither may do the other's part unless a grant says so.
    std::vector<char const*> const writer = {
        D::topicName(D::Topic::qorConfig), D::topicName(D::Topic::qorStatus),
        D::topicName(D::Topic::entity), D::topicName(D::Topic::dirEntry),
        D::topicName(D::Topic::writeResult)};
    std::vector<char const*> const operatorTopics = {D::topicName(D::Topic::writeRequest)};
    unsigned n = 0, subjects = 0;
    for (auto const& [name, value] : inv.options) {
        // Null marks an option that is no identity and is skipped. A reader is different: it
        // points to an empty list and still gets a grant.
        std::vector<char const*> const* publishes = nullptr;
        static std::vector<char const*> const none;
        if (name == "--writer")
            publishes = &writer;
        else if (name == "--operator")
            publishes = &operatorTopics;
        else if (name == "--reader")
            publishes = &none;
        else
            continue;
        if (value.empty())
            throw UsageFailure(std::string(name) + " needs a certificate's subject, e.g. CN=h0");
        ++subjects;
        // The number runs on across the roles, which keeps grant names distinct: --writer CN=h0
        // --operator CN=op gives writer1 and operator2, with substr(2) dropping the dashes.
        p += grantXml(std::string(name.substr(2)) + std::to_string(++n), std::string(value),
                      *publishes);
    }
    if (!subjects)
        throw UsageFailure(
            "bridge certs needs the identities: --writer, --operator or --reader SUBJECT");
    return p + "  </permissions>\n</dds>\n";
}

std::string opensslError() {
    // Takes the oldest error off OpenSSL's queue. With an empty queue the buffer keeps its preset
    // "unknown error".
    unsigned long e = ERR_get_error();
    char buf[256] = "unknown error";
    if (e)
        ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// text signed by the CA, as S/MIME (what `openssl smime -sign -text` writes).
std::string signedDocument(std::string const& text, X509* cert, EVP_PKEY* key) {
    // The memory BIO reads text in place without copying it, so text must stay unchanged until the
    // BIO is freed.
    BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    // Detached keeps the content out of the PKCS7 structure, and PKCS7_TEXT puts a text/plain
    // header before it. Signing and writing must use the same flags, or the signature would cover
    // other bytes than those written.
    int const flags = PKCS7_DETACHED | PKCS7_TEXT;
    PKCS7* p7 = PKCS7_sign(cert, key, nullptr, in, flags);
    BIO_free(in);
    if (!p7)
        throw CommandFailure("cannot sign: " + opensslError());
    // Signing has read the first input BIO to its end, and a detached signature does not hold the
    // content, so the writer gets a fresh BIO over the same text.
    BIO* out = BIO_new(BIO_s_mem());
    in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    bool ok = SMIME_write_PKCS7(out, p7, in, flags) == 1;
    BIO_free(in);
    PKCS7_free(p7);
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    // data points into memory that belongs to out, so the copy has to be made before out is freed.
    std::string r = ok && n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
    BIO_free(out);
    if (!ok)
        throw CommandFailure("cannot write the signed document: " + opensslError());
    return r;
}

void writeFile(std::string const& path, std::string const& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw CommandFailure("cannot write " + quote(path) + ": " + std::strerror(errno));
    // A short write counts as a failure, not just an error return.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close comes first in the expression so that it runs even after a failed write. Its own
    // result counts too, since some write errors are reported only then.
    ok = ::close(fd) == 0 && ok;
    if (!ok)
        throw CommandFailure("cannot write " + quote(path) + ": " + std::strerror(errno));
}

int runBridgeCerts(Invocation const& inv) {
    std::string const caCert(inv.value("--ca-cert").value_or("")),
        caKey(inv.value("--ca-key").value_or(""));
    std::string const out(inv.value("--out").value_or(""));
    if (caCert.empty() || caKey.empty() || out.empty())
        throw UsageFailure("bridge certs needs --ca-cert, --ca-key and --out");
    // Built before the CA files are opened, so that a missing or empty identity is reported as a
    // usage error without the private key being read.
    std::string const permissions = permissionsXml(inv);
    std::FILE* cf = std::fopen(caCert.c_str(), "r");
    X509* cert = cf ? PEM_read_X509(cf, nullptr, nullptr, nullptr) : nullptr;
    if (cf)
        std::fclose(cf);
    std::FILE* kf = std::fopen(caKey.c_str(), "r");
    EVP_PKEY* key = kf ? PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr) : nullptr;
    if (kf)
        std::fclose(kf);
    // Frees both on every way out, including the throws just below. Either pointer may be null at
    // that point, which both OpenSSL free functions accept.
    struct Free {
        X509* c;
        EVP_PKEY* k;
        ~Free() {
            X509_free(c);
            EVP_PKEY_free(k);
        }
    } owned{cert, key};
    if (!cert)
        throw CommandFailure("cannot read the certificate " + quote(caCert));
    if (!key)
        throw CommandFailure("cannot read the private key " + quote(caKey));
    writeFile(out + "/governance.p7s", signedDocument(governanceXml(), cert, key));
    writeFile(out + "/permissions.p7s", signedDocument(permissions, cert, key));
    inv.out << "wrote " << out << "/governance.p7s and " << out << "/permissions.p7s\n";
    return exitOk;
}

} // namespace

// --- bridge -----------------------------------------------------------------------------

int runBridge(Invocation const& inv) {
    return reported(inv, [&] {
        if (!inv.arguments.empty()) {
            if (inv.arguments[0] != "certs")
                throw UsageFailure("unexpected argument " + quote(inv.arguments[0]) +
                                   " (bridge takes 'certs')");
            return runBridgeCerts(inv);
        }
        bool const fromDds = inv.has("--from-dds");
        // Equal means both or neither: exactly one of --from-dds and --connect has to be given.
        if (fromDds == inv.has("--connect"))
            throw UsageFailure(
                "bridge takes --connect TARGET --dds, or --from-dds MODEL --socket PATH");
        Kel::ActivityConfig* loop = Kel::ActivityConfig::current();
        // A peer that closes its socket then shows up as a write error on that connection instead
        // of ending the whole process.
        std::signal(SIGPIPE, SIG_IGN);
        if (fromDds) {
            if (inv.has("--dds-model") || inv.has("--all-models"))
                throw UsageFailure(
                    "--from-dds names the model; --dds-model and --all-models have no place here");
            std::string socket(inv.value("--socket").value_or(""));
            if (socket.empty())
                throw UsageFailure("--from-dds needs --socket PATH");
            DdsSettings s = ddsSettingsOf(inv);
            // ddsSettingsOf has filled in the host's model name, as --dds-model is refused above;
            // the name given with --from-dds takes its place.
            s.model = std::string(*inv.value("--from-dds"));
            if (s.model.empty())
                throw UsageFailure("--from-dds needs a model's name");
            // Made before the participant, because threads inherit the signal mask of the thread
            // that starts them: any started later have SIGINT and SIGTERM blocked too, and the
            // signals reach the descriptor.
            StopOnSignal signals(loop);
            Target const to = unixTarget(socket, "--socket");
            LogBridge bridge(s, to, loop);
            inv.out << "bridging " << s.text() << " to " << to.text() << std::endl;
            while (!signals.stopped)
                loop->runOnce(static_cast<int>(loopRound.count()));
            return exitOk;
        }
        if (!inv.has("--dds"))
            throw UsageFailure("bridge --connect publishes on DDS: give --dds");
        std::optional<Target> target = targetOf(inv);
        DdsSettings s = ddsSettingsOf(inv);
        if (s.allModels)
            throw UsageFailure("--all-models is for the commands that read");
        StopOnSignal signals(loop);
        std::unique_ptr<D::Participant> participant = participantOf(s);
        D::Publisher publisher(*participant, publisherOptionsOf(s), loop);
        Kel::Ptr<Kel::Mount> mount = replicaMountNew(false);
        // changed is set by the mount's callback and handled after the round. published remembers
        // that the first publishing is done, which decides between entitiesOf and republish and
        // keeps a loss before that from unregistering anything.
        bool changed = false, published = false;
        mount->onState = [&](Kel::Mount::State) { changed = true; };
        Kel::Ptr<Kel::Reconnector> reconnector =
            clientReconnectorNew(mount, connectFunction(*target), clientConnectionOptions());
        reconnector->start();
        inv.out << "bridging " << target->text() << " to " << s.text() << std::endl;
        while (!signals.stopped) {
            loop->runOnce(static_cast<int>(loopRound.count()));
            if (!changed)
                continue;
            // After the round: the records that came with the replay's end
            // are applied by then.
            changed = false;
            // A source that comes, goes and returns leads to entitiesOf, unregisterAll and then
            // republish. The entities are read from the root directory only once the mount is
            // live, when the replicas are there.
            if (mount->state() == Kel::Mount::State::live) {
                if (!published)
                    publisher.entitiesOf(*Kel::Dir::root());
                else
                    publisher.republish();
                published = true;
            } else if (published) {
                // The source is away: mirrors go stale, they delete nothing.
                publisher.unregisterAll();
            }
        }
        // Stopped before the connection is closed, so that the close does not set off another
        // attempt to connect. The callback is then cleared because it refers to the local changed.
        reconnector->stop();
        mount->onState = nullptr;
        if (auto c = mount->connection())
            c->close("done");
        // Takes the replicas out again while the mount they came through still exists.
        replicasDel(*mount);
        return exitOk;
    });
}

// --- watch, show, get, set --dds -------------------------------------------------------

int runWatchDds(Invocation const& inv) {
    return reported(inv, [&] {
        if (inv.has("--connect"))
            throw UsageFailure("--dds and --connect exclude each other");
        DdsSettings s = ddsSettingsOf(inv);
        // Declared ahead of the bridge in both branches below, so it is destroyed later, when the
        // bridge has unlinked its sockets and the directory can be removed.
        PrivateDir dir;
        Kel::ActivityConfig* loop = Kel::ActivityConfig::current();
        WatchSettings w;
        w.json = inv.has("--json");
        w.once = inv.has("--once");
        if (!inv.arguments.empty())
            w.path = std::string(inv.arguments[0]);
        w.columns = w.json ? 0 : terminalColumns(inv.out);
        // The bridge opens a socket once its model is whole.
        w.waitForServer = true;
        // The time limit is for --once, which has to come to an end; a continuing watch may wait
        // for its model as long as it takes.
        if (w.once)
            w.syncTimeout = clientTimeout();
        if (!s.allModels) {
            w.target = unixTarget(dir.socket(), "dds");
            // The bridge works on this thread's current loop and must stay alive while
            // watchSession runs: the watch reads from a socket that this same process serves.
            LogBridge bridge(s, w.target, loop);
            return watchSession(w, inv.out, inv.err);
        }
        // Every model of the domain, each mirrored into a directory of its
        // name (every model has its /cell0), from a socket of its own.
        LogBridge bridge(s, loop, dir.path());
        // Gives only the models that are new since the last call, each with a directory of its
        // own. The copy of the settings is narrowed to the one model so that its text names that
        // model instead of "*".
        w.sources = [&] {
            std::vector<WatchSource> r;
            for (auto const& [model, at] : bridge.freshModels()) {
                DdsSettings one = s;
                one.allModels = false;
                one.model = model;
                r.push_back({at,
                             Kel::Dir::dirNew(Kel::Name(model)), one.text()});
            }
            return r;
        };
        // The models of a domain are those seen within a few announcements.
        auto const start = Clock::now();
        // Until this turns true, more models may still appear. With an announcement every 1000 ms
        // that takes 3 s from the start.
        w.sourcesSettled = [&] { return Clock::now() - start >= 3 * s.config.announceEvery; };
        return watchSession(w, inv.out, inv.err);
    });
}

int withDdsModel(Invocation const& inv, std::function<int()> const& body) {
    return reported(inv, [&] {
        if (inv.has("--connect") || inv.has("--example"))
            throw UsageFailure("--dds excludes --connect and --example");
        // The mirror has to outlive body, which finds the model in the root directory; the
        // mirrored entities are taken out when this returns or throws.
        RootMirror mirror(ddsSettingsOf(inv));
        mirror.waitLive();
        return body();
    });
}

int runSetDds(Invocation const& inv) {
    return reported(inv, [&] {
        if (inv.has("--connect") || inv.has("--example"))
            throw UsageFailure("--dds excludes --connect and --example");
        DdsSettings s = ddsSettingsOf(inv);
        // Relies on the caller having checked that path, attribute and value are all there.
        std::string const path(inv.arguments[0]), attr(inv.arguments[1]), value(inv.arguments[2]);
        std::string const context = "cannot set " + quote(attr) + " of " + quote(path);
        RootMirror mirror(s);
        mirror.waitLive();
        GPtr g = resolvePath(path, true);
        std::string where = pathOf(*g);
        std::string model = s.model;
        if (s.allModels) {
            // /<model>/cell0/...: the model is the first step.
            auto slash = where.find('/', 1);
            std::vector<Kel::Name> steps;
            // For "/h0/cell0/x" the second slash is at 3, so the model is "h0" and where becomes
            // "/cell0/x". A bare "/h0" has no second slash and is refused, as it names no entity
            // within the model.
            if (slash == std::string::npos ||
                !Kel::entityPathSegments(where.substr(0, slash), steps) || steps.size() != 1)
                throw CommandFailure(context + ": with --all-models a path starts with the model");
            model = steps[0].string().str();
            where = where.substr(slash);
        }
        Kel::AttributeId id = g->attributeId(Kel::String8(attr));
        // A refused read becomes text instead of a failure, so that an attribute that cannot be
        // read can still be set and reported.
        auto current = [&] {
            try {
                return valueText(g->attributeOp(Op{id, Op::opGet}, nullptr, nullptr));
            } catch (std::exception const& e) {
                return "(refused: " + quotedMessageOf(e) + ")";
            }
        };
        std::string const before = current();
        Kel::ActivityConfig* loop = Kel::ActivityConfig::current();
        auto const limit = clientTimeout();
        // One deadline for all three waits below: for a publisher, for its answer and for the new
        // value. Time spent on one is taken from the next.
        auto const end = Clock::now() + limit;
        // Requests are not kept for a publisher that comes later: wait for it.
        for (;;) {
            bool answered = false;
            try {
                answered = mirror.subscriber().writesAnswered();
            } catch (D::Error const& e) {
                // This one code gets its own message because waiting longer would not help; other
                // DDS errors pass on unchanged to reported.
                if (e.code() == DDS_RETCODE_NOT_ALLOWED_BY_SECURITY)
                    throw CommandFailure(context +
                                         ": this identity may not ask for writes (its DDS Security "
                                         "permissions): " +
                                         quoteMessage(e.what()));
                throw;
            }
            if (answered)
                break;
            if (Clock::now() > end)
                throw CommandFailure(context + ": nothing answers write requests on " + s.text());
            loop->runOnce(20);
        }
        // seq ties the answer to this request; writeResult is asked for exactly that number and
        // returns false until the answer is in.
        std::uint64_t seq = mirror.subscriber().writeRequest(model, where, attr, value);
        bool applied = false;
        std::string message;
        while (!mirror.subscriber().writeResult(seq, applied, message)) {
            if (Clock::now() > end)
                throw CommandFailure(context + ": no answer from the model " + quote(model) +
                                     " within " + std::to_string(limit.count()) + " ms");
            loop->runOnce(20);
        }
        if (!applied)
            throw CommandFailure(context + ": " + quote(model) +
                                 " refused the change: " + quoteMessage(message));
        // The change comes back as any change does: wait for the value it
        // stores (as this side reads the text; a value already held comes
        // back as it is).
        std::string target;
        try {
            // The text is turned into a value and back, so that it has the same form as what
            // current() returns and the two can be compared. If the type is unknown or the text
            // does not convert, target stays empty and the wait is skipped.
            if (Kel::KelAttr const* a = findAttr(g->type(), Kel::Name(attr)); a && a->valueType())
                target = valueText(a->valueType()->genericIf(Kel::String8(value), true));
        } catch (std::exception const&) {
        }
        // Running out of time here is not a failure: the model has already accepted the change.
        // The line "new:" then shows whatever value this side holds.
        while (!target.empty() && current() != target && Clock::now() < end)
            loop->runOnce(20);
        inv.out << "old: " << before << "\nnew: " << current() << "\n";
        return exitOk;
    });
}

#endif

} // namespace Qorctl
