// Spawning, joining and time-outs under real parallelism (run under TSan as well).
#include "base/runtime.hpp"
#include "base/timeout.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <thread>

namespace tavik_base {
namespace {

using namespace std::chrono_literals;

// Blocks the calling thread until `n` callers have arrived or `limit` passes; true if all arrived. Tasks
// that can only arrive one after another (same strand, same thread) never complete the latch.
bool arrive_and_wait_for(std::latch& l, std::chrono::milliseconds limit) {
    // std::latch has no timed wait, so the arrival is counted first and try_wait is then polled. A
    // caller that gives up stays counted, so later callers can still complete the latch.
    l.count_down();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!l.try_wait()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(Spawn, TasksSpawnedFromATaskRunInParallelWithEachOther) {
    auto rt = std::move(Runtime::create(4)).value();
    // Each task blocks the thread it runs on, so all four arrive in time only if they hold four
    // threads at once. Run one after another, the first three would give up with the latch at 3, 2
    // and 1, the fourth would bring it to 0, and the result would be 1.
    auto ok = rt->block_on([]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        auto meeting = std::make_shared<std::latch>(4);
        auto met = std::make_shared<std::atomic<int>>(0);
        std::vector<JoinHandle> tasks;
        for (int i = 0; i < 4; ++i) {
            // The pointers go in as parameters because a coroutine keeps its parameters in its
            // frame. Captures would live in the lambda object, a temporary gone at the end of this
            // statement.
            tasks.push_back(spawn_joinable(ex, [](std::shared_ptr<std::latch> l, std::shared_ptr<std::atomic<int>> m) -> asio::awaitable<void> {
                if (arrive_and_wait_for(*l, 5000ms)) ++*m;
                co_return;
            }(meeting, met)));
        }
        for (auto& t : tasks) co_await t.join();
        co_return met->load();
    }());
    EXPECT_EQ(ok, 4);
}

TEST(Spawn, NeverStartsInsideTheSpawnersTurn) {
    // One worker: a child that started inline would run before spawn() returned.
    auto rt = std::move(Runtime::create(1)).value();
    bool started_before_return = rt->block_on([]() -> asio::awaitable<bool> {
        auto returned = std::make_shared<std::atomic<bool>>(false);
        auto early = std::make_shared<std::atomic<bool>>(false);
        auto h = spawn_joinable(co_await asio::this_coro::executor, [](auto r, auto e) -> asio::awaitable<void> {
            if (!r->load()) e->store(true);
            co_return;
        }(returned, early));
        // Nothing between the spawn and this store suspends the spawner, so a child that waits for
        // the spawner's turn to end finds the flag set.
        returned->store(true);
        co_await h.join();
        co_return early->load();
    }());
    EXPECT_FALSE(started_before_return);
}

TEST(JoinHandle, SeveralTasksJoinOneTask) {
    auto rt = std::move(Runtime::create(4)).value();
    int joined = rt->block_on([]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        // The 50 ms sleep gives the joiners time to be waiting when the target ends, so that one
        // completion has to release all three.
        auto target = spawn_joinable(ex, []() -> asio::awaitable<void> { co_await sleep(50ms); }());
        auto count = std::make_shared<std::atomic<int>>(0);
        std::vector<JoinHandle> joiners;
        for (int i = 0; i < 3; ++i) {
            joiners.push_back(spawn_joinable(ex, [](JoinHandle t, auto c) -> asio::awaitable<void> {
                co_await t.join();
                ++*c;
            }(target, count)));
        }
        for (auto& j : joiners) co_await j.join();
        co_return count->load();
    }());
    EXPECT_EQ(joined, 3);
}

TEST(WithTimeout, GivesTheValueOrNothingAndCancelsTheLateOperation) {
    auto rt = std::move(Runtime::create(2)).value();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // This closure lives until block_on returns, so a capture is enough here. The slow operation
    // below can still be unwinding after with_timeout has answered, so it takes its own copy of
    // the pointer as a parameter.
    auto [fast, slow, done_void] = rt->block_on([cancelled]() -> asio::awaitable<std::tuple<std::optional<int>, std::optional<int>, bool>> {
        auto fast = co_await with_timeout(2s, []() -> asio::awaitable<int> {
            co_await sleep(1ms);
            co_return 7;
        }());
        auto slow = co_await with_timeout(30ms, [](auto c) -> asio::awaitable<int> {
            try {
                co_await sleep(10s);
            } catch (const boost::system::system_error&) {
                c->store(true);
                throw;
            }
            co_return 8;
        }(cancelled));
        bool v = co_await with_timeout(2s, []() -> asio::awaitable<void> { co_await sleep(1ms); }());
        co_return std::make_tuple(fast, slow, v);
    }());
    EXPECT_EQ(fast, std::optional<int>(7));
    EXPECT_EQ(slow, std::nullopt);
    EXPECT_TRUE(done_void);
    // The answer may arrive before the cancelled operation has reached its catch block, so the
    // flag is polled for about a second (500 rounds of 2 ms).
    for (int i = 0; i < 500 && !cancelled->load(); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(cancelled->load()) << "the timed-out operation was never told to stop";
}

TEST(WithTimeout, ResultOfAnOperationThatIgnoresCancellationIsDestroyedWhenItEnds) {
    auto rt = std::move(Runtime::create(2)).value();
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    auto r = rt->block_on([destroyed]() -> asio::awaitable<std::optional<std::shared_ptr<int>>> {
        co_return co_await with_timeout(20ms, [](auto d) -> asio::awaitable<std::shared_ptr<int>> {
            // A wait with no cancellation slot: like a transport operation, it runs to its end.
            asio::steady_timer t(co_await asio::this_coro::executor, 150ms);
            co_await t.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
            // The deleter counts destructions, which makes visible a result that no caller
            // receives: the time-out strikes at 20 ms and this object is made only after about 150
            // ms.
            co_return std::shared_ptr<int>(new int(1), [d](int* p) {
                ++*d;
                delete p;
            });
        }(destroyed));
    }());
    EXPECT_FALSE(r.has_value());
    for (int i = 0; i < 1000 && destroyed->load() == 0; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(destroyed->load(), 1);
}

TEST(WithTimeout, ExceptionInTimeReachesTheCaller) {
    auto rt = std::move(Runtime::create(2)).value();
    EXPECT_THROW(rt->block_on([]() -> asio::awaitable<void> {
        co_await with_timeout(1s, []() -> asio::awaitable<int> {
            throw std::runtime_error("boom");
            // Never reached, but without a co_return the lambda would be a plain function that
            // throws when called, before with_timeout had an operation to run.
            co_return 1;
        }());
    }()),
                 std::runtime_error);
}

TEST(RunAllWithTimeout, WaitsForEveryOutcomeInOrder) {
    auto rt = std::move(Runtime::create(4)).value();
    auto out = rt->block_on([]() -> asio::awaitable<std::vector<std::optional<int>>> {
        auto after = [](std::chrono::milliseconds d, int v) -> asio::awaitable<int> {
            co_await sleep(d);
            co_return v;
        };
        std::vector<asio::awaitable<int>> ops;
        ops.push_back(after(5s, 1));     // times out
        ops.push_back(after(1ms, 2));    // early success does not end the wait
        ops.push_back(after(120ms, 3));  // finishes last but in time
        co_return co_await run_all_with_timeout(std::move(ops), 400ms);
    }());
    // Results follow the order of ops, not of finishing: the second ends first, the third at about
    // 120 ms, and the first is cut off at 400 ms. The size is asserted because the lines below
    // index the vector.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], std::nullopt);
    EXPECT_EQ(out[1], std::optional<int>(2));
    EXPECT_EQ(out[2], std::optional<int>(3));
}

TEST(RunAllWithTimeout, OperationsRunInParallel) {
    auto rt = std::move(Runtime::create(3)).value();
    auto out = rt->block_on([]() -> asio::awaitable<std::vector<std::optional<bool>>> {
        auto meeting = std::make_shared<std::latch>(3);
        std::vector<asio::awaitable<bool>> ops;
        for (int i = 0; i < 3; ++i) {
            ops.push_back([](auto l) -> asio::awaitable<bool> { co_return arrive_and_wait_for(*l, 5000ms); }(meeting));
        }
        // The limit is longer than one 5 s latch wait, so an operation that waits in vain from the
        // start can report false itself before the time-out would turn it into nullopt.
        co_return co_await run_all_with_timeout(std::move(ops), 10s);
    }());
    for (auto& o : out) EXPECT_EQ(o, std::optional<bool>(true));
}

}  // namespace
}  // namespace tavik_base
