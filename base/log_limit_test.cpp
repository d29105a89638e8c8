#include "base/log_limit.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tavik_base::log {
namespace {

using namespace std::chrono_literals;

TEST(LogLimit, LetsABurstThroughPerWindowAndReportsWhatItHeldBack) {
    LogLimit limit(3, 10s);
    const auto t0 = LogLimit::Clock::time_point{} + 1h;
    // One row per call: when, and what admit() must answer (-1: held back).
    struct Row {
        std::chrono::milliseconds at;
        long long want;
    };
    const std::vector<Row> rows = {
        {0ms, 0},     {1ms, 0},     {2ms, 0},      // the burst
        {3ms, -1},    {4ms, -1},    {9999ms, -1},  // held back until the window ends
        {10000ms, 3},                              // a new window: the first line carries the count
        {10001ms, 0}, {10002ms, 0}, {10003ms, -1},
        {30000ms, 1},  // a quiet spell does not lose the count
    };
    for (const auto& row : rows) {
        auto got = limit.admit(t0 + row.at);
        if (row.want < 0) {
            EXPECT_FALSE(got) << "at " << row.at.count() << " ms";
        } else {
            ASSERT_TRUE(got) << "at " << row.at.count() << " ms";
            EXPECT_EQ(*got, static_cast<std::uint64_t>(row.want)) << "at " << row.at.count() << " ms";
        }
    }
}

}  // namespace
}  // namespace tavik_base::log
