#pragma once
// Releases received packets in sequence order. Time is passed in, so the owner (and tests) decide what
// "now" is. The rules:
//
// - Each gap is waited for at most `timeout` (set by the owner from the paths' round trips), counted from
//   the earliest arrival among the packets waiting beyond it; every gap whose time has come is skipped at
//   the next insert or poll, as many as have expired. So a lost packet costs at most one time-out (plus
//   the poll period) however many other packets are lost meanwhile. A waiting number that arrives again
//   replaces the packet but keeps its first arrival.
// - A poll that finds `max_buffered` or more packets waiting skips gaps, first gap first, until fewer wait.
// - More than `max_bytes` of waiting packets skips gaps the same way, at insert and at poll.
// - A packet `window` or more ahead of `next_seq` is not hoarded behind an old gap: the buffer slides
//   first (every gap below its number - window + 1 is skipped and next_seq moves up to that point), then
//   the packet waits like any other. So at most `window` numbers wait at once, whatever a relay sends.
// - A jump backwards by more than 1000 is the far end starting a new counter: the buffer starts over.
//   Smaller jumps back are late duplicates or packets already skipped, and are dropped.
//
// Skipping a gap releases the run of packets behind it; releases always come out in rising order.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/log_limit.hpp"

namespace tavik_multipath::reorder {

using Clock = std::chrono::steady_clock;
using Packet = std::vector<std::uint8_t>;
using Released = std::vector<std::pair<std::uint32_t, Packet>>;

class ReorderBuffer {
public:
    static constexpr std::uint32_t kResetThreshold = 1000;
    static constexpr std::size_t kMaxBuffered = 1024;
    // Beyond the time-out's worth of numbers at 10,000 packets/s (200 ms + a 50 ms poll), and four times
    // the item cap, so honest reordering never reaches it; it bounds the waiting count between polls.
    static constexpr std::uint32_t kWindow = 4096;
    // A full window of MTU-sized packets (4096 x ~1.6 kB) stays below it, so only outsize packets meet it.
    static constexpr std::size_t kMaxBytes = std::size_t{8} << 20;

    // The packets waiting behind a gap, smallest number first; read-only, so that the byte count and the
    // arrival order the buffer keeps beside them stay true.
    class Waiting {
    public:
        using Map = std::map<std::uint32_t, Packet>;
        bool empty() const { return packets_.empty(); }
        std::size_t size() const { return packets_.size(); }
        std::size_t bytes() const { return bytes_; }
        bool contains(std::uint32_t seq) const { return packets_.contains(seq); }
        Map::const_iterator begin() const { return packets_.begin(); }
        Map::const_iterator end() const { return packets_.end(); }

    private:
        friend class ReorderBuffer;
        Map packets_;
        std::size_t bytes_ = 0;
    };

    Released insert(std::uint32_t seq, Packet packet, Clock::time_point now = Clock::now());
    Released poll(Clock::time_point now = Clock::now());

    // When the wait for the first gap began (the earliest arrival among the waiting packets); none while
    // nothing waits.
    std::optional<Clock::time_point> gap_started() const;

    std::chrono::nanoseconds timeout = std::chrono::milliseconds(200);
    Waiting buffer;
    std::size_t max_buffered = kMaxBuffered;
    std::size_t max_bytes = kMaxBytes;
    std::uint32_t window = kWindow;  // at least 1
    // The number of the next packet to release. The owner may set it only while nothing waits.
    std::uint32_t next_seq = 0;

private:
    struct Arrival {
        std::uint32_t seq;
        Clock::time_point at;
    };
    enum class Caps { BytesOnly, All };

    void reset(std::uint32_t seq, Clock::time_point now);
    // Skips gaps while the first one has expired or a cap is exceeded, releasing the runs behind them.
    void settle(Released& out, Clock::time_point now, Caps caps);
    // Skips every gap below `floor` and moves next_seq up to it.
    void slide_to(std::uint32_t floor, Released& out);
    void skip_first_gap(Released& out);
    void skip_to(std::uint32_t seq);
    void release_run(Released& out);
    // Drops arrivals of packets already released from the front, so the front is the earliest waiting one.
    void trim_arrivals();

    // First arrivals of the waiting numbers, oldest first. Entries of released packets are removed lazily
    // (a released number is below next_seq, which only grows while anything waits; the list is emptied
    // whenever the buffer is), and compacted when they outnumber the live ones.
    std::deque<Arrival> arrivals_;
    // Made on the first reset: a relay that lies about numbers can cause one per packet.
    std::unique_ptr<tavik_base::log::LogLimit> reset_log_;
};

}  // namespace tavik_multipath::reorder
