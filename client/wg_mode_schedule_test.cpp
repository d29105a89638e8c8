#include <gtest/gtest.h>

#include "client/wg_mode_loop.hpp"

namespace tavik_client::wg_mode {
namespace {

using namespace std::chrono_literals;

TEST(ReconnectSchedule, WaitsBetweenAttemptsGrowToThirtySeconds) {
    // After the death, then after each failed attempt k = 1, 2, ...
    const std::vector<std::chrono::seconds> expected = {1s, 1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
    ReconnectSchedule s;
    auto now = Clock::time_point{} + 1000s;
    s.path_died(3, now);
    std::vector<std::chrono::seconds> waits;
    for (int round = 0; round < 9; ++round) {
        // Nothing is due a moment before the wait is over, the one attempt exactly at its end.
        auto t = now;
        while (s.due(t).empty()) t += 1s;
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - now));
        auto due = s.due(t);
        ASSERT_EQ(due.size(), 1u);
        EXPECT_EQ(due[0].first, 3);
        EXPECT_EQ(due[0].second, static_cast<std::uint32_t>(round + 1));
        s.attempt_failed(3, due[0].second, t);
        now = t;
    }
    EXPECT_EQ(waits, expected);
    EXPECT_EQ(ReconnectSchedule::backoff_after(0xFFFFFFFFu), 30s);
}

TEST(ReconnectSchedule, EscalatesOnlyAfterFiveFailedTicksWithNoActivePath) {
    struct Case {
        const char* name;
        std::vector<bool> ticks;        // success of each tick that made attempts
        std::size_t active_paths;
        int escalate_on;                // index of the tick that escalates, -1 for none
        std::uint32_t failures_after;
    };
    for (const Case& c : std::vector<Case>{
             {"five failures, nothing active", {false, false, false, false, false}, 0, 4, 5},
             {"four failures then a success", {false, false, false, false, true}, 0, -1, 0},
             {"another path still live", {false, false, false, false, false, false, false}, 1, -1, 7},
             {"a success resets the count", {false, false, false, true, false, false, false, false}, 0, -1, 4},
         }) {
        ReconnectSchedule s;
        int escalated = -1;
        for (std::size_t i = 0; i < c.ticks.size(); ++i) {
            if (s.finish_tick(c.ticks[i], c.active_paths) && escalated < 0) escalated = static_cast<int>(i);
        }
        EXPECT_EQ(escalated, c.escalate_on) << c.name;
        EXPECT_EQ(s.failures(), c.failures_after) << c.name;
    }
}

TEST(ReconnectSchedule, ADeathReplacesThePathsEntryAndResetForgetsEverything) {
    ReconnectSchedule s;
    const auto t0 = Clock::time_point{} + 100s;
    s.path_died(1, t0);
    s.attempt_failed(1, 1, t0 + 1s);
    s.attempt_failed(1, 2, t0 + 2s);  // next due at +4s, attempt 3
    s.path_died(1, t0 + 3s);          // dies again: attempt 1, due at +4s
    auto due = s.due(t0 + 4s);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].second, 1u);
    s.path_died(2, t0);
    s.finish_tick(false, 0);
    s.clear();
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.failures(), 0u);
}

// A retry dials in the background: while it runs the path is not due again, and an outcome that comes after
// the path died again (or after a reset) belongs to nothing and must not change the entry.
TEST(ReconnectSchedule, AnAttemptInFlightIsNotDueAndAStaleOutcomeHasNoEntry) {
    ReconnectSchedule s;
    const auto t0 = Clock::time_point{} + 100s;
    s.path_died(4, t0);
    EXPECT_FALSE(s.in_flight(4));
    ASSERT_EQ(s.due(t0 + 1s).size(), 1u);
    s.started(4);
    EXPECT_EQ(s.in_flight(4), 1u);
    EXPECT_TRUE(s.due(t0 + 3600s).empty());  // however long the dial takes
    s.attempt_failed(4, *s.in_flight(4), t0 + 9s);
    EXPECT_FALSE(s.in_flight(4));
    auto due = s.due(t0 + 10s);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].second, 2u);

    s.started(4);
    s.path_died(4, t0 + 11s);  // the path came back and died again before its outcome was taken
    EXPECT_FALSE(s.in_flight(4));
    s.started(5);  // a path with no entry: nothing to mark
    EXPECT_FALSE(s.in_flight(5));
    EXPECT_EQ(s.pending_count(), 1u);
}

}  // namespace
}  // namespace tavik_client::wg_mode
