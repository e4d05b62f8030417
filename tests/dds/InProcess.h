// A publisher and a subscriber in one process, over loopback: the source
// model in the root directory, the mirror in a directory of its own. The
// domain id comes from the process id, the model's name carries it too, so
// that runs of the suite at the same time on one machine do not meet.
#pragma once

#include "../ModelSnapshot.h"

#include <dds/Publisher>
#include <dds/Subscriber>

#include <qor/HwQor>

#include <hardware/Fru>
#include <hardware/Smbus>
#include <hardware/SmbusVand>

#include <Kel/Activity>
#include <Kel/Entity>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace DdsTest {

namespace Q = Hardware::Qor;
namespace D = Hardware::Qor::Dds;
using namespace std::chrono_literals;

inline std::uint32_t domainOfProcess() { return 1 + static_cast<std::uint32_t>(::getpid()) % 200; }

inline D::Config loopbackConfig() {
    D::Config c;
    c.domain = domainOfProcess();
    // Short leases: a lost writer shows in well under a second.
    c.lease = 600ms;
    c.announceEvery = 200ms;
    return c;
}

// Runs the activity until done() or the time is up; answers done().
inline bool runUntil(std::function<bool()> const& done, std::chrono::milliseconds limit = 10s) {
    auto const end = std::chrono::steady_clock::now() + limit;
    Kel::ActivityConfig* loop = Kel::ActivityConfig::current();
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        loop->runOnce(10);
    }
    return true;
}

inline void runFor(std::chrono::milliseconds d) {
    auto const end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end)
        Kel::ActivityConfig::current()->runOnce(10);
}

// The example's shape, with n chips: a device, a reset line, a cell with a
// descriptor and chips (chip0 without a descriptor, the others through it),
// their statuses, and the two directories listing them all. In the root
// directory, gone again with the fixture.
struct SourceModel {
    std::vector<Kel::Name> names;
    Kel::Ptr<Q::CellConfig> cell;
    Kel::Ptr<Q::CellStatus> status;
    Kel::Ptr<Q::AllConfigDir> configs;
    Kel::Ptr<Q::AllStatusDir> statuses;
    Kel::Ptr<Fru::Gpo> reset;

    explicit SourceModel(unsigned chips) {
        using namespace Hardware;
        Kel::Ptr<SmbusDevice> smbus = SmbusDevice::smbusDeviceNew("smbus0");
        put(smbus);
        reset = Fru::Gpo::gpoNew("reset0");
        put(reset);
        cell = Q::cellConfigFactory("cell0");
        put(cell);
        Kel::Ptr<SmbusVand::VandDesc> vand =
            cell->vandDescIs("vand1", smbus, PlexaAccelId(1), SmbusId(2), SmbusDeviceId(0x50),
                             SmbusAddrSize::oneByte, false, SmbusDelay::delay10us,
                             SmbusDelay::delay50us, false, SmbusTimeout::timeout35ms,
                             PlexaAgentId(4))
                .ptr();
        status = Q::cellStatusFactory("cell0status");
        put(status);
        configs = Q::allConfigDirFactory("configs");
        put(configs);
        statuses = Q::allStatusDirFactory("statuses");
        put(statuses);
        for (unsigned i = 0; i < chips; ++i) {
            Kel::Name n("chip" + std::to_string(i));
            Kel::Ptr<Q::QorConfig> c = cell->qorConfigIs(n, i ? vand : nullptr).ptr();
            c->rngBytesIs(64 + i);
            if (i == 1)
                c->resetIs(reset);
            configs->qorConfigIs(c);
            Kel::Ptr<Q::QorStatus> s = status->qorStatusIs(n).ptr();
            s->cmdSuccessIs(i);
            statuses->qorStatusIs(s);
        }
    }
    ~SourceModel() {
        for (auto it = names.rbegin(); it != names.rend(); ++it)
            Kel::Dir::root()->entryDel(*it);
    }
    std::vector<Kel::Entity*> roots() const {
        std::vector<Kel::Entity*> r;
        for (auto const& n : names)
            r.push_back(Kel::Dir::root()->entity(n));
        return r;
    }

  private:
    void put(Kel::Ptr<Kel::Entity> const& e) {
        Kel::Dir::root()->entryIs(e);
        names.push_back(e->name());
    }
};

// The first difference between the source's model and the mirror's, or "".
inline std::string differenceOf(SourceModel const& source, Kel::Dir& mirror) {
    std::vector<Kel::Entity*> mirrored;
    for (auto const& n : source.names)
        mirrored.push_back(mirror.entity(n));
    std::string const prefix =
        mirror.uriPath().str() == "/" ? std::string() : mirror.uriPath().str();
    return ModelSnapshot::firstDifference(ModelSnapshot::snapshotOf(source.roots(), ""),
                                          ModelSnapshot::snapshotOf(mirrored, prefix));
}

inline std::string modelName(char const* test) {
    return std::string(test) + "-" + std::to_string(::getpid());
}

} // namespace DdsTest
