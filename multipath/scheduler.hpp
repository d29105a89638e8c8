#pragma once
// Picks a path per outgoing packet: weights from the paths' loss and round trip, then smooth weighted
// round-robin with a fresh random factor per path per pick, so shares follow the weights while the
// paths interleave instead of running in blocks.
//
// A pick may be limited to some of the paths (the owner passes over a path whose writer is full). Only the
// paths that take part accrue credit in that pick, and the winner pays back what they were given in all (the
// sum of their weights): a path passed over neither banks credit that it would spend in a burst once it
// drains, nor comes back to find the others deep in debt to it. With every path taking part this is the
// plain round-robin (the winner pays 1).

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/random.hpp"
#include "multipath/path_monitor.hpp"

namespace tavik_multipath::scheduler {

class PathScheduler {
public:
    void update_weights(const path_monitor::PathMonitor& monitor);
    // Every weighted path may take the packet.
    std::optional<std::uint8_t> select_path();
    // Only the paths whose id `eligible(id)` accepts may take it; none when no weighted path is eligible
    // (no credit changes then).
    template <class Eligible>
    std::optional<std::uint8_t> select_path(Eligible&& eligible);

    // (path id, weight) of the active paths, summing to 1.
    const std::vector<std::pair<std::uint8_t, double>>& weights() const { return weights_; }
    // The running credit of each weighted path, in the order of weights(); empty after update_weights.
    const std::vector<double>& credits() const { return credits_; }

private:
    // Small flat lists: a session has a handful of paths and select_path runs for every packet.
    std::vector<std::pair<std::uint8_t, double>> weights_;
    std::vector<double> credits_;
};

template <class Eligible>
std::optional<std::uint8_t> PathScheduler::select_path(Eligible&& eligible) {
    if (weights_.empty()) return std::nullopt;
    if (credits_.size() != weights_.size()) credits_.assign(weights_.size(), 0.0);
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t winner = kNone;
    double given = 0;
    bool everyone = true;
    for (std::size_t i = 0; i < weights_.size(); ++i) {
        if (!eligible(weights_[i].first)) {
            everyone = false;
            continue;
        }
        const double u = 0.9 + 0.2 * tavik_base::random::next_unit();  // uniform in [0.9, 1.1)
        credits_[i] += weights_[i].second * u;
        given += weights_[i].second;
        if (winner == kNone || credits_[i] >= credits_[winner]) winner = i;  // on a tie the later one wins
    }
    if (winner == kNone) return std::nullopt;
    credits_[winner] -= everyone ? 1.0 : given;
    return weights_[winner].first;
}

}  // namespace tavik_multipath::scheduler
