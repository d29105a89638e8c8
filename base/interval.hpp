#pragma once
// A periodic timer. The first tick is immediate; later ticks fall at start + k * period. When the owner
// falls behind, the missed ticks are delivered one after another, at once, until it has caught up.
// It is also a select source (see select.hpp).

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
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
            timer_.expires_at(next_);
            auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec && ec != asio::error::operation_aborted) continue;
            detail::throw_if_aborted(ec);
        }
    }

    // Restarts the schedule so that the next tick is one period from now.
    void reset() { next_ = clock::now() + period_; }

    clock::duration period() const { return period_; }

    // --- select source interface ---
    std::optional<Tick> poll_ready() {
        if (clock::now() < next_) return std::nullopt;
        Tick t{next_};
        next_ += period_;
        return t;
    }
    bool park(const std::shared_ptr<Waker>& w) {
        if (clock::now() >= next_) return false;
        timer_.expires_at(next_);
        timer_.async_wait([w](boost::system::error_code ec) {
            if (!ec) w->wake();
        });
        return true;
    }
    void unpark() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
    clock::duration period_;
    clock::time_point next_;
};

}  // namespace tavik_base
