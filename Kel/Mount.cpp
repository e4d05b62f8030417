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
    if (failure_.empty() && (state_ != State::syncing || !replayComplete())) return;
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
    if (state_ == State::syncing && replayComplete()) stateIs(State::live);
}

void Mount::onEntityIdWanted(Entity& e) {
    // A member of a container (an entity parented by one that is not a
    // directory) is announced by its container's records, never as a root
    // of its own: whoever wants its id waits for that.
    if (e.parent() && !dynamic_cast<Dir*>(e.parent())) return;
    Ptr<Entity> p(&e);
    if (std::find(wanted_.begin(), wanted_.end(), p) == wanted_.end()) wanted_.push_back(p);
    if (demuxer_) demuxer_->postRound();
}

void Mount::onFlowOutRound() {
    if (!demuxer_ || wanted_.empty()) return;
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
    : mount_(m), connect_(std::move(c)), options_(o), activity_(a) {}

Reconnector::~Reconnector() { stop(); }

void Reconnector::start() {
    if (running_) return;
    running_ = true;
    delay_ = std::chrono::milliseconds(0);
    attempt();
}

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

void Reconnector::retryLater() {
    if (!running_ || timer_) return;
    auto d = delay_;
    delay_ = std::min(backoffMax, std::max(backoffMin, delay_ * 2));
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

} // namespace Kel
