#include "base/channel.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/interval.hpp"
#include "base/pending_op.hpp"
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

// An item that tells its size, for the byte bound.
struct Blob {
    std::vector<std::uint8_t> bytes;
    std::size_t queued_bytes() const { return bytes.size(); }
};

TEST(Channel, ByteBoundRefusesWhatWouldExceedItButAlwaysTakesOneItem) {
    auto [tx, rx] = channel<Blob>(100, 1000);
    EXPECT_TRUE(tx.has_room());
    // Alone, an item larger than the bound is taken: a lone large item must not block the channel.
    EXPECT_TRUE(tx.try_send(Blob{std::vector<std::uint8_t>(1500)}));
    EXPECT_FALSE(tx.has_room());
    EXPECT_EQ(tx.try_send(Blob{std::vector<std::uint8_t>(1)}).error(), TrySendError::Full);
    EXPECT_EQ(rx.try_recv()->bytes.size(), 1500u);
    // Bytes taken out give their room back, to the byte.
    EXPECT_TRUE(tx.try_send(Blob{std::vector<std::uint8_t>(600)}));
    EXPECT_TRUE(tx.try_send(Blob{std::vector<std::uint8_t>(400)}));
    EXPECT_EQ(tx.try_send(Blob{std::vector<std::uint8_t>(1)}).error(), TrySendError::Full);
    EXPECT_TRUE(tx.try_send(Blob{}));  // an empty item still fits at exactly the bound
    EXPECT_EQ(rx.try_recv()->bytes.size(), 600u);
    EXPECT_TRUE(tx.try_send(Blob{std::vector<std::uint8_t>(600)}));
    EXPECT_EQ(tx.try_send(Blob{std::vector<std::uint8_t>(1)}).error(), TrySendError::Full);
    // The item count still bounds small items.
    auto [tx2, rx2] = channel<Blob>(2, 1000);
    EXPECT_TRUE(tx2.try_send(Blob{}));
    EXPECT_TRUE(tx2.try_send(Blob{}));
    EXPECT_FALSE(tx2.has_room());
    EXPECT_EQ(tx2.try_send(Blob{}).error(), TrySendError::Full);
    rx2.close();
    EXPECT_FALSE(tx2.has_room());
}

TEST(Channel, SendWaitsForByteRoom) {
    auto rt = make_runtime();
    rt->block_on([]() -> asio::awaitable<void> {
        auto [tx, rx] = channel<Blob>(100, 100);
        EXPECT_TRUE(tx.try_send(Blob{std::vector<std::uint8_t>(80)}));
        auto sent = std::make_shared<std::atomic<bool>>(false);
        auto ex = co_await asio::this_coro::executor;
        spawn(ex, [](Sender<Blob> tx, std::shared_ptr<std::atomic<bool>> sent) -> asio::awaitable<void> {
            // Named first: GCC 12 destroys a temporary argument of a co_await twice.
            Blob blob{std::vector<std::uint8_t>(50)};
            co_await tx.send(std::move(blob));
            *sent = true;
        }(tx, sent));
        co_await sleep_for(50ms);
        EXPECT_FALSE(sent->load());  // 80 + 50 bytes would pass the bound of 100
        EXPECT_EQ(rx.try_recv()->bytes.size(), 80u);
        auto second = co_await rx.recv();
        EXPECT_EQ(second->bytes.size(), 50u);
    }());
}

TEST(Channel, ReceiverCloseFailsSendsButKeepsBufferedItemsThenEnds) {
    auto rt = make_runtime();
    rt->block_on([]() -> asio::awaitable<void> {
        auto [tx, rx] = channel<int>(4);
        co_await tx.send(7);
        co_await tx.send(8);
        rx.close();
        EXPECT_FALSE(co_await tx.send(9));
        // A sender still lives, yet draining ends: the receiver has closed its side.
        EXPECT_EQ(*co_await rx.recv(), 7);
        EXPECT_EQ(*rx.try_recv(), 8);
        EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
        EXPECT_EQ(co_await rx.recv(), std::nullopt);
        EXPECT_TRUE(tx.is_closed());
    }());
}

