/*
 * Replicates entities over a connection in both directions. Local changes are queued per adapter
 * and drained in rounds, each turn held to a record budget; incoming records are looked up by
 * entity id and applied to the adapter bound to it. The Demuxer's id table joins the two sides: an
 * announcement, sent or received, binds an adapter there, and records for an unbound id are
 * refused. Scheduling an adapter posts a zero-delay timer on the connection's activity, which runs
 * the round. Closing the connection or destroying the demuxer calls clear(), which undoes the
 * bindings and the queue.
 */
#include <Kel/Activity>
#include <Kel/Connection>
#include <Kel/NboAttrLogFlow>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>

namespace Kel {
namespace NboAttrLog {

// --- FlowOut ---------------------------------------------------------------------

FlowOut::FlowOut(Ptr<Out> const& log, Ptr<Entity::KelNboAttrLogSa> const& adapter,
                 ConnectDesc const& desc, bool flag, AttributeId startAttr)
    : log_(log), adapter_(adapter.ptr()), desc_(desc), startAttr_(startAttr), flag_(flag) {}

FlowOut::~FlowOut() = default;

// A pending abort counts as dirty even when no bookmark is set, so a flow that holds nothing but
// aborts still reports work.
bool FlowOut::hasDirtyAttributes() const { return !aborts_.empty() || bookmark_.has_value(); }

// Keeps aborts_ free of duplicates and in the order of first request. Switching on an id already
// listed, or off one that is absent, changes nothing.
void FlowOut::pendingAbortIs(AttributeId id, bool on) {
    auto it = std::find(aborts_.begin(), aborts_.end(), id);
    if (on && it == aborts_.end()) aborts_.push_back(id);
    if (!on && it != aborts_.end()) aborts_.erase(it);
}

// --- typed references ------------------------------------------------------------------

Ptr<Entity> demuxerEntity(Demuxer const* d, EntityId id) {
    // A null id is a valid null reference and gives nullptr. An unknown id, or a missing demuxer,
    // raises instead, so a null result always means the reference itself was null.
    if (id.isNull()) return nullptr;
    Entity* e = d ? d->entity(id) : nullptr;
    if (!e) raise(AttrLogEntityException("unknown entity id " + idText(id)));
    return e;
}

// --- Demuxer -----------------------------------------------------------------------

Ptr<Demuxer> Demuxer::demuxerNew(Ptr<Out> const& out, Ptr<In> const& in) {
    // A Demuxer has to live under reference counting: postRound() makes a Ptr from this, which an
    // object on the stack could not bear.
    return new Demuxer(out, in);
}

Demuxer::Demuxer(Ptr<Out> const& out, Ptr<In> const& in) : out_(out), in_(in) {
    if (in_) in_->demuxerIs(this);
    // Either log may be null; they are tied to each other only when both are there.
    if (out_ && in_) {
        out_->reverseLogIs(in_.ptr());
        in_->reverseLogIs(out_.ptr());
    }
    if (auto* m = globalNboAttrLogDemuxerManager()) m->demuxerIs(this);
}

Demuxer::~Demuxer() {
    clear();
    // The In is unhooked only if it still points here, so a demuxer set on it since then stays in
    // place.
    if (in_ && in_->demuxer() == this) in_->demuxerIs(nullptr);
    if (auto* m = globalNboAttrLogDemuxerManager()) m->demuxerDel(this);
}

// Throws if one more entity would break a limit. An id already bound takes no new place and passes
// even when the table is full. With a limit of 3 and three entries, a fourth id throws because 3
// >= 3.
void Demuxer::entityRoomCheck(EntityId const& id) const {
    std::size_t const limit = in_ ? in_->limits().maxEntities : Limits().maxEntities;
    if (reactor(id)) return;
    if (byId_.size() >= limit)
        throwRangeException(format("too many entities on this connection (its limit is %zu)", limit));
    if (shared_) shared_->peerEntityRoomCheck();
}

// The flag on the adapter makes the decrement happen once per counted adapter, which keeps
// peerMade_ and the shared total in step however the adapter leaves the table.
void Demuxer::peerMadeDel(StreamAdapter& a) {
    if (!a.peerMade()) return;
    a.peerMadeIs(false);
    --peerMade_;
    if (shared_) shared_->peerEntitiesIs(-1);
}

StreamAdapter* Demuxer::reactor(EntityId const& id) const {
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : it->second.ptr();
}

// Binds adapter to id so that an id has one adapter here and an adapter one id: another holder of
// the id is evicted, and an adapter bound under a different id leaves it first.
void Demuxer::reactorIs(EntityId const& id, Ptr<StreamAdapter> const& adapter) {
    if (!adapter) return;
    // The cached pointer holds no reference, so it must be dropped before the table can release
    // the adapter it names.
    lastReactor_ = nullptr;
    auto it = byId_.find(id);
    if (it != byId_.end() && it->second != adapter) {
        // The local reference keeps the evicted adapter alive through the cleanup that follows the
        // erase.
        Ptr<StreamAdapter> old = std::move(it->second);
        byId_.erase(it);
        peerMadeDel(*old);
        awaited_.erase(id);
        if (Ptr<Entity> e = old->kelNotifierEntity()) {
            auto b = byEntity_.find(e.ptr());
            // The entity may already be mapped to a newer adapter; only the evicted one's own
            // entry may go.
            if (b != byEntity_.end() && b->second == old.ptr()) byEntity_.erase(b);
        }
    }
    // An adapter moves to its new id.
    if (adapter->streamDemuxer() == this && adapter->entityIdInitialized() &&
        !(adapter->entityId() == id)) {
        auto o = byId_.find(adapter->entityId());
        // The old id may stand for another adapter by now, in which case its entry stays.
        if (o != byId_.end() && o->second == adapter) {
            byId_.erase(o);
            awaited_.erase(adapter->entityId());
        }
    }
    adapter->entityIdIs(id);
    adapter->entityIdInitializedIs(true);
    adapter->streamDemuxerIs(this);
    byId_[id] = adapter;
    if (Ptr<Entity> e = adapter->kelNotifierEntity()) byEntity_[e.ptr()] = adapter.ptr();
    // Only bindings made while a peer's record is being handled count against the peer. The flag
    // keeps an adapter that merely changes its id from being counted twice.
    if (peerRecord_ && !adapter->peerMade()) {
        adapter->peerMadeIs(true);
        ++peerMade_;
        if (shared_) shared_->peerEntitiesIs(1);
    }
}

// Undoes the binding and hands the reference to the caller, who decides whether the adapter lives
// on. An unknown id gives null.
Ptr<StreamAdapter> Demuxer::reactorDel(EntityId const& id) {
    lastReactor_ = nullptr;
    auto it = byId_.find(id);
    if (it == byId_.end()) return nullptr;
    Ptr<StreamAdapter> a = std::move(it->second);
    byId_.erase(it);
    peerMadeDel(*a);
    awaited_.erase(id);
    if (Ptr<Entity> e = a->kelNotifierEntity()) {
        auto b = byEntity_.find(e.ptr());
        if (b != byEntity_.end() && b->second == a.ptr()) byEntity_.erase(b);
    }
    return a;
}

// byEntity_ holds plain pointers; the references are in byId_. Code that removes an adapter from
// one must therefore see to the other.
StreamAdapter* Demuxer::adapterFor(Entity const* e) const {
    auto it = byEntity_.find(e);
    return it == byEntity_.end() ? nullptr : it->second;
}

Entity* Demuxer::entity(EntityId const& id) const {
    StreamAdapter* a = reactor(id);
    return a ? a->kelNotifierEntity().ptr() : nullptr;
}

void Demuxer::clear() {
    lastReactor_ = nullptr;
    // The tables are emptied into locals first, so whatever the cleanup below sets off finds no
    // adapter bound here.
    auto adapters = std::move(byId_);
    // A moved-from container is valid but its content is not specified in general, hence the
    // explicit clear.
    byId_.clear();
    byEntity_.clear();
    flowIns_.clear();
    awaited_.clear();
    auto queue = std::move(queue_);
    queue_.clear();
    queueHead_ = 0;
    // The drained front of a round that stopped part-way holds taken (null)
    // entries.
    for (auto& a : queue) {
        if (a) a->scheduledIs(false);
    }
    for (auto& [id, a] : adapters) {
        peerMadeDel(*a);
        if (Ptr<FlowOut> f = a->flowOutBase()) {
            f->streamAdapterIs(nullptr);
            a->flowOutBaseIs(nullptr);
        }
        a->scheduledIs(false);
        // An adapter bound to another demuxer since then keeps that binding.
        if (a->streamDemuxer() == this) a->streamDemuxerIs(nullptr);
    }
    // The adapters (and with them their companion reactors) go here.
}

void Demuxer::replayAwaitedIs(EntityId const& id) {
    // Unknown ids are ignored, and unbinding an id erases it here too, so awaited_ holds bound ids
    // only.
    if (reactor(id)) awaited_.insert(id);
}

Ptr<FlowIn> Demuxer::flowIn(EntityId const& id) const {
    auto it = flowIns_.find(id);
    return it == flowIns_.end() ? nullptr : it->second;
}

Ptr<FlowIn> Demuxer::flowInIs(EntityId const& id) {
    // The entry is made on first use and stays until flowInDel() or clear(); reactorDel() does not
    // touch it.
    Ptr<FlowIn>& f = flowIns_[id];
    if (!f) f = new FlowIn();
    return f;
}

void Demuxer::flowInDel(EntityId const& id) { flowIns_.erase(id); }

// --- counting apart ------------------------------------------------------------------

void Demuxer::attributeTo(bool uncounted) {
    // Settles what was written since the last mark, then moves the mark. If the mark stood at 10
    // records while uncounted and the Out is now at 14, 4 records go to the uncounted side; had it
    // been counted, nothing would be added.
    if (!out_) return;
    if (uncountedNow_) {
        uncountedRecords_ += out_->records() - markRecords_;
        uncountedBytes_ += out_->bytesTotal() - markBytes_;
    }
    markRecords_ = out_->records();
    markBytes_ = out_->bytesTotal();
    uncountedNow_ = uncounted;
}

// While it lives, what the Out counts is put to e's side (uncounted or
// not); nested scopes (a drain of another adapter inside a flush) switch
// and switch back.
struct Attribution {
    Demuxer& d;
    bool was;
    Attribution(Demuxer& dm, Entity const* e) : d(dm), was(dm.uncountedNow_) {
        auto* m = globalNboAttrLogDemuxerManager();
        switchTo(m && m->isUncounted(e));
    }
    // A drain: the adapter's entity is looked up only while some entity is
    // uncounted at all.
    Attribution(Demuxer& dm, StreamAdapter& a) : d(dm), was(dm.uncountedNow_) {
        auto* m = globalNboAttrLogDemuxerManager();
        switchTo(m && m->hasUncounted() && m->isUncounted(a.kelNotifierEntity().ptr()));
    }
    void switchTo(bool u) {
        if (u != was) d.attributeTo(u);
    }
    ~Attribution() {
        if (d.uncountedNow_ != was) d.attributeTo(was);
    }
    Attribution(Attribution const&) = delete;
    Attribution& operator=(Attribution const&) = delete;
};

// --- flow-outs ------------------------------------------------------------------------

void Demuxer::createFlowOut(Ptr<StreamAdapter> const& adapter, ConnectDesc const& desc, bool flag,
                            AttributeId startAttr) {
    if (!adapter) return;
    if (Ptr<FlowOut> f = adapter->flowOutBase()) {
        // A flow-out already under way is widened, not replaced. The comparison is unsigned:
        // against a flow starting at 5, a start of 3 moves it back, while -1 becomes 4294967295
        // and leaves it alone.
        if (static_cast<std::uint32_t>(startAttr) < static_cast<std::uint32_t>(f->startAttr())) {
            f->markDirtyFrom(startAttr);
            // A drain that stopped part-way may be past the attributes just marked, so it has to
            // begin at the top again.
            adapter->resumeAttrIs(0);
        }
    } else {
        Ptr<FlowOut> made = adapter->flowOutIs(out_, desc, flag, startAttr);
        if (!made) return;
        made->streamAdapterIs(adapter.ptr());
        adapter->flowOutBaseIs(made);
        adapter->resumeAttrIs(0);
    }
    flowOutScheduleIs(adapter.ptr());
}

void Demuxer::flowOutScheduleIs(StreamAdapter* a) {
    // The flag stands for one place in the queue, so an adapter is not queued twice. drain()
    // leaves it set when it puts the adapter back and clears it when the adapter is done.
    if (!a || a->scheduled()) return;
    a->scheduledIs(true);
    queue_.push_back(Ptr<StreamAdapter>(a));
    postRound();
}

void Demuxer::postRound() {
    // Drains run from the activity, after whatever is changing entities now
    // has returned: never in the middle of a writer.
    if (roundPosted_ || inRound_ || !connection_) return;
    // One timer at most is outstanding. None is posted during a round, since the running round
    // reads the queue as it grows.
    roundPosted_ = true;
    // The callback holds a reference, so the demuxer outlives the wait for the timer.
    Ptr<Demuxer> self(this);
    connection_->activity()->timerIs(ActivityConfig::Clock::duration::zero(), [self] {
        self->roundPosted_ = false;
        // The connection may have closed between posting and firing.
        if (self->connection_ && self->connection_->isLive()) self->flowOutRound();
    });
}

bool Demuxer::continueFlowOut() const {
    // Outside a round only the buffer room limits writing; inside one, the current adapter's
    // budget does as well.
    if (!out_ || !out_->hasSufficientBuffer()) return false;
    return !inRound_ || out_->records() < roundEnd_;
}

void Demuxer::flowOutRound() {
    // Room reported by the log during a drain would otherwise start a round within the round.
    if (inRound_ || !out_) return;
    inRound_ = true;
    flowCounter_ = 1;
    // Resets the round's state on every way out, exceptions included; a leftover inRound_ would
    // block all later rounds.
    struct End {
        Demuxer& d;
        ~End() {
            d.inRound_ = false;
            d.flowCounter_ = 0;
        }
    } end{*this};
    if (host_) host_->onFlowOutRound();
    // Passes over the waiting adapters, each drained for one budget in turn,
    // until the log lacks room or a whole pass writes nothing (the adapters
    // left wait for an id or for room).
    while (queueHead_ < queue_.size() && out_->hasSufficientBuffer()) {
        std::uint64_t before = out_->records();
        // Fixed at the start of the pass, so an adapter put back by drain() waits for the next
        // pass. With A, B and C queued, an unfinished A lands behind C, and B and C get their turn
        // first.
        std::size_t passEnd = queue_.size();
        // A drain may end the connection (a write that fails), and its end
        // clears the queue: the pass stops at the queue's end, not its own.
        while (queueHead_ < std::min(passEnd, queue_.size()) && out_->hasSufficientBuffer()) {
            // The move leaves a null entry behind, and the local reference keeps the adapter alive
            // even if clear() runs during the drain.
            Ptr<StreamAdapter> a = std::move(queue_[queueHead_++]);
            drain(*a);
        }
        // Cuts off the taken front only when it is over 64 entries and more than half the queue,
        // so the shifting stays cheap per entry. A head of 65 in a queue of 129 is cut (130 >
        // 129), in one of 130 it is not.
        if (queueHead_ > 64 && queueHead_ * 2 > queue_.size()) {
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(queueHead_));
            queueHead_ = 0;
        }
        if (out_->records() == before) break;
    }
    if (queueHead_ == queue_.size()) {
        queue_.clear();
        queueHead_ = 0;
    }
}

void Demuxer::drain(StreamAdapter& a) {
    Ptr<FlowOut> f = a.flowOutBase();
    // Between queueing and its turn the adapter may have lost its flow-out or its binding here; it
    // then just leaves the queue.
    if (a.streamDemuxer() != this || !f) {
        a.scheduledIs(false);
        return;
    }
    // Each drain gets a fresh budget. With 100 records out and a budget_ of 20, continueFlowOut()
    // answers false from 120 on.
    roundEnd_ = out_->records() + budget_;
    // Lives until the drain returns, so the sync-done record is put to the same side and
    // syncDoneIs() can go by uncountedNow_.
    Attribution attribution(*this, a);
    AttributeId r = 0;
    try {
        r = a.handleAttrFlowOut(a.resumeAttr());
    } catch (Exception const& e) {
        // The adapter cannot write what it holds: give it up rather than
        // retry it for ever, and say so.
        if (connection_ && connection_->onLocalError) {
            connection_->onLocalError(String8("flow-out of ") + a.name() + ": " + e.what());
        }
        f->streamAdapterIs(nullptr);
        a.flowOutBaseIs(nullptr);
        a.scheduledIs(false);
        return;
    }
    // A non-zero result is the attribute to resume from. The adapter is pushed directly because
    // flowOutScheduleIs() would turn it away while its scheduled flag is set.
    if (r != 0) {
        a.resumeAttrIs(r);
        queue_.push_back(Ptr<StreamAdapter>(&a));
        return;
    }
    if (a.flowOutHasDirty()) {
        // Changed meanwhile, before the drain's position: once more from the top.
        a.resumeAttrIs(0);
        queue_.push_back(Ptr<StreamAdapter>(&a));
        return;
    }
    // Read before the flow-out's state is freed. Only a flow from startAll is a full replay whose
    // end the peer is told; later partial changes end silently.
    bool replay = f->startAttr() == FlowOut::startAll;
    a.freeResyncState(f);
    f->streamAdapterIs(nullptr);
    a.flowOutBaseIs(nullptr);
    a.scheduledIs(false);
    if (replay) syncDoneIs(a);
}

void Demuxer::syncDoneIs(StreamAdapter& a) {
    // The peer learns that the entity's replay is complete.
    writeSyncMode(*out_, a.entityId(), StreamAdapter::syncDone);
    // Replays of uncounted entities leave the time alone. It is wall-clock time in microseconds
    // since the epoch.
    if (!uncountedNow_) {
        lastReplayEnd_ = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count());
    }
}

