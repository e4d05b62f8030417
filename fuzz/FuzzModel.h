// A populated root directory for the fuzz targets that read text against a
// real model: cells, chips, descriptors, directories and hardware entities,
// many of them with names that are hard to write in a path (slashes,
// percent signs, dots, quotes, control bytes, invalid UTF-8, the empty
// name). Built once, on first use, and kept for the life of the process.
#pragma once

#include <Kel/Entity>
#include <Kel/GenericIf>
#include <Kel/Strep>
#include <hardware/Fru>
#include <hardware/Gpio>
#include <hardware/Smbus>
#include <hardware/SmbusVand>
#include <qor/HwQor>

#include <string>
#include <vector>

namespace FuzzModel {

using Kel::Ptr;
namespace Q = Hardware::Qor;

inline std::vector<std::string> const& awkwardNames() {
    static std::vector<std::string> const names = {
        "", "/", "a/b", "%", "%2F", "%%", ".", "..", "it's \"q\"", "a\\b", " x ",
        "\r\x1b[2K", std::string("\0", 1), "\x7f", "\xc2\x9b", "\xff\xfe", "\xe2\x82",
        "G\xc3\xb6\xc3\x9f" "e", "chip0",
    };
    return names;
}

// Every entity of the model, for the checks that each reads back.
struct Model {
    std::vector<Ptr<Kel::Entity>> entities;
    Ptr<Q::CellConfig> scratchCell; // empty: a fuzz input may add and remove a member
    Ptr<Kel::Dir> scratchDir;
};

inline Ptr<SmbusVand::VandDesc> descNew(Kel::Name name, Ptr<Hardware::SmbusDevice> const& d) {
    using namespace Hardware;
    return new SmbusVand::VandDesc(std::move(name), d, PlexaAccelId(1), SmbusId(2),
                                   SmbusDeviceId(0x50), SmbusAddrSize::oneByte, false,
                                   SmbusDelay::delay10us, SmbusDelay::delay50us, false,
                                   SmbusTimeout::timeout35ms, PlexaAgentId(4));
}

inline Model& model() {
    static Model* m = [] {
        auto* r = new Model();
        Kel::Dir* root = Kel::Dir::root();
        auto keep = [r, root](Ptr<Kel::Entity> const& e, bool inRoot) {
            if (inRoot) root->entryIs(e);
            r->entities.push_back(e);
        };
        for (std::string const& n : awkwardNames()) {
            // Root entries of the same kind share a prefix, so that the
            // names stay distinct.
            Ptr<Hardware::SmbusDevice> device = Hardware::SmbusDevice::smbusDeviceNew("d" + n);
            keep(device, true);
            Ptr<Q::CellConfig> cell = Q::cellConfigFactory(Kel::Name(n));
            keep(cell, true);
            Ptr<SmbusVand::VandDesc> desc = descNew(Kel::Name(n), device);
            Ptr<Q::QorConfig> chip = cell->qorConfigIs(Kel::Name(n), desc);
            keep(chip, false);
            keep(Ptr<Kel::Entity>(cell->vandDescIs(
                     Kel::Name(n), device, Hardware::PlexaAccelId(3), Hardware::SmbusId(4),
                     Hardware::SmbusDeviceId(5), Hardware::SmbusAddrSize::none, true,
                     Hardware::SmbusDelay::delay0us, Hardware::SmbusDelay::delay1ms, true,
                     Hardware::SmbusTimeout::timeout1s, Hardware::PlexaAgentId(6))),
                 false);
            Ptr<Q::CellStatus> statusCell = Q::cellStatusFactory(Kel::Name("s" + n));
            keep(statusCell, true);
            Ptr<Q::QorStatus> status = statusCell->qorStatusIs(Kel::Name(n));
            keep(status, false);
            Ptr<Q::AllConfigDir> configs = Q::allConfigDirFactory(Kel::Name("c" + n));
            configs->qorConfigIs(chip);
            keep(configs, true);
            Ptr<Q::AllStatusDir> statuses = Q::allStatusDirFactory(Kel::Name("t" + n));
            statuses->qorStatusIs(status);
            keep(statuses, true);
            keep(Fru::Gpo::gpoNew("g" + n), true);
            keep(Hardware::Gpio::PinConfig::pinConfigNew("p" + n), true);
            Ptr<Kel::Dir> dir = Kel::Dir::dirNew("dir" + n);
            keep(dir, true);
            Ptr<Kel::Entity> inDir = Fru::Gpo::gpoNew(Kel::Name(n));
            dir->entryIs(inDir);
            keep(inDir, false);
        }
        r->scratchCell = Q::cellConfigFactory("fuzzScratchCell");
        root->entryIs(r->scratchCell);
        r->scratchDir = Kel::Dir::dirNew("fuzzScratchDir");
        root->entryIs(r->scratchDir);
        r->entities.push_back(Ptr<Kel::Entity>(root));
        return r;
    }();
    return *m;
}

// The entity a reference text names, or null if the text is refused.
inline Ptr<Kel::Entity> readReference(Kel::String8 const& text) {
    try {
        return Kel::strepToValue(text, static_cast<Ptr<Kel::Entity>*>(nullptr));
    } catch (Kel::RangeException const&) {
        return nullptr;
    }
}

// Whether e's reference text reads back to e. The text is the writer's, so
// refusing it is a failure too.
inline bool readsBack(Kel::Entity const* e) {
    Kel::String8 const text = Kel::valueToStrepOfRawPtr(e, typeid(Kel::Entity));
    return Kel::strepToValue(text, static_cast<Ptr<Kel::Entity>*>(nullptr)).ptr() == e;
}

} // namespace FuzzModel
