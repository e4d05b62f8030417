// qor_test_server: a source for the replication tests. It keeps a chip
// configuration and a chip status, mounts both for every client on a Unix
// socket or on TCP, and makes them change, so that a mirror in another
// process has something to follow.
//
//   qor_test_server (--unix PATH | --shm PATH | --tcp HOST:PORT) --generation N [--stream COUNT]
//                   [--configs N --seed S [--changes K] [--pre-changes K]]
//                   [--heartbeat INTERVAL_MS:TIMEOUT_MS] [--any-address] [--control] [--bare]
//   qor_test_server --mirror (unix:PATH | shm:PATH | tcp:HOST:PORT) [--heartbeat ...]
//
// Generation N fixes the values (so a test knows what to expect after a
// restart); --stream makes cmdFails count up to COUNT, one step a
// millisecond. It prints "listening <where>" once it accepts connections,
// and "streamed" when the count is done.
//
// --configs adds a cell of N QorConfigs listed in an AllConfigDir
// (ModelDigest.h), mounted as roots too. --pre-changes makes K random changes
// from seed S before listening; then it prints "model <digest>". Each line
// "change" on its standard input makes K (--changes) more, spread over
// rounds of the loop, and prints "changed <digest>" after them. With a
// model it exits at the end of its input, so that it does not outlive a test
// that dies.
//
// --control reads the same lines without a model, and exits at the end of
// the input too; a line "stats" prints "stats objects=N mounts=M": the
// framework's live objects and the mounts the server holds, so that a test
// can tell that a dead mirror's connection left nothing behind.
// --heartbeat sets the connections' heartbeat interval and time-out;
// --any-address lets TCP listen beyond loopback (a test's own network
// namespaces). --bare leaves the chip's reset lines unset, so that the
// chip's configuration is the first entity announced.
//
// --mirror makes it a mirror instead: it follows the source there (with a
// Reconnector) into a directory of replicas and prints "synced" each time
// the mount is live; it exits at the end of its input.
#include "../ConnectTo.h"
#include "../ModelDigest.h"

#include <Kel/Mount>
#include <Kel/ShmTransport>
#include <Kel/Ptr>
#include <qor/HwQor>

#include <memory>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

using namespace Hardware::Qor;

namespace {

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: qor_test_server (--unix PATH | --shm PATH | --tcp HOST:PORT) --generation N "
                         "[--stream COUNT] [--configs N --seed S [--changes K] [--pre-changes K]] "
                         "[--heartbeat INTERVAL_MS:TIMEOUT_MS] [--any-address] [--control] [--bare]\n"
                         "       qor_test_server --mirror (unix:PATH | shm:PATH | tcp:HOST:PORT) "
                         "[--heartbeat INTERVAL_MS:TIMEOUT_MS]\n");
    std::exit(2);
}

// Ends the loop at the end of standard input, and hands each line to f.
void readLines(Kel::ActivityConfig* loop, std::function<void(std::string const&)> f) {
    auto input = std::make_shared<std::string>();
    loop->fdReactorIs(0, POLLIN, [loop, input, f](int, short) {
        char buf[256];
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) {
            loop->fdReactorDel(0);
            loop->stop();
            return;
        }
        input->append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = input->find('\n')) != std::string::npos; input->erase(0, nl + 1))
            f(input->substr(0, nl));
    });
}

