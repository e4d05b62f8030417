// qorctl stats: the connection statistics a running server keeps, read from
// its mirror (Kel::ConnectionStats entities) and printed once.
#include "Cli"
#include "Json"
#include "Model"
#include "Reflect"
#include "Remote"
#include "Text"

#include <Kel/Activity>
#include <Kel/Entity>
#include <Kel/Statistics>
#include <Kel/Transport>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace Qorctl {

namespace {

// Copies the connection statistics out of the mirrored root directory into plain rows and prints
// them as a table or as JSON. runStats opens the session, gives up on a mirror without statistics,
// lets awaitRefresh run the loop until the values change, then reads the mirror again for the
// printer. rowsOfMirror alone walks the directory; whatever follows works on copied strings and
// numbers. The mirror is read only while the session object exists.
struct Row {
    std::string name, peer, state, lastFullSync;
    std::uint64_t recordsIn, recordsOut, bytesIn, bytesOut, deferred, coalesced, bufferUse,
        bufferBound;
};

// The initialisers are matched to Row's fields by position. Eight neighbours share one integer
// type, so a swapped pair would still compile and show up under the wrong heading.
Row rowOf(Kel::ConnectionStats const& e) {
    return Row{e.name().string().str(), e.peer().str(),  e.state().str(),
               e.lastFullSync().str(), e.recordsIn(), e.recordsOut(),
               e.bytesIn(),           e.bytesOut(),  e.recordsDeferred(),
               e.recordsCoalesced(),  e.bufferUse(), e.bufferBound()};
}

// The slot number of "connection12": 12 (names of other forms last).
std::uint64_t slotOf(std::string const& name) {
    // For "connection12" i is 9, the last letter, and the digits start at 10. npos means the name
    // is all digits or empty.
    std::size_t i = name.find_last_not_of("0123456789");
    std::string digits = i == std::string::npos ? name : name.substr(i + 1);
    // Eighteen digits always fit 64 bits, so stoull cannot overflow, and UINT64_MAX can never be a
    // real slot: it is free to mean "no number".
    return digits.empty() || digits.size() > 18 ? UINT64_MAX : std::stoull(digits);
}

std::vector<Row> rowsOfMirror() {
    std::vector<Row> rows;
    for (auto it = Kel::Dir::root()->entries().begin(); it; ++it) {
        if (auto const* e = dynamic_cast<Kel::ConnectionStats const*>(it->entity()))
            rows.push_back(rowOf(*e));
    }
    // Comparing numbers puts connection2 before connection10. Names break ties, which keeps the
    // order stable for the text comparison in awaitRefresh.
    std::sort(rows.begin(), rows.end(), [](Row const& a, Row const& b) {
        return slotOf(a.name) != slotOf(b.name) ? slotOf(a.name) < slotOf(b.name) : a.name < b.name;
    });
    return rows;
}

// A count in at most width characters: exact while it fits, otherwise in
// thousands, millions ... with one decimal where that fits too.
std::string compact(std::uint64_t v, std::size_t width) {
    std::string exact = std::to_string(v);
    if (exact.size() <= width)
        return exact;
    static constexpr char suffix[] = "kMGTPE";
    double d = static_cast<double>(v);
    // The string_view leaves out the array's terminating NUL. 1234567 in 6 characters: "1234.6k"
    // is too long, "1235k" fits and is returned before millions are tried.
    for (char s : std::string_view(suffix)) {
        d /= 1000;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f%c", d, s);
        if (std::string(buf).size() <= width)
            return buf;
        std::snprintf(buf, sizeof buf, "%.0f%c", d, s);
        if (std::string(buf).size() <= width)
            return buf;
    }
    return exact;
}

// A name for a column: control bytes escaped, cut to width with "~" (never
// inside a UTF-8 sequence).
std::string cut(std::string const& s, std::size_t width) {
    std::string v = escaped(s);
    if (v.size() <= width)
        return v;
    // width must be at least 1. v[n] is the first byte dropped; while it is a continuation byte
    // the cut moves back to the start of its character.
    std::size_t n = width - 1;
    while (n > 0 && (static_cast<unsigned char>(v[n]) & 0xc0) == 0x80)
        --n;
    return v.substr(0, n) + "~";
}

std::string pad(std::string s, std::size_t width, bool right) {
    // Text that is too long is returned whole: the columns after it shift, but nothing is lost.
    if (s.size() >= width)
        return s;
    std::string fill(width - s.size(), ' ');
    return right ? fill + s : s + fill;
}

// HH:MM:SS of an RFC 3339 time, "-" for none.
std::string timeOfDay(std::string const& rfc3339) {
    std::size_t t = rfc3339.find('T');
    // The 9 is the "T" and the eight characters after it. An empty string has no "T" and gives
    // "-".
    if (t == std::string::npos || rfc3339.size() < t + 9)
        return "-";
    return rfc3339.substr(t + 1, 8);
}

void printTable(std::ostream& os, std::vector<Row> const& rows) {
    struct Column {
        char const* title;
        std::size_t width;
        bool right;
    };
    // The order is that of the cells passed to line() below, which repeats most widths as
    // literals; change both together. The widths add up to 70, and ten separating spaces make 80
    // columns.
    Column columns[] = {
        {"#", 2, true},        {"PEER", 7, false},    {"STATE", 7, false},
        {"REC-IN", 6, true},   {"REC-OUT", 7, true},  {"BYTES-IN", 8, true},
        {"BYTES-OUT", 9, true}, {"DEFER", 5, true},   {"COALS", 5, true},
        {"BUFFER", 6, true},   {"SYNCED", 8, false},
    };
    auto line = [&](std::vector<std::string> const& cells) {
        std::string l;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i)
                l += ' ';
            l += pad(cells[i], columns[i].width, columns[i].right);
        }
        while (!l.empty() && l.back() == ' ')
            l.pop_back();
        os << l << "\n";
    };
    // Numbers of more digits (a server that has had many connections while
    // a client followed them all) take them from the peer's name.
    for (Row const& r : rows) {
        std::uint64_t slot = slotOf(r.name);
        std::size_t digits = slot == UINT64_MAX ? 2 : std::to_string(slot).size();
        if (digits > columns[0].width) {
            // Slot 123 needs three digits: "#" grows to 3 and PEER shrinks from 7 to 6, so the
            // line keeps its length until PEER reaches its minimum of 3. The inner min keeps the
            // unsigned subtraction from wrapping.
            columns[1].width = std::max<std::size_t>(3, columns[1].width - std::min(columns[1].width, digits - columns[0].width));
            columns[0].width = digits;
        }
    }
    std::vector<std::string> titles;
    for (Column const& c : columns)
        titles.push_back(c.title);
    line(titles);
    for (Row const& r : rows) {
        std::uint64_t slot = slotOf(r.name);
        // "handshaking" would be cut to "handsh~", hence the shorter word; the JSON keeps the
        // state as it is.
        line({slot == UINT64_MAX ? cut(r.name, 2) : std::to_string(slot), cut(r.peer, columns[1].width),
              cut(r.state == "handshaking" ? "hello" : r.state, 7), compact(r.recordsIn, 6),
              compact(r.recordsOut, 7), compact(r.bytesIn, 8), compact(r.bytesOut, 9),
              compact(r.deferred, 5), compact(r.coalesced, 5), compact(r.bufferUse, 6),
              timeOfDay(r.lastFullSync)});
    }
    // all_of is true for no rows, so both branches below test for emptiness before front() is
    // used.
    bool uniform = std::all_of(rows.begin(), rows.end(), [&](Row const& r) {
        return r.bufferBound == rows.front().bufferBound;
    });
    if (!rows.empty() && uniform)
        os << "buffers hold up to " << rows.front().bufferBound << " bytes; times are UTC\n";
    else if (!rows.empty())
        os << "buffer bounds differ (see --json); times are UTC\n";
}