TEST(Channel, CloseWakesABlockedSenderAndEndsAParkedSelect) {
    auto rt = make_runtime();
    rt->block_on([](asio::any_io_executor pool) -> asio::awaitable<void> {
        auto [tx, rx] = channel<int>(1);
        co_await tx.send(1);
        auto blocked = spawn_joinable(pool, [](Sender<int> s) -> asio::awaitable<void> {
            EXPECT_FALSE(co_await s.send(2));  // waits for room until the close
        }(tx));
        co_await sleep_for(20ms);
        EXPECT_FALSE(blocked.is_finished());
        rx.close();
        co_await blocked.join();
        auto r = co_await select(rx);
        EXPECT_EQ(std::get<0>(r), 1);
        r = co_await select(rx);
        EXPECT_EQ(std::get<0>(r), std::nullopt);  // drained and closed, senders alive or not
    }(rt->executor()));
}

TEST(Channel, MovedFromSenderFailsInsteadOfCrashing) {
    auto rt = make_runtime();
    rt->block_on([]() -> asio::awaitable<void> {
        auto [tx, rx] = channel<int>(4);
        Sender<int> taken = std::move(tx);
        EXPECT_EQ(tx.try_send(1).error(), TrySendError::Closed);
        EXPECT_FALSE(co_await tx.send(2));
        EXPECT_TRUE(tx.is_closed());
        Sender<int> copy_of_empty = tx;  // copying an empty sender gives another empty one
        EXPECT_FALSE(co_await copy_of_empty.send(3));
        // The moved-to sender is the channel's only one: dropping it ends the channel.
        EXPECT_TRUE(co_await taken.send(4));
        { auto drop = std::move(taken); }
        EXPECT_EQ(*co_await rx.recv(), 4);
        EXPECT_EQ(co_await rx.recv(), std::nullopt);
    }());
}

TEST(Channel, CapacityZeroIsRefused) {
    EXPECT_THROW(channel<int>(0), std::invalid_argument);
    auto [tx, rx] = channel<int>(1);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_EQ(tx.try_send(2).error(), TrySendError::Full);
}

TEST(Channel, DestroyingReceiverDestroysItemsAndFailsBlockedSender) {
    auto rt = make_runtime();
    Tracked::live = 0;
    rt->block_on([](asio::any_io_executor pool) -> asio::awaitable<void> {
        auto [tx, rx_tmp] = channel<Tracked>(2);
        auto rx = std::make_unique<Receiver<Tracked>>(std::move(rx_tmp));
        co_await tx.send(Tracked(1));
        co_await tx.send(Tracked(2));
        EXPECT_EQ(Tracked::live.load(), 2);
        // A third send blocks on the full buffer until the receiver goes away.
        auto blocked = spawn_joinable(pool, [](Sender<Tracked> s) -> asio::awaitable<void> {
            EXPECT_FALSE(co_await s.send(Tracked(3)));
        }(tx));
        co_await sleep_for(20ms);
        EXPECT_FALSE(blocked.is_finished());
        rx.reset();
        co_await blocked.join();
        EXPECT_EQ(Tracked::live.load(), 0);
        EXPECT_FALSE(co_await tx.send(Tracked(4)));
    }(rt->executor()));
    EXPECT_EQ(Tracked::live.load(), 0);
}

TEST(Channel, SendWaitsForRoom) {
    auto rt = make_runtime();
    rt->block_on([](asio::any_io_executor pool) -> asio::awaitable<void> {
        auto [tx, rx] = channel<int>(1);
        co_await tx.send(1);
        auto second = spawn_joinable(pool, [](Sender<int> s) -> asio::awaitable<void> { EXPECT_TRUE(co_await s.send(2)); }(tx));
        co_await sleep_for(20ms);
        EXPECT_FALSE(second.is_finished());
        EXPECT_EQ(*co_await rx.recv(), 1);
        co_await second.join();
        EXPECT_EQ(*co_await rx.recv(), 2);
    }(rt->executor()));
}

