/*
 * Exercises the runtime, its joinable tasks, the async mutex and the waker, partly on real worker
 * threads and partly on an io_context polled by hand. The early tests check results, mutual
 * exclusion and what an abandoned or refused wait leaves behind. The last one runs a table of
 * cases: each starts tasks that block on a different kind of wait, and the runtime is then
 * destroyed under them. A shared Probe links the two sides: tasks count themselves in it, and the
 * test must see the expected number before it tears down, then none alive afterwards.
 */
#include "base/runtime.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "base/channel.hpp"
#include "base/interval.hpp"
#include "base/pending_op.hpp"
#include "base/select.hpp"
#include "base/testing/watchdog.hpp"

namespace tavik_base {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

TEST(Runtime, BlockOnReturnsTheValueAndSpawnsRunOnWorkers) {
    auto rt = std::move(Runtime::create(3)).value();
    EXPECT_EQ(rt->worker_count(), 3u);
    auto main_thread = std::this_thread::get_id();
    // The closure is a temporary that lives to the end of this statement, and block_on returns
    // only when the coroutine has finished, so reading the capture inside the coroutine is valid.
    auto v = rt->block_on([main_thread]() -> asio::awaitable<int> {
        EXPECT_NE(std::this_thread::get_id(), main_thread);
        auto h = spawn_joinable(co_await asio::this_coro::executor, []() -> asio::awaitable<void> { co_return; }());
        co_await h.join();
        EXPECT_TRUE(h.is_finished());
        co_return 42;
    }());
    EXPECT_EQ(v, 42);
}

TEST(AsyncMutex, ExcludesAcrossSuspensionPoints) {
    auto rt = std::move(Runtime::create(4)).value();
    rt->block_on([](asio::any_io_executor pool) -> asio::awaitable<void> {
        struct Shared {
            AsyncMutex m;
            std::atomic<int> inside{0};
            int counter = 0;  // guarded by m alone: TSan sees whether the mutex orders the tasks
        };
        auto shared = std::make_shared<Shared>();
        std::vector<JoinHandle> tasks;
        for (int t = 0; t < 8; ++t) {
            // This closure dies at the end of the statement while its coroutine runs on, so the
            // state goes in as a parameter, which is kept in the coroutine frame; a capture would
            // dangle.
            tasks.push_back(spawn_joinable(pool, [](std::shared_ptr<Shared> s) -> asio::awaitable<void> {
                for (int i = 0; i < 200; ++i) {
                    auto g = co_await s->m.lock();
                    // fetch_add returns the old value, so anything but 0 means another task is
                    // inside the lock at the same moment.
                    EXPECT_EQ(s->inside.fetch_add(1), 0);
                    // The read here and the write below stand on either side of a possible
                    // suspension: a second task let in between them would make an increment
                    // disappear.
                    int c = s->counter;
                    // True for i = 0, 50, 100 and 150, so each task sleeps four times with the
                    // lock held and may resume on another worker thread.
                    if (i % 50 == 0) {
                        asio::steady_timer tm(co_await asio::this_coro::executor, 100us);
                        co_await tm.async_wait(asio::use_awaitable);
                    }
                    s->counter = c + 1;
                    s->inside.fetch_sub(1);
                }
            }(shared)));
        }
        for (auto& t : tasks) co_await t.join();
        // 8 tasks times 200 rounds; the joins above must come first, because counter is a plain
        // int.
        EXPECT_EQ(shared->counter, 1600);
    }(rt->executor()));
}

TEST(AsyncMutex, AbandonedLockWaitDoesNotStrandTheLock) {
    auto rt = std::move(Runtime::create(2)).value();
    rt->block_on([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        AsyncMutex m;
        // Held in an optional so that the lock can be released in mid-scope by reset().
        auto g = std::make_optional(co_await m.lock());
        asio::steady_timer t(ex, 10ms);
        // The lock is taken, so only the timer can win; its completion cancels the lock wait, and
        // index 1 is the timer's branch.
        auto r = co_await (m.lock() || t.async_wait(asio::use_awaitable));
        EXPECT_EQ(r.index(), 1u);
        g.reset();
        // Succeeds only if the cancelled wait left no claim on the lock behind.
        auto again = m.try_lock();
        EXPECT_TRUE(again.has_value());
    }());
}

TEST(Waker, SecondWaitIsRefusedAndTheFirstStaysParked) {
    asio::io_context io;
    auto w = Waker::create();
    std::optional<boost::system::error_code> first, second;
    // Bound to io, so the handlers run only inside the poll() calls below, on this thread.
    w->async_wait(asio::bind_executor(io, [&](boost::system::error_code ec) { first = ec; }));
    w->async_wait(asio::bind_executor(io, [&](boost::system::error_code ec) { second = ec; }));
    io.poll();
    EXPECT_EQ(second, asio::error::already_started);
    EXPECT_FALSE(first) << "the parked wait was completed or dropped by the second one";
    w->wake();
    // A context that has run out of work is stopped, and poll() would then run nothing until it is
    // restarted.
    io.restart();
    io.poll();
    EXPECT_EQ(first, boost::system::error_code());
}

TEST(Waker, ParkedWaitIsDestroyedWithItsContextWhicheverGoesFirst) {
    for (bool waker_outlives_context : {true, false}) {
        SCOPED_TRACE(waker_outlives_context);
        auto destroyed = std::make_shared<std::atomic<int>>(0);
        // Counts the destruction of the handler once, however often it is moved: a moved-from
        // Witness has a null pointer and adds nothing.
        struct Witness {
            std::shared_ptr<std::atomic<int>> n;
            Witness(std::shared_ptr<std::atomic<int>> c) : n(std::move(c)) {}
            Witness(Witness&& o) noexcept : n(std::move(o.n)) {}
            ~Witness() {
                if (n) ++*n;
            }
        };
        auto io = std::make_unique<asio::io_context>();
        auto w = Waker::create();
        bool called = false;
        w->async_wait(asio::bind_executor(*io, [&called, witness = Witness(destroyed)](boost::system::error_code) {
            called = true;
        }));
        if (waker_outlives_context) {
            io.reset();
            EXPECT_EQ(destroyed->load(), 1);
            w->wake();  // nothing left to complete
            w.reset();
        } else {
            w.reset();  // the parked handler keeps nothing alive but itself
            io.reset();
            EXPECT_EQ(destroyed->load(), 1);
        }
        EXPECT_FALSE(called);
    }
}

// Counts the coroutine frames that are still alive, and the tasks about to park.
struct Probe {
    std::atomic<int> alive{0};
    std::atomic<int> parking{0};
};
// Lives as a local of a coroutine, so the count drops both when the coroutine ends and when its
// suspended frame is destroyed.
struct InFrame {
    std::shared_ptr<Probe> p;
    explicit InFrame(std::shared_ptr<Probe> probe) : p(std::move(probe)) { ++p->alive; }
    InFrame(const InFrame&) = delete;
    ~InFrame() { --p->alive; }
};
using P = std::shared_ptr<Probe>;

// A task that holds `held` (a channel end, a lock guard) and sleeps for an hour.
template <typename... H>
asio::awaitable<void> hold_for_an_hour(P p, [[maybe_unused]] H... held) {
    InFrame f(p);
    ++p->parking;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
}

struct ShutdownCase {
    const char* name;
    // How many times the case raises Probe::parking, which is not always the number of coroutines
    // it starts.
    int tasks;
    void (*start)(const asio::any_io_executor& pool, P p);
};

const ShutdownCase kShutdownCases[] = {
    {"a loop receiving while a pump holds the sender", 2,
     [](const asio::any_io_executor& pool, P p) {
         auto [tx, rx] = channel<int>(4);
         spawn(pool, [](P p, Receiver<int> rx) -> asio::awaitable<void> {
             InFrame f(p);
             ++p->parking;
             while (co_await rx.recv()) {
             }
         }(p, std::move(rx)));
         // Keeping the sender alive keeps the channel open; without it recv() would report the end
         // and the loop would finish instead of parking.
         spawn(pool, hold_for_an_hour(p, std::move(tx)));
     }},
    {"a send into a full channel", 2,
     [](const asio::any_io_executor& pool, P p) {
         auto [tx, rx] = channel<int>(1);
         (void)tx.try_send(0);
         // The channel has room for one item and already holds the 0, so this send has to wait.
         spawn(pool, [](P p, Sender<int> tx) -> asio::awaitable<void> {
             InFrame f(p);
             ++p->parking;
             co_await tx.send(1);
         }(p, std::move(tx)));
         spawn(pool, hold_for_an_hour(p, std::move(rx)));
     }},
    {"a select over channels and an interval", 2,
     [](const asio::any_io_executor& pool, P p) {
         auto [tx1, rx1] = channel<int>(1);
         auto [tx2, rx2] = channel<int>(1);
         spawn(pool, [](P p, Receiver<int> a, Receiver<int> b) -> asio::awaitable<void> {
             InFrame f(p);
             Interval iv(co_await asio::this_coro::executor, std::chrono::hours(1));
             co_await select(a, b, iv);  // the immediate first tick
             ++p->parking;
             co_await select(a, b, iv);
         }(p, std::move(rx1), std::move(rx2)));
         // With both senders alive and their channels empty, the second select has nothing ready
         // until the next tick, an hour away.
         spawn(pool, hold_for_an_hour(p, std::move(tx1), std::move(tx2)));
     }},
    {"an interval's tick", 1,
     [](const asio::any_io_executor& pool, P p) {
         spawn(pool, [](P p) -> asio::awaitable<void> {
             InFrame f(p);
             Interval iv(co_await asio::this_coro::executor, std::chrono::hours(1));
             co_await iv.tick();
             // Counted after the first tick, so that the task is reported only when it is about to
             // wait the full hour.
             ++p->parking;
             co_await iv.tick();
         }(p));
     }},
    {"a lock wait while another task holds the lock", 2,
     [](const asio::any_io_executor& pool, P p) {
         spawn(pool, [](P p, asio::any_io_executor pool) -> asio::awaitable<void> {
             // Shared because a Guard holds a bare pointer to its mutex: each task's own reference
             // keeps the mutex alive while that task's guard exists.
             auto m = std::make_shared<AsyncMutex>();
             auto g = co_await m->lock();
             spawn(pool, [](P p, std::shared_ptr<AsyncMutex> m) -> asio::awaitable<void> {
                 InFrame f(p);
                 ++p->parking;
                 auto g = co_await m->lock();
             }(p, m));
             // Awaited, not spawned, so g stays locked in this frame. The count of 2 comes from
             // the waiter and from this call; the outer coroutine does not count itself.
             co_await hold_for_an_hour(p, m);
         }(p, pool));
     }},
    {"a join of a task that sleeps", 2,
     [](const asio::any_io_executor& pool, P p) {
         auto sleeper = spawn_joinable(pool, hold_for_an_hour(p));
         spawn(pool, [](P p, JoinHandle h) -> asio::awaitable<void> {
             InFrame f(p);
             ++p->parking;
             co_await h.join();
         }(p, sleeper));
     }},
    {"a select on a pending operation", 2,
     [](const asio::any_io_executor& pool, P p) {
         spawn(pool, [](P p) -> asio::awaitable<void> {
             InFrame f(p);
             PendingOp<int> op;
             // The inner operation counts itself through hold_for_an_hour and the outer task
             // counts itself below, which makes 2.
             op.start(co_await asio::this_coro::executor, [](P p) -> asio::awaitable<int> {
                 co_await hold_for_an_hour(p);
                 co_return 1;
             }(p));
             ++p->parking;
             co_await select(op);
         }(p));
     }},
};

TEST(Runtime, ShutsDownPromptlyWithTasksParkedAnywhere) {
    for (const ShutdownCase& c : kShutdownCases) {
        SCOPED_TRACE(c.name);
        auto p = std::make_shared<Probe>();
        auto rt = std::move(Runtime::create(4)).value();
        c.start(rt->executor(), p);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (p->parking.load() < c.tasks && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        // Stops here if some task never got that far, since the checks below would then say
        // nothing about parked tasks.
        ASSERT_EQ(p->parking.load(), c.tasks);
        std::this_thread::sleep_for(20ms);  // from about to park to parked
        // Shows that frames really exist before the teardown, so the zero afterwards means they
        // were destroyed.
        EXPECT_GT(p->alive.load(), 0);
        // The limit is far below the one-hour timers, so a shutdown that waited for them would be
        // caught. Capturing by reference works because the helper joins its thread before it
        // returns.
        testing::finishes_within(20s, c.name, [&] { rt.reset(); });
        // Every parked task was destroyed with the runtime: nothing leaks, every destructor ran.
        EXPECT_EQ(p->alive.load(), 0);
    }
}

}  // namespace
}  // namespace tavik_base
