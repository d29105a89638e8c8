#include "cli/commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tavik_cli {
namespace {

namespace asio = boost::asio;

TEST(Runtime, CommandCodeRunsOnTheCallerAndSpawnedTasksOnWorkers) {
    auto rt = Runtime::build(2);
    ASSERT_TRUE(rt);
    EXPECT_EQ((*rt)->worker_count(), 2u);
    const auto caller = std::this_thread::get_id();
    std::thread::id command_thread, task_thread;

    auto command = [&]() -> CommandTask {
        command_thread = std::this_thread::get_id();
        std::promise<std::thread::id> spawned;
        auto done = spawned.get_future();
        asio::co_spawn(
            (*rt)->io(), [&]() -> asio::awaitable<void> {
                spawned.set_value(std::this_thread::get_id());
                co_return;
            },
            asio::detached);
        // Waiting on a timer of the worker pool resumes the command on the caller's thread.
        asio::steady_timer timer((*rt)->io(), std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
        task_thread = done.get();
        EXPECT_EQ(std::this_thread::get_id(), caller);
        co_return tavik_base::fail("stopped {}", 1);
    };
    const auto r = block_on(**rt, command());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "stopped 1");
    EXPECT_EQ(command_thread, caller);
    EXPECT_NE(task_thread, caller);
    EXPECT_NE(task_thread, std::thread::id{});

    // The runtime serves a second command too, and an escaping exception reaches the caller.
    auto ok = []() -> CommandTask { co_return tavik_base::Result<void>{}; };
    EXPECT_TRUE(block_on(**rt, ok()));
    auto throws = []() -> CommandTask {
        throw std::runtime_error("bug");
        co_return tavik_base::Result<void>{};
    };
    EXPECT_THROW((void)block_on(**rt, throws()), std::runtime_error);
}

TEST(Runtime, DefaultsToOneWorkerPerCore) {
    auto rt = Runtime::build();
    ASSERT_TRUE(rt);
    EXPECT_GE((*rt)->worker_count(), 1u);
    EXPECT_LE((*rt)->worker_count(), std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace tavik_cli
