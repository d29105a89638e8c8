// Dialling an endpoint and a path's I/O task against an independent WebSocket peer (python3-websockets over
// TLS, transport/testdata/ws_server.py), which records the server name it was offered, the upgrade request
// as received and how each connection ended (1005: our close frame without code, 1006: no close frame).

#include "client/connection_path.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "client/connection_test_support.hpp"
#include "transport/testing/test_peers.hpp"

namespace tavik_client::connection {
namespace {

namespace asio = boost::asio;
namespace log = tavik_base::log;
using namespace tavik_transport::testing;
using relay_discovery::EndpointTransport;
using namespace std::chrono_literals;
using namespace tavik_client::connection::testing;

QueuedFrame queued_now(Bytes frame) { return QueuedFrame{std::move(frame), std::chrono::steady_clock::now()}; }

std::string request_text(const std::string& hex) {
    auto bytes = tavik_base::hex_decode(hex).value();
    return std::string(bytes.begin(), bytes.end());
}

class PathPeer : public ::testing::Test {
  protected:
    void SetUp() override { rt = std::move(tavik_base::Runtime::create(4)).value(); }

    Endpoint endpoint_of(const PythonWsServer& server, const TestCert& cert) const {
        Endpoint ep;
        ep.ip = server.address().ip;
        ep.port = server.address().port;
        ep.transport = EndpointTransport::Wss;
        ep.cert_hash = tavik_base::hex_encode(cert.pin);
        return ep;
    }

    template <typename T>
    T run(asio::awaitable<T> aw) {
        return run_on(*rt, std::move(aw));
    }

    struct Path {
        PathWriter writer;
        tavik_base::Receiver<DownlinkPacket> downlink;
        tavik_base::Receiver<PathEvent> events;
    };

    // Path 3 over one endpoint of `server`; the handshake is 30 bytes of 'h'.
    Path open_path(const PythonWsServer& server) {
        RelayInfo relay;
        relay.id = "py";
        relay.endpoints.push_back(endpoint_of(server, cert));
        auto [dtx, drx] = tavik_base::channel<DownlinkPacket>(kDownlinkCapacity);
        auto [etx, erx] = tavik_base::channel<PathEvent>(kPathEventCapacity);
        auto w = run(dial_path_and_spawn_io(3, relay, Bytes(30, 'h'), std::move(dtx), std::move(etx)));
        EXPECT_TRUE(w) << w.error().message();
        return Path{std::move(w).value(), std::move(drx), std::move(erx)};
    }

    log::CaptureSink sink;
    std::unique_ptr<tavik_base::Runtime> rt;
    TempDir dir;
    KeyPtr key = generate_key(KeyKind::EcP256);
    TestCert cert = make_cert(dir, "relay", key.get());
};

TEST_F(PathPeer, EndpointNamesGoWhereTheTableSays) {
    PythonWsServer server(dir, cert, "echo");
    struct Case {
        std::optional<std::string> sni, front_sni;
        std::string tls_name, host;
    };
    const Case cases[] = {
        {"a.example", "front.example", "front.example", "a.example"},
        {"a.example", std::nullopt, "a.example", "a.example"},
        {std::nullopt, "front.example", "front.example", "127.0.0.1"},
        {std::nullopt, std::nullopt, "-", "127.0.0.1"},  // an IP-address server name is not sent
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        auto ep = endpoint_of(server, cert);
        ep.sni = c.sni;
        ep.front_sni = c.front_sni;
        auto conn = run(dial_endpoint(ep));
        ASSERT_TRUE(conn) << conn.error().message();
        auto sni = server.events("SNI", i + 1);
        auto requests = server.events("REQUEST", i + 1);
        ASSERT_EQ(sni.size(), i + 1);
        ASSERT_EQ(requests.size(), i + 1);
        EXPECT_EQ(sni[i], c.tls_name) << i;
        const auto req = request_text(requests[i]);
        EXPECT_TRUE(req.starts_with("GET /tavik-relay/ HTTP/1.1\r\nHost: " + c.host + "\r\n")) << req;
    }
}

TEST_F(PathPeer, EndpointDialErrors) {
    PythonWsServer server(dir, cert, "echo");
    struct Case {
        std::string cert_hash;
        EndpointTransport transport;
        std::string want_prefix;
    };
    auto other_key = generate_key(KeyKind::EcP256);
    const auto other = make_cert(dir, "other", other_key.get());
    const Case cases[] = {
        {std::string(63, 'a'), EndpointTransport::Wss,
         "invalid cert_hash: invalid TLS config: expected 64 hex chars, got 63"},
        {std::string(64, 'z'), EndpointTransport::Wss,
         "invalid cert_hash: invalid TLS config: invalid hex byte at offset 0"},
        {tavik_base::hex_encode(cert.pin), EndpointTransport::Grpc,
         "gRPC endpoints not supported in this build"},
        {tavik_base::hex_encode(other.pin), EndpointTransport::Wss, "WSS connect failed: TLS error: "},
    };
    for (const auto& c : cases) {
        auto ep = endpoint_of(server, cert);
        ep.cert_hash = c.cert_hash;
        ep.transport = c.transport;
        auto r = run(dial_endpoint(ep));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with(c.want_prefix)) << r.error().message();
    }
    // Only the pin mismatch got as far as a connection.
    EXPECT_EQ(server.events("SNI", 1, 200ms).size(), 1u);
}

TEST_F(PathPeer, FramesBothWaysAndTheWriterClosedExit) {
    PythonWsServer server(dir, cert, "echo");
    auto path = open_path(server);

    // The echo peer returns the handshake first: a 30-byte message is a frame to the path task.
    auto hs = recv_within(path.downlink);
    ASSERT_TRUE(hs);
    EXPECT_EQ(hs->data, Bytes(9, 'h'));

    // 20 bytes or fewer: dropped without ending the path; 21: a packet with empty data; the path id is the
    // frame's own, not the path's.
    SessionId sid{};
    sid.fill(0x11);
    ASSERT_TRUE(run(path.writer.send(queued_now(Bytes(20, 0x7F)))));
    ASSERT_TRUE(run(path.writer.send(queued_now(Bytes{}))));
    ASSERT_TRUE(run(path.writer.send(queued_now(encode_frame(sid, 0xDEADBEEF, 9, {})))));
    const Bytes payload{1, 2, 3};
    ASSERT_TRUE(run(path.writer.send(queued_now(encode_frame(sid, 7, 3, payload)))));
    auto empty = recv_within(path.downlink);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->data.empty());
    EXPECT_EQ(empty->seq, 0xDEADBEEFu);
    EXPECT_EQ(empty->path_id, 9);
    auto full = recv_within(path.downlink);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->data, payload);
    EXPECT_EQ(full->seq, 7u);
    EXPECT_FALSE(path.events.try_recv());

    // A backlog goes out in order and comes back in order.
    for (std::uint32_t i = 0; i < 500; ++i)
        ASSERT_TRUE(path.writer.try_send(queued_now(encode_frame(sid, i, 3, Bytes(100, 1)))));
    for (std::uint32_t i = 0; i < 500; ++i) {
        auto p = recv_within(path.downlink);
        ASSERT_TRUE(p) << i;
        ASSERT_EQ(p->seq, i);
    }

    // Dropping the only writer: a close frame, then the event.
    { auto drop = std::move(path.writer); }
    auto ev = recv_within(path.events);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->path_id, 3);
    EXPECT_EQ(server.events("CLOSE"), std::vector<std::string>{"1005 ''"});
    auto lines = sink.find("Path 3 writer closed, closing transport", "tavik_client::connection");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Debug);
    EXPECT_TRUE(sink.find("Path 3 recv failed, disconnecting").empty());
}

