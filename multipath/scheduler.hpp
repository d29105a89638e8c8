#pragma once
// Picks a path per outgoing packet: weights from the paths' loss and round trip, then smooth weighted
// round-robin with a fresh random factor per path per pick, so shares follow the weights while the
// paths interleave instead of running in blocks.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "multipath/path_monitor.hpp"

namespace tavik_multipath::scheduler {

class PathScheduler {
public:
    void update_weights(const path_monitor::PathMonitor& monitor);
    std::optional<std::uint8_t> select_path();

    // (path id, weight) of the active paths, summing to 1.
    const std::vector<std::pair<std::uint8_t, double>>& weights() const { return weights_; }
    // The running credit of each weighted path, in the order of weights(); empty after update_weights.
    const std::vector<double>& credits() const { return credits_; }

private:
    // Small flat lists: a session has a handful of paths and select_path runs for every packet.
    std::vector<std::pair<std::uint8_t, double>> weights_;
    std::vector<double> credits_;
};

}  // namespace tavik_multipath::scheduler
