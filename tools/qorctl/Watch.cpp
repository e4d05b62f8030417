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
    // Division truncates towards zero, so a time before 1970 leaves a negative fraction. At -1 us,
    // secs is 0 and frac is -1; the correction makes them -1 and 999999, which is the same instant
    // with a fraction that can be printed.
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
    // Skips the eleven characters of the date and the "T" and takes twelve, "02:40:00.123". The
    // digits after the milliseconds are cut off, not rounded. The offsets hold for years of four
    // digits.
    std::string s = rfc3339Micros(t); // 2026-12-24T02:40:00.123456Z
    return s.substr(11, 12);
}

// Decodes the UTF-8 sequence of n bytes at the start of s, which must hold that many. The lead
// byte gives its low bits, each further byte six: e2 82 ac gives 2 << 12 | 2 << 6 | 0x2c = 0x20ac.
// Nothing is validated here; glyphsOf passes the length it got from utf8SequenceLength.
std::uint32_t codePointAt(std::string_view s, std::size_t n) {
    // Through unsigned char, since a plain char may be signed and a byte from 0x80 up would then
    // spread its sign bit into the result.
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

// The glyphs cover the text without gaps or overlaps, so a cut between two of them does not split
// a sequence. elided relies on this.
std::vector<Glyph> glyphsOf(std::string_view text) {
    std::vector<Glyph> g;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = utf8SequenceLength(text.substr(i));
        // A byte that starts no sequence becomes a glyph of its own, one column wide. That also
        // keeps the loop moving, since a step of zero would not end.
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
    // No room for any text beside the mark: the result is as many dots as fit, and an empty string
    // for 0 columns.
    if (columns <= mark.size())
        return std::string(mark.substr(0, columns));
    // Splits what the mark leaves about two to one. For 10 columns room is 7: the head gets (14 +
    // 2) / 3 = 5 and the tail 2, or with keepEnd the head 2 and the tail 5.
    std::size_t room = columns - mark.size();
    std::size_t headRoom = keepEnd ? room / 3 : (room * 2 + 2) / 3;
    std::size_t tailRoom = room - headRoom;
    std::string head, tail;
    std::size_t used = 0, i = 0;
    // Stops at the first glyph that does not fit. A wide character at the edge may leave a column
    // unused, so the result can be narrower than asked for but not wider.
    for (; i < g.size() && used + g[i].columns <= headRoom; ++i) {
        used += g[i].columns;
        head.append(text.substr(g[i].offset, g[i].bytes));
    }
    used = 0;
    std::size_t j = g.size();
    // Walks back from the end, but not past i, so no glyph lands in both head and tail.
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

// Compares whole steps of a path, not just characters: "/a/b/c" is under "/a/b", but "/a/bc" is
// not, as the character after the prefix must be a slash. The size test keeps that index in range.
// An empty prefix or "/" takes in everything.
bool underPath(std::string const& path, std::string const& prefix) {
    if (prefix.empty() || prefix == "/")
        return true;
    return path == prefix || (path.size() > prefix.size() && path.starts_with(prefix) &&
                              path[prefix.size()] == '/');
}

// One event of the session, as it is printed.
struct Event {
    // The path tells two groups apart: events about the model carry one, those about the session
    // leave it empty and use detail. emit filters and counts by that. A value that is absent
    // differs from one that is empty: "added" sets newValue alone, "removed" oldValue alone and
    // "change" both.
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

    // While this is false, EntityWatch still updates its stored values, but reports nothing.
    bool live = false; // changes are reported from the first sync on
    // Counts the events with a path that passed the filter in emit, not the session's own events.
    std::uint64_t changes = 0;
    std::string prefix; // the watched subtree's path

  private:
    // The terminal's width now (it may have been resized); 0: no terminal.
    unsigned columns() const {
        // A width of 0 in the settings switches off cutting and the progress line, whatever the
        // terminal says now. Otherwise the current width counts, with the one from the start as
        // the fallback.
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
    // Filled while attributes are being scanned and emptied by watchPending, so a scan does not
    // start another one inside itself.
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

// A width of 0 leaves the line uncut, as for a file or a pipe. Otherwise the path and the values
// give way first, the attribute's name if space is very short, and the time stays whole as long as
// the pieces can shrink enough.
std::string Watcher::textLine(Event const& e) const {
    std::string time = clockText(std::chrono::system_clock::now());
    std::string kind = e.kind;
    std::string path = escaped(e.path);
    std::string attr = escaped(e.attribute);
    std::size_t width = columns();
    // Events of the session: one text after the time, cut to what the time and a blank leave.
    // time.size() can stand for columns because the time is plain ASCII.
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
        // The columns that are not up for cutting: the time, the blanks around the path, the
        // attribute, the text between and, for a change, the blank before the old value. With
        // "state" as the attribute of a change that is 12 + 2 + 5 + 4 + 1 = 24, which leaves 56 of
        // 80 columns.
        std::size_t fixed = time.size() + 2 + displayColumns(attr) + between.size() + (two ? 1 : 0);
        // Fewer than 18 columns would be left for the pieces, so the attribute is cut to 12 as
        // well and the sum taken again.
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
            // An added or removed member has one value; the one that is set gets the space.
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
        // Each pass either makes the line fit or takes a piece down to the floor, so the loop
        // ends. With 40, 30 and 10 columns and room for 56, the excess of 24 comes off the first
        // piece, leaving 16, 30 and 10.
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
        // A piece that was not shortened comes back unchanged. The first is the path, which keeps
        // more of its end.
        for (std::size_t i = 0; i < pieces.size(); ++i)
            *pieces[i] = elided(*pieces[i], cols[i], i == 0);
    }
    std::string line = time + " " + path + " " + attr;
    if (two)
        line += " " + a + between + b;
    else
        line += between + (a.empty() ? b : a);
    // Reached if the pieces at their smallest are still too wide; now the line is cut without
    // regard to its parts.
    if (width && displayColumns(line) > width)
        line = elided(line, width, false);
    return line;
}

void Watcher::emit(Event const& e) {
    // --once prints the model and nothing else (failures go to stderr).
    if (s_.once)
        return;
    // Events of the session have no path and pass whatever subtree is watched.
    bool entityEvent = !e.path.empty();
    if (entityEvent && !underPath(e.path, prefix))
        return;
    if (entityEvent)
        ++changes;
    std::string line = s_.json ? jsonLine(e) : textLine(e);
    // Takes the progress line off the screen (back to the first column, erase to the end), prints
    // the event in its place and draws the progress again below it.
    if (!progress_.empty())
        out_ << "\r\x1b[K";
    out_ << line << "\n";
    if (!progress_.empty())
        out_ << progress_;
    // Flushed for each event, so a reader behind a pipe sees it at once and a closed pipe shows in
    // the stream's state, which the session loop tests.
    out_.flush();
}

void Watcher::progress(std::string text) {
    unsigned width = columns();
    if (!width || s_.json)
        return;
    // One column less than the terminal has, so the cursor does not end up past the last one,
    // where a wrap would put the next erase on the wrong line. width is not 0 here.
    text = elided(text, width - 1);
    // The same text again would only cause flicker and output.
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
        // The list is moved away first because watch adds to later_ while this loop runs. Each
        // round handles one level of members and the next round what that level brought. A cycle
        // ends too, since entities already watched are skipped.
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
        // Attached after construction, once the object is held by a Ptr.
        c->reactTo(GCPtr(g.ptr()));
        return c;
    }
    void onGenericAttribute(Kel::AttributeId, GCPtr const& key) override {
        // A notification without a key does not name a member and is not counted.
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
    // The signals have to be blocked first; otherwise their default action would end the process
    // before the descriptor could report them. Non-blocking, since the session reads until nothing
    // is left.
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
        // Restores the mask the constructor saved, after closing the descriptor. fd_ is negative
        // if signalfd failed.
        if (fd_ >= 0)
            ::close(fd_);
        ::sigprocmask(SIG_SETMASK, &old_, nullptr);
    }
    // Not copyable: a second object would close the same descriptor and restore the mask again.
    SignalFd(SignalFd const&) = delete;
    SignalFd& operator=(SignalFd const&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    sigset_t old_{};
};

} // namespace

// The stream is compared by address, because a file descriptor cannot be had from an ostream: only
// std::cout is known to write to standard output. Any other stream counts as no terminal and gives
// 0.
unsigned terminalColumns(std::ostream const& out) {
    if (&out != &std::cout || !::isatty(STDOUT_FILENO))
        return 0;
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    // A terminal that does not tell its size, or reports no columns, is taken to be 80 wide.
    return 80;
}

namespace {

// How often the progress line is drawn at most while a synchronisation
// runs, and after how many members it is drawn however fast they come.
constexpr std::chrono::milliseconds progressInterval{50};
constexpr std::uint64_t progressMembers = 4096;

using Clock = std::chrono::steady_clock;

// One server the session mirrors: its mount, the reconnector that keeps it
// connected, and what the session saw of it.
struct Feed {
    std::string target; // as its lines name it
    Target where;
    Kel::Ptr<Kel::Dir> replicas; // null: the root directory
    Kel::Ptr<Kel::Mount> mount;
    Kel::Ptr<Kel::Reconnector> reconnector;
    bool everConnected = false, synced = false, connected = false, wentLive = false;
    std::uint64_t entities = 0, totalEntities = 0, totalBytes = 0, members = 0;
    std::vector<Kel::Ptr<Kel::Entity>> newRoots;
    // The replicas the server ever announced, those the current connection
    // announced, and those a resync did not bring back: the mirror keeps
    // them, stale, but the server no longer has them.
    std::set<Kel::Entity const*> known, announced, gone;
    std::vector<Kel::Ptr<SyncCounter>> counters;
    // Progress of the replay, for the sync time-out.
    Clock::time_point progressAt = Clock::now();
    Kel::NboAttrLog::Demuxer* progressDemuxer = nullptr;
    std::uint64_t progressApplied = 0;
    // Received over the current connection.
    Kel::Ptr<Kel::Connection> lastConnection;
    std::uint64_t lastRecords = 0, lastBytes = 0;

    Kel::Dir& dir() const { return replicas ? *replicas : *Kel::Dir::root(); }
};

// One watch session: the mirrors, their reconnectors and what the session
// saw. The mounts' callbacks and the loop's checks are its members.
class WatchRun {
  public:
    WatchRun(WatchSettings const& s, std::ostream& out);
    WatchRun(WatchRun const&) = delete;
    WatchRun& operator=(WatchRun const&) = delete;

    // Mirrors src from now on; false (failure() says why) when its
    // transport cannot be made (the TLS files do not read).
    bool feedIs(WatchSource const& src);
    std::string const& failure() const { return failure_; }
    // Runs the loop until the session ends: its exit status.
    int follow();
    bool isSynced() const { return synced_; }
    // --once: the synchronised model, as JSON or as a tree.
    void printSynced();
    void summaryOf(WatchSummary& summary) const;
    // Lets the mirrors and their connections go: what failed, if anything.
    std::string tearDown();

  private:
    void watchSignals();
    void newSources();
    void hookMount(Feed& f);
    void onReplica(Feed& f, Kel::Ptr<Kel::Entity> const& e, bool rebound);
    void onState(Feed& f, Kel::Mount::State st);
    void stopCounters(Feed& f);
    void sessionSync();
    void syncEnded(Feed& f);
    void emitSynced(Feed& f);
    void showRoot(Kel::Entity* e);
    void showNewRoots(Feed& f);
    void startProgress();
    void progressLine();
    void maybeDraw();
    void stopProgress();
    void countConnection(Feed& f);
    std::optional<int> stopStatus();
    std::optional<int> checkSyncProgress(Feed& f);
    std::vector<GPtr> printedRoots();
    void printSyncedJson();
    void printSyncedTree();

    WatchSettings const& s_;
    std::ostream& out_;
    Kel::ActivityConfig* loop_ = Kel::ActivityConfig::current();
    SignalFd signals_;
    bool interrupted_ = false;
    Watcher w_;
    std::vector<std::unique_ptr<Feed>> feeds_;
    std::string failure_;
    // From the first synchronisation of every source on, changes are shown.
    bool synced_ = false;
    Clock::time_point syncedAt_{};
    // While no source has come yet, for the sync time-out.
    Clock::time_point idleSince_ = Clock::now();
    // The progress line is drawn from a timer: a large replay is read in
    // rounds the loop serves without returning, timers among them.
    Kel::ActivityConfig::TimerId progressTimer_ = 0;
    Clock::time_point lastDraw_{};
    std::uint64_t drawn_ = 0;
    // Received over every connection but the current ones.
    std::uint64_t records_ = 0, bytes_ = 0;
};

WatchRun::WatchRun(WatchSettings const& s, std::ostream& out) : s_(s), out_(out), w_(s, out) {
    watchSignals();
    if (s_.columns && !s_.json)
        startProgress();
}

void WatchRun::watchSignals() {
    if (signals_.fd() < 0)
        return;
    loop_->fdReactorIs(signals_.fd(), POLLIN, [this](int fd, short) {
        signalfd_siginfo info;
        while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            interrupted_ = true;
    });
}

bool WatchRun::feedIs(WatchSource const& src) {
    std::function<Kel::Ptr<Kel::Transport>()> connect;
    try {
        connect = connectFunction(src.target);
    } catch (std::exception const& e) {
        failure_ = connectFailure(src.target, e.what());
        return false;
    }
    feeds_.push_back(std::make_unique<Feed>());
    Feed& f = *feeds_.back();
    f.target = src.label.empty() ? src.target.text() : src.label;
    f.where = src.target;
    f.replicas = src.replicas;
    if (f.replicas)
        Kel::Dir::root()->entryIs(f.replicas);
    f.mount = f.replicas ? Kel::Mount::mountNew(f.replicas) : replicaMountNew(false);
    hookMount(f);
    Kel::Connection::Options options = clientConnectionOptions();
    options.asks = s_.asks;
    f.reconnector = clientReconnectorNew(f.mount, std::move(connect), options);
    f.reconnector->start();
    return true;
}

void WatchRun::newSources() {
    if (!s_.sources)
        return;
    for (WatchSource const& src : s_.sources())
        if (!feedIs(src))
            return;
}

void WatchRun::hookMount(Feed& f) {
    f.mount->onProgress = [&f](std::uint64_t n, std::uint64_t total, std::uint64_t) {
        f.entities = n;
        if (total)
            f.totalEntities = total;
    };
    f.mount->onReplica = [this, &f](Kel::Ptr<Kel::Entity> const& e, bool rebound) {
        onReplica(f, e, rebound);
    };
    f.mount->onState = [this, &f](Kel::Mount::State st) { onState(f, st); };
}

void WatchRun::onReplica(Feed& f, Kel::Ptr<Kel::Entity> const& e, bool rebound) {
    if (s_.columns && !s_.json) {
        if (GPtr g = Kel::KelType::genericIf(e.ptr(), true)) {
            f.counters.push_back(SyncCounter::counterNew(g, [this, &f] {
                ++f.members;
                maybeDraw();
            }));
        }
    }
    f.known.insert(e.ptr());
    f.announced.insert(e.ptr());
    if (!synced_)
        return;
    // A root the server did not have before (or had dropped), or one of a
    // source that came after the session synchronised: watched and reported
    // once its replay is done.
    if (!rebound || f.gone.erase(e.ptr()) || !f.synced)
        f.newRoots.push_back(e);
}

void WatchRun::onState(Feed& f, Kel::Mount::State st) {
    using S = Kel::Mount::State;
    if (st == S::syncing) {
        f.connected = f.everConnected = true;
        f.entities = f.totalEntities = f.totalBytes = f.members = 0;
        f.announced.clear();
        // The totals the server announces at the start of its replay
        // (the mount keeps the entity count for itself; it is passed on).
        if (auto const& c = f.mount->connection()) {
            auto inner = c->onReplayBegin;
            c->onReplayBegin = [&f, inner](std::uint64_t n, std::uint64_t b) {
                f.totalEntities = n;
                f.totalBytes = b;
                if (inner)
                    inner(n, b);
            };
        }
        w_.emit({"connected", {}, {}, {}, {}, f.target});
    } else if (st == S::live) {
        // A relay's source back on a connection that stayed up: connected
        // again, without a replay of its own.
        if (!f.connected) {
            f.connected = true;
            w_.emit({"connected", {}, {}, {}, {}, f.target});
        }
        // Handled after the round: the records that came with the last
        // replay's end are applied by then.
        f.wentLive = true;
    } else if (st == S::stale || st == S::idle) {
        stopCounters(f);
        if (f.connected) {
            f.connected = false;
            w_.endProgress();
            w_.emit({"disconnected", {}, {}, {}, {}, f.mount->reason().str()});
        }
    } else if (st == S::refused) {
        w_.endProgress();
        w_.emit({"refused", {}, {}, {}, {}, f.mount->reason().str()});
        failure_ = quote(f.target) + " refused the connection: " +
                   quoteMessage(f.mount->reason().str());
    } else if (st == S::failed) {
        // This side cannot mirror what the server sends (the reconnector
        // does not try again).
        stopCounters(f);
        w_.endProgress();
        w_.emit({"failed", {}, {}, {}, {}, f.mount->reason().str()});
        failure_ =
            "cannot mirror " + quote(f.target) + ": " + quoteMessage(f.mount->reason().str());
    }
}

void WatchRun::stopCounters(Feed& f) {
    for (auto const& c : f.counters)
        c->stop();
    f.counters.clear();
}

// The session's synchronisation: once every source has synchronised (and
// no more are expected now), every replica is watched and changes are
// reported from then on.
void WatchRun::sessionSync() {
    if (synced_ || feeds_.empty() || (s_.sourcesSettled && !s_.sourcesSettled()) ||
        !std::all_of(feeds_.begin(), feeds_.end(), [](auto const& f) { return f->synced; }))
        return;
    synced_ = true;
    syncedAt_ = Clock::now();
    // --once prints the model and no change: nothing to watch.
    if (!s_.once) {
        for (auto const& f : feeds_)
            for (auto it = f->dir().entries().begin(); it; ++it)
                w_.watch(it->entity());
        w_.watchPending();
    }
    if (!s_.path.empty()) {
        try {
            w_.prefix = pathOf(*resolvePath(s_.path, true));
        } catch (CommandFailure const& e) {
            failure_ = e.what();
        }
    }
    w_.live = true;
    for (auto const& f : feeds_)
        emitSynced(*f);
}

// The end of one source's synchronisation.
void WatchRun::syncEnded(Feed& f) {
    stopCounters(f);
    w_.endProgress();
    bool const first = !f.synced;
    f.synced = true;
    if (!synced_) {
        sessionSync();
        return;
    }
    if (first) {
        // A source that came after the session synchronised: all it
        // brought is new.
        for (auto it = f.dir().entries().begin(); it; ++it)
            if (std::find(f.newRoots.begin(), f.newRoots.end(), it->entity()) == f.newRoots.end())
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
        w_.emit({"removed", pathOf(*Kel::KelType::genericIf(e, true)), {}, {}, {}, {}});
        w_.unwatch(e);
    }
    w_.watchPending();
    emitSynced(f);
}

void WatchRun::emitSynced(Feed& f) {
    auto c = f.mount->connection();
    std::uint64_t b = c ? c->in()->bytesTotal() : 0;
    w_.emit({"synced", {}, {}, {}, {}, std::to_string(w_.watched()) + " entities, " + byteText(b)});
}

void WatchRun::showRoot(Kel::Entity* e) {
    w_.emit({"added", pathOf(*Kel::KelType::genericIf(e, true)), {}, {}, {}, {}});
    w_.watch(e);
}

// After a round: the end of a synchronisation, or roots the server
// announces while live (a connection's statistics, with --all-stats),
// shown once their replay is in.
void WatchRun::showNewRoots(Feed& f) {
    if (f.wentLive) {
        f.wentLive = false;
        if (f.mount->state() == Kel::Mount::State::live)
            syncEnded(f);
        return;
    }
    if (!synced_ || !f.synced || f.newRoots.empty() ||
        f.mount->state() != Kel::Mount::State::live)
        return;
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

void WatchRun::startProgress() {
    progressTimer_ = loop_->timerIs(progressInterval, [this] { startProgress(); });
    progressLine();
}

// The line of the first source that is synchronising.
void WatchRun::progressLine() {
    for (auto const& fp : feeds_) {
        Feed& f = *fp;
        auto const& c = f.mount->connection();
        if (!f.connected || !c || f.mount->state() != Kel::Mount::State::syncing)
            continue;
        lastDraw_ = Clock::now();
        std::string total = f.totalEntities ? std::to_string(f.totalEntities) : "?";
        std::string of = f.totalBytes ? " of " + byteText(f.totalBytes) : std::string();
        w_.progress("syncing with " + escaped(f.target) + ": " + std::to_string(f.entities) + "/" +
                    total + " entities, " + std::to_string(f.members) + " members, " +
                    byteText(c->in()->bytesTotal()) + of);
        return;
    }
}

void WatchRun::maybeDraw() {
    if (++drawn_ % progressMembers == 0 || Clock::now() - lastDraw_ >= progressInterval)
        progressLine();
}

void WatchRun::stopProgress() {
    if (progressTimer_)
        loop_->timerDel(progressTimer_);
    progressTimer_ = 0;
    w_.endProgress();
}

// The counts of a connection that has gone are kept.
void WatchRun::countConnection(Feed& f) {
    if (f.mount->connection() != f.lastConnection) {
        records_ += f.lastRecords;
        bytes_ += f.lastBytes;
        f.lastRecords = f.lastBytes = 0;
        f.lastConnection = f.mount->connection();
    }
    if (f.lastConnection) {
        f.lastRecords = f.lastConnection->in()->records();
        f.lastBytes = f.lastConnection->in()->bytesTotal();
    }
}

int WatchRun::follow() {
    std::optional<int> status;
    if (!failure_.empty())
        status = exitFailure;
    while (!status) {
        loop_->runOnce(static_cast<int>(loopRound.count()));
        newSources();
        for (auto const& f : feeds_)
            countConnection(*f);
        w_.watchPending();
        for (auto const& f : feeds_)
            showNewRoots(*f);
        // Sources that synchronised while more were expected.
        sessionSync();
        status = stopStatus();
    }
    stopProgress();
    for (auto const& f : feeds_) {
        records_ += f->lastRecords;
        bytes_ += f->lastBytes;
        f->lastRecords = f->lastBytes = 0;
    }
    return *status;
}

// Whether the session ends after this round, and with what status.
std::optional<int> WatchRun::stopStatus() {
    if (interrupted_)
        return exitOk;
    // Nobody reads any more (a closed pipe, with SIGPIPE ignored).
    if (!out_)
        return exitOk;
    if (!failure_.empty())
        return exitFailure;
    if (s_.failure) {
        std::string f = s_.failure();
        if (!f.empty()) {
            failure_ = f;
            return exitFailure;
        }
    }
    for (auto const& fp : feeds_) {
        Feed& f = *fp;
        if (!f.everConnected && !s_.waitForServer && f.reconnector->attempts() > 0 &&
            !f.reconnector->lastError().empty()) {
            failure_ = connectFailure(f.where, f.reconnector->lastError().str());
            return exitFailure;
        }
        if (auto stalled = checkSyncProgress(f))
            return stalled;
    }
    if (!feeds_.empty())
        idleSince_ = Clock::now();
    else if (s_.syncTimeout.count() > 0 && Clock::now() - idleSince_ > s_.syncTimeout) {
        failure_ = "no synchronised model: no source came in " + secondsText(s_.syncTimeout);
        return exitFailure;
    }
    if (synced_ && s_.once)
        return exitOk;
    if (synced_ && s_.duration.count() > 0 && Clock::now() - syncedAt_ >= s_.duration)
        return exitOk;
    return std::nullopt;
}

// Progress is a record of the replay applied (a heartbeat is none): a
// server that says hello and sends nothing else is given up, the session
// with it when it has never synchronised.
std::optional<int> WatchRun::checkSyncProgress(Feed& f) {
    Kel::NboAttrLog::Demuxer* demuxer = f.mount->demuxer();
    std::uint64_t applied = demuxer ? demuxer->recordsApplied() : 0;
    if ((applied && (demuxer != f.progressDemuxer || applied != f.progressApplied)) ||
        f.mount->state() == Kel::Mount::State::live)
        f.progressAt = Clock::now();
    f.progressDemuxer = demuxer;
    f.progressApplied = applied;
    if (s_.syncTimeout.count() <= 0 || Clock::now() - f.progressAt <= s_.syncTimeout)
        return std::nullopt;
    std::string why = replayState(f.entities, f.totalEntities) + ", and nothing came for " +
                      secondsText(s_.syncTimeout);
    if (!synced_) {
        failure_ = "no synchronised model from " + quote(f.target) + ": " + why +
                   (f.reconnector->lastError().empty()
                        ? std::string()
                        : " (" + quoteMessage(f.reconnector->lastError().str()) + ")");
        return exitFailure;
    }
    // A resync that stalls: its connection goes, and another is made.
    if (auto const& c = f.mount->connection();
        c && f.mount->state() == Kel::Mount::State::syncing)
        c->close(why);
    f.progressAt = Clock::now();
    return std::nullopt;
}

// The model goes out as it is written: it may be large.
void WatchRun::printSynced() {
    if (s_.json)
        printSyncedJson();
    else
        printSyncedTree();
}

// The watched subtree, or every source's roots.
std::vector<GPtr> WatchRun::printedRoots() {
    std::vector<GPtr> roots;
    if (!w_.prefix.empty()) {
        roots.push_back(resolvePath(w_.prefix, true));
        return roots;
    }
    for (auto const& f : feeds_)
        for (GPtr const& g : dirEntries(f->dir(), true))
            roots.push_back(g);
    return roots;
}

void WatchRun::printSyncedJson() {
    bool first = true;
    std::unordered_set<std::string> seen;
    std::function<void(Kel::GenericIf&)> add = [&](Kel::GenericIf& g) {
        EntityView v = viewOf(g);
        if (!seen.insert(v.path).second)
            return;
        out_ << (first ? "[\n" : ",\n");
        first = false;
        std::string j = entityJson(v, false);
        out_ << std::string_view(j).substr(0, j.size() - 1);
        for (auto const& a : v.attributes) {
            for (auto const& m : a.members) {
                GPtr child = g.attributeOp(Op{a.id, Op::opGet}, m.keyValue, nullptr);
                if (child && underPath(pathOf(*child), v.path))
                    add(*child);
            }
        }
    };
    for (GPtr const& g : printedRoots())
        add(*g);
    out_ << (first ? "[]\n" : "\n]\n");
}

void WatchRun::printSyncedTree() { printTrees(out_, printedRoots(), false); }

void WatchRun::summaryOf(WatchSummary& summary) const {
    summary.entities = w_.watched();
    summary.records = records_;
    summary.bytes = bytes_;
    summary.changes = w_.changes;
    summary.seconds = synced_ ? std::chrono::duration<double>(Clock::now() - syncedAt_).count() : 0;
    summary.interrupted = interrupted_;
}

std::string WatchRun::tearDown() {
    stopProgress();
    w_.stopAll();
    for (auto const& fp : feeds_) {
        Feed& f = *fp;
        stopCounters(f);
        f.reconnector->stop();
        f.mount->onState = nullptr;
        f.mount->onReplica = nullptr;
        f.mount->onProgress = nullptr;
        if (auto c = f.mount->connection())
            c->close("done");
    }
    for (auto const& f : feeds_)
        replicasDel(*f->mount);
    if (signals_.fd() >= 0)
        loop_->fdReactorDel(signals_.fd());
    return failure_;
}

} // namespace

int watchSession(WatchSettings const& s, std::ostream& out, std::ostream& err,
                 WatchSummary* summary) {
    WatchRun run(s, out);
    // The one target's transport is made first: it reads the TLS files,
    // whose errors end the command here.
    if (!s.sources && !run.feedIs(WatchSource{s.target, nullptr, {}})) {
        err << "qorctl: " << run.failure() << "\n";
        run.tearDown();
        return exitFailure;
    }
    int const status = run.follow();
    if (status == exitOk && s.once && run.isSynced())
        run.printSynced();
    if (summary)
        run.summaryOf(*summary);
    out.flush();
    std::string const failure = run.tearDown();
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
