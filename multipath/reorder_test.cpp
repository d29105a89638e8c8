/*
 * Tests the reorder buffer in three ways: scripted steps with exact expected releases, random
 * traces compared with a slow model, and a long lossy stream over two paths. Every instant is
 * passed in as T0 plus an offset, so no test sleeps or depends on the real clock. Skipped gaps are
 * not part of what the buffer returns, so the tests read them back from its captured debug lines.
 */
#include "multipath/reorder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>

#include "base/log.hpp"
#include "multipath/testing/reorder_trace.hpp"

namespace tavik_multipath::reorder {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
namespace log = tavik_base::log;
namespace trace = testing;
using Seqs = std::vector<std::uint32_t>;
using Skips = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

const Clock::time_point T0 = Clock::time_point{} + 1000s;
// These two texts must equal the target and message that the buffer logs with, or skips_logged
// would find no lines and every expected skip would seem to be missing.
constexpr const char* kTarget = "tavik_multipath::reorder";
constexpr const char* kSkip = "skipping missing packets";

Packet P(std::uint8_t v) { return Packet{v}; }

Seqs seqs(const Released& r) {
    Seqs out;
    for (const auto& [s, p] : r) out.push_back(s);
    return out;
}

// Turns the captured lines into pairs of the first skipped number and the number the buffer moved
// on to. The second is not itself skipped: {3, 5} means that 3 and 4 were given up.
Skips skips_logged(const log::CaptureSink& logs) {
    Skips out;
    for (const auto& r : logs.find(kSkip, kTarget)) {
        EXPECT_EQ(r.level, log::Level::Debug);
        out.emplace_back(std::stoul(*r.field("skipped_from")), std::stoul(*r.field("skipped_to")));
    }
    return out;
}

// One insert or poll of a scripted case, at T0 + `at`, and what it must release. An inserted packet is
// `size` bytes of its number's low byte, so a release shows which packet came out.
struct Step {
    bool poll;
    // Ignored for a poll, where the helper below sets it to 0.
    std::uint32_t seq;
    milliseconds at;
    Seqs released;
    std::size_t size = 1;
};
Step ins(std::uint32_t seq, milliseconds at, Seqs released = {}, std::size_t size = 1) {
    return {false, seq, at, std::move(released), size};
}
Step poll(milliseconds at, Seqs released = {}) {
    return {true, 0, at, std::move(released)};
}

// The defaults are the buffer's own, so a case names just the limit it tightens. The time-out is
// not among them: every scripted case runs with the default 200 ms.
struct Limits {
    std::size_t max_buffered = ReorderBuffer::kMaxBuffered;
    std::size_t max_bytes = ReorderBuffer::kMaxBytes;
    std::uint32_t window = ReorderBuffer::kWindow;
};

struct Case {
    const char* name;
    std::uint32_t start;  // next_seq of the fresh buffer
    Limits limits;
    std::vector<Step> steps;
    Skips skips;  // every skip logged, in order
    // What the buffer's next_seq must be after the last step.
    std::uint32_t next_seq;
};

std::vector<Step> concat(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// `count` packets at every other number from `first`, all at `at`, none released.
std::vector<Step> every_other(std::uint32_t first, std::uint32_t count, milliseconds at) {
    // Leaving out every second number puts each packet behind a gap of its own, so no two of them
    // are released as one run.
    std::vector<Step> out;
    for (std::uint32_t i = 0; i < count; ++i) out.push_back(ins(first + 2 * i, at));
    return out;
}

// Counts up in twos from first, so the numbers are odd only if first is: 1 and 77 give 1, 3, up to
// 153.
Seqs odd_numbers(std::uint32_t first, std::uint32_t count) {
    Seqs out;
    for (std::uint32_t i = 0; i < count; ++i) out.push_back(first + 2 * i);
    return out;
}

// Holds just for packets that each sit behind a gap of one number: a release of 3 expects the skip
// {2, 3}.
Skips gaps_before(const Seqs& released) {
    Skips out;
    for (auto s : released) out.emplace_back(s - 1, s);
    return out;
}

TEST(Reorder, ScriptedCases) {
    // Some expected values follow from the limits. With 1100 packets waiting and a cap of 1024, a
    // poll must leave 1023, so it releases 77, the last of them 153. With a window of 8, number 12
    // moves the floor to 12 - 8 + 1 = 5: the gap before 2 is skipped and 2 released, then 3 and 4
    // are skipped and 5 follows. With the default window, 4000000000 first moves next_seq to
    // 4000000000 - 4095 and then waits out its time-out there.
    const Case cases[] = {
        {"in order passes at once", 0, {}, {ins(0, 0ms, {0}), ins(1, 0ms, {1}), ins(2, 0ms, {2})}, {}, 3},
        {"a filled gap releases the run", 0, {}, {ins(1, 0ms), ins(2, 1ms), ins(0, 2ms, {0, 1, 2})}, {}, 3},
        {"a skipped gap's late packets are dropped",
         3,
         {},
         {ins(5, 0ms), poll(199ms), poll(200ms, {5}), ins(3, 300ms), ins(4, 300ms)},
         {{3, 5}},
         6},
        {"an insert skips an expired gap too", 0, {}, {ins(2, 0ms), ins(3, 200ms, {2, 3})}, {{0, 2}}, 4},
        {"several gaps expire in one poll",
         0,
         {},
         {ins(2, 0ms), ins(5, 0ms), ins(9, 0ms), poll(199ms), poll(200ms, {2, 5, 9})},
         {{0, 2}, {3, 5}, {6, 9}},
         10},
        {"each gap keeps its own deadline",
         0,
         {},
         {ins(2, 0ms), ins(5, 10ms), ins(9, 20ms), poll(209ms, {2}), poll(219ms, {5}), poll(220ms, {9})},
         {{0, 2}, {3, 5}, {6, 9}},
         10},
        {"several gaps expire in one insert",
         0,
         {},
         {ins(2, 0ms), ins(4, 0ms), ins(6, 0ms), ins(8, 200ms, {2, 4, 6})},
         {{0, 2}, {3, 4}, {5, 6}},
         7},
        // The wait for the gap before 3 began when 3 arrived, not when 0 and 1 were released.
        {"a partial release does not restart the next gap's wait",
         0,
         {},
         {ins(1, 0ms), ins(3, 0ms), ins(0, 100ms, {0, 1}), poll(199ms), poll(200ms, {3})},
         {{2, 3}},
         4},
        {"a later packet behind the gap does not restart its wait",
         0,
         {},
         {ins(5, 0ms), ins(6, 150ms), ins(7, 200ms, {5, 6, 7})},
         {{0, 5}},
         8},
        {"the cap skips until fewer than the cap wait",
         0,
         {.max_buffered = 4},
         {ins(1, 0ms), ins(3, 0ms), ins(5, 0ms), ins(7, 0ms), ins(9, 0ms), poll(1ms, {1, 3})},
         {{0, 1}, {2, 3}},
         4},
        {"the cap skips one run of 1024 behind one gap",
         10,
         {},
         [] {
             std::vector<Step> s;
             // Numbers 11 to 1034 are 1024 packets, exactly the default cap, so the poll has to
             // act. One release would be enough to get below it, but skipping the gap at 10 lets
             // the whole run out.
             for (std::uint32_t i = 11; i <= 1034; ++i) s.push_back(ins(i, 0ms));
             Seqs all(1024);
             std::iota(all.begin(), all.end(), 11u);
             s.push_back(poll(1ms, all));
             return s;
         }(),
         {{10, 11}},
         1035},
        {"1023 waiting is under the cap", 0, {}, every_other(1, 1023, 0ms), {}, 0},
        {"the cap with many gaps",
         0,
         {},
         concat(every_other(1, 1100, 0ms), {poll(1ms, odd_numbers(1, 77))}),
         gaps_before(odd_numbers(1, 77)),
         154},
        {"bytes over the cap at insert skip gaps until under",
         0,
         {.max_bytes = 10},
         {ins(2, 0ms, {}, 4), ins(4, 0ms, {}, 4), ins(6, 0ms, {2}, 4), ins(8, 0ms, {4}, 4)},
         {{0, 2}, {3, 4}},
         5},
        {"a packet over the byte cap alone is released",
         0,
         {.max_bytes = 10},
         {ins(3, 0ms, {3}, 11)},
         {{0, 3}},
         4},
        {"a replaced packet's bytes leave the count",
         0,
         {.max_bytes = 10},
         {ins(2, 0ms, {}, 8), ins(2, 0ms, {}, 2), ins(4, 0ms, {}, 8)},
         {},
         0},
        {"a packet far ahead slides the window",
         0,
         {.window = 8},
         {ins(2, 0ms), ins(5, 0ms), ins(7, 5ms), ins(12, 10ms, {2, 5}), poll(204ms), poll(205ms, {7}),
          poll(209ms), poll(210ms, {12})},
         {{0, 2}, {3, 5}, {6, 7}, {8, 12}},
         13},
        {"the window's last number does not slide",
         0,
         {.window = 8},
         {ins(7, 0ms), ins(8, 0ms), poll(199ms), poll(200ms, {7, 8})},
         {{0, 1}, {1, 7}},
         9},
        {"a new counter starting high waits for its gap's time-out",
         0,
         {},
         {ins(4000000000u, 0ms), poll(100ms), poll(200ms, {4000000000u})},
         {{0, 4000000000u - 4095}, {4000000000u - 4095, 4000000000u}},
         4000000001u},
        {"a forged packet far ahead costs a slide and a reset",
         100,
         {},
         {ins(101, 0ms), ins(4000000000u, 1ms, {101}), ins(102, 2ms, {102}), ins(103, 3ms, {103}),
          poll(500ms)},
         {{100, 101}, {102, 4000000000u - 4095}},
         104},
        {"the number after 4294967295 is 0",
         4294967295u,
         {},
         {ins(4294967295u, 0ms, {4294967295u}), ins(0, 0ms, {0})},
         {},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sink for each case keeps the skips of one case out of the next one's list.
        log::CaptureSink logs;
        ReorderBuffer b;
        // Allowed here because nothing waits yet; moving next_seq under waiting packets would
        // break the buffer's order.
        b.next_seq = c.start;
        b.max_buffered = c.limits.max_buffered;
        b.max_bytes = c.limits.max_bytes;
        b.window = c.limits.window;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "step " << i);
            const auto& s = c.steps[i];
            // The payload repeats the low byte of the number, so the check below can tell whether
            // a number was released with another number's packet.
            auto r = s.poll ? b.poll(T0 + s.at)
                            : b.insert(s.seq, Packet(s.size, static_cast<std::uint8_t>(s.seq)), T0 + s.at);
            EXPECT_EQ(seqs(r), s.released);
            for (const auto& [seq, p] : r) EXPECT_TRUE(!p.empty() && p[0] == static_cast<std::uint8_t>(seq));
        }
        EXPECT_EQ(skips_logged(logs), c.skips);
        EXPECT_EQ(b.next_seq, c.next_seq);
    }
}

TEST(Reorder, GapStartsWithTheEarliestWaitingArrival) {
    ReorderBuffer b;
    EXPECT_FALSE(b.gap_started());
    b.insert(3, P(3), T0 + 5ms);
    b.insert(1, P(1), T0 + 7ms);
    // The wait is dated by arrival and not by number: 1 is the smallest number waiting, but 3 came
    // 2 ms before it.
    EXPECT_EQ(b.gap_started(), T0 + 5ms);
    b.insert(0, P(0), T0 + 9ms);  // releases 0 and 1; 3 still waits since 5 ms
    EXPECT_EQ(b.gap_started(), T0 + 5ms);
    // This fills the last gap, so 2 and 3 both leave and no wait is left to report.
    b.insert(2, P(2), T0 + 9ms);
    EXPECT_FALSE(b.gap_started());
    EXPECT_TRUE(b.buffer.empty());
}

// One packet waits far ahead while thousands of others pass through the buffer behind it: the bookkeeping
// of what arrived first, cleaned up as it goes, still knows when that packet's wait began.
TEST(Reorder, AnOldWaitOutlastsManyShortOnes) {
    ReorderBuffer b;
    // Far longer than the roughly 3 ms that the loop covers, so no packet is released by expiry
    // before the polls at the end.
    b.timeout = 10s;
    // Its arrival stays at the front of the list for the whole loop, so the entries behind it
    // cannot be trimmed from the front. They go only through the compaction in insert, which must
    // keep this one.
    b.insert(3000, P(0), T0);
    for (std::uint32_t k = 0; k < 2998; k += 2) {
        const auto at = T0 + std::chrono::microseconds(k + 1);
        EXPECT_TRUE(b.insert(k + 1, P(1), at).empty());
        // Number k fills the gap that k + 1 was waiting behind, so each round releases two packets
        // and leaves just 3000 waiting.
        EXPECT_EQ(seqs(b.insert(k, P(0), at)), (Seqs{k, k + 1}));
    }
    // The last round has k = 2996 and releases 2996 and 2997; 2998 and 2999 never come.
    EXPECT_EQ(b.next_seq, 2998u);
    EXPECT_EQ(b.gap_started(), T0);
    // The deadline is inclusive: one nanosecond short of 10 s releases nothing, and 10 s exactly
    // does.
    EXPECT_TRUE(b.poll(T0 + 10s - 1ns).empty());
    EXPECT_EQ(seqs(b.poll(T0 + 10s)), Seqs{3000});
}

TEST(Reorder, DuplicateWaitingNumberKeepsTheSecondAndTheFirstArrival) {
    ReorderBuffer b;
    b.insert(1, P(10), T0);
    // The second copy has another content and another length, so the test can see both that it
    // replaced the first and that the byte count was corrected.
    b.insert(1, Packet{11, 11}, T0 + 100ms);
    EXPECT_EQ(b.buffer.size(), 1u);
    // Two and not three: the byte of the replaced packet has left the count.
    EXPECT_EQ(b.buffer.bytes(), 2u);
    EXPECT_EQ(b.gap_started(), T0);
    // This is 200 ms after the first copy but only 100 ms after the second, so a release here
    // shows that the first arrival set the deadline.
    auto r = b.poll(T0 + 200ms);
    ASSERT_EQ(seqs(r), Seqs{1});
    EXPECT_EQ(r[0].second, (Packet{11, 11}));
    EXPECT_EQ(b.buffer.bytes(), 0u);
}

TEST(Reorder, BackwardJumpDropsUpToThresholdAndResetsBeyond) {
    log::CaptureSink logs;
    ReorderBuffer b;
    b.next_seq = 5000;
    b.insert(5002, P(2), T0);  // waiting; dropped by the reset below
    // The distance is 5000 - 4000 = 1000, which is not more than the threshold, so the packet is
    // dropped as late.
    EXPECT_TRUE(b.insert(4000, P(0), T0).empty());
    EXPECT_TRUE(logs.find("Detected sequence counter reset (gap=1000 > 1000), resetting reorder buffer").empty());
    // One further back makes the distance 1001. The buffer starts over at 3999, which makes this
    // packet the next in order, so it comes straight out.
    auto r = b.insert(3999, P(9), T0);
    EXPECT_EQ(seqs(r), Seqs{3999});
    EXPECT_EQ(b.next_seq, 4000u);
    EXPECT_TRUE(b.buffer.empty());
    EXPECT_EQ(b.buffer.bytes(), 0u);
    EXPECT_FALSE(b.gap_started());
    auto reset =
        logs.find("Detected sequence counter reset (gap=1001 > 1000), resetting reorder buffer", kTarget);
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_EQ(reset[0].level, log::Level::Info);
    // The line is written before the buffer changes, so it shows the old next_seq.
    EXPECT_EQ(reset[0].field("next_seq"), "5000");
    EXPECT_EQ(reset[0].field("received_seq"), "3999");
    // The packet that was waiting before the reset is gone for good, with its deadline.
    EXPECT_TRUE(b.poll(T0 + 1s).empty());
}

// A relay that alternates two far-apart counters causes a reset per packet: a few lines, then a count.
TEST(Reorder, ResetLinesAreLimited) {
    // The slides in this test log skips at debug level; leaving those out makes the record counts
    // below counts of reset lines.
    log::CaptureSink logs(log::LevelFilter::Info);
    ReorderBuffer b;
    const std::size_t burst = log::LogLimit::kDefaultBurst;
    auto flood = [&](Clock::time_point at) {
        // Each round causes one reset, by the 0 that follows the far number, so one flood asks for
        // 20 lines.
        for (int i = 0; i < 20; ++i) {
            b.insert(1'000'000, P(1), at);
            b.insert(0, P(0), at);
        }
    };
    flood(T0);
    EXPECT_EQ(logs.records().size(), burst);
    logs.clear();
    // A full limiter window later a new burst is allowed, and its first line is preceded by the
    // count of those held back during the first flood.
    flood(T0 + log::LogLimit::kDefaultWindow);
    const auto lines = logs.records();
    ASSERT_EQ(lines.size(), burst + 1);
    EXPECT_EQ(lines[0].message, fmt::format("{} more lines like the next were not logged", 20 - burst));
    EXPECT_EQ(lines[0].level, log::Level::Info);
    // Each 1,000,000 slid the window to 1,000,000 - 4095; each 0 then reset it.
    EXPECT_EQ(lines[1].message,
              "Detected sequence counter reset (gap=995905 > 1000), resetting reorder buffer");
}

// The rules of reorder.hpp computed the slow, obvious way: every packet waits in an unsorted list with the
// instant it first arrived; every decision scans the whole list.
class NaiveReorder {
  public:
    // Copies the limits and the starting number, so the buffer must be fully set up before the
    // model is made from it.
    explicit NaiveReorder(const ReorderBuffer& b)
        : timeout(b.timeout),
          max_buffered(b.max_buffered),
          max_bytes(b.max_bytes),
          window(b.window),
          next(b.next_seq) {}

