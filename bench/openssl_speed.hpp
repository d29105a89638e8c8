#pragma once
// The yardstick several benchmarks compare with: `openssl speed -evp <cipher> -bytes <size>`, run once, and a
// console reporter that keeps each benchmark's bytes per second for the comparison printed after the run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// Prints as the console reporter does and keeps bytes_per_second by name ("BM_E2eEncrypt/1400", or the bare
// function name for a benchmark without arguments). With --benchmark_repetitions the mean stands for it.
class CapturingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> bytes_per_second;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            const bool counts = r.run_type == Run::RT_Iteration ? !r.repetitions || r.repetitions == 1
                                                                : r.aggregate_name == "mean";
            if (it == r.counters.end() || !counts) continue;
            std::string name = r.run_name.function_name;
            if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
            bytes_per_second[name] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Runs the benchmarks the command line selects through `reporter`. False when `--no-openssl-speed` was given
// (taken out before Google Benchmark sees the arguments): the caller then skips its comparison.
inline bool run_benchmarks(int argc, char** argv, CapturingReporter& reporter) {
    bool compare = true;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::string(argv[i]) == "--no-openssl-speed") {
            compare = false;
        } else {
            args.push_back(argv[i]);
        }
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return compare;
}

}  // namespace tavik_bench
