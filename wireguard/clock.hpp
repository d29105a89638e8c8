#pragma once
// Where the engine reads time. Timers use a monotonic instant; only handshake timestamps use the wall clock.
// Tests hand the tunnel a clock they move by hand.

#include <chrono>
#include <memory>

namespace tavik_wireguard {

// Monotonic time since an arbitrary origin.
using Instant = std::chrono::nanoseconds;

class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

class SystemClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now().time_since_epoch(); }
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
};

// A clock that moves only when told; monotonic and wall time advance together.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Instant start = std::chrono::hours(1),
                         std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point(
                             std::chrono::seconds(1'700'000'000)))
        : now_(start), wall_(wall) {}
    Instant now() const override { return now_; }
    std::chrono::system_clock::time_point wall_now() const override { return wall_; }
    void advance(std::chrono::nanoseconds d) {
        now_ += d;
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }

private:
    Instant now_;
    std::chrono::system_clock::time_point wall_;
};

}  // namespace tavik_wireguard
