// qorctl — the command-line tool of libHwQor. See docs/qorctl.md.
#include "Cli"
#include "Text"

#include <qor/HwQor>

#include <exception>
#include <iostream>
#include <span>

int main(int argc, char** argv) {
    // Registration normally runs when libHwQor is loaded; calling it here
    // keeps the library linked in (and is a no-op once it has run).
    Hardware::Qor::kelInitHwQor();

    int status;
    try {
        std::span<char const* const> args(argv + 1,
                                          argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
        status = Qorctl::run(args, std::cout, std::cerr);
    } catch (std::exception const& e) {
        std::cerr << "qorctl: " << Qorctl::quoteMessage(e.what()) << "\n";
        return Qorctl::exitFailure;
    }
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "qorctl: cannot write the output\n";
        return Qorctl::exitFailure;
    }
    return status;
}
