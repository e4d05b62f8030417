// Built against an installed HwQor by the install_smoke test.
#include <Kel/Ptr>

#include <cstdio>

int main() {
    std::puts("hwqor consumer ok");
    return 0;
}