    std::chrono::nanoseconds timeout;
    std::size_t max_buffered, max_bytes;
    std::uint32_t window, next;
    // Collects the releases of the whole trace, whereas the buffer returns those of one call; the
    // test therefore compares with the end of this list.
    Released released;
    Skips skips;

    void insert(std::uint32_t seq, Packet p, Clock::time_point now) {
        if (seq < next) {
            // The threshold is written out here, so a change to kResetThreshold needs the same
            // change in this line.
            if (next - seq <= 1000) return;
            waiting_.clear();
            next = seq;
        }
        // After a restart seq equals next, so the distance is 0 and no slide follows. As in the
        // buffer, the window must be at least 1.
        if (seq - next >= window) {
            const std::uint32_t floor = seq - window + 1;
            while (!waiting_.empty() && smallest() < floor) skip();
            // The loop above stops at the first waiting number at or above the floor, which can
            // leave next below it; the numbers between are then skipped without a packet behind
            // them.
            if (next < floor) jump(floor);
        }
        auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const W& w) { return w.seq == seq; });
        if (it != waiting_.end()) {
            // The entry keeps its arrival time, so a number that comes again does not get a longer
            // wait.
            it->packet = std::move(p);
        } else {
            waiting_.push_back({seq, std::move(p), now});
        }
        // Delivery goes before the limits are checked, so a packet that is next in order is not
        // counted as waiting, even with a byte limit of 0.
        deliver();
        settle(now, false);
    }
    void poll(Clock::time_point now) { settle(now, true); }
    std::size_t waiting() const { return waiting_.size(); }

  private:
    struct W {
        std::uint32_t seq;
        Packet packet;
        Clock::time_point arrived;
    };
    std::vector<W> waiting_;

    // Gives the largest possible number when nothing waits, which could pass for a real one; both
    // callers make sure that something does.
    std::uint32_t smallest() const {
        std::uint32_t m = std::numeric_limits<std::uint32_t>::max();
        for (const auto& w : waiting_) m = std::min(m, w.seq);
        return m;
    }
    void jump(std::uint32_t to) {
        skips.emplace_back(next, to);
        next = to;
    }
    void skip() {
        jump(smallest());
        deliver();
    }
    // Looks for next from the beginning after every release, since erasing invalidates the
    // iterator and the following number may stand anywhere in the unsorted list.
    void deliver() {
        for (bool found = true; found;) {
            found = false;
            for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
                if (it->seq != next) continue;
                released.emplace_back(next, std::move(it->packet));
                waiting_.erase(it);
                ++next;
                found = true;
                break;
            }
        }
    }
    // Earliest arrival and byte total are worked out anew in every round, because one skip may
    // release several packets and change both. The cap on the number of packets counts only for a
    // poll, as in the buffer.
    void settle(Clock::time_point now, bool polled) {
        while (!waiting_.empty()) {
            auto earliest = waiting_.front().arrived;
            std::size_t bytes = 0;
            for (const auto& w : waiting_) {
                earliest = std::min(earliest, w.arrived);
                bytes += w.packet.size();
            }
            const bool expired = now - earliest >= timeout;
            const bool capped = bytes > max_bytes || (polled && waiting_.size() >= max_buffered);
            if (!expired && !capped) return;
            skip();
        }
    }
};

