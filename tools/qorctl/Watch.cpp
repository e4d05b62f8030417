// qorctl watch: a mirror of a running process's model, and every change
// applied to it (tools/qorctl/Watch).
#include "Watch"
#include "Bridge"
#include "Cli"
#include "EntityWatch"
#include "Json"
#include "Reflect"
#include "Text"

#include <Kel/Activity>
#include <Kel/Entity>
#include <Kel/GenericIf>
#include <Kel/Mount>
#include <Kel/StreamAdapter>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <ostream>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace Qorctl {

namespace {

// --- texts -----------------------------------------------------------------------

// "2026-12-24T02:40:00.123456Z".
std::string rfc3339Micros(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    long long frac = us % 1000000;
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    return buf;
}


// The time of a text line: of the day, UTC, to the millisecond.
std::string clockText(std::chrono::system_clock::time_point t) {
    std::string s = rfc3339Micros(t); // 2026-12-24T02:40:00.123456Z
    return s.substr(11, 12);
}

std::uint32_t codePointAt(std::string_view s, std::size_t n) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    switch (n) {
    case 2: return ((b(0) & 0x1fu) << 6) | (b(1) & 0x3fu);
    case 3: return ((b(0) & 0x0fu) << 12) | ((b(1) & 0x3fu) << 6) | (b(2) & 0x3fu);
    case 4:
        return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3fu) << 12) | ((b(2) & 0x3fu) << 6) |
               (b(3) & 0x3fu);
    default: return b(0);
    }
}

// East Asian wide and fullwidth ranges, and the emoji blocks: two columns.
bool isWide(std::uint32_t cp) {
    return (cp >= 0x1100 && cp <= 0x115f) || (cp >= 0x2e80 && cp <= 0xa4cf) ||
           (cp >= 0xac00 && cp <= 0xd7a3) || (cp >= 0xf900 && cp <= 0xfaff) ||
           (cp >= 0xfe30 && cp <= 0xfe4f) || (cp >= 0xff00 && cp <= 0xff60) ||
           (cp >= 0xffe0 && cp <= 0xffe6) || (cp >= 0x1f300 && cp <= 0x1f64f) ||
           (cp >= 0x1f900 && cp <= 0x1f9ff) || (cp >= 0x20000 && cp <= 0x3fffd);
}

// The characters of text with their byte offsets and columns.
struct Glyph {
    std::size_t offset;
    std::size_t bytes;
    std::size_t columns;
};

std::vector<Glyph> glyphsOf(std::string_view text) {
    std::vector<Glyph> g;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = utf8SequenceLength(text.substr(i));
        if (n == 0) {
            g.push_back({i, 1, 1});
            i += 1;
            continue;
        }
        g.push_back({i, n, isWide(codePointAt(text.substr(i), n)) ? 2u : 1u});
        i += n;
    }
    return g;
}


// The columns text takes on a terminal (a wide character counts two).
std::size_t displayColumns(std::string_view text) {
    std::size_t c = 0;
    for (Glyph const& g : glyphsOf(text))
        c += g.columns;
    return c;
}

// text within columns: as it is if it fits, else cut in the middle with
// "...", keeping more of the start (keepEnd: of the end, as for paths,
// whose last steps say most).
std::string elided(std::string_view text, std::size_t columns, bool keepEnd = false) {
    std::vector<Glyph> g = glyphsOf(text);
    std::size_t total = 0;
    for (Glyph const& x : g)
        total += x.columns;
    if (total <= columns)
        return std::string(text);
    static constexpr std::string_view mark = "...";
    if (columns <= mark.size())
        return std::string(mark.substr(0, columns));
    std::size_t room = columns - mark.size();
    std::size_t headRoom = keepEnd ? room / 3 : (room * 2 + 2) / 3;
    std::size_t tailRoom = room - headRoom;
    std::string head, tail;
    std::size_t used = 0, i = 0;
    for (; i < g.size() && used + g[i].columns <= headRoom; ++i) {
        used += g[i].columns;
        head.append(text.substr(g[i].offset, g[i].bytes));
    }
    used = 0;
    std::size_t j = g.size();
    while (j > i && used + g[j - 1].columns <= tailRoom) {
        used += g[j - 1].columns;
        --j;
    }
    for (std::size_t k = j; k < g.size(); ++k)
        tail.append(text.substr(g[k].offset, g[k].bytes));
    return head + std::string(mark) + tail;
}



