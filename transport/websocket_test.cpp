// The WebSocket relay transport against a Python WebSocket server over TLS on loopback.

#include "transport/websocket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <thread>

#include "base/encoding.hpp"
#include "base/pending_op.hpp"
#include "base/select.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "transport/testing/run.hpp"
#include "transport/testing/test_peers.hpp"

namespace tavik_transport {
namespace {

namespace asio = boost::asio;
using namespace tavik_transport::testing;
using websocket::WsConnection;
using ConnResult = TransportResult<std::unique_ptr<WsConnection>>;
using RecvResult = TransportResult<std::optional<Message>>;

std::string unhex(const std::string& hex) {
    auto bytes = tavik_base::hex_decode(hex);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<bad hex>");
}

Message bytes_of(std::string_view s) {
    return Message(s.begin(), s.end());
}

class WebSocketTransport : public ::testing::Test {
  protected:
    ConnResult dial(const tavik_base::SocketAddr& addr, std::string host = "relay.example",
                    std::optional<std::string> override = std::nullopt) {
        return run_io(ioc_, websocket::connect(addr, std::move(host), config_, std::move(override)));
    }

    std::unique_ptr<WsConnection> dial_ok(const PythonWsServer& server) {
        auto r = dial(server.address());
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? std::move(*r) : nullptr;
    }

    RecvResult recv(WsConnection& c) { return run_io(ioc_, c.recv()); }
    TransportResult<void> send(WsConnection& c, std::string_view s) {
        return run_io(ioc_, c.send(bytes_of(s)));
    }

    asio::io_context ioc_;
    TempDir dir_;
    KeyPtr key_ = generate_key(KeyKind::EcP256);
    TestCert cert_ = make_cert(dir_, "relay", key_.get());
    tls_config::SharedTlsClientConfig config_ = tls_config::client_tls_config_pinned_http1_only(cert_.pin);
};

TEST_F(WebSocketTransport, UpgradeRequestIsExactlyTheFiveFields) {
    PythonWsServer server(dir_, cert_, "echo");
    auto conn = dial_ok(server);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->transport_type(), TransportType::WebSocket);
    EXPECT_EQ(conn->remote_addr(), server.address());

