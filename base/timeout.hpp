#pragma once
// Time-outs and timed fan-out for tasks.
//
// Relay transports and other I/O here are not safely cancellable mid-operation (see transport.hpp), so a
// time-out must never be an ad-hoc `op || timer` race: the losing branch of such a race runs on and its
// result is thrown away. Instead every timed operation runs as a task of its own on a fresh strand of the
// pool. When its time is up the caller moves on at once; the operation is sent a terminal cancellation
// (operations that honour it end promptly, a dial closes its socket) and whatever it still produces is
// destroyed when it ends (a connection that completes late is closed by its destructor).
//
// Because the operation may outlive the caller's wait, it must own everything it touches: capture by
// value or by shared_ptr, never refer to the caller's coroutine frame.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "base/waker.hpp"

namespace tavik_base {

using Duration = std::chrono::steady_clock::duration;

// A fresh strand on the io_context behind `ex` (never a strand nested in the caller's strand), so that
// what runs there runs in parallel with the caller.
asio::strand<asio::any_io_executor> fresh_strand(const asio::any_io_executor& ex);

// Waits for `d` (cancellable).
asio::awaitable<void> sleep(Duration d);

namespace detail {

// Where the timed operations of one call report that they are resolved (finished or timed out).
struct TimedGroup {
    std::atomic<std::size_t> resolved{0};
    std::shared_ptr<Waker> waker = Waker::create();
    void resolve_one() {
        resolved.fetch_add(1, std::memory_order_acq_rel);
        waker->wake();
    }
};

// One timed operation. Every state change happens on the operation's own strand (its completion and its
// timer both run there); the mutex only orders the caller's final read after the wake.
template <typename T>
struct TimedSlot {
    enum class State { Pending, Finished, TimedOut };
    std::mutex mutex;
    State state = State::Pending;
    std::optional<T> value;
    std::exception_ptr failure;
    asio::cancellation_signal cancel;
    std::optional<asio::steady_timer> timer;
    asio::strand<asio::any_io_executor> strand;

    explicit TimedSlot(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}

    // On the slot's strand.
    bool settle(State to) {
        std::lock_guard lock(mutex);
        if (state != State::Pending) return false;
        state = to;
        return true;
    }
};

// The completion of a spawned awaitable<T> passes a T even on failure; wrapping lifts the need for T to be
// default-constructible.
template <typename T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
    co_return std::optional<T>(co_await std::move(op));
}

template <typename T>
void start_timed(const std::shared_ptr<TimedSlot<T>>& slot, const std::shared_ptr<TimedGroup>& group,
                 asio::awaitable<T> op, Duration d) {
    // Posted, never dispatched: the operation must not start inside the caller's own turn.
    asio::post(slot->strand, [slot, group, op = std::move(op), d]() mutable {
        slot->timer.emplace(slot->strand, d);
        slot->timer->async_wait([slot, group](boost::system::error_code ec) {
            if (ec) return;  // the operation finished first and cancelled the timer
            if (!slot->settle(TimedSlot<T>::State::TimedOut)) return;
            slot->cancel.emit(asio::cancellation_type::terminal);
            group->resolve_one();
        });
        asio::co_spawn(slot->strand, as_optional(std::move(op)),
                       asio::bind_cancellation_slot(slot->cancel.slot(), [slot, group](std::exception_ptr e, std::optional<T> v) mutable {
                           {
                               std::lock_guard lock(slot->mutex);
                               if (slot->state != TimedSlot<T>::State::Pending) return;  // late: dropped here
                               slot->state = TimedSlot<T>::State::Finished;
                               if (e) {
                                   slot->failure = e;
                               } else {
                                   slot->value = std::move(v);
                               }
                           }
                           if (slot->timer) slot->timer->cancel();
                           group->resolve_one();
                       }));
    });
}

template <typename T>
void cancel_pending(const std::vector<std::shared_ptr<TimedSlot<T>>>& slots) {
    for (auto& slot : slots) {
        asio::post(slot->strand, [slot] {
            if (slot->settle(TimedSlot<T>::State::TimedOut)) {
                if (slot->timer) slot->timer->cancel();
                slot->cancel.emit(asio::cancellation_type::terminal);
            }
        });
    }
}

template <typename T>
asio::awaitable<std::vector<std::optional<T>>> run_timed(std::vector<asio::awaitable<T>> ops, Duration d) {
    const auto ex = co_await asio::this_coro::executor;
    auto group = std::make_shared<TimedGroup>();
    std::vector<std::shared_ptr<TimedSlot<T>>> slots;
    slots.reserve(ops.size());
    for (auto& op : ops) {
        slots.push_back(std::make_shared<TimedSlot<T>>(fresh_strand(ex)));
        start_timed(slots.back(), group, std::move(op), d);
    }
    while (group->resolved.load(std::memory_order_acquire) < slots.size()) {
        auto [ec] = co_await group->waker->async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // The caller itself was cancelled: nothing it started may run on unattended.
            cancel_pending(slots);
            throw boost::system::system_error(ec);
        }
    }
    std::vector<std::optional<T>> out;
    out.reserve(slots.size());
    std::exception_ptr first_failure;
    for (auto& slot : slots) {
        std::lock_guard lock(slot->mutex);
        if (slot->failure && !first_failure) first_failure = slot->failure;
        out.push_back(std::move(slot->value));
    }
    if (first_failure) std::rethrow_exception(first_failure);
    co_return out;
}

inline asio::awaitable<std::monostate> as_monostate(asio::awaitable<void> op) {
    co_await std::move(op);
    co_return std::monostate{};
}

}  // namespace detail

// Runs `op` as a task of its own and waits at most `d` for it. std::nullopt on time-out (see the top of
// this file for what happens to the operation then). An exception escaping `op` in time is rethrown.
template <typename T>
asio::awaitable<std::optional<T>> with_timeout(Duration d, asio::awaitable<T> op) {
    std::vector<asio::awaitable<T>> ops;
    ops.push_back(std::move(op));
    auto out = co_await detail::run_timed(std::move(ops), d);
    co_return std::move(out.front());
}

// True when `op` finished within `d`.
inline asio::awaitable<bool> with_timeout(Duration d, asio::awaitable<void> op) {
    auto r = co_await with_timeout(d, detail::as_monostate(std::move(op)));
    co_return r.has_value();
}

// Runs every op at once, each as a task of its own under its own time-out `d`, waits until each has
// finished or timed out (an early success does not end the wait), and returns the outcomes in the ops'
// order (std::nullopt: timed out). The first exception escaping an op in time is rethrown after all are in.
template <typename T>
asio::awaitable<std::vector<std::optional<T>>> run_all_with_timeout(std::vector<asio::awaitable<T>> ops, Duration d) {
    co_return co_await detail::run_timed(std::move(ops), d);
}

}  // namespace tavik_base
