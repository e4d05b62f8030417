// The C API of Cyclone DDS held by C++ owners (dds/Dds).
#include <dds/Dds>

#include <cstdio>
#include <map>
#include <mutex>

namespace Hardware::Qor::Dds {

// The message joins the failed call with Cyclone's text for the code, while code_ keeps the number
// itself so that a handler can branch on it.
Error::Error(char const* call, dds_return_t rc)
    : std::runtime_error(std::string(call) + ": " + dds_strretcode(rc)), code_(rc) {}

// Negative results are errors in Cyclone's C API. Zero and positive ones, such as a count or an
// entity handle, pass through unchanged, so a call can be wrapped where its result is used.
dds_return_t check(dds_return_t rc, char const* call) {
    if (rc < 0)
        throw Error(call, rc);
    return rc;
}

// Only a positive value is a live entity. Setting it to 0 afterwards makes a second reset do
// nothing.
void Handle::reset() {
    if (e_ > 0)
        dds_delete(e_);
    e_ = 0;
}

// Reads the input once and appends to a separate string, so the ampersands it writes are not
// escaped again. Both quote kinds are covered because results also go inside attribute values.
std::string xmlEscaped(std::string_view s) {
    std::string r;
    for (char c : s) {
        switch (c) {
        case '&':
            r += "&amp;";
            break;
        case '<':
            r += "&lt;";
            break;
        case '>':
            r += "&gt;";
            break;
        case '"':
            r += "&quot;";
            break;
        case '\'':
            r += "&apos;";
            break;
        default:
            r += c;
        }
    }
    return r;
}

namespace {

std::string ms(std::chrono::milliseconds d) { return std::to_string(d.count()) + "ms"; }

// Only the library path is escaped; name, init and fini go in as they are and must hold no XML
// special characters.
std::string plugin(char const* name, char const* init, char const* fini) {
    return std::string("<Library path=\"") +
           xmlEscaped(std::string(HWQOR_DDS_SECURITY_DIR) + "/lib" + name + ".so") +
           "\" initFunction=\"" + init + "\" finalizeFunction=\"" + fini + "\"/>";
}

std::string file(std::string const& path) { return xmlEscaped("file:" + path); }

} // namespace

std::string Config::xml() const {
    std::string x = "<CycloneDDS><Domain Id=\"any\"><General><Interfaces>";
    std::string const itf = interface.empty() ? std::string("lo") : interface;
    // An address (digits, dots, colons) or a name.
    bool const address = itf.find_first_not_of("0123456789.:abcdefABCDEF") == std::string::npos &&
                         itf.find_first_of(".:") != std::string::npos;
    x += std::string("<NetworkInterface ") + (address ? "address" : "name") + "=\"" +
         xmlEscaped(itf) + "\"/></Interfaces>";
    // Loopback has no multicast: discovery goes to the peers (this host).
    bool const mc = multicast && !isLoopback();
    x += std::string("<AllowMulticast>") + (mc ? "true" : "false") + "</AllowMulticast>";
    // With an automatic index each participant takes a free one and thus its own unicast port,
    // which lets several processes on one host be discovered without multicast.
    x += "</General><Discovery><ParticipantIndex>auto</ParticipantIndex>"
         "<MaxAutoParticipantIndex>120</MaxAutoParticipantIndex>";
    std::vector<std::string> all = peers;
    // Without multicast and with no peers, discovery would have nobody to contact. Peers given in
    // the configuration replace this default rather than add to it.
    if (!mc && all.empty())
        all.push_back(isLoopback() ? "127.0.0.1" : itf);
    if (!all.empty()) {
        x += "<Peers>";
        for (auto const& p : all)
            x += "<Peer Address=\"" + xmlEscaped(p) + "\"/>";
        x += "</Peers>";
    }
    x += "<LeaseDuration>" + ms(lease) + "</LeaseDuration><SPDPInterval>" + ms(announceEvery) +
         "</SPDPInterval></Discovery>";
    // A late joiner's NACKs ask every writer for 128 samples at once; what
    // does not fit the retransmit queue is asked for again a NACK delay
    // (100 ms) later.
    x += "<Internal><MaxQueuedRexmitMessages>" + std::to_string(retransmitQueueMessages) +
         "</MaxQueuedRexmitMessages><MaxQueuedRexmitBytes>" +
         std::to_string(retransmitQueueBytes) + "B</MaxQueuedRexmitBytes></Internal>";
    if (security.enabled()) {
        x += "<Security><Authentication>" +
             plugin("dds_security_auth", "init_authentication", "finalize_authentication") +
             "<IdentityCertificate>" + file(security.certificate) +
             "</IdentityCertificate><IdentityCA>" + file(security.identityCa) +
             "</IdentityCA><PrivateKey>" + file(security.privateKey) +
             "</PrivateKey></Authentication><AccessControl>" +
             plugin("dds_security_ac", "init_access_control", "finalize_access_control") +
             "<Governance>" + file(security.governance) + "</Governance><PermissionsCA>" +
             file(security.permissionsCa) + "</PermissionsCA><Permissions>" +
             file(security.permissions) + "</Permissions></AccessControl><Cryptographic>" +
             plugin("dds_security_crypto", "init_crypto", "finalize_crypto") +
             "</Cryptographic></Security>";
    }
    x += "</Domain></CycloneDDS>";
    return x;
}

Participant::Participant(Config const& c) : config_(c) {
    std::string const xml = c.xml();
    // The participants of a process in one domain share it (and the
    // configuration the first one gave it): deleting a domain deletes its
    // participants, so it goes with the last of them.
    static std::mutex lock;
    // Weak pointers keep no domain alive; an expired entry stays in the map and is filled again by
    // the next participant of that domain.
    static std::map<std::uint32_t, std::weak_ptr<Handle>> domains;
    {
        // Held across the creation, so that two threads cannot both find the entry empty and
        // create the same domain twice.
        std::lock_guard<std::mutex> g(lock);
        std::weak_ptr<Handle>& w = domains[c.domain];
        domain_ = w.lock();
        if (!domain_) {
            domain_ = std::make_shared<Handle>(dds_create_domain(c.domain, xml.c_str()),
                                               "dds_create_domain");
            w = domain_;
        }
    }
    // Comes after the domain, since Cyclone would otherwise create one implicitly, without this
    // configuration.
    participant_ =
        Handle(dds_create_participant(c.domain, nullptr, nullptr), "dds_create_participant");
}

Participant::~Participant() {
    // The participant goes first, while its domain still exists; the next line drops just this
    // object's share of the domain.
    participant_.reset();
    domain_.reset();
}

// Two lower-case hex digits for each of the 16 bytes, 32 characters in all; a byte of 10 becomes
// "0a".
std::string Participant::guid() const {
    dds_guid_t g;
    check(dds_get_guid(participant_.get(), &g), "dds_get_guid");
    std::string s;
    char buf[3];
    for (unsigned char b : g.v) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        s += buf;
    }
    return s;
}

} // namespace Hardware::Qor::Dds
