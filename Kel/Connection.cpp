#include <Kel/Connection>

#include <Kel/Exception>

#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace Kel {

namespace {

using NboAttrLog::Wire::Kind;

// One readiness reads at most this much, so that a peer that sends without
// pause cannot keep the loop from its other descriptors.
constexpr std::size_t readChunk = 64 << 10;
constexpr std::size_t readBudget = 256 << 10;
// Rounds of "write, then let the handler refill" per flush.
constexpr int flushRounds = 16;
// While the handler refills the Out (a replay, deferred writers catching
// up), a socket is written whenever the Out holds this much rather than at
// the end of the round: the peer applies the first records while the rest
// are made, and the records still share write calls.
constexpr std::size_t refillWriteBytes = 16 << 10;
// Our refusal texts travel in error records; the peer's string limit bounds
// them, and a kilobyte says enough.
constexpr std::size_t maxErrorText = 1024;

// A connection that stopped reading tries its transport this often when
// the transport does not tell of writability (the in-memory pair, TLS).
constexpr std::chrono::milliseconds pausedPoll{10};
// Buffers that have grown past these while a burst passed are given back
// once they are empty again, at the heartbeat.
constexpr std::size_t keepOut = 64 << 10;
constexpr std::size_t keepIn = 2 * readChunk;

// Marks a flag for the length of a scope.
struct Marking {
    bool& b;
    explicit Marking(bool& x) : b(x) { b = true; }
    ~Marking() { b = false; }
    Marking(Marking const&) = delete;
    Marking& operator=(Marking const&) = delete;
};

// Marks the handler's refill for outDataReady (nested calls keep the mark).
struct Refilling {
    bool& flag;
    bool was;
    explicit Refilling(bool& f) : flag(f), was(f) { flag = true; }
    ~Refilling() { flag = was; }
    Refilling(Refilling const&) = delete;
    Refilling& operator=(Refilling const&) = delete;
};

String8 clipped(String8 const& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    return String8(text.data(), limit);
}

} // namespace

// --- SharedLimits ----------------------------------------------------------------------

Ptr<SharedLimits> SharedLimits::sharedLimitsNew(Options const& options) {
    return new SharedLimits(options);
}

void SharedLimits::peerEntityRoomCheck() const {
    if (peerEntities_ < options_.maxPeerEntities) return;
    throwRangeException(format("too many entities from the peers of this server (its limit is %llu)",
                               static_cast<unsigned long long>(options_.maxPeerEntities)));
}

namespace {
// The space drawn for this process, 0 until drawn. A child after fork()
// forgets it (the handler below) and draws its own, so parent and child
// never share a space; no getpid() per id.
std::atomic<std::uint32_t> drawnIdSpace{0};

void forgetIdSpaceInChild() { drawnIdSpace.store(0, std::memory_order_relaxed); }

std::uint32_t drawIdSpace() {
    static int const registered = ::pthread_atfork(nullptr, nullptr, forgetIdSpaceInChild);
    if (registered != 0) throwInternalException(String8("pthread_atfork failed: ") + std::strerror(registered));
    std::uint32_t v = 0;
    while (v == 0) {
        ssize_t r = ::getrandom(&v, sizeof v, 0);
        if (r == static_cast<ssize_t>(sizeof v)) continue;
        if (r < 0 && errno == EINTR) continue;
        throwInternalException(String8("getrandom failed: ") + std::strerror(errno));
    }
    std::uint32_t expected = 0;
    // Another thread that drew first wins: its value stands.
    if (!drawnIdSpace.compare_exchange_strong(expected, v, std::memory_order_acq_rel)) return expected;
    return v;
}
} // namespace

std::uint32_t processIdSpace() {
    std::uint32_t const v = drawnIdSpace.load(std::memory_order_acquire);
    return v ? v : drawIdSpace();
}

