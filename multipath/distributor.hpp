#pragma once
// Couples the path scheduler with the session's sequence counter: every packet that finds a path gets the
// next sequence number; a packet without a path is dropped and uses none.

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "multipath/scheduler.hpp"

namespace tavik_multipath::distributor {

struct Distributed {
    std::vector<std::uint8_t> packet;
    std::uint32_t seq;
    std::uint8_t path_id;
};

class Distributor {
public:
    void update_weights(const path_monitor::PathMonitor& monitor) { scheduler.update_weights(monitor); }
    std::optional<Distributed> distribute(std::vector<std::uint8_t> packet);
    // Only among the paths that `eligible(id)` accepts (see PathScheduler::select_path).
    template <class Eligible>
    std::optional<Distributed> distribute(std::vector<std::uint8_t> packet, Eligible&& eligible) {
        return number(std::move(packet), scheduler.select_path(eligible));
    }

    scheduler::PathScheduler scheduler;
    std::atomic<std::uint32_t> seq_counter{0};  // wraps from 4294967295 to 0

private:
    std::optional<Distributed> number(std::vector<std::uint8_t> packet, std::optional<std::uint8_t> path);
};

}  // namespace tavik_multipath::distributor
