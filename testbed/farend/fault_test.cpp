// The far end's relay faults, switched while it runs, as a client made of the project's pieces sees them.

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "testbed/farend/farend.hpp"
#include "testbed/farend/frame.hpp"
#include "testbed/farend/testing/client.hpp"

namespace tavik_testbed {
namespace {

using testing::Bytes;
using testing::Client;
using namespace std::chrono_literals;

std::unique_ptr<FarEnd> start(std::size_t relays = 1, std::size_t data_endpoints = 1) {
    FarEndOptions o;
    o.relays = relays;
    o.data_endpoints_per_relay = data_endpoints;
    o.echo_stream0 = true;
    auto fe = FarEnd::start(std::move(o));
    EXPECT_TRUE(fe) << fe.error().message();
    return fe ? std::move(fe).value() : nullptr;
}

std::uint32_t seq_of(const Bytes& frame) {
    return std::uint32_t{frame[16]} << 24 | std::uint32_t{frame[17]} << 16 | std::uint32_t{frame[18]} << 8 | frame[19];
}

FarEnd::PathInfo path_info(const FarEnd& fe, std::size_t relay) {
    const auto sessions = fe.sessions();
    for (const auto& p : sessions.back().paths) {
        if (p.relay == relay) return p;
    }
    ADD_FAILURE() << "no path on relay " << relay;
    return {};
}

// A session with one path per relay: path id r on relay r.
struct Paths {
    explicit Paths(std::size_t relays) : fe(start(relays)), client(*fe) {
        for (std::uint8_t r = 0; r < relays; ++r) EXPECT_TRUE(client.open_path(r, r));
        EXPECT_TRUE(fe->wait_until(
            [&] { return fe->sessions().size() == 1 && fe->sessions()[0].paths.size() == relays; }, 5s));
    }
    std::unique_ptr<FarEnd> fe;
    Client client;
};

TEST(FarEndFaults, RefuseAndStallPerRelayAndPerListener) {
    auto fe = start(1, 3);
    ASSERT_TRUE(fe);
    Client client(*fe);
    for (std::size_t e = 0; e < 3; ++e) EXPECT_EQ(client.try_dial(0, e, 5s), "") << e;

    fe->set_refuse(0, true);
    const std::string refused = client.try_dial(0, 0, 5s);
    EXPECT_NE(refused, "");
    EXPECT_NE(refused, "timeout");
    fe->set_refuse(0, false);
    fe->set_stall(0, true);
    EXPECT_EQ(client.try_dial(0, 2, 500ms), "timeout");
    fe->set_stall(0, false);
    EXPECT_EQ(client.try_dial(0, 2, 5s), "");

    // One refusing, one silent, one working endpoint.
    fe->set_listener_refuse(0, ListenerKind::Data, 0, true);
    fe->set_listener_stall(0, ListenerKind::Data, 1, true);
    EXPECT_NE(client.try_dial(0, 0, 5s), "");
    EXPECT_NE(client.try_dial(0, 0, 5s), "timeout");
    EXPECT_EQ(client.try_dial(0, 1, 500ms), "timeout");
    EXPECT_EQ(client.try_dial(0, 2, 5s), "");
    // Switching the refusal off leaves the stall alone.
    fe->set_listener_refuse(0, ListenerKind::Data, 1, false);
    EXPECT_EQ(client.try_dial(0, 1, 500ms), "timeout");
}

TEST(FarEndFaults, StoppedRelayRefusesAndStartsAgainOnTheSamePorts) {
    auto fe = start();
    ASSERT_TRUE(fe);
    const auto ports = fe->data_ports(0);
    Client client(*fe);
    ASSERT_TRUE(client.open_path(0, 0));
    fe->stop_relay(0);
    EXPECT_TRUE(client.path_ended(0));
    const std::string down = client.try_dial(0, 0, 5s);
    EXPECT_NE(down.find("connection failed"), std::string::npos) << down;
    fe->start_relay(0);
    EXPECT_EQ(fe->data_ports(0), ports);
    ASSERT_TRUE(client.open_path(0, 0));
    ASSERT_TRUE(client.send(0, 0, Bytes{1, 2}));
    auto echoed = client.recv_item();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->second, (Bytes{1, 2}));
}

TEST(FarEndFaults, CloseAllEndsEveryPathOfTheRelayOnly) {
    for (bool close_frame : {true, false}) {
        auto fe = start(2);
        ASSERT_TRUE(fe);
        Client client(*fe);
        ASSERT_TRUE(client.open_path(0, 0));
        ASSERT_TRUE(client.open_path(1, 1));
        fe->close_all(0, close_frame);
        EXPECT_TRUE(client.path_ended(0)) << close_frame;
        EXPECT_FALSE(client.path_ended(1, 200ms)) << close_frame;
        ASSERT_TRUE(client.send(1, 0, Bytes{3}));
        auto echoed = client.recv_item();
        ASSERT_TRUE(echoed);
        EXPECT_EQ(echoed->second, Bytes{3});
        EXPECT_TRUE(fe->wait_until(
            [&] {
                const auto sessions = fe->sessions();
                for (const auto& p : sessions[0].paths) {
                    if (p.relay == 0 && p.live) return false;
                }
                return true;
            },
            5s));
    }
}

TEST(FarEndFaults, ShortFrameAndForeignPathIdInjections) {
    Paths t(2);
    auto& fe = t.fe;
    auto& client = t.client;

    EXPECT_EQ(fe->send_short_frame(0, 20), 1u);
    auto shorty = client.recv_raw(0);
    ASSERT_TRUE(shorty);
    EXPECT_EQ(shorty->size(), 20u);

    // On relay 0's path, a frame that names path 1 and is obfuscated with path 1's parameters.
    const Bytes payload = tavik_base::random::bytes(64);
    EXPECT_EQ(fe->send_frame_with_path_id(0, 1, 0, payload), 1u);
    auto raw = client.recv_raw(0);
    ASSERT_TRUE(raw);
    ASSERT_GE(raw->size(), 21u);
    EXPECT_EQ((*raw)[20], 1);
    auto items = client.session().recv_packet((*raw)[20], seq_of(*raw), std::span(*raw).subspan(21));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].second, payload);

    // The path still carries traffic after both.
    ASSERT_TRUE(client.send(0, 0, Bytes{8}));
    auto echoed = client.recv_item();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->second, Bytes{8});
}

