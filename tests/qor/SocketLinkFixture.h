// Real connections inside one test process: a source mount and a mirror
// mount, each on its own Kel::Connection over a Unix-domain socket (a
// listener in a private directory, or a socketpair), driven by activity
// loops that the test runs itself. The mirror may have an activity of its
// own, so that a test can stop it from reading by not running it.
#pragma once

#include "TempDir.h"

#include <Kel/Mount>
#include <qor/HwQor>

#include <hardware/Fru>
#include <hardware/Gpio>
#include <hardware/Smbus>
#include <hardware/SmbusVand>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace SocketLink {

using namespace std::chrono_literals;
using Kel::AttributeId;
using Kel::Ptr;
namespace Q = Hardware::Qor;

// A directory only the user can enter (mkdtemp makes it 0700), removed with
// everything in it when the object goes, whatever the test's outcome.
class PrivateDir : public TestFiles::TempDir {
public:
    PrivateDir() : TestFiles::TempDir("/tmp/qor-socket-XXXXXX") {}
};

// Rounds of the loops, in turn, until done() or the time is up. With more
// than one loop none waits long, so that none starves the others.
inline bool runUntil(std::function<bool()> const& done,
                     std::vector<Kel::ActivityConfig*> const& loops,
                     std::chrono::milliseconds limit = 10s) {
    auto const end = std::chrono::steady_clock::now() + limit;
    int const wait = loops.size() > 1 ? 1 : 10;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        for (auto* loop : loops) loop->runOnce(wait);
    }
    return true;
}

// An id space for the mirror's hello other than the process's own (both
// ends live in this process; equal spaces are refused).
inline std::uint64_t mirrorIdSpace() { return std::uint64_t{Kel::processIdSpace()} + 1; }

// The source's model: a chip's configuration and status and what they
// refer to, each under its own name (the mirror's directory is keyed by it).
struct Chip {
    Ptr<Hardware::SmbusDevice> dev = Hardware::SmbusDevice::smbusDeviceNew("bus0");
    Ptr<SmbusVand::VandDesc> vand = new SmbusVand::VandDesc(
        "vd0", dev, Hardware::PlexaAccelId(1), Hardware::SmbusId(2), Hardware::SmbusDeviceId(0x50),
        Hardware::SmbusAddrSize::oneByte, false, Hardware::SmbusDelay::delay10us,
        Hardware::SmbusDelay::delay50us, true, Hardware::SmbusTimeout::timeout35ms,
        Hardware::PlexaAgentId(3));
    Ptr<Fru::Gpo> gpoA = Fru::Gpo::gpoNew("rstA");
    Ptr<Fru::Gpo> gpoB = Fru::Gpo::gpoNew("rstB");
    Ptr<Hardware::Gpio::PinConfig> pinA = Hardware::Gpio::PinConfig::pinConfigNew("pinA");
    Ptr<Hardware::Gpio::PinConfig> pinB = Hardware::Gpio::PinConfig::pinConfigNew("pinB");
    Ptr<Q::QorConfig> cfg = new Q::QorConfig("chip0", vand);
    Ptr<Q::QorStatus> st = new Q::QorStatus("chip0-status");

    std::vector<Ptr<Kel::Entity>> roots() const { return {gpoA, gpoB, pinA, pinB, cfg, st}; }
};

// Counts, per attribute, the changes a reactor of X is told of.
#define SOCKET_TOLD_value(Cap, id)                                                                 \
    void on##Cap() override { ++told_[id - base]; }
#define SOCKET_TOLD_counter(Cap, id) SOCKET_TOLD_value(Cap, id)
#define SOCKET_TOLD_reference(Cap, id) SOCKET_TOLD_value(Cap, id)
#define SOCKET_TOLD_ctorRef(Cap, id)
#define SOCKET_TOLD_constant(Cap, id)
#define SOCKET_TOLD(name, Cap, id, kind, T, def) SOCKET_TOLD_##kind(Cap, id)

class Tally {
public:
    static constexpr AttributeId base = 256;
    int told(AttributeId id) const { return told_.at(static_cast<std::size_t>(id - base)); }
    int total() const {
        int n = 0;
        for (int t : told_) n += t;
        return n;
    }

protected:
    // A fixed array: counting must not allocate (the allocation test).
    std::array<int, 32> told_{};
};