// --- records -----------------------------------------------------------------------------

void Demuxer::handleRecord(In& in) {
    Record const& r = in.record();
    // Marks that a peer's record is being handled, which reactorIs() reads to count new bindings.
    // The former value is restored, not cleared, so a nested call does not end the outer one's
    // mark.
    struct PeerRecord {
        bool& b;
        bool was;
        explicit PeerRecord(bool& x) : b(x), was(x) { b = true; }
        ~PeerRecord() { b = was; }
    } peerRecord{peerRecord_};
    if (r.framework) {
        if (r.kind != Wire::Kind::transaction) {
            throwRangeException(format("framework record %u is not for the demuxer",
                                       static_cast<unsigned>(r.kind)));
        }
        TransactionMarker const m = readTransactionMarker(in);
        StreamAdapter* a = reactor(m.entity);
        if (!a) {
            raise(AttrLogEntityException("transaction for unknown entity id " + idText(m.entity)));
        }
        // The handler may cause the adapter to be unbound; this reference keeps it alive until the
        // call returns.
        Ptr<StreamAdapter> hold(a);
        a->handleAttrTransaction(m.attr, m.type, m.n);
        return;
    }
    MsgHeader const& h = r.header;
    if (h.attrId == Wire::orphanAttrId && h.entityId == Wire::orphanEntityId) {
        try {
            orphanRecord(in);
        } catch (Exception const& e) {
            // The host hears of the refusal first; the exception still goes on to the caller.
            if (host_) host_->onAnnouncementRefused(e.what());
            throw;
        }
        return;
    }
    // Consecutive records are mostly of one entity: the last one found is
    // kept (and forgotten whenever the table changes).
    StreamAdapter* a = lastReactor_ && h.entityId == lastReactorId_ ? lastReactor_ : reactor(h.entityId);
    if (!a) raise(AttrLogEntityException("record for unknown entity id " + idText(h.entityId)));
    lastReactorId_ = h.entityId;
    lastReactor_ = a;
    // Only a header with lengthFlag 0 is held to its payloadLength. The check comes before the
    // record is applied: a header that says 8 with 6 bytes left throws and changes no attribute.
    if (h.lengthFlag == 0 && in.remaining() != h.payloadLength) {
        throwRangeException(format("record of attribute %d holds %zu bytes, its header says %" PRIu32,
                                   h.attrId, in.remaining(), h.payloadLength));
    }
    Ptr<StreamAdapter> hold(a);
    // Saves and restores the record being applied, so one applied within another gives the outer
    // one back, also after an exception.
    struct Applying {
        Demuxer& d;
        StreamAdapter* prev;
        AttributeId prevAttr;
        ~Applying() {
            d.applying_ = prev;
            d.applyingAttr_ = prevAttr;
        }
    } applying{*this, applying_, applyingAttr_};
    applying_ = a;
    applyingAttr_ = h.attrId;
    try {
        a->handleAttrDeserialization(h.attrId, 0, 0, nullptr);
    } catch (WriteUpdateRefusedException const&) {
        // A write the source refuses: the writer's replica is told the
        // current value (as an answer), then the refusal itself.
        in.positionIs(r.begin);
        applying_ = nullptr;
        // A failure to answer is swallowed so that it cannot take the place of the refusal, which
        // the throw below passes on.
        try {
            a->handleAttrDeserialization(h.attrId, 0, 0, Ptr<In>(&in));
        } catch (Exception const&) {
        }
        throw;
    }
    // Reached only by attribute records that were applied; transactions, announcements and failed
    // records are not counted.
    ++applied_;
}