Ptr<Connection> Connection::connectionNew(Ptr<Transport> const& transport, Options const& options,
                                          ActivityConfig* activity) {
    if (!transport) throwRangeException("a connection needs a transport");
    Ptr<Connection> c = new Connection(transport, options, activity);
    c->start();
    return c;
}

Connection::Connection(Ptr<Transport> const& t, Options const& o, ActivityConfig* a)
    : transport_(t),
      out_(NboAttrLog::Out::outNew(o.limits)),
      in_(NboAttrLog::In::inNew(o.limits)),
      options_(o),
      activity_(a ? a : ActivityConfig::current()) {
    out_->reverseLogIs(in_.ptr());
    in_->reverseLogIs(out_.ptr());
    out_->connectionIs(this);
    in_->connectionIs(this);
    out_->sinkIs(this);
    idSpace_ = options_.idSpace ? options_.idSpace : processIdSpace();
}

Connection::~Connection() {
    // Observers are not told: whoever drops the last reference knows.
    if (!finished()) teardown();
    activity_->taskDel(this); // a reset may still have been pending
    out_->sinkIs(nullptr);
    out_->connectionIs(nullptr);
    out_->reverseLogIs(nullptr);
    in_->connectionIs(nullptr);
    in_->reverseLogIs(nullptr);
}

void Connection::start() {
    lastHeard_ = lastSent_ = ActivityConfig::Clock::now();
    watch();
    out_->helloIs(options_.role, idSpace_, options_.name, options_.asks, options_.versions,
                  transport_->offers());
    // A peer the listener does not accept learns why before the close; the
    // refusal waits for the posted task, so that whoever made the
    // connection has set its observers by then.
    if (!transport_->refusal().empty()) {
        refusalPending_ = true;
        activity_->taskIs(this);
        return;
    }
    flush();
    if (!finished()) armHeartbeat();
}

String8 Connection::peerClosed() const {
    if (peerFarewell_.empty()) return "peer closed the connection";
    return String8("peer closed the connection: " + peerFarewell_.str());
}

void Connection::watch() {
    activity_->fdReactorIs(transport_->fd(), POLLIN, [this](int, short revents) {
        Ptr<Connection> keep(this);
        if (inputPaused_) {
            // Only writes may go on; a peer gone ends it.
            if (revents & (POLLHUP | POLLERR)) {
                String8 e = transport_->error();
                close(e.empty() ? peerClosed() : e);
            } else {
                writeReady();
            }
            return;
        }
        if (revents & (POLLIN | POLLHUP | POLLERR)) readReady();
        else if (revents & POLLOUT) writeReady();
    });
    watching_ = true;
    wantWrite_ = false;
    if (activity_->spin().count() > 0) {
        if (ActivityConfig::Poller* p = transport_->spinPoller()) {
            activity_->fdPollerIs(transport_->fd(), p);
            spinPolledFd_ = transport_->fd();
        }
    }
}

void Connection::interestIs() {
    if (!watching_) return;
    short events = 0;
    if (!inputPaused_) events |= POLLIN;
    if (wantWrite_) events |= POLLOUT;
    // A transport whose descriptor also tells of writability through its
    // read side is polled instead while reads wait (pausedTick).
    if (inputPaused_ && !transport_->waitsForWritable()) events = 0;
    activity_->fdEventsIs(transport_->fd(), events);
}

// --- reading paused ------------------------------------------------------------------

void Connection::pauseInput() {
    if (inputPaused_) return;
    inputPaused_ = true;
    ++inputPauses_;
    interestIs();
    if (!transport_->waitsForWritable() && !pausedTimer_) {
        pausedTimer_ = activity_->timerIs(pausedPoll, [this] { pausedTick(); });
    }
}

void Connection::pausedTick() {
    pausedTimer_ = 0;
    if (finished() || !inputPaused_) return;
    Ptr<Connection> keep(this);
    flush();
    if (!finished() && inputPaused_ && !pausedTimer_)
        pausedTimer_ = activity_->timerIs(pausedPoll, [this] { pausedTick(); });
}

