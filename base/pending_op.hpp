#pragma once
// PendingOp<T>: one operation left running on its own while its starter does other work, with the result
// kept until the starter takes it. It is a select source (select.hpp), so a task can wait for "this
// operation, or an item from that channel" without racing the operation against the channel and
// abandoning it: the operation stays pending across any number of waits.
//
//   PendingOp<Result<Msg>> rx;
//   rx.start(ex, conn.recv());
//   auto r = co_await select(outgoing, rx);   // index 1: the receive's result; start the next one
//
// The operation runs as a coroutine of its own on the executor given to start(), with no cancellation:
// it ends on its own. It must own everything it touches (as an Asio operation does), because the
// PendingOp may be destroyed while it runs; its result is then destroyed when it ends. An exception that
// escapes the operation is rethrown to whoever takes the result.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "base/waker.hpp"

namespace tavik_base {

template <typename T>
class PendingOp {
public:
    using item_type = T;

    PendingOp() = default;
    PendingOp(const PendingOp&) = delete;
    PendingOp& operator=(const PendingOp&) = delete;

    // Starts `op`. One operation at a time: starting while one is pending or its result untaken throws
    // std::logic_error.
    void start(const asio::any_io_executor& ex, asio::awaitable<T> op) {
        if (shared_) throw std::logic_error("PendingOp started while one is pending");
        shared_ = std::make_shared<Shared>();
        // co_spawn needs a default-constructible result, hence the optional.
        auto run = [](asio::awaitable<T> op) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(op); };
        asio::co_spawn(ex, run(std::move(op)),
                       [shared = shared_](std::exception_ptr e, std::optional<T> result) {
                           std::shared_ptr<Waker> waiter;
                           {
                               std::lock_guard lock(shared->mutex);
                               shared->error = e;
                               shared->result = std::move(result);
                               shared->done = true;
                               waiter = std::move(shared->waiter);
                           }
                           if (waiter) waiter->wake();
                       });
    }

    // Started, and its result not taken yet.
    bool pending() const { return shared_ != nullptr; }

    // --- select source interface ---
    // The result once the operation has ended (taking it; the next start() may follow).
    std::optional<T> poll_ready() {
        if (!shared_) return std::nullopt;
        std::unique_lock lock(shared_->mutex);
        if (!shared_->done) return std::nullopt;
        auto shared = std::move(shared_);
        lock.unlock();
        if (shared->error) std::rethrow_exception(shared->error);
        return std::move(shared->result);
    }
    // Nothing started is never ready: a select over it alone parks.
    bool park(const std::shared_ptr<Waker>& w) {
        if (!shared_) return true;
        std::lock_guard lock(shared_->mutex);
        if (shared_->done) return false;
        shared_->waiter = w;
        return true;
    }
    void unpark() {
        if (!shared_) return;
        std::lock_guard lock(shared_->mutex);
        shared_->waiter.reset();
    }
    const std::shared_ptr<Waker>& waker() const { return waker_; }

private:
    struct Shared {
        std::mutex mutex;
        bool done = false;
        std::optional<T> result;
        std::exception_ptr error;
        std::shared_ptr<Waker> waiter;
    };
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Waker> waker_ = Waker::create();  // for the selects this takes part in
};

}  // namespace tavik_base
