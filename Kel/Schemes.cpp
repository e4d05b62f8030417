/*
 * Keeps a table of transport schemes and turns text such as "shm:/tmp/a" into an Endpoint to
 * connect to or listen on. transportSchemeIs() fills the table; endpoint() splits the text at its
 * first colon and lets the scheme's parse function, if it has one, read the rest.
 * endpointConnect() and endpointListen() look the scheme up again by the endpoint's name, so it
 * must still be registered then. One mutex guards the table, and schemeNamed() hands out copies.
 */
#include <Kel/Schemes>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace Kel {

namespace {

// Made on first use, so that the transports' sources may register their
// schemes from their static initialisers in any order.
struct Registry {
    std::mutex mutex;
    std::map<std::string, TransportScheme, std::less<>> schemes;
};

Registry& registry() {
    static Registry r;
    return r;
}

// A copy: the functions run outside the lock.
std::optional<TransportScheme> schemeNamed(std::string_view name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.schemes.find(name);
    if (it == r.schemes.end()) return std::nullopt;
    return it->second;
}

bool isSchemeName(std::string_view name) {
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    auto other = [](char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; };
    return !name.empty() && lower(name.front()) &&
           std::all_of(name.begin(), name.end(), [&](char c) { return lower(c) || other(c); });
}

// Takes the registry's lock through transportSchemeNames(), so a caller must not hold it: the
// mutex is not recursive.
String8 knownNames() {
    String8 s;
    for (String8 const& n : transportSchemeNames()) s += (s.empty() ? "" : ", ") + n;
    return s.empty() ? String8("none") : s;
}

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

String8 Endpoint::text() const {
    if (host.empty()) return scheme + ":" + path;
    // A host with a colon in it is taken for an IPv6 address. Brackets keep its colons apart from
    // the port's, as in [::1]:80, and hostPortEndpoint() takes them off again.
    bool const v6 = host.str().find(':') != std::string::npos;
    return scheme + ":" + (v6 ? "[" + host + "]" : host) + format(":%u", static_cast<unsigned>(port));
}

void transportSchemeIs(String8 const& name, TransportScheme scheme) {
    if (!isSchemeName(name.str()))
        throwRangeException("'" + name + "' is not a scheme name: lower-case letters, digits, '+', "
                                          "'-' and '.', beginning with a letter");
    // Required here, so that endpointConnect() can call it without a test; listen may be missing,
    // and endpointListen() checks for it.
    if (!scheme.connect) throwRangeException("the scheme '" + name + "' needs a connect function");
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // A name already registered gets the new functions; a copy handed out earlier keeps the old
    // ones.
    r.schemes.insert_or_assign(name.str(), std::move(scheme));
}

void transportSchemeDel(String8 const& name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.schemes.erase(name.str());
}

std::vector<String8> transportSchemeNames() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<String8> names;
    for (auto const& [name, scheme] : r.schemes) names.emplace_back(name);
    return names;
}

bool hasTransportScheme(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Looks at the name alone: a true result does not mean that endpoint() will accept what
    // follows the colon.
    return r.schemes.find(text.substr(0, colon)) != r.schemes.end();
}

EndpointException::EndpointException(String8 const& text, String8 const& reason)
    : RangeException("endpoint '" + text + "': " + reason), text_(text), reason_(reason) {}

Endpoint endpoint(std::string_view text, EndpointUse use) {
    String8 const whole(text);
    auto colon = text.find(':');
    if (colon == std::string_view::npos)
        raise(EndpointException(whole, "expected SCHEME:ADDRESS, the scheme one of " + knownNames()));
    std::string_view const name = text.substr(0, colon);
    std::string_view const rest = text.substr(colon + 1);
    std::optional<TransportScheme> scheme = schemeNamed(name);
    if (!scheme)
        raise(EndpointException(whole, "unknown scheme '" + String8(name) + "' (known: " +
                                           knownNames() + ")"));
    Endpoint e;
    try {
        // Without a parse function the rest is a path, taken whole: "shm:/a:b" gives the path
        // "/a:b".
        if (scheme->parse) {
            e = scheme->parse(rest, use);
        } else {
            if (rest.empty()) throwRangeException("no path after '" + String8(name) + ":'");
            e.path = String8(rest);
        }
    } catch (EndpointException const& x) {
        // Passes on the reason alone, so that the message names the endpoint once. This handler
        // stands first because an EndpointException is also a RangeException, which the next one
        // would catch with its full message.
        raise(EndpointException(whole, x.reason()));
    } catch (RangeException const& x) {
        raise(EndpointException(whole, x.message()));
    }
    // Set after parsing, since the parsed result replaces the whole of e.
    e.scheme = String8(name);
    return e;
}

Ptr<Transport> endpointConnect(Endpoint const& e, EndpointOptions const& options) {
    std::optional<TransportScheme> scheme = schemeNamed(e.scheme.str());
    if (!scheme)
        throwRangeException("cannot connect to " + e.text() + ": no scheme '" + e.scheme +
                            "' is registered");
    return scheme->connect(e, options);
}

Ptr<Listener> endpointListen(Endpoint const& e, EndpointOptions const& options) {
    std::optional<TransportScheme> scheme = schemeNamed(e.scheme.str());
    if (!scheme)
        throwRangeException("cannot listen on " + e.text() + ": no scheme '" + e.scheme +
                            "' is registered");
    if (!scheme->listen)
        throwRangeException("cannot listen on " + e.text() + ": the scheme '" + e.scheme +
                            "' only connects");
    return scheme->listen(e, options);
}

Endpoint hostPortEndpoint(std::string_view rest, EndpointUse use) {
    bool const listening = use == EndpointUse::listen;
    // The last colon splits, so ::1:80 gives the host ::1 and the port 80 even without brackets.
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0) throwRangeException("expected HOST:PORT");
    std::string_view host = rest.substr(0, colon);
    std::string_view port = rest.substr(colon + 1);
    // With the brackets off, "[]" leaves an empty host, which is refused below.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // At most five digits keep std::stoul within its range; 99999 passes here and fails the test
    // against 65535.
    bool const digits = allDigits(port) && port.size() <= 5;
    unsigned long const n = digits ? std::stoul(std::string(port)) : 0;
    if (!digits || (n == 0 && !listening) || n > 65535)
        throwRangeException(format("the port must be a number from %d to 65535", listening ? 0 : 1));
    if (host.empty()) throwRangeException("no host before the port");
    Endpoint e;
    e.host = String8(host);
    e.port = static_cast<std::uint16_t>(n);
    return e;
}

} // namespace Kel
