#pragma once
// Bounded multi-sender, single-receiver channel for coroutines on the runtime.
//
// - channel<T>(capacity): capacity is at least 1; 0 is refused (std::invalid_argument), since a channel
//   without room (a rendezvous) is not what this one is.
// - channel<T>(capacity, max_bytes), for items that tell their size (a `queued_bytes()` member): also
//   bounded in bytes, for queues that outside peers fill. An item fits while the bytes queued plus its own
//   stay within max_bytes; an empty channel takes any one item, so a single large item cannot block it.
// - send() waits for room; it fails (returns false) once the receiver is closed or destroyed.
// - Senders are copyable; when the last one is destroyed the channel closes, and the receiver still gets
//   every buffered item before it sees "closed". A moved-from Sender is empty: its sends fail.
// - recv() is cancel-safe: an abandoned receive takes nothing out of the buffer (for tasks on a strand,
//   which is how the runtime runs every task; see runtime.hpp).
// - try_recv() tells an empty channel from a closed one.
// - Receiver::close() makes later sends fail; the items already buffered can still be received, and once
//   they are drained the channel reads as closed (recv gives none, try_recv Closed), senders or not.
// - Destroying the receiver destroys the buffered items at once.
// - As a select source (select.hpp) a receiver yields an item, or none exactly once when it is closed and
//   drained; after that select passes over it, so a closed channel never makes select spin.
//
// Wakes happen after the channel's lock is released (see waker.hpp for why).
//
// Asio's experimental channels drop buffered items on close(), which is why the project has its own.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/waker.hpp"

namespace tavik_base {

enum class TrySendError { Full, Closed };

// Items that tell how many bytes they hold, so that a channel can be bounded in bytes as well as items.
template <typename T>
concept SizedItem = requires(const T& t) {
    { t.queued_bytes() } -> std::convertible_to<std::size_t>;
};
enum class TryRecvError { Empty, Closed };

namespace detail {

// Wakers collected under a lock and woken when this goes out of scope. Declare it before the lock guard,
// so that the lock is released first.
class WakeAfterUnlock {
public:
    WakeAfterUnlock() = default;
    WakeAfterUnlock(const WakeAfterUnlock&) = delete;
    WakeAfterUnlock& operator=(const WakeAfterUnlock&) = delete;
    ~WakeAfterUnlock() {
        if (one_) one_->wake();
        for (auto& w : many_) w->wake();
    }
    void add(std::shared_ptr<Waker> w) {
        if (!w) return;
        if (!one_) {
            one_ = std::move(w);
        } else {
            many_.push_back(std::move(w));
        }
    }
    void add_all(std::vector<std::shared_ptr<Waker>>& ws) {
        for (auto& w : ws) add(std::move(w));
        ws.clear();
    }

private:
    std::shared_ptr<Waker> one_;
    std::vector<std::shared_ptr<Waker>> many_;
};

template <typename T>
std::size_t item_bytes(const T& item) {
    if constexpr (SizedItem<T>) {
        return item.queued_bytes();
    } else {
        (void)item;
        return 0;
    }
}

template <typename T>
struct ChannelState {
    explicit ChannelState(std::size_t cap, std::size_t max_b = SIZE_MAX) : capacity(cap), max_bytes(max_b) {}

    std::mutex mutex;
    std::deque<T> buffer;
    std::size_t capacity;
    std::size_t max_bytes;
    std::size_t bytes = 0;  // held by the buffered items (SizedItem only)
    std::size_t senders = 1;
    bool receiver_closed = false;
    std::shared_ptr<Waker> receiver_waker;            // the parked receive (or select), if any
    std::vector<std::shared_ptr<Waker>> send_wakers;  // senders waiting for room

    // With the lock held. Nothing more will ever arrive: every sender is gone or the receiver closed.
    bool ended() const { return senders == 0 || receiver_closed; }
    // With the lock held.
    bool fits(std::size_t item_size) const {
        return buffer.size() < capacity && (buffer.empty() || item_size <= max_bytes - std::min(bytes, max_bytes));
    }
    void push(T&& item, std::size_t item_size) {
        buffer.push_back(std::move(item));
        bytes += item_size;
    }
    T pop() {
        T item = std::move(buffer.front());
        buffer.pop_front();
        bytes -= item_bytes(item);
        return item;
    }
};

inline void throw_if_aborted(boost::system::error_code ec) {
    if (ec) throw boost::system::system_error(ec);
}

// Completes a wait that ended in a wake: if this operation was cancelled meanwhile (for example the other
// branch of an `a || b` won), it must not take an item anymore, or the item would be dropped with the
// abandoned result. Reliable because every task runs on a strand, so cancellation cannot interleave.
inline asio::awaitable<void> throw_if_cancelled(boost::system::error_code ec) {
    throw_if_aborted(ec);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace detail

template <typename T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    Sender(const Sender& o) : state_(o.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Puts the item in the buffer if there is room. On failure the item is left untouched.
    Result<void, TrySendError> try_send(T&& item) {
        if (!state_) return unexpected(TrySendError::Closed);
        detail::WakeAfterUnlock wakes;
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_closed) return unexpected(TrySendError::Closed);
        const std::size_t size = detail::item_bytes(item);
        if (!state_->fits(size)) return unexpected(TrySendError::Full);
        state_->push(std::move(item), size);
        wakes.add(std::move(state_->receiver_waker));
        return {};
    }

    // Whether there is room for another item now: fewer items than the capacity and fewer bytes than the
    // byte bound (a try_send may still refuse an item too large for the bytes left). With one producer this
    // stays true until it sends: only the receiver changes the channel meanwhile.
    bool has_room() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        const auto& s = *state_;
        return !s.receiver_closed && s.buffer.size() < s.capacity && (s.buffer.empty() || s.bytes < s.max_bytes);
    }

