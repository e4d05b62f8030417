// kel_mirror: a mirror linked with libKel alone, so that none of the chip
// model's types is registered in it: what a program gets that mirrors a
// source without the package's types. It follows the source there with a
// Reconnector and prints what the mount and the reconnector report:
//
//   kel_mirror (unix:PATH | tcp:HOST:PORT)
//
//   state syncing|live|stale|refused|failed[ REASON]
//   error REASON (retrying|stopped)
//
// It exits with 0 once the mount is live, 1 once it failed and the
// reconnector stopped, 3 when neither happened within ten seconds.
#include "../ConnectTo.h"

#include <Kel/Mount>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

char const* stateName(Kel::Mount::State s) {
    using S = Kel::Mount::State;
    switch (s) {
    case S::idle: return "idle";
    case S::syncing: return "syncing";
    case S::live: return "live";
    case S::stale: return "stale";
    case S::refused: return "refused";
    case S::failed: return "failed";
    }
    return "?";
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kel_mirror (unix:PATH | tcp:HOST:PORT)\n");
        return 2;
    }
    std::string const where = argv[1];
    Kel::Reconnector::Connect connect = ReplicationTest::connectTo(where);
    if (!connect) {
        std::fprintf(stderr, "kel_mirror: not a place to connect to: %s\n", where.c_str());
        return 2;
    }

    Kel::ActivityConfig* loop = Kel::ActivityConfig::current();
    auto replicas = Kel::Dir::dirNew("mirror");
    auto mount = Kel::Mount::mountNew(replicas);
    int status = 3;
    mount->onState = [&](Kel::Mount::State s) {
        std::string const reason = mount->reason().str();
        std::printf("state %s%s%s\n", stateName(s), reason.empty() ? "" : " ", reason.c_str());
        std::fflush(stdout);
        if (s == Kel::Mount::State::live) {
            status = 0;
            loop->stop();
        }
    };
    auto reconnector = Kel::Reconnector::reconnectorNew(mount, connect, Kel::Connection::Options{});
    reconnector->backoffMin = std::chrono::milliseconds(10);
    reconnector->backoffMax = std::chrono::milliseconds(100);
    reconnector->onError = [&](Kel::String8 const& reason, bool retrying) {
        std::printf("error %s (%s)\n", reason.c_str(), retrying ? "retrying" : "stopped");
        std::fflush(stdout);
        if (!retrying) {
            status = 1;
            loop->stop();
        }
    };
    reconnector->start();
    loop->timerIs(std::chrono::seconds(10), [loop] { loop->stop(); });
    loop->run();
    reconnector->stop();
    mount->connectionIs(nullptr);
    return status;
}
