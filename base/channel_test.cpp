#include "base/channel.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/interval.hpp"
#include "base/runtime.hpp"
#include "base/select.hpp"

namespace tavik_base {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

std::unique_ptr<Runtime> make_runtime(unsigned n = 4) {
    auto rt = Runtime::create(n);
    EXPECT_TRUE(rt);
    return std::move(rt).value();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Counts live instances, so tests can see when buffered items are destroyed.
struct Tracked {
    static inline std::atomic<int> live{0};
    int v = 0;
    explicit Tracked(int x) : v(x) { ++live; }
    Tracked(Tracked&& o) noexcept : v(o.v) { ++live; }
    Tracked& operator=(Tracked&&) = default;
    ~Tracked() { --live; }
};

TEST(Channel, LastSenderGoneDeliversBufferedItemsThenCloses) {
    auto rt = make_runtime();
    auto got = rt->block_on([]() -> asio::awaitable<std::vector<int>> {
        auto [tx, rx] = channel<int>(8);
        {
            auto tx2 = tx;
            co_await tx.send(1);
            co_await tx2.send(2);
            co_await tx2.send(3);
            auto moved = std::move(tx);
        }  // every sender is gone now
        std::vector<int> out;
        while (auto v = co_await rx.recv()) out.push_back(*v);
        EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
        co_return out;
    }());
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(Channel, TryOperationsTellFullEmptyAndClosedApart) {
    auto [tx, rx] = channel<int>(1);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_EQ(tx.try_send(2).error(), TrySendError::Full);
    EXPECT_EQ(*rx.try_recv(), 1);
    rx.close();
    EXPECT_EQ(tx.try_send(3).error(), TrySendError::Closed);
    EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, ReceiverCloseFailsSendsButKeepsBufferedItems) {
    auto rt = make_runtime();
    rt->block_on([]() -> asio::awaitable<void> {
        auto [tx, rx] = channel<int>(4);
        co_await tx.send(7);
        rx.close();
        EXPECT_FALSE(co_await tx.send(8));
        EXPECT_EQ(*co_await rx.recv(), 7);
        EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);  // a sender still exists
    }());
}

TEST(Channel, DestroyingReceiverDestroysItemsAndFailsBlockedSender) {
    auto rt = make_runtime();
    Tracked::live = 0;
    rt->block_on([]() -> asio::awaitable<void> {
        auto [tx, rx_tmp] = channel<Tracked>(2);
        auto rx = std::make_unique<Receiver<Tracked>>(std::move(rx_tmp));
        co_await tx.send(Tracked(1));
        co_await tx.send(Tracked(2));
        EXPECT_EQ(Tracked::live.load(), 2);
        // A third send blocks on the full buffer until the receiver goes away.
        auto blocked = spawn_joinable(co_await asio::this_coro::executor,
                                      [](Sender<Tracked> s) -> asio::awaitable<void> {
                                          EXPECT_FALSE(co_await s.send(Tracked(3)));
                                      }(tx));
        co_await sleep_for(20ms);
        EXPECT_FALSE(blocked.is_finished());
        rx.reset();
        co_await blocked.join();
        EXPECT_EQ(Tracked::live.load(), 0);
        EXPECT_FALSE(co_await tx.send(Tracked(4)));
    }());
    EXPECT_EQ(Tracked::live.load(), 0);
}

TEST(Channel, SendWaitsForRoom) {
    auto rt = make_runtime();
    rt->block_on([]() -> asio::awaitable<void> {
        auto [tx, rx] = channel<int>(1);
        co_await tx.send(1);
        auto second = spawn_joinable(co_await asio::this_coro::executor,
                                     [](Sender<int> s) -> asio::awaitable<void> { EXPECT_TRUE(co_await s.send(2)); }(tx));
        co_await sleep_for(20ms);
        EXPECT_FALSE(second.is_finished());
        EXPECT_EQ(*co_await rx.recv(), 1);
        co_await second.join();
        EXPECT_EQ(*co_await rx.recv(), 2);
    }());
}

TEST(Channel, AbandonedReceiveLosesNothing) {
    auto rt = make_runtime();
    static constexpr int kItems = 2000;
    auto received = rt->block_on([]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = channel<int>(4);
        // The producer trickles items while the consumer keeps abandoning receives on a very short time-out;
        // every item must still arrive exactly once and in order.
        spawn(ex, [](Sender<int> s) -> asio::awaitable<void> {
            for (int i = 0; i < kItems; ++i) {
                co_await s.send(i);
                if (i % 64 == 0) co_await sleep_for(1ms);
            }
        }(std::move(tx)));
        int next = 0, timeouts = 0;
        for (;;) {
            asio::steady_timer t(ex, 50us);
            auto r = co_await (rx.recv() || t.async_wait(asio::use_awaitable));
            if (r.index() == 1) {
                ++timeouts;
                continue;
            }
            auto v = std::get<0>(r);
            if (!v) break;
            EXPECT_EQ(*v, next);
            ++next;
        }
        EXPECT_GT(timeouts, 0);
        co_return next;
    }());
    EXPECT_EQ(received, kItems);
}

TEST(Channel, ManySendersKeepPerSenderOrder) {
    auto rt = make_runtime();
    static constexpr int kSenders = 4, kEach = 5000;
    auto counts = rt->block_on([]() -> asio::awaitable<std::vector<int>> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = channel<std::pair<int, int>>(16);
        for (int s = 0; s < kSenders; ++s) {
            spawn(ex, [](Sender<std::pair<int, int>> tx, int id) -> asio::awaitable<void> {
                for (int i = 0; i < kEach; ++i) co_await tx.send({id, i});
            }(tx, s));
        }
        { auto drop = std::move(tx); }
        std::vector<int> next(kSenders, 0);
        while (auto v = co_await rx.recv()) {
            EXPECT_EQ(v->second, next[v->first]);
            next[v->first] = v->second + 1;
        }
        co_return next;
    }());
    EXPECT_EQ(counts, std::vector<int>(kSenders, kEach));
}