// Random traces of loss, duplicates, reordering, packets far ahead, counter restarts and time steps, with
// small limits so that every rule fires often: the buffer must release what the naive model releases, in
// the same order, and log the same skips.
TEST(Reorder, MatchesANaiveModelOnRandomTraces) {
    // A fixed seed makes the traces repeat, so the trace number in a failure message can be used
    // to find it again.
    std::mt19937 rng(20240611);
    // Both bounds are included.
    auto uniform = [&](std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
    };
    for (int t = 0; t < 300; ++t) {
        SCOPED_TRACE(::testing::Message() << "trace " << t);
        // The skips are logged at debug level, so a stricter filter would leave nothing to compare
        // at the end of the trace.
        log::CaptureSink logs(log::LevelFilter::Debug);
        ReorderBuffer b;
        // The ranges include the extremes: with a time-out of 0 a waiting packet expires at once,
        // with a packet cap of 1 a poll empties the buffer, and with a byte limit of 0 any packet
        // that is not empty is too much.
        b.timeout = milliseconds(uniform(0, 40));
        b.max_buffered = static_cast<std::size_t>(uniform(1, 24));
        b.max_bytes = static_cast<std::size_t>(uniform(0, 300));
        b.window = static_cast<std::uint32_t>(uniform(1, 48));
        // Every fifth trace starts at most 60 below the largest number, so that the sender's
        // counter can run over to 0 during the trace.
        b.next_seq = t % 5 == 0 ? 4294967295u - static_cast<std::uint32_t>(uniform(0, 60))
                                : static_cast<std::uint32_t>(uniform(0, 5000));
        NaiveReorder m(b);
        std::uint32_t cursor = b.next_seq;  // the sender's counter
        auto now = T0;
        std::size_t released = 0;
        for (int op = 0; op < 400; ++op) {
            now += std::chrono::microseconds(uniform(0, 4000));
            const auto roll = uniform(0, 99);
            // Of 100 rolls, 20 are polls, 55 the ordinary stream, 13 late numbers, 6 far ahead, 3
            // near the reset threshold and 3 from the whole range.
            if (roll < 20) {
                auto r = b.poll(now);
                m.poll(now);
                released += r.size();
                EXPECT_EQ(
                    r, Released(m.released.end() - static_cast<std::ptrdiff_t>(r.size()), m.released.end()));
                // The comparison of the list's end would not notice a packet that only the model
                // released: an empty r matches an empty end. The running totals do.
                ASSERT_EQ(m.released.size(), released);
                continue;
            }
            std::uint32_t seq;
            if (roll < 75) {
                cursor += static_cast<std::uint32_t>(uniform(1, 3));       // 2 or 3: one or two lost
                seq = cursor - static_cast<std::uint32_t>(uniform(0, 6));  // reordered (or a duplicate)
            } else if (roll < 88) {
                // late, a duplicate, or a number that waits arriving again
                seq = cursor - static_cast<std::uint32_t>(uniform(0, 40));
            } else if (roll < 94) {
                // Counted from the sender's counter and not from next_seq, and up to four windows
                // ahead.
                seq = cursor + static_cast<std::uint32_t>(uniform(b.window, 4 * std::int64_t{b.window}));
            } else if (roll < 97) {
                seq = cursor - static_cast<std::uint32_t>(uniform(990, 1010));  // around the reset threshold
            } else {
                // For rolls 97 and 98 the counter stays where it was, so the number is a stray one
                // and the old stream goes on after it.
                seq = static_cast<std::uint32_t>(uniform(0, 4294967295));
                if (roll == 99) cursor = seq;  // the far end starts a new counter
            }
            // Sizes from 0 to 40 include empty packets. The fill byte comes from the step, so two
            // copies of one number usually differ and a wrongly kept copy shows up.
            Packet p(static_cast<std::size_t>(uniform(0, 40)), static_cast<std::uint8_t>(op));
            auto r = b.insert(seq, p, now);
            m.insert(seq, std::move(p), now);
            released += r.size();
            EXPECT_EQ(r,
                      Released(m.released.end() - static_cast<std::ptrdiff_t>(r.size()), m.released.end()));
            ASSERT_EQ(m.released.size(), released);
            // Comparing the state after each insert stops the trace at the step where the two
            // part, and not at a later release.
            ASSERT_EQ(b.next_seq, m.next);
            ASSERT_EQ(b.buffer.size(), m.waiting());
        }
        EXPECT_EQ(skips_logged(logs), m.skips);
        // Guards against a trace in which nothing came out and the comparisons had nothing to
        // compare.
        EXPECT_GT(released, 0u);
    }
}

