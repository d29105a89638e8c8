/*
 * Runs coroutines on a pool of threads that share one io_context, and gives them ways to wait for
 * each other. spawn() starts a task on a strand, and spawn_joinable() adds a shared state that
 * JoinHandle::join() waits on. join() and AsyncMutex::lock() work alike: under a short-held
 * std::mutex they check the state and queue a Waker, then suspend without holding it and check
 * again once woken.
 */
#include "base/runtime.hpp"
#include "base/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace tavik_base {

unsigned Runtime::available_cores() {
    cpu_set_t set;
    // The affinity mask counts only the cores this process may run on, which can be fewer than the
    // machine has. The fallback may report 0, hence the floor of 1.
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// run() may be called again after a handler's exception without restarting the context. It returns
// normally once the context is stopped, and that ends the thread.
void run_worker(asio::io_context& io) {
    // A handler that throws ends only itself; the worker goes on serving the others.
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "a task failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "a task failed with an unknown exception\n");
        }
    }
}

}  // namespace

Result<std::unique_ptr<Runtime>> Runtime::create(unsigned threads) {
    if (threads == 0) threads = available_cores();
    try {
        std::unique_ptr<Runtime> rt(new Runtime());
        // Must come before the workers start: with no work to wait for, run() would return at once
        // and the threads would end.
        rt->guard_.emplace(rt->io_.get_executor());
        rt->workers_.reserve(threads);
        // On failure the partly built runtime is stopped and joined by its destructor on the way out.
        for (unsigned i = 0; i < threads; ++i) rt->workers_.emplace_back([io = &rt->io_] { run_worker(*io); });
        return rt;
    } catch (const std::system_error& e) {
        return fail("{} (os error {})", e.code().message(), e.code().value());
    }
}

Runtime::~Runtime() { shutdown(); }

// Stops without draining: handlers still queued are not run. Call it from outside the pool, as a
// worker cannot join itself. A second call, such as the destructor's, finds no workers left.
void Runtime::shutdown() {
    guard_.reset();
    io_.stop();
    for (auto& t : workers_) {
        if (t.joinable()) t.join();
    }
    workers_.clear();
}

void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
    auto strand = fresh_strand(ex);
    // Posted, not dispatched: a dispatch onto an idle strand from a worker thread would start the task
    // inline, inside the spawner's turn.
    asio::post(strand, [strand, task = std::move(task)]() mutable {
        asio::co_spawn(strand, std::move(task), [](std::exception_ptr e) {
            // The exception ends here: it is logged and does not reach the spawner.
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                std::fprintf(stderr, "task ended by an exception: %s\n", ex.what());
            } catch (...) {
                std::fprintf(stderr, "task ended by an unknown exception\n");
            }
        });
    });
}

JoinHandle spawn_joinable(const asio::any_io_executor& ex, asio::awaitable<void> task) {
    JoinHandle h;
    // Takes the task and state as parameters, which are copied into the coroutine frame. Captures
    // would live in the lambda object, which is gone before the coroutine runs.
    auto wrapped = [](asio::awaitable<void> t, std::shared_ptr<JoinHandle::State> st) -> asio::awaitable<void> {
        // A destructor marks the end so that a task that throws also releases its joiners. They
        // learn only that it ended; the exception goes on to spawn()'s handler.
        struct MarkDone {
            std::shared_ptr<JoinHandle::State> st;
            ~MarkDone() {
                std::vector<std::shared_ptr<Waker>> joiners;
                {
                    std::lock_guard lock(st->mutex);
                    st->done = true;
                    joiners.swap(st->joiners);
                }
                for (auto& w : joiners) w->wake();
            }
        } mark{st};
        co_await std::move(t);
    };
    spawn(ex, wrapped(std::move(task), h.state_));
    return h;
}

asio::awaitable<void> JoinHandle::join() {
    auto me = Waker::create();
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->done) co_return;
            // Queued under the same lock that saw `done` unset, so the task cannot finish between
            // the check and the push and miss this waker.
            state_->joiners.push_back(me);
        }
        auto [ec] = co_await me->async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            std::lock_guard lock(state_->mutex);
            // A cancelled join takes its waker off the list; the task itself runs on.
            std::erase(state_->joiners, me);
            throw boost::system::system_error(ec);
        }
    }
}

bool JoinHandle::is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
}

bool AsyncMutex::try_acquire() {
    std::lock_guard lock(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    if (try_acquire()) return Guard(this);
    return std::nullopt;
}

// Being woken does not grant the lock. Another caller may take it first, and then this one queues
// again at the back.
asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    std::shared_ptr<Waiter> me;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (!locked_) {
                locked_ = true;
                co_return Guard(this);
            }
            if (!me) me = std::make_shared<Waiter>(Waiter{Waker::create()});
            me->woken = false;
            waiters_.push_back(me);
        }
        auto [ec] = co_await me->waker->async_wait(asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            // A cancellation may arrive together with the wake, which then reports no error.
            // Treating it as an abort sends it through the hand-over below.
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) ec = asio::error::operation_aborted;
        }
        if (ec) {
            // Abandoned while waiting. If an unlock already picked us, pass its wake on so it is not lost.
            std::shared_ptr<Waiter> next;
            {
                std::lock_guard lock(mutex_);
                auto it = std::find(waiters_.begin(), waiters_.end(), me);
                if (it != waiters_.end()) {
                    waiters_.erase(it);
                } else if (me->woken && !locked_ && !waiters_.empty()) {
                    next = waiters_.front();
                    waiters_.pop_front();
                    next->woken = true;
                }
            }
            if (next) next->waker->wake();
            throw boost::system::system_error(ec);
        }
    }
}

void AsyncMutex::unlock() {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(mutex_);
        locked_ = false;
        if (!waiters_.empty()) {
            next = waiters_.front();
            waiters_.pop_front();
            next->woken = true;
        }
    }
    // Woken after mutex_ is released, as the waiter takes mutex_ itself when it resumes.
    if (next) next->waker->wake();
}

}  // namespace tavik_base
