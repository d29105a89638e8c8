#pragma once
// Waker: the one primitive every waiting coroutine in the runtime parks on.
//
// A waker holds at most one parked wait and at most one pending wake. wake() completes the parked wait,
// or, if none is parked, is remembered so that the next wait completes at once: a wake is never lost,
// whichever of wake() and async_wait() comes first. A parked wait can be cancelled (per-operation
// cancellation, as Asio's awaitable operators use it); it then completes with operation_aborted.
//
// Waiters never receive data through a waker; they are only told to look again. That is what makes
// every receive built on it cancel-safe: an abandoned wait leaves the item where it was.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace tavik_base {

namespace asio = boost::asio;

class Waker : public std::enable_shared_from_this<Waker> {
public:
    using Signature = void(boost::system::error_code);

    static std::shared_ptr<Waker> create() { return std::make_shared<Waker>(); }

    // Thread-safe. Completes the parked wait, or remembers one wake for the next wait.
    void wake() {
        std::unique_lock lock(mutex_);
        if (handler_) {
            auto h = std::move(*handler_);
            handler_.reset();
            lock.unlock();
            complete(std::move(h), {});
        } else {
            pending_ = true;
        }
    }

    // Forgets a remembered wake (used before re-checking the condition waited for).
    void clear() {
        std::lock_guard lock(mutex_);
        pending_ = false;
    }

    template <typename Token>
    auto async_wait(Token&& token) {
        return asio::async_initiate<Token, Signature>(
            [self = shared_from_this()](auto handler) { self->park(std::move(handler)); }, token);
    }

private:
    struct Handler {
        asio::any_completion_handler<Signature> fn;
        asio::any_io_executor ex;
    };

    template <typename H>
    static Handler erase(H&& h) {
        asio::any_io_executor ex = asio::get_associated_executor(h, asio::system_executor());
        return Handler{asio::any_completion_handler<Signature>(std::forward<H>(h)), std::move(ex)};
    }

    template <typename H>
    void park(H&& handler) {
        // Erase first: the type-erased handler installs its own proxy in the caller's cancellation slot,
        // so our cancellation handler must go into the slot that it exposes.
        Handler h = erase(std::forward<H>(handler));
        auto slot = asio::get_associated_cancellation_slot(h.fn);
        std::unique_lock lock(mutex_);
        if (pending_) {
            pending_ = false;
            lock.unlock();
            complete(std::move(h), {});
            return;
        }
        const std::uint64_t id = ++wait_id_;
        if (slot.is_connected()) {
            slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
                if (auto self = weak.lock()) self->cancel(id);
            });
        }
        handler_.emplace(std::move(h));
    }

    void cancel(std::uint64_t id) {
        std::unique_lock lock(mutex_);
        if (!handler_ || wait_id_ != id) return;  // already woken: the wake wins
        auto h = std::move(*handler_);
        handler_.reset();
        lock.unlock();
        complete(std::move(h), asio::error::operation_aborted);
    }

    // Completion always goes through the handler's own executor, never inline in the waker's caller.
    static void complete(Handler h, boost::system::error_code ec) {
        auto ex = std::move(h.ex);
        asio::post(ex, [fn = std::move(h.fn), ec]() mutable { std::move(fn)(ec); });
    }

    std::mutex mutex_;
    bool pending_ = false;
    std::uint64_t wait_id_ = 0;
    std::optional<Handler> handler_;
};

}  // namespace tavik_base
