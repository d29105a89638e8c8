#pragma once
// The asynchronous runtime: one io_context run by a pool of worker threads (one per core by default).
// A "task" is a detached coroutine on it, each on a strand of its own: the task's code and everything it
// runs concurrently inside itself (`a || b`) never run at the same time on two threads. That is what lets
// an abandoned receive or lock wait give back what it has not taken (channel.hpp).
// spawn_joinable() gives a handle to wait for a task to finish.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <exception>
#include <optional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/waker.hpp"

namespace tavik_base {

class Runtime {
public:
    // Starts `threads` workers (0: one per core). Fails when the system refuses a thread.
    static Result<std::unique_ptr<Runtime>> create(unsigned threads = 0);
    // The cores this process may run on (its affinity mask), at least 1.
    static unsigned available_cores();

    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }

    // Runs `main` on the workers and blocks the calling thread until it finishes; rethrows its exception.
    template <typename T>
    T block_on(asio::awaitable<T> main) {
        return asio::co_spawn(asio::make_strand(io_), std::move(main), asio::use_future).get();
    }

    // Stops the workers; tasks still pending are destroyed with the io_context.
    void shutdown();

private:
    Runtime() = default;

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::vector<std::thread> workers_;
};

// Starts a detached task on a fresh strand of the io_context behind `ex` (never the spawner's own strand),
// queued: it never starts inside the spawner's turn, so it runs in parallel with the spawner. An exception
// escaping it is a bug: it is reported on standard error and the task ends, the process goes on.
void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task);

// A task whose end can be awaited (and checked without waiting), by any number of tasks at once.
class JoinHandle {
public:
    asio::awaitable<void> join();
    bool is_finished() const;

private:
    struct State {
        std::mutex mutex;
        bool done = false;
        std::vector<std::shared_ptr<Waker>> joiners;  // one waker per waiting join
    };
    friend JoinHandle spawn_joinable(const asio::any_io_executor&, asio::awaitable<void>);
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

JoinHandle spawn_joinable(const asio::any_io_executor& ex, asio::awaitable<void> task);

// Mutual exclusion across co_await points (a std::mutex must never be held across one).
class AsyncMutex {
public:
    class Guard {
    public:
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (m_) m_->unlock();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        AsyncMutex* m_;
    };

    asio::awaitable<Guard> lock();
    std::optional<Guard> try_lock();

private:
    struct Waiter {
        std::shared_ptr<Waker> waker;
        bool woken = false;
    };
    void unlock();
    bool try_acquire();

    std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace tavik_base
