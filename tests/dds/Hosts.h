// Hosts a test makes for itself: network namespaces h0..hN-1, each with one
// veth to a bridge in a namespace of its own (multicast snooping off, a
// route for 224.0.0.0/4 in every host, so that DDS discovery and data go by
// multicast as on a LAN). Names carry the test's process id; what a crashed
// run left (its process gone) is removed first, and everything is removed
// when the fixture goes, whatever happened. A host can run a program (ip
// netns exec) and be cut off (nft drops everything in and out).
#pragma once

#include "../HostCommands.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace DdsTest {

using namespace std::chrono_literals;
using HostCommands::command;
using HostCommands::CommandResult;
using HostCommands::haveCommand;
using HostCommands::removeStaleNamespaces;

// Why hosts cannot be made here, or "".
inline std::string hostsUnavailable() {
    if (::geteuid() != 0)
        return "network namespaces need root (CAP_NET_ADMIN); the in-process tests (InProcess.*) "
               "cover the "
               "bridge on loopback";
    for (char const* tool : {"ip", "nft"})
        if (!haveCommand(tool))
            return std::string(tool) +
                   " is not installed (iproute2, nftables); the in-process tests cover the "
                   "bridge on loopback";
    return {};
}

inline constexpr char const* hostPrefix = "qdds-";

class Hosts {
  public:
    explicit Hosts(unsigned n) : n_(n), id_(std::to_string(::getpid())) {}
    ~Hosts() { remove(); }
    Hosts(Hosts const&) = delete;
    Hosts& operator=(Hosts const&) = delete;

    std::string host(unsigned k) const { return hostPrefix + id_ + "-h" + std::to_string(k); }
    // The host's interface (the same name the DDS configuration gives).
    std::string interface(unsigned k) const { return "q" + shortId() + "h" + std::to_string(k); }
    std::string address(unsigned k) const { return "10.77.0." + std::to_string(k + 1); }
    unsigned size() const { return n_; }

    // Empty when the hosts are up, else why they are not.
    std::string make() {
        removeStaleNamespaces(hostPrefix);
        std::string const br = bridgeHost();
        if (auto r = command({"ip", "netns", "add", br}); r.status != 0)
            return "cannot make a network namespace (" + r.output + ")";
        made_.push_back(br);
        std::vector<std::vector<std::string>> steps = {
            {"ip", "-n", br, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"},
            {"ip", "-n", br, "link", "set", "br0", "up"},
        };
        for (unsigned k = 0; k < n_; ++k) {
            if (auto r = command({"ip", "netns", "add", host(k)}); r.status != 0)
                return "cannot make a network namespace (" + r.output + ")";
            made_.push_back(host(k));
            std::string const peer = "q" + shortId() + "b" + std::to_string(k);
            std::vector<std::vector<std::string>> s = {
                {"ip", "link", "add", interface(k), "netns", host(k), "type", "veth", "peer",
                 "name", peer, "netns", br},
                {"ip", "-n", br, "link", "set", peer, "master", "br0"},
                {"ip", "-n", br, "link", "set", peer, "up"},
                {"ip", "-n", host(k), "addr", "add", address(k) + "/24", "dev", interface(k)},
                {"ip", "-n", host(k), "link", "set", "lo", "up"},
                {"ip", "-n", host(k), "link", "set", interface(k), "up", "multicast", "on"},
                {"ip", "-n", host(k), "route", "add", "224.0.0.0/4", "dev", interface(k)},
            };
            steps.insert(steps.end(), s.begin(), s.end());
        }
        for (auto const& s : steps) {
            if (auto r = command(s); r.status != 0) {
                std::string line;
                for (auto const& a : s)
                    line += a + " ";
                return "cannot set up the hosts' network: " + line + ": " + r.output;
            }
        }
        return {};
    }

    // What a program run in host k starts with.
    std::vector<std::string> in(unsigned k) const { return {"ip", "netns", "exec", host(k)}; }

    // Drops every packet in and out of host k, or stops.
    std::string cutIs(unsigned k, bool on) const {
        CommandResult r =
            on ? command({"ip", "netns", "exec", host(k), "nft", "-f", "-"},
                         "table inet qordds {\n"
                         "  chain in { type filter hook input priority 0; policy drop; }\n"
                         "  chain out { type filter hook output priority 0; policy drop; }\n"
                         "}\n")
               : command(
                     {"ip", "netns", "exec", host(k), "nft", "delete", "table", "inet", "qordds"});
        return r.status == 0 ? std::string() : "nft failed: " + r.output;
    }

    void remove() {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it)
            command({"ip", "netns", "del", *it});
        made_.clear();
    }

  private:
    std::string bridgeHost() const { return hostPrefix + id_ + "-br"; }
    // Interface names have at most 15 bytes.
    std::string shortId() const { return std::to_string(::getpid() % 1000000); }

    unsigned n_;
    std::string id_;
    std::vector<std::string> made_;
};

} // namespace DdsTest
