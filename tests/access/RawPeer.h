// A peer that speaks the attribute log by hand over a real Unix socket: it
// writes whatever records a test builds with an Out (a hello of any role,
// records of any entity, markers, announcements), and decodes what the
// other side sends back (its hello, refusals, error records, barrier
// answers, announcements and member records with their names and ids), so
// that a test can do what no replica API would let a client do.
#pragma once

#include "TempDir.h"

#include <Kel/Activity>
#include <Kel/NboAttrLog>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <poll.h>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace RawPeer {

using namespace std::chrono_literals;
using Kel::AttributeId;
using Kel::EntityId;
using Kel::Ptr;
using Kel::String8;
using Kel::NboAttrLog::In;
using Kel::NboAttrLog::MsgHeader;
using Kel::NboAttrLog::Out;
using Kind = Kel::NboAttrLog::Wire::Kind;

// A directory made by mkdtemp (0700), removed with what is in it.
class TempDir : public TestFiles::TempDir {
public:
    explicit TempDir(char const* stem = "/tmp/qor-access-XXXXXX") : TestFiles::TempDir(stem) {}
};

// Connects to a Unix socket; -1 (errno set) if it cannot.
inline int unixSocketConnect(std::string const& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) {
        ::close(fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int const e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// One record the other side sent.
struct Got {
    bool framework = false;
    Kind kind{};
    MsgHeader h;
    // Error records: the entity, attribute and text; refusals: the text.
    EntityId entity;
    AttributeId attr = 0;
    std::string text;
    std::uint64_t seq = 0; // barrier answers
    // Announcements and member records: the name and the id they give.
    std::string name;
    EntityId id;
    std::vector<std::uint8_t> payload;
};

class Peer {
public:
    explicit Peer(std::string const& path) : fd_(unixSocketConnect(path)) {
        if (fd_ < 0) throw std::runtime_error("connect to " + path + ": " + std::strerror(errno));
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    explicit Peer(int fd) : fd_(fd) { ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK); }
    ~Peer() {
        if (fd_ >= 0) ::close(fd_);
    }
    Peer(Peer const&) = delete;
    Peer& operator=(Peer const&) = delete;

    // What the test writes records on; send() puts them on the socket.
    Out& out() { return *out_; }

    void hello(Kel::NboAttrLog::Wire::Role role, std::uint64_t idSpace) {
        out_->helloIs(role, idSpace, "crafted");
        send();
    }
    std::uint64_t barrier() {
        out_->barrierIs(++seq_);
        send();
        return seq_;
    }
    // Writes everything the Out holds (bounded: a peer that stops reading
    // fails the test rather than blocking it).
    void send() {
        auto const end = std::chrono::steady_clock::now() + 10s;
        while (out_->committed() > 0 && !sendFailed_) {
            ssize_t n = ::send(fd_, out_->data(), out_->committed(), MSG_NOSIGNAL);
            if (n > 0) {
                out_->consumed(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                // The other side is gone; what it sent before may still
                // be waiting to be read.
                sendFailed_ = true;
                out_->consumed(out_->committed());
                break;
            }
            if (std::chrono::steady_clock::now() > end) throw std::runtime_error("send stalled");
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
    }
    // Writes what the socket takes now of what the Out holds, without
    // waiting; false once the other side is gone (or has closed on us).
    bool sendSome() {
        while (out_->committed() > 0) {
            ssize_t n = ::send(fd_, out_->data(), out_->committed(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                out_->consumed(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
            return false;
        }
        return true;
    }
    // Reads what has arrived (waiting up to waitMs for the first byte).
    void pump(int waitMs = 0) {
        if (closed_) return;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) return;
        for (;;) {
            std::uint8_t buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0) {
                closed_ = true;
                break;
            }
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    closed_ = true;
                    error_ = errno;
                }
                break;
            }
            received_ += static_cast<std::size_t>(n);
            std::memcpy(in_->space(static_cast<std::size_t>(n)), buf, static_cast<std::size_t>(n));
            in_->filled(static_cast<std::size_t>(n));
        }
        decode();
    }
    bool closed() const { return closed_; }
    // The errno that ended the connection (0: an orderly end).
    int error() const { return error_; }
    std::size_t received() const { return received_; }
    std::vector<Got> const& got() const { return got_; }
    bool acked(std::uint64_t seq) const {
        for (Got const& g : got_) {
            if (g.framework && g.kind == Kind::barrierAck && g.seq >= seq) return true;
        }
        return false;
    }
    std::vector<Got> errorsSince(std::size_t from) const {
        std::vector<Got> r;
        for (std::size_t i = from; i < got_.size(); ++i) {
            if (got_[i].framework && (got_[i].kind == Kind::error || got_[i].kind == Kind::refusal)) {
                r.push_back(got_[i]);
            }
        }
        return r;
    }
    // The id the other side gave the entity or member of that name (the
    // first one announced), null if none.
    EntityId idOf(std::string const& name) const {
        auto it = ids_.find(name);
        return it == ids_.end() ? EntityId() : it->second;
    }

private:
    void decode() {
        for (;;) {
            bool more = false;
            try {
                more = in_->nextRecordIs();
            } catch (Kel::Exception const&) {
                closed_ = true;
                return;
            }
            if (!more) return;
            Kel::NboAttrLog::Record const& r = in_->record();
            Got g;
            g.framework = r.framework;
            g.kind = r.kind;
            g.h = r.header;
            try {
                if (r.framework) {
                    switch (r.kind) {
                    case Kind::error:
                        g.entity = EntityId(in_->nextU64());
                        g.attr = static_cast<AttributeId>(Kel::NboAttrLog::unzigzag(in_->nextVarint()));
                        g.text = in_->nextString().str();
                        break;
                    case Kind::refusal: g.text = in_->nextString().str(); break;
                    case Kind::barrierAck: g.seq = in_->nextVarint(); break;
                    default: break;
                    }
                } else if (r.header.attrId == Kel::NboAttrLog::Wire::orphanAttrId &&
                           r.header.entityId == Kel::NboAttrLog::Wire::orphanEntityId) {
                    // The type first: later announcements refer to it by number.
                    if (in_->sectionIs(1)) in_->nextTypeId();
                    if (in_->sectionIs(4)) g.id = in_->nextEntityId();
                    if (in_->sectionIs(3)) g.name = in_->nextString().str();
                } else {
                    g.payload.assign(in_->at(in_->position()), in_->at(in_->position()) + in_->remaining());
                    if (r.header.auxAttrId == 151 && in_->remaining() >= 8) {
                        // A member: its name first, the id it gets last.
                        g.name = in_->nextString().str();
                        std::uint8_t const* p = g.payload.data() + g.payload.size() - 8;
                        std::uint64_t v = 0;
                        for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
                        g.id = EntityId(v);
                    }
                }
            } catch (Kel::Exception const&) {
                // Not ours to judge: kept as it came.
            }
            if (!g.name.empty() && !g.id.isNull()) ids_.emplace(g.name, g.id);
            got_.push_back(std::move(g));
            in_->recordDone();
        }
    }

    int fd_ = -1;
    Ptr<Out> out_ = Out::outNew();
    Ptr<In> in_ = In::inNew();
    std::vector<Got> got_;
    std::map<std::string, EntityId> ids_;
    std::uint64_t seq_ = 0;
    bool closed_ = false;
    bool sendFailed_ = false;
    int error_ = 0;
    std::size_t received_ = 0;
};

// Rounds of the loop and of the peer until done() or the time is up.
inline bool runUntil(std::function<bool()> const& done, Peer* peer,
                     std::chrono::milliseconds limit = 10s) {
    auto const end = std::chrono::steady_clock::now() + limit;
    auto* loop = Kel::ActivityConfig::current();
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        loop->runOnce(1);
        if (peer) peer->pump(1);
    }
    return true;
}

} // namespace RawPeer
