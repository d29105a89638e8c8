/*
 * Scores the monitor's active paths by loss and round trip and scales the scores into weights; the
 * unrestricted pick runs the header's template with a predicate that accepts every id.
 */
#include "multipath/scheduler.hpp"

#include <algorithm>
#include <chrono>

namespace tavik_multipath::scheduler {

void PathScheduler::update_weights(const path_monitor::PathMonitor& monitor) {
    // Credits match weights by position only, so after a change of paths with the same count, old
    // credits would pass to the wrong path.
    credits_.clear();
    const auto ids = monitor.active_paths();
    std::vector<std::pair<std::uint8_t, double>> fresh;
    fresh.reserve(ids.size());
    double total = 0;
    for (std::uint8_t id : ids) {
        double loss = 0;
        long long rtt_ms = 1000;
        if (const auto* q = monitor.get(id)) {
            loss = q->loss();
            rtt_ms = std::chrono::duration_cast<std::chrono::milliseconds>(q->avg_rtt()).count();
        }
        // Without loss, 10 ms and 30 ms score 0.1 and 0.0333, giving 0.75 and 0.25.
        const double score = std::max(1.0 - loss, 0.01) * (1.0 / static_cast<double>(std::max(rtt_ms, 1LL)));
        fresh.emplace_back(id, score);
        total += score;
    }
    for (auto& [id, w] : fresh) w = total > 0 ? w / total : 1.0 / static_cast<double>(fresh.size());
    weights_ = std::move(fresh);
}

std::optional<std::uint8_t> PathScheduler::select_path() {
    return select_path([](std::uint8_t) { return true; });
}

}  // namespace tavik_multipath::scheduler
