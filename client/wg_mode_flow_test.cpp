// The flow between the I/O loop and its paths, in the shapes that used to stall the whole tunnel: both
// relays bursting downlink while uplink is pumped at full rate, a relay that stops reading, and a retry
// into a relay that never answers TLS. The real loop, manager, paths and transport against the test far
// end on loopback; traffic is pumped and drained by tasks of the test while the faults play out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "base/runtime.hpp"
#include "client/testing/loop_fixture.hpp"
#include "transport/transport.hpp"

namespace tavik_client::wg_mode {
namespace {

using namespace testing;
namespace asio = boost::asio;

// Uplink datagrams pumped as fast as the uplink channel takes them, and inbound datagrams drained, each by a
// task of its own on the pool; the gaps between inbound datagrams are recorded.
struct Traffic {
    struct Shared {
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> sent{0}, received{0};
        std::mutex mu;
        Clock::time_point last_in = Clock::now();
        Clock::duration longest_gap{0};
        bool measuring = false;

        void arrived() {
            received.fetch_add(1);
            std::lock_guard lock(mu);
            const auto now = Clock::now();
            if (measuring) longest_gap = std::max(longest_gap, now - last_in);
            last_in = now;
        }
        // From now on, the longest wait between two inbound datagrams.
        void measure_gaps() {
            std::lock_guard lock(mu);
            measuring = true;
            last_in = Clock::now();
            longest_gap = Clock::duration{0};
        }
        Clock::duration gap_so_far() {
            std::lock_guard lock(mu);
            return std::max(longest_gap, Clock::now() - last_in);
        }
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    Traffic(tavik_base::Runtime& rt, WgClientChannels& ch, std::size_t datagram_size) {
        tavik_base::spawn(rt.executor(), pump(std::move(ch.uplink_tx), shared, datagram_size));
        tavik_base::spawn(rt.executor(), drain(std::move(ch.inbound_rx), shared));
    }
    ~Traffic() { shared->stop = true; }

