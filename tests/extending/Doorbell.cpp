#include "Doorbell.h"

#include <Kel/Exception>
#include <Kel/WireRecords>

namespace Extending {

void writeRing(Kel::NboAttrLog::Out& out, Kel::EntityId bell, std::uint32_t times) {
    Kel::NboAttrLog::writeMessage(out, bell, ringRecordId,
                                  [times](Kel::NboAttrLog::Out& o) { o << unsigned{times}; });
}

std::uint32_t readRing(Kel::NboAttrLog::In& in) {
    std::uint32_t const times = in.nextU32();
    in.expectEnd();
    return times;
}

namespace {
// The type object: registered under its full name, so that a peer's
// announcement of a doorbell makes one here (from its name: it has no
// other constructor argument).
class DoorbellType : public Kel::KelType {
public:
    DoorbellType() : KelType("Doorbell", nullptr, Kel::Entity::_fwkType(), 0) {
        isEntityIs(true);
        sizeIs(sizeof(Doorbell));
    }
    Kel::Ptr<Kel::PtrInterface> newEntity(Kel::Ptr<Kel::NboAttrLog::In> const& in,
                                          Kel::NotifieeBitSet, unsigned,
                                          Kel::PtrInterface*) const override {
        return Doorbell::doorbellNew(Kel::Name(in->nextString()));
    }
    using KelType::newEntity;
};
} // namespace

Kel::KelType const* Doorbell::_fwkType() {
    static Kel::KelType* const type = [] {
        Kel::KelType* t = new DoorbellType();
        t->isNondestructingIs(true);
        Kel::KelType::typeNodeIs(t, "Extending::Doorbell");
        return t;
    }();
    return type;
}

Kel::Ptr<Doorbell> Doorbell::doorbellNew(Kel::Name name) { return new Doorbell(std::move(name)); }

Doorbell::~Doorbell() = default;

void Doorbell::ringIs(std::uint32_t times) {
    rings_ += times;
    for (KelNboAttrLogSa* a : adapters_) a->ringOut(times);
}

Kel::ValidPtr<Kel::Entity::KelNboAttrLogSa>
Doorbell::kelNboAttrLogSaIs(Kel::NotifieeBitSet bits, unsigned options,
                            Kel::Ptr<Kel::NboAttrLog::Out> const& log, Kel::PtrInterface* owner) {
    if (!log) Kel::throwRangeException("null ValidPtr");
    Kel::Ptr<Kel::Entity::KelNboAttrLogSa> a =
        kelNboAttrLogSa(Kel::Ptr<Kel::NboAttrLog::Out const>(log.ptr()));
    if (!dynamic_cast<KelNboAttrLogSa*>(a.ptr())) {
        a = new KelNboAttrLogSa(bits, options, log, owner);
        a->notifierIs(Kel::Ptr<Kel::PtrInterface const>(this));
        a->hasNotificationActiveIs(true);
    }
    a->notificationFlagsIs(bits);
    return a;
}

// --- the adapter ---------------------------------------------------------------------

void Doorbell::KelNboAttrLogSa::ringOut(std::uint32_t times) {
    // A mirror's rings stay with it, unless its mount may write.
    if (kel_bitSet().test(Kel_BitSet::readOnlyProxy)) return;
    waiting_ += times;
    Kel::NboAttrLog::Out* out = nboAttrLogOut().ptr();
    if (out && announcedToPeer() && out->hasSufficientBuffer()) {
        writeRing(*out, entityId(), waiting_);
        waiting_ = 0;
        return;
    }
    // Written by the flow-out once the log has room (and knows the bell).
    ensureFlowOut(ringRecordId);
}

Kel::AttributeId Doorbell::KelNboAttrLogSa::handleAttrFlowOut(Kel::AttributeId) {
    Kel::NboAttrLog::Out* out = nboAttrLogOut().ptr();
    if (waiting_ && out && announcedToPeer()) {
        writeRing(*out, entityId(), waiting_);
        waiting_ = 0;
    }
    return 0;
}

void Doorbell::KelNboAttrLogSa::handleAttrDeserialization(
    Kel::AttributeId id, DeserializationOptions options, unsigned count,
    Kel::Ptr<Kel::NboAttrLog::In> const& input) {
    if (id != ringRecordId) {
        Kel::Entity::KelNboAttrLogSa::handleAttrDeserialization(id, options, count, input);
        return;
    }
    // With input, the demuxer asks for the answer to a write it refused: an
    // event has no state to answer with.
    if (input) return;
    // A peer that may not write rings nothing here.
    refuseReadOnlyRemote(id);
    Kel::NboAttrLog::In* in = nboAttrLogOut() ? nboAttrLogOut()->reverseLog() : nullptr;
    if (!in) return;
    // Read and checked whole before anything changes.
    std::uint32_t const times = readRing(*in);
    if (Doorbell* b = bell()) b->rings_ += times;
}

void Doorbell::KelNboAttrLogSa::notifierIs(Kel::Ptr<Kel::PtrInterface const> const& bell) {
    if (Doorbell* old = this->bell()) std::erase(old->adapters_, this);
    Kel::Entity::KelNboAttrLogSa::notifierIs(bell);
    if (Doorbell* now = this->bell()) now->adapters_.push_back(this);
}

Doorbell::KelNboAttrLogSa::~KelNboAttrLogSa() { notifierIs(nullptr); }

} // namespace Extending