TEST(Channel, AbandonedReceiveLosesNothing) {
    auto rt = make_runtime();
    static constexpr int kItems = 2000;
    auto received = rt->block_on([](asio::any_io_executor pool) -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = channel<int>(4);
        // The producer trickles items while the consumer keeps abandoning receives on a very short time-out;
        // every item must still arrive exactly once and in order.
        spawn(pool, [](Sender<int> s) -> asio::awaitable<void> {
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
    }(rt->executor()));
    EXPECT_EQ(received, kItems);
}

TEST(Channel, ManySendersKeepPerSenderOrder) {
    auto rt = make_runtime();
    static constexpr int kSenders = 4, kEach = 5000;
    auto counts = rt->block_on([](asio::any_io_executor pool) -> asio::awaitable<std::vector<int>> {
        auto [tx, rx] = channel<std::pair<int, int>>(16);
        for (int s = 0; s < kSenders; ++s) {
            spawn(pool, [](Sender<std::pair<int, int>> tx, int id) -> asio::awaitable<void> {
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
    }(rt->executor()));
    EXPECT_EQ(counts, std::vector<int>(kSenders, kEach));
}

TEST(Select, TakesFromEverySourceWithoutLoss) {
    auto rt = make_runtime();
    static constexpr int kEach = 3000;
    rt->block_on([](asio::any_io_executor pool) -> asio::awaitable<void> {
        auto [txa, rxa] = channel<int>(8);
        auto [txb, rxb] = channel<int>(8);
        auto producer = [](Sender<int> s) -> asio::awaitable<void> {
            for (int i = 0; i < kEach; ++i) co_await s.send(i);
        };
        spawn(pool, producer(std::move(txa)));
        spawn(pool, producer(std::move(txb)));
        Interval tick(co_await asio::this_coro::executor, 5ms);
        int a = 0, b = 0, ticks = 0, a_ends = 0, b_ends = 0;
        // Each channel's end is reported once; after that select passes over it.
        while (a_ends == 0 || b_ends == 0) {
            auto r = co_await select(rxa, rxb, tick);
            if (r.index() == 0) {
                if (auto v = std::get<0>(r)) EXPECT_EQ(*v, a++); else ++a_ends;
            } else if (r.index() == 1) {
                if (auto v = std::get<1>(r)) EXPECT_EQ(*v, b++); else ++b_ends;
            } else {
                ++ticks;
            }
        }
        EXPECT_EQ(a, kEach);
        EXPECT_EQ(b, kEach);
        EXPECT_GE(ticks, 1);  // the first tick is immediate
    }(rt->executor()));
}

TEST(Select, ClosedChannelIsReportedOnceThenPassedOver) {
    auto rt = make_runtime();
    auto returns = rt->block_on([](asio::any_io_executor pool) -> asio::awaitable<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        auto [closed_tx, closed_rx] = channel<int>(4);
        { auto drop = std::move(closed_tx); }
        auto [tx, rx] = channel<int>(4);
        // The producer starts only after the first return, so that return cannot depend on how fast the
        // producer's first item is: with the open channel empty, only the closed one is ready.
        std::vector<std::string> seen;
        {
            auto first = co_await select(closed_rx, rx);
            seen.push_back(fmt::format("{}:{}", first.index(),
                                       first.index() == 0 ? (std::get<0>(first) ? "item" : "end") : "open"));
        }
        spawn(pool, [](Sender<int> s) -> asio::awaitable<void> {
            for (int i = 1; i <= 3; ++i) {
                co_await sleep_for(20ms);
                co_await s.send(int{i});
            }
        }(std::move(tx)));
        // Every later return of select, until it has parked for 300 ms with both channels ended. A select
        // that kept reporting the closed channel would return here without end.
        for (;;) {
            asio::steady_timer quiet(ex, 300ms);
            // The awaitable operators flatten select's variant: indices 0 and 1 are the channels, 2 the timer.
            auto r = co_await (select(closed_rx, rx) || quiet.async_wait(asio::use_awaitable));
            if (r.index() == 2) break;
            const auto& item = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
            seen.push_back(fmt::format("{}:{}", r.index(), item ? std::to_string(*item) : "end"));
            if (seen.size() > 10) break;
        }
        co_return seen;
    }(rt->executor()));
    // The closed channel's end once, wherever it fell among the live channel's items (ready sources are
    // looked at from a random start), and the live channel's items and end in order.
    ASSERT_EQ(returns.size(), 5u) << fmt::format("{}", fmt::join(returns, " "));
    std::vector<std::string> live;
    std::copy_if(returns.begin(), returns.end(), std::back_inserter(live), [](const std::string& r) { return r[0] == '1'; });
    EXPECT_EQ(std::count(returns.begin(), returns.end(), "0:end"), 1);
    EXPECT_EQ(live, (std::vector<std::string>{"1:1", "1:2", "1:3", "1:end"}));
}

TEST(Select, ParkedLoopDoesNotReArmAnIntervalWhoseDeadlineStayed) {
    // A loop parks once per item (the producer waits for each item's answer before sending the next),
    // with a long-period interval beside the channel: the timer is armed for its deadline once, not once
    // per park.
    auto rt = make_runtime();
    auto armed = rt->block_on([](asio::any_io_executor pool) -> asio::awaitable<std::uint64_t> {
        auto [tx, rx] = channel<int>(1);
        auto [ack_tx, ack_rx] = channel<int>(1);
        auto producer = spawn_joinable(pool, [](Sender<int> s, Receiver<int> acks) -> asio::awaitable<void> {
            for (int i = 0; i < 500; ++i) {
                co_await s.send(int{i});
                EXPECT_EQ(co_await acks.recv(), i);
            }
        }(std::move(tx), std::move(ack_rx)));
        Interval iv(co_await asio::this_coro::executor, std::chrono::hours(1));
        int items = 0, ticks = 0;
        for (;;) {
            auto r = co_await select(rx, iv);
            if (r.index() == 1) {
                ++ticks;
                continue;
            }
            auto v = std::get<0>(r);
            if (!v) break;
            ++items;
            co_await ack_tx.send(int{*v});
        }
        co_await producer.join();
        EXPECT_EQ(items, 500);
        EXPECT_EQ(ticks, 1);  // the immediate first one
        co_return iv.times_armed();
    }(rt->executor()));
    EXPECT_EQ(armed, 1u);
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

TEST(PendingOp, StaysPendingAcrossWaitsAndGivesItsResultOnce) {
    auto rt = make_runtime();
    rt->block_on([](asio::any_io_executor pool) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = channel<int>(64);
        spawn(pool, [](Sender<int> s) -> asio::awaitable<void> {
            for (int i = 0; i < 50; ++i) {
                co_await s.send(int{i});
                co_await sleep_for(1ms);
            }
        }(std::move(tx)));
        PendingOp<int> op;
        op.start(ex, []() -> asio::awaitable<int> {
            co_await sleep_for(30ms);
            co_return 42;
        }());
        EXPECT_THROW(op.start(ex, []() -> asio::awaitable<int> { co_return 0; }()), std::logic_error);
        // The channel's items come and go while the operation stays pending; its result arrives once.
        int items = 0, results = 0;
        bool ended = false;
        // The producer may end before or after the result (the operation takes 30 ms, the items at
        // least 50): wait for both, an ended channel being passed over once reported.
        while (!ended || results == 0) {
            auto r = co_await select(rx, op);
            if (r.index() == 1) {
                EXPECT_EQ(std::get<1>(r), 42);
                ++results;
                EXPECT_FALSE(op.pending());
            } else if (std::get<0>(r)) {
                ++items;
            } else {
                ended = true;
            }
        }
        EXPECT_EQ(items, 50);
        EXPECT_EQ(results, 1);
        // Started again after its result was taken; an exception escaping it reaches the taker.
        op.start(ex, []() -> asio::awaitable<int> {
            throw std::runtime_error("op failed");
            co_return 0;
        }());
        EXPECT_THROW(co_await select(op), std::runtime_error);
    }(rt->executor()));
}

TEST(PendingOp, DestroyedWhileRunningLetsTheOperationEndOnItsOwn) {
    auto rt = make_runtime();
    Tracked::live = 0;
    rt->block_on([]() -> asio::awaitable<void> {
        auto finished = std::make_shared<std::atomic<bool>>(false);
        {
            PendingOp<Tracked> op;
            op.start(co_await asio::this_coro::executor, [](std::shared_ptr<std::atomic<bool>> f) -> asio::awaitable<Tracked> {
                co_await sleep_for(30ms);
                f->store(true);
                co_return Tracked(7);
            }(finished));
        }
        for (int i = 0; i < 500 && !finished->load(); ++i) co_await sleep_for(2ms);
        co_await sleep_for(10ms);
        EXPECT_TRUE(finished->load());
        EXPECT_EQ(Tracked::live.load(), 0);  // its result was destroyed when it ended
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
