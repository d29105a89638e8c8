#pragma once
// How long a frame may wait on its way out, and how little waits beneath a path's queue.
//
// A datagram tunnel must not queue in time what it cannot send: WireGuard retries a handshake after 5 s
// and refuses the answer to any initiation but its latest, so a queue that holds more than a few seconds
// keeps it from ever rekeying behind a bulk upload, and interactive traffic waits behind the upload too. A
// path's writer therefore drops from the head of its queue every frame that has waited longer than
// kMaxQueueDelay when its turn comes (the newest go out), and keeps little beneath the queue, so that a
// frame's age when it is taken is nearly its age when it leaves: the socket takes new bytes only while
// fewer than a budget wait unsent in it (TCP_NOTSENT_LOWAT; written as records of their own, so the kernel
// does not add them to an unsent segment beyond it), and a batch holds no more than that budget either.
// The budget is about kBeneathSpan of what the link has been carrying (the kernel's delivery rate), within
// bounds: a slow link holds a fraction of a second beneath its queue, a fast one enough to stay busy.
//
// Shared by the client's path I/O (run_duplex) and the far end's path writer. Light: std only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tavik_transport {

// 1 s: a handshake crosses a path whose queues are full both ways in about twice this plus the links' own
// queues, well within WireGuard's 5 s retry; and a second of queue keeps a slow link busy while a TCP
// flow inside the tunnel backs off.
inline constexpr std::chrono::milliseconds kMaxQueueDelay{1000};

inline constexpr std::chrono::milliseconds kBeneathSpan{50};
inline constexpr std::size_t kMinBeneath = 4 * 1024;        // a few frames, whatever the rate
inline constexpr std::size_t kMaxBeneath = 1024 * 1024;     // enough to keep 1 Gbit/s busy between wake-ups
inline constexpr std::size_t kFirstBeneath = 16 * 1024;     // until the link's rate is known

// The budget of one connection, moved by readings of its delivery rate. It falls at once with the rate
// and grows at most twofold per reading: a connection's first rate samples can be far off (a burst into
// an empty queue), and one of them must not let a megabyte into the socket of a slow link. A rate counts
// only when the peer has acknowledged something since the last reading: the kernel keeps its last sample
// while nothing is delivered (a peer that stopped reading, a black hole), and a link that takes nothing
// must not have its budget grow.
class BeneathBudget {
  public:
    std::size_t bytes() const { return bytes_; }
    // A reading: the rate in bytes per second (0: unknown) and the connection's progress count. True when
    // bytes() changed.
    bool update(std::uint64_t rate, std::uint64_t count);

  private:
    std::size_t bytes_ = kFirstBeneath;
    std::optional<std::uint64_t> last_count_;
};

// Lets the socket take new bytes only while fewer than `bytes` wait unsent in it (TCP_NOTSENT_LOWAT). False
// where that cannot be set (another system, a descriptor that is no TCP socket).
bool set_unsent_limit(int fd, std::size_t bytes);

}  // namespace tavik_transport
