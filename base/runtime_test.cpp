#include "base/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace tavik_base {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

TEST(Runtime, BlockOnReturnsTheValueAndSpawnsRunOnWorkers) {
    auto rt = std::move(Runtime::create(3)).value();
    EXPECT_EQ(rt->worker_count(), 3u);
    auto main_thread = std::this_thread::get_id();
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
    rt->block_on([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        AsyncMutex m;
        std::atomic<int> inside{0};
        int counter = 0;
        std::vector<JoinHandle> tasks;
        for (int t = 0; t < 8; ++t) {
            // Arguments, not captures: the closure is gone once the coroutine is spawned.
            tasks.push_back(spawn_joinable(ex, [](AsyncMutex& m, std::atomic<int>& inside, int& counter) -> asio::awaitable<void> {
                for (int i = 0; i < 200; ++i) {
                    auto g = co_await m.lock();
                    EXPECT_EQ(inside.fetch_add(1), 0);
                    int c = counter;
                    if (i % 50 == 0) {
                        asio::steady_timer tm(co_await asio::this_coro::executor, 100us);
                        co_await tm.async_wait(asio::use_awaitable);
                    }
                    counter = c + 1;
                    inside.fetch_sub(1);
                }
            }(m, inside, counter)));
        }
        for (auto& t : tasks) co_await t.join();
        EXPECT_EQ(counter, 1600);
    }());
}

TEST(AsyncMutex, AbandonedLockWaitDoesNotStrandTheLock) {
    auto rt = std::move(Runtime::create(2)).value();
    rt->block_on([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        AsyncMutex m;
        auto g = std::make_optional(co_await m.lock());
        asio::steady_timer t(ex, 10ms);
        auto r = co_await (m.lock() || t.async_wait(asio::use_awaitable));
        EXPECT_EQ(r.index(), 1u);
        g.reset();
        auto again = m.try_lock();
        EXPECT_TRUE(again.has_value());
    }());
}

}  // namespace
}  // namespace tavik_base