std::string byteText(std::uint64_t n) {
    char buf[32];
    if (n < 1000)
        std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
    else if (n < 1000 * 1000)
        std::snprintf(buf, sizeof buf, "%.1f kB", static_cast<double>(n) / 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1e6);
    return buf;
}

bool underPath(std::string const& path, std::string const& prefix) {
    if (prefix.empty() || prefix == "/")
        return true;
    return path == prefix || (path.size() > prefix.size() && path.starts_with(prefix) &&
                              path[prefix.size()] == '/');
}

// One event of the session, as it is printed.
struct Event {
    char const* kind; // change, added, removed, connected, disconnected, synced, refused
    std::string path;
    std::string attribute;
    std::optional<std::string> oldValue;
    std::optional<std::string> newValue;
    std::string detail; // where (connected), why (disconnected, refused), what (synced)
};

class Watcher : public ChangeSink {
  public:
    Watcher(WatchSettings const& s, std::ostream& out) : s_(s), out_(out), shapes_(*this) {}

    void changed(char const* kind, Kel::GenericIf const& g, Kel::KelAttr const& a,
                 std::optional<std::string> old, std::optional<std::string> now) override {
        emit({kind, pathOf(g), a.name().string().str(), std::move(old), std::move(now), {}});
    }
    void memberCame(Kel::Entity* e) override { watchLater(e); }
    void memberWent(Kel::Entity* e) override { unwatch(e); }
    bool reporting() const override { return live; }

    void emit(Event const& e);
    void progress(std::string text);
    void endProgress();

    // Watches e and the members it owns (once each).
    void watch(Kel::Entity* e);
    void unwatch(Kel::Entity* e);
    // Member entities to watch once their records have been applied.
    void watchLater(Kel::Entity* e) { later_.push_back(Kel::Ptr<Kel::Entity>(e)); }
    void watchPending();
    void stopAll();
    std::size_t watched() const { return watches_.size(); }

    bool live = false; // changes are reported from the first sync on
    std::uint64_t changes = 0;
    std::string prefix; // the watched subtree's path

  private:
    // The terminal's width now (it may have been resized); 0: no terminal.
    unsigned columns() const {
        if (!s_.columns)
            return 0;
        unsigned now = terminalColumns(out_);
        return now ? now : s_.columns;
    }
    std::string textLine(Event const& e) const;
    std::string jsonLine(Event const& e) const;

    WatchSettings const& s_;
    std::ostream& out_;
    std::string progress_; // shown on the terminal's last line, if not empty
    WatchShapes shapes_;   // before the watches, which use it to the end
    WatchIndex watches_;
    std::vector<Kel::Ptr<Kel::Entity>> later_;
};

// --- Watcher -----------------------------------------------------------------------------

std::string Watcher::jsonLine(Event const& e) const {
    std::string o = "{\"time\": ";
    appendJsonString(o, rfc3339Micros(std::chrono::system_clock::now()));
    o += ", \"event\": ";
    appendJsonString(o, e.kind);
    auto field = [&](char const* k, std::optional<std::string> const& v) {
        if (!v)
            return;
        o += ", \"";
        o += k;
        o += "\": ";
        appendJsonString(o, *v);
    };
    field("path", e.path.empty() ? std::nullopt : std::optional<std::string>(e.path));
    field("attribute",
          e.attribute.empty() ? std::nullopt : std::optional<std::string>(e.attribute));
    field("old", e.oldValue);
    field("new", e.newValue);
    // Why a connection ended or was refused: the one key beyond those of a
    // change, since a watcher that logs wants to know.
    std::string_view kind = e.kind;
    if ((kind == "disconnected" || kind == "refused" || kind == "failed") && !e.detail.empty())
        field("reason", e.detail);
    o += "}";
    return o;
}

