// A directory of the test's own, made by mkdtemp (so only the user can
// enter it) and removed with everything in it when the object goes,
// whatever the test's outcome.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <system_error>

namespace TestFiles {

class TempDir {
public:
    // pattern: the directory's path, ending in XXXXXX.
    explicit TempDir(std::string pattern) {
        if (!::mkdtemp(pattern.data())) {
            throw std::runtime_error("mkdtemp " + pattern + " failed: " + std::strerror(errno));
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    std::string const& path() const { return path_; }
    std::string operator/(std::string const& rel) const { return path_ + "/" + rel; }
    // Writes a file below the directory; answers its path.
    std::string write(std::string const& rel, std::string const& text) const {
        std::string p = *this / rel;
        std::FILE* f = std::fopen(p.c_str(), "wb");
        if (!f) throw std::runtime_error("cannot write " + p);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        return p;
    }

private:
    std::string path_;
};

} // namespace TestFiles
