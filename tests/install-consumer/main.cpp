// A first program with libHwQor: make a cell and a chip, register a reactor,
// change an attribute, walk a collection, read an attribute generically.
//
// docs/api.md begins with this program; the install_smoke test builds it
// against the installed package (CMake and pkg-config) and runs it, and it
// fails if the model does not do what the comments say.
#include <Kel/Entity>
#include <Kel/GenericIf>
#include <Kel/Ptr>
#include <Kel/Type>
#include <qor/HwQor>

#include <cstdio>
#include <string>

namespace Q = Hardware::Qor;

// A reactor of one chip configuration: the chip calls it at once, one
// callback per attribute, whenever an attribute changes (not when it is set
// to the value it has).
class RngBytesReactor : public Q::QorConfig::NotifieeConst {
public:
    static Kel::Ptr<RngBytesReactor> rngBytesReactorNew() { return new RngBytesReactor(); }

    void onRngBytes() override {
        ++changes;
        std::printf("told: rngBytes of %s is now %u\n", notifier()->fullName().c_str(),
                    notifier()->rngBytes());
    }

    int changes = 0;

private:
    RngBytesReactor() = default;
};

int main() {
    int failures = 0;
    auto expect = [&](bool ok, char const* what) {
        if (!ok) {
            std::printf("hwqor consumer: %s\n", what);
            ++failures;
        }
    };

    // 1. A cell and a chip. The cell creates, owns and names its chips; in
    //    the root directory it has a path, /cell0.
    Kel::Ptr<Q::CellConfig> cell = Q::cellConfigFactory("cell0");
    Kel::Dir::root()->entryIs(cell);
    Kel::Ptr<Q::QorConfig> chip = cell->qorConfigIs("chip0", nullptr).ptr();
    expect(cell->qorConfig("chip0") == chip, "the cell does not hold its chip");

    // 2. A reactor, registered in one call (reactTo does notifierIs(chip)
    //    and isRegisteredNotifieeIs(true)).
    Kel::Ptr<RngBytesReactor> reactor = RngBytesReactor::rngBytesReactorNew();
    reactor->reactTo(chip);

    // 3. A change through the mutator: stored, and the reactor is told.
    //    Setting the same value again tells no one.
    std::printf("rngBytes of %s starts as %u\n", chip->fullName().c_str(), chip->rngBytes());
    chip->rngBytesIs(128);
    chip->rngBytesIs(128);
    expect(chip->rngBytes() == 128, "rngBytes did not change");
    expect(reactor->changes == 1, "the reactor was not told exactly once");

    // 4. A walk over a collection: the cell's chip configurations.
    cell->qorConfigIs("chip1", nullptr);
    unsigned walked = 0;
    for (auto it = cell->qorConfigCollection().begin(); it; ++it) {
        std::printf("chip %s: rngBytes %u\n", it->name().c_str(), it->rngBytes());
        ++walked;
    }
    expect(walked == cell->qorConfigCount() && walked == 2, "the walk missed a chip");

    // 5. An attribute read by name through the generic interface, as a tool
    //    that does not know the class reads it; values come as text.
    Kel::Ptr<Kel::GenericIf> generic = Kel::KelType::genericIf(chip.ptr(), true);
    Kel::Ptr<Kel::GenericIf> value =
        generic->attributeOp("rngBytes", Kel::GenericIf::AttributeOp::opGet);
    std::printf("%s rngBytes, read generically: %s\n", chip->uriPath().c_str(),
                value->strRep().c_str());
    expect(value->strRep() == "128", "the generic read gives another value");

    reactor->reactTo(nullptr);
    Kel::Dir::root()->entryDel("cell0");
    if (failures)
        return 1;
    std::printf("hwqor consumer ok\n");
    return 0;
}