TEST(FarEndFaults, DownlinkDropDuplicateReorderAndDelay) {
    Paths t(1);
    auto& fe = t.fe;
    auto& client = t.client;

    fe->set_downlink_faults(0, {.drop = 1.0});
    ASSERT_TRUE(fe->send_downlink(5, Bytes{1}));
    EXPECT_FALSE(client.recv_raw(0, 300ms));
    EXPECT_EQ(fe->send_short_frame(0, 3), 1u);  // injected frames are not subject to the faults
    ASSERT_TRUE(client.recv_raw(0));

    fe->set_downlink_faults(0, {.duplicate = 1.0});
    ASSERT_TRUE(fe->send_downlink(5, Bytes{2}));
    auto a = client.recv_raw(0);
    auto b = client.recv_raw(0);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);

    fe->set_downlink_faults(0, {.reorder = 1.0, .delay_by = 1000ms});
    ASSERT_TRUE(fe->send_downlink(5, Bytes{3}));
    ASSERT_TRUE(fe->send_downlink(5, Bytes{4}));
    auto first = client.recv_raw(0);
    auto second = client.recv_raw(0);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(seq_of(*first), seq_of(*second) + 1);

    // A reordered frame with nothing after it goes out on its own after delay_by.
    fe->set_downlink_faults(0, {.reorder = 1.0, .delay_by = 200ms});
    ASSERT_TRUE(fe->send_downlink(5, Bytes{5}));
    EXPECT_TRUE(client.recv_raw(0, 3s));

    fe->set_downlink_faults(0, {.delay = 1.0, .delay_by = 400ms});
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(fe->send_downlink(5, Bytes{6}));
    ASSERT_TRUE(client.recv_raw(0, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 350ms);

    fe->set_downlink_faults(0, {});
    ASSERT_TRUE(fe->send_downlink(5, Bytes{7}));
    EXPECT_TRUE(client.recv_raw(0));
}