    auto requests = server.events("REQUEST");
    ASSERT_EQ(requests.size(), 1u);
    std::string request = unhex(requests[0]);
    const std::string head =
        "GET /tavik-relay/ HTTP/1.1\r\n"
        "Host: relay.example\r\n"
        "Connection: Upgrade\r\n"
        "Upgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: ";
    ASSERT_EQ(request.substr(0, head.size()), head) << request;
    std::string rest = request.substr(head.size());
    ASSERT_GE(rest.size(), 4u);
    ASSERT_EQ(rest.substr(rest.size() - 4), "\r\n\r\n") << "another field after the key: " << request;
    std::string key_text = rest.substr(0, rest.size() - 4);
    ASSERT_EQ(key_text.find("\r\n"), std::string::npos) << "another field after the key: " << request;
    auto key = tavik_base::base64_decode(key_text);
    ASSERT_TRUE(key) << key_text;
    EXPECT_EQ(key->size(), 16u);
    EXPECT_EQ(server.events("SNI"), std::vector<std::string>{"relay.example"});
}

TEST_F(WebSocketTransport, OverrideIsTheServerNameOnlyAndAnIpHostSendsNone) {
    PythonWsServer server(dir_, cert_, "echo");
    struct Case {
        std::string host;
        std::optional<std::string> override;
        std::string sni;
        std::string host_field;
    } cases[] = {
        {"relay.example", "front.example", "front.example", "relay.example"},
        {"127.0.0.1", "front.example", "front.example", "127.0.0.1"},
        {"127.0.0.1", std::nullopt, "-", "127.0.0.1"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        auto r = dial(server.address(), c.host, c.override);
        ASSERT_TRUE(r) << r.error().to_string();
        auto sni = server.events("SNI", i + 1);
        auto requests = server.events("REQUEST", i + 1);
        ASSERT_EQ(sni.size(), i + 1);
        ASSERT_EQ(requests.size(), i + 1);
        EXPECT_EQ(sni[i], c.sni);
        std::string request = unhex(requests[i]);
        EXPECT_NE(request.find("GET /tavik-relay/ HTTP/1.1\r\nHost: " + c.host_field + "\r\n"),
                  std::string::npos)
            << request;
    }
}

TEST_F(WebSocketTransport, BinaryMessagesEchoWholeIncludingEmptyAndLarge) {
    PythonWsServer server(dir_, cert_, "echo");
    auto conn = dial_ok(server);
    ASSERT_TRUE(conn);
    std::string large(websocket::kMaxMessageSize, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
    for (const std::string& message : {std::string("hello relay"), std::string(), large}) {
        ASSERT_TRUE(send(*conn, message));
        auto r = recv(*conn);
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_TRUE(r->has_value()) << "an empty message must not read as the end of the stream";
        EXPECT_EQ(**r, bytes_of(message));
    }
}

TEST_F(WebSocketTransport, BatchArrivesAsExactlyThoseMessagesInOrder) {
    PythonWsServer server(dir_, cert_, "echo");
    auto conn = dial_ok(server);
    ASSERT_TRUE(conn);
    // Each length form of the frame header on both sides of its bounds: 7-bit, 16-bit, 64-bit.
    std::vector<Message> batch;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{125}, std::size_t{126}, std::size_t{65535},
                             std::size_t{65536}, websocket::kMaxMessageSize}) {
        Message m(size);
        for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<std::uint8_t>(i * 13 + size);
        batch.push_back(std::move(m));
    }
    // An empty batch sends nothing: the first message back is the batch's first.
    auto none = run_io(ioc_, conn->send_batch({}));
    ASSERT_TRUE(none) << none.error().to_string();
    auto sent = run_io(ioc_, conn->send_batch(batch));
    ASSERT_TRUE(sent) << sent.error().to_string();
    for (std::size_t i = 0; i < batch.size(); ++i) {
        SCOPED_TRACE(batch[i].size());
        auto r = recv(*conn);
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ(**r, batch[i]);
    }
    // And single sends after a batch still frame correctly.
    ASSERT_TRUE(send(*conn, "after"));
    auto r = recv(*conn);
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(**r, bytes_of("after"));
}

TEST_F(WebSocketTransport, SkipsTextAndPingThenEndsAtTheCloseFrame) {
    PythonWsServer server(dir_, cert_, "script");
    auto conn = dial_ok(server);
    ASSERT_TRUE(conn);
    auto first = recv(*conn);
    ASSERT_TRUE(first && first->has_value());
    EXPECT_EQ(**first, bytes_of("payload"));
    auto empty = recv(*conn);
    ASSERT_TRUE(empty && empty->has_value());
    EXPECT_TRUE((*empty)->empty());
    auto end = recv(*conn);
    ASSERT_TRUE(end) << end.error().to_string();
    EXPECT_FALSE(end->has_value());
    // The close frame was answered by the client side, as RFC 6455 requires.
    EXPECT_EQ(server.events("CLOSE"), std::vector<std::string>{"1000 ''"});
}

TEST_F(WebSocketTransport, AMessageOverTheLimitFailsTheReceive) {
    PythonWsServer server(dir_, cert_, "echo");
    auto conn = dial_ok(server);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(send(*conn, std::string(websocket::kMaxMessageSize + 1, 'x')));
    auto r = recv(*conn);
    ASSERT_FALSE(r) << "a message over the limit was taken";
    EXPECT_EQ(r.error().to_string(),
              "receive failed: The WebSocket message exceeded the locally configured limit");
    EXPECT_EQ(server.events("CLOSE"), std::vector<std::string>{"1009 ''"});
}

TEST_F(WebSocketTransport, ClosingEndsWithinTheLimitWhileThePeerHoldsTcp) {
    // The peer's close frame, or its protocol violation (after which the client sends its close frame),
    // starts closing; the peer then reads nothing more and holds TCP open. The receive must end all the
    // same, within the closing limit (the two cases run at once; the deadline here only catches a hang).
    struct Case {
        const char* mode;
        std::optional<std::string> failure;  // none: the receive gives the end of the stream
    } cases[] = {
        {"close-hold", std::nullopt},
        {"violate-hold", "receive failed: The WebSocket frame contained an illegal opcode"},
    };
    std::vector<std::unique_ptr<PythonWsServer>> servers;
    std::vector<std::unique_ptr<WsConnection>> conns;
    for (const auto& c : cases) {
        servers.push_back(std::make_unique<PythonWsServer>(dir_, cert_, c.mode));
        conns.push_back(dial_ok(*servers.back()));
        ASSERT_TRUE(conns.back());
    }
    // Both receives at once; then the connections go, which ends a read that outlived its deadline.
    using Timed = std::optional<RecvResult>;
    auto results = run_io(ioc_, [](std::vector<std::unique_ptr<WsConnection>> conns) -> asio::awaitable<std::vector<Timed>> {
        const auto ex = co_await asio::this_coro::executor;
        std::vector<tavik_base::PendingOp<Timed>> pending(conns.size());
        for (std::size_t i = 0; i < conns.size(); ++i) {
            pending[i].start(ex, tavik_base::with_timeout(websocket::kClosingLimit + std::chrono::seconds(30), conns[i]->recv()));
        }
        std::vector<Timed> out;
        for (auto& p : pending) out.push_back(std::get<0>(co_await tavik_base::select(p)));
        co_return out;
    }(std::move(conns)));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].mode);
        ASSERT_TRUE(results[i]) << "the receive outlived the closing limit";
        const RecvResult& r = *results[i];
        if (cases[i].failure) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), *cases[i].failure);
        } else {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_FALSE(r->has_value());
        }
    }
}

