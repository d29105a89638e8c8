#pragma once
// Liveness by progress: a connection whose data waits is dead when nothing moves for a limit, not when one
// write takes long. On a slow link a write of a batch may take many seconds while the peer takes and
// acknowledges data the whole time; only a peer that takes nothing (its window closed) or a link that
// carries nothing (a black hole) stops the count.
//
// Shared by the client's path I/O (run_duplex) and the far end's path writer. Light: std only.

#include <chrono>
#include <cstdint>

namespace tavik_transport {

// The progress of a TCP socket as the kernel sees it: a count that grows when the peer acknowledges data,
// cumulatively or selectively (tcpi_bytes_acked plus tcpi_delivered of TCP_INFO), so a link that loses a
// segment still shows progress while the segments after it arrive. 0 where the kernel does not tell
// (another system, a closed descriptor). One getsockopt: read it on the socket's own strand, never per
// message.
std::uint64_t tcp_progress(int fd);

// Decides, from readings of a progress count taken while data waits, when nothing has moved for `limit`.
// A reading that differs from the last one is progress at the time of the reading (the movement happened
// between the two readings; taking the later time never declares a link dead early). Taken once per
// tick(), a stall is found between `limit` and `limit + tick()` after the last movement. A count that
// never changes (a connection with no way to tell) makes the limit count from the start of the wait.
// Not thread-safe; time is passed in.
class ProgressWatch {
  public:
    using Clock = std::chrono::steady_clock;

    explicit ProgressWatch(Clock::duration limit) : limit_(limit) {}

    // How often to take readings while data waits: an eighth of the limit (at least 1 ms).
    Clock::duration tick() const;
    // Data starts waiting at `now` (a write or send begins).
    void waiting_from(Clock::time_point now) { waiting_since_ = now; }
    // A reading taken at `now` while data waits; true when nothing has moved for the limit since the wait
    // began.
    bool stalled(Clock::time_point now, std::uint64_t reading);

  private:
    Clock::duration limit_;
    Clock::time_point waiting_since_{};
    Clock::time_point last_moved_{};
    std::uint64_t last_reading_ = 0;
};

}  // namespace tavik_transport