    // Waits for room; false when the receiver is closed or gone (the item is then dropped).
    asio::awaitable<bool> send(T item) {
        if (!state_) co_return false;
        auto state = state_;  // this Sender may be moved from while the send waits
        std::shared_ptr<Waker> waker;
        for (;;) {
            {
                detail::WakeAfterUnlock wakes;
                std::lock_guard lock(state->mutex);
                if (state->receiver_closed) co_return false;
                const std::size_t size = detail::item_bytes(item);
                if (state->fits(size)) {
                    state->push(std::move(item), size);
                    wakes.add(std::move(state->receiver_waker));
                    co_return true;
                }
                if (!waker) waker = Waker::create();
                state->send_wakers.push_back(waker);
            }
            auto [ec] = co_await waker->async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                std::lock_guard lock(state->mutex);
                auto& ws = state->send_wakers;
                ws.erase(std::remove(ws.begin(), ws.end(), waker), ws.end());
            }
            co_await detail::throw_if_cancelled(ec);
        }
    }

    // Whether sends fail now: the receiver is closed or gone (or this Sender was moved from).
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_closed;
    }

private:
    void release() {
        if (!state_) return;
        detail::WakeAfterUnlock wakes;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) wakes.add(std::move(state_->receiver_waker));
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
public:
    using item_type = std::optional<T>;  // as a select source: none once, when closed and drained

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)), waker_(Waker::create()) {}
    Receiver(Receiver&& o) noexcept
        : state_(std::move(o.state_)), waker_(std::move(o.waker_)), closed_reported_(o.closed_reported_) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            shut();
            state_ = std::move(o.state_);
            waker_ = std::move(o.waker_);
            closed_reported_ = o.closed_reported_;
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { shut(); }

    Result<T, TryRecvError> try_recv() {
        if (!state_) return unexpected(TryRecvError::Closed);
        detail::WakeAfterUnlock wakes;
        std::lock_guard lock(state_->mutex);
        return take_locked(wakes);
    }

    // The next item, or none once the channel has ended (every sender gone, or close() called) and the
    // buffer is drained.
    asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            {
                if (!state_) co_return std::nullopt;
                detail::WakeAfterUnlock wakes;
                std::lock_guard lock(state_->mutex);
                auto r = take_locked(wakes);
                if (r) co_return std::move(*r);
                if (r.error() == TryRecvError::Closed) co_return std::nullopt;
                state_->receiver_waker = waker_;
            }
            auto [ec] = co_await waker_->async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec) unpark();
            co_await detail::throw_if_cancelled(ec);
        }
    }

    // Later sends fail, and waiting senders fail now; items already buffered can still be received.
    void close() {
        if (!state_) return;
        detail::WakeAfterUnlock wakes;
        std::lock_guard lock(state_->mutex);
        state_->receiver_closed = true;
        wakes.add_all(state_->send_wakers);
    }

    std::size_t size() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->buffer.size();
    }

    // --- select source interface ---
    // An item; or an empty optional inside, once, when the channel has ended and is drained; nothing when
    // not ready (including every time after the end was reported).
    std::optional<item_type> poll_ready() {
        if (!state_) return report_end();
        detail::WakeAfterUnlock wakes;
        std::lock_guard lock(state_->mutex);
        auto r = take_locked(wakes);
        if (r) return item_type(std::move(*r));
        if (r.error() == TryRecvError::Closed) return report_end();
        return std::nullopt;
    }
    // Registers `w` to be woken on the next item or on the end; false (and nothing registered) when
    // poll_ready() has something to give already.
    bool park(const std::shared_ptr<Waker>& w) {
        if (!state_) return closed_reported_;
        std::lock_guard lock(state_->mutex);
        if (!state_->buffer.empty()) return false;
        if (state_->ended() && !closed_reported_) return false;
        state_->receiver_waker = w;
        return true;
    }
    void unpark() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_waker.reset();
    }
    const std::shared_ptr<Waker>& waker() const { return waker_; }

private:
    std::optional<item_type> report_end() {
        if (closed_reported_) return std::nullopt;
        closed_reported_ = true;
        return item_type();
    }

    Result<T, TryRecvError> take_locked(detail::WakeAfterUnlock& wakes) {
        auto& s = *state_;
        if (!s.buffer.empty()) {
            T item = s.pop();
            wakes.add_all(s.send_wakers);
            return item;
        }
        if (s.ended()) return unexpected(TryRecvError::Closed);
        return unexpected(TryRecvError::Empty);
    }

    void shut() {
        if (!state_) return;
        std::deque<T> dropped;
        detail::WakeAfterUnlock wakes;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_closed = true;
            state_->receiver_waker.reset();
            dropped.swap(state_->buffer);
            state_->bytes = 0;
            wakes.add_all(state_->send_wakers);
        }
        // The senders are woken, then `dropped` is destroyed, both outside the lock: item destructors may
        // do anything.
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
    std::shared_ptr<Waker> waker_;
    bool closed_reported_ = false;  // poll_ready() has given the end once
};

// A channel with room for `capacity` items (at least 1; 0 throws std::invalid_argument).
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

// A channel with room for `capacity` items and `max_bytes` bytes of them (see the top of this file).
template <SizedItem T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity, std::size_t max_bytes) {
    if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
    auto state = std::make_shared<detail::ChannelState<T>>(capacity, max_bytes);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tavik_base