void Connection::resumeInput() {
    inputPaused_ = false;
    if (pausedTimer_) activity_->timerDel(pausedTimer_);
    pausedTimer_ = 0;
    // The silence while we did not read was ours, not the peer's.
    lastHeard_ = ActivityConfig::Clock::now();
    interestIs();
    // What waited first; then what the transport holds.
    applyInput();
    if (finished()) return;
    if (inputPaused_) flush();
    else readReady();
}

void Connection::applyInput() {
    Marking reading(inRead_);
    processRecords(false);
}

// --- what the connections of a server hold -------------------------------------------

bool Connection::accountBuffers() {
    SharedLimits* s = options_.shared.ptr();
    if (!s) return true;
    std::uint64_t const held = in_->bytesBuffered() + out_->bytesBuffered();
    if (held != accounted_) {
        s->bufferedBytesIs(static_cast<std::int64_t>(held) - static_cast<std::int64_t>(accounted_));
        accounted_ = held;
    }
    return !(s->isOverBuffered() && held > s->options().floorBytes);
}

void Connection::closeOverBuffered() {
    SharedLimits const& s = *options_.shared;
    closedOverLimit_ = true;
    refuse(format("the server's buffers are full: its connections hold %llu bytes, its limit is "
                  "%llu, and %llu of them are this connection's",
                  static_cast<unsigned long long>(s.bufferedBytes()),
                  static_cast<unsigned long long>(s.options().maxBufferedBytes),
                  static_cast<unsigned long long>(accounted_)));
}

// --- state ---------------------------------------------------------------------------

void Connection::stateIs(State s, String8 const& reason) {
    state_ = s;
    reason_ = reason;
    if (handler_) handler_->handleConnectionState(*this);
    if (onState) onState(*this);
}

void Connection::teardown() {
    if (heartbeatTimer_) {
        activity_->timerDel(heartbeatTimer_);
        heartbeatTimer_ = 0;
    }
    if (pausedTimer_) {
        activity_->timerDel(pausedTimer_);
        pausedTimer_ = 0;
    }
    if (options_.shared && accounted_) {
        options_.shared->bufferedBytesIs(-static_cast<std::int64_t>(accounted_));
        accounted_ = 0;
    }
    // The reactor goes before the transport: it is known by the number.
    if (spinPolledFd_ >= 0) {
        activity_->fdPollerDel(spinPolledFd_);
        spinPolledFd_ = -1;
    }
    if (watching_) {
        activity_->fdReactorDel(transport_->fd());
        watching_ = false;
    }
    activity_->taskDel(this);
    transport_->close();
    if (inOutCallback_) {
        resetPending_ = true;
    } else {
        out_->reset();
    }
}

void Connection::finish(State s, String8 const& reason) {
    if (finished()) return;
    // Observers may drop the last reference to us.
    Ptr<Connection> keep(this);
    state_ = s;
    teardown();
    stateIs(s, reason);
}

void Connection::close(String8 const& reason) { finish(State::closed, reason); }

void Connection::refuse(String8 const& reason) {
    if (finished()) return;
    refusalPending_ = false;
    out_->refusalIs(clipped(reason, maxErrorText));
    // A peer gone already (it may be refusing us at the same moment) does
    // not change why we end.
    refusing_ = true;
    flush();
    refusing_ = false;
    finish(State::refused, reason);
}

// --- reading -------------------------------------------------------------------------

void Connection::readLeftovers() {
    // Bounded: a peer whose write side stays open cannot keep us here.
    inRead_ = true;
    std::size_t total = 0;
    while (total < readBudget) {
        std::uint8_t* p = in_->space(readChunk);
        std::ptrdiff_t n = transport_->readSome(p, readChunk);
        if (n <= 0) break;
        in_->filled(static_cast<std::size_t>(n));
        total += static_cast<std::size_t>(n);
    }
    try {
        processRecords(true);
    } catch (...) {
        inRead_ = false;
        throw;
    }
    inRead_ = false;
}

