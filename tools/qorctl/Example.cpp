// qorctl's offline example model. It is built here, in the process that owns
// it, through the ordinary C++ API of libHwQor and libHwModel, as a program
// that runs the chips would build it; the commands then see it only through
// generic interfaces.
#include "Model"

#include <qor/HwQor>

#include <hardware/Fru>
#include <hardware/Smbus>
#include <hardware/SmbusVand>

#include <string>

namespace Qorctl {

namespace {

// Makes e, and every member it holds, destructible again: a set may have made
// any of them non-destructing, and such an entity would outlive the model.
template <class Map> void makeMembersDestructible(Map const& map) {
    for (auto it = map.begin(); it; ++it) {
        if (auto* e = it.value())
            e->isNondestructingIs(false);
    }
}

void makeDestructible(Kel::Entity* e) {
    namespace Q = Hardware::Qor;
    if (!e)
        return;
    e->isNondestructingIs(false);
    if (auto* cell = dynamic_cast<Q::CellConfig*>(e)) {
        makeMembersDestructible(cell->qorConfigCollection());
        makeMembersDestructible(cell->vandDescCollection());
    } else if (auto* status = dynamic_cast<Q::CellStatus*>(e)) {
        makeMembersDestructible(status->qorStatusCollection());
    }
}

} // namespace

ModelHandle::~ModelHandle() {
    Kel::Dir* root = Kel::Dir::root();
    for (Kel::Name const& n : entries_)
        makeDestructible(root->entity(n));
    // Last in, first out: the directories let go of their references
    // before the entities they list go.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
        root->entryDel(*it);
}

ModelHandle buildExampleModel() {
    using namespace Hardware;
    namespace Q = Hardware::Qor;
    Kel::Dir* root = Kel::Dir::root();
    std::vector<Kel::Name> entries;
    auto put = [&](Kel::Ptr<Kel::Entity> const& e) {
        root->entryIs(e);
        entries.push_back(e->name());
    };

    // Parts that live outside the cell, in the root directory so that
    // references to them have a path.
    Kel::Ptr<SmbusDevice> smbus0 = SmbusDevice::smbusDeviceNew("smbus0");
    put(smbus0);
    Kel::Ptr<Fru::Gpo> reset0 = Fru::Gpo::gpoNew("reset0");
    put(reset0);

    // The cell: an access descriptor, and two chips, one reached through it.
    Kel::Ptr<Q::CellConfig> cell = Q::cellConfigFactory("cell0");
    put(cell);
    Kel::Ptr<SmbusVand::VandDesc> vand1 =
        cell->vandDescIs("vand1", smbus0, PlexaAccelId(1), SmbusId(2), SmbusDeviceId(0x50),
                         SmbusAddrSize::oneByte, false, SmbusDelay::delay10us,
                         SmbusDelay::delay50us, false, SmbusTimeout::timeout35ms, PlexaAgentId(4))
            .ptr();
    Kel::Ptr<Q::QorConfig> chip0 = cell->qorConfigIs("chip0", nullptr).ptr();
    Kel::Ptr<Q::QorConfig> chip1 = cell->qorConfigIs("chip1", vand1).ptr();
    chip1->rngBytesIs(128);
    chip1->cmdTimeoutIs(2.5);
    chip1->hasBoardMacIs(true);
    chip1->resetIs(reset0);
    chip0->maxResponseSizeIs(512);

    // What was found out about the chips.
    Kel::Ptr<Q::CellStatus> status = Q::cellStatusFactory("cell0status");
    put(status);
    Kel::Ptr<Q::QorStatus> s0 = status->qorStatusIs("chip0").ptr();
    Kel::Ptr<Q::QorStatus> s1 = status->qorStatusIs("chip1").ptr();
    s0->checksCompleteIs(true);
    s0->cmdSuccessIs(17);
    s1->checksCompleteIs(true);
    s1->rngCapableIs(true);
    s1->cmdSuccessIs(42);
    s1->cmdFailsIs(2);
    s1->totalChipResetsIs(1);

    // The system-wide directories.
    Kel::Ptr<Q::AllConfigDir> configs = Q::allConfigDirFactory("configs");
    put(configs);
    configs->qorConfigIs(chip0);
    configs->qorConfigIs(chip1);
    Kel::Ptr<Q::AllStatusDir> statuses = Q::allStatusDirFactory("statuses");
    put(statuses);
    statuses->qorStatusIs(s0);
    statuses->qorStatusIs(s1);

    return ModelHandle(std::move(entries));
}

} // namespace Qorctl
