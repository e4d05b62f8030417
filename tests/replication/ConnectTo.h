// Where a mirror program of the replication tests connects: "unix:PATH" or
// "tcp:HOST:PORT", as its command line gives it.
#pragma once

#include <Kel/Mount>
#include <Kel/Transport>

#include <cstdint>
#include <string>

namespace ReplicationTest {

// The connect function for where; empty for a text of neither form.
inline Kel::Reconnector::Connect connectTo(std::string const& where) {
    if (where.rfind("unix:", 0) == 0) {
        std::string path = where.substr(5);
        return [path] { return Kel::unixConnect(Kel::String8(path)); };
    }
    if (where.rfind("tcp:", 0) == 0 && where.rfind(':') > 4) {
        std::string host = where.substr(4, where.rfind(':') - 4);
        auto port = static_cast<std::uint16_t>(std::stoul(where.substr(where.rfind(':') + 1)));
        return [host, port] { return Kel::tcpConnect(Kel::String8(host), port); };
    }
    return {};
}

} // namespace ReplicationTest