void Connection::readReady() {
    if (finished()) return;
    Ptr<Connection> keep(this);
    if (refusalPending_) {
        refuse(transport_->refusal());
        return;
    }
    if (inputPaused_) {
        flush();
        return;
    }
    std::ptrdiff_t last = 0;
    {
        Marking reading(inRead_);
        std::size_t total = 0;
        while (total < readBudget) {
            std::uint8_t* p = in_->space(readChunk);
            last = transport_->readSome(p, readChunk);
            if (last <= 0) break;
            in_->filled(static_cast<std::size_t>(last));
            total += static_cast<std::size_t>(last);
            // A short read took what there was; the descriptor says when
            // there is more.
            if (static_cast<std::size_t>(last) < readChunk) break;
        }
        if (total) lastHeard_ = ActivityConfig::Clock::now();
        if (!accountBuffers()) {
            closeOverBuffered();
            return;
        }
        // What arrived before the end counts: a refusal, then the close;
        // a peer that is gone is not waited for.
        processRecords(last == Transport::endOfStream || last == Transport::failed);
    }
    if (finished()) return;
    if (last == Transport::endOfStream) {
        close(peerClosed());
        return;
    }
    if (last == Transport::failed) {
        String8 e = transport_->error();
        close(e.empty() ? String8("the transport failed") : e);
        return;
    }
    // Answers and whatever the handlers wrote go out in one write; an
    // in-memory writer woken because its peer made room writes here too.
    flush();
}

void Connection::processRecords(bool peerGone) {
    while (!finished()) {
        // An acceptor whose Out is full reads no more of the peer until it
        // has drained: the rest waits here, and in the kernel.
        if (!peerGone && isLive() && options_.role == NboAttrLog::Wire::Role::acceptor &&
            outputFull() && !refusing_) {
            pauseInput();
            break;
        }
        bool got;
        try {
            got = in_->nextRecordIs();
        } catch (std::exception const& e) {
            close(String8("protocol error: ") + e.what());
            return;
        }
        if (!got) break;
        NboAttrLog::Record const& r = in_->record();
        bool const framework = r.framework;
        Kind const kind = r.kind;
        EntityId const entity = framework ? EntityId() : r.header.entityId;
        AttributeId const attr = framework ? 0 : r.header.attrId;
        if (liveDue_ && !(framework && kind == Kind::refusal)) {
            goLive();
            if (finished()) return;
        }
        if (state_ == State::handshaking && !liveDue_ &&
            !(framework && (kind == Kind::hello || kind == Kind::refusal))) {
            close("protocol error: expected hello");
            return;
        }
        try {
            if (framework) frameworkRecord(*in_);
            else deliver(*in_);
        } catch (AttrLogFramingException const& e) {
            close(String8("protocol error: ") + e.what());
            return;
        } catch (std::exception const& e) {
            recordRefused(entity, attr, e.what());
        }
        if (finished()) return;
        in_->recordDone();
    }
    if (liveDue_ && !finished()) goLive();
}

// Live only once the record after the peer's hello is not a refusal (or
// the batch ended): a listener's refusal sent with its hello then never
// shows the connection as live.
void Connection::goLive() {
    liveDue_ = false;
    stateIs(State::live, String8());
    if (isLive() && handler_) {
        Refilling refilling(inRoom_);
        handler_->handleOutputRoom();
    }
}

void Connection::deliver(NboAttrLog::In& in) {
    if (!handler_) throwRangeException("this connection has no handler for records");
    handler_->handleRecord(in);
}

void Connection::recordRefused(EntityId entity, AttributeId attr, String8 const& text) {
    ++refused_;
    if (!finished())
        out_->errorIs(entity, attr, clipped(text, std::min<std::size_t>(maxErrorText, out_->limits().maxString)));
    if (onLocalError) onLocalError(text);
}

