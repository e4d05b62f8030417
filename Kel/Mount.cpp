#include <Kel/Mount>

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace Kel {

using NboAttrLog::Demuxer;

// --- Mount -----------------------------------------------------------------------

Ptr<Mount> Mount::mountNew(Ptr<Dir> const& replicas, Options const& options) {
    return new Mount(replicas, options);
}

Mount::Mount(Ptr<Dir> const& replicas, Options const& options)
    : replicas_(replicas), options_(options) {}

Mount::~Mount() { detach(); }

// The bits for entities the peer writes: this side may not change them unless the writable option
// is set. writerBits() is the mirror image for entities this side writes.
NotifieeBitSet Mount::replicaBits() const {
    NotifieeBitSet b(NotifieeBitSet::notificationsOn);
    if (options_.flowControlled) b.set(NotifieeBitSet::flowControlled);
    if (!options_.writable) b.set(NotifieeBitSet::readOnlyProxy);
    return b;
}

NotifieeBitSet Mount::writerBits() const {
    NotifieeBitSet b(NotifieeBitSet::notificationsOn);
    if (options_.flowControlled) b.set(NotifieeBitSet::flowControlled);
    if (!options_.allowPeerWrites) b.set(NotifieeBitSet::readOnlyRemote);
    return b;
}

// Adding a root twice has no effect. Before the connection is live the root is only stored, and
// announceAll() sends it later.
void Mount::entityIs(Ptr<Entity> const& e) {
    if (!e) throwRangeException("null ValidPtr");
    if (std::find(roots_.begin(), roots_.end(), e) != roots_.end()) return;
    roots_.push_back(e);
    if (demuxer_ && connection_ && connection_->isLive()) {
        demuxer_->announceIs(e, writerBits(), 0, this);
    }
}

void Mount::entityDel(Ptr<Entity> const& e) {
    auto it = std::find(roots_.begin(), roots_.end(), e);
    if (it == roots_.end()) return;
    roots_.erase(it);
    if (!connection_) return;
    Ptr<Entity::KelNboAttrLogSa> a = e->kelNboAttrLogSaDel(connection_->out());
    if (!a) return;
    if (Ptr<NboAttrLog::FlowOut> f = a->flowOutBase()) {
        f->streamAdapterIs(nullptr);
        a->flowOutBaseIs(nullptr);
    }
    a->streamDemuxerIs(nullptr);
    // A round lets go of the adapter if it waits in the drain's queue.
    if (demuxer_) demuxer_->postRound();
}

void Mount::detach() {
    if (connection_) {
        connection_->handlerIs(nullptr);
        connection_->onReplayBegin = nullptr;
        connection_->onUpstream = nullptr;
    }
    if (demuxer_) {
        demuxer_->hostIs(nullptr);
        demuxer_->connectionIs(nullptr);
        demuxer_->clear();
    }
    demuxer_ = nullptr;
    connection_ = nullptr;
}

void Mount::connectionIs(Ptr<Connection> const& c) {
    detach();
    wanted_.clear();
    failure_ = String8();
    announced_ = expected_ = 0;
    replayAnnounced_ = false;
    upstreamLive_ = true;
    upstreamReason_ = String8();
    if (!c) return;
    connection_ = c;
    demuxer_ = Demuxer::demuxerNew(c->out(), c->in());
    demuxer_->connectionIs(c.ptr());
    demuxer_->hostIs(this);
    c->handlerIs(demuxer_.ptr());
    c->onReplayBegin = [this](std::uint64_t entities, std::uint64_t) {
        expected_ = entities;
        replayAnnounced_ = true;
        settleSoon();
    };
    c->onUpstream = [this](bool live, String8 const& reason) {
        upstreamLive_ = live;
        upstreamReason_ = live || !reason.empty() ? reason : String8("the peer's source is not live");
        settleSoon();
    };
    if (c->isLive()) onConnectionState(*c);
    else if (c->state() != Connection::State::handshaking) onConnectionState(*c);
}

std::vector<Entity*> Mount::written() const {
    // The roots and, transitively, what they refer to.
    std::vector<Entity*> all;
    std::vector<Entity*> work;
    for (auto const& r : roots_) work.push_back(r.ptr());
    while (!work.empty()) {
        Entity* e = work.back();
        work.pop_back();
        if (!e || std::find(all.begin(), all.end(), e) != all.end()) continue;
        all.push_back(e);
        e->referencedEntities(work);
    }
    return all;
}

// The count goes out before the first announcement and covers written(), not just the roots,
// because entities the roots refer to reach the peer as well.
void Mount::announceAll() {
    // The peer learns how many entities the replay brings, for its progress.
    connection_->out()->replayBeginIs(written().size(), 0);
    for (auto const& r : roots_) demuxer_->announceIs(r, writerBits(), 0, this);
}

void Mount::onConnectionState(Connection& c) {
    switch (c.state()) {
    case Connection::State::live:
        stateIs(State::syncing);
        announceAll();
        settleSoon();
        break;
    case Connection::State::closed:
        if (!failure_.empty()) {
            stateIs(State::failed, failure_);
        } else {
            bool const kept = !replicaRoots_.empty() || (replicas_ && !replicas_->entries().empty());
            stateIs(kept ? State::stale : State::idle, c.reason());
        }
        break;
    case Connection::State::refused: stateIs(State::refused, c.reason()); break;
    case Connection::State::handshaking: break;
    }
}

void Mount::stateIs(State s, String8 const& reason) {
    reason_ = reason;
    if (s == state_) return;
    state_ = s;
    if (onState) onState(s);
    if (s == State::live && state_ == State::live && onSynced) onSynced();
}

Ptr<Entity> Mount::replica(KelType const* type, Name const& name) const {
    auto it = byKey_.find(ReplicaKey{type, name});
    return it == byKey_.end() ? nullptr : it->second;
}

Ptr<Entity> Mount::replicaFor(KelType const* type, Name const& name) {
    // One of ours first: it may be the one kept out of the directory.
    if (Ptr<Entity> mine = replica(type, name)) return mine;
    if (!replicas_) return nullptr;
    Entity* e = replicas_->entity(name);
    if (!e) return nullptr;
    // The directory may hold what this side writes too: a peer's
    // announcement of that name would bind to it (and the peer's records
    // would then write it) or replace it. Neither is the peer's to do.
    if (writes(*e)) {
        raise(AttrLogEntityException("announcement of " + e->fullName() +
                                     ", which this side writes"));
    }
    if (e->fwkType() != type) return nullptr;
    return e;
}

// The set is worked out afresh each time, since references between entities may have changed.
bool Mount::writes(Entity const& e) const {
    std::vector<Entity*> const all = written();
    return std::find(all.begin(), all.end(), &e) != all.end();
}

void Mount::replicaIs(Ptr<Entity> const& e) {
    ReplicaKey const key{e->fwkType(), e->name()};
    Ptr<Entity>& slot = byKey_[key];
    Ptr<Entity> const old = slot;
    if (old != e) {
        // Made anew (its constructor arguments changed): it takes the old
        // one's place.
        auto at = std::find(replicaRoots_.begin(), replicaRoots_.end(), old);
        if (old && at != replicaRoots_.end()) *at = e;
        else replicaRoots_.push_back(e);
        slot = e;
    }
    if (!replicas_) return;
    Entity* held = replicas_->entity(e->name());
    // The first replica of a name keeps its place; one of another type
    // that shares the name is found through replica().
    if (held && held != e.ptr() && held != old.ptr() &&
        replica(held->fwkType(), held->name()).ptr() == held) {
        return;
    }
    replicas_->entryIs(e);
}

void Mount::onOrphan(Ptr<Entity> const& entity, bool rebound) {
    replicaIs(entity);
    ++announced_;
    if (onReplica) onReplica(entity, rebound);
    if (onProgress) {
        onProgress(announced_, expected_, connection_ ? connection_->in()->bytesTotal() : 0);
    }
}

void Mount::onSyncMode(StreamAdapter& a) {
    if (a.syncMode() == StreamAdapter::syncDone) settleSoon();
}

void Mount::onAnnouncementRefused(String8 const& why) {
    // Only a peer that replays entities is being mirrored: an announcement
    // of a peer that said it brings none is a refused record, no more.
    if (expected_ == 0) return;
    if (failure_.empty()) failure_ = why;
    settleSoon();
}

bool Mount::replayComplete() const {
    // Every entity the peer said it would announce has arrived, and no
    // replay of the peer's (a root's or a member's) is still running.
    return replayAnnounced_ && announced_ >= expected_ && demuxer_ &&
           demuxer_->replaysAwaited() == 0;
}

void Mount::settleSoon() {
    if (settlePosted_ || !connection_ || !connection_->isLive()) return;
    if (failure_.empty() && (!settles() || !replayComplete())) return;
    settlePosted_ = true;
    Ptr<Mount> self(this);
    connection_->activity()->timerIs(ActivityConfig::Clock::duration::zero(), [self] {
        self->settlePosted_ = false;
        self->settle();
    });
}

void Mount::settle() {
    if (!connection_ || !connection_->isLive()) return;
    if (!failure_.empty()) {
        // The refusal's error record goes out before the connection closes;
        // the close makes the state failed (onConnectionState).
        Ptr<Connection> c = connection_;
        c->flush();
        c->close(failure_);
        return;
    }
    if (!settles() || !replayComplete()) return;
    // A relay whose own source is not live keeps this mount stale.
    if (upstreamLive_) stateIs(State::live);
    else stateIs(State::stale, upstreamReason_);
}

bool Mount::settles() const {
    // On a live connection: the replay, then the peer's upstream state.
    return state_ == State::syncing || state_ == State::live || state_ == State::stale;
}

void Mount::onEntityIdWanted(Entity& e) {
    // A member of a container (an entity parented by one that is not a
    // directory) is announced by its container's records, never as a root
    // of its own: whoever wants its id waits for that.
    if (e.parent() && !dynamic_cast<Dir*>(e.parent())) return;
    // The reference keeps the entity alive until the next round, where onFlowOutRound() announces
    // it.
    Ptr<Entity> p(&e);
    if (std::find(wanted_.begin(), wanted_.end(), p) == wanted_.end()) wanted_.push_back(p);
    if (demuxer_) demuxer_->postRound();
}

void Mount::onFlowOutRound() {
    if (!demuxer_ || wanted_.empty()) return;
    // The list is taken over first, because announcing an entity may ask for further ids and add
    // to wanted_ while the loop runs.
    auto wanted = std::move(wanted_);
    wanted_.clear();
    for (auto const& e : wanted) demuxer_->announceIs(e, writerBits(), 0, this);
}

// --- Reconnector ---------------------------------------------------------------------

Ptr<Reconnector> Reconnector::reconnectorNew(Ptr<Mount> const& mount, Connect connect,
                                             Connection::Options const& options,
                                             ActivityConfig* activity) {
    return new Reconnector(mount, std::move(connect), options, activity);
}

Reconnector::Reconnector(Ptr<Mount> const& m, Connect c, Connection::Options const& o,
                         ActivityConfig* a)
    : mount_(m), connect_(std::move(c)), options_(o), activity_(a) {
    // A relay's mirrors learn whether its source is live.
    options_.asks |= NboAttrLog::Wire::Ask::upstreamState;
}

Reconnector::~Reconnector() { stop(); }

// A second call while running does nothing. The first attempt is made within this call, without a
// timer.
void Reconnector::start() {
    if (running_) return;
    running_ = true;
    delay_ = std::chrono::milliseconds(0);
    attempt();
}

// With running_ false, retryLater() arms no new timer. The callback holds a plain pointer to this
// object and is cleared before the connection is let go. The mount is not touched and keeps its
// connection.
void Reconnector::stop() {
    running_ = false;
    if (timer_) activity_->timerDel(timer_);
    timer_ = 0;
    if (current_) current_->onState = nullptr;
    current_ = nullptr;
}

void Reconnector::attempt() {
    timer_ = 0;
    if (!running_) return;
    ++attempts_;
    Ptr<Transport> t;
    String8 why;
    try {
        t = connect_();
    } catch (Exception const& e) {
        why = e.what();
    }
    if (!t) {
        attemptFailed(why.empty() ? String8("the connect function gave no transport") : why);
        return;
    }
    if (current_) current_->onState = nullptr;
    current_ = Connection::connectionNew(t, options_, activity_);
    // Every connection that ends (or never got going: a refused TCP connect
    // shows only then) leads to another attempt.
    current_->onState = [this](Connection& c) {
        if (c.isLive()) {
            delay_ = std::chrono::milliseconds(0);
            lastError_ = String8();
        } else if (c.state() != Connection::State::handshaking) {
            attemptFailed(c.reason());
        }
    };
    mount_->connectionIs(current_);
    // A connect refused at once ends the connection before it is ours.
    if (current_->state() == Connection::State::closed ||
        current_->state() == Connection::State::refused) {
        attemptFailed(current_->reason());
    }
}

void Reconnector::attemptFailed(String8 const& why) {
    lastError_ = why;
    if (mount_->state() == Mount::State::failed) running_ = false;
    retryLater();
    if (onError) onError(why, running_);
}

// The pause used is the one set before, so after a success the first retry comes with no delay,
// the next after backoffMin, and then each is twice the last up to backoffMax.
void Reconnector::retryLater() {
    if (!running_ || timer_) return;
    auto d = delay_;
    delay_ = std::min(backoffMax, std::max(backoffMin, delay_ * 2));
    // The timer's callback holds a reference, so the object cannot go away while the timer still
    // waits.
    Ptr<Reconnector> self(this);
    timer_ = activity_->timerIs(d, [self] { self->attempt(); });
}

// --- MountServer ---------------------------------------------------------------------

namespace {
// After a failed accept the listener is tried again this soon at first,
// then twice as late each time, up to the most.
constexpr std::chrono::milliseconds acceptRetryFirst{50};
constexpr std::chrono::milliseconds acceptRetryMost{1000};
} // namespace

Ptr<MountServer> MountServer::serverNew(Ptr<Listener> const& listener, Setup setup,
                                        Connection::Options const& options, Limits const& limits,
                                        ActivityConfig* activity) {
    Ptr<MountServer> s = new MountServer(listener, std::move(setup), options, limits, activity);
    return s;
}

MountServer::MountServer(Ptr<Listener> const& l, Setup s, Connection::Options const& o,
                         Limits const& lim, ActivityConfig* a)
    : listener_(l), setup_(std::move(s)), options_(o), limits_(lim),
      shared_(SharedLimits::sharedLimitsNew(lim.shared)), activity_(a) {
    options_.role = NboAttrLog::Wire::Role::acceptor;
    options_.shared = shared_;
    reserveIs(true);
    activity_->fdReactorIs(listener_->fd(), POLLIN, [this](int, short) { acceptReady(); });
    watching_ = true;
}

MountServer::~MountServer() { close(); }

bool MountServer::reserveIs(bool taken) {
    for (int& fd : reserve_) {
        if (taken && fd < 0) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (!taken && fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    if (taken && (reserve_[0] < 0 || reserve_[1] < 0)) {
        reserveIs(false);
        return false;
    }
    return true;
}

void MountServer::close() {
    closed_ = true;
    reserveIs(false);
    if (watching_) activity_->fdReactorDel(listener_->fd());
    watching_ = false;
    if (retryTimer_) activity_->timerDel(retryTimer_);
    retryTimer_ = 0;
    if (listener_) listener_->close();
    for (auto const& m : mounts_) {
        if (m->connection()) m->connection()->close("server closed");
    }
    mounts_.clear();
    for (auto const& c : refusing_) c->close("server closed");
    refusing_.clear();
    // Every connection is closed now: none calls sweepSoon again.
    if (sweepTimer_) activity_->timerDel(sweepTimer_);
    sweepTimer_ = 0;
}

void MountServer::notice(String8 const& text) {
    if (onNotice) onNotice(text);
}

void MountServer::sweepSoon() {
    if (sweepTimer_ || closed_) return;
    sweepTimer_ = activity_->timerIs(std::chrono::milliseconds(0), [this] {
        sweepTimer_ = 0;
        sweep();
    });
}

void MountServer::sweep() {
    auto over = [](Connection const* c) {
        return !c || c->state() == Connection::State::closed ||
               c->state() == Connection::State::refused;
    };
    refusing_.erase(std::remove_if(refusing_.begin(), refusing_.end(),
                                   [&](Ptr<Connection> const& c) { return over(c.ptr()); }),
                    refusing_.end());
    mounts_.erase(std::remove_if(mounts_.begin(), mounts_.end(),
                                 [&](Ptr<Mount> const& m) { return over(m->connection().ptr()); }),
                  mounts_.end());
}

// --- accepting --------------------------------------------------------------------------

void MountServer::pauseAccepting(String8 const& why) {
    paused_ = true;
    reserveIs(false);
    if (watching_) activity_->fdReactorDel(listener_->fd());
    watching_ = false;
    if (!acceptFailing_) {
        acceptFailing_ = true;
        retryDelay_ = acceptRetryFirst;
        notice("not accepting connections for now: " + why +
               "; the connections there are go on, and accepting starts again once "
               "descriptors are free");
    } else {
        retryDelay_ = std::min(acceptRetryMost, retryDelay_ * 2);
    }
    resumeSoon(retryDelay_);
}

void MountServer::resumeSoon(std::chrono::milliseconds after) {
    if (!paused_ || closed_) return;
    if (retryTimer_) activity_->timerDel(retryTimer_);
    retryTimer_ = activity_->timerIs(after, [this] {
        retryTimer_ = 0;
        resumeAccepting();
    });
}

void MountServer::resumeAccepting() {
    if (!paused_ || closed_ || !listener_) return;
    if (!reserveIs(true)) {
        // Not even the reserve: no peer could be served yet.
        pauseAccepting("no descriptors to spare");
        return;
    }
    paused_ = false;
    activity_->fdReactorIs(listener_->fd(), POLLIN, [this](int, short) { acceptReady(); });
    watching_ = true;
    acceptReady();
    if (!paused_ && acceptFailing_) {
        acceptFailing_ = false;
        notice("accepting connections again");
    }
}

void MountServer::acceptReady() {
    for (int i = 0; i < 64 && !paused_ && !closed_; ++i) {
        Ptr<Transport> t;
        try {
            t = listener_->accept();
        } catch (std::exception const& e) {
            pauseAccepting(e.what());
            return;
        }
        if (!t) {
            // No descriptor left, say: the peer waits in the backlog.
            if (!listener_->shortage().empty()) pauseAccepting(listener_->shortage());
            break;
        }
        ++accepted_;
        try {
            admit(t);
        } catch (std::exception const& e) {
            // A TLS end or a connection that cannot be made now (its
            // descriptors): this peer goes, the server stays.
            t->close();
            pauseAccepting(e.what());
            return;
        }
    }
}

String8 MountServer::limitRefusal(std::optional<uid_t> uid) {
    if (limits_.maxConnections && connections_ >= limits_.maxConnections) {
        return format("the server has %zu connections, its limit", connections_);
    }
    if (uid && limits_.maxConnectionsPerUid) {
        auto it = perUid_.find(*uid);
        if (it != perUid_.end() && it->second >= limits_.maxConnectionsPerUid) {
            return format("user %u has %zu connections to the server, its limit",
                          static_cast<unsigned>(*uid), it->second);
        }
    }
    return {};
}

void MountServer::served(std::optional<uid_t> uid, int delta) {
    connections_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(connections_) + delta);
    if (!uid) return;
    auto it = perUid_.emplace(*uid, 0).first;
    it->second = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(it->second) + delta);
    if (it->second == 0) perUid_.erase(it);
}

void MountServer::admit(Ptr<Transport> const& t) {
    std::optional<uid_t> const uid = t->peerUid();
    if (t->refusal().empty()) {
        if (String8 r = limitRefusal(uid); !r.empty()) {
            ++refusedForLimits_;
            if (!limitReported_) {
                limitReported_ = true;
                notice("refusing peers: " + r);
            }
            t->refusalIs(r);
        }
    }
    Ptr<Connection> c = Connection::connectionNew(t, options_, activity_);
    if (c->state() == Connection::State::refused || c->state() == Connection::State::closed) return;
    auto ended = [](Connection const& x) {
        return x.state() == Connection::State::closed || x.state() == Connection::State::refused;
    };
    if (!t->refusal().empty()) {
        // A peer the listener refuses (another user) or one past a limit
        // is kept only until it has learnt why: nothing is set up for it.
        refusing_.push_back(c);
        c->onState = [this, ended](Connection& x) {
            if (ended(x)) sweepSoon();
        };
        return;
    }
    limitReported_ = false;
    Ptr<Mount> m;
    try {
        m = setup_(*c);
    } catch (std::exception const& e) {
        // The application's setup failed for this peer: it alone goes.
        c->close(String8("not served: ") + e.what());
        return;
    }
    if (!m) {
        c->close("not served");
        return;
    }
    m->connectionIs(c);
    mounts_.push_back(m);
    if (ended(*c)) {
        sweepSoon();
        return;
    }
    served(uid, 1);
    // The observer setup may have set still runs, before ours.
    c->onState = [this, ended, uid, observer = std::move(c->onState)](Connection& x) {
        if (observer) observer(x);
        if (!ended(x) || closed_) return;
        if (x.closedOverLimit()) notice("closed " + x.transport()->description() + ": " + x.reason());
        served(uid, -1);
        sweepSoon();
        // A descriptor is free again.
        if (paused_) resumeSoon(std::chrono::milliseconds(0));
    };
}

// --- Relay -----------------------------------------------------------------------------

// One downstream connection and its mount.
struct Relay::Downstream {
    Ptr<Mount> mount;
    Ptr<Connection> connection;
    std::unique_ptr<Tap> tap;
};

// Sits before a downstream mount's demuxer and notes who writes what.
class Relay::Tap final : public RecordHandler {
public:
    Tap(Relay& relay, Downstream& d, RecordHandler* inner) : relay_(relay), d_(d), inner_(inner) {}
    void handleRecord(NboAttrLog::In& in) override {
        relay_.peerRecord(d_, in);
        inner_->handleRecord(in);
    }
    void handleOutputRoom() override { inner_->handleOutputRoom(); }
    void handleConnectionState(Connection& c) override { inner_->handleConnectionState(c); }

private:
    Relay& relay_;
    Downstream& d_;
    RecordHandler* inner_;
};

Ptr<Relay> Relay::relayNew(Ptr<Mount> const& upstream, Mount::Options const& options) {
    if (!upstream) throwRangeException("null ValidPtr");
    Ptr<Relay> r = new Relay(upstream, options);
    r->follow();
    return r;
}

Relay::Relay(Ptr<Mount> const& upstream, Mount::Options const& options)
    : upstream_(upstream), options_(options), self_(std::make_shared<Relay*>(this)) {
    // Writes go through only where the source's side lets them.
    options_.allowPeerWrites = options.allowPeerWrites && upstream->options().writable;
}

Relay::~Relay() {
    *self_ = nullptr;
    for (auto const& d : downstream_) {
        if (d->tap && d->connection->handler() == d->tap.get()) {
            d->connection->handlerIs(d->mount->demuxer());
        }
        d->mount->onState = nullptr;
        d->connection->onPeerBarrier = nullptr;
    }
}

void Relay::follow() {
    // The observers the application set on the upstream mount still run,
    // before the relay's.
    std::weak_ptr<Relay*> self = self_;
    upstream_->onReplica = [self, before = std::move(upstream_->onReplica)](
                               Ptr<Entity> const& e, bool rebound) {
        if (before) before(e, rebound);
        if (auto r = self.lock(); r && *r) (*r)->rootsChanged();
    };
    upstream_->onState = [self, before = std::move(upstream_->onState)](Mount::State s) {
        if (before) before(s);
        if (auto r = self.lock(); r && *r) (*r)->upstreamState(s);
    };
    upstreamConnectionIs(upstream_->connection().ptr());
}

String8 Relay::upstreamReason() const {
    // The reason it went for, while it stays away: the retries' own
    // failures do not change what the mirrors were told.
    if (upstream_->state() != Mount::State::live && !told_.empty()) return told_;
    if (!upstream_->reason().empty()) return upstream_->reason();
    switch (upstream_->state()) {
    case Mount::State::live: return {};
    case Mount::State::syncing: return "the relay is synchronising with its source";
    default: return "the relay is not connected to its source yet";
    }
}

MountServer::Setup Relay::setup() {
    std::weak_ptr<Relay*> self = self_;
    return [self](Connection& c) -> Ptr<Mount> {
        auto r = self.lock();
        if (!r || !*r) throwRangeException("the relay is gone");
        Relay& relay = **r;
        relay.prune();
        auto d = std::make_unique<Downstream>();
        d->mount = Mount::mountNew(nullptr, relay.options_);
        d->connection = &c;
        for (auto const& root : relay.upstream_->replicaRoots()) d->mount->entityIs(root);
        Downstream* dp = d.get();
        // Syncing: the connection is live and nothing is announced yet, so
        // the peer learns that the source is not live before the replay.
        d->mount->onState = [self, dp](Mount::State s) {
            auto rr = self.lock();
            if (!rr || !*rr) return;
            Relay& relay = **rr;
            if (s != Mount::State::syncing) {
                // Its connection ended: let go of it soon, not from inside
                // its own observer.
                if (s != Mount::State::live) relay.pruneSoon(*dp->connection->activity());
                return;
            }
            Connection& c = *dp->connection;
            dp->tap = std::make_unique<Tap>(relay, *dp, c.handler());
            c.handlerIs(dp->tap.get());
            if (relay.upstream_->state() != Mount::State::live) c.upstreamIs(false, relay.upstreamReason());
        };
        c.onPeerBarrier = [self, dp](std::uint64_t seq) {
            if (auto rr = self.lock(); rr && *rr) (*rr)->downstreamBarrier(*dp, seq);
            else dp->connection->barrierAnswerIs(seq);
        };
        relay.downstream_.push_back(std::move(d));
        return dp->mount;
    };
}

void Relay::pruneSoon(ActivityConfig& activity) {
    if (pruneDue_) return;
    pruneDue_ = true;
    std::weak_ptr<Relay*> self = self_;
    activity.timerIs(ActivityConfig::Clock::duration::zero(), [self] {
        if (auto r = self.lock(); r && *r) {
            (*r)->pruneDue_ = false;
            (*r)->prune();
        }
    });
}

void Relay::prune() {
    auto ended = [](Connection const& c) {
        return c.state() == Connection::State::closed || c.state() == Connection::State::refused;
    };
    for (auto it = writers_.begin(); it != writers_.end();) {
        if (ended(*it->second)) it = writers_.erase(it);
        else ++it;
    }
    downstream_.erase(std::remove_if(downstream_.begin(), downstream_.end(),
                                     [&](std::unique_ptr<Downstream> const& d) {
                                         if (!ended(*d->connection)) return false;
                                         d->mount->onState = nullptr;
                                         d->connection->onPeerBarrier = nullptr;
                                         return true;
                                     }),
                      downstream_.end());
}

void Relay::rootsChanged() {
    std::vector<Ptr<Entity>> const& roots = upstream_->replicaRoots();
    for (auto const& d : downstream_) {
        // A root made anew leaves the old one behind: it goes first.
        std::vector<Ptr<Entity>> const mine = d->mount->entities();
        for (auto const& e : mine) {
            if (std::find(roots.begin(), roots.end(), e) == roots.end()) d->mount->entityDel(e);
        }
        for (auto const& e : roots) d->mount->entityIs(e);
    }
}

void Relay::upstreamState(Mount::State s) {
    upstreamConnectionIs(upstream_->connection().ptr());
    // The mirrors keep the reason the drop gave while the replay runs.
    if (s == Mount::State::syncing) return;
    bool const live = s == Mount::State::live;
    if (!live) answerPending(~std::uint64_t{0});
    told_ = String8();
    String8 const why = upstreamReason();
    told_ = why;
    for (auto const& d : downstream_) d->connection->upstreamIs(live, why);
}

void Relay::upstreamConnectionIs(Connection* c) {
    if (!c || c == hooked_.ptr()) return;
    hooked_ = c;
    // Barriers sent on the previous connection have no answer to wait for.
    answerPending(~std::uint64_t{0});
    std::weak_ptr<Relay*> self = self_;
    c->onPeerError = [self, before = std::move(c->onPeerError)](EntityId e, AttributeId a,
                                                                  String8 const& text) {
        if (before) before(e, a, text);
        if (auto r = self.lock(); r && *r) (*r)->upstreamError(e, a, text);
    };
    c->onBarrierAck = [self, before = std::move(c->onBarrierAck)](std::uint64_t seq) {
        if (before) before(seq);
        if (auto r = self.lock(); r && *r) (*r)->upstreamBarrierAck(seq);
    };
}

void Relay::peerRecord(Downstream& d, NboAttrLog::In& in) {
    NboAttrLog::Record const& r = in.record();
    if (r.framework || !d.mount->demuxer()) return;
    StreamAdapter* a = d.mount->demuxer()->reactor(r.header.entityId);
    if (upstream_->state() != Mount::State::live) {
        // Applied here, the write would reach no source, and the source's
        // replay would undo it later: it is refused, and the writer's
        // replica is told the value it has here, as a source does.
        if (a) {
            Ptr<StreamAdapter> hold(a);
            in.positionIs(r.begin);
            try {
                a->handleAttrDeserialization(r.header.attrId, 0, 0, Ptr<NboAttrLog::In>(&in));
            } catch (Exception const&) {
            }
        }
        raise(WriteUpdateRefusedException("not applied: the relay's source is not live: " +
                                          upstreamReason()));
    }
    if (!a) return;
    Ptr<Entity const> e = a->kelNotifierEntity();
    if (e) writers_[WriteKey{e.ptr(), r.header.attrId}] = d.connection;
}

void Relay::upstreamError(EntityId entity, AttributeId attr, String8 const& text) {
    if (entity.isNull() || !upstream_->demuxer()) return;
    StreamAdapter* a = upstream_->demuxer()->reactor(entity);
    Ptr<Entity const> e = a ? a->kelNotifierEntity() : nullptr;
    if (!e) return;
    auto it = writers_.find(WriteKey{e.ptr(), attr});
    if (it == writers_.end()) return;
    for (auto const& d : downstream_) {
        if (d->connection != it->second || !d->mount->demuxer()) continue;
        StreamAdapter* down = d->mount->demuxer()->adapterFor(e.ptr());
        if (down) d->connection->errorIs(down->entityId(), attr, text);
    }
}

void Relay::downstreamBarrier(Downstream& d, std::uint64_t seq) {
    Connection* up = upstream_->connection().ptr();
    if (!up || !up->isLive() || upstream_->state() != Mount::State::live) {
        d.connection->barrierAnswerIs(seq);
        return;
    }
    pending_.push_back(Pending{up->barrierIs(), d.connection, seq});
}

void Relay::upstreamBarrierAck(std::uint64_t seq) { answerPending(seq); }

void Relay::answerPending(std::uint64_t upTo) {
    auto answered = std::stable_partition(pending_.begin(), pending_.end(),
                                          [upTo](Pending const& p) { return p.upstreamSeq > upTo; });
    std::vector<Pending> done(std::make_move_iterator(answered), std::make_move_iterator(pending_.end()));
    pending_.erase(answered, pending_.end());
    for (auto const& p : done) {
        p.downstream->barrierAnswerIs(p.seq);
        p.downstream->flush();
    }
}

} // namespace Kel
