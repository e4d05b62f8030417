// Where a mirror program of the replication tests connects: an endpoint's
// text ("unix:PATH", "tcp:HOST:PORT"), as its command line gives it.
#pragma once

#include <Kel/Exception>
#include <Kel/Mount>
#include <Kel/Schemes>

#include <string>

namespace ReplicationTest {

// The connect function for where; empty for a text that names no endpoint.
inline Kel::Reconnector::Connect connectTo(std::string const& where) {
    try {
        Kel::Endpoint const e = Kel::endpoint(where);
        return [e] { return Kel::endpointConnect(e); };
    } catch (Kel::EndpointException const&) {
        return {};
    }
}

} // namespace ReplicationTest
