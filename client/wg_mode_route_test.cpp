/*
 * Runs route_item against real channels and a captured log, checking where each datagram ends up,
 * what is logged and what the return value reports. Each test holds both ends of the two channels,
 * so it can fill, drain or close them between calls and read the outcome without a second thread.
 * False is expected only for a full inbound channel; bad credentials, unknown streams and closed
 * channels just lose the data.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/log.hpp"
#include "client/wg_mode.hpp"

namespace tavik_client::wg_mode {
namespace {

using tavik_core::types::WgCredentialsPayload;

Datagram bytes_of(std::string_view s) { return Datagram(s.begin(), s.end()); }

// The client_ip and mtu values are repeated in the expectations of the first test, so change them
// together.
const char* kCreds = R"({"server_pub":"c2VydmVy","client_priv":"Y2xpZW50","client_ip":"10.7.0.2","mtu":1420})";

struct Routing : ::testing::Test {
    // gtest builds a new fixture for each test, so exact record counts don't depend on the other
    // tests.
    tavik_base::log::CaptureSink sink;

    bool route(std::uint32_t stream, Datagram d, tavik_base::Sender<Datagram>& in, tavik_base::Sender<WgCredentialsPayload>& cr) {
        return route_item(stream, std::move(d), in, cr);
    }
};

TEST_F(Routing, EachStreamGoesWhereItBelongs) {
    auto [in_tx, in_rx] = tavik_base::channel<Datagram>(4);
    auto [cr_tx, cr_rx] = tavik_base::channel<WgCredentialsPayload>(kCredentialsCapacity);

    route(kWireGuardStream, bytes_of("wg datagram"), in_tx, cr_tx);
    auto got = in_rx.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, bytes_of("wg datagram"));

    route(kCredentialsStream, bytes_of(kCreds), in_tx, cr_tx);
    auto creds = cr_rx.try_recv();
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->mtu, 1420);
    auto info = sink.find("received WG credentials from server", "tavik_client::wg_mode");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].field("client_ip"), "10.7.0.2");
    EXPECT_EQ(info[0].field("mtu"), "1420");

    // A parse failure returns before the send. The valid record was already taken above, so an
    // empty channel here shows that nothing was queued.
    route(kCredentialsStream, bytes_of("{not json"), in_tx, cr_tx);
    EXPECT_FALSE(cr_rx.try_recv());
    auto warn = sink.records();
    ASSERT_FALSE(warn.empty());
    EXPECT_EQ(warn.back().level, tavik_base::log::Level::Warn);
    // rfind with position 0 matches only at the start, making this a prefix check.
    EXPECT_EQ(warn.back().message.rfind("WG credentials JSON parse: ", 0), 0u) << warn.back().message;
    EXPECT_NE(warn.back().message.find(" at line 1 column "), std::string::npos);

    route(7, bytes_of("x"), in_tx, cr_tx);
    EXPECT_EQ(sink.find("WG-mode: dropping unexpected stream_id=7 on downlink").size(), 1u);
    EXPECT_FALSE(in_rx.try_recv());
}

// The I/O loop must never wait for the runner's pumps: a full inbound channel drops the datagram, and says
// so for the count; a full credentials channel drops the record.
TEST_F(Routing, FullChannelsDropAtOnceAndAFullInboundChannelIsReported) {
    auto [in_tx, in_rx] = tavik_base::channel<Datagram>(1);
    auto [cr_tx, cr_rx] = tavik_base::channel<WgCredentialsPayload>(1);
    EXPECT_TRUE(route(kWireGuardStream, bytes_of("first"), in_tx, cr_tx));
    EXPECT_FALSE(route(kWireGuardStream, bytes_of("second"), in_tx, cr_tx));
    // Both calls return true although the second record finds the single slot taken: route_item
    // ignores the send result for credentials.
    EXPECT_TRUE(route(kCredentialsStream, bytes_of(kCreds), in_tx, cr_tx));
    EXPECT_TRUE(route(kCredentialsStream, bytes_of(kCreds), in_tx, cr_tx));
    EXPECT_EQ(*in_rx.try_recv(), bytes_of("first"));
    EXPECT_EQ(in_rx.try_recv().error(), tavik_base::TryRecvError::Empty);
    EXPECT_TRUE(cr_rx.try_recv());
    EXPECT_EQ(cr_rx.try_recv().error(), tavik_base::TryRecvError::Empty);
}

TEST_F(Routing, ClosedChannelsDropAtOnceWithoutWaiting) {
    auto [in_tx, in_rx] = tavik_base::channel<Datagram>(1);
    auto [cr_tx, cr_rx] = tavik_base::channel<WgCredentialsPayload>(1);
    // Full and then closed: a closed channel must refuse at once, never wait for room.
    ASSERT_TRUE(in_tx.try_send(bytes_of("fill")));
    ASSERT_TRUE(cr_tx.try_send(WgCredentialsPayload{}));
    // Closing has to follow the fills, since a closed channel would refuse them.
    in_rx.close();
    cr_rx.close();
    // If the occupied slot were reported as Full despite the closure, this would be false.
    EXPECT_TRUE(route(kWireGuardStream, bytes_of("late"), in_tx, cr_tx));  // closed: not a congestion drop
    route(kCredentialsStream, bytes_of(kCreds), in_tx, cr_tx);
    // Every record still arriving is logged, then dropped.
    EXPECT_EQ(sink.find("received WG credentials from server").size(), 1u);
}

}  // namespace
}  // namespace tavik_client::wg_mode
