/*
 * Checks the arithmetic of the quality records and the rules that switch a path off and on. The
 * samples are passed in as durations, so the expected averages and time-outs are exact and nothing
 * waits on a clock.
 */
#include "multipath/path_monitor.hpp"

#include <gtest/gtest.h>

namespace tavik_multipath::path_monitor {
namespace {

using namespace std::chrono_literals;

TEST(PathQuality, AverageOverTheLastFiftySamples) {
    PathQuality q(0, Clock::now());
    EXPECT_EQ(q.avg_rtt(), 1s);
    q.record_success(50ms, 100);
    EXPECT_EQ(q.avg_rtt(), 50ms);
    // 50 samples of 10 ms after a first one of 1000 ms push the outlier out.
    q.record_success(1000ms, 0);
    // With the two before them these make 52 samples, so the ring has wrapped and overwritten both
    // 50 ms and 1000 ms; the packet and byte totals still include them.
    for (int i = 0; i < 50; ++i) q.record_success(10ms, 0);
    EXPECT_EQ(q.sample_count(), 50u);
    EXPECT_EQ(q.avg_rtt(), 10ms);
    EXPECT_EQ(q.bytes, 100u);
    EXPECT_EQ(q.packets, 52u);
}

TEST(PathQuality, AverageDropsTheRemainder) {
    PathQuality q(0, Clock::now());
    q.record_success(1ns, 0);
    q.record_success(2ns, 0);
    // The sum of 3 ns over 2 samples is 1 in integer division.
    EXPECT_EQ(q.avg_rtt(), 1ns);
}

TEST(PathQuality, ThreeFailuresInARowDeactivate) {
    struct Case {
        const char* steps;  // f = failure, s = success, a = mark_active
        bool active;
    } cases[] = {{"ff", true}, {"fff", false}, {"ffsf", true}, {"fffa", true}, {"fffaff", true}, {"fffafff", false}};
    // In ffsf the success ends the run, so the last failure counts as the first of a new one. In
    // fffaff mark_active clears the count; were it left at 3, the next failure would switch the
    // path off again.
    for (const auto& c : cases) {
        PathQuality q(3, Clock::now());
        for (const char* p = c.steps; *p; ++p) {
            if (*p == 'f') q.record_failure();
            if (*p == 's') q.record_success(5ms, 1);
            if (*p == 'a') q.mark_active();
        }
        EXPECT_EQ(q.active, c.active) << c.steps;
    }
}

TEST(PathQuality, SuccessDoesNotReactivate) {
    PathQuality q(1, Clock::now());
    q.mark_inactive();
    q.record_success(5ms, 1);
    EXPECT_FALSE(q.active);
    EXPECT_DOUBLE_EQ(q.loss(), 0.0);
    q.record_failure();
    EXPECT_DOUBLE_EQ(q.loss(), 0.5);
}

TEST(PathMonitor, ReorderTimeoutFollowsActivePaths) {
    PathMonitor m;
    EXPECT_EQ(m.reorder_timeout(), 200ms);
    m.add_path(0);
    m.add_path(1);
    m.get_mut(0)->record_success(20ms, 0);
    m.get_mut(1)->record_success(80ms, 0);
    // The slower path is at 80 ms and the spread is 60 ms: 80 + 2 * 60 + 50.
    EXPECT_EQ(m.reorder_timeout(), 250ms);
    m.get_mut(1)->mark_inactive();
    m.get_mut(0)->record_success(60ms, 0);  // average 40 ms
    // With one active path the spread is zero, which leaves 40 + 50.
    EXPECT_EQ(m.reorder_timeout(), 90ms);
    m.add_path(2);  // no samples: counts with 1 s
    EXPECT_EQ(m.reorder_timeout(), 1000ms + 2 * 960ms + 50ms);
    m.get_mut(0)->mark_inactive();
    m.get_mut(2)->mark_inactive();
    EXPECT_EQ(m.reorder_timeout(), 200ms);
}

TEST(PathMonitor, AddPathReplacesTheRecord) {
    PathMonitor m;
    m.add_path(4);
    m.get_mut(4)->record_failure();
    m.get_mut(4)->mark_inactive();
    m.add_path(4);
    ASSERT_NE(m.get(4), nullptr);
    EXPECT_TRUE(m.get(4)->active);
    EXPECT_EQ(m.get(4)->packets, 0u);
    EXPECT_EQ(m.get(9), nullptr);
    EXPECT_EQ(m.active_paths(), std::vector<std::uint8_t>{4});
}

}  // namespace
}  // namespace tavik_multipath::path_monitor