std::string Watcher::textLine(Event const& e) const {
    std::string time = clockText(std::chrono::system_clock::now());
    std::string kind = e.kind;
    std::string path = escaped(e.path);
    std::string attr = escaped(e.attribute);
    std::size_t width = columns();
    if (kind != "change" && kind != "added" && kind != "removed") {
        std::string detail = kind + (e.detail.empty() ? "" : ": " + escaped(e.detail));
        if (width && displayColumns(time) + 1 + displayColumns(detail) > width)
            detail = elided(detail, width > time.size() + 1 ? width - time.size() - 1 : 0);
        return time + " " + detail;
    }
    if (attr.empty()) {
        // An entity of its own that came or went (a root a resync brought).
        std::string line = time + " " + path + " " + kind;
        return width ? elided(line, width, true) : line;
    }
    // The pieces that may be cut: the path, and the one or two values.
    std::string a = e.oldValue.value_or(""), b = e.newValue.value_or("");
    std::string between = kind == "change" ? " -> " : " " + kind + " ";
    bool two = kind == "change";
    if (width) {
        std::size_t fixed = time.size() + 2 + displayColumns(attr) + between.size() + (two ? 1 : 0);
        if (fixed + 18 > width) {
            attr = elided(attr, 12);
            fixed = time.size() + 2 + displayColumns(attr) + between.size() + (two ? 1 : 0);
        }
        std::size_t room = width > fixed ? width - fixed : 0;
        std::vector<std::string*> pieces{&path};
        if (two) {
            pieces.push_back(&a);
            pieces.push_back(&b);
        } else {
            pieces.push_back(a.empty() ? &b : &a);
        }
        std::vector<std::size_t> cols;
        std::size_t sum = 0;
        for (std::string* p : pieces) {
            cols.push_back(displayColumns(*p));
            sum += cols.back();
        }
        // Shrink the longest piece until the line fits; each keeps a few
        // columns (the line is cut as a whole if even that is too much).
        constexpr std::size_t floor = 6;
        while (sum > room) {
            std::size_t big = 0;
            for (std::size_t i = 1; i < cols.size(); ++i) {
                if (cols[i] > cols[big])
                    big = i;
            }
            if (cols[big] <= floor)
                break;
            std::size_t cut = std::min(sum - room, cols[big] - floor);
            cols[big] -= cut;
            sum -= cut;
        }
        for (std::size_t i = 0; i < pieces.size(); ++i)
            *pieces[i] = elided(*pieces[i], cols[i], i == 0);
    }
    std::string line = time + " " + path + " " + attr;
    if (two)
        line += " " + a + between + b;
    else
        line += between + (a.empty() ? b : a);
    if (width && displayColumns(line) > width)
        line = elided(line, width, false);
    return line;
}

void Watcher::emit(Event const& e) {
    // --once prints the model and nothing else (failures go to stderr).
    if (s_.once)
        return;
    bool entityEvent = !e.path.empty();
    if (entityEvent && !underPath(e.path, prefix))
        return;
    if (entityEvent)
        ++changes;
    std::string line = s_.json ? jsonLine(e) : textLine(e);
    if (!progress_.empty())
        out_ << "\r\x1b[K";
    out_ << line << "\n";
    if (!progress_.empty())
        out_ << progress_;
    out_.flush();
}

void Watcher::progress(std::string text) {
    unsigned width = columns();
    if (!width || s_.json)
        return;
    text = elided(text, width - 1);
    if (text == progress_)
        return;
    progress_ = text;
    out_ << "\r\x1b[K" << progress_;
    out_.flush();
}

void Watcher::endProgress() {
    if (progress_.empty())
        return;
    out_ << "\r\x1b[K";
    out_.flush();
    progress_.clear();
}

void Watcher::watch(Kel::Entity* e) {
    if (!e || watches_.contains(e))
        return;
    GPtr g = Kel::KelType::genericIf(e, true);
    if (!g)
        return;
    watches_.add(e, EntityWatch::watchNew(shapes_, g));
}

void Watcher::unwatch(Kel::Entity* e) {
    if (Kel::Ptr<EntityWatch> w = watches_.take(e))
        w->stop();
}

void Watcher::watchPending() {
    while (!later_.empty()) {
        auto pending = std::move(later_);
        later_.clear();
        for (auto const& e : pending)
            watch(e.ptr());
    }
}

