#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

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
        s.started(3, s.begin_round());
        s.attempt_failed(3, due[0].second, t);
        now = t;
    }
    EXPECT_EQ(waits, expected);
    EXPECT_EQ(ReconnectSchedule::backoff_after(0xFFFFFFFFu), 30s);
}

// A script of what the loop does, one letter per step: "S01" starts a round of attempts for paths 0 and 1
// (each scheduled first if it has no entry), "F0" path 0's attempt failed, "R0" it reconnected, "D0" path 0
// died (an attempt in flight is abandoned), "T" ends a tick (the loop asks must_reset).
struct Ticks {
    std::vector<std::uint32_t> failures;  // after each tick
    int reset_on = -1;                    // the first tick whose must_reset said yes
};
Ticks run_script(std::string_view script, std::size_t active_paths) {
    ReconnectSchedule s;
    const auto now = Clock::time_point{} + 1000s;
    Ticks out;
    for (std::size_t i = 0; i < script.size(); ++i) {
        const char op = script[i];
        if (op == ' ') continue;
        std::string paths;
        while (i + 1 < script.size() && std::isdigit(static_cast<unsigned char>(script[i + 1]))) paths += script[++i];
        if (op == 'T') {
            if (s.must_reset(active_paths) && out.reset_on < 0) out.reset_on = static_cast<int>(out.failures.size());
            out.failures.push_back(s.failures());
            continue;
        }
        if (op == 'S') {
            const auto round = s.begin_round();
            for (char c : paths) {
                const auto p = static_cast<std::uint8_t>(c - '0');
                if (!s.scheduled(p)) s.path_died(p, now - 1s);
                s.started(p, round);
            }
            continue;
        }
        const auto p = static_cast<std::uint8_t>(paths.at(0) - '0');
        if (op == 'F') s.attempt_failed(p, s.in_flight(p).value(), now);
        if (op == 'R') s.reconnected(p);
        if (op == 'D') s.path_died(p, now);
    }
    return out;
}

TEST(ReconnectSchedule, EscalatesAfterFiveRoundsWithEveryAttemptFailedAndNoActivePath) {
    struct Case {
        const char* name;
        const char* script;
        std::size_t active_paths;
        std::vector<std::uint32_t> failures;
        int reset_on;
    };
    for (const Case& c : std::vector<Case>{
             {"five failed rounds, nothing active", "S0F0T S0F0T S0F0T S0F0T S0F0T", 0, {1, 2, 3, 4, 5}, 4},
             {"four failed rounds then a success", "S0F0T S0F0T S0F0T S0F0T S0R0T", 0, {1, 2, 3, 4, 0}, -1},
             {"another path still live", "S0F0T S0F0T S0F0T S0F0T S0F0T S0F0T", 1, {1, 2, 3, 4, 5, 6}, -1},
             {"a success resets the count", "S0F0T S0F0T S0R0T S0F0T S0F0T", 0, {1, 2, 0, 1, 2}, -1},
             // Two paths died together, both retried on one tick, both fail on that tick: one round, +1.
             {"two attempts failing on one tick", "S01F0F1T", 0, {1}, -1},
             // One relay refuses at once, the other's dial times out ticks later: still one round, +1, counted
             // when its last attempt has failed.
             {"two attempts failing on different ticks", "S01F0T T T F1T", 0, {0, 0, 0, 1}, -1},
             {"a round with a success among its failures", "S01F0T R1T", 0, {0, 0}, -1},
             // An attempt whose path died before its outcome leaves its round; the round still counts its
             // failure, once its other attempt has ended.
             {"an abandoned attempt beside a failed one", "S01D1T F0T", 0, {0, 1}, -1},
             {"a round whose only attempt was abandoned", "S0D0T", 0, {0}, -1},
             // Rounds overlap: path 0 fails at once and is retried on a later tick while path 1's first
             // attempt still runs; each round counts once, in the order they end.
             {"overlapping rounds", "S01F0T S0F0T T F1T", 0, {0, 1, 1, 2}, -1},
             {"the fifth round ends on a tick of its own", "S0F0T S0F0T S0F0T S0F0T S01F0T F1T", 0, {1, 2, 3, 4, 4, 5}, 5},
         }) {
        const auto got = run_script(c.script, c.active_paths);
        EXPECT_EQ(got.failures, c.failures) << c.name;
        EXPECT_EQ(got.reset_on, c.reset_on) << c.name;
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
    s.started(2, s.begin_round());
    s.attempt_failed(2, 1, t0 + 1s);
    EXPECT_EQ(s.failures(), 1u);
    s.started(2, s.begin_round());  // a round left open by the reset must not count afterwards
    s.clear();
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.failures(), 0u);
    EXPECT_FALSE(s.must_reset(0));
    s.path_died(2, t0);
    s.attempt_failed(2, 1, t0 + 1s);  // no attempt in flight: no round to count in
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
    s.started(4, s.begin_round());
    EXPECT_EQ(s.in_flight(4), 1u);
    EXPECT_TRUE(s.due(t0 + 3600s).empty());  // however long the dial takes
    s.attempt_failed(4, *s.in_flight(4), t0 + 9s);
    EXPECT_FALSE(s.in_flight(4));
    auto due = s.due(t0 + 10s);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].second, 2u);

    s.started(4, s.begin_round());
    s.path_died(4, t0 + 11s);  // the path came back and died again before its outcome was taken
    EXPECT_FALSE(s.in_flight(4));
    s.started(5, s.begin_round());  // a path with no entry: nothing to mark
    EXPECT_FALSE(s.in_flight(5));
    EXPECT_EQ(s.pending_count(), 1u);
}

}  // namespace
}  // namespace tavik_client::wg_mode
