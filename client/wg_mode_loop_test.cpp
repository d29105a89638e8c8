// The WireGuard I/O loop with a real connection manager against the test far end on loopback: datagrams
// both ways, credentials routed, dead paths retried, and the escalation to a full session reset. Time for
// the back-off comes from a clock the test moves; the loop's ticks are shortened.
#include "client/wg_mode_loop.hpp"

#include <gtest/gtest.h>

#include "client/testing/loop_fixture.hpp"

namespace tavik_client::wg_mode {
namespace {

using namespace testing;

TEST_F(Loop, CarriesDatagramsBothWaysAndRoutesTheCredentials) {
    start(2);
    auto ch = up(2);
    auto line = sink.find("WG-mode tavik session up", kTarget);
    ASSERT_EQ(line.size(), 1u);
    ASSERT_TRUE(eventually([&] { return !far->sessions().empty(); }));
    const auto id = tavik_base::hex_decode(far->sessions().front().session_id).value();
    EXPECT_EQ(line[0].field("session"), fmt::format("[{}, {}, {}, {}]", id[0], id[1], id[2], id[3]));
    EXPECT_TRUE(line[0].field("elapsed_ms").has_value());

    auto creds = recv_within(ch.creds_rx);
    ASSERT_TRUE(creds) << "no credentials reached the runner's channel";
    EXPECT_EQ(creds->client_ip.to_string(), "10.7.0.2");
    EXPECT_EQ(creds->mtu, 1380);

    for (std::size_t size : {0u, 1u, 1400u}) {
        Datagram d(size);
        for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>(i * 31 + size);
        ASSERT_TRUE(ch.uplink_tx.try_send(Datagram(d)));
        auto back = recv_within(ch.inbound_rx);
        ASSERT_TRUE(back) << size;
        EXPECT_EQ(*back, d);
    }
}

TEST_F(Loop, ADeadPathIsRetriedOnlyWhenItsSecondHasPassed) {
    start(2);
    auto ch = up(2);
    ASSERT_TRUE(eventually([&] { return !far->sessions().empty() && far->sessions().front().paths.size() == 2; }));
    far->close_all(1, true);
    ASSERT_TRUE(eventually([&] { return count("WG-mode: path died, scheduling reconnect") == 1; }));
    const auto died = sink.find("WG-mode: path died, scheduling reconnect", kTarget);
    const std::string path = died[0].field("path").value();
    // The clock has not moved: ticks come and go, nothing is due yet.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(count("WG-mode: path reconnected"), 0u);
    advance(1s);
    ASSERT_TRUE(eventually([&] { return count("WG-mode: path reconnected") == 1; }));
    auto back = sink.find("WG-mode: path reconnected", kTarget);
    EXPECT_EQ(back[0].field("path"), path);
    EXPECT_EQ(back[0].field("attempt"), "1");
    // Traffic still flows after the return.
    ASSERT_TRUE(ch.uplink_tx.try_send(Datagram{1, 2, 3}));
    auto echo = recv_within(ch.inbound_rx);
    ASSERT_TRUE(echo);
    EXPECT_EQ(*echo, (Datagram{1, 2, 3}));
}

TEST_F(Loop, EveryPathDownEscalatesToAFreshSessionAndTrafficFlowsAgain) {
    auto [ch, first_session] = one_path_then_relay_refuses();
    ASSERT_FALSE(HasFailure());

    // Four ticks of failed retries against a refusing relay.
    auto failed = [&] { return logged("Path 0 reconnect attempt failed: "); };
    for (std::size_t tick = 1; tick <= 4; ++tick) {
        advance(60s);
        ASSERT_TRUE(eventually([&] { return failed() >= tick; })) << tick << dump();
    }
    EXPECT_EQ(count("WG-mode: all paths down, escalating to reset_session"), 0u);

    // The fifth retry stalls until its probe time-out; meanwhile the relay heals, so the reset's dial works.
    far->set_refuse(0, false);
    far->set_stall(0, true);
    advance(60s);
    std::this_thread::sleep_for(1s);
    far->set_stall(0, false);
    ASSERT_TRUE(eventually([&] { return count("WG-mode: all paths down, escalating to reset_session") == 1; }, 15s));
    EXPECT_EQ(sink.find("WG-mode: all paths down, escalating to reset_session", kTarget)[0].field("failures"), "5");

    ASSERT_TRUE(eventually([&] { return far->sessions().size() == 2; }, 10s));
    EXPECT_NE(far->sessions().back().session_id, first_session);
    // The new session's downlink reaches the loop: datagrams echo again, and no retry is left pending.
    ASSERT_TRUE(eventually([&] {
        (void)ch.uplink_tx.try_send(Datagram{4, 5, 6});
        auto echo = recv_within(ch.inbound_rx, 200ms);
        return echo && *echo == Datagram{4, 5, 6};
    }, 10s));
    const auto failures_before = failed();
    advance(600s);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(failed(), failures_before) << "a retry of the old session ran after the reset";
}

// Two paths die together and are retried together: one relay refuses at once, the other's dial waits out
// its probe time-out, some ticks later. The retries of one tick are one round, which counts once toward
// the reset however its outcomes are spread over ticks: four rounds leave the session alone, the fifth
// resets it.
TEST_F(Loop, RetriesStartedTogetherCountOnceTowardTheResetWhenTheirOutcomesComeOnDifferentTicks) {
    probe_timeout = 500ms;  // five ticks of the loop
    start(2);
    auto ch = up(2);
    ASSERT_TRUE(eventually([&] { return !far->sessions().empty() && far->sessions().front().paths.size() == 2; }));
    far->set_refuse(0, true);
    far->set_stall(1, true);
    far->close_all(0, false);
    far->close_all(1, false);
    ASSERT_TRUE(eventually([&] { return count("WG-mode: path died, scheduling reconnect") == 2; })) << dump();

    auto failed = [&](int path) { return logged(fmt::format("Path {} reconnect attempt failed: ", path)); };
    for (std::size_t round = 1; round <= 4; ++round) {
        advance(60s);  // both due again, on the same tick
        ASSERT_TRUE(eventually([&] { return failed(0) == round && failed(1) == round; }, 10s)) << round << dump();
        EXPECT_EQ(count("WG-mode: all paths down, escalating to reset_session"), 0u) << round << dump();
    }
    EXPECT_NE(with_prefix("Path 1 reconnect attempt failed: ")[0].find("timeout 500ms"), std::string::npos);
    advance(60s);
    ASSERT_TRUE(eventually([&] { return count("WG-mode: all paths down, escalating to reset_session") == 1; }, 10s))
        << dump();
    EXPECT_EQ(sink.find("WG-mode: all paths down, escalating to reset_session", kTarget)[0].field("failures"), "5");
    EXPECT_EQ(failed(0), 5u);
    EXPECT_EQ(failed(1), 5u);
}

TEST_F(Loop, AResetThatFindsEveryRelayDownRetriesThePathsUntilTheRelaysReturn) {
    auto [ch, first_session] = one_path_then_relay_refuses();
    ASSERT_FALSE(HasFailure());

    // Five ticks of failed retries escalate; the reset's own dial is refused too.
    for (std::size_t tick = 1; tick <= 5; ++tick) {
        advance(60s);
        ASSERT_TRUE(eventually([&] { return logged("Path 0 reconnect attempt failed: ") >= tick; })) << tick << dump();
    }
    ASSERT_TRUE(eventually([&] { return logged("Path 0 failed to reconnect after session reset: ") == 1; }, 10s)) << dump();
    EXPECT_EQ(count("WG-mode: all paths down, escalating to reset_session"), 1u);

    // The relay returns: the path is retried on its own and traffic flows in the new session. (The loop
    // schedules the retry when it takes in the reset's end, so the clock moves on until the retry has run.)
    far->set_refuse(0, false);
    ASSERT_TRUE(eventually([&] {
        advance(60s);
        return count("WG-mode: path reconnected") == 1;
    }, 10s)) << dump();
    ASSERT_TRUE(eventually([&] {
        (void)ch.uplink_tx.try_send(Datagram{7, 8, 9});
        auto echo = recv_within(ch.inbound_rx, 200ms);
        return echo && *echo == Datagram{7, 8, 9};
    }, 10s));
    ASSERT_EQ(far->sessions().size(), 2u);
    EXPECT_NE(far->sessions().back().session_id, first_session);
}

// A retry succeeds and a drain takes its writer in, but before the reconnect tick takes in its outcome the
// relay sends frames that do not de-obfuscate and the path is switched off. The connection it made is
// ending (here slowly: the relay has stopped reading, so the path's last send stalls), and its end is the
// path's death: the tick must not claim the path came back, nor count it live without a writer meanwhile.
TEST_F(Loop, ARetrySwitchedOffBeforeItsTickNeverRevivesThePath) {
    reconnect_tick = 2s;  // room between a retry's success and the tick that takes in its outcome
    start(1);
    auto ch = up(1);
    ASSERT_TRUE(recv_within(ch.creds_rx));
    ASSERT_TRUE(eventually([&] { return far->sessions().size() == 1; }));
    far->set_stop_reading(0, true);
    far->close_all(0, false);
    ASSERT_TRUE(eventually([&] { return count("WG-mode: path died, scheduling reconnect") == 1; }, 10s)) << dump();

    advance(1s);
    auto redialled = [&] {
        const auto paths = far->sessions().front().paths;
        return paths.size() == 2 && paths.back().live;
    };
    ASSERT_TRUE(eventually(redialled, 10s)) << dump();
    // Uplink until the path's socket is full: the relay takes nothing, so the send in flight stays there.
    const auto fill_until = Clock::now() + 300ms;
    while (Clock::now() < fill_until) {
        if (!ch.uplink_tx.try_send(Datagram(1200, 0x5a))) std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(far->send_garbage_frames(0, 0, 50), 1u);
    ASSERT_TRUE(eventually([&] { return logged("Path 0 switched off: ") == 1; }, 10s)) << dump();
    ASSERT_TRUE(eventually([&] { return logged("retry of path 0 succeeded but its connection is ending") == 1; }, 10s))
        << dump();
    EXPECT_EQ(count("WG-mode: path reconnected"), 0u) << dump();
    EXPECT_EQ(logged("Path 0 reconnected successfully"), 0u) << dump();

    // The stalled send ends the connection: the path's death, a retry, and then "reconnected".
    ASSERT_TRUE(eventually([&] { return count("WG-mode: path died, scheduling reconnect") == 2; }, 20s)) << dump();
    EXPECT_EQ(count("WG-mode: path reconnected"), 0u) << dump();
    far->set_stop_reading(0, false);
    advance(1s);
    ASSERT_TRUE(eventually([&] { return count("WG-mode: path reconnected") == 1; }, 10s)) << dump();
    EXPECT_EQ(sink.find("WG-mode: path reconnected", kTarget)[0].field("attempt"), "1");
    ASSERT_TRUE(eventually([&] {
        (void)ch.uplink_tx.try_send(Datagram{7, 8, 9});
        auto echo = recv_within(ch.inbound_rx, 200ms);
        return echo && *echo == Datagram{7, 8, 9};
    }, 10s));
}

}  // namespace
}  // namespace tavik_client::wg_mode