// The fault's shape: a steady stream over a fast and a slow path with random loss, polled every 50 ms.
// Every packet that arrives comes out once, in order, within one time-out and one poll period of its
// arrival, and the buffer stays near its cap instead of growing with every loss.
TEST(Reorder, KeepsUpWithRandomLossOnTwoPaths) {
    struct Shape {
        std::uint32_t rate;
        double loss;
    } shapes[] = {{10'000, 0.01}, {2'000, 0.05}};
    const auto poll_period = 50ms;
    for (const auto& s : shapes) {
        SCOPED_TRACE(::testing::Message() << s.rate << "/s, loss " << s.loss);
        trace::TraceShape shape;
        shape.packets_per_second = s.rate;
        shape.loss = s.loss;
        const auto arrivals = trace::two_path_arrivals(shape);
        // Ten seconds of packets, 100,000 and 20,000 for the two shapes. The vectors below are
        // indexed by sequence number, so the trace's numbers must stay under this.
        const auto sent = static_cast<std::size_t>(s.rate) * 10;
        // The largest duration marks a packet that never arrived; the others get their offset from
        // T0.
        std::vector<Clock::duration> arrived(sent, Clock::duration::max());
        for (const auto& a : arrivals) arrived[a.seq] = a.at;
        ReorderBuffer b;
        std::vector<int> times_released(sent, 0);
        // Starts below every sequence number so that 0 counts as in order, and is signed and wider
        // so that the comparison holds.
        std::int64_t last = -1;
        std::size_t out_of_order = 0, late = 0, peak = 0;
        Clock::duration worst{};
        trace::replay(
            b, arrivals, T0, poll_period, 1s,
            [](std::uint32_t seq) { return Packet{static_cast<std::uint8_t>(seq)}; },
            [&](std::uint32_t seq, Packet& p, Clock::time_point now) {
                // A failed assertion leaves only this callback, but it does so before the number
                // is used as an index.
                ASSERT_LT(seq, sent);
                ASSERT_EQ(p, Packet{static_cast<std::uint8_t>(seq)});
                ++times_released[seq];
                if (static_cast<std::int64_t>(seq) <= last) ++out_of_order;
                last = seq;
                const auto waited = now - T0 - arrived[seq];
                worst = std::max(worst, waited);
                // A gap can expire just after a poll and then wait for the next one, so the bound
                // is 200 + 50 = 250 ms.
                if (waited > b.timeout + poll_period) ++late;
            },
            [&](const ReorderBuffer& r) { peak = std::max(peak, r.buffer.size()); });
        std::size_t wrong = 0;
        for (std::size_t seq = 0; seq < sent; ++seq) {
            // A packet should come out once if it arrived and not at all if it was lost; both a
            // missing and a repeated release add one here.
            wrong += times_released[seq] != (arrived[seq] != Clock::duration::max() ? 1 : 0);
        }
        EXPECT_EQ(wrong, 0u) << "packets not released exactly once if they arrived, never otherwise";
        EXPECT_EQ(out_of_order, 0u);
        EXPECT_EQ(late, 0u) << "worst wait " << std::chrono::duration_cast<milliseconds>(worst).count()
                            << " ms";
        // Fewer than the cap after a poll, plus what arrives before the next one.
        std::map<std::int64_t, std::size_t> per_period;
        // A poll due at the instant of an arrival comes first.
        for (const auto& a : arrivals) ++per_period[a.at / poll_period];
        std::size_t busiest = 0;
        for (const auto& [period, n] : per_period) busiest = std::max(busiest, n);
        // A poll leaves at most 1023 waiting, and until the next one the count can grow by no more
        // than the arrivals of the fullest period.
        EXPECT_LE(peak, b.max_buffered - 1 + busiest);
        EXPECT_TRUE(b.buffer.empty());
    }
}

}  // namespace
}  // namespace tavik_multipath::reorder