TEST(FarEndFaults, APathWhoseClientStopsReadingGoesDownAndItsDownlinkTakesTheOtherPath) {
    Paths t(2);
    t.client.pause_reading(0, true);
    // Far more per path than the socket buffers of both ends hold.
    ASSERT_EQ(t.fe->burst_downlink(12000, 1200), 2u);
    const auto limit = std::chrono::steady_clock::now() + kPathStallLimit + 60s;
    while (path_info(*t.fe, 0).live && std::chrono::steady_clock::now() < limit) {
        t.client.poll(50ms);
        t.client.discard(1);
    }
    ASSERT_FALSE(path_info(*t.fe, 0).live) << "path 0 still live although its client reads nothing";
    while ((path_info(*t.fe, 1).injecting > 0 || t.client.pending(1) > 0) &&
           std::chrono::steady_clock::now() < limit) {
        t.client.poll(50ms);
        t.client.discard(1);
    }
    // Path 0's socket is not read any more, so whatever arrives came over path 1.
    for (std::uint8_t i = 0; i < 20; ++i) ASSERT_TRUE(t.fe->send_downlink(9, Bytes{i})) << int(i);
    std::size_t got = 0;
    while (auto item = t.client.recv_item(10s)) {
        if (item->first != 9) continue;
        EXPECT_EQ(item->second, Bytes{static_cast<std::uint8_t>(got)});
        if (++got == 20) break;
    }
    EXPECT_EQ(got, 20u);
    EXPECT_TRUE(path_info(*t.fe, 1).live);
    EXPECT_EQ(t.fe->sessions()[0].downlink_dropped, 0u);
}

TEST(FarEndFaults, CloseHoldEndsThePathButHoldsTheConnectionUntilTheClientDropsIt) {
    Paths t(2);
    EXPECT_EQ(t.fe->close_hold(0), 1u);
    ASSERT_TRUE(t.fe->wait_until([&] { return path_info(*t.fe, 0).held; }, 5s));
    EXPECT_FALSE(path_info(*t.fe, 0).live);
    // Nothing more is read on the held connection; downlink goes to the other path.
    const auto up_before = path_info(*t.fe, 0).frames_up;
    (void)t.client.send(0, 0, Bytes{1});
    ASSERT_TRUE(t.fe->send_downlink(4, Bytes{2}));
    auto item = t.client.recv_item();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->first, 4u);
    EXPECT_EQ(path_info(*t.fe, 0).frames_up, up_before);
    EXPECT_EQ(t.fe->close_hold(0), 0u);  // no live path left on the relay
    EXPECT_TRUE(path_info(*t.fe, 0).held);
    t.client.drop_path(0);
    EXPECT_TRUE(t.fe->wait_until([&] { return !path_info(*t.fe, 0).held; }, 10s));
}

TEST(FarEndFaults, StopReadingHoldsUplinkBackWhileDownlinkGoesOn) {
    Paths t(1);
    auto& fe = t.fe;
    auto& client = t.client;
    fe->set_stop_reading(0, true);
    ASSERT_TRUE(client.send(0, 0, Bytes{1}));
    ASSERT_TRUE(fe->send_downlink(6, Bytes{2}));
    auto down = client.recv_item();
    ASSERT_TRUE(down);
    EXPECT_EQ(down->first, 6u);
    EXPECT_FALSE(client.recv_item(300ms));  // no echo: the uplink frame was not taken
    EXPECT_EQ(fe->sessions()[0].stream0_packets_up, 0u);
    fe->set_stop_reading(0, false);
    auto echoed = client.recv_item();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->second, Bytes{1});
}

// The de-obfuscation rule, computed here from the envelope's layout: at least two bytes, and a pad length
// (the first byte) no larger than what follows it.
bool envelope_shape_ok(std::span<const std::uint8_t> envelope) {
    return envelope.size() >= 2 && envelope[0] <= envelope.size() - 1;
}