TEST(Select, TakesFromEverySourceWithoutLoss) {
    auto rt = make_runtime();
    static constexpr int kEach = 3000;
    rt->block_on([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [txa, rxa] = channel<int>(8);
        auto [txb, rxb] = channel<int>(8);
        auto producer = [](Sender<int> s) -> asio::awaitable<void> {
            for (int i = 0; i < 3000; ++i) co_await s.send(i);
        };
        spawn(ex, producer(std::move(txa)));
        spawn(ex, producer(std::move(txb)));
        Interval tick(ex, 5ms);
        int a = 0, b = 0, ticks = 0;
        bool a_open = true, b_open = true;
        while (a_open || b_open) {
            // A closed channel stays ready; keep selecting only on the open ones.
            if (a_open && b_open) {
                auto r = co_await select(rxa, rxb, tick);
                if (r.index() == 0) {
                    if (auto v = std::get<0>(r)) EXPECT_EQ(*v, a++); else a_open = false;
                } else if (r.index() == 1) {
                    if (auto v = std::get<1>(r)) EXPECT_EQ(*v, b++); else b_open = false;
                } else {
                    ++ticks;
                }
            } else {
                auto& rx = a_open ? rxa : rxb;
                int& n = a_open ? a : b;
                while (auto v = co_await rx.recv()) EXPECT_EQ(*v, n++);
                (a_open ? a_open : b_open) = false;
            }
        }
        EXPECT_EQ(a, kEach);
        EXPECT_EQ(b, kEach);
        EXPECT_GE(ticks, 1);  // the first tick is immediate
    }());
}

TEST(Select, StartsAtARandomSourceSoNeitherStarves) {
    auto rt = make_runtime(1);
    rt->block_on([]() -> asio::awaitable<void> {
        auto [txa, rxa] = channel<int>(1000);
        auto [txb, rxb] = channel<int>(1000);
        for (int i = 0; i < 1000; ++i) {
            (void)txa.try_send(int{i});
            (void)txb.try_send(int{i});
        }
        int from_a = 0;
        for (int i = 0; i < 1000; ++i) {
            auto r = co_await select(rxa, rxb);
            from_a += r.index() == 0;
        }
        EXPECT_GT(from_a, 400);
        EXPECT_LT(from_a, 600);
    }());
}

TEST(Interval, FirstTickImmediateThenCatchesUpMissedTicks) {
    // A long period keeps the test meaningful on a slow, loaded machine: a tick that waited for its
    // schedule would take at least 200 ms, one delivered at once far less.
    static constexpr auto kPeriod = std::chrono::milliseconds(200);
    auto rt = make_runtime(2);
    rt->block_on([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Interval iv(ex, kPeriod);
        auto t0 = Interval::clock::now();
        auto first = co_await iv.tick();
        EXPECT_LT(Interval::clock::now() - t0, kPeriod / 2);
        co_await sleep_for(std::chrono::milliseconds(700));  // misses the ticks due at 200, 400 and 600 ms
        std::vector<Interval::clock::time_point> due;
        auto before = Interval::clock::now();
        for (int i = 0; i < 3; ++i) due.push_back((co_await iv.tick()).scheduled);
        EXPECT_LT(Interval::clock::now() - before, kPeriod / 2);  // delivered back to back
        EXPECT_EQ(due[0] - first.scheduled, kPeriod);
        EXPECT_EQ(due[2] - due[1], kPeriod);
        auto next = co_await iv.tick();  // the one due at 800 ms waits for its time
        EXPECT_EQ(next.scheduled - due[2], kPeriod);
        EXPECT_GE(Interval::clock::now(), next.scheduled);
    }());
}

}  // namespace
}  // namespace tavik_base
