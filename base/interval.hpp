#pragma once
// A periodic timer. The first tick is immediate; later ticks fall at start + k * period. When the owner
// falls behind, the missed ticks are delivered one after another, at once, until it has caught up.
// It is also a select source (see select.hpp).
//
// The timer is armed once per deadline, not once per wait: a loop that parks on it (through select) once
// per packet re-registers only its waker while the deadline stays where it is, and the armed wait simply
// stays in the timer queue between parks.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/channel.hpp"
#include "base/waker.hpp"

namespace tavik_base {

class Interval {
public:
    using clock = std::chrono::steady_clock;
    struct Tick {
        clock::time_point scheduled;  // the time this tick was due
    };
    using item_type = Tick;

    Interval(const asio::any_io_executor& ex, clock::duration period)
        : timer_(ex), period_(period), next_(clock::now()) {}

    asio::awaitable<Tick> tick() {
        for (;;) {
            if (auto t = poll_ready()) co_return *t;
            waker_->clear();
            if (!park(waker_)) continue;
            auto [ec] = co_await waker_->async_wait(asio::as_tuple(asio::use_awaitable));
            unpark();
            co_await detail::throw_if_cancelled(ec);
        }
    }

    // Restarts the schedule so that the next tick is one period from now.
    void reset() { next_ = clock::now() + period_; }

    clock::duration period() const { return period_; }

    // How many times the timer has been armed (a new deadline); for tests and benchmarks.
    std::uint64_t times_armed() const { return times_armed_; }

    // --- select source interface ---
    std::optional<Tick> poll_ready() {
        if (clock::now() < next_) return std::nullopt;
        Tick t{next_};
        next_ += period_;
        return t;
    }
    bool park(const std::shared_ptr<Waker>& w) {
        if (clock::now() >= next_) return false;
        bool arm = false;
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->waiter = w;
            if (shared_->armed_for != next_) {
                shared_->armed_for = next_;
                generation = ++shared_->generation;
                arm = true;
            }
        }
        if (arm) {
            ++times_armed_;
            // Moving the deadline cancels the wait armed for the old one; its handler sees a stale
            // generation and leaves everything alone.
            timer_.expires_at(next_);
            timer_.async_wait([shared = shared_, generation](boost::system::error_code ec) {
                std::shared_ptr<Waker> waiter;
                {
                    std::lock_guard lock(shared->mutex);
                    if (shared->generation != generation) return;
                    shared->armed_for.reset();
                    if (!ec) waiter = std::move(shared->waiter);
                }
                if (waiter) waiter->wake();
            });
        }
        return true;
    }
    void unpark() {
        std::lock_guard lock(shared_->mutex);
        shared_->waiter.reset();
    }
    const std::shared_ptr<Waker>& waker() const { return waker_; }

private:
    // What the timer's handler touches; it may run after the Interval is gone.
    struct Shared {
        std::mutex mutex;
        std::shared_ptr<Waker> waiter;             // the parked wait to wake at the deadline
        std::optional<clock::time_point> armed_for;  // the deadline the timer is armed for, if it is
        std::uint64_t generation = 0;               // of the latest arming
    };

    asio::steady_timer timer_;
    clock::duration period_;
    clock::time_point next_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::shared_ptr<Waker> waker_ = Waker::create();  // tick()'s own
    std::uint64_t times_armed_ = 0;
};

}  // namespace tavik_base
