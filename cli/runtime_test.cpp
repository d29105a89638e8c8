#include "cli/commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "base/testing/watchdog.hpp"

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

// The shape of `wg` at exit: the command returns while a loop on the workers waits on a channel whose
// sender a pump holds, and the pump waits for input; something the command left on the main context waits
// too. Ending the process destroys the runtime, which must return, and take the waiting tasks with it.
TEST(Runtime, EndsPromptlyWithTasksStillWaiting) {
    auto rt = Runtime::build(4);
    ASSERT_TRUE(rt);
    auto alive = std::make_shared<std::atomic<int>>(0);
    struct Alive {
        std::shared_ptr<std::atomic<int>> n;
        explicit Alive(std::shared_ptr<std::atomic<int>> c) : n(std::move(c)) { ++*n; }
        ~Alive() { --*n; }
    };
    auto command = [&]() -> CommandTask {
        auto [uplink_tx, uplink_rx] = tavik_base::channel<int>(4096);
        auto [leftover_tx, leftover_rx] = tavik_base::channel<int>(1);
        tavik_base::spawn((*rt)->io().get_executor(), [](std::shared_ptr<std::atomic<int>> n, tavik_base::Receiver<int> rx) -> asio::awaitable<void> {
            Alive a(n);
            while (co_await rx.recv()) {
            }
        }(alive, std::move(uplink_rx)));
        tavik_base::spawn((*rt)->io().get_executor(), [](std::shared_ptr<std::atomic<int>> n, tavik_base::Sender<int> tx) -> asio::awaitable<void> {
            Alive a(n);
            asio::steady_timer input(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await input.async_wait(asio::use_awaitable);
            co_await tx.send(1);
        }(alive, std::move(uplink_tx)));
        asio::co_spawn((*rt)->main_context(), [](std::shared_ptr<std::atomic<int>> n, tavik_base::Receiver<int> rx, [[maybe_unused]] tavik_base::Sender<int> tx) -> asio::awaitable<void> {
            Alive a(n);
            co_await rx.recv();  // its own sender is held right here: it never gets anything
        }(alive, std::move(leftover_rx), std::move(leftover_tx)), asio::detached);
        // Until all three are waiting (bounded, for a loaded machine).
        for (int i = 0; i < 1000 && alive->load() < 3; ++i) {
            asio::steady_timer settle((*rt)->io(), std::chrono::milliseconds(10));
            co_await settle.async_wait(asio::use_awaitable);
        }
        co_return tavik_base::Result<void>{};
    };
    ASSERT_TRUE(block_on(**rt, command()));
    EXPECT_EQ(alive->load(), 3);
    tavik_base::testing::finishes_within(std::chrono::seconds(20), "destroying the runtime", [&] { rt->reset(); });
    EXPECT_EQ(alive->load(), 0);
}

TEST(Runtime, DefaultsToOneWorkerPerCoreUpToTheCap) {
    cpu_set_t set;
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    const auto cores = static_cast<std::size_t>(CPU_COUNT(&set));
    ASSERT_GE(cores, 1u);
    auto rt = Runtime::build();
    ASSERT_TRUE(rt);
    EXPECT_EQ((*rt)->worker_count(), std::min(cores, Runtime::kMaxDefaultWorkers));
}

TEST(Runtime, AnExplicitCountIsNotCapped) {
    const std::size_t wanted = Runtime::kMaxDefaultWorkers + 2;
    auto rt = Runtime::build(wanted);
    ASSERT_TRUE(rt);
    EXPECT_EQ((*rt)->worker_count(), wanted);
}

}  // namespace
}  // namespace tavik_cli
