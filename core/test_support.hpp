/*
 * Gives tests hex conversion, the source directory, and a way to compare results with a Python
 * script. Hex helpers report bad input as a test failure and still return a value, so the calling
 * test runs on. The script helpers go through a shell command and hand back its output as lines.
 */
#pragma once
// Helpers shared by the core tests only.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/encoding.hpp"

namespace tavik_core::testing {

inline std::vector<std::uint8_t> unhex(std::string_view text) {
    auto v = tavik_base::hex_decode(text);
    EXPECT_TRUE(v.has_value()) << "bad hex in test: " << text;
    return v.value_or(std::vector<std::uint8_t>{});
}

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view text) {
    std::array<std::uint8_t, N> out{};
    auto v = unhex(text);
    EXPECT_EQ(v.size(), N);
    // The smaller length bounds the copy: short input leaves the rest of the array zero, long
    // input is cut at N, and both have already failed the size check.
    std::copy_n(v.begin(), std::min(N, v.size()), out.begin());
    return out;
}

inline std::string hex(std::span<const std::uint8_t> bytes) { return tavik_base::hex_encode(bytes); }

inline std::string source_dir() {
    const char* dir = std::getenv("TAVIK_SOURCE_DIR");
    return dir != nullptr ? dir : ".";
}

// Runs a shell command; its standard output, or nothing when it exits unsuccessfully.
inline std::optional<std::string> run_command(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    // pclose gives the exit status, so output already read is dropped if the command failed.
    if (::pclose(pipe) != 0) return std::nullopt;
    return out;
}

// Debian's Python with python3-cryptography: the independent implementation the crypto tests compare with.
inline bool python_cryptography_available() {
    // The static keeps the first answer, so Python is started once per process for this probe.
    static const bool ok = run_command("/usr/bin/python3 -c 'import cryptography' 2>/dev/null").has_value();
    return ok;
}

// Output lines of the cross-check script run with `args`.
inline std::vector<std::string> crosscheck(const std::string& args) {
    auto out = run_command("/usr/bin/python3 " + source_dir() + "/core/testdata/crosscheck.py " + args);
    EXPECT_TRUE(out.has_value()) << "crosscheck.py " << args << " failed";
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The conditional yields a temporary string, which binding to a const reference keeps alive
    // until the function returns.
    const std::string& s = out ? *out : std::string();
    // "a\n\nb\n" gives "a", "" and "b": blank lines stay, and a final newline adds no extra entry.
    while (start < s.size()) {
        auto end = s.find('\n', start);
        if (end == std::string::npos) end = s.size();
        lines.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace tavik_core::testing
