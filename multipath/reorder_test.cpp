#include "multipath/reorder.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace tavik_multipath::reorder {
namespace {

using namespace std::chrono_literals;
namespace log = tavik_base::log;

const Clock::time_point T0 = Clock::time_point{} + 1000s;

Packet P(std::uint8_t v) { return Packet{v}; }

std::vector<std::uint32_t> seqs(const Released& r) {
    std::vector<std::uint32_t> out;
    for (const auto& [s, p] : r) out.push_back(s);
    return out;
}

TEST(Reorder, InOrderPacketsPassAtOnce) {
    ReorderBuffer b;
    for (std::uint32_t s = 0; s < 3; ++s) {
        auto r = b.insert(s, P(static_cast<std::uint8_t>(s)), T0);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].first, s);
        EXPECT_EQ(r[0].second, P(static_cast<std::uint8_t>(s)));
    }
    EXPECT_FALSE(b.gap_started);
    EXPECT_EQ(b.next_seq, 3u);
}

TEST(Reorder, HeldPacketsReleasedTogetherWhenTheGapFills) {
    ReorderBuffer b;
    EXPECT_TRUE(b.insert(1, P(1), T0).empty());
    EXPECT_EQ(b.gap_started, T0);
    EXPECT_TRUE(b.insert(2, P(2), T0 + 1ms).empty());
    EXPECT_EQ(b.gap_started, T0);  // the wait started with the first packet behind the gap
    auto r = b.insert(0, P(0), T0 + 2ms);
    EXPECT_EQ(seqs(r), (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_FALSE(b.gap_started);
}

TEST(Reorder, GapSkippedAfterTimeoutThenLatePacketsDropped) {
    log::CaptureSink logs;
    ReorderBuffer b;
    b.next_seq = 3;
    EXPECT_TRUE(b.insert(5, P(5), T0).empty());
    EXPECT_TRUE(b.poll(T0 + 199ms).empty());
    auto r = b.poll(T0 + 200ms);
    EXPECT_EQ(seqs(r), std::vector<std::uint32_t>{5});
    auto skip = logs.find("skipping missing packets", "tavik_multipath::reorder");
    ASSERT_EQ(skip.size(), 1u);
    EXPECT_EQ(skip[0].level, log::Level::Debug);
    EXPECT_EQ(skip[0].field("skipped_from"), "3");
    EXPECT_EQ(skip[0].field("skipped_to"), "5");
    EXPECT_TRUE(b.insert(3, P(3), T0 + 300ms).empty());
    EXPECT_TRUE(b.insert(4, P(4), T0 + 300ms).empty());
    EXPECT_TRUE(b.buffer.empty());
}

TEST(Reorder, InsertAfterTimeoutSkipsToo) {
    ReorderBuffer b;
    b.timeout = 50ms;
    EXPECT_TRUE(b.insert(2, P(2), T0).empty());
    auto r = b.insert(3, P(3), T0 + 50ms);
    EXPECT_EQ(seqs(r), (std::vector<std::uint32_t>{2, 3}));
}

TEST(Reorder, BackwardJumpDropsUpToThresholdAndResetsBeyond) {
    log::CaptureSink logs;
    ReorderBuffer b;
    b.next_seq = 5000;
    b.insert(5002, P(2), T0);  // waiting; dropped by the reset below
    EXPECT_TRUE(b.insert(4000, P(0), T0).empty());
    EXPECT_TRUE(logs.find("Detected sequence counter reset (gap=1000 > 1000), resetting reorder buffer").empty());
    auto r = b.insert(3999, P(9), T0);
    EXPECT_EQ(seqs(r), std::vector<std::uint32_t>{3999});
    EXPECT_EQ(b.next_seq, 4000u);
    EXPECT_TRUE(b.buffer.empty());
    auto reset = logs.find("Detected sequence counter reset (gap=1001 > 1000), resetting reorder buffer",
                           "tavik_multipath::reorder");
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_EQ(reset[0].level, log::Level::Info);
    EXPECT_EQ(reset[0].field("next_seq"), "5000");
    EXPECT_EQ(reset[0].field("received_seq"), "3999");
}

TEST(Reorder, DuplicateWaitingNumberKeepsTheSecond) {
    ReorderBuffer b;
    b.insert(1, P(10), T0);
    b.insert(1, P(11), T0);
    auto r = b.insert(0, P(0), T0);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].second, P(11));
}

TEST(Reorder, FullBufferSkipsOnPollBeforeTimeout) {
    ReorderBuffer b;
    for (std::uint32_t s = 1; s <= 1024; ++s) b.insert(s + 10, P(0), T0);
    EXPECT_EQ(b.buffer.size(), 1024u);
    auto r = b.poll(T0 + 1ms);
    EXPECT_EQ(r.size(), 1024u);
    EXPECT_EQ(r.front().first, 11u);
    EXPECT_EQ(b.next_seq, 1035u);

    ReorderBuffer small;
    for (std::uint32_t s = 1; s <= 1023; ++s) small.insert(s + 10, P(0), T0);
    EXPECT_TRUE(small.poll(T0 + 1ms).empty());
}

TEST(Reorder, PartialReleaseRestartsTheWait) {
    ReorderBuffer b;
    b.insert(1, P(1), T0);
    b.insert(3, P(3), T0);
    auto r = b.insert(0, P(0), T0 + 100ms);
    EXPECT_EQ(seqs(r), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(b.gap_started, T0 + 100ms);
    EXPECT_TRUE(b.poll(T0 + 299ms).empty());
    EXPECT_EQ(seqs(b.poll(T0 + 300ms)), std::vector<std::uint32_t>{3});
}

TEST(Reorder, SequenceWrapsToZero) {
    ReorderBuffer b;
    b.next_seq = 4294967295u;
    EXPECT_EQ(seqs(b.insert(4294967295u, P(1), T0)), std::vector<std::uint32_t>{4294967295u});
    EXPECT_EQ(b.next_seq, 0u);
    EXPECT_EQ(seqs(b.insert(0, P(2), T0)), std::vector<std::uint32_t>{0});
}

TEST(Reorder, FarAheadPacketWaitsForTheTimeout) {
    ReorderBuffer b;
    b.insert(4000000000u, P(1), T0);
    EXPECT_TRUE(b.poll(T0 + 100ms).empty());
    EXPECT_EQ(seqs(b.poll(T0 + 200ms)), std::vector<std::uint32_t>{4000000000u});
}

}  // namespace
}  // namespace tavik_multipath::reorder
