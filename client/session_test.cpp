/*
 * Exercises the client session in both directions: packets it sends are opened by a test far end,
 * and envelopes the far end seals are fed back into recv_packet. Each test builds its own far end
 * and session; where the far end has to open or seal traffic, learn runs only after the paths are
 * added, because add_path draws fresh parameters. The send tests check sequence numbers and
 * envelope sizes, the receive tests check ordering, dropped packets, log lines and path health.
 */
#include "client/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/log.hpp"
#include "base/random.hpp"
#include "client/far_end_stub.hpp"

namespace tavik_client::session {
namespace {

namespace crypto = tavik_core::crypto;
using testing_support::FarEnd;
namespace log = tavik_base::log;
using Bytes = std::vector<std::uint8_t>;

// EXPECT is used because the ASSERT macros need a function returning void; a failed create is
// recorded and the helper runs on.
std::unique_ptr<ClientSession> make_session(const FarEnd& far) {
    auto s = ClientSession::create(far.public_key());
    EXPECT_TRUE(s);
    return std::move(s).value();
}

TEST(ClientSession, NoPathNoSend) {
    FarEnd far;
    auto s = make_session(far);
    EXPECT_FALSE(s->send_packet(0, Bytes{1, 2}).has_value());
    // A refused send must not use up a number, or the first real packet would not carry sequence
    // 0.
    EXPECT_EQ(s->distributor.seq_counter.load(), 0u);
}

TEST(ClientSession, AddPathMakesUsableParameters) {
    FarEnd far;
    auto s = make_session(far);
    std::set<std::size_t> layer_counts;
    // The layer count varies from call to call, hence the many rounds: with three equally likely
    // lengths, 40 draws would miss one about 3 times in 10 million runs.
    for (int round = 0; round < 40; ++round) {
        auto p = s->add_path(0);
        EXPECT_EQ(p.key.size(), 32u);
        EXPECT_GE(p.layers, 1);
        EXPECT_LE(p.layers, 3);
        EXPECT_EQ(p.function_combo.size(), p.layers);
        EXPECT_EQ(p.max_padding, 16);
        // Sorts a copy and compares it with 0 to 255: the table has to be a permutation, since a
        // repeated value would make the substitution impossible to undo.
        Bytes table = p.fn_initor.substitution_table;
        std::sort(table.begin(), table.end());
        for (int v = 0; v < 256; ++v) ASSERT_EQ(table[v], v);
        layer_counts.insert(p.layers);
    }
    EXPECT_EQ(layer_counts.size(), 3u);  // all three lengths turn up
    ASSERT_EQ(s->paths.size(), 1u);      // re-adding replaced the entry
    auto last = s->add_path(0);
    EXPECT_EQ(s->paths[0].params, last);
    ASSERT_NE(s->path_monitor.get(0), nullptr);
    EXPECT_TRUE(s->path_monitor.get(0)->active);
    auto a = s->send_packet(0, Bytes{9});
    auto b = s->send_packet(0, Bytes{9});
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->path_id, 0);
    EXPECT_EQ(a->seq, 0u);
    EXPECT_EQ(b->seq, 1u);
}

TEST(ClientSession, PathsKeepFirstAddedOrder) {
    FarEnd far;
    auto s = make_session(far);
    // The second 1 replaces the parameters of an entry that already exists and must not move it,
    // so the order stays 3, 1, 2.
    for (std::uint8_t id : {3, 1, 2, 1}) s->add_path(id);
    std::vector<std::uint8_t> order;
    for (const auto& p : s->paths) order.push_back(p.path_id);
    EXPECT_EQ(order, (std::vector<std::uint8_t>{3, 1, 2}));
}

TEST(ClientSession, EmptyPayloadEnvelopeLength) {
    FarEnd far;
    auto s = make_session(far);
    s->add_path(0);
    std::size_t lo = SIZE_MAX, hi = 0;
    // The pad length differs between packets, so only the extremes over many sends can be compared
    // with exact values.
    for (int i = 0; i < 2000; ++i) {
        auto out = s->send_packet(0, {});
        ASSERT_TRUE(out);
        lo = std::min(lo, out->envelope.size());
        hi = std::max(hi, out->envelope.size());
    }
    EXPECT_EQ(lo, 34u);  // 4 + 28 + pad length byte + 1 pad byte
    EXPECT_EQ(hi, 49u);  // ... + 16 pad bytes
}

TEST(ClientSession, UplinkOpensAtTheFarEnd) {
    FarEnd far;
    auto s = make_session(far);
    s->add_path(0);
    s->add_path(1);
    far.learn(*s);
    std::set<std::uint8_t> used;
    for (std::uint32_t i = 0; i < 50; ++i) {
        // Lengths go from 0 to 343 bytes in steps of 7, so the first round also covers an empty
        // payload.
        Bytes payload(i * 7, static_cast<std::uint8_t>(i));
        auto out = s->send_packet(i % 2 ? kStreamCredentials : kStreamWireGuard, payload);
        ASSERT_TRUE(out);
        // One counter serves both streams and both paths, so the number rises by one per packet
        // whichever path is picked.
        EXPECT_EQ(out->seq, i);
        used.insert(out->path_id);
        auto got = far.open(out->path_id, out->envelope);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, i % 2 ? kStreamCredentials : kStreamWireGuard);
        EXPECT_EQ(got->second, payload);
    }
    EXPECT_EQ(used.size(), 2u);
}

