// A new entity type: a lamp with a brightness, a tint and the statuses of
// the chips that drive it. Its lists are in qor/Catalogue's forms, its
// class is declared member by member as qor/HwQor declares the chip
// model's, and qor/EntityKit makes the rest from the lists.
#pragma once

#include "Rgb.h"

#include <qor/EntityKit>

// The scalars, X(name, Name, id, kind, type, default), and the
// collections, X(name, Name, id, kind, Member): ids from 258 up.
#define EXTENDING_LAMP_ATTRS(X)                                                                    \
    X(brightness, Brightness, 258, value, unsigned int, 100)                                       \
    X(tint, Tint, 259, value, Extending::Rgb, Extending::Rgb(0xffffff))
#define EXTENDING_LAMP_COLLECTIONS(X) X(statuses, Statuses, 260, owned, Hardware::Qor::QorStatus)

// The library's type list: X(Cls, cls, shape, ATTRS, COLLECTIONS, ARGS).
#define EXTENDING_ENTITY_TYPES(X)                                                                  \
    X(Lamp, lamp, container, EXTENDING_LAMP_ATTRS, EXTENDING_LAMP_COLLECTIONS, HWQOR_NO_ARGS)

namespace Extending {

HWQOR_ENTITY_IDS(EXTENDING_ENTITY_TYPES)

class Lamp : public Kel::NotifyingEntity<Lamp> {
public:
    class NotifieeConst;
    class Notifiee;
    class _Type;
    class GenericIf_;
    class KelNboAttrLogSa;

    explicit Lamp(Kel::Name name);
    ~Lamp() override;

    unsigned int brightness() const;
    void brightnessIs(unsigned int v);
    Rgb tint() const;
    void tintIs(Rgb v);

    // A status of one chip that drives the lamp; the lamp owns and parents
    // it. The two that make one take the member's constructor arguments.
    Kel::Ptr<Hardware::Qor::QorStatus> newStatuses(Kel::Name name);
    Kel::ValidPtr<Hardware::Qor::QorStatus> statusesIs(Kel::Name name);
    using StatusesMap = Kel::HashMap<Hardware::Qor::QorStatus, Kel::Name, Hardware::Qor::QorStatus>;
    static constexpr Kel::AttributeId statusesId = AttrId::Lamp::statuses;
    StatusesMap const& statusesCollection() const;
    std::uint32_t statusesCount() const;
    std::uint32_t statusesVersion() const;
    Kel::Ptr<Hardware::Qor::QorStatus> statuses(Kel::Name const& n) const;
    Kel::Ptr<Hardware::Qor::QorStatus> statusesDel(Kel::Name const& n);
    Kel::Ptr<Hardware::Qor::QorStatus> statusesDel(StatusesMap::Iterator& it);
    void statusesDelAll();
    void statusesNotify(Kel::Name const& n);

    static _Type* _fwkType();
    Kel::KelType const* fwkType() const override;
    Kel::String8 attributeString(Kel::AttributeId id) const override;
    Kel::ValidPtr<Kel::Entity::KelNboAttrLogSa>
    kelNboAttrLogSaIs(Kel::NotifieeBitSet bits, unsigned options,
                      Kel::Ptr<Kel::NboAttrLog::Out> const& log, Kel::PtrInterface* owner) override;
    Kel::Entity* memberNamed(Kel::Name const& attr, Kel::Name const& key) const override;
    void referencedEntities(std::vector<Kel::Entity*>& out) const override;
    bool sameConstructorArgs(Kel::Entity const& other) const override;

private:
    EXTENDING_LAMP_ATTRS(HWQOR_STORAGE)
    EXTENDING_LAMP_COLLECTIONS(HWQOR_COLLECTION_STORAGE)
};

class Lamp::NotifieeConst
    : public Kel::TypedNotifiee<Lamp, Lamp::NotifieeConst, Kel::Entity::NotifieeConst> {
public:
    virtual void onIsNondestructing() {}
    virtual void onBrightness() {}
    virtual void onTint() {}
    virtual void onStatuses(Kel::Name) {}
    virtual void onStatuseskelImmediate() {}
    virtual void onStatuses() {}

protected:
    NotifieeConst() = default;
    ~NotifieeConst() override = default;
};

class Lamp::Notifiee : public Lamp::NotifieeConst {
protected:
    Notifiee() = default;
    ~Notifiee() override = default;
};

Kel::Ptr<Lamp> lampFactory(Kel::Name name);

// Registers the library's types with the introspection reactor, once; its
// load runs it too.
void kelInitExtending();

HWQOR_ENTITY_MACHINERY(EXTENDING_ENTITY_TYPES)

} // namespace Extending
