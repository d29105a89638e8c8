/*
 * Checks how measured round trips and losses become weights, and how those weights become picks.
 * Helpers build monitors with known round trips, update_weights loads them into a scheduler or
 * distributor, and the tests then compare weights or count picks. Shares and run lengths are
 * checked with tolerances, since every accrual of credit draws a random factor. The distributor
 * tests add that a sequence number is used up only when a path is found.
 */
#include "multipath/scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <map>

#include "multipath/distributor.hpp"

namespace tavik_multipath {
namespace {

using namespace std::chrono_literals;
using path_monitor::PathMonitor;

// Keyed by id, so the checks do not depend on the order in which the monitor lists its paths.
std::map<std::uint8_t, double> weights_of(const scheduler::PathScheduler& s) {
    return {s.weights().begin(), s.weights().end()};
}

PathMonitor two_paths(std::chrono::nanoseconds rtt0, std::chrono::nanoseconds rtt1) {
    PathMonitor m;
    m.add_path(0);
    m.add_path(1);
    m.get_mut(0)->record_success(rtt0, 0);
    m.get_mut(1)->record_success(rtt1, 0);
    return m;
}

TEST(Scheduler, WeightsFromRoundTripAndLoss) {
    struct Case {
        std::chrono::nanoseconds rtt0, rtt1;
        int failures1;  // failures recorded on path 1 after its one success
        double w0;
    } cases[] = {
        {10ms, 30ms, 0, 0.75},
        {500us, 1ms, 0, 0.5},  // below 1 ms counts as 1 ms
        {10ms, 10ms, 0, 0.5},
        // path 1: 199 failures of 200 packets: loss 0.995 floored at 0.01
        {10ms, 10ms, 199, 1.0 / 1.01},
    };
    for (const auto& c : cases) {
        auto m = two_paths(c.rtt0, c.rtt1);
        for (int i = 0; i < c.failures1; ++i) {
            m.get_mut(1)->record_failure();
            m.get_mut(1)->mark_active();  // keep it in the schedule despite the run of failures
        }
        scheduler::PathScheduler s;
        s.update_weights(m);
        auto w = weights_of(s);
        ASSERT_EQ(w.size(), 2u);
        // In the lossy case the scores are 0.1 and 0.1 * 0.01 = 0.001, so path 0 gets 0.1 / 0.101,
        // which is 1 / 1.01.
        EXPECT_NEAR(w[0], c.w0, 1e-9);
        EXPECT_NEAR(w[0] + w[1], 1.0, 1e-12);
    }
}

TEST(Scheduler, InactivePathsLoseTheirWeightAndCreditsClear) {
    auto m = two_paths(10ms, 30ms);
    scheduler::PathScheduler s;
    s.update_weights(m);
    // The picks make the credits non-empty; without them the check after the next update would
    // pass even if nothing were cleared.
    for (int i = 0; i < 5; ++i) (void)s.select_path();
    EXPECT_FALSE(s.credits().empty());
    s.update_weights(m);
    EXPECT_TRUE(s.credits().empty());
    m.get_mut(0)->mark_inactive();
    s.update_weights(m);
    EXPECT_EQ(weights_of(s), (std::map<std::uint8_t, double>{{1, 1.0}}));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(s.select_path(), 1);
    m.get_mut(1)->mark_inactive();
    s.update_weights(m);
    // With no active path the weights are empty, and a pick gives no path instead of falling back
    // on an old one.
    EXPECT_FALSE(s.select_path().has_value());
}

TEST(Scheduler, SharesFollowWeightsAndInterleave) {
    auto m = two_paths(10ms, 30ms);
    scheduler::PathScheduler s;
    s.update_weights(m);
    int first = 0, run = 0, longest_minority_run = 0, longest_majority_run = 0, majority_run = 0;
    for (int i = 0; i < 10000; ++i) {
        auto p = s.select_path();
        ASSERT_TRUE(p);
        if (*p == 0) {
            ++first;
            run = 0;
            longest_majority_run = std::max(longest_majority_run, ++majority_run);
        } else {
            majority_run = 0;
            longest_minority_run = std::max(longest_minority_run, ++run);
        }
    }
    // Smooth round-robin keeps the share within a handful of picks of 7500.
    EXPECT_NEAR(first, 7500, 100);
    // Without the random factor, 0.75 and 0.25 repeat the picks 0, 1, 0, 0, so runs of one and
    // three. The limits leave room for the factor to shift a pick.
    EXPECT_LE(longest_minority_run, 2);
    EXPECT_LE(longest_majority_run, 6);
}

// Ids count up from 0 in list order, which lets the tests index expected shares and pick counts by
// id.
PathMonitor paths_with_rtts(std::initializer_list<std::chrono::nanoseconds> rtts) {
    PathMonitor m;
    std::uint8_t id = 0;
    for (auto rtt : rtts) {
        m.add_path(id);
        m.get_mut(id++)->record_success(rtt, 0);
    }
    return m;
}

// Picks limited to some paths share among those in proportion to their weights.
TEST(Scheduler, EligiblePathsShareByTheirWeights) {
    struct Case {
        std::initializer_list<std::chrono::nanoseconds> rtts;
        std::vector<std::uint8_t> eligible;
        std::vector<double> shares;  // per path id
    } cases[] = {
        {{10ms, 30ms}, {0, 1}, {0.75, 0.25}},
        {{10ms, 30ms}, {1}, {0, 1}},
        // weights 4/7, 2/7, 1/7; without the middle one 4:1
        {{10ms, 20ms, 40ms}, {0, 2}, {0.8, 0, 0.2}},
        {{10ms, 20ms, 40ms}, {1, 2}, {0, 2.0 / 3, 1.0 / 3}},
    };
    for (const auto& c : cases) {
        scheduler::PathScheduler s;
        // The monitor can be a temporary because the scheduler keeps only ids and weights, no
        // reference to it.
        s.update_weights(paths_with_rtts(c.rtts));
        auto eligible = [&](std::uint8_t id) {
            return std::find(c.eligible.begin(), c.eligible.end(), id) != c.eligible.end();
        };
        std::vector<int> picks(c.shares.size(), 0);
        constexpr int kPicks = 4000;
        for (int i = 0; i < kPicks; ++i) {
            // With paths 0 and 2 of three eligible, they accrue about 4/7 and 1/7 per pick and the
            // winner pays 5/7. Credit given and paid balance on average, so 4000 picks split near
            // 3200 to 800.
            auto p = s.select_path(eligible);
            ASSERT_TRUE(p && eligible(*p));
            ++picks[*p];
        }
        for (std::size_t id = 0; id < picks.size(); ++id)
            EXPECT_NEAR(picks[id], c.shares[id] * kPicks, 40) << int(id);
    }
}

// A path passed over for a while (its writer full) must neither bank credit meanwhile nor come back to a
// partner in debt: either way it would then take a long run of packets. The share returns to 3:1 at once.
TEST(Scheduler, APathPassedOverComesBackWithoutABurst) {
    scheduler::PathScheduler s;
    s.update_weights(two_paths(10ms, 30ms));  // 0.75 and 0.25
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(s.select_path());
    // Path 1 gains about 0.25 per pick and pays back 0.25, so its credit stays near where it was
    // while path 0's is untouched. Paying a full 1 would leave it about 1500 in debt after 2000
    // picks, and path 0 would then win a long run.
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(s.select_path([](std::uint8_t id) { return id != 0; }), 1);
    int first = 0, run = 0, longest = 0;
    for (int i = 0; i < 400; ++i) {
        const auto p = s.select_path();
        ASSERT_TRUE(p);
        run = *p == 0 ? run + 1 : 0;
        first += *p == 0;
        longest = std::max(longest, run);
    }
    EXPECT_NEAR(first, 300, 10);
    EXPECT_LE(longest, 6);
}

TEST(Distributor, NoEligiblePathDropsWithoutANumber) {
    distributor::Distributor d;
    d.update_weights(two_paths(10ms, 30ms));
    const auto none = [](std::uint8_t) { return false; };
    // One delivered packet fills the credits and moves the counter to 1, so the checks below can
    // tell an untouched state from an initial one.
    ASSERT_TRUE(d.distribute({1}));
    // A copy, since credits() returns a reference and comparing that with itself would prove
    // nothing.
    const auto credits = d.scheduler.credits();
    EXPECT_FALSE(d.distribute({2}, none).has_value());
    EXPECT_FALSE(d.scheduler.select_path(none).has_value());
    EXPECT_EQ(d.seq_counter.load(), 1u);
    EXPECT_EQ(d.scheduler.credits(), credits);
    auto only_second = d.distribute({3}, [](std::uint8_t id) { return id == 1; });
    ASSERT_TRUE(only_second);
    EXPECT_EQ(only_second->path_id, 1);
    // The dropped packet left no gap: numbers 0 and 1 go to the two packets that found a path.
    EXPECT_EQ(only_second->seq, 1u);
    EXPECT_EQ(only_second->packet, std::vector<std::uint8_t>{3});
}

TEST(Distributor, NumbersOnlyPacketsThatFindAPath) {
    distributor::Distributor d;
    // No weights have been loaded yet, so there is no path to pick.
    EXPECT_FALSE(d.distribute({1, 2, 3}).has_value());
    EXPECT_EQ(d.seq_counter.load(), 0u);
    PathMonitor m;
    m.add_path(7);
    // A lone path gets weight 1 whatever its score, so path 7 needs no recorded samples here.
    d.update_weights(m);
    auto a = d.distribute({1});
    auto b = d.distribute({2});
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->seq, 0u);
    EXPECT_EQ(b->seq, 1u);
    EXPECT_EQ(a->path_id, 7);
    EXPECT_EQ(b->packet, std::vector<std::uint8_t>{2});
    // The highest 32-bit number is still handed out, then the counter wraps to 0. Empty packets
    // take numbers like others.
    d.seq_counter = 4294967295u;
    EXPECT_EQ(d.distribute({})->seq, 4294967295u);
    EXPECT_EQ(d.distribute({})->seq, 0u);
}

}  // namespace
}  // namespace tavik_multipath
