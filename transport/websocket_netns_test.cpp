// The WebSocket relay transport on links that misbehave, each in a network namespace of the test's own with
// the relay on its loopback: one black-holed with nft in both directions, one slowed down with tbf while a
// full writer sends through run_duplex. Needs root.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/channel.hpp"
#include "base/pending_op.hpp"
#include "base/select.hpp"
#include "base/testing/watchdog.hpp"
#include "base/timeout.hpp"
#include "transport/duplex.hpp"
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

// A black hole: nothing the relay's host sends comes back any more, and nothing we send reaches it, while the
// data we sent last fits in the socket at once (no send is in flight for long). The data waiting in the socket
// with no progress ends the path after the stall limit (2 s here), not the kernel's retries a quarter of an
// hour later: under a trickle of sends (each would restart a limit counted per send), and with nothing but
// what went out before run_duplex started (a path's handshake).
TEST(WebSocketBlackHole, DataLeftUnacknowledgedEndsThePathAfterTheStallLimit) {
    using namespace std::chrono_literals;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (a network namespace and nft)";
    NetNs ns("tvwsbh");
    ASSERT_TRUE(ns.ok()) << "ip netns add failed";
    ASSERT_EQ(ns.ip("link set lo up").status, 0);
    constexpr auto kLimit = 2s;
    struct Case {
        const char* name;
        bool trickle;  // a small message every 200 ms, as pings would; else one sent before run_duplex
    } cases[] = {{"a trickle of sends", true}, {"data sent before run_duplex started", false}};
    // Everything below (the relay processes, the dials' sockets, nft) lives in the namespace.
    ns.run([&] {
        TempDir dir;
        KeyPtr key = generate_key(KeyKind::EcP256);
        TestCert cert = make_cert(dir, "relay", key.get());
        int table = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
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
            const std::string name = "blackhole" + std::to_string(table++);
            auto nft = sh("nft add table inet " + name + " && nft add chain inet " + name +
                          " out '{ type filter hook output priority 0; }' && nft add rule inet " + name +
                          " out tcp dport " + port + " drop && nft add rule inet " + name + " out tcp sport " +
                          port + " drop");
            ASSERT_EQ(nft.status, 0) << nft.out;

            const auto cut = std::chrono::steady_clock::now();
            if (!c.trickle) {
                ASSERT_TRUE(run_io(ioc, conn->send(Message(100, 0x42))));
            }
            std::optional<DuplexEnd> end;
            tavik_base::testing::finishes_within(60s, "run_duplex on a black hole", [&] {
                end = run_io(ioc, [](std::unique_ptr<websocket::WsConnection> c, std::chrono::seconds limit,
                                     bool trickle) -> asio::awaitable<DuplexEnd> {
                    // Without the trickle the writer stays open and idle until run_duplex has ended.
                    auto [tx, rx] = tavik_base::channel<Outgoing>(64);
                    if (trickle) {
                        asio::co_spawn(co_await asio::this_coro::executor,
                                       [](tavik_base::Sender<Outgoing> tx) -> asio::awaitable<void> {
                                           asio::steady_timer t(co_await asio::this_coro::executor);
                                           for (;;) {
                                               // Named first: a braced temporary inside co_await is
                                               // destroyed twice by this compiler.
                                               Outgoing ping{Message(100, 0x42), std::chrono::steady_clock::now()};
                                               if (!co_await tx.send(std::move(ping))) break;
                                               t.expires_after(200ms);
                                               co_await t.async_wait(asio::use_awaitable);
                                           }
                                       }(std::move(tx)),
                                       asio::detached);
                    }
                    DuplexOptions options;
                    options.stall_limit = limit;
                    auto end = co_await run_duplex(*c, rx, [](Message) {}, std::move(options));
                    rx.close();  // the producer's next send fails, and it ends
                    c.reset();
                    co_return end;
                }(std::move(conn), kLimit, c.trickle));
            });
            const auto took = std::chrono::steady_clock::now() - cut;
            ASSERT_TRUE(end);
            EXPECT_EQ(*end, DuplexEnd::SendStalled);
            EXPECT_GE(took, kLimit) << "a stall is only declared after the limit without progress";
        }
    });
}