// Handles an announcement by reading type, id and constructor arguments in the order they lie in
// the record. It ends with the id bound to a replica, with an unchanged table for a repeat, or
// with an exception.
void Demuxer::orphanRecord(In& in) {
    TypeId const t = readOrphanType(in);
    KelType const* type = KelType::typeNode(t.name);
    if (!type) raise(AttrLogEntityException("unknown type '" + t.name + "' announced"));
    EntityId const id = readOrphanId(in);
    // Checked before the entity is built, so an announcement over the limit costs no construction.
    entityRoomCheck(id);
    enterOrphanArgs(in);
    // An entity is built even if one is already known, since its name and arguments are what the
    // checks below compare. It is dropped when the known one stays.
    Ptr<PtrInterface> made = type->newEntity(Ptr<In>(&in), NotifieeBitSet(), 0, nullptr);
    in.expectEnd();
    Ptr<Entity> e(dynamic_cast<Entity*>(made.ptr()));
    if (!e) raise(AttrLogEntityException("type '" + t.name + "' does not make entities"));

    // Re-announced on this connection: the same entity stays. An id that
    // stands for another entity here (one of ours, or one the peer
    // announced before) is refused: taking it over would cut that entity
    // off the connection.
    if (StreamAdapter* known = reactor(id)) {
        Ptr<Entity> k = known->kelNotifierEntity();
        if (k && k->fwkType() == type && k->name() == e->name() && k->sameConstructorArgs(*e)) {
            return;
        }
        raise(AttrLogEntityException("announcement with entity id " + idText(id) + ", which is " +
                                     (k ? k->fullName() : String8("another adapter")) +
                                     "'s on this connection"));
    }
    bool rebound = false;
    if (host_) {
        // The host may offer a replica it already holds. It is used only if type and constructor
        // arguments agree; otherwise the newly built entity is bound.
        Ptr<Entity> existing = host_->replicaFor(type, e->name());
        if (existing && existing->fwkType() == type && existing->sameConstructorArgs(*e)) {
            // Two announcements of one type and name on one connection would
            // share a replica, and the second would take the first's records
            // away from it.
            if (StreamAdapter* bound = adapterFor(existing.ptr()); bound && bound->announcedToPeer()) {
                raise(AttrLogEntityException("announcement of a second " + t.name + " '" +
                                             e->name().string() + "' (entity id " + idText(id) +
                                             "; the first is " + idText(bound->entityId()) +
                                             "): a mirror tells roots apart by type and name"));
            }
            e = existing;
            rebound = true;
        }
    }
    NotifieeBitSet bits = host_ ? host_->replicaBits()
                                : NotifieeBitSet(NotifieeBitSet::notificationsOn |
                                                 NotifieeBitSet::flowControlled |
                                                 NotifieeBitSet::readOnlyProxy);
    Ptr<StreamAdapter> a = e->kelNboAttrLogSaIs(bits, 0, out_, nullptr);
    reactorIs(id, a);
    // Set although the peer did the announcing: announceIs() then returns this adapter instead of
    // announcing the entity back, and the check for a second announcement above relies on it.
    a->announcedToPeerIs(true);
    a->announcedByPeerIs(true);
    // The peer replays every entity it announces.
    awaited_.insert(id);
    if (host_) host_->onOrphan(e, rebound);
}