TEST(ClientSession, DownlinkReorderedAcrossTwoPaths) {
    FarEnd far;
    auto s = make_session(far);
    s->add_path(0);
    s->add_path(1);
    far.learn(*s);
    auto first = far.seal(0, 0, Bytes{10});
    auto second = far.seal(1, kStreamCredentials, Bytes{20, 21});
    // Sequence 1 arrives first and is held back; sequence 0 then releases both in one call,
    // ordered by number and not by arrival.
    EXPECT_TRUE(s->recv_packet(1, 1, second).empty());
    auto got = s->recv_packet(0, 0, first);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (DownlinkItem{0, Bytes{10}}));
    EXPECT_EQ(got[1], (DownlinkItem{kStreamCredentials, Bytes{20, 21}}));
}

TEST(ClientSession, ShortPlaintextsAndBadPackets) {
    log::CaptureSink logs;
    FarEnd far;
    auto s = make_session(far);
    s->add_path(0);
    far.learn(*s);
    // The first four plaintext bytes are the stream id, high byte first, so 0, 0, 0, 7 is stream 7
    // with an empty payload; three bytes cannot hold an id.
    auto four = s->recv_packet(0, 0, far.seal_raw(0, Bytes{0, 0, 0, 7}));
    ASSERT_EQ(four.size(), 1u);
    EXPECT_EQ(four[0], (DownlinkItem{7, Bytes{}}));
    EXPECT_TRUE(s->recv_packet(0, 1, far.seal_raw(0, Bytes{1, 2, 3})).empty());
    EXPECT_TRUE(logs.records().empty());  // a short plaintext is dropped silently

    auto tampered = far.seal(0, 0, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    tampered[tampered[0] == 0 ? 1 : 2] ^= 0x40;  // flip a bit inside the body, not the pad length
    EXPECT_TRUE(s->recv_packet(0, 2, tampered).empty());
    auto warn = logs.records();
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, log::Level::Warn);
    EXPECT_EQ(warn[0].target, "tavik_client::session");
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    EXPECT_EQ(warn[0].message.rfind("downlink E2E decrypt failed: ", 0), 0u) << warn[0].message;
}

TEST(ClientSession, DeobfuscationFailuresCountAgainstKnownPathsOnly) {
    log::CaptureSink logs;
    FarEnd far;
    auto s = make_session(far);
    s->add_path(0);
    // Path 5 was never added: the failure is logged, but it must not create a monitor entry.
    EXPECT_TRUE(s->recv_packet(5, 9, Bytes{1, 2, 3}).empty());
    EXPECT_EQ(logs.find("path 5 deobfuscation failed for seq=9", "tavik_client::session").size(), 1u);
    EXPECT_EQ(s->path_monitor.get(5), nullptr);

    for (int i = 0; i < 3; ++i) {
        // The path stays active through the failures at 100 and 101, and the third in a row, at
        // 102, turns it inactive.
        EXPECT_TRUE(s->recv_packet(0, 100 + i, Bytes{1}).empty());
        EXPECT_EQ(s->path_monitor.get(0)->active, i < 2);
    }
    EXPECT_EQ(s->path_monitor.get(0)->failures, 3u);
    EXPECT_EQ(logs.find("path 0 deobfuscation failed for seq=102").size(), 1u);
}

TEST(ClientSession, AdaptiveParamsFollowTheMonitor) {
    FarEnd far;
    auto s = make_session(far);
    s->add_path(0);
    s->add_path(1);
    s->path_monitor.get_mut(0)->record_success(std::chrono::milliseconds(20), 0);
    s->path_monitor.get_mut(1)->record_success(std::chrono::milliseconds(80), 0);
    s->update_adaptive_params();
    EXPECT_EQ(s->reorder.timeout, std::chrono::milliseconds(250));
    // Only the number of weights is checked, one per path, not their values.
    ASSERT_EQ(s->distributor.scheduler.weights().size(), 2u);
}

}  // namespace
}  // namespace tavik_client::session
