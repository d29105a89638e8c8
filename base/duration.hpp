#pragma once
// The debug form of a duration, as messages and log fields show it: "30s", "1.5s", "250ms", "100µs", "0ns".

#include <chrono>
#include <string>

namespace tavik_base {

std::string duration_debug(std::chrono::nanoseconds d);

// Whole milliseconds, rounded down: the value of every `*_ms` log field.
inline long long whole_ms(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace tavik_base
