// The scheme "pipe:NAME": a listener takes a name in this process; a
// connect to the name makes a pipe pair, gives one end to the listener's
// next accept and returns the other.
#include "PipeTransport.h"

#include <Kel/Exception>
#include <Kel/Schemes>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace Extending {

namespace {

class PipeListener;

// The names listened on. The mutex also guards every listener's waiting
// peers: a connect may come from another thread.
std::mutex listenersMutex;
std::map<std::string, PipeListener*> listeners;

class PipeListener : public Kel::Listener {
public:
    explicit PipeListener(std::string name)
        : name_(std::move(name)), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (wake_ < 0)
            Kel::throwRangeException("cannot listen on pipe:" + Kel::String8(name_) + ": " +
                                     Kel::String8(std::strerror(errno)));
        std::lock_guard<std::mutex> lock(listenersMutex);
        if (!listeners.emplace(name_, this).second) {
            ::close(wake_);
            Kel::throwRangeException("cannot listen on pipe:" + Kel::String8(name_) +
                                     ": another listener has the name");
        }
    }
    ~PipeListener() override { close(); }

    // Readable while a peer waits.
    int fd() const override { return wake_; }

    Kel::Ptr<Kel::Transport> accept() override {
        std::lock_guard<std::mutex> lock(listenersMutex);
        if (waiting_.empty()) return nullptr;
        Kel::Ptr<Kel::Transport> t = waiting_.front();
        waiting_.pop_front();
        if (waiting_.empty()) {
            std::uint64_t n;
            ssize_t r = ::read(wake_, &n, sizeof n);
            (void)r;
        }
        return t;
    }

    // The name is free again; peers that were not accepted read the end.
    void close() override {
        std::lock_guard<std::mutex> lock(listenersMutex);
        if (wake_ < 0) return;
        listeners.erase(name_);
        waiting_.clear();
        ::close(wake_);
        wake_ = -1;
    }

    Kel::String8 description() const override { return "pipe:" + Kel::String8(name_); }

    // With listenersMutex held.
    void offer(Kel::Ptr<Kel::Transport> const& t) {
        waiting_.push_back(t);
        std::uint64_t const one = 1;
        ssize_t r = ::write(wake_, &one, sizeof one);
        (void)r;
    }

private:
    std::string name_;
    int wake_;
    std::deque<Kel::Ptr<Kel::Transport>> waiting_;
};

// What follows "pipe:": a name of letters, digits, '-', '_' and '.'. A
// refusal is the reason alone; Kel::endpoint names the text.
Kel::Endpoint pipeEndpoint(std::string_view rest, Kel::EndpointUse) {
    if (rest.empty()) Kel::throwRangeException("no name after 'pipe:'");
    bool const plain = std::all_of(rest.begin(), rest.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.';
    });
    if (!plain) Kel::throwRangeException("a pipe's name is letters, digits, '-', '_' and '.'");
    Kel::Endpoint e;
    e.path = Kel::String8(rest);
    return e;
}

Kel::Ptr<Kel::Transport> pipeConnect(Kel::Endpoint const& e, Kel::EndpointOptions const&) {
    auto [mine, theirs] = pipeTransportPair(e.text());
    std::lock_guard<std::mutex> lock(listenersMutex);
    auto it = listeners.find(e.path.str());
    if (it == listeners.end())
        Kel::throwRangeException("cannot connect to " + e.text() + ": nothing listens there");
    it->second->offer(theirs);
    return mine;
}

Kel::Ptr<Kel::Listener> pipeListen(Kel::Endpoint const& e, Kel::EndpointOptions const&) {
    return new PipeListener(e.path.str());
}

// Registered as the program starts, before anything reads an endpoint.
bool const registered = (Kel::transportSchemeIs("pipe", {.parse = pipeEndpoint,
                                                         .connect = pipeConnect,
                                                         .listen = pipeListen}),
                         true);

} // namespace

} // namespace Extending