TEST(FarEndFaults, FloodsWaitForRoomAndCarryWhatTheyWereAskedFor) {
    Paths t(2);  // without credentials: nothing but the floods comes down
    // The client reads while the flood is being queued: the far end's socket holds little unsent, so a flood
    // larger than the path's queue goes out only as fast as the client takes it.
    const auto settle = [&](std::size_t relay, std::size_t want) {
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while ((path_info(*t.fe, relay).injecting != 0 || t.client.pending(relay) < want) &&
               std::chrono::steady_clock::now() < limit)
            t.client.poll(20ms);
        EXPECT_EQ(path_info(*t.fe, relay).injecting, 0u);
    };
    const std::size_t many = 3 * 1024;  // three times the path's queue: nothing may be dropped

    struct Garbage {
        std::size_t len;
    };
    for (const Garbage& g : {Garbage{1}, Garbage{40}}) {
        EXPECT_EQ(t.fe->send_garbage_frames(0, 1, many, g.len), 1u);
        settle(0, many);
        ASSERT_EQ(t.client.pending(0), many) << g.len;
        for (std::size_t i = 0; i < many; ++i) {
            auto raw = t.client.recv_raw(0);
            ASSERT_TRUE(raw && raw->size() == farend::kFrameHeaderLen + g.len) << g.len;
            EXPECT_EQ(tavik_base::hex_encode(std::span(*raw).first(16)), t.client.session_id_hex());
            EXPECT_EQ((*raw)[20], 1);
            EXPECT_FALSE(envelope_shape_ok(std::span(*raw).subspan(farend::kFrameHeaderLen))) << g.len;
            if (HasFailure()) return;
        }
    }

    const std::size_t size = 20000;
    EXPECT_EQ(t.fe->send_far_ahead(1, 3, size), 1u);
    settle(1, 3);
    std::uint32_t last = 0;
    for (int i = 0; i < 3; ++i) {
        auto raw = t.client.recv_raw(1);
        ASSERT_TRUE(raw);
        const std::uint32_t seq = seq_of(*raw);
        EXPECT_GE(seq, FarEnd::kFarAhead);
        if (i > 0) {
            EXPECT_EQ(seq, last + 1);
        }
        last = seq;
        EXPECT_EQ((*raw)[20], 1);
        ASSERT_TRUE(envelope_shape_ok(std::span(*raw).subspan(farend::kFrameHeaderLen)));
        auto* path = t.client.session().find_path(1);
        ASSERT_NE(path, nullptr);
        auto packet = path->obfuscator.deobfuscate(std::span(*raw).subspan(farend::kFrameHeaderLen));
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->size(), size);
    }

    // A burst is the session's own downlink: each path's share carries that path's id and obfuscation, and
    // the two shares together decrypt in sequence order.
    EXPECT_EQ(t.fe->burst_downlink(many, 200), 2u);
    std::map<std::uint32_t, Bytes> packets;
    for (std::uint8_t path : {0, 1}) {
        settle(path, many);
        ASSERT_EQ(t.client.pending(path), many) << int(path);
        auto* entry = t.client.session().find_path(path);
        ASSERT_NE(entry, nullptr);
        while (auto raw = t.client.recv_raw(path, 0ms)) {
            EXPECT_EQ((*raw)[20], path);
            auto packet = entry->obfuscator.deobfuscate(std::span(*raw).subspan(farend::kFrameHeaderLen));
            ASSERT_TRUE(packet);
            packets[seq_of(*raw)] = std::move(*packet);
        }
    }
    ASSERT_EQ(packets.size(), 2 * many);
    for (auto& [seq, packet] : packets) {
        auto plain = t.client.session().e2e.decrypt(packet);
        ASSERT_TRUE(plain) << seq;
        ASSERT_EQ(plain->size(), 4u + 200u);
        EXPECT_EQ((*plain)[3], 0u);  // stream 0
    }
    EXPECT_EQ(t.fe->sessions()[0].downlink_dropped, 0u);
}

}  // namespace
}  // namespace tavik_testbed
