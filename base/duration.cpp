#include "base/duration.hpp"

#include <fmt/format.h>

namespace tavik_base {
namespace {

// integer part, then the fractional digits with trailing zeros dropped (no dot when nothing is left).
std::string decimal(unsigned long long whole, unsigned long long frac, unsigned long long divisor, const char* unit) {
    std::string out = fmt::format("{}", whole);
    if (frac != 0) {
        out += '.';
        while (frac != 0 && divisor != 0) {
            out += static_cast<char>('0' + frac / divisor);
            frac %= divisor;
            divisor /= 10;
        }
    }
    return out + unit;
}

}  // namespace

std::string duration_debug(std::chrono::nanoseconds d) {
    // Negative durations do not occur in the client; show them as zero rather than as garbage.
    unsigned long long ns = d.count() < 0 ? 0 : static_cast<unsigned long long>(d.count());
    unsigned long long secs = ns / 1'000'000'000ULL;
    unsigned long long sub = ns % 1'000'000'000ULL;
    if (secs > 0) return decimal(secs, sub, 100'000'000ULL, "s");
    if (sub >= 1'000'000ULL) return decimal(sub / 1'000'000ULL, sub % 1'000'000ULL, 100'000ULL, "ms");
    if (sub >= 1'000ULL) return decimal(sub / 1'000ULL, sub % 1'000ULL, 100ULL, "\xc2\xb5s");
    return decimal(sub, 0, 1, "ns");
}

}  // namespace tavik_base