TEST_F(WebSocketTransport, OneCloseFrameFromThisSide) {
    // The client closes with a receive pending and the peer answers; the WebSocket library underneath,
    // which does not know of the client's own close frame, must not answer the peer's with a second one.
    PythonWsServer server(dir_, cert_, "recorder");
    auto conn = dial_ok(server);
    ASSERT_TRUE(conn);
    auto [received, closed] =
        run_io(ioc_, [](WsConnection& c) -> asio::awaitable<std::pair<RecvResult, TransportResult<void>>> {
            tavik_base::PendingOp<RecvResult> pending;
            pending.start(co_await asio::this_coro::executor, c.recv());
            auto closed = co_await c.close();
            auto received = co_await tavik_base::select(pending);
            co_return std::pair{std::move(std::get<0>(received)), std::move(closed)};
        }(*conn));
    ASSERT_TRUE(closed) << closed.error().to_string();
    ASSERT_TRUE(received) << received.error().to_string();
    EXPECT_FALSE(received->has_value());
    conn.reset();
    drain(ioc_);
    ASSERT_EQ(server.events("LOST").size(), 1u);  // every frame the client sent is in the log by now
    EXPECT_EQ(server.events("FRAME"), std::vector<std::string>{"8 -"});
}

TEST_F(WebSocketTransport, CloseSendsAnEmptyCloseFrame) {
    PythonWsServer server(dir_, cert_, "echo");
    auto conn = dial_ok(server);
    ASSERT_TRUE(conn);
    auto r = run_io(ioc_, conn->close());
    ASSERT_TRUE(r) << r.error().to_string();
    // 1005: a close frame without a status code.
    EXPECT_EQ(server.events("CLOSE"), std::vector<std::string>{"1005 ''"});
}

TEST_F(WebSocketTransport, CloseDoesNotWaitForThePeersAnswer) {
    PythonWsServer server(dir_, cert_, "silent");
    auto conn = dial_ok(server);
    ASSERT_TRUE(conn);
    // The peer never answers; close must still return as soon as its frame is out, long before the
    // closing-handshake limit (seconds) would end the wait.
    // The owner destroys the connection right after close, as the path task does.
    auto closed_after =
        run_io(ioc_, [](std::unique_ptr<WsConnection> c) -> asio::awaitable<std::chrono::milliseconds> {
            auto start = std::chrono::steady_clock::now();
            auto r = co_await c->close();
            EXPECT_TRUE(r) << r.error().to_string();
            auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            c.reset();
            co_return took;
        }(std::move(conn)));
    EXPECT_LT(closed_after, std::chrono::milliseconds(2000));
}

TEST_F(WebSocketTransport, DestroyingClosesTheSocketWithoutACloseFrame) {
    PythonWsServer server(dir_, cert_, "echo");
    auto conn = dial_ok(server);
    ASSERT_TRUE(conn);
    conn.reset();
    drain(ioc_);
    // 1006: the connection ended without a close frame.
    EXPECT_EQ(server.events("CLOSE"), std::vector<std::string>{"1006 ''"});
}

TEST_F(WebSocketTransport, PeerVanishingEndsTheStreamAndFailsLaterSends) {
    auto server = std::make_unique<PythonWsServer>(dir_, cert_, "echo");
    auto conn = dial_ok(*server);
    ASSERT_TRUE(conn);
    server.reset();  // the process dies; its socket closes without a close frame or TLS close notification
    auto r = recv(*conn);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(r->has_value());
    // The first writes may still land in the socket buffer; once the reset arrives, sending fails.
    std::optional<TransportError> failure;
    for (int i = 0; i < 50 && !failure; ++i) {
        auto sent = send(*conn, "anyone?");
        if (!sent) failure = sent.error();
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), TransportError::Kind::SendFailed) << failure->to_string();
}