void Demuxer::handleOutputRoom() { flowOutRound(); }

void Demuxer::handleConnectionState(Connection& c) {
    if (c.state() == Connection::State::closed || c.state() == Connection::State::refused) {
        // Done before the host is told, so the host finds no bindings left when it reacts to the
        // end.
        clear();
    }
    if (host_) host_->onConnectionState(c);
}

// --- announcing ------------------------------------------------------------------------

EntityId Demuxer::idFor(Entity const& e) const { return processEntityId(e); }

// Announces e after the entities it refers to and returns its adapter. If it is already announced,
// the existing adapter comes back and nothing is written. The result is null within a reference
// cycle, so callers must allow for that.
Ptr<StreamAdapter> Demuxer::announceIs(Ptr<Entity> const& e, NotifieeBitSet bits, unsigned options,
                                       PtrInterface* owner) {
    if (!e) throwRangeException("null ValidPtr");
    if (StreamAdapter* a = adapterFor(e.ptr()); a && a->announcedToPeer()) return a;
    if (std::find(announcing_.begin(), announcing_.end(), e.ptr()) != announcing_.end()) {
        return nullptr; // a reference cycle: the entity is being announced already
    }
    // The list works as a stack: nested calls take off their own entry before returning, so
    // pop_back() removes this one.
    announcing_.push_back(e.ptr());
    struct Pop {
        std::vector<Entity const*>& v;
        ~Pop() { v.pop_back(); }
    } pop{announcing_};

    std::vector<Entity*> refs;
    e->referencedEntities(refs);
    // Referenced entities go out first, so the peer can resolve their ids. In a cycle A to B to A,
    // the inner call for A returns null, B is announced, then A.
    for (Entity* r : refs) {
        if (r) announceIs(Ptr<Entity>(r), bits, options, owner);
    }
    // Opened after the recursion, so each referenced entity is attributed by its own standing and
    // not by e's.
    Attribution attribution(*this, e.ptr());
    Ptr<StreamAdapter> a = e->kelNboAttrLogSaIs(bits, options, out_, owner);
    // Bound before the announcement is written, which gives the adapter its id. If the write
    // throws, the binding is taken back, but references already announced stay.
    reactorIs(idFor(*e), a);
    try {
        a->doSerializeOrphan();
    } catch (...) {
        reactorDel(a->entityId());
        throw;
    }
    // Set only once the write went through, so a failed announcement can be tried again.
    a->announcedToPeerIs(true);
    postRound();
    return a;
}

} // namespace NboAttrLog

