// qor_dds_mirror: a DDS mirror for the fleet tests, run in a host of the
// test's own. Cyclone keeps one domain per id and process, bound to one
// interface, so each host's mirror is a process of its own. It mirrors one
// model into its root directory and answers lines on its standard input:
//
//   state              "state NAME REASON"
//   digest             "digest STATE HEX" (tests/replication/ModelDigest.h of
//                      cell0 and configs; HEX "-" while they are not there)
//   value PATH ATTR    "value TEXT" ("-" when there is no such entity)
//   identity PATH      "identity ADDRESS" of the replica object ("-")
//   count PATH ATTR    "count N": a collection's members
//   taken              "taken N": the samples taken so far
//
// and exits at the end of its input, so that it does not outlive a test.
//
//   qor_dds_mirror --domain N --interface IF --lease MS --model NAME
//                  [--cert F --key F --ca F --governance F --permissions F --permissions-ca F]
#include "../../replication/ModelDigest.h"

#include <dds/Subscriber>

#include <Kel/Activity>
#include <Kel/Entity>
#include <Kel/GenericIf>
#include <Kel/Type>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace {

namespace D = Hardware::Qor::Dds;
namespace Q = Hardware::Qor;

std::string answer(D::Subscriber& s, std::string const& line) {
    std::istringstream in(line);
    std::string verb, path, attr;
    in >> verb >> path >> attr;
    if (verb == "state")
        return "state " + std::string(D::stateName(s.state())) + " " + s.reason();
    if (verb == "taken")
        return "taken " + std::to_string(s.samplesTaken());
    if (verb == "digest") {
        auto* cell = dynamic_cast<Q::CellConfig*>(Kel::Dir::root()->entity("cell0"));
        auto* configs = dynamic_cast<Q::AllConfigDir*>(Kel::Dir::root()->entity("configs"));
        return "digest " + std::string(D::stateName(s.state())) + " " +
               (cell && configs ? ReplicationModel::digestOf(*cell, *configs) : std::string("-"));
    }
    Kel::Ptr<Kel::Entity> e = Kel::entityAtPath(Kel::String8(path));
    if (verb == "identity") {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%p", static_cast<void*>(e.ptr()));
        return "identity " + (e ? std::string(buf) : std::string("-"));
    }
    if (!e)
        return verb + " -";
    try {
        Kel::Ptr<Kel::GenericIf> g = Kel::KelType::genericIf(e.ptr(), true);
        Kel::AttributeId id = g->attributeId(Kel::String8(attr));
        int op = verb == "count" ? Kel::GenericIf::AttributeOp::opCount
                                 : Kel::GenericIf::AttributeOp::opGet;
        Kel::Ptr<Kel::GenericIf> v =
            g->attributeOp(Kel::GenericIf::AttributeOp{id, op}, nullptr, nullptr);
        return verb + " " + (v ? v->strRep().str() : std::string("(null)"));
    } catch (std::exception const& x) {
        return verb + " (refused: " + x.what() + ")";
    }
}

} // namespace

int main(int argc, char** argv) {
    Hardware::Qor::kelInitHwQor();
    D::Config c;
    std::string model;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "--domain")
            c.domain = static_cast<std::uint32_t>(std::stoul(v));
        else if (a == "--interface")
            c.interface = v;
        else if (a == "--lease")
            c.lease = std::chrono::milliseconds(std::stoul(v));
        else if (a == "--model")
            model = v;
        else if (a == "--cert")
            c.security.certificate = v;
        else if (a == "--key")
            c.security.privateKey = v;
        else if (a == "--ca")
            c.security.identityCa = v;
        else if (a == "--governance")
            c.security.governance = v;
        else if (a == "--permissions")
            c.security.permissions = v;
        else if (a == "--permissions-ca")
            c.security.permissionsCa = v;
    }
    c.announceEvery = std::max(std::chrono::milliseconds(100), c.lease / 4);
    D::Participant p(c);
    D::Subscriber::Options o;
    o.model = model;
    D::Subscriber s(p, Kel::Ptr<Kel::Dir>(Kel::Dir::root()), o);
    Kel::ActivityConfig* loop = Kel::ActivityConfig::current();
    std::string input;
    bool done = false;
    loop->fdReactorIs(0, POLLIN, [&](int, short) {
        char buf[512];
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) {
            done = true;
            return;
        }
        input.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = input.find('\n')) != std::string::npos; input.erase(0, nl + 1)) {
            std::string a = answer(s, input.substr(0, nl)) + "\n";
            if (::write(1, a.data(), a.size()) < 0)
                done = true;
        }
    });
    while (!done)
        loop->runOnce(50);
    loop->fdReactorDel(0);
    return 0;
}