// Trailing bytes in a framework record are ignored, so that a later
// revision of version 1 can add fields at the end.
void Connection::frameworkRecord(NboAttrLog::In& in) {
    switch (in.record().kind) {
    case Kind::hello: helloRecord(in); return;
    case Kind::refusal: {
        String8 reason = NboAttrLog::readRefusal(in);
        finish(State::refused, reason.empty() ? String8("refused by the peer") : reason);
        return;
    }
    case Kind::heartbeat: return;
    case Kind::barrier: {
        // Records are handled in order: everything before it is applied.
        std::uint64_t const seq = NboAttrLog::readBarrierSeq(in);
        if (onPeerBarrier) onPeerBarrier(seq);
        else out_->barrierAckIs(seq);
        return;
    }
    case Kind::barrierAck: {
        std::uint64_t seq = NboAttrLog::readBarrierSeq(in);
        barrierAcked_ = std::max(barrierAcked_, seq);
        if (onBarrierAck) onBarrierAck(seq);
        return;
    }
    case Kind::error: {
        NboAttrLog::ErrorRecord e = NboAttrLog::readError(in);
        if (e.entity.isNull() && e.attr == 0) peerFarewell_ = e.text;
        if (onPeerError) onPeerError(e.entity, e.attr, e.text);
        return;
    }
    case Kind::replayBegin: {
        NboAttrLog::ReplayBegin r = NboAttrLog::readReplayBegin(in);
        if (onReplayBegin) onReplayBegin(r.entities, r.bytes);
        return;
    }
    case Kind::upstream: {
        NboAttrLog::Upstream u = NboAttrLog::readUpstream(in);
        if (onUpstream) onUpstream(u.live, u.reason);
        return;
    }
    case Kind::transaction: deliver(in); return;
    }
}

namespace {

// "<what> 2<one>" or "<what>s 1 to 2<many>".
String8 versionsText(char const* what, NboAttrLog::Wire::Versions v, char const* one,
                     char const* many) {
    if (v.lowest == v.highest) return format("%s %u%s", what, unsigned{v.lowest}, one);
    return format("%ss %u to %u%s", what, unsigned{v.lowest}, unsigned{v.highest}, many);
}

} // namespace

void Connection::helloRecord(NboAttrLog::In& in) {
    if (state_ != State::handshaking || liveDue_) {
        close("protocol error: a second hello");
        return;
    }
    NboAttrLog::HelloBody hello;
    try {
        NboAttrLog::HelloHead const head = NboAttrLog::readHelloHead(in);
        if (!head.magicOk) {
            refuse("not an attribute log (bad magic)");
            return;
        }
        NboAttrLog::Wire::Versions const ours = options_.versions;
        // A lowest version above ours may have a body of another form:
        // refused on the head alone.
        NboAttrLog::Wire::Versions peer = NboAttrLog::offeredVersions(head, {});
        if (head.version <= ours.highest) {
            hello = NboAttrLog::readHelloBody(in);
            peer = NboAttrLog::offeredVersions(head, hello);
        }
        version_ = NboAttrLog::Wire::commonVersion(ours, peer);
        if (!version_) {
            refuse(versionsText("attribute log version", peer, " is not supported",
                                " are not supported") +
                   versionsText("; this side speaks version", ours, "", ""));
            return;
        }
        in_->versionIs(version_);
        out_->versionIs(version_);
    } catch (Exception const& e) {
        close(String8("protocol error: bad hello: ") + e.what());
        return;
    }
    peerName_ = hello.name;
    peerRole_ = hello.role;
    peerIdSpace_ = hello.idSpace;
    out_->peerNameIs(peerName_);
    if (hello.idSpace == idSpace_) {
        refuse("peer uses the same entity-id space");
        return;
    }
    if (!options_.refusal.empty()) {
        refuse(options_.refusal);
        return;
    }
    peerAsks_ = hello.asks;
    peerOffers_ = hello.offers;
    liveDue_ = true;
    // What both ends offered, the transport may move to now: the records
    // after the hello go wherever it then sends them.
    transport_->peerOffersIs(hello.offers);
    if (onPeerHello) onPeerHello(*this);
}