// Registers t on e and hands it back.
template <class R>
Ptr<R> toldOn(Ptr<R> t, Kel::Entity* e) {
    t->isRegisteredNotifieeIs(true);
    t->notifierIs(Ptr<Kel::PtrInterface const>(e));
    return t;
}

class ConfigTold : public Q::QorConfig::Notifiee, public Tally {
public:
    static Ptr<ConfigTold> toldNew(Kel::Entity* e) { return toldOn(Ptr<ConfigTold>(new ConfigTold()), e); }
    HWQOR_QOR_CONFIG_ATTRS(SOCKET_TOLD)
};

class StatusTold : public Q::QorStatus::Notifiee, public Tally {
public:
    static Ptr<StatusTold> toldNew(Kel::Entity* e) { return toldOn(Ptr<StatusTold>(new StatusTold()), e); }
    HWQOR_QOR_STATUS_ATTRS(SOCKET_TOLD)
};

// A counting reactor on e, of whichever chip type it is; holder keeps it.
inline Tally* tallyOn(Ptr<Kel::PtrInterface>& holder, Kel::Entity* e) {
    if (dynamic_cast<Q::QorConfig*>(e)) {
        Ptr<ConfigTold> t = ConfigTold::toldNew(e);
        holder = t;
        return t.ptr();
    }
    Ptr<StatusTold> t = StatusTold::toldNew(e);
    holder = t;
    return t.ptr();
}

// One replication: the source's mount (with the chip's entities) and the
// mirror's (with its directory of replicas), and the connections between
// them. The test connects them (over the listener or a socketpair), again
// after a drop if it likes, and runs their loops.
class Link {
public:
    // shared: the source's model, when another link serves it too.
    explicit Link(Kel::Mount::Options sourceOptions = {}, Kel::Mount::Options mirrorOptions = {},
                  Kel::ActivityConfig* mirrorLoop = nullptr, std::shared_ptr<Chip> shared = nullptr)
        : chipPtr(shared ? std::move(shared) : std::make_shared<Chip>()),
          chip(*chipPtr),
          mirrorLoop_(mirrorLoop ? mirrorLoop : Kel::ActivityConfig::current()) {
        source = Kel::Mount::mountNew(nullptr, sourceOptions);
        for (auto const& e : chip.roots()) source->entityIs(e);
        mirrorDir = Kel::Dir::dirNew("mirror");
        mirror = Kel::Mount::mountNew(mirrorDir, mirrorOptions);
    }
    ~Link() {
        // The connections leave the loops; what the demuxers posted runs
        // out, so that nothing of this link stays on the thread's loop.
        for (auto const& c : {sourceConn, mirrorConn}) {
            if (c) c->close("the test is over");
        }
        // A test may have let go of either mount already.
        if (source) source->connectionIs(nullptr);
        if (mirror) mirror->connectionIs(nullptr);
        if (listener_) listener_->close();
        for (int i = 0; i < 4; ++i) {
            for (auto* loop : loops()) loop->runOnce(0);
        }
    }
    Link(Link const&) = delete;
    Link& operator=(Link const&) = delete;

    Kel::Connection::Options connectionOptions(bool ofSource) const {
        Kel::Connection::Options o;
        o.limits = limits;
        o.role = ofSource ? Kel::NboAttrLog::Wire::Role::acceptor
                          : Kel::NboAttrLog::Wire::Role::initiator;
        o.name = ofSource ? "source" : "mirror";
        // No heartbeats: every record on the wire is one the test caused,
        // so that it can count them.
        o.heartbeatInterval = 0ms;
        if (!ofSource) o.idSpace = mirrorIdSpace();
        return o;
    }

    // A new pair of connections through a Unix listener in a private
    // directory (made on first use), each handed to its mount.
    void connectByListener() {
        if (!listener_) listener_ = Kel::unixListenerNew(dir_.path() + "/socket");
        Ptr<Kel::Transport> mirrorEnd = Kel::unixConnect(dir_.path() + "/socket");
        Ptr<Kel::Transport> sourceEnd;
        for (int i = 0; i < 500 && !sourceEnd; ++i) {
            sourceEnd = listener_->accept();
            if (!sourceEnd) {
                pollfd p{listener_->fd(), POLLIN, 0};
                ::poll(&p, 1, 10);
            }
        }
        if (!sourceEnd) throw std::runtime_error("the listener accepted nothing");
        attach(sourceEnd, mirrorEnd);
    }