// A slow link is not a dead relay. The namespace's loopback carries 128 kbit/s (tbf, with an Ethernet-sized
// MTU so that the shaper sees packets of a real link's size, and half a second of queue); the peer takes
// every message for 20 s (four times the old limit of 5 s, twice the limit) while a writer kept full of
// 16 KiB messages sends through run_duplex with its defaults: a message a second goes out (what waited
// past the queue bound is dropped), the socket is never empty and the peer acknowledges data all along, so
// the path stays. Then the peer stops reading, and the same limit ends the path.
TEST(WebSocketSlowLink, AFullWriterKeepsItsPathWhileThePeerTakesDataAndLosesItWhenThePeerStops) {
    using namespace std::chrono_literals;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (a network namespace and tc)";
    NetNs ns("tvwssl");
    ASSERT_TRUE(ns.ok()) << "ip netns add failed";
    ASSERT_EQ(ns.ip("link set lo mtu 1500 up").status, 0);
    constexpr std::size_t kRateBytes = 128'000 / 8;
    auto tc = sh("tc -n " + ns.name() + " qdisc add dev lo root tbf rate 128kbit burst 16kb latency 500ms");
    ASSERT_EQ(tc.status, 0) << tc.out;
    constexpr auto kLimit = kPeerStallLimit;
    constexpr auto kReading = 20s;

    ns.run([&] {
        TempDir dir;
        KeyPtr key = generate_key(KeyKind::EcP256);
        TestCert cert = make_cert(dir, "relay", key.get());
        PythonWsServer server(dir, cert, "sink", "any", {"--deaf-after", std::to_string(kReading.count())});
        asio::io_context ioc;
        auto dialled = run_io(ioc, websocket::connect(server.address(), "relay.example",
                                                      tls_config::client_tls_config_pinned_http1_only(cert.pin),
                                                      std::nullopt));
        ASSERT_TRUE(dialled) << dialled.error().to_string();
        const auto started = std::chrono::steady_clock::now();
        std::optional<DuplexEnd> end;
        tavik_base::testing::finishes_within(120s, "run_duplex on a slow link", [&] {
            end = run_io(ioc, [](std::unique_ptr<websocket::WsConnection> c, std::chrono::seconds limit) -> asio::awaitable<DuplexEnd> {
                auto [tx, rx] = tavik_base::channel<Outgoing>(64);
                // The writer never runs dry: a producer beside the loop refills it as soon as there is room.
                asio::co_spawn(co_await asio::this_coro::executor,
                               [](tavik_base::Sender<Outgoing> tx) -> asio::awaitable<void> {
                                   for (;;) {
                                       // Named first: a braced temporary inside co_await is destroyed
                                       // twice by this compiler.
                                       Outgoing full{Message(16 * 1024, 0x5a), std::chrono::steady_clock::now()};
                                       if (!co_await tx.send(std::move(full))) break;
                                   }
                               }(std::move(tx)),
                               asio::detached);
                DuplexOptions options;
                options.stall_limit = limit;
                auto end = co_await run_duplex(*c, rx, [](Message) {}, std::move(options));
                rx.close();  // the producer's wait fails, and it ends
                c.reset();
                co_return end;
            }(std::move(*dialled), kLimit));
        });
        const auto after_reading = std::chrono::duration<double>(std::chrono::steady_clock::now() - started - kReading);
        std::size_t bytes = 0;
        for (const auto& n : server.events("RECEIVED", 1, 0ms)) bytes += std::stoul(n);
        ASSERT_TRUE(end);
        ASSERT_EQ(server.events("DEAF", 1, 0ms).size(), 1u)
            << "the path ended while the peer still read, " << -after_reading.count() << " s before it stopped ("
            << static_cast<int>(*end) << "); the peer had taken " << bytes << " bytes";
        // The peer took data at the link's pace (TLS and framing take their share): slow, not dead.
        EXPECT_GE(bytes, kRateBytes * kReading.count() / 2);
        EXPECT_EQ(*end, DuplexEnd::SendStalled);
        EXPECT_GE(after_reading, kLimit) << "a stall is only declared after the limit without progress";
        std::printf("slow link: the peer took %zu bytes in %lld s; the path ended %.1f s after it stopped reading\n",
                    bytes, static_cast<long long>(kReading.count()), after_reading.count());
    });
}

}  // namespace
}  // namespace tavik_transport
