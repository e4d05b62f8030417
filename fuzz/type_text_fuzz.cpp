// Fuzzes the type objects' reading of values from text: the input goes to
// genericIf(text) of every registered type object that reads text (the
// built-in values, names and strings, the chip's enumerations, the hardware
// identifiers and settings, and the entity types, whose text is a reference
// into the populated root directory of fuzz/FuzzModel.h). Refusing a text
// is fine when it is a Kel::RangeException or one of the generic
// interface's errors (a reference to an entity of another type); any other
// exception escapes. A finding is a crash, a sanitizer report, a result of
// the wrong type, or a result whose own text does not read back, through
// the same type object, to the same value (the same entity).
#include "FuzzModel.h"

#include <hardware/Generic>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using Kel::GenericIf;
using Kel::KelType;
using Kel::Ptr;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// The type objects that read text. A type without a text form (a list, the
// plain framework object) says so with an internal exception whatever the
// text is; it is left out once, here.
std::vector<KelType const*> const& textTypes() {
    static std::vector<KelType const*> const types = [] {
        // Hardware types are made on first use; make them all now.
        KelType const* made[] = {
            Hardware::PlexaAccelId::_fwkType(),   Hardware::SmbusId::_fwkType(),
            Hardware::SmbusDeviceId::_fwkType(),  Hardware::PlexaAgentId::_fwkType(),
            Hardware::_fwkType_SmbusAddrSize(),   Hardware::_fwkType_SmbusDelay(),
            Hardware::_fwkType_SmbusTimeout(),    Hardware::SmbusDevice::_fwkType(),
            Hardware::VandDesc::_fwkType(),       SmbusVand::VandDesc::_fwkType(),
            Fru::Gpo::_fwkType(),                 Hardware::Gpio::PinConfig::_fwkType(),
            Kel::Builtin<bool>::_fwkType(),       Kel::Builtin<unsigned int>::_fwkType(),
            Kel::Builtin<int>::_fwkType(),        Kel::Builtin<double>::_fwkType(),
            Kel::Builtin<unsigned long long>::_fwkType(), Kel::Builtin<Kel::String8>::_fwkType(),
            Kel::Builtin<Kel::Name>::_fwkType(),
        };
        (void)made;
        std::vector<KelType const*> r;
        for (auto const& [name, t] : KelType::typeNodes()) {
            try {
                t->genericIf(Kel::String8("&null"), false);
            } catch (Kel::InternalException const&) {
                continue;
            } catch (Kel::Exception const&) {
            }
            r.push_back(t);
        }
        return r;
    }();
    return types;
}

Kel::Entity const* entityOf(GenericIf const& g) {
    auto const* e = dynamic_cast<Kel::GenericIfEntity const*>(&g);
    return e ? e->entityPtr() : nullptr;
}

void readAs(KelType const* t, Kel::String8 const& text) {
    Ptr<GenericIf> g;
    try {
        g = t->genericIf(text, false);
    } catch (Kel::RangeException const&) {
        return;
    } catch (GenericIf::Error const&) {
        return;
    }
    if (!g) return; // &null, for an entity type
    check(g->type() && g->type()->isA(t));
    // The writer's text is read back by the same type object: refusing it
    // is a finding too, so no catch here.
    Kel::String8 const again = g->strRep();
    Ptr<GenericIf> back = t->genericIf(again, true);
    check(back && back->strRep() == again && back->isConst());
    check(entityOf(*back) == entityOf(*g));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzModel::model();
    // Every kind of type must be there, or the target fuzzes less than it says.
    check(textTypes().size() >= 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    Kel::String8 const text(reinterpret_cast<char const*>(data), size);
    for (KelType const* t : textTypes()) readAs(t, text);
    return 0;
}