void Watcher::stopAll() {
    for (auto const& w : watches_.takeAll())
        w->stop();
    later_.clear();
}

// Whether the replay of e, announced on c, has ended.
bool replayed(Kel::Entity& e, Kel::Connection const* c) {
    if (!c)
        return false;
    auto a = e.kelNboAttrLogSa(Kel::Ptr<Kel::NboAttrLog::Out const>(c->out().ptr()));
    return a && a->syncMode() == Kel::StreamAdapter::syncDone;
}

// Counts the members a replica gains while its replay runs, for the
// progress line: a large replay is applied in rounds the loop does not
// leave, so the line is drawn from here, not only from a timer.
class SyncCounter : public Kel::GenericIf::Notifiee {
  public:
    static Kel::Ptr<SyncCounter> counterNew(GPtr const& g, std::function<void()> onMember) {
        Kel::Ptr<SyncCounter> c = new SyncCounter(g, std::move(onMember));
        c->reactTo(GCPtr(g.ptr()));
        return c;
    }
    void onGenericAttribute(Kel::AttributeId, GCPtr const& key) override {
        if (key && onMember_)
            onMember_();
    }
    void stop() { reactTo(nullptr); }

  private:
    SyncCounter(GPtr const& g, std::function<void()> f) : g_(g), onMember_(std::move(f)) {}
    GPtr g_;
    std::function<void()> onMember_;
};

// SIGINT, SIGTERM and SIGHUP (the terminal went away) as a descriptor the
// loop watches; the previous mask comes back when this goes.
class SignalFd {
  public:
    SignalFd() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        ::sigprocmask(SIG_BLOCK, &set, &old_);
        fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    }
    ~SignalFd() {
        if (fd_ >= 0)
            ::close(fd_);
        ::sigprocmask(SIG_SETMASK, &old_, nullptr);
    }
    SignalFd(SignalFd const&) = delete;
    SignalFd& operator=(SignalFd const&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    sigset_t old_{};
};

} // namespace