int mirror(std::string const& where, Kel::Connection::Options const& options) {
    Kel::ActivityConfig* loop = Kel::ActivityConfig::current();
    Kel::Reconnector::Connect connect = ReplicationTest::connectTo(where);
    if (!connect) usage();
    auto replicas = Kel::Dir::dirNew("mirror");
    auto mount = Kel::Mount::mountNew(replicas);
    mount->onSynced = [] {
        std::printf("synced\n");
        std::fflush(stdout);
    };
    auto reconnector = Kel::Reconnector::reconnectorNew(mount, connect, options);
    reconnector->backoffMin = std::chrono::milliseconds(5);
    reconnector->backoffMax = std::chrono::milliseconds(50);
    reconnector->start();
    readLines(loop, [](std::string const&) {});
    loop->run();
    reconnector->stop();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string unixPath, tcp, mirrorOf;
    // The Unix socket's clients move to shared memory (--shm PATH).
    bool shm = false;
    bool anyAddress = false, control = false, bare = false;
    Kel::Connection::Options options;
    unsigned generation = 0, stream = 0, configs = 0, changes = 0, preChanges = 0;
    std::uint64_t seed = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--any-address") {
            anyAddress = true;
            continue;
        }
        if (a == "--control") {
            control = true;
            continue;
        }
        if (a == "--bare") {
            bare = true;
            continue;
        }
        if (i + 1 >= argc) usage();
        if (a == "--mirror") mirrorOf = argv[++i];
        else if (a == "--heartbeat") {
            std::string h = argv[++i];
            auto colon = h.find(':');
            if (colon == std::string::npos) usage();
            options.heartbeatInterval = std::chrono::milliseconds(std::stoul(h.substr(0, colon)));
            options.heartbeatTimeout = std::chrono::milliseconds(std::stoul(h.substr(colon + 1)));
        } else if (a == "--unix") unixPath = argv[++i];
        else if (a == "--shm") {
            unixPath = argv[++i];
            shm = true;
        }
        else if (a == "--tcp") tcp = argv[++i];
        else if (a == "--generation") generation = static_cast<unsigned>(std::stoul(argv[++i]));
        else if (a == "--stream") stream = static_cast<unsigned>(std::stoul(argv[++i]));
        else if (a == "--configs") configs = static_cast<unsigned>(std::stoul(argv[++i]));
        else if (a == "--seed") seed = std::stoull(argv[++i]);
        else if (a == "--changes") changes = static_cast<unsigned>(std::stoul(argv[++i]));
        else if (a == "--pre-changes") preChanges = static_cast<unsigned>(std::stoul(argv[++i]));
        else usage();
    }
    if (!mirrorOf.empty()) return mirror(mirrorOf, options);
    if (unixPath.empty() == tcp.empty() || generation == 0) usage();

    Kel::ActivityConfig* loop = Kel::ActivityConfig::current();
    Kel::Ptr<QorConfig> cfg = new QorConfig("chip0", nullptr);
    Kel::Ptr<QorStatus> st = new QorStatus("chip0-status");
    if (!bare) {
        cfg->resetIs(Fru::Gpo::gpoNew("reset0"));
        cfg->resetPinConfigIs(Hardware::Gpio::PinConfig::pinConfigNew("pin0"));
    }
    cfg->rngBytesIs(1000 + generation);
    cfg->cmdTimeoutIs(1.5 + generation);
    cfg->hasBoardMacIs(generation % 2 == 1);
    st->cmdSuccessIs(100 * generation);
    st->checksCompleteIs(true);

    std::unique_ptr<ReplicationModel::Model> model;
    ReplicationModel::Changer changer(seed);
    if (configs) {
        model = std::make_unique<ReplicationModel::Model>(configs);
        for (unsigned i = 0; i < preChanges; ++i) changer.change(*model);
    }

    Kel::Ptr<Kel::Listener> listener;
    try {
        if (!unixPath.empty()) {
            listener = shm ? Kel::shmListenerNew(unixPath) : Kel::unixListenerNew(unixPath);
        } else {
            auto colon = tcp.rfind(':');
            if (colon == std::string::npos) usage();
            Kel::TcpListenOptions tcpOptions;
            tcpOptions.allowAnyAddress = anyAddress;
            listener = Kel::tcpListenerNew(tcp.substr(0, colon),
                                           static_cast<std::uint16_t>(std::stoul(tcp.substr(colon + 1))),
                                           tcpOptions);
        }
    } catch (Kel::Exception const& e) {
        std::fprintf(stderr, "qor_test_server: %s\n", e.what());
        return 1;
    }
    auto server = Kel::MountServer::serverNew(
        listener,
        [&](Kel::Connection&) {
            Kel::Ptr<Kel::Mount> m = Kel::Mount::mountNew(nullptr);
            m->entityIs(cfg);
            m->entityIs(st);
            if (model) {
                // The directory first: its entries wait for the cell's members.
                m->entityIs(model->configs);
                m->entityIs(model->cell);
            }
            return m;
        },
        options);
    if (unixPath.empty()) {
        std::printf("listening tcp:%s:%u\n", tcp.substr(0, tcp.rfind(':')).c_str(),
                    Kel::listenerPort(*listener));
    } else {
        std::printf("listening %s:%s\n", shm ? "shm" : "unix", unixPath.c_str());
    }
    if (model) std::printf("model %s\n", ReplicationModel::digestOf(*model->cell, *model->configs).c_str());
    std::fflush(stdout);

    // Changes in rounds of 50, so that they go out as the loop runs.
    unsigned left = 0;
    std::function<void()> changeRound = [&] {
        for (unsigned i = 0; i < 50 && left > 0; ++i, --left) changer.change(*model);
        if (left > 0) {
            loop->timerIs(std::chrono::milliseconds(0), changeRound);
            return;
        }
        std::printf("changed %s\n", ReplicationModel::digestOf(*model->cell, *model->configs).c_str());
        std::fflush(stdout);
    };
    if (model || control) readLines(loop, [&](std::string const& line) {
        if (line == "change" && model && left == 0) {
            left = changes;
            loop->timerIs(std::chrono::milliseconds(0), changeRound);
        } else if (line == "stats") {
            std::printf("stats objects=%lld mounts=%zu\n", Kel::VFPtrInterface::liveObjects(),
                        server->mounts());
            std::fflush(stdout);
        }
    });

    std::function<void()> step = [&] {
        if (st->cmdFails() >= stream) {
            std::printf("streamed\n");
            std::fflush(stdout);
            return;
        }
        st->cmdFailsInc(1);
        loop->timerIs(std::chrono::milliseconds(1), step);
    };
    if (stream) loop->timerIs(std::chrono::milliseconds(1), step);
    loop->run();
    return 0;
}
