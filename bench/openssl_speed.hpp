#pragma once
// The yardstick several benchmarks compare with: `openssl speed -evp <cipher> -bytes <size>`, run once.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace tavik_bench {

// Bytes per second that `openssl speed` reports for `evp_cipher` at `bytes`-byte blocks (it prints
// thousands of bytes per second on the line that starts with the cipher's display name), or none when
// openssl cannot be run or prints no such line.
inline std::optional<double> openssl_speed(const std::string& evp_cipher, const std::string& display_name,
                                           int bytes = 1400, int seconds = 3) {
    const std::string cmd = "openssl speed -evp " + evp_cipher + " -bytes " + std::to_string(bytes) + " -seconds " +
                            std::to_string(seconds) + " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    if (!pipe) return std::nullopt;
    const std::string format = display_name + " %lfk";
    char line[512];
    std::optional<double> result;
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        double k = 0;
        if (std::sscanf(line, format.c_str(), &k) == 1) result = k * 1000.0;
    }
    return result;
}

}  // namespace tavik_bench
