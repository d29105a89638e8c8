/*
 * Keeps round-trip averages and failure counts per path, and turns the active paths' averages into
 * one reorder time-out. A run of failures takes a path out of use and a later success does not
 * bring it back; that takes mark_active or a new record from add_path.
 */
#include "multipath/path_monitor.hpp"

#include <algorithm>

namespace tavik_multipath::path_monitor {

using namespace std::chrono_literals;

void PathQuality::record_success(nanoseconds rtt, std::uint64_t byte_count) {
    ++packets;
    consecutive_failures = 0;
    bytes += byte_count;
    if (sample_count_ == kMaxSamples) {
        // Once the ring is full, next_slot_ is the oldest sample, so its value must leave the sum
        // before it is overwritten below.
        sample_sum_ -= samples_[next_slot_];
    } else {
        ++sample_count_;
    }
    samples_[next_slot_] = rtt;
    sample_sum_ += rtt;
    next_slot_ = (next_slot_ + 1) % kMaxSamples;
}

void PathQuality::record_failure() {
    ++packets;
    ++failures;
    ++consecutive_failures;
    if (consecutive_failures >= kFailuresToDeactivate) active = false;
}

nanoseconds PathQuality::avg_rtt() const {
    // An active path without samples therefore counts as slow and lengthens the reorder time-out.
    if (sample_count_ == 0) return 1s;
    return sample_sum_ / static_cast<std::int64_t>(sample_count_);
}

void PathMonitor::add_path(std::uint8_t id, Clock::time_point now) {
    paths.insert_or_assign(id, PathQuality(id, now));
}

const PathQuality* PathMonitor::get(std::uint8_t id) const {
    auto it = paths.find(id);
    return it == paths.end() ? nullptr : &it->second;
}

PathQuality* PathMonitor::get_mut(std::uint8_t id) {
    auto it = paths.find(id);
    return it == paths.end() ? nullptr : &it->second;
}

std::vector<std::uint8_t> PathMonitor::active_paths() const {
    std::vector<std::uint8_t> ids;
    for (const auto& [id, q] : paths) {
        if (q.active) ids.push_back(q.path_id);
    }
    return ids;
}

nanoseconds PathMonitor::reorder_timeout() const {
    std::optional<nanoseconds> lo, hi;
    for (const auto& [id, q] : paths) {
        if (!q.active) continue;
        nanoseconds a = q.avg_rtt();
        lo = lo ? std::min(*lo, a) : a;
        hi = hi ? std::max(*hi, a) : a;
    }
    if (!hi) return 200ms;
    // Averages of 30 ms and 50 ms give 50 + 2 * 20 + 50 = 140 ms.
    return *hi + 2 * (*hi - *lo) + 50ms;
}

}  // namespace tavik_multipath::path_monitor