TEST_F(WebSocketTransport, WritesToAVanishedPeerFail) {
    // Nothing is read first, so the failure is the write's own (the socket reset), not the ended stream.
    const std::vector<Message> batch(8, Message(1000, 0x42));
    struct Case {
        const char* name;
        std::function<TransportResult<void>(WsConnection&)> send;
    } cases[] = {
        {"send", [&](WsConnection& c) { return run_io(ioc_, c.send(Message(1000, 0x42))); }},
        {"send_batch", [&](WsConnection& c) { return run_io(ioc_, c.send_batch(batch)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = std::make_unique<PythonWsServer>(dir_, cert_, "echo");
        auto conn = dial_ok(*server);
        ASSERT_TRUE(conn);
        server.reset();
        std::optional<TransportError> failure;
        for (int i = 0; i < 200 && !failure; ++i) {
            auto sent = c.send(*conn);
            if (!sent) failure = sent.error();
        }
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), TransportError::Kind::SendFailed) << failure->to_string();
        // The failed write ends the connection for sending: later sends fail too.
        auto again = c.send(*conn);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind(), TransportError::Kind::SendFailed);
    }
}

TEST_F(WebSocketTransport, UpgradeRefusedAfterTlsIsAWebSocketError) {
    PythonWsServer server(dir_, cert_, "reject");
    auto r = dial(server.address());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TransportError::Kind::WebSocket) << r.error().to_string();
    // The request went out, so the TLS handshake had completed.
    EXPECT_EQ(server.events("REQUEST").size(), 1u);
}

TEST_F(WebSocketTransport, WrongPinFailsTheDialWithTheVerifiersText) {
    PythonWsServer server(dir_, cert_, "echo");
    auto wrong = cert_.pin;
    wrong[31] ^= 0x80;
    auto r = run_io(ioc_,
                    websocket::connect(server.address(), "relay.example",
                                       tls_config::client_tls_config_pinned_http1_only(wrong), std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TransportError::Kind::Tls);
    EXPECT_EQ(r.error().to_string(),
              "TLS error: invalid peer certificate: certificate does not match pinned hash");
    EXPECT_TRUE(server.events("REQUEST", 1, std::chrono::milliseconds(200)).empty());
}

TEST_F(WebSocketTransport, TlsVersionsEachCarryMessages) {
    for (const char* version : {"1.2", "1.3"}) {
        SCOPED_TRACE(version);
        PythonWsServer server(dir_, cert_, "echo", version);
        auto conn = dial_ok(server);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(send(*conn, "over TLS"));
        auto r = recv(*conn);
        ASSERT_TRUE(r && r->has_value());
        EXPECT_EQ(**r, bytes_of("over TLS"));
    }
}

TEST_F(WebSocketTransport, FailuresInStepOrder) {
    // A host that is no DNS name fails at the server-name step, after TCP connected.
    {
        TcpListener listener(nullptr);
        auto r = dial(listener.address(), "a b");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), TransportError::tls("invalid dns name"));
        EXPECT_TRUE(listener.accepted());
    }
    // With a valid override the same host passes TLS, and the request cannot be built.
    {
        PythonWsServer server(dir_, cert_, "echo");
        auto r = dial(server.address(), "a b", "relay.example");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), TransportError::websocket("build ws request: invalid uri character"));
        EXPECT_EQ(server.events("SNI"), std::vector<std::string>{"relay.example"});
    }
    // Nobody listening: the TCP step fails with the operating system's text.
    {
        tavik_base::SocketAddr closed;
        {
            TcpListener listener(nullptr);
            closed = listener.address();
        }
        auto r = dial(closed);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), TransportError::connection_failed("Connection refused"));
    }
}

// How a caller gives up on an operation: the time-out helper (its own task, a terminal cancellation at the
// deadline) or a race inside the caller's task. Both yield none when the operation lost.
Message numbered(int i) { return Message{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}; }

template <typename T>
using GiveUp = std::function<asio::awaitable<std::optional<T>>(asio::awaitable<T>, std::chrono::milliseconds)>;

template <typename T>
std::vector<std::pair<const char*, GiveUp<T>>> ways_to_give_up() {
    return {
        {"with_timeout",
         [](asio::awaitable<T> op, std::chrono::milliseconds d) { return tavik_base::with_timeout(d, std::move(op)); }},
        {"a || timer", [](asio::awaitable<T> op, std::chrono::milliseconds d) -> asio::awaitable<std::optional<T>> {
             using namespace boost::asio::experimental::awaitable_operators;
             // The awaitable operators need default-constructible results, hence the optional.
             auto wrapped = [](asio::awaitable<T> op) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(op); };
             asio::steady_timer timer(co_await asio::this_coro::executor, d);
             auto which = co_await (wrapped(std::move(op)) || timer.async_wait(asio::use_awaitable));
             if (which.index() == 0) co_return std::move(std::get<0>(which));
             co_return std::nullopt;
         }},
    };
}