    // A new pair over socketpair(2); the source's send buffer may be made
    // small (bytes; 0 leaves the kernel's default).
    void connectBySocketpair(int sourceSendBuffer = 0) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            throw std::runtime_error("socketpair failed");
        }
        if (sourceSendBuffer) {
            ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sourceSendBuffer, sizeof sourceSendBuffer);
        }
        attach(Kel::socketTransportNew(fds[0], "socketpair:source"),
               Kel::socketTransportNew(fds[1], "socketpair:mirror"));
    }

    std::vector<Kel::ActivityConfig*> loops() const {
        auto* here = Kel::ActivityConfig::current();
        if (mirrorLoop_ == here) return {here};
        return {here, mirrorLoop_};
    }
    bool run(std::function<bool()> const& done, std::chrono::milliseconds limit = 10s) {
        return runUntil(done, loops(), limit);
    }
    // Only the source's side runs; the mirror (on a loop of its own) reads
    // nothing meanwhile.
    bool runSource(std::function<bool()> const& done, std::chrono::milliseconds limit = 10s) {
        return runUntil(done, {Kel::ActivityConfig::current()}, limit);
    }
    bool live() const { return mirror->state() == Kel::Mount::State::live; }
    bool runUntilLive() { return run([this] { return live(); }); }

    // Everything the source has written, its flow-outs drained, has been
    // applied by the mirror: the mirror answered a barrier sent after it.
    bool settle() {
        if (!run([this] { return source->demuxer()->flowOutIdle(); })) return false;
        std::uint64_t seq = sourceConn->barrierIs();
        return run([&] { return sourceConn->barrierAcked() >= seq; });
    }

    template <class T>
    Ptr<T> replica(Kel::Name const& name) const {
        return Ptr<T>(dynamic_cast<T*>(mirrorDir->entity(name)));
    }
    // The mirror's replica of one of the source's entities (by its name).
    Kel::Entity* replicaOf(Kel::Entity const* e) const {
        return e ? mirrorDir->entity(e->name()) : nullptr;
    }

    std::shared_ptr<Chip> chipPtr;
    Chip& chip;
    Kel::NboAttrLog::Limits limits;
    Ptr<Kel::Mount> source;
    Ptr<Kel::Dir> mirrorDir;
    Ptr<Kel::Mount> mirror;
    Ptr<Kel::Connection> sourceConn;
    Ptr<Kel::Connection> mirrorConn;
    // Error records each side received.
    struct PeerError {
        Kel::EntityId entity;
        AttributeId attr;
        std::string text;
    };
    std::vector<PeerError> sourcePeerErrors, mirrorPeerErrors;
    // Records each side refused.
    std::vector<std::string> sourceLocalErrors, mirrorLocalErrors;

private:
    void attach(Ptr<Kel::Transport> const& sourceEnd, Ptr<Kel::Transport> const& mirrorEnd) {
        sourceConn = Kel::Connection::connectionNew(sourceEnd, connectionOptions(true));
        mirrorConn = Kel::Connection::connectionNew(mirrorEnd, connectionOptions(false), mirrorLoop_);
        sourceConn->onPeerError = [this](Kel::EntityId e, AttributeId a, Kel::String8 const& t) {
            sourcePeerErrors.push_back({e, a, t.str()});
        };
        mirrorConn->onPeerError = [this](Kel::EntityId e, AttributeId a, Kel::String8 const& t) {
            mirrorPeerErrors.push_back({e, a, t.str()});
        };
        sourceConn->onLocalError = [this](Kel::String8 const& t) { sourceLocalErrors.push_back(t.str()); };
        mirrorConn->onLocalError = [this](Kel::String8 const& t) { mirrorLocalErrors.push_back(t.str()); };
        source->connectionIs(sourceConn);
        mirror->connectionIs(mirrorConn);
    }

    PrivateDir dir_;
    Ptr<Kel::Listener> listener_;
    Kel::ActivityConfig* mirrorLoop_;
};

} // namespace SocketLink