// --- writing -------------------------------------------------------------------------

void Connection::outDataReady() {
    if (finished()) return;
    if (options_.shared && !accountBuffers() && !overBuffered_) {
        // Not from inside the writer that is writing now.
        overBuffered_ = true;
        activity_->taskIs(this);
    }
    if (!out_->hasSufficientBuffer() && wasSufficient_) {
        wasSufficient_ = false;
        fullSince_ = ActivityConfig::Clock::now();
        if (!heartbeatTimer_ && options_.outputTimeout.count() > 0) armHeartbeat();
    }
    // Inside a flush, its loop writes these bytes; inside a read, the flush
    // after the batch does.
    if (inFlush_) return;
    std::size_t const waiting = out_->committed();
    if (waiting >= out_->limits().high() ||
        (inRoom_ && waiting >= refillWriteBytes && !wantWrite_ && transport_->waitsForWritable())) {
        // The buffer is not to grow while a writer loops.
        struct InCallback {
            Connection& c;
            explicit InCallback(Connection& x) : c(x) { c.inOutCallback_ = true; }
            ~InCallback() { c.inOutCallback_ = false; }
        } callback(*this);
        flush();
        if (resetPending_) activity_->taskIs(this);
        return;
    }
    if (!inRead_) activity_->taskIs(this);
}

void Connection::handleTask() {
    if (resetPending_) {
        resetPending_ = false;
        out_->reset();
    }
    if (refusalPending_) {
        refuse(transport_->refusal());
        return;
    }
    if (finished()) return;
    Ptr<Connection> keep(this);
    if (overBuffered_) {
        closeOverBuffered();
        return;
    }
    if (resumeDue_) {
        resumeDue_ = false;
        if (inputPaused_ && !outputFull()) {
            resumeInput();
            return;
        }
    }
    flush();
}

void Connection::writeReady() { flush(); }

void Connection::flush() {
    if (finished() || inFlush_) return;
    Ptr<Connection> keep(this);
    bool failed = false;
    {
        Marking flushing(inFlush_);
        for (int round = 0; round < flushRounds; ++round) {
            bool blocked = false;
            while (out_->committed() > 0) {
                std::ptrdiff_t n = transport_->writeSome(out_->data(), out_->committed());
                if (n < 0) {
                    failed = true;
                    break;
                }
                if (n == 0) {
                    blocked = true;
                    break;
                }
                out_->consumed(static_cast<std::size_t>(n));
                lastSent_ = ActivityConfig::Clock::now();
            }
            if (failed) break;
            if (wasSufficient_ || !out_->hasSufficientBuffer()) break;
            // Below the low mark again: the handler's flow-outs may write,
            // and a connection that stopped reading reads again.
            wasSufficient_ = true;
            fullSince_ = {};
            if (inputPaused_ && !resumeDue_) {
                resumeDue_ = true;
                activity_->taskIs(this);
            }
            if (isLive() && handler_) {
                try {
                    Refilling refilling(inRoom_);
                    handler_->handleOutputRoom();
                } catch (std::exception const& e) {
                    if (onLocalError) onLocalError(e.what());
                }
            }
            if (finished()) return;
            if (blocked || out_->committed() == 0) break;
        }
    }
    if (failed) {
        if (refusing_) return;
        String8 e = transport_->error();
        // A peer that refuses us closes right after its refusal, and our
        // write may fail before we read it: what it said before it went is
        // the reason, not the broken pipe.
        if (!inRead_) {
            readLeftovers();
            if (finished()) return;
        }
        close(e.empty() ? String8("the transport failed") : e);
        return;
    }
    // A socket tells when it takes more; the in-memory pair wakes the
    // writer through its read side instead.
    bool want = out_->committed() > 0 && transport_->waitsForWritable();
    if (want != wantWrite_ && watching_) {
        wantWrite_ = want;
        interestIs();
    }
    if (options_.shared && !accountBuffers() && !overBuffered_) {
        overBuffered_ = true;
        activity_->taskIs(this);
    }
}

