#pragma once
// Per-path quality records: round-trip samples, packet and failure counters, and whether the path takes
// part in scheduling. The monitor also derives the reorder buffer's time-out from the paths' round trips.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tavik_multipath::path_monitor {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

class PathQuality {
public:
    static constexpr std::size_t kMaxSamples = 50;
    static constexpr std::uint32_t kFailuresToDeactivate = 3;

    PathQuality(std::uint8_t id, Clock::time_point now) : added_at(now), path_id(id) {}

    void record_success(nanoseconds rtt, std::uint64_t byte_count);
    void record_failure();
    void mark_inactive() { active = false; }
    void mark_active() {
        consecutive_failures = 0;
        active = true;
    }
    // A packet of the path that went through: failures before it were not in a row with those after it.
    // Unlike record_success it adds no round-trip sample and no packet count.
    void end_failure_run() { consecutive_failures = 0; }

    // Mean of the held samples in whole nanoseconds; 1 s when there is none.
    nanoseconds avg_rtt() const;
    // failures / packets; 0 before the first packet.
    double loss() const { return packets == 0 ? 0.0 : static_cast<double>(failures) / static_cast<double>(packets); }
    std::size_t sample_count() const { return sample_count_; }

    Clock::time_point added_at;
    std::uint64_t packets = 0;
    std::uint64_t failures = 0;
    std::uint64_t bytes = 0;
    std::uint32_t consecutive_failures = 0;
    bool active = true;
    std::uint8_t path_id;

private:
    // The last 50 samples in a ring, with their running sum, so the average costs nothing to read.
    std::array<nanoseconds, kMaxSamples> samples_{};
    std::size_t sample_count_ = 0;
    std::size_t next_slot_ = 0;
    nanoseconds sample_sum_{0};
};

class PathMonitor {
public:
    // Inserts a fresh, active record for `id`, replacing any record it had.
    void add_path(std::uint8_t id, Clock::time_point now = Clock::now());
    const PathQuality* get(std::uint8_t id) const;
    PathQuality* get_mut(std::uint8_t id);
    std::vector<std::uint8_t> active_paths() const;
    // max + 2 * (max - min) + 50 ms over the active paths' averages; 200 ms without an active path.
    nanoseconds reorder_timeout() const;

    std::unordered_map<std::uint8_t, PathQuality> paths;
};

}  // namespace tavik_multipath::path_monitor
