#pragma once
// What the benchmarks report about the machine beside their figures: CPU time and how busy it was.

#include <time.h>

#include <cstdlib>

namespace tavik_bench {

// CPU seconds of `clock` (CLOCK_THREAD_CPUTIME_ID, CLOCK_PROCESS_CPUTIME_ID, ...).
inline double cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The one-minute load average of the machine (0 if unknown): the figures mean little on a busy machine.
inline double load_average() {
    double avg[1] = {0};
    return getloadavg(avg, 1) == 1 ? avg[0] : 0;
}

}  // namespace tavik_bench
