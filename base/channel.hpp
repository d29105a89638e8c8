#pragma once
// Bounded multi-sender, single-receiver channel for coroutines on the runtime.
//
// - send() waits for room; it fails (returns false) once the receiver is closed or destroyed.
// - Senders are copyable; when the last one is destroyed the channel closes, and the receiver still gets
//   every buffered item before it sees "closed".
// - recv() is cancel-safe: an abandoned receive takes nothing out of the buffer (for tasks on a strand,
//   which is how the runtime runs every task; see runtime.hpp).
// - try_recv() tells an empty channel from a closed one.
// - Receiver::close() makes later sends fail; buffered items can still be received.
// - Destroying the receiver destroys the buffered items at once.
//
// Asio's experimental channels drop buffered items on close(), which is why the project has its own.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/waker.hpp"

namespace tavik_base {

enum class TrySendError { Full, Closed };
enum class TryRecvError { Empty, Closed };

namespace detail {

template <typename T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    std::mutex mutex;
    std::deque<T> buffer;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_closed = false;
    std::shared_ptr<Waker> receiver_waker;           // the parked receive (or select), if any
    std::vector<std::shared_ptr<Waker>> send_wakers;  // senders waiting for room

    // Called with the lock held; the wakes themselves are thread-safe.
    void wake_receiver() {
        if (receiver_waker) {
            receiver_waker->wake();
            receiver_waker.reset();
        }
    }
    void wake_senders() {
        for (auto& w : send_wakers) w->wake();
        send_wakers.clear();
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
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_closed) return unexpected(TrySendError::Closed);
        if (state_->buffer.size() >= state_->capacity) return unexpected(TrySendError::Full);
        state_->buffer.push_back(std::move(item));
        state_->wake_receiver();
        return {};
    }

    // Waits for room; false when the receiver is closed or gone (the item is then dropped).
    asio::awaitable<bool> send(T item) {
        std::shared_ptr<Waker> waker;
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                if (state_->receiver_closed) co_return false;
                if (state_->buffer.size() < state_->capacity) {
                    state_->buffer.push_back(std::move(item));
                    state_->wake_receiver();
                    co_return true;
                }
                if (!waker) waker = Waker::create();
                state_->send_wakers.push_back(waker);
            }
            auto [ec] = co_await waker->async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                std::lock_guard lock(state_->mutex);
                auto& ws = state_->send_wakers;
                ws.erase(std::remove(ws.begin(), ws.end(), waker), ws.end());
            }
            co_await detail::throw_if_cancelled(ec);
        }
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->receiver_closed;
    }

private:
    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->wake_receiver();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
public:
    using item_type = std::optional<T>;  // none: closed and drained

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)), waker_(Waker::create()) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            shut();
            state_ = std::move(o.state_);
            waker_ = std::move(o.waker_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { shut(); }

    Result<T, TryRecvError> try_recv() {
        std::lock_guard lock(state_->mutex);
        return take_locked();
    }

    // The next item, or none once every sender is gone and the buffer is drained.
    asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            if (auto ready = poll_ready()) co_return std::move(*ready);
            if (!park(waker_)) continue;
            auto [ec] = co_await waker_->async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec) unpark();
            co_await detail::throw_if_cancelled(ec);
        }
    }

    // Later sends fail; items already buffered can still be received.
    void close() {
        std::lock_guard lock(state_->mutex);
        state_->receiver_closed = true;
        state_->wake_senders();
    }

    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->buffer.size();
    }

    // --- select source interface ---
    // An item, or an empty optional inside when closed; nothing when not ready.
    std::optional<std::optional<T>> poll_ready() {
        std::lock_guard lock(state_->mutex);
        auto r = take_locked();
        if (r) return std::optional<T>(std::move(*r));
        if (r.error() == TryRecvError::Closed) return std::optional<T>();
        return std::nullopt;
    }
    // Registers `w` to be woken on the next item or on closing; false (and nothing registered) when the
    // channel is ready already.
    bool park(const std::shared_ptr<Waker>& w) {
        std::lock_guard lock(state_->mutex);
        if (!state_->buffer.empty() || state_->senders == 0) return false;
        state_->receiver_waker = w;
        return true;
    }
    void unpark() {
        std::lock_guard lock(state_->mutex);
        state_->receiver_waker.reset();
    }

private:
    Result<T, TryRecvError> take_locked() {
        auto& s = *state_;
        if (!s.buffer.empty()) {
            T item = std::move(s.buffer.front());
            s.buffer.pop_front();
            s.wake_senders();
            return item;
        }
        if (s.senders == 0) return unexpected(TryRecvError::Closed);
        return unexpected(TryRecvError::Empty);
    }

    void shut() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_closed = true;
            state_->receiver_waker.reset();
            dropped.swap(state_->buffer);
            state_->wake_senders();
        }
        // `dropped` is destroyed here, outside the lock: item destructors may do anything.
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
    std::shared_ptr<Waker> waker_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tavik_base
