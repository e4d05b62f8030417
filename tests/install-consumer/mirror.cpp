// Built against an installed HwQor by the install_smoke test, with -Wl,--as-needed: a mirror
// of hwqor_source's chips that names no chip type and includes only Kel headers, so that it
// calls nothing of libHwQor. It needs the library all the same: the replicas are made from
// the chip types that loading it registers. It mirrors the source on the Unix socket given
// as its argument until every chip's value is right on it, and exits: 0 then, 1 when that
// does not happen within 20 s. It reports on stderr (the test pipes its standard output to
// the source).
#include "Chips.h"

#include <Kel/Entity>
#include <Kel/GenericIf>
#include <Kel/Mount>
#include <Kel/Type>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

// The chips whose value on the mirror is not the source's, read by name through the generic
// interface; told on stderr when report is set.
int wrongChips(bool report) {
    int wrong = 0;
    for (unsigned i = 0; i < Chips::count; ++i) {
        std::string path = "/mirror/" + std::string(Chips::cell) + "/qorConfig/" + Chips::name(i);
        Kel::Ptr<Kel::Entity> chip = Kel::entityAtPath(path);
        std::string have = "(missing)";
        if (chip) {
            Kel::Ptr<Kel::GenericIf> generic = Kel::KelType::genericIf(chip.ptr(), true);
            have = generic->attributeOp("rngBytes", Kel::GenericIf::AttributeOp::opGet)
                       ->strRep()
                       .str();
        }
        std::string want = std::to_string(Chips::rngBytes(i));
        if (have != want) {
            if (report)
                std::fprintf(stderr, "hwqor mirror: %s rngBytes is %s, not %s\n", path.c_str(),
                             have.c_str(), want.c_str());
            ++wrong;
        }
    }
    return wrong;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: hwqor_mirror SOCKET-PATH\n");
        return 2;
    }
    Kel::ActivityConfig* loop = Kel::ActivityConfig::current();
    Kel::Ptr<Kel::Dir> replicas = Kel::Dir::dirNew("mirror");
    Kel::Dir::root()->entryIs(replicas);
    Kel::Ptr<Kel::Mount> mount = Kel::Mount::mountNew(replicas);

    // Whether the values are all in when the mount turns live is the replication tests'
    // business; here it is enough that they arrive.
    int status = 1;
    mount->onSynced = [&] {
        std::fprintf(stderr, "hwqor mirror: live; %d of %u chips right\n",
                     static_cast<int>(Chips::count) - wrongChips(false), Chips::count);
        loop->periodicTimerIs(std::chrono::milliseconds(5), [&] {
            if (wrongChips(false) == 0) {
                std::fprintf(stderr, "hwqor mirror: all %u chips right\n", Chips::count);
                status = 0;
                loop->stop();
            }
        });
    };
    loop->timerIs(std::chrono::seconds(20), [&] {
        std::fprintf(stderr, "hwqor mirror: not right after 20 s (mount state %d, %s)\n",
                     static_cast<int>(mount->state()), mount->reason().c_str());
        wrongChips(true);
        loop->stop();
    });

    Kel::String8 path = argv[1];
    auto reconnector = Kel::Reconnector::reconnectorNew(
        mount, [path] { return Kel::unixConnect(path); }, Kel::Connection::Options{});
    reconnector->start();
    loop->run();
    reconnector->stop();
    Kel::Dir::root()->entryDel("mirror");
    return status;
}
