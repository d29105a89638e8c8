#pragma once
// Liveness by progress: a connection whose data waits is dead when nothing moves for a limit, not when one
// write takes long. On a slow link a write of a batch may take many seconds while the peer takes and
// acknowledges data the whole time; only a peer that takes nothing (its window closed) or a link that
// carries nothing (a black hole) stops the count.
//
// Shared by the client's path I/O (run_duplex) and the far end's path writer. Light: std only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tavik_transport {

// A reading of a connection's progress: `count` grows whenever the connection gets rid of data (the socket
// takes bytes, the peer acknowledges them); `waiting` says whether data still waits beneath the writer (in
// the socket: sent and not acknowledged, or not sent yet).
struct Progress {
    std::uint64_t count = 0;
    bool waiting = false;
    // Bytes per second the peer has lately been taking (the kernel's delivery rate); 0 where unknown.
    std::uint64_t rate = 0;
    // What the connection lets wait unsent beneath its sends, and so what one batch may hold
    // (send_budget.hpp); 0 where the connection keeps no such budget. Filled in by the connection, never by
    // tcp_progress.
    std::size_t budget = 0;
};

// The kernel's view of a TCP socket (TCP_INFO): the data the peer has acknowledged, cumulatively or
// selectively (tcpi_bytes_acked plus tcpi_delivered, so a link that loses a segment still shows progress
// while the segments after it arrive), whether any is unacknowledged or unsent, and the delivery rate.
// Only acknowledgements count: bytes the socket merely took may sit in its buffer for ever (a black hole
// under a trickle of writes). None where the kernel does not tell: another system, a descriptor that is no TCP socket. One
// getsockopt: read it on the socket's own strand, never per message.
std::optional<Progress> tcp_progress(int fd);

// Decides, from readings taken while data waits, when nothing has moved for `limit`. A reading whose count
// differs from the last one is progress at the time of the reading (the movement happened between the two;
// taking the later time never declares a link dead early). Taken once per tick(), a stall is found between
// `limit` and `limit + tick()` after the last movement. A count that never changes (a connection with no
// way to tell) makes the limit count from the start of the wait. Not thread-safe; time is passed in.
class ProgressWatch {
  public:
    using Clock = std::chrono::steady_clock;

    explicit ProgressWatch(Clock::duration limit) : limit_(limit) {}

    // How often to take readings while data waits: a twentieth of the limit (at least 1 ms).
    Clock::duration tick() const;
    // Data waits from `now` on (a write begins), unless it waited already: a steady trickle of writes that
    // go nowhere does not restart the limit.
    void waiting_from(Clock::time_point now);
    // Whether data waits (since waiting_from, until a reading that says nothing does): readings are due.
    bool waiting() const { return waiting_; }
    // A reading taken at `now`; `waiting`: whether data still waits (a write in flight, or data beneath it).
    // True when data has waited with no progress for the limit.
    bool stalled(Clock::time_point now, std::uint64_t count, bool waiting);

  private:
    Clock::duration limit_;
    bool waiting_ = false;
    Clock::time_point waiting_since_{};
    Clock::time_point last_moved_{};
    std::uint64_t last_count_ = 0;
};

}  // namespace tavik_transport
