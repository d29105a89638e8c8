// The far end's relay faults, switched while it runs, as a client made of the project's pieces sees them.

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "testbed/farend/farend.hpp"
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
    auto fe = start(2);
    ASSERT_TRUE(fe);
    Client client(*fe);
    ASSERT_TRUE(client.open_path(0, 0));
    ASSERT_TRUE(client.open_path(1, 1));
    ASSERT_TRUE(fe->wait_until([&] { return fe->sessions().size() == 1 && fe->sessions()[0].paths.size() == 2; }, 5s));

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
    auto fe = start();
    ASSERT_TRUE(fe);
    Client client(*fe);
    ASSERT_TRUE(client.open_path(0, 0));
    ASSERT_TRUE(fe->wait_until([&] { return fe->sessions().size() == 1; }, 5s));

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

}  // namespace
}  // namespace tavik_testbed
