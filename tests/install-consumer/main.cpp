// Built against an installed HwQor by the install_smoke test: a cell
// configuration with one chip, whose default rngBytes it prints.
#include <Kel/Ptr>
#include <qor/HwQor>

#include <cstdio>

int main() {
    Kel::Ptr<Hardware::Qor::CellConfig> cell = Hardware::Qor::cellConfigFactory("cell0");
    Kel::Ptr<Hardware::Qor::QorConfig> chip = cell->newQorConfig("chip0", nullptr);
    if (!chip || cell->qorConfig("chip0") != chip) {
        std::puts("hwqor consumer: the cell does not hold its chip");
        return 1;
    }
    std::printf("hwqor consumer ok: %s rngBytes %u\n", chip->fullName().c_str(), chip->rngBytes());
    return 0;
}
