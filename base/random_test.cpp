/*
 * Checks the generator by its visible output: no repeats, even spread, results in range, and
 * separate streams across threads and forks. The statistical bounds are wide enough that a sound
 * generator practically never fails them.
 */
#include "base/random.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <set>
#include <thread>

namespace tavik_base::random {
namespace {

TEST(Random, BytesDifferBetweenDraws) {
    std::set<std::vector<std::uint8_t>> seen;
    for (int i = 0; i < 100; ++i) seen.insert(bytes(16));
    // Any repeated draw would collapse in the set and lower its size.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Random, UniformIndexStaysInRangeAndCoversIt) {
    std::array<int, 7> counts{};
    for (int i = 0; i < 70000; ++i) {
        std::size_t v = uniform_index(7);
        ASSERT_LT(v, 7u);
        counts[v]++;
    }
    for (int c : counts) {
        EXPECT_GT(c, 9000);  // expected 10000; a biased or stuck generator falls far outside
        EXPECT_LT(c, 11000);
    }
    EXPECT_EQ(uniform_index(1), 0u);
}

TEST(Random, ByteValuesAreRoughlyUniform) {
    std::array<int, 256> counts{};
    auto b = bytes(256 * 400);
    for (auto v : b) counts[v]++;
    // The mean is 400 per value with a standard deviation near 20, so both bounds lie more than
    // seven deviations away.
    for (int c : counts) {
        EXPECT_GT(c, 250);
        EXPECT_LT(c, 560);
    }
}

TEST(Random, ShuffleIsAPermutation) {
    std::vector<int> v(256);
    std::iota(v.begin(), v.end(), 0);
    auto before = v;
    shuffle(std::span<int>(v));
    // An unchanged order has a chance of 1 in 256!, so equality means that nothing was shuffled.
    EXPECT_NE(v, before);
    std::sort(v.begin(), v.end());
    EXPECT_EQ(v, before);
}

TEST(Random, UnitIntervalIsHalfOpen) {
    for (int i = 0; i < 10000; ++i) {
        double d = next_unit();
        ASSERT_GE(d, 0.0);
        ASSERT_LT(d, 1.0);
    }
}

TEST(Random, ThreadsGetIndependentStreams) {
    std::vector<std::uint8_t> a, b;
    std::thread t1([&] { a = bytes(64); });
    std::thread t2([&] { b = bytes(64); });
    t1.join();
    t2.join();
    EXPECT_NE(a, b);
}

// Parent and child both draw 32 bytes after the fork from the same inherited buffer, which still
// holds unused keystream. Without the rekey in the child, p and c would be equal.
TEST(Random, ForkedChildDoesNotRepeatParentStream) {
    (void)bytes(8);  // make sure this thread's generator exists before fork
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto c = bytes(32);
        (void)!write(fds[1], c.data(), c.size());
        // Leaves at once, so the child does not go on to run the remaining tests or the exit
        // handlers copied from the parent.
        _exit(0);
    }
    auto p = bytes(32);
    std::vector<std::uint8_t> c(32);
    ASSERT_EQ(read(fds[0], c.data(), c.size()), 32);
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_NE(p, c);
}

}  // namespace
}  // namespace tavik_base::random
