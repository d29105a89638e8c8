#pragma once
// Waker: the one primitive every waiting coroutine in the runtime parks on.
//
// A waker holds at most one parked wait and at most one pending wake. wake() completes the parked wait,
// or, if none is parked, is remembered so that the next wait completes at once: a wake is never lost,
// whichever of wake() and async_wait() comes first. A parked wait can be cancelled (per-operation
// cancellation, as Asio's awaitable operators use it); it then completes with operation_aborted.
// A second wait while one is parked is refused: it completes at once with already_started and the first
// stays parked (two coroutines waiting on one waker is a bug, and silently dropping one would lose a task).
//
// Waiters never receive data through a waker; they are only told to look again. That is what makes
// every receive built on it cancel-safe: an abandoned wait leaves the item where it was.
//
// Shutdown: a parked wait belongs to the execution context of its handler's executor, as an Asio timer's
// wait belongs to its context. When that context shuts down (the runtime is destroyed), every wait still
// parked there is destroyed, and with it the coroutine that waited, so that its destructors run and
// nothing parked in a channel, select, mutex or join outlives the runtime.
//
// Locking: no lock of a waker is held while a handler is completed or destroyed. Callers must do the
// same with their own locks: wake only after releasing them. While the runtime shuts down, completing a
// handler may destroy its coroutine on the spot (Asio destroys what is posted to a strand that has shut
// down), and that coroutine's destructors may take the caller's lock again.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tavik_base {

namespace asio = boost::asio;

class Waker;

namespace detail {

// The wakers that have parked waits for one execution context. It outlives the context's service (wakers
// hold it), so a waker destroyed after its context still has somewhere to unregister from.
struct ParkedWaitsCore {
    std::mutex mutex;
    Waker* head = nullptr;  // an intrusive list through the wakers, so registering allocates nothing
    std::atomic<bool> shut{false};  // written under `mutex`; read by parking wakers under their own lock

    // With `mutex` held.
    void link(Waker* w);
    void unlink(Waker* w);
};

// An Asio service, one per execution context, that destroys the waits still parked when the context
// shuts down.
class ParkedWaits final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit ParkedWaits(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), core_(std::make_shared<ParkedWaitsCore>()) {}

    const std::shared_ptr<ParkedWaitsCore>& core() const { return core_; }

    // The core of `ctx`, remembered per thread: looking the service up takes the context's registry lock,
    // and wakers are made often (one per blocked send, per lock wait, per join).
    static std::shared_ptr<ParkedWaitsCore> core_of(asio::execution_context& ctx) {
        thread_local asio::execution_context* last_ctx = nullptr;
        thread_local std::shared_ptr<ParkedWaitsCore> last_core;
        // A context that has shut down may share its address with a newer one: its core says so.
        if (last_ctx != &ctx || !last_core || last_core->shut.load()) {
            last_core = asio::use_service<ParkedWaits>(ctx).core();
            last_ctx = &ctx;
        }
        return last_core;
    }

private:
    void shutdown() override;

    std::shared_ptr<ParkedWaitsCore> core_;
};

}  // namespace detail

class Waker : public std::enable_shared_from_this<Waker> {
public:
    using Signature = void(boost::system::error_code);

    static std::shared_ptr<Waker> create() { return std::make_shared<Waker>(); }

    Waker() = default;
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    ~Waker() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        core_->unlink(this);
    }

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
    friend class detail::ParkedWaits;
    friend struct detail::ParkedWaitsCore;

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
        boost::system::error_code refused;
        if (handler_) {
            refused = asio::error::already_started;
        } else {
            register_with(asio::query(h.ex, asio::execution::context));
            // Read under our lock: shutdown sets `shut` before it takes this lock to abandon the parked
            // wait, so a wait parked after that would never be destroyed, nor woken.
            if (!pending_ && core_->shut.load()) refused = asio::error::operation_aborted;
        }
        if (pending_ || refused) {
            if (!refused) pending_ = false;
            lock.unlock();
            complete(std::move(h), refused);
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

    // Makes the waits of this waker known to `ctx`'s shutdown. Done once per context, not per wait: a
    // waker parks on the same context again and again. Called with mutex_ held (lock order: a waker's
    // mutex, then the context's).
    void register_with(asio::execution_context& ctx) {
        if (context_ == &ctx) return;
        auto core = detail::ParkedWaits::core_of(ctx);
        if (core_) {
            std::lock_guard lock(core_->mutex);
            core_->unlink(this);
        }
        context_ = &ctx;
        core_ = std::move(core);
        std::lock_guard lock(core_->mutex);
        if (!core_->shut) core_->link(this);
    }

    // Destroys the parked wait, if any, without completing it (the context has shut down).
    void abandon() {
        std::optional<Handler> h;
        {
            std::lock_guard lock(mutex_);
            h.swap(handler_);
            pending_ = false;
        }
        // `h` is destroyed here, outside the lock: that destroys the coroutine that waited.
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
    asio::execution_context* context_ = nullptr;
    std::shared_ptr<detail::ParkedWaitsCore> core_;
    // The links of core_'s list, guarded by core_->mutex.
    Waker* prev_ = nullptr;
    Waker* next_ = nullptr;
    bool linked_ = false;
};

inline void detail::ParkedWaitsCore::link(Waker* w) {
    w->prev_ = nullptr;
    w->next_ = head;
    if (head) head->prev_ = w;
    head = w;
    w->linked_ = true;
}

inline void detail::ParkedWaitsCore::unlink(Waker* w) {
    if (!w->linked_) return;
    if (w->prev_) {
        w->prev_->next_ = w->next_;
    } else {
        head = w->next_;
    }
    if (w->next_) w->next_->prev_ = w->prev_;
    w->prev_ = w->next_ = nullptr;
    w->linked_ = false;
}

inline void detail::ParkedWaits::shutdown() {
    std::vector<std::shared_ptr<Waker>> parked;
    {
        std::lock_guard lock(core_->mutex);
        core_->shut = true;
        while (Waker* w = core_->head) {
            // A waker whose last owner is gone is in its destructor, waiting for this lock to unregister.
            if (auto alive = w->weak_from_this().lock()) parked.push_back(std::move(alive));
            core_->unlink(w);
        }
    }
    for (auto& w : parked) w->abandon();
}

}  // namespace tavik_base
