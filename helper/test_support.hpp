/*
 * Gives tests a scratch directory that lives as long as its object, and a reader that drains a
 * descriptor into a string.
 */
#pragma once

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavik_helper::testing_support {

// A private temporary directory, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        // mkdtemp overwrites the X's in place, so it needs a writable string; if it fails, path_
        // stays empty.
        std::string pattern = (std::filesystem::temp_directory_path() / "tavik-helper-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        // With an error_code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    // A copy's destructor would remove the directory while the other object still used it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Names come in no particular order, so sort before comparing several.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(path_))
            out.push_back(e.path().filename().string());
        return out;
    }

  private:
    std::string path_;
};

// Reads a socket's end until end of stream; errno of a failed read in `error`.
inline std::string readToEnd(int fd, int& error) {
    std::string out;
    char buffer[4096];
    error = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // Bytes read before the failure are still returned, so check `error` too.
        if (n < 0) error = errno;
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace tavik_helper::testing_support
