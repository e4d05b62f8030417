// Extending::Doorbell: an entity type with a record of its own. A ring is
// an event, not a value: a mirror hears each ring once, and a replay
// (after a reconnect, say) sends none again.
#pragma once

#include <Kel/Entity>
#include <Kel/NboAttrLog>
#include <Kel/StreamAdapter>
#include <Kel/Type>

#include <cstdint>
#include <utility>
#include <vector>

namespace Extending {

// The ring record: a message record of the bell's entity id under an id of
// the type's own range (258 and up) that no attribute of the type has, with
// how often the bell rang, a u32.
inline constexpr Kel::AttributeId ringRecordId = 300;
void writeRing(Kel::NboAttrLog::Out& out, Kel::EntityId bell, std::uint32_t times);
// Refuses a record cut short, and one with bytes after the count.
std::uint32_t readRing(Kel::NboAttrLog::In& in);

class Doorbell : public Kel::Entity {
public:
    class KelNboAttrLogSa;

    static Kel::Ptr<Doorbell> doorbellNew(Kel::Name name);
    static Kel::KelType const* _fwkType();
    Kel::KelType const* fwkType() const override { return _fwkType(); }

    // Rings here, and on every log the bell is written on.
    void ringIs(std::uint32_t times);
    // Rung here, and heard from a peer that may ring it.
    std::uint64_t rings() const { return rings_; }

    // The bell's adapter on log: the existing one, or a new one.
    Kel::ValidPtr<Kel::Entity::KelNboAttrLogSa>
    kelNboAttrLogSaIs(Kel::NotifieeBitSet bits, unsigned options,
                      Kel::Ptr<Kel::NboAttrLog::Out> const& log, Kel::PtrInterface* owner) override;

protected:
    ~Doorbell() override;

private:
    friend class KelNboAttrLogSa;
    explicit Doorbell(Kel::Name name) : Entity(std::move(name)) {}

    std::uint64_t rings_ = 0;
    // Raw: an adapter holds its bell, and leaves this list when it goes.
    std::vector<KelNboAttrLogSa*> adapters_;
};

// Writes the bell's rings on its log (when the log has room; until then it
// counts them) and applies the rings of a peer that may ring it.
class Doorbell::KelNboAttrLogSa : public Kel::Entity::KelNboAttrLogSa {
public:
    KelNboAttrLogSa(Kel_BitSet bits, unsigned options, Kel::Ptr<Kel::NboAttrLog::Out> const& log,
                    Kel::PtrInterface* owner)
        : Kel::Entity::KelNboAttrLogSa(bits, options, log, owner) {}

    void ringOut(std::uint32_t times);
    Kel::AttributeId handleAttrFlowOut(Kel::AttributeId start) override;
    void handleAttrDeserialization(Kel::AttributeId id, DeserializationOptions options,
                                   unsigned count,
                                   Kel::Ptr<Kel::NboAttrLog::In> const& input) override;
    void notifierIs(Kel::Ptr<Kel::PtrInterface const> const& bell) override;

protected:
    ~KelNboAttrLogSa() override;

private:
    Doorbell* bell() const { return static_cast<Doorbell*>(notifierEntity()); }
    // Rung while the log had no room.
    std::uint32_t waiting_ = 0;
};

} // namespace Extending
