#pragma once
// Downlink as the reorder buffer sees it under load, for its tests and its benchmark: a steady stream
// spread 3:1 over a fast and a slow path (so packets arrive out of order), some of it lost at random,
// with the owner polling at a fixed period. Deterministic for a given seed.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "multipath/reorder.hpp"

namespace tavik_multipath::reorder::testing {

struct TraceShape {
    std::uint32_t packets_per_second = 10'000;
    std::chrono::milliseconds length{10'000};
    double loss = 0.01;
    std::chrono::microseconds fast_delay{20'000};
    std::chrono::microseconds slow_delay{50'000};
    std::chrono::microseconds jitter{2'000};  // uniform in [0, jitter) on top of the path's delay
    std::uint64_t seed = 1;
};

struct Arrival {
    std::uint32_t seq;
    Clock::duration at;  // since the start of the trace
};

// Every packet that is not lost, in order of arrival (ties in sending order). The first packet is 0, as a
// new session's counter starts.
inline std::vector<Arrival> two_path_arrivals(const TraceShape& shape) {
    std::mt19937_64 rng(shape.seed);
    std::bernoulli_distribution lost(shape.loss);
    std::uniform_int_distribution<std::int64_t> jitter(0,
                                                       std::max<std::int64_t>(shape.jitter.count() - 1, 0));
    const auto total = static_cast<std::uint64_t>(shape.packets_per_second) *
                       static_cast<std::uint64_t>(shape.length.count()) / 1000;
    const auto gap = std::chrono::nanoseconds(std::chrono::seconds(1)) / shape.packets_per_second;
    std::vector<Arrival> out;
    out.reserve(total);
    for (std::uint64_t i = 0; i < total; ++i) {
        const bool slow = i % 4 == 3;  // 3 of every 4 packets take the fast path
        const bool drop = lost(rng);
        const auto delay =
            (slow ? shape.slow_delay : shape.fast_delay) + std::chrono::microseconds(jitter(rng));
        if (drop) continue;
        out.push_back({static_cast<std::uint32_t>(i), gap * static_cast<std::int64_t>(i) + delay});
    }
    std::stable_sort(out.begin(), out.end(), [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
    return out;
}

// Feeds the arrivals to `buffer` from `start`, polling every `poll_period` (a poll due at the same instant
// as an arrival comes first), and goes on polling for `drain` after the last arrival. `released(seq,
// packet, now)` sees every release; `after(buffer)` runs after every insert and poll. `make_packet(seq)`
// gives the bytes of each packet.
template <class MakePacket, class OnRelease, class After>
void replay(ReorderBuffer& buffer, const std::vector<Arrival>& arrivals, Clock::time_point start,
            Clock::duration poll_period, Clock::duration drain, MakePacket&& make_packet,
            OnRelease&& released, After&& after) {
    auto deliver = [&](Released out, Clock::time_point now) {
        for (auto& [seq, packet] : out) released(seq, packet, now);
    };
    Clock::duration next_poll = poll_period;
    auto poll_until = [&](Clock::duration until) {
        for (; next_poll <= until; next_poll += poll_period) {
            deliver(buffer.poll(start + next_poll), start + next_poll);
            after(buffer);
        }
    };
    for (const auto& a : arrivals) {
        poll_until(a.at);
        deliver(buffer.insert(a.seq, make_packet(a.seq), start + a.at), start + a.at);
        after(buffer);
    }
    poll_until((arrivals.empty() ? Clock::duration{} : arrivals.back().at) + drain);
}

}  // namespace tavik_multipath::reorder::testing
