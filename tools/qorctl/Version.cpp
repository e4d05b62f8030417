// qorctl --version: the versions of the tool, of the libraries it runs with
// and of the attribute log's wire format.
#include "Cli"

#include <Kel/NboAttrLog>
#include <Kel/Version>

#include <ostream>

namespace Qorctl {

void printVersion(std::ostream& os) {
    // qorctl is built with the libraries: its version is the one of the
    // headers it was compiled against; the libraries report their own.
    os << "qorctl " << Kel::versionText << "\n"
       << "libHwQor " << Kel::libraryVersion() << "\n"
       << "wire format " << Kel::NboAttrLog::Wire::version;
    if (Kel::libraryWireVersion() != Kel::NboAttrLog::Wire::version)
        os << " (the library speaks " << Kel::libraryWireVersion() << ")";
    os << "\n";
}

} // namespace Qorctl