// --- heartbeats ----------------------------------------------------------------------

void Connection::armHeartbeat() {
    auto const interval = options_.heartbeatInterval;
    auto const timeout = options_.heartbeatTimeout;
    bool const watchFull =
        options_.outputTimeout.count() > 0 && fullSince_ != ActivityConfig::Clock::time_point{};
    if (interval.count() <= 0 && timeout.count() <= 0 && !watchFull) return;
    auto const now = ActivityConfig::Clock::now();
    auto next = ActivityConfig::Clock::time_point::max();
    if (interval.count() > 0) {
        // A heartbeat skipped (output still waiting) is not retried at once.
        auto due = lastSent_ + interval;
        next = due > now ? due : now + interval;
    }
    if (timeout.count() > 0) next = std::min(next, lastHeard_ + timeout);
    if (watchFull) next = std::min(next, fullSince_ + options_.outputTimeout);
    heartbeatTimer_ = activity_->timerIs(next, [this] {
        heartbeatTimer_ = 0;
        heartbeatTick();
    });
}

void Connection::heartbeatTick() {
    if (finished()) return;
    Ptr<Connection> keep(this);
    auto const now = ActivityConfig::Clock::now();
    auto const timeout = options_.heartbeatTimeout;
    // While reads wait for the Out to drain, the silence is ours.
    if (timeout.count() > 0 && !inputPaused_ && now - lastHeard_ >= timeout) {
        close(format("heartbeat time-out: nothing heard for %lld ms",
                     static_cast<long long>(timeout.count())));
        return;
    }
    auto const outputTimeout = options_.outputTimeout;
    if (outputTimeout.count() > 0 && fullSince_ != ActivityConfig::Clock::time_point{} &&
        now - fullSince_ >= outputTimeout) {
        closedOverLimit_ = true;
        close(format("output time-out: the peer has not read its output for %lld ms (%zu bytes "
                     "waiting)",
                     static_cast<long long>(outputTimeout.count()), out_->committed()));
        return;
    }
    // Buffers a burst made grow go back once they are empty.
    out_->trim(keepOut);
    in_->trim(keepIn);
    auto const interval = options_.heartbeatInterval;
    // Bytes still waiting will tell the peer we are there once they go.
    if (interval.count() > 0 && now - lastSent_ >= interval && out_->committed() == 0) {
        out_->heartbeatIs();
        flush();
        if (finished()) return;
    }
    armHeartbeat();
}

// --- requests ------------------------------------------------------------------------

std::uint64_t Connection::barrierIs() {
    if (finished()) throwRangeException("the connection is closed: " + reason_);
    std::uint64_t seq = ++barrierSeq_;
    out_->barrierIs(seq);
    flush();
    return seq;
}

void Connection::errorIs(EntityId entity, AttributeId attr, String8 const& text) {
    if (finished()) return;
    out_->errorIs(entity, attr, clipped(text, out_->limits().maxString));
}

void Connection::barrierAnswerIs(std::uint64_t seq) {
    if (!finished()) out_->barrierAckIs(seq);
}

void Connection::upstreamIs(bool live, String8 const& reason) {
    if (!isLive() || !(peerAsks_ & NboAttrLog::Wire::Ask::upstreamState)) return;
    out_->upstreamIs(live, clipped(reason, std::min<std::size_t>(maxErrorText, out_->limits().maxString)));
}

} // namespace Kel
