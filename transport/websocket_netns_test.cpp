// The WebSocket relay transport on a link that dies: a loopback relay in a network namespace of the test's
// own, its port then black-holed with nft in both directions. Needs root.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "base/pending_op.hpp"
#include "base/select.hpp"
#include "base/timeout.hpp"
#include "transport/testing/run.hpp"
#include "transport/testing/test_peers.hpp"
#include "transport/websocket.hpp"
#include "tun/testing/netns.hpp"

namespace tavik_transport {
namespace {

namespace asio = boost::asio;
using namespace tavik_transport::testing;
using tavik_tun::testing::NetNs;
using tavik_tun::testing::sh;
using RecvResult = TransportResult<std::optional<Message>>;

TEST(WebSocketBlackHole, UnacknowledgedDataFailsTheConnectionAfterTheStallLimit) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (a network namespace and nft)";
    NetNs ns("tvwsbh");
    ASSERT_TRUE(ns.ok()) << "ip netns add failed";
    ASSERT_EQ(ns.ip("link set lo up").status, 0);
    // Everything below (the relay process, the dial's socket, nft) lives in the namespace.
    ns.run([&] {
        TempDir dir;
        KeyPtr key = generate_key(KeyKind::EcP256);
        TestCert cert = make_cert(dir, "relay", key.get());
        PythonWsServer server(dir, cert, "echo");
        asio::io_context ioc;
        auto dialled = run_io(ioc, websocket::connect(server.address(), "relay.example",
                                                      tls_config::client_tls_config_pinned_http1_only(cert.pin),
                                                      std::nullopt));
        ASSERT_TRUE(dialled) << dialled.error().to_string();
        std::unique_ptr<websocket::WsConnection> conn = std::move(*dialled);
        ASSERT_TRUE(run_io(ioc, conn->send(Message{'u', 'p'})));
        auto echo = run_io(ioc, conn->recv());
        ASSERT_TRUE(echo && echo->has_value()) << "the link did not work before it was cut";

        const std::string port = std::to_string(server.address().port);
        auto nft = sh("nft add table inet blackhole && "
                      "nft add chain inet blackhole out '{ type filter hook output priority 0; }' && "
                      "nft add rule inet blackhole out tcp dport " + port + " drop && "
                      "nft add rule inet blackhole out tcp sport " + port + " drop");
        ASSERT_EQ(nft.status, 0) << nft.out;

        // The relay's host acknowledges nothing now. With a receive pending, a message goes out into the void
        // (handed to the socket, so the send succeeds); the socket must fail once it has gone unacknowledged
        // for the stall limit, which ends the receive. The deadline here only catches a socket left to the
        // kernel's default retries (a quarter of an hour).
        auto received = run_io(ioc, [](std::unique_ptr<websocket::WsConnection> c) -> asio::awaitable<std::optional<RecvResult>> {
            tavik_base::PendingOp<std::optional<RecvResult>> pending;
            pending.start(co_await asio::this_coro::executor,
                          tavik_base::with_timeout(kPeerStallLimit + std::chrono::seconds(30), c->recv()));
            auto sent = co_await c->send(Message(1000, 0x42));
            EXPECT_TRUE(sent) << sent.error().to_string();
            auto r = std::get<0>(co_await tavik_base::select(pending));
            c.reset();  // ends a read that outlived the deadline
            co_return r;
        }(std::move(conn)));
        ASSERT_TRUE(received) << "the connection outlived the stall limit on a dead link";
        ASSERT_FALSE(*received);
        EXPECT_EQ(received->error().to_string(), "receive failed: Connection timed out");
    });
}

}  // namespace
}  // namespace tavik_transport