unsigned terminalColumns(std::ostream const& out) {
    if (&out != &std::cout || !::isatty(STDOUT_FILENO))
        return 0;
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

namespace {

// One server the session mirrors: its mount, the reconnector that keeps it
// connected, and what the session knows of its synchronisations.
struct Feed {
    std::string target; // as its lines name it
    Target where;
    Kel::Ptr<Kel::Dir> replicas;
    Kel::Ptr<Kel::Mount> mount;
    Kel::Ptr<Kel::Reconnector> reconnector;
    bool everConnected = false, connected = false, synced = false, wentLive = false;
    std::uint64_t entities = 0, totalEntities = 0, totalBytes = 0, members = 0;
    std::vector<Kel::Ptr<Kel::Entity>> newRoots;
    // The replicas the server ever announced, those the current connection
    // announced, and those a resync did not bring back: the mirror keeps
    // them, stale, but the server no longer has them.
    std::set<Kel::Entity const*> known, announced, gone;
    std::vector<Kel::Ptr<SyncCounter>> counters;
    Kel::Ptr<Kel::Connection> lastConnection;
    std::uint64_t lastRecords = 0, lastBytes = 0;
    std::chrono::steady_clock::time_point progressAt = std::chrono::steady_clock::now();
    Kel::NboAttrLog::Demuxer* progressDemuxer = nullptr;
    std::uint64_t progressApplied = 0;

    Kel::Dir& dir() const { return replicas ? *replicas : *Kel::Dir::root(); }
    void stopCounters() {
        for (auto const& c : counters)
            c->stop();
        counters.clear();
    }
};

} // namespace

int watchSession(WatchSettings const& s, std::ostream& out, std::ostream& err,
                 WatchSummary* summary) {
    using Clock = std::chrono::steady_clock;
    Kel::ActivityConfig* loop = Kel::ActivityConfig::current();
    SignalFd signals;
    bool interrupted = false;
    if (signals.fd() >= 0) {
        loop->fdReactorIs(signals.fd(), POLLIN, [&](int fd, short) {
            signalfd_siginfo info;
            while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                interrupted = true;
        });
    }

    Watcher w(s, out);
    std::string failure;
    // From the first synchronisation of every source on, changes are shown.
    bool synced = false;
    Clock::time_point syncedAt{};
    std::uint64_t records = 0, bytes = 0;
    std::vector<std::unique_ptr<Feed>> feeds;
    std::function<void()> maybeDraw; // set below, with the progress line

    // Starts mirroring a source. Its transport is made first: it reads the
    // TLS files, whose errors end the command here.
    auto feedIs = [&](WatchSource const& src) {
        std::function<Kel::Ptr<Kel::Transport>()> connect;
        try {
            connect = connectFunction(src.target);
        } catch (std::exception const& e) {
            failure = connectFailure(src.target, e.what());
            return false;
        }
        feeds.push_back(std::make_unique<Feed>());
        Feed& f = *feeds.back();
        f.target = src.label.empty() ? src.target.text() : src.label;
        f.where = src.target;
        f.replicas = src.replicas;
        if (f.replicas)
            Kel::Dir::root()->entryIs(f.replicas);
        f.mount = Kel::Mount::mountNew(Kel::Ptr<Kel::Dir>(&f.dir()));
        f.mount->onProgress = [&f](std::uint64_t n, std::uint64_t total, std::uint64_t) {
            f.entities = n;
            if (total)
                f.totalEntities = total;
        };
        f.mount->onReplica = [&, fp = &f](Kel::Ptr<Kel::Entity> const& e, bool rebound) {
            Feed& f = *fp;
            if (s.columns && !s.json) {
                if (GPtr g = Kel::KelType::genericIf(e.ptr(), true)) {
                    f.counters.push_back(SyncCounter::counterNew(g, [&, fp] {
                        ++fp->members;
                        maybeDraw();
                    }));
                }
            }
            f.known.insert(e.ptr());
            f.announced.insert(e.ptr());
            if (!synced)
                return;
            // A root the server did not have before (or had dropped), or
            // one of a source that came later: watched and reported once
            // its replay is done.
            if (!rebound || f.gone.erase(e.ptr()) || !f.synced)
                f.newRoots.push_back(e);
        };
        f.mount->onState = [&, fp = &f](Kel::Mount::State st) {
            using S = Kel::Mount::State;
            Feed& f = *fp;
            if (st == S::syncing) {
                f.connected = f.everConnected = true;
                f.entities = f.totalEntities = f.totalBytes = f.members = 0;
                f.announced.clear();
                // The totals the server announces at the start of its replay
                // (the mount keeps the entity count for itself; it is passed
                // on).
                if (auto const& c = f.mount->connection()) {
                    auto inner = c->onReplayBegin;
                    c->onReplayBegin = [fp, inner](std::uint64_t n, std::uint64_t b) {
                        fp->totalEntities = n;
                        fp->totalBytes = b;
                        if (inner)
                            inner(n, b);
                    };
                }
                w.emit({"connected", {}, {}, {}, {}, f.target});
            } else if (st == S::live) {
                // Handled after the round: the records that came with the
                // last replay's end are applied by then.
                f.wentLive = true;
            } else if (st == S::stale || st == S::idle) {
                f.stopCounters();
                if (f.connected) {
                    f.connected = false;
                    w.endProgress();
                    w.emit({"disconnected", {}, {}, {}, {}, f.mount->reason().str()});
                }
            } else if (st == S::refused) {
                w.endProgress();
                w.emit({"refused", {}, {}, {}, {}, f.mount->reason().str()});
                failure = quote(f.target) + " refused the connection: " +
                          quoteMessage(f.mount->reason().str());
            } else if (st == S::failed) {
                // This side cannot mirror what the server sends (the
                // reconnector does not try again).
                f.stopCounters();
                w.endProgress();
                w.emit({"failed", {}, {}, {}, {}, f.mount->reason().str()});
                failure =
                    "cannot mirror " + quote(f.target) + ": " + quoteMessage(f.mount->reason().str());
            }
        };
        Kel::Connection::Options connectionOptions = clientConnectionOptions();
        connectionOptions.asks = s.asks;
        f.reconnector = Kel::Reconnector::reconnectorNew(f.mount, connect, connectionOptions);
        f.reconnector->backoffMin = std::chrono::milliseconds(100);
        f.reconnector->backoffMax = std::chrono::milliseconds(2000);
        f.reconnector->start();
        return true;
    };
    auto newSources = [&] {
        if (!s.sources)
            return;
        for (WatchSource const& src : s.sources())
            if (!feedIs(src))
                return;
    };
    auto showRoot = [&](Kel::Entity* e) {
        w.emit({"added", pathOf(*Kel::KelType::genericIf(e, true)), {}, {}, {}, {}});
        w.watch(e);
    };

    auto emitSynced = [&](Feed& f) {
        auto c = f.mount->connection();
        std::uint64_t b = c ? c->in()->bytesTotal() : 0;
        w.emit({"synced", {}, {}, {}, {},
                std::to_string(w.watched()) + " entities, " + byteText(b)});
    };
    // The session's synchronisation: once every source has synchronised
    // (and no more are expected), every replica is watched and changes are
    // reported from then on.
    auto sessionSync = [&] {
        if (synced || feeds.empty() || (s.sourcesSettled && !s.sourcesSettled()) ||
            !std::all_of(feeds.begin(), feeds.end(), [](auto const& f) { return f->synced; }))
            return;
        synced = true;
        syncedAt = Clock::now();
        // --once prints the model and no change: nothing to watch.
        if (!s.once) {
            for (auto const& f : feeds)
                for (auto it = f->dir().entries().begin(); it; ++it)
                    w.watch(it->entity());
            w.watchPending();
        }
        if (!s.path.empty()) {
            try {
                w.prefix = pathOf(*resolvePath(s.path, true));
            } catch (CommandFailure const& e) {
                failure = e.what();
            }
        }
        w.live = true;
        for (auto const& f : feeds)
            emitSynced(*f);
    };
    // The end of one source's synchronisation.
    auto syncEnded = [&](Feed& f) {
        f.stopCounters();
        w.endProgress();
        bool const first = !f.synced;
        f.synced = true;
        if (!synced) {
            sessionSync();
            return;
        }
        if (first) {
            // A source that came after the session synchronised: all it
            // brought is new.
            for (auto it = f.dir().entries().begin(); it; ++it)
                if (std::find(f.newRoots.begin(), f.newRoots.end(), it->entity()) ==
                    f.newRoots.end())
                    f.newRoots.push_back(Kel::Ptr<Kel::Entity>(it->entity()));
        }
        for (auto const& e : f.newRoots)
            showRoot(e.ptr());
        f.newRoots.clear();
        std::vector<Kel::Entity*> dropped;
        for (auto it = f.dir().entries().begin(); it; ++it) {
            Kel::Entity* e = it->entity();
            if (f.known.count(e) && !f.announced.count(e) && !f.gone.count(e))
                dropped.push_back(e);
        }
        for (Kel::Entity* e : dropped) {
            f.gone.insert(e);
            w.emit({"removed", pathOf(*Kel::KelType::genericIf(e, true)), {}, {}, {}, {}});
            w.unwatch(e);
        }
        w.watchPending();
        emitSynced(f);
    };

    if (!s.sources)
        feedIs(WatchSource{s.target, nullptr, {}});
    newSources();

    // The progress line is drawn from a timer: a large replay is read in
    // rounds the loop serves without returning, timers among them.
    Kel::ActivityConfig::TimerId progressTimer = 0;
    Clock::time_point lastDraw{};
    auto progressLine = [&] {
        for (auto const& fp : feeds) {
            Feed& f = *fp;
            auto const& c = f.mount->connection();
            if (!f.connected || !c || f.mount->state() != Kel::Mount::State::syncing)
                continue;
            lastDraw = Clock::now();
            std::string total = f.totalEntities ? std::to_string(f.totalEntities) : "?";
            std::string of = f.totalBytes ? " of " + byteText(f.totalBytes) : std::string();
            w.progress("syncing with " + escaped(f.target) + ": " + std::to_string(f.entities) +
                       "/" + total + " entities, " + std::to_string(f.members) + " members, " +
                       byteText(c->in()->bytesTotal()) + of);
            return;
        }
    };
    // Redrawn every 50 ms, and every 4096 members however fast they come.
    std::uint64_t drawn = 0;
    maybeDraw = [&] {
        if (++drawn % 4096 == 0 || Clock::now() - lastDraw >= std::chrono::milliseconds(50))
            progressLine();
    };
    std::function<void()> drawProgress = [&] {
        progressTimer = loop->timerIs(std::chrono::milliseconds(50), drawProgress);
        progressLine();
    };
    if (s.columns && !s.json)
        drawProgress();
    int status = failure.empty() ? exitOk : exitFailure;
    // Progress of a session that has no source yet.
    Clock::time_point idleSince = Clock::now();
    while (status == exitOk) {
        loop->runOnce(50);
        newSources();
        for (auto const& fp : feeds) {
            Feed& f = *fp;
            // The counts of a connection that has gone are kept.
            if (f.mount->connection() != f.lastConnection) {
                records += f.lastRecords;
                bytes += f.lastBytes;
                f.lastRecords = f.lastBytes = 0;
                f.lastConnection = f.mount->connection();
            }
            if (f.lastConnection) {
                f.lastRecords = f.lastConnection->in()->records();
                f.lastBytes = f.lastConnection->in()->bytesTotal();
            }
        }
        w.watchPending();
        for (auto const& fp : feeds) {
            Feed& f = *fp;
            if (f.wentLive) {
                f.wentLive = false;
                if (f.mount->state() == Kel::Mount::State::live)
                    syncEnded(f);
            } else if (synced && f.synced && !f.newRoots.empty() &&
                       f.mount->state() == Kel::Mount::State::live) {
                // Roots the server announces while live (a connection's
                // statistics, with --all-stats): shown once their replay is
                // in.
                std::vector<Kel::Ptr<Kel::Entity>> waiting;
                for (auto const& e : f.newRoots) {
                    if (!replayed(*e, f.mount->connection().ptr())) {
                        waiting.push_back(e);
                        continue;
                    }
                    showRoot(e.ptr());
                }
                f.newRoots = std::move(waiting);
            }
        }
        // Sources that synchronised while more were expected.
        sessionSync();
        if (interrupted)
            break;
        // Nobody reads any more (a closed pipe, with SIGPIPE ignored).
        if (!out)
            break;
        if (!failure.empty()) {
            status = exitFailure;
            break;
        }
        if (s.failure) {
            std::string f = s.failure();
            if (!f.empty()) {
                failure = f;
                status = exitFailure;
                break;
            }
        }
        for (auto const& fp : feeds) {
            Feed& f = *fp;
            if (!f.everConnected && !s.waitForServer && f.reconnector->attempts() > 0 &&
                !f.reconnector->lastError().empty()) {
                failure = connectFailure(f.where, f.reconnector->lastError().str());
                status = exitFailure;
                break;
            }
            // Progress is a record of the replay applied (a heartbeat is
            // none): a server that says hello and sends nothing else is
            // given up.
            Kel::NboAttrLog::Demuxer* demuxer = f.mount->demuxer();
            std::uint64_t applied = demuxer ? demuxer->recordsApplied() : 0;
            if ((applied && (demuxer != f.progressDemuxer || applied != f.progressApplied)) ||
                f.mount->state() == Kel::Mount::State::live)
                f.progressAt = Clock::now();
            f.progressDemuxer = demuxer;
            f.progressApplied = applied;
            if (s.syncTimeout.count() > 0 && Clock::now() - f.progressAt > s.syncTimeout) {
                std::string why = replayState(f.entities, f.totalEntities) +
                                  ", and nothing came for " + secondsText(s.syncTimeout);
                if (!synced) {
                    failure = "no synchronised model from " + quote(f.target) + ": " + why +
                              (f.reconnector->lastError().empty()
                                   ? std::string()
                                   : " (" + quoteMessage(f.reconnector->lastError().str()) + ")");
                    status = exitFailure;
                    break;
                }
                // A resync that stalls: its connection goes, and another is
                // made.
                if (auto const& c = f.mount->connection();
                    c && f.mount->state() == Kel::Mount::State::syncing)
                    c->close(why);
                f.progressAt = Clock::now();
            }
        }
        if (status != exitOk)
            break;
        if (!feeds.empty())
            idleSince = Clock::now();
        else if (s.syncTimeout.count() > 0 && Clock::now() - idleSince > s.syncTimeout) {
            failure = "no synchronised model: no source came in " + secondsText(s.syncTimeout);
            status = exitFailure;
            break;
        }
        if (synced && s.once)
            break;
        if (synced && s.duration.count() > 0 && Clock::now() - syncedAt >= s.duration)
            break;
    }
    if (progressTimer)
        loop->timerDel(progressTimer);
    progressTimer = 0;
    w.endProgress();
    for (auto const& f : feeds) {
        records += f->lastRecords;
        bytes += f->lastBytes;
    }

    // The model goes out as it is written: it may be large.
    if (status == exitOk && s.once && synced) {
        std::vector<GPtr> roots;
        if (!w.prefix.empty()) {
            roots.push_back(resolvePath(w.prefix, true));
        } else {
            for (auto const& f : feeds)
                for (GPtr const& g : dirEntries(f->dir(), true))
                    roots.push_back(g);
        }
        if (s.json) {
            bool first = true;
            std::unordered_set<std::string> seen;
            std::function<void(Kel::GenericIf&)> add = [&](Kel::GenericIf& g) {
                EntityView v = viewOf(g);
                if (!seen.insert(v.path).second)
                    return;
                out << (first ? "[\n" : ",\n");
                first = false;
                std::string j = entityJson(v, false);
                out << std::string_view(j).substr(0, j.size() - 1);
                for (auto const& a : v.attributes) {
                    for (auto const& m : a.members) {
                        GPtr child = g.attributeOp(Op{a.id, Op::opGet}, m.keyValue, nullptr);
                        if (child && underPath(pathOf(*child), v.path))
                            add(*child);
                    }
                }
            };
            for (GPtr const& g : roots)
                add(*g);
            out << (first ? "[]\n" : "\n]\n");
        } else {
            printTrees(out, roots, false);
        }
    }

    if (summary) {
        summary->entities = w.watched();
        summary->records = records;
        summary->bytes = bytes;
        summary->changes = w.changes;
        summary->seconds =
            synced ? std::chrono::duration<double>(Clock::now() - syncedAt).count() : 0;
        summary->interrupted = interrupted;
    }
    out.flush();

    w.stopAll();
    for (auto const& fp : feeds) {
        Feed& f = *fp;
        f.stopCounters();
        f.reconnector->stop();
        f.mount->onState = nullptr;
        f.mount->onReplica = nullptr;
        f.mount->onProgress = nullptr;
        if (auto c = f.mount->connection())
            c->close("done");
    }
    for (auto const& f : feeds)
        replicasDel(*f->mount);
    if (signals.fd() >= 0)
        loop->fdReactorDel(signals.fd());
    if (!failure.empty())
        err << "qorctl: " << failure << "\n";
    return status;
}

int runWatch(Invocation const& inv) {
    if (inv.has("--dds")) // Bridge.cpp
        return runWatchDds(inv);
    WatchSettings s;
    s.json = inv.has("--json");
    s.once = inv.has("--once");
    s.columns = s.json ? 0 : terminalColumns(inv.out);
    // The server's statistics only when asked for: of this connection, or
    // of every connection.
    if (inv.has("--all-stats"))
        s.asks = Kel::NboAttrLog::Wire::Ask::allStatistics;
    else if (inv.has("--stats"))
        s.asks = Kel::NboAttrLog::Wire::Ask::ownStatistics;
    try {
        if (!inv.arguments.empty()) {
            s.path = std::string(inv.arguments[0]);
            checkPathForm(s.path);
        }
        // Without --example among its options there is always a target.
        s.target = *targetOf(inv);
        s.syncTimeout = clientTimeout();
    } catch (UsageFailure const& e) {
        return usageError(inv.err, e.what(), findCommand(inv.command));
    } catch (CommandFailure const& e) {
        inv.err << "qorctl: " << e.what() << "\n";
        return exitFailure;
    }
    return watchSession(s, inv.out, inv.err);
}

} // namespace Qorctl