std::string json(Target const& target, std::vector<Row> const& rows) {
    std::string j = "{\"server\": ";
    appendJsonString(j, target.text());
    j += ", \"connections\": [";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Row const& r = rows[i];
        if (i)
            j += ", ";
        j += "{\"name\": ";
        appendJsonString(j, r.name);
        j += ", \"peer\": ";
        appendJsonString(j, r.peer);
        j += ", \"state\": ";
        appendJsonString(j, r.state);
        // Each number brings its own leading comma, so a member must already stand before it. Keys
        // are not escaped.
        auto num = [&j](char const* key, std::uint64_t v) {
            j += std::string(", \"") + key + "\": " + std::to_string(v);
        };
        num("recordsIn", r.recordsIn);
        num("recordsOut", r.recordsOut);
        num("bytesIn", r.bytesIn);
        num("bytesOut", r.bytesOut);
        num("recordsDeferred", r.deferred);
        num("recordsCoalesced", r.coalesced);
        num("bufferUse", r.bufferUse);
        num("bufferBound", r.bufferBound);
        j += ", \"lastFullSync\": ";
        if (r.lastFullSync.empty())
            j += "null";
        else
            appendJsonString(j, r.lastFullSync);
        j += "}";
    }
    j += "]}\n";
    return j;
}

// The values at the sync are those of the server's last refresh, from
// before this connection (or just after its arrival); the next refresh,
// at most a second later, counts it too. Waits for that one, bounded.
void awaitRefresh(Session& session) {
    // Going through json() makes every field of a row count as a change, as does a row that comes
    // or goes. The default Target is the same each time and does not affect the comparison.
    auto snapshot = [] {
        std::string s;
        for (Row const& r : rowsOfMirror())
            s += json(Target{}, {r});
        return s;
    };
    std::string const before = snapshot();
    auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    Kel::ActivityConfig* loop = Kel::ActivityConfig::current();
    // A time-out or a lost connection ends the wait without an error; the caller then prints what
    // the mirror holds.
    while (std::chrono::steady_clock::now() < end && session.connection()->isLive()) {
        loop->runOnce(20);
        if (snapshot() != before)
            return;
    }
}

} // namespace

int runStats(Invocation const& inv) {
    std::optional<Target> target;
    try {
        // Without --example among its options there is always a target.
        target = targetOf(inv);
    } catch (UsageFailure const& e) {
        return usageError(inv.err, e.what(), findCommand(inv.command));
    } catch (CommandFailure const& e) {
        inv.err << "qorctl: " << e.what() << "\n";
        return exitFailure;
    }
    try {
        // The server sends its statistics only to a client that asks.
        Session session(*target, false, Kel::NboAttrLog::Wire::Ask::allStatistics);
        // Checked before the wait, so a server without statistics is reported at once.
        if (rowsOfMirror().empty()) {
            throw CommandFailure("stats: the server at " + quote(target->text()) +
                                 " keeps no connection statistics");
        }
        awaitRefresh(session);
        // Read anew, since the wait may have changed the values.
        std::vector<Row> rows = rowsOfMirror();
        if (inv.has("--json"))
            inv.out << json(*target, rows);
        else
            printTable(inv.out, rows);
        return exitOk;
    } catch (CommandFailure const& e) {
        // This message goes out as it is; other exceptions get the "stats: " prefix and are
        // quoted. Both handlers fall through to exitFailure.
        inv.err << "qorctl: " << e.what() << "\n";
    } catch (std::exception const& e) {
        inv.err << "qorctl: stats: " << quotedMessageOf(e) << "\n";
    }
    return exitFailure;
}

} // namespace Qorctl
