/*
 * Links a notifiee to the object it watches, and gathers attribute changes so that they can be
 * delivered later. A strong link owns one reference on notifier_, a weak one owns none, and weak_
 * tells which. kelOnAttribute() folds changes into pending_ and queues the notifiee on the current
 * activity; handleNotification() empties pending_ and makes the callback.
 */
#include <Kel/Activity>
#include <Kel/Notifiee>

namespace Kel {

PtrInterface::NotifieeConst::~NotifieeConst() {
    if (notifier_ && !weak_) notifier_->deleteRef();
}

void PtrInterface::NotifieeConst::notifierIs(Ptr<PtrInterface const> const& p) {
    PtrInterface const* n = p.ptr();
    if (n == notifier_) return;
    PtrInterface const* old = notifier_;
    notifier_ = n;
    // The new reference is taken before the old one goes: dropping that may destroy the old
    // notifier, and notifier_ must no longer name it then.
    if (!weak_) {
        if (n) n->newRef();
        if (old) old->deleteRef();
    }
}

void PtrInterface::NotifieeConst::isWeakReferenceIs(bool weak) {
    if (weak == weak_) return;
    weak_ = weak;
    if (!notifier_) return;
    if (weak) notifier_->deleteRef();
    else notifier_->newRef();
}

Ptr<PtrInterface> PtrInterface::NotifieeConst::kelReactor() const {
    return Ptr<PtrInterface>(kelRawReactor());
}

PtrInterface* PtrInterface::NotifieeConst::kelRawReactor() const {
    return const_cast<NotifieeConst*>(this);
}

bool PtrInterface::NotifieeConst::reactorIsStreamAdapter() const {
    PtrInterface* owner = kelRawReactor();
    NotifieeConst const* r = owner ? owner->asNotifiee() : nullptr;
    return r && r->isStreamAdapter();
}

bool PtrInterface::NotifieeConst::notificationActiveIs(bool active) {
    if (hasNotificationActive() == active) return false;
    PtrInterface::hasNotificationActiveIs(active);
    if (!active) {
        // Saved before the next call clears it, so that turning active again registers only a
        // notifiee that was registered when it was turned off.
        bits_.set(Kel_BitSet::wasRegistered, isRegisteredNotifiee());
        isRegisteredNotifieeIs(false);
    } else if (bits_.test(Kel_BitSet::wasRegistered)) {
        isRegisteredNotifieeIs(true);
    }
    return true;
}

void PtrInterface::NotifieeConst::handleNotification(ActivityConfig* config) {
    AttributeId p = pending_;
    // Cleared before the callback, so that a change recorded during it is kept.
    pending_ = 0;
    if (p == pendingAll || p == pendingAllUnkeyed) onNotification();
    else if (p != 0) handleDefault(config, p, false);
}

void PtrInterface::NotifieeConst::handleDefault(ActivityConfig*, AttributeId id, bool) {
    onAttribute(id);
}

ActivityConfig* PtrInterface::NotifieeConst::activityPtr() const {
    return ActivityConfig::current();
}
ActivityConfig* PtrInterface::NotifieeConst::kelFwkActivity() { return ActivityConfig::current(); }
ActivityConfig const* PtrInterface::NotifieeConst::kelFwkActivity() const {
    return ActivityConfig::current();
}
ActivityConfig* PtrInterface::NotifieeConst::actsm() { return ActivityConfig::current(); }

bool PtrInterface::NotifieeConst::kelOnAttribute(AttributeId id, std::uint8_t* pendingCount) {
    if (!bits_.test(Kel_BitSet::deferredDelivery) || delivering_) return false;
    if (pendingCount && *pendingCount < 255) ++*pendingCount;
    // Zero means nothing is pending. Changes 5 and 5 stay 5 and go to handleDefault(); 5 and then
    // 7 become pendingAll, which calls onNotification() once.
    if (pending_ == 0) pending_ = id;
    else if (pending_ != id && pending_ != pendingAllUnkeyed) pending_ = pendingAll;
    if (!queued_) ActivityConfig::current()->notificationEnq(Ptr<NotifieeConst>(this));
    return true;
}

void PtrInterface::NotifieeConst::redispatch(ActivityConfig* config) {
    (config ? config : ActivityConfig::current())->redispatch();
}

} // namespace Kel