TEST_F(WebSocketTransport, GivingUpOnADialClosesItsSocketWhateverTheStep) {
    // A peer that accepts TCP and never answers the TLS hello, and one that completes TLS and never answers
    // the upgrade request. Giving up must end the dial there and then, closing its socket: a dial that
    // ignored it would keep the socket open (and this test's context busy) for as long as the peer waits.
    struct SilentTcp {
        std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
        TcpListener listener{[closed = closed](int fd) {
            char buf[512];
            while (::recv(fd, buf, sizeof buf, 0) > 0) {
            }
            closed->store(true);
        }};
    };
    PythonWsServer mute(dir_, cert_, "mute");
    std::size_t round = 0;
    for (const auto& [how, give_up] : ways_to_give_up<ConnResult>()) {
        SCOPED_TRACE(how);
        ++round;
        {
            SilentTcp peer;
            auto r = run_io(ioc_, give_up(websocket::connect(peer.listener.address(), "relay.example", config_, std::nullopt),
                                          std::chrono::milliseconds(200)));
            EXPECT_FALSE(r.has_value());
            for (int i = 0; i < 500 && !peer.closed->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(peer.closed->load()) << "the dial's socket stayed open at the TLS step";
        }
        {
            // Long enough for TLS and the request to go through on a loaded machine.
            auto r = run_io(ioc_, give_up(websocket::connect(mute.address(), "relay.example", config_, std::nullopt),
                                          std::chrono::milliseconds(2000)));
            EXPECT_FALSE(r.has_value());
            EXPECT_EQ(mute.events("REQUEST", round).size(), round);  // it was waiting at the upgrade
            EXPECT_EQ(mute.events("LOST", round).size(), round) << "the dial's socket stayed open at the upgrade step";
        }
    }
}

TEST_F(WebSocketTransport, GivingUpOnAReceiveLosesNoMessage) {
    // On the runtime, where every task runs on a strand of its own, with workers in parallel.
    auto rt = std::move(tavik_base::Runtime::create(4)).value();
    PythonWsServer server(dir_, cert_, "echo");
    for (const auto& [how, give_up] : ways_to_give_up<RecvResult>()) {
        SCOPED_TRACE(how);
        auto dialled = rt->block_on(websocket::connect(server.address(), "relay.example", config_, std::nullopt));
        ASSERT_TRUE(dialled) << dialled.error().to_string();
        std::unique_ptr<WsConnection> conn = std::move(*dialled);
        constexpr int kCount = 300;
        struct Outcome {
            int received = 0;
            int given_up = 0;
            std::string stopped_by;
        };
        auto outcome = rt->block_on([](std::shared_ptr<WsConnection> c, GiveUp<RecvResult> give_up) -> asio::awaitable<Outcome> {
            Outcome out;
            // Nothing is coming yet: the receive must end when given up on, not stall until a message.
            auto nothing = co_await give_up(c->recv(), std::chrono::milliseconds(50));
            EXPECT_FALSE(nothing.has_value());
            // The echoes trickle in while receives are given up on after a millisecond, again and again;
            // a message read by a receive that was given up on must come with the next one.
            auto sender = tavik_base::spawn_joinable(co_await asio::this_coro::executor,
                                                     [](std::shared_ptr<WsConnection> c) -> asio::awaitable<void> {
                for (int i = 0; i < kCount; ++i) {
                    auto sent = co_await c->send(numbered(i));
                    if (!sent) co_return;
                    if (i % 8 == 0) co_await tavik_base::sleep(std::chrono::milliseconds(1));
                }
            }(c));
            while (out.received < kCount) {
                auto r = co_await give_up(c->recv(), std::chrono::milliseconds(1));
                if (!r) {
                    ++out.given_up;
                    continue;
                }
                if (!*r) {
                    out.stopped_by = r->error().to_string();
                } else if (!r->value()) {
                    out.stopped_by = "end of stream";
                } else if (**r != numbered(out.received)) {
                    out.stopped_by = fmt::format("message {} out of place", out.received);
                }
                if (!out.stopped_by.empty()) break;
                ++out.received;
            }
            co_await sender.join();
            c.reset();  // ends the read that a given-up receive may have left running
            co_return out;
        }(std::move(conn), give_up));
        EXPECT_EQ(outcome.received, kCount) << outcome.stopped_by;
        EXPECT_GT(outcome.given_up, 0);
    }
}

}  // namespace
}  // namespace tavik_transport
