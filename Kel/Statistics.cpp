/*
 * Keeps traffic counts for each connection and shows them to peers that ask. A connection enters
 * through mountIs, directly or by way of setupOf, and gets a numbered slot with a ConnectionStats
 * entity. Its hello settles whether it follows its own entity or those of all connections. While
 * anyone subscribes, a timer copies the counters into the entities; endOf then takes the final
 * counts, and a second timer deletes the slot later. The maps, sets and lists share the slot
 * number as key, so they have to change together. The first half makes the entity's attributes
 * readable by name or id through a generic interface.
 */
#include <Kel/Statistics>

#include <Kel/GenericIf>
#include <Kel/NboAttrLogFlow>

#include <array>
#include <ctime>

namespace Kel {

// --- ConnectionStats -------------------------------------------------------------------

KEL_ENTITY_ADAPTER_DEFINITIONS(ConnectionStats)

KelAttr const* ConnectionStats::KelNboAttrLogSa::attrDesc(AttributeId id) {
    if (KelAttr const* a = ConnectionStats::_fwkType()->attrById(id)) return a;
    return Entity::_fwkType()->attrById(id);
}

namespace {

// Read by everyone, written by none but the statistics.
constexpr KelAttr::AttrFlags readOnlyAttr{
    KelAttr::registered | KelAttr::hasMutator | KelAttr::storedInEntity, 0};

// One row for each attribute: its name, its id and a getter that wraps the current value. The
// lambdas that fill get capture nothing, which is what lets them convert to a plain function
// pointer.
struct StatsAttr {
    char const* name;
    AttributeId id;
    Ptr<GenericIf> (*get)(ConnectionStats const& s, bool isConst);
};

#define KEL_CONNECTION_STATS_ROW(n, N, aid, T)                                                     \
    {#n, aid, [](ConnectionStats const& s, bool c) { return genericValue<T>(s.n(), c); }},
// Each attribute expands to +1, so the array size reads 0 +1 +1 and so on: three attributes would
// give 3. Size and rows come from the same list and cannot drift apart.
#define KEL_CONNECTION_STATS_ONE(n, N, aid, T) +1
constexpr std::array<StatsAttr, 0 KEL_CONNECTION_STATS_ATTRIBUTES(KEL_CONNECTION_STATS_ONE)>
    statsAttrs{{KEL_CONNECTION_STATS_ATTRIBUTES(KEL_CONNECTION_STATS_ROW)}};
#undef KEL_CONNECTION_STATS_ROW
#undef KEL_CONNECTION_STATS_ONE

class StatsGenericIf;

// Passes the entity's changes to its generic interface's reactors.
class StatsGenericAdapter : public ConnectionStats::NotifieeConst {
public:
    // owner is kept as a raw pointer, since the owner itself holds a Ptr to this adapter; the
    // owner's destructor clears it through ownerIs.
    StatsGenericAdapter(Ptr<ConnectionStats> const& e, StatsGenericIf* owner) : owner_(owner) {
        PtrInterface::hasNotificationActiveIs(true);
        isWeakReferenceIs(true);
        notifierIs(e);
        isRegisteredNotifieeIs(true);
    }
    void ownerIs(StatsGenericIf* o) { owner_ = o; }
    // Defined after StatsGenericIf, as the conversion to PtrInterface* needs the complete class.
    PtrInterface* kelRawReactor() const override;
#define KEL_CONNECTION_STATS_FORWARD(n, N, aid, T)                                                 \
    void on##N() override { changed(aid); }
    // Makes one override for each listed attribute, all ending in changed() with that attribute's
    // id.
    KEL_CONNECTION_STATS_ATTRIBUTES(KEL_CONNECTION_STATS_FORWARD)
#undef KEL_CONNECTION_STATS_FORWARD

private:
    void changed(AttributeId id);
    StatsGenericIf* owner_;
};

// Generic access to one entity. It holds the entity by Ptr, so the entity lives at least as long
// as this interface, and looks attributes up in statsAttrs before it falls back to the base class.
class StatsGenericIf : public GenericIfEntity {
public:
    StatsGenericIf(Ptr<ConnectionStats> e, bool isConst)
        : GenericIfEntity(isConst), entity_(std::move(e)) {
        // The qualified call skips this class's own override, which would go through adapter_
        // while that is still null.
        PtrInterface::hasNotificationActiveIs(true);
        adapter_ = new StatsGenericAdapter(entity_, this);
    }

    KelType const* type() const override { return ConnectionStats::_fwkType(); }
    Entity const* entityPtr() const override { return entity_.ptr(); }

    AttributeId attributeId(String8 name) const override {
        for (auto const& a : statsAttrs) {
            if (name == a.name) return a.id;
        }
        return GenericIfEntity::attributeId(std::move(name));
    }

    // Reads only: a write of any of the counts is refused as an operation
    // this type does not support, on any instance.
    Ptr<GenericIf> attributeOp(AttributeOp const& op, Ptr<GenericIf const> const& index,
                               Ptr<GenericIf> const& value) override {
        // Checked before the lookup, so a const instance refuses a write to inherited attributes
        // too, not just to the counts.
        if (AttributeOp::isMutating(op.opId) && isConst_) {
            throwConstException("attempting to modify a const instance");
        }
        for (auto const& a : statsAttrs) {
            if (a.id != op.attrId) continue;
            if (index) throwBadIndexAttrException(a.name);
            if (op.opId == AttributeOp::opGet) return a.get(*entity_, isConst_);
            throwOpNotSupportedException(a.name, op.opId, false);
        }
        return GenericIfEntity::attributeOp(op, index, value);
    }

    using GenericIf::clone;
    Ptr<GenericIf> clone() override { return new StatsGenericIf(entity_, isConst_); }

    // The adapter follows only when notificationActiveIs returns true; otherwise it is left as it
    // is.
    void hasNotificationActiveIs(bool active) override {
        if (!notificationActiveIs(active)) return;
        adapter_->notificationActiveIs(active);
    }

    // Called by the adapter for each change. With no reactors there is nothing to do; onAttribute
    // runs only if kelOnAttribute returned false.
    void changed(AttributeId id) {
        if (notifieeListOf(*this).empty()) return;
        if (kelOnAttribute(id, nullptr)) return;
        onAttribute(id);
    }

protected:
    ~StatsGenericIf() override {
        // The adapter is counted by reference and may outlive this object. With the owner cleared
        // first, a late change ends in StatsGenericAdapter::changed instead of reaching a
        // destroyed interface.
        adapter_->ownerIs(nullptr);
        adapter_->notifierIs(nullptr);
    }

private:
    Ptr<ConnectionStats> entity_;
    Ptr<StatsGenericAdapter> adapter_;
};

PtrInterface* StatsGenericAdapter::kelRawReactor() const { return owner_; }
void StatsGenericAdapter::changed(AttributeId id) {
    if (owner_) owner_->changed(id);
}

} // namespace

ConnectionStats::_Type::_Type() : KelType("ConnectionStats", nullptr, Entity::_fwkType(), 0) {
    isEntityIs(true);
    hasGenericIfSupportIs(true);
    sizeIs(sizeof(ConnectionStats));
    constructorArgNameQEnq("name");
    constructorArgTypeQEnq("Kel::Name");
#define KEL_CONNECTION_STATS_DESCRIBE(n, N, aid, T)                                                \
    attributeQEnq(new KelAttr(Name(#n), aid, this, typeOfCached<T>(), nullptr, readOnlyAttr, 0));
    KEL_CONNECTION_STATS_ATTRIBUTES(KEL_CONNECTION_STATS_DESCRIBE)
#undef KEL_CONNECTION_STATS_DESCRIBE
}

ConnectionStats::_Type* ConnectionStats::_fwkType() {
    // The static's initializer runs once, at the first call from anywhere, so the type is
    // registered and linked under Entity a single time.
    static _Type* const t = [] {
        auto* type = new _Type();
        type->livesForeverIs();
        KelType::typeNodeIs(type, "Kel::ConnectionStats");
        Entity::_fwkType()->derivedTypeQEnq(Ptr<KelType>(type));
        return type;
    }();
    return t;
}

namespace {
// A mirror instantiates announced entities by type name: the type is known
// from the moment the library is loaded.
[[maybe_unused]] ConnectionStats::_Type const* const registeredAtLoad = ConnectionStats::_fwkType();
} // namespace

KelType const* ConnectionStats::fwkType() const { return _fwkType(); }

// Reads just the name from the stream, the one constructor argument the type declares. Unlike
// mountIs, it does not mark the entity as a source.
Ptr<PtrInterface> ConnectionStats::_Type::newEntity(Ptr<NboAttrLog::In> const& in, NotifieeBitSet,
                                                    unsigned, PtrInterface*) const {
    return Ptr<ConnectionStats>(new ConnectionStats(Name(in->nextString())));
}

Ptr<GenericIf> ConnectionStats::_Type::genericIf_(PtrInterface* p, bool isConst) const {
    auto* s = dynamic_cast<ConnectionStats*>(p);
    if (!s) GenericIf::throwTypeException(name());
    Ptr<GenericIf> g = new StatsGenericIf(Ptr<ConnectionStats>(s), isConst);
    g->hasNotificationActiveIs(true);
    return g;
}

ConnectionStats::ConnectionStats(Name name) : NotifyingEntity(std::move(name)) {}
ConnectionStats::~ConnectionStats() = default;

Ptr<ConnectionStats> ConnectionStats::connectionStatsNew(Name name) {
    return new ConnectionStats(std::move(name));
}

String8 ConnectionStats::attributeString(AttributeId id) const {
    for (auto const& a : statsAttrs) {
        if (a.id == id) return a.name;
    }
    return Entity::attributeString(id);
}

ValidPtr<Entity::KelNboAttrLogSa> ConnectionStats::kelNboAttrLogSaIs(NotifieeBitSet bits,
                                                                     unsigned options,
                                                                     Ptr<NboAttrLog::Out> const& log,
                                                                     PtrInterface* owner) {
    // The source's are never written at once: every record goes out from a
    // drain, where the demuxer counts it apart.
    if (source_) {
        bits.set(NotifieeBitSet::deferAll);
        bits.set(NotifieeBitSet::readOnlyRemote);
    }
    return detail::nboAttrLogSaIsOf<KelNboAttrLogSa>(*this, bits, options, log, owner);
}

// Gives UTC with six digits of fraction: 1500000 becomes 1970-01-01T00:00:01.500000Z. Zero stands
// for no time and gives an empty string.
String8 rfc3339Micros(std::uint64_t micros) {
    if (!micros) return String8();
    std::time_t const secs = static_cast<std::time_t>(micros / 1000000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return String8(std::string(buf, n) +
                   format(".%06uZ", static_cast<unsigned>(micros % 1000000)).str());
}

// --- ConnectionStatistics ----------------------------------------------------------------

namespace {

char const* stateText(Connection::State s) {
    switch (s) {
    case Connection::State::handshaking: return "handshaking";
    case Connection::State::live: return "live";
    case Connection::State::closed: return "closed";
    case Connection::State::refused: return "refused";
    }
    // Reached only by a value outside the enumerators. Without a default label, a compiler that
    // checks enum switches can point out a missing state.
    return "?";
}

} // namespace

Ptr<ConnectionStatistics> ConnectionStatistics::statisticsNew(ActivityConfig* activity,
                                                              Options const& options) {
    return new ConnectionStatistics(activity, options);
}

// A null activity means the current one; both timers run on it.
ConnectionStatistics::ConnectionStatistics(ActivityConfig* activity, Options const& options)
    : activity_(activity ? activity : ActivityConfig::current()), options_(options) {}

ConnectionStatistics::~ConnectionStatistics() {
    close();
    if (auto* m = globalNboAttrLogDemuxerManager()) {
        // close() keeps the slots and their entities, so each uncounted mark still set can be
        // taken back here.
        for (auto const& [n, s] : slots_) m->uncountedIs(s.entity.ptr(), false);
    }
}

// The returned function holds a Ptr to the statistics and so keeps them alive. An empty setup
// gives a plain mount; a null mount from setup is passed on and the connection is not counted.
MountServer::Setup ConnectionStatistics::setupOf(MountServer::Setup setup) {
    Ptr<ConnectionStatistics> self(this);
    return [self, setup = std::move(setup)](Connection& c) {
        Ptr<Mount> m = setup ? setup(c) : Mount::mountNew(nullptr);
        if (m) self->mountIs(m, c);
        return m;
    };
}

void ConnectionStatistics::mountIs(Ptr<Mount> const& m, Connection& c) {
    // A second call for the same connection changes nothing, so its callbacks are not wrapped
    // twice.
    if (!m || closed_ || byConnection_.count(&c)) return;
    unsigned number;
    if (!freeNumbers_.empty()) {
        // The smallest free number goes first, which keeps entity names low and reused.
        number = *freeNumbers_.begin();
        freeNumbers_.erase(freeNumbers_.begin());
    } else {
        number = nextNumber_++;
    }
    Slot& slot = slots_[number];
    slot.number = number;
    slot.entity = ConnectionStats::connectionStatsNew(Name(format("connection%u", number)));
    slot.entity->isSourceIs(true);
    slot.entity->stateIs(stateText(c.state()));
    slot.entity->bufferBoundIs(c.out()->limits().capacity);
    if (auto* mgr = globalNboAttrLogDemuxerManager()) mgr->uncountedIs(slot.entity.ptr(), true);
    // The Ptr keeps the connection alive while its address is a key in byConnection_, so no other
    // connection can turn up at that address meanwhile.
    slot.connection = Ptr<Connection>(&c);
    slot.mount = m;
    byConnection_.emplace(&c, number);
    // Those who follow every connection learn of this one.
    for (unsigned a : allSubscribers_) {
        // The new slot is not among the subscribers yet; if it asks for all, helloOf gives it its
        // own entity along with the rest.
        auto sub = slots_.find(a);
        if (sub != slots_.end() && sub->second.mount) sub->second.mount->entityIs(slot.entity);
    }
    Ptr<ConnectionStatistics> self(this);
    // An observer already set is kept and runs first. The callback's Ptr to the statistics and the
    // slot's Ptr to the connection form a cycle, which endOf or close() breaks by dropping the
    // slot's side.
    c.onPeerHello = [self, observer = std::move(c.onPeerHello)](Connection& x) {
        if (observer) observer(x);
        self->helloOf(x);
    };
    c.onState = [self, observer = std::move(c.onState)](Connection& x) {
        if (observer) observer(x);
        if (x.state() == Connection::State::closed || x.state() == Connection::State::refused)
            self->endOf(x);
    };
    // Mounted on a connection that is under way already: it has asked.
    if (c.isLive()) helloOf(c);
}

// Subscribes a connection according to what its peer asks, at most once: a repeated hello stops at
// slot.subscribed. If both bits are set, the one for all connections wins.
void ConnectionStatistics::helloOf(Connection& c) {
    auto it = byConnection_.find(&c);
    if (it == byConnection_.end() || closed_) return;
    Slot& slot = slots_[it->second];
    if (slot.subscribed || !slot.mount) return;
    std::uint64_t const asks = c.peerAsks();
    bool const all = asks & NboAttrLog::Wire::Ask::allStatistics;
    if (!all && !(asks & NboAttrLog::Wire::Ask::ownStatistics)) return;
    slot.subscribed = true;
    ++subscribers_;
    // Current counts go out with the replay that follows.
    if (all) {
        allSubscribers_.insert(slot.number);
        for (auto& [n, s] : slots_) {
            refresh(s);
            slot.mount->entityIs(s.entity);
        }
    } else {
        refresh(slot);
        slot.mount->entityIs(slot.entity);
    }
    arm();
}

// Runs once for a connection, as the first call erases its key and a later one finds nothing. The
// entity and its slot stay behind in closing_.
void ConnectionStatistics::endOf(Connection& c) {
    auto it = byConnection_.find(&c);
    if (it == byConnection_.end()) return;
    Slot& slot = slots_[it->second];
    byConnection_.erase(it);
    // The final counts; the entity stays a while with them.
    refresh(slot);
    if (slot.subscribed) {
        slot.subscribed = false;
        --subscribers_;
        // When the last follower of all connections leaves, the numbers slotDel held back can be
        // used again.
        if (allSubscribers_.erase(slot.number) && allSubscribers_.empty()) {
            for (unsigned n : heldBack_) numberFree(n);
            heldBack_.clear();
        }
    }
    slot.connection = nullptr;
    slot.mount = nullptr;
    slot.closedAt = ActivityConfig::Clock::now();
    closing_.push_back(slot.number);
    // Passing the closing time as now means that slots go early only to get back to the limit.
    // This may delete the slot just added, so the slot reference must not be used afterwards.
    if (closing_.size() > options_.keepClosedMost) expireAt(slot.closedAt);
    armExpiry();
}

// Includes the entities of closed connections that have not expired yet.
std::vector<Ptr<ConnectionStats>> ConnectionStatistics::entities() const {
    std::vector<Ptr<ConnectionStats>> v;
    v.reserve(slots_.size());
    for (auto const& [n, s] : slots_) v.push_back(s.entity);
    return v;
}

// Null once the connection has ended, even while its entity is still listed by entities().
Ptr<ConnectionStats> ConnectionStatistics::entityFor(Connection const& c) const {
    auto it = byConnection_.find(&c);
    return it == byConnection_.end() ? nullptr : slots_.at(it->second).entity;
}

// Copies the connection's counters into its entity. A slot without a connection keeps its last
// values, which is how final counts survive later refreshes.
void ConnectionStatistics::refresh(Slot& s) {
    if (!s.connection) return;
    Connection& c = *s.connection;
    NboAttrLog::Out const& out = *c.out();
    NboAttrLog::In const& in = *c.in();
    NboAttrLog::Demuxer const* d = s.mount ? s.mount->demuxer() : nullptr;
    // Records that carry the statistics themselves are taken out: 120 records sent, 20 of them
    // uncounted, show as 100. Otherwise each refresh sent would raise the counts and cause another
    // change to send.
    std::uint64_t const ownRecords = d ? d->uncountedRecords() : 0;
    std::uint64_t const ownBytes = d ? d->uncountedBytes() : 0;
    ConnectionStats& e = *s.entity;
    e.peerIs(c.peerName());
    e.stateIs(stateText(c.state()));
    e.recordsInIs(in.records());
    e.bytesInIs(in.bytesTotal());
    e.recordsOutIs(out.records() - ownRecords);
    e.bytesOutIs(out.bytesTotal() - ownBytes);
    e.recordsDeferredIs(out.deferred());
    e.recordsCoalescedIs(out.coalesced());
    e.bufferUseIs(out.bytesBuffered());
    e.bufferBoundIs(out.limits().capacity);
    e.lastFullSyncIs(rfc3339Micros(d ? d->lastReplayEnd() : 0));
}

bool ConnectionStatistics::refreshAt(ActivityConfig::Clock::time_point now) {
    // The first refresh is let through whatever last_ holds; later ones need a full interval since
    // the one before.
    if (refreshes_ && now < last_ + options_.interval) return false;
    last_ = now;
    ++refreshes_;
    for (auto& [n, s] : slots_) refresh(s);
    return true;
}

void ConnectionStatistics::slotDel(unsigned number) {
    auto it = slots_.find(number);
    if (it == slots_.end()) return;
    // Holds the entity past the erase, as the subscribers and the demuxer manager still need it
    // below.
    Ptr<ConnectionStats> e = it->second.entity;
    slots_.erase(it);
    for (unsigned a : allSubscribers_) {
        auto sub = slots_.find(a);
        if (sub != slots_.end() && sub->second.mount) sub->second.mount->entityDel(e);
    }
    if (auto* mgr = globalNboAttrLogDemuxerManager()) mgr->uncountedIs(e.ptr(), false);
    // A client that follows every connection keeps the replica it was
    // given; a new entity of the same name would be a second root of one
    // name there. Its number waits until no such client is left.
    if (allSubscribers_.empty()) numberFree(number);
    else heldBack_.push_back(number);
}

// Expects a number whose slot is gone. With nextNumber_ at 5 and 2 free, freeing 4 lowers
// nextNumber_ to 4 and drops 4 from the set; 2 stays, since 3 is still taken.
void ConnectionStatistics::numberFree(unsigned number) {
    freeNumbers_.insert(number);
    // The highest numbers free again are not kept apart.
    while (!freeNumbers_.empty() && *freeNumbers_.rbegin() == nextNumber_ - 1) {
        freeNumbers_.erase(std::prev(freeNumbers_.end()));
        --nextNumber_;
    }
}

// Deletes closed slots that are due, or that exceed keepClosedMost whatever their age, and returns
// how many. With a limit of 2 and three waiting, the oldest goes at once and the other two stay
// until their time is up.
std::size_t ConnectionStatistics::expireAt(ActivityConfig::Clock::time_point now) {
    // In the order they closed: the first is the first due.
    std::size_t n = 0;
    while (!closing_.empty()) {
        auto it = slots_.find(closing_.front());
        if (it != slots_.end() && now < it->second.closedAt + options_.keepClosed &&
            closing_.size() <= options_.keepClosedMost)
            break;
        closing_.pop_front();
        if (it == slots_.end()) continue;
        slotDel(it->first);
        ++n;
    }
    return n;
}

void ConnectionStatistics::arm() {
    // At most one refresh timer waits at a time, and none is started without subscribers. After
    // the last one leaves, a waiting timer fires once more and is not renewed.
    if (timer_ || closed_ || !subscribers_) return;
    // The destructor (through close) deletes a waiting timer.
    timer_ = activity_->timerIs(last_ + options_.interval, [this] {
        // Cleared first, or the arm() below would take the timer as still waiting and the
        // refreshes would stop.
        timer_ = 0;
        refreshAt(ActivityConfig::Clock::now());
        arm();
    });
}

// One timer, set for the oldest closed slot, is enough, as closing_ is in closing order. After
// each expiry it is set again for the next.
void ConnectionStatistics::armExpiry() {
    if (expiryTimer_ || closed_ || closing_.empty()) return;
    auto it = slots_.find(closing_.front());
    ActivityConfig::Clock::time_point const first =
        it == slots_.end() ? ActivityConfig::Clock::now() : it->second.closedAt + options_.keepClosed;
    expiryTimer_ = activity_->timerIs(first, [this] {
        expiryTimer_ = 0;
        expireAt(ActivityConfig::Clock::now());
        armExpiry();
    });
}

// Final, and harmless to repeat: closed_ stays set, so mountIs, helloOf and both timers do nothing
// more. The entities remain readable, while the connections and mounts are let go.
void ConnectionStatistics::close() {
    closed_ = true;
    for (auto* t : {&timer_, &expiryTimer_}) {
        if (*t) activity_->timerDel(*t);
        *t = 0;
    }
    for (auto& [n, s] : slots_) {
        s.connection = nullptr;
        s.mount = nullptr;
        s.subscribed = false;
    }
    // With the keys gone, a state change still arriving from a connection finds no slot in endOf
    // and is ignored.
    byConnection_.clear();
    allSubscribers_.clear();
    subscribers_ = 0;
}

} // namespace Kel
