#pragma once
// Releases received packets in sequence order. A gap is waited for at most `timeout` (set by the owner
// from the paths' round trips), or until `max_buffered` packets wait at a poll; then it is skipped. A
// jump backwards by more than 1000 is the far end starting a new counter: the buffer starts over.
//
// Time is passed in, so the owner (and tests) decide what "now" is.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace tavik_multipath::reorder {

using Clock = std::chrono::steady_clock;
using Packet = std::vector<std::uint8_t>;
using Released = std::vector<std::pair<std::uint32_t, Packet>>;

class ReorderBuffer {
public:
    static constexpr std::uint32_t kResetThreshold = 1000;

    Released insert(std::uint32_t seq, Packet packet, Clock::time_point now = Clock::now());
    Released poll(Clock::time_point now = Clock::now());

    // Moves every packet from next_seq onwards without a gap into `out`.
    void try_deliver(Released& out, Clock::time_point now);
    // Jumps next_seq over a gap to the smallest waiting number.
    void skip_missing();

    std::chrono::nanoseconds timeout = std::chrono::milliseconds(200);
    std::optional<Clock::time_point> gap_started;
    std::map<std::uint32_t, Packet> buffer;
    std::size_t max_buffered = 1024;
    std::uint32_t next_seq = 0;

private:
    bool timed_out(Clock::time_point now) const { return gap_started && now - *gap_started >= timeout; }
};

}  // namespace tavik_multipath::reorder
