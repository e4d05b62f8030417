/*
 * Links an entity to one attribute log of a connection: the adapter holds the entity's id on that
 * log and the flow that writes its attributes out. Log and demuxer are set together, the demuxer
 * being found through the log's reverse log, and many steps here take another path when there is
 * none. Going out, the demuxer or the adapter itself creates the flow and an attribute cursor
 * tells it where to write. Coming in, records that reach the base handler either change the sync
 * mode or are refused by an exception. The functions at the end look up the adapter an entity
 * already has on a log, so that it can be reused, unregistered or asked for its id.
 */
#include <Kel/Connection>
#include <Kel/Entity>
#include <Kel/NboAttrLogFlow>
#include <Kel/NotifyingEntity>
#include <Kel/StreamAdapter>

#include <algorithm>
#include <cinttypes>
#include <exception>

namespace Kel {

using NboAttrLog::Demuxer;
using NboAttrLog::FlowOut;

// --- StreamAdapter -------------------------------------------------------------

StreamAdapter::StreamAdapter(Kel_BitSet bits, unsigned options, Ptr<NboAttrLog::Out> const& log,
                             PtrInterface* owner)
    : owner_(owner), options_(options) {
    kel_bitSetIs(bits);
    // Goes through logIs rather than an initializer so that demuxer_ is derived along with log_.
    logIs(log);
}

void NboAttrLog::Out::catchUpParked() const {
    // A copy: catching up may not change the list, but an adapter going
    // meanwhile must not invalidate the loop.
    std::vector<StreamAdapter*> const parked = parked_;
    for (StreamAdapter* a : parked) a->catchUpParked();
}

// Setting the same state twice is harmless: an adapter is listed at most once, and taking out one
// that is not listed does nothing. New ones go to the end, so catchUpParked serves them in the
// order they were parked.
void NboAttrLog::Out::parkedAdapterIs(StreamAdapter* a, bool on) {
    auto it = std::find(parked_.begin(), parked_.end(), a);
    if (on && it == parked_.end()) parked_.push_back(a);
    if (!on && it != parked_.end()) parked_.erase(it);
}

StreamAdapter::~StreamAdapter() {
    // The flow is reference counted and may outlive the adapter if someone else holds it, so its
    // link back is cut before our reference is dropped.
    if (flowOut_) flowOut_->streamAdapterIs(nullptr);
    flowOut_ = nullptr;
}

// demuxer_ is a cached value of the log's reverse log and must change with log_, so log_ is not to
// be assigned elsewhere. It is null for a null log and for a log without a reverse log.
void StreamAdapter::logIs(Ptr<NboAttrLog::Out> const& log) {
    log_ = log;
    demuxer_ = log && log->reverseLog() ? log->reverseLog()->demuxer() : nullptr;
}

// Turns a raw number, such as one read from the peer, into a mode. Values from 0 to syncFull pass;
// a larger one throws before any state has changed.
StreamAdapter::SyncMode StreamAdapter::SyncModeInstance(std::uint32_t v) {
    if (v > syncFull) throwRangeException(format("sync mode %" PRIu32 " out of range", v));
    return v;
}

void StreamAdapter::syncModeIs(SyncMode m) {
    // Stored before the demuxer test, so an adapter without a demuxer still remembers its mode
    // though nobody is told.
    syncMode_ = m;
    if (!demuxer_) return;
    // Only the adapter registered under the id may end the replay; one that has lost its place
    // there would end it for its successor. The host is told afterwards and so finds the replay
    // already ended.
    if (m == syncDone && demuxer_->reactor(entityId_) == this) demuxer_->replayEndedIs(entityId_);
    if (demuxer_->host()) demuxer_->host()->onSyncMode(*this);
}

// Makes a flow and links it back to this adapter but does not store it in flowOut_; that is left
// to the caller, as in ensureFlowOut. The cast hands the flow a null adapter pointer if this
// object is not a KelNboAttrLogSa.
Ptr<FlowOut> StreamAdapter::flowOutIs(Ptr<NboAttrLog::Out> const& log, ConnectDesc const& desc,
                                      bool flag, AttributeId startAttr) {
    Ptr<FlowOut> f =
        new FlowOut(log, Ptr<Entity::KelNboAttrLogSa>(dynamic_cast<Entity::KelNboAttrLogSa*>(this)),
                    desc, flag, startAttr);
    f->streamAdapterIs(this);
    return f;
}

AttributeId StreamAdapter::handleAttrFlowOut(AttributeId) { return 0; }

void StreamAdapter::doSerializeOrphan() {
    Ptr<Entity> e = kelNotifierEntity();
    if (!e || !log_) return;
    // A plain entity is made from its name alone.
    NboAttrLog::writeOrphan(*log_, e->fwkType()->fullName(), e->name(), [](NboAttrLog::Out&) {},
                            entityId());
    // The record that names the entity and its id is written before the flow for its attributes is
    // created, so the peer has something to apply them to.
    doThis();
}

void StreamAdapter::handleAttrDeserialization(AttributeId id, DeserializationOptions options,
                                              unsigned count,
                                              Ptr<NboAttrLog::In> const& input) {
    doBaseKelNboAttrLogSaMsg(id, options, count, input);
}

void StreamAdapter::handleAttrTransaction(AttributeId, AttrTransactionType, unsigned) {}

void StreamAdapter::kelDoZombieReactors(bool zombie) { kelMarkedForDeletionIs(zombie); }

void StreamAdapter::doRemountSelf(Ptr<NboAttrLog::Out> const& log) {
    // Unregistering may drop the last reference to this adapter, so one is held until the method
    // ends.
    Ptr<StreamAdapter> self(this);
    // Has to come before logIs, which replaces demuxer_: afterwards the old demuxer could no
    // longer be reached and would keep the entry. The test spares an entry that by now belongs to
    // another adapter.
    if (demuxer_ && demuxer_->reactor(entityId_) == this) demuxer_->reactorDel(entityId_);
    if (flowOut_) {
        flowOut_->streamAdapterIs(nullptr);
        flowOutBaseIs(nullptr);
    }
    // What was announced, and by which side, held for the old log only. The entity id itself is
    // kept.
    announced_ = false;
    byPeer_ = false;
    logIs(log);
}

// The base class stands for no entity, so code here that asks for one has to cope with null.
Ptr<Entity> StreamAdapter::kelNotifierEntity() { return nullptr; }
Ptr<Entity const> StreamAdapter::kelNotifierEntity() const { return nullptr; }

bool StreamAdapter::flowOutHasDirty() const {
    return flowOut_ && flowOut_->hasDirtyAttributes();
}

// True just while the demuxer applies an incoming record for this attribute to this adapter, which
// tells a change coming from the peer from a local one.
bool StreamAdapter::handlingFlowInFor(AttributeId id) const {
    return demuxer_ && demuxer_->applying() == this && demuxer_->applyingAttr() == id;
}

// True means the caller may write at once. Without room the flow is given the attribute as its
// cursor, and false tells the caller to leave the write to it.
bool StreamAdapter::prepareImmediateTransmission(AttributeId id, bool noRoom) {
    if (!noRoom) return true;
    ensureFlowOut(id);
    return false;
}

// The demuxer decides where there is one; else the log's free buffer does, and with no log at all
// the answer is no.
bool StreamAdapter::continueFlowOut() const {
    if (demuxer_) return demuxer_->continueFlowOut();
    return log_ && log_->hasSufficientBuffer();
}

void StreamAdapter::sendTransactionMarker(AttributeId id, AttrTransactionType type, unsigned n) {
    if (log_) log_->transactionMarkerIs(entityId_, id, type, n);
}

void StreamAdapter::doThrowReadOnly(KelAttr const* attr) {
    Ptr<Entity const> e = kelNotifierEntity();
    throwInternalException("write to read-only proxy: " + (e ? e->fullName() : String8("?")) +
                           " attribute " + (attr ? attr->name().string() : String8("?")));
}

void StreamAdapter::refuseWriteUpdate(AttributeId id) const {
    // The second check is reached only when the attribute is not one that may be written remotely;
    // either one passing lets the write go on without a word.
    if (readOnlyRemoteOk(id) || convertedToWritable(false)) return;
    Ptr<Entity const> e = kelNotifierEntity();
    raise(WriteUpdateRefusedException(
        "write-update from readonly proxy: " + (e ? e->fullName() : String8()) +
        " peerName: " + peerName()));
}

// A single record from the peer can concern several connections: under a unified id, the adapter
// of the same entity on each demuxer is given the new mode. After that come the message channel
// and, once synchronised, the entity's entry in its directory.
void StreamAdapter::onSyncModeRecord(SyncMode m) {
    Ptr<Entity> self = kelNotifierEntity();
    auto* manager = globalNboAttrLogDemuxerManager();
    if (hasUnifiedEntityId() && manager) {
        // A copy: what the adapters are told may open or close connections.
        std::vector<Demuxer*> demuxers = manager->demuxers();
        for (Demuxer* d : demuxers) {
            StreamAdapter* a = d->reactor(entityId_);
            // Finding the id on another demuxer is not enough: the adapter there must also stand
            // for the same entity.
            if (!a || a->kelNotifierEntity() != self) continue;
            // Declared before the Clear guard and therefore destroyed after it, so the adapter
            // still exists when the guard resets its bit, even if syncModeIs led to its removal.
            Ptr<StreamAdapter> hold(a);
            a->kel_bitSetIs(a->kel_bitSet() | Kel_BitSet(Kel_BitSet::syncModeChanging));
            struct Clear {
                StreamAdapter& a;
                ~Clear() {
                    // The bits are read afresh, not restored from a saved copy, so other bits
                    // changed during syncModeIs survive. Being a destructor, this also runs when
                    // syncModeIs throws.
                    Kel_BitSet b = a.kel_bitSet();
                    b.clear(Kel_BitSet::syncModeChanging);
                    a.kel_bitSetIs(b);
                }
            } clear{*a};
            a->syncModeIs(m);
        }
    }
    if (msgChannel_) msgChannel_->modeIs(MsgChannel::syncModeRead);
    if (m == syncDone && self) {
        // Only a directory's entries have its attribute id: a container's
        // member (the usual case in a replay) is passed over without a cast.
        Entity* parent = self->parentAttrId() == Dir::entryId ? self->parent() : nullptr;
        if (auto* dir = dynamic_cast<Dir*>(parent)) {
            Kel_BitSet b = kel_bitSet();
            b.clear(Kel_BitSet::applyingUpdate);
            kel_bitSetIs(b);
            // The directory may by now hold another entity under this name, or none; the status is
            // set only if the entry is still ours.
            if (Dir::Entry* en = dir->entry(self->name()); en && en->entity() == self.ptr()) {
                en->statusIs(Dir::Entry::synchronised);
            }
        }
    }
}

void StreamAdapter::doBaseKelNboAttrLogSaMsg(AttributeId id, DeserializationOptions, unsigned,
                                             Ptr<NboAttrLog::In> const& input) {
    // A caller may pass no input, in which case the record is read from the log's own reverse log.
    // With neither there is nothing to read and the record is passed over.
    NboAttrLog::In* in = input ? input.ptr() : (log_ ? log_->reverseLog() : nullptr);
    if (!in) return;
    if (id == NboAttrLog::Wire::syncModeAttrId) {
        onSyncModeRecord(SyncModeInstance(NboAttrLog::readSyncMode(*in)));
        return;
    }
    Ptr<Entity const> e = kelNotifierEntity();
    // The sync mode is the one attribute known at this level, so a derived class must handle its
    // own ids before handing a record down to here.
    throwRangeException(format("unknown attribute %d for ", id) +
                        (e ? e->fwkType()->fullName() + " " + e->fullName() : String8("entity")));
}

// Starts with all attributes, for a peer that has none of them yet, whereas ensureFlowOut starts
// with nothing and moves the cursor to a single one. Without a demuxer this does nothing.
void StreamAdapter::doThis() {
    if (demuxer_) {
        demuxer_->createFlowOut(Ptr<StreamAdapter>(this), ConnectDesc{}, false, FlowOut::startAll);
    }
}

void StreamAdapter::doEntityIdIs(EntityId const& id, Demuxer* d, bool announced) {
    if (d) {
        // A member new on the log: the peer replays it after its record.
        bool const fresh = d->reactor(id) != this;
        // fresh has to be worked out before this call, since afterwards the lookup finds this
        // adapter. Announcing the same adapter again under its id is thus not fresh and awaits no
        // second replay.
        d->reactorIs(id, Ptr<StreamAdapter>(this));
        if (fresh && announced) d->replayAwaitedIs(id);
    } else {
        entityIdIs(id);
        entityIdInitializedIs(true);
    }
    announced_ = announced;
}

void StreamAdapter::doFixChildFlags(StreamAdapter*) {}

// Makes the flow if there is none, else has the demuxer schedule the existing one, and in both
// cases sets the cursor. The result can be null, so callers must test it.
FlowOut* StreamAdapter::ensureFlowOut(AttributeId cursor) {
    if (!flowOut_) {
        if (demuxer_) {
            demuxer_->createFlowOut(Ptr<StreamAdapter>(this), ConnectDesc{}, false,
                                    FlowOut::startNothing);
        } else {
            flowOut_ = flowOutIs(log_, ConnectDesc{}, false, FlowOut::startNothing);
        }
    } else if (demuxer_) {
        demuxer_->flowOutScheduleIs(this);
    }
    // Tested again because the demuxer's createFlowOut returns nothing that is looked at here;
    // whether it gave this adapter a flow shows only in flowOut_.
    if (flowOut_) flowOut_->attrIdIs(cursor);
    return flowOut_.ptr();
}

void StreamAdapter::onNotificationException(AttributeId id) {
    // Called while the writer's exception is being handled. A writer that
    // threw wrote nothing of its record (a string or record over the log's
    // bounds, say); the change stands here, so whoever watches the
    // connection is told that the peer will not see it.
    Connection* c = demuxer_ ? demuxer_->connection() : nullptr;
    // current_exception is null outside a handler, so a call from elsewhere reports nothing and
    // goes straight on to the dirty mark.
    if (std::exception_ptr p = std::current_exception(); p && c && c->onLocalError) {
        Ptr<Entity const> e = kelNotifierEntity();
        String8 what = "write of " + (e ? e->attributeString(id) + " of " + e->fullName()
                                        : format("attribute %d", id));
        try {
            // Rethrowing is the way to get at the text of a stored exception. With no entity, id 7
            // and an exception saying "full", the report reads "write of attribute 7: full"; an
            // exception of a foreign type leaves off the reason.
            std::rethrow_exception(p);
        } catch (std::exception const& x) {
            what += String8(": ") + x.what();
        } catch (...) {
        }
        c->onLocalError(what);
    }
    // A refused local change of a read-only proxy stays refused.
    if (kel_bitSet().test(Kel_BitSet::readOnlyProxy)) return;
    // Reached after the report, so a refused change on a read-only proxy is still reported but
    // never marked for sending.
    markDirty(id);
}

void StreamAdapter::onZeroReferences() {}

String8 StreamAdapter::peerName() const { return log_ ? log_->peerName() : String8(); }

// --- Entity::KelNboAttrLogSa -----------------------------------------------------

Entity::KelNboAttrLogSa::KelNboAttrLogSa(Kel_BitSet bits, unsigned options,
                                         Ptr<NboAttrLog::Out> const& log, PtrInterface* owner)
    : StreamAdapter(bits, options, log, owner) {}

Entity::KelNboAttrLogSa::~KelNboAttrLogSa() = default;

Ptr<Entity::KelNboAttrLogSa>
Entity::KelNboAttrLogSa::newAdapter(Kel_BitSet bits, Ptr<Entity> const& entity,
                                    unsigned options, Ptr<NboAttrLog::Out> const& log,
                                    PtrInterface* owner) {
    Ptr<KelNboAttrLogSa> a = new KelNboAttrLogSa(bits, options, log, owner);
    a->notifierIs(Ptr<PtrInterface const>(entity.ptr()));
    // Notification is switched on last, when the adapter already knows the entity it listens to.
    a->hasNotificationActiveIs(true);
    return a;
}

// --- lookups among an entity's reactors --------------------------------------------

namespace {
// The adapter a reactor of an entity's list stands for, null if it is none.
// Only StreamAdapter says isStreamAdapter, so the cast down is exact: no
// run-time type check per reactor, which a list with an adapter per
// connection of a busy server walks often.
StreamAdapter* adapterOf(Entity::NotifieeConst const* n) {
    PtrInterface* owner = n->kelRawReactor();
    PtrInterface::NotifieeConst* r = owner ? owner->asNotifiee() : nullptr;
    if (!r || !r->isStreamAdapter()) return nullptr;
    return static_cast<StreamAdapter*>(r);
}
} // namespace

// Asks the log's demuxer first and walks the list only if that fails. With a null log it takes the
// first suitable adapter that has a unified id or no log of its own.
Ptr<Entity::KelNboAttrLogSa> adapterInList(ListRaw<Entity::NotifieeConst> const& list,
                                           NboAttrLog::Out const* log, Entity const* self) {
    Demuxer* d = log && log->reverseLog() ? log->reverseLog()->demuxer() : nullptr;
    // The adapter the log's demuxer knows for self, without a walk.
    if (d) {
        StreamAdapter* a = d->adapterFor(self);
        // The adapter must write to this very log object; sharing the demuxer is not enough.
        if (a && a->nboAttrLogOut().ptr() == log) {
            if (auto* sa = dynamic_cast<Entity::KelNboAttrLogSa*>(a)) return sa;
        }
    }
    EntityId tried;
    // Needed beside tried, whose initial value could equal a real id; without the flag such an id
    // would be skipped and never looked up.
    bool triedAny = false;
    for (Entity::NotifieeConst* n = list.head(); n; n = ListRaw<Entity::NotifieeConst>::next(n)) {
        // Stream adapters' reactors stand at the head: the first other one
        // ends the search.
        StreamAdapter* a = adapterOf(n);
        if (!a) break;
        if (!log) {
            if (a->hasUnifiedEntityId() || !a->nboAttrLogOut()) {
                if (auto* sa = dynamic_cast<Entity::KelNboAttrLogSa*>(a)) return sa;
            }
            continue;
        }
        if (a->nboAttrLogOut().ptr() == log) {
            if (auto* sa = dynamic_cast<Entity::KelNboAttrLogSa*>(a)) return sa;
            continue;
        }
        if (!d) return nullptr;
        // A process-wide id is the same on every log: the adapters on the
        // other logs mostly share one, which is looked up once.
        if (a->hasUnifiedEntityId() && !(triedAny && a->entityId() == tried)) {
            // Only the last id is remembered: adapters with ids 5, 5, 8 cost two lookups, while 5,
            // 8, 5 cost three.
            tried = a->entityId();
            triedAny = true;
            auto* found = dynamic_cast<Entity::KelNboAttrLogSa*>(d->reactor(tried));
            // The id may be registered for a different entity on this log, so the entity is
            // compared before the adapter is returned.
            if (found && found->kelNotifierEntity().ptr() == self) return found;
        }
    }
    return nullptr;
}

Ptr<Entity::KelNboAttrLogSa> adapterForMsgChannel(ListRaw<Entity::NotifieeConst> const& list,
                                                  Entity::KelNboAttrLogSa const* other) {
    for (Entity::NotifieeConst* n = list.head(); n; n = ListRaw<Entity::NotifieeConst>::next(n)) {
        StreamAdapter* a = adapterOf(n);
        if (!a) break;
        auto* sa = dynamic_cast<Entity::KelNboAttrLogSa*>(a);
        if (!sa || sa == other || !sa->hasUnifiedEntityId()) continue;
        if (!sa->nboAttrLogOut() || !sa->nboAttrLogOut()->reverseLog()) continue;
        // Given another adapter, the match must share its message channel, and two without a
        // channel also match. Given none, an adapter without a channel is wanted.
        bool sameChannel = other ? other->msgChannel() == sa->msgChannel() : !sa->msgChannel();
        if (sameChannel) return sa;
    }
    return nullptr;
}

// --- the entity hooks of plain entities ----------------------------------------------

namespace {
Demuxer* demuxerOfLog(NboAttrLog::Out const* log) {
    return log && log->reverseLog() ? log->reverseLog()->demuxer() : nullptr;
}
} // namespace

// Returns the adapter the log's demuxer already knows for this entity, or makes one. For an
// existing adapter options and owner are ignored, and only its notification flags are brought into
// line with bits.
ValidPtr<Entity::KelNboAttrLogSa> Entity::kelNboAttrLogSaIs(NotifieeBitSet bits, unsigned options,
                                                            Ptr<NboAttrLog::Out> const& log,
                                                            PtrInterface* owner) {
    if (!log) throwRangeException("null ValidPtr");
    if (Ptr<KelNboAttrLogSa> a = kelNboAttrLogSa(Ptr<NboAttrLog::Out const>(log.ptr()))) {
        // Both sides are masked, so a difference in bits that have nothing to do with notification
        // does not cause the flags to be set again.
        if (!(a->kel_bitSet().masked(NotifieeBitSet::notificationBitMask()) ==
              bits.masked(NotifieeBitSet::notificationBitMask()))) {
            a->notificationFlagsIs(bits);
        }
        return a;
    }
    return KelNboAttrLogSa::newAdapter(bits, Ptr<Entity>(this), options, log, owner);
}

Ptr<Entity::KelNboAttrLogSa> Entity::kelNboAttrLogSa(Ptr<NboAttrLog::Out const> const& log) {
    Demuxer* d = demuxerOfLog(log.ptr());
    if (!d) return nullptr;
    return Ptr<KelNboAttrLogSa>(dynamic_cast<KelNboAttrLogSa*>(d->adapterFor(this)));
}

Ptr<Entity::KelNboAttrLogSa> Entity::kelNboAttrLogSa(Ptr<NboAttrLog::Out const> const& log) const {
    return const_cast<Entity*>(this)->kelNboAttrLogSa(log);
}

Ptr<Entity::KelNboAttrLogSa> Entity::kelNboAttrLogSaDel(Ptr<NboAttrLog::Out const> const& log) {
    Demuxer* d = demuxerOfLog(log.ptr());
    if (!d) return nullptr;
    Ptr<KelNboAttrLogSa> a = kelNboAttrLogSa(log);
    // The id is freed only if it is still registered to this adapter. The local reference keeps
    // the adapter alive past its removal, so the caller can still use what is returned.
    if (a && d->reactor(a->entityId()) == a.ptr()) d->reactorDel(a->entityId());
    return a;
}

Ptr<Entity::KelNboAttrLogSa>
Entity::kelNboAttrLogSaForMsgChannel(Ptr<KelNboAttrLogSa> const&) const {
    return nullptr;
}

EntityId Entity::entityId(Ptr<NboAttrLog::Out const> const& log, bool, bool, bool) const {
    Ptr<KelNboAttrLogSa> a = kelNboAttrLogSa(log);
    // An id is given out only once the peer has been told of it; before that it would mean nothing
    // at the other end.
    if (a && a->announcedToPeer() && a->entityIdInitialized()) return a->entityId();
    if (Demuxer* d = demuxerOfLog(log.ptr()); d && d->host()) {
        // Telling the host does not save this call, which throws all the same; the caller has to
        // ask again later.
        d->host()->onEntityIdWanted(const_cast<Entity&>(*this));
    }
    raise(EntityIdUnavailableException("entity " + fullName() + " has no id on this log yet"));
}

} // namespace Kel
