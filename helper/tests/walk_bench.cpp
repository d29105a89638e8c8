// What one walk of every account costs: the client group judged by the account files and the whole of
// the system's name service, as the watcher does it. A benchmark, not a test: bench_watch.py runs it in a
// private mount namespace with extra accounts.
//
// Usage: helper_walk_bench GROUP [WALKS]   (prints the median and largest wall and CPU time of a walk)

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "helper/client_group.hpp"

namespace {

double seconds(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s GROUP [WALKS]\n", argv[0]);
        return 2;
    }
    const int walks = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    tavik_helper::ClientGroup group(argv[1]);
    std::string verdict;
    std::vector<double> wall, cpu;
    for (int i = 0; i < walks; ++i) {
        const double wall0 = seconds(CLOCK_MONOTONIC), cpu0 = seconds(CLOCK_THREAD_CPUTIME_ID);
        verdict = group.refusal();
        wall.push_back(seconds(CLOCK_MONOTONIC) - wall0);
        cpu.push_back(seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0);
    }
    std::printf("walk wall median %.1f ms max %.1f ms, cpu median %.1f ms (%d walks); verdict: %s\n",
                median(wall) * 1e3, *std::max_element(wall.begin(), wall.end()) * 1e3, median(cpu) * 1e3,
                walks, verdict.empty() ? "fit" : verdict.c_str());
    return 0;
}