TEST_F(PathPeer, PeerCloseEndsThePathWithoutOurCloseFrame) {
    PythonWsServer server(dir, cert, "script");  // a text, a ping, 7 bytes, 0 bytes, then a close frame
    auto path = open_path(server);
    auto ev = recv_within(path.events);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->path_id, 3);
    EXPECT_FALSE(path.downlink.try_recv());  // nothing there was a frame
    auto lines = sink.find("Path 3 recv failed, disconnecting", "tavik_client::connection");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Warn);
    EXPECT_EQ(server.events("CLOSE"), std::vector<std::string>{"1000 ''"});  // the peer's own close
    EXPECT_FALSE(run(path.writer.send(queued_now(Bytes(30, 1)))));  // the writer channel died with the task
}

TEST_F(PathPeer, ClosedManagerChannelsDoNotHoldThePath) {
    PythonWsServer server(dir, cert, "echo");
    auto path = open_path(server);
    // A closed downlink channel: received frames are dropped and the path goes on.
    { auto gone = std::move(path.downlink); }
    SessionId sid{};
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(run(path.writer.send(queued_now(encode_frame(sid, i, 3, Bytes(40, 2))))));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(path.events.try_recv());
    EXPECT_TRUE(server.events("CLOSE", 1, 10ms).empty());
    // A closed event channel does not keep the task from ending.
    { auto gone = std::move(path.events); }
    { auto drop = std::move(path.writer); }
    EXPECT_EQ(server.events("CLOSE"), std::vector<std::string>{"1005 ''"});
}

TEST_F(PathPeer, ProbeDestroysTheOtherSuccessWithoutACloseFrame) {
    TempDir other_dir;
    PythonWsServer a(dir, cert, "echo");
    PythonWsServer b(other_dir, cert, "echo");
    auto won = run(probe_endpoints("two", {endpoint_of(a, cert), endpoint_of(b, cert)}, 3000ms));
    ASSERT_TRUE(won) << won.error().message();
    const bool a_won = won->endpoint.port == a.address().port;
    const auto& loser = a_won ? b : a;
    const auto& winner = a_won ? a : b;
    EXPECT_EQ(loser.events("CLOSE"), std::vector<std::string>{"1006 ''"});
    EXPECT_TRUE(winner.events("CLOSE", 1, 100ms).empty());
    EXPECT_EQ(sink.find(fmt::format(
                            "relay two: chose endpoint Wss 127.0.0.1:{} sni=None (dropped 1 other successes)",
                            won->endpoint.port))
                  .size(),
              1u);
}

}  // namespace
}  // namespace tavik_client::connection