    static asio::awaitable<void> pump(tavik_base::Sender<Datagram> tx, std::shared_ptr<Shared> s, std::size_t size) {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        Datagram d(size, 0x42);
        while (!s->stop) {
            Datagram copy = d;
            if (tx.try_send(std::move(copy))) {
                s->sent.fetch_add(1);
                continue;
            }
            pause.expires_after(1ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
    }
    static asio::awaitable<void> drain(tavik_base::Receiver<Datagram> rx, std::shared_ptr<Shared> s) {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        while (!s->stop) {
            bool any = false;
            while (rx.try_recv()) {
                s->arrived();
                any = true;
            }
            if (any) continue;
            pause.expires_after(1ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
    }
};

std::uint64_t frames_down(const FarEnd& far, std::size_t relay) {
    std::uint64_t n = 0;
    for (const auto& s : far.sessions())
        for (const auto& p : s.paths) n += p.relay == relay ? p.frames_down : 0;
    return n;
}

struct Flow : Loop {
    // Two relays, both paths live, and traffic of `datagram_size` bytes flowing both ways.
    std::unique_ptr<Traffic> traffic_on_two_paths(std::size_t datagram_size) {
        start(2);
        auto ch = up(2);
        EXPECT_TRUE(recv_within(ch.creds_rx));
        EXPECT_TRUE(eventually([&] {
            auto s = far->sessions();
            return !s.empty() && s.back().paths.size() == 2 && s.back().paths[0].live && s.back().paths[1].live;
        }));
        auto traffic = std::make_unique<Traffic>(*rt, ch, datagram_size);
        EXPECT_TRUE(eventually([&] { return traffic->shared->received > 100; }, 10s)) << dump();
        return traffic;
    }
};

// Each relay sends 30,000 frames as fast as its socket takes them while the client pumps uplink at full
// rate. A path task that waited for room in the downlink channel stopped draining its writer, the loop
// waited on that writer, and only the loop drains the downlink channel: nothing moved again.
TEST_F(Flow, DownlinkBurstsOnBothRelaysWhileUplinkIsPumpedDoNotStallTheTunnel) {
    auto traffic = traffic_on_two_paths(600);
    ASSERT_FALSE(HasFailure());

    constexpr std::size_t kBurst = 30000;
    const auto before0 = frames_down(*far, 0), before1 = frames_down(*far, 1);
    ASSERT_EQ(far->burst_downlink(kBurst, 1000), 2u);
    ASSERT_TRUE(eventually(
        [&] { return frames_down(*far, 0) >= before0 + kBurst && frames_down(*far, 1) >= before1 + kBurst; }, 60s))
        << "the relays could not get their bursts out: relay 0 sent " << frames_down(*far, 0) - before0
        << ", relay 1 " << frames_down(*far, 1) - before1;

    // And the tunnel still carries traffic both ways afterwards.
    const auto sent = traffic->shared->sent.load(), received = traffic->shared->received.load();
    ASSERT_TRUE(eventually([&] {
        return traffic->shared->sent > sent + 1000 && traffic->shared->received > received + 1000;
    }, 15s)) << dump();
}

// A relay that stops reading and keeps TCP open: its path's sends stall, and within the stall limit the path
// is declared dead (and redialled), while the other path carries the traffic all along.
TEST_F(Flow, ARelayThatStopsReadingLosesItsPathAndTheOtherCarriesOn) {
    auto traffic = traffic_on_two_paths(1200);
    ASSERT_FALSE(HasFailure());

    far->set_stop_reading(0, true);
    const auto stopped = Clock::now();
    traffic->shared->measure_gaps();
    ASSERT_TRUE(eventually([&] { return count("WG-mode: path died, scheduling reconnect") >= 1; },
                           tavik_transport::kPeerStallLimit + 20s))
        << dump();
    const auto took = Clock::now() - stopped;
    const auto died = sink.find("WG-mode: path died, scheduling reconnect", kTarget);
    EXPECT_EQ(died[0].field("path"), "0");
    // Data waiting without progress ends the path; should the connection break first, its failure does.
    const auto ended = with_prefix("Path 0 ");
    EXPECT_TRUE(std::any_of(ended.begin(), ended.end(), [](const std::string& m) {
        return m == "Path 0 send stalled for 10s, disconnecting" || m == "Path 0 send failed, disconnecting" ||
               m == "Path 0 recv failed, disconnecting";
    })) << dump();
    // The relay's buffers fill first, then the limit runs from the last progress.
    EXPECT_LT(took, tavik_transport::kPeerStallLimit + 7s);
    // The other path never stopped: no wait between echoes anywhere near the stall.
    EXPECT_LT(traffic->shared->gap_so_far(), 2s);
    const auto received = traffic->shared->received.load();
    ASSERT_TRUE(eventually([&] { return traffic->shared->received > received + 1000; }, 10s));
}

// A dead path's retry dials a relay that accepts TCP and never answers TLS: the dial waits out its probe
// time-out in the background, and the tunnel carries traffic over the other path the whole time.
TEST_F(Flow, ARetryIntoASilentRelayDoesNotHoldTheLoop) {
    auto traffic = traffic_on_two_paths(200);
    ASSERT_FALSE(HasFailure());

    far->set_stall(1, true);
    far->close_all(1, false);
    ASSERT_TRUE(eventually([&] { return count("WG-mode: path died, scheduling reconnect") == 1; }));
    traffic->shared->measure_gaps();
    advance(2s);  // the retry is due
    ASSERT_TRUE(eventually([&] { return logged("Path 1 reconnect attempt failed: ") == 1; }, 20s)) << dump();
    EXPECT_NE(with_prefix("Path 1 reconnect attempt failed: ")[0].find("timeout 8000ms"), std::string::npos);
    EXPECT_LT(traffic->shared->gap_so_far(), 2s) << "the loop was held while the retry waited";

    far->set_stall(1, false);
    advance(60s);
    ASSERT_TRUE(eventually([&] { return count("WG-mode: path reconnected") == 1; }, 20s)) << dump();
}

}  // namespace
}  // namespace tavik_client::wg_mode
