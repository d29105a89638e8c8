#include "wireguard/replay.hpp"

#include <gtest/gtest.h>

namespace tavik_wireguard {
namespace {

using V = ReplayWindow::Verdict;

TEST(ReplayWindowTest, EdgesOfTheWindow) {
    ReplayWindow w;
    EXPECT_EQ(w.accept(0), V::Fresh);
    EXPECT_EQ(w.accept(0), V::Duplicate);
    const std::uint64_t top = 10'000;
    EXPECT_EQ(w.accept(top), V::Fresh);  // far ahead: accepted, the window moves
    // The oldest counter still inside the window is accepted once; one older is refused.
    EXPECT_EQ(w.check(top - ReplayWindow::kWindowSize + 1), V::Fresh);
    EXPECT_EQ(w.accept(top - ReplayWindow::kWindowSize + 1), V::Fresh);
    EXPECT_EQ(w.accept(top - ReplayWindow::kWindowSize + 1), V::Duplicate);
    EXPECT_EQ(w.accept(top - ReplayWindow::kWindowSize), V::TooOld);
    EXPECT_EQ(w.accept(0), V::TooOld);
    // Out-of-order arrivals within the window.
    EXPECT_EQ(w.accept(top - 1), V::Fresh);
    EXPECT_EQ(w.accept(top - 2048), V::Fresh);
    EXPECT_EQ(w.accept(top - 2048), V::Duplicate);
    EXPECT_EQ(w.accept(top), V::Duplicate);
}

TEST(ReplayWindowTest, AtLeast2048PacketsOfReordering) {
    static_assert(ReplayWindow::kWindowSize >= 2048);
    ReplayWindow w;
    // Every other counter first, then the gaps: all accepted exactly once.
    for (std::uint64_t c = 0; c < 4096; c += 2) ASSERT_EQ(w.accept(c), V::Fresh) << c;
    for (std::uint64_t c = 1; c < 4096; c += 2) ASSERT_EQ(w.accept(c), V::Fresh) << c;
    for (std::uint64_t c = 0; c < 4096; ++c) ASSERT_EQ(w.check(c), V::Duplicate) << c;
}

TEST(ReplayWindowTest, MovingPastTheRingForgetsOldBitsButNotNewOnes) {
    ReplayWindow w;
    for (std::uint64_t c = 0; c < 100; ++c) ASSERT_EQ(w.accept(c), V::Fresh);
    // One ring length ahead: the ring's word that held 0..63 now stands for new counters and must be clear.
    const std::uint64_t ahead = ReplayWindow::kRingBits + 5;
    EXPECT_EQ(w.accept(ahead), V::Fresh);
    EXPECT_EQ(w.accept(ahead - 1), V::Fresh);
    EXPECT_EQ(w.accept(ahead - 5), V::Fresh);  // same ring word as counter 0 once had
    EXPECT_EQ(w.accept(ahead - 5), V::Duplicate);
}

TEST(ReplayWindowTest, CountersBeyondTheLimitAreRefused) {
    ReplayWindow w;
    EXPECT_EQ(w.accept(ReplayWindow::kRejectAfterMessages - 1), V::Fresh);
    EXPECT_EQ(w.accept(ReplayWindow::kRejectAfterMessages), V::OutOfRange);
    EXPECT_EQ(w.accept(~std::uint64_t{0}), V::OutOfRange);
}

}  // namespace
}  // namespace tavik_wireguard