// --- the thread's demuxers -----------------------------------------------------------------

namespace NboAttrLog {

// Holds plain pointers, which the Demuxer destructor removes. That destructor asks the manager of
// the thread it runs on, so a demuxer should be destroyed on the thread that made it.
void DemuxerManager::demuxerIs(Demuxer* d) { demuxers_.push_back(d); }

void DemuxerManager::uncountedIs(Entity const* e, bool on) {
    if (on) uncounted_.insert(e);
    else uncounted_.erase(e);
}

void DemuxerManager::demuxerDel(Demuxer* d) {
    auto it = std::find(demuxers_.begin(), demuxers_.end(), d);
    if (it != demuxers_.end()) demuxers_.erase(it);
}

Demuxer* demuxFor(Ptr<In const> const& in) { return in ? in->demuxer() : nullptr; }
Demuxer* demuxFor(In const* in) { return in ? in->demuxer() : nullptr; }

} // namespace NboAttrLog

namespace {
// Demuxers may outlive the thread's manager (statics are destroyed after
// thread-locals): once it is gone, they find none.
constinit thread_local NboAttrLog::DemuxerManager* currentManager = nullptr;
// Both variables are trivially destructible, so they can still be read after the owner's
// destructor has run on this thread.
constinit thread_local bool managerGone = false;
struct ManagerOwner {
    NboAttrLog::DemuxerManager manager;
    ManagerOwner() { currentManager = &manager; }
    ~ManagerOwner() {
        currentManager = nullptr;
        managerGone = true;
    }
};
} // namespace

NboAttrLog::DemuxerManager* globalNboAttrLogDemuxerManager() {
    // Once the manager is gone this returns null without reaching the owner below, whose lifetime
    // has ended.
    if (currentManager || managerGone) return currentManager;
    // Built on the thread's first call; its constructor sets currentManager, which the return then
    // reads.
    thread_local ManagerOwner owner;
    return currentManager;
}

EntityId processEntityId(Entity const& e) {
    static std::atomic<std::uint32_t> next{0};
    std::uint32_t low = e.processIdLow();
    if (!low) {
        // Gives an entity its id on first use and stores it, so later calls return the same one.
        // The first is ((0 + 1) << 1) | 1 = 3, the next 5. The low bit is always set, so no id is
        // 0, the value that means none was given yet.
        low = ((next.fetch_add(1, std::memory_order_relaxed) + 1) << 1) | 1u;
        e.processIdLowIs(low);
    }
    return EntityId(low, processIdSpace());
}

} // namespace Kel
