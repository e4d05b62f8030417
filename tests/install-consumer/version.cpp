// Built against an installed HwQor by the install_smoke test: the version the installed
// headers give against the one the installed library reports, which must agree.
#include <Kel/Version>

#include <cstdio>
#include <cstring>

int main() {
    if (std::strcmp(Kel::libraryVersion(), Kel::versionText) != 0) {
        std::printf("hwqor version: headers say %s, the library %s\n", Kel::versionText,
                    Kel::libraryVersion());
        return 1;
    }
    std::printf("hwqor version %s (%u.%u.%u) wire format %u\n", Kel::libraryVersion(),
                Kel::versionMajor, Kel::versionMinor, Kel::versionPatch,
                static_cast<unsigned>(Kel::libraryWireVersion()));
    return 0;
}
