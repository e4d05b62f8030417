// Built against an installed HwQor by the install_smoke test: a source of a cell of chips
// (Chips.h), served to every client on the Unix socket given as its argument until its
// standard input ends.
#include "Chips.h"

#include <Kel/Mount>
#include <qor/HwQor>

#include <poll.h>
#include <unistd.h>

#include <cstdio>

namespace Q = Hardware::Qor;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: hwqor_source SOCKET-PATH\n");
        return 2;
    }
    Kel::ActivityConfig* loop = Kel::ActivityConfig::current();
    Kel::Ptr<Q::CellConfig> cell = Q::cellConfigFactory(Chips::cell);
    for (unsigned i = 0; i < Chips::count; ++i)
        cell->qorConfigIs(Chips::name(i), nullptr)->rngBytesIs(Chips::rngBytes(i));

    auto server = Kel::MountServer::serverNew(
        Kel::unixListenerNew(argv[1]),
        [&](Kel::Connection&) {
            auto m = Kel::Mount::mountNew(nullptr);
            m->entityIs(cell);
            return m;
        },
        Kel::Connection::Options{});

    // The test pipes the mirror's output in here: when the mirror ends, so does the source.
    loop->fdReactorIs(0, POLLIN, [loop](int fd, short) {
        char buf[256];
        if (::read(fd, buf, sizeof buf) <= 0) {
            loop->fdReactorDel(fd);
            loop->stop();
        }
    });
    loop->run();
    server->close();
    return 0;
}
