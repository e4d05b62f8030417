// The build installed into a directory of the test's own, and programs
// built against it as the README says:
//
//     c++ -std=c++20 main.cpp $(pkg-config --cflags --libs hwqor) -Wl,-rpath,PREFIX/lib
//
// with the linker's defaults (Debian's compilers link --as-needed), and
// with -Wall -Wextra -Wpedantic -Werror, so that an example a user copies
// builds without a warning. The build's sanitizer flags are added: its
// libraries need their runtime.
#pragma once

#include "ChildProcess.h"
#include "TempDir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#if !defined(HWQOR_BUILD_DIR) || !defined(HWQOR_CMAKE) || !defined(HWQOR_CXX) ||                  \
    !defined(HWQOR_PKG_CONFIG) || !defined(HWQOR_CONSUMER_FLAGS)
#error "the docs tests need HWQOR_BUILD_DIR, HWQOR_CMAKE, HWQOR_CXX, HWQOR_PKG_CONFIG and HWQOR_CONSUMER_FLAGS"
#endif

namespace DocPages {

inline std::vector<std::string> words(std::string const& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string w; in >> w;) v.push_back(w);
    return v;
}

// Runs argv to its end: its exit status and what it printed (both streams).
struct Ran {
    int status = -1;
    std::string output;
};
inline Ran run(std::vector<std::string> argv) {
    TestProcess::Child c(std::move(argv), TestProcess::Child::Stderr::withStdout);
    Ran r;
    r.output = c.rest(std::chrono::minutes(5));
    r.status = c.wait(std::chrono::seconds(10));
    return r;
}

class Package {
public:
    // Why the package cannot be built against here; empty when it can.
    static std::string missing() {
        struct stat st{};
        if (std::string(HWQOR_PKG_CONFIG).empty() || ::stat(HWQOR_PKG_CONFIG, &st) != 0)
            return "pkg-config is not installed (apt-get install pkg-config), so the examples "
                   "cannot be built as the README says";
        return {};
    }

    // Installs the build into dir/prefix; failed() says why it could not.
    explicit Package(TestFiles::TempDir const& dir) : prefix_(dir / "prefix") {
        Ran r = run({HWQOR_CMAKE, "--install", HWQOR_BUILD_DIR, "--prefix", prefix_});
        if (r.status != 0) {
            failure_ = "cmake --install failed:\n" + r.output;
            return;
        }
        ::setenv("PKG_CONFIG_PATH", (prefix_ + "/lib/pkgconfig").c_str(), 1);
        Ran pc = run({HWQOR_PKG_CONFIG, "--cflags", "--libs", "hwqor"});
        if (pc.status != 0) {
            failure_ = "pkg-config --cflags --libs hwqor failed:\n" + pc.output;
            return;
        }
        flags_ = words(pc.output);
    }

    std::string const& failed() const { return failure_; }
    std::string const& prefix() const { return prefix_; }

    // Compiles source (a program, or with link false an object file) to
    // output: empty on success, else the compiler's command and messages.
    std::string compile(std::string const& source, std::string const& output, bool link) const {
        std::string file = output + ".cpp";
        std::ofstream(file) << source;
        std::vector<std::string> argv = {HWQOR_CXX, "-std=c++20", "-Wall", "-Wextra", "-Wpedantic",
                                         "-Werror"};
        for (auto const& f : words(HWQOR_CONSUMER_FLAGS)) argv.push_back(f);
        if (!link) argv.push_back("-c");
        argv.insert(argv.end(), {file, "-o", output});
        argv.insert(argv.end(), flags_.begin(), flags_.end());
        if (link) argv.push_back("-Wl,-rpath," + prefix_ + "/lib");
        Ran r = run(argv);
        if (r.status == 0) return {};
        std::string command;
        for (auto const& a : argv) command += a + " ";
        return command + "\n" + r.output;
    }

private:
    std::string prefix_;
    std::string failure_;
    std::vector<std::string> flags_;
};

} // namespace DocPages
