// A send alongside a pending receive, from coroutines on a multi-threaded io_context (run under TSan too).

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "transport/testing/run.hpp"
#include "transport/testing/test_peers.hpp"
#include "transport/websocket.hpp"

namespace tavik_transport {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace tavik_transport::testing;
using websocket::WsConnection;
using RecvResult = TransportResult<std::optional<Message>>;
using SendResult = TransportResult<void>;

// Drives one WebSocket connection from two coroutines at once and checks that neither side loses,
// reorders or damages what the other does. The fixture dials a fresh echo peer for each test; the
// test then pairs a receiver with a sender, a closer or a destroyer through run_together, which
// hands back both results. Payloads are computed from a message number, so the receiver rebuilds
// the expected bytes instead of sharing data with the sender. The connection has to go, and the
// io_context has to be drained, before the peer is replaced or the fixture ends.
constexpr int kThreads = 4;

// The awaitable operators need default-constructible results, hence the optionals.
asio::awaitable<std::optional<RecvResult>> receive(WsConnection& c) {
    co_return co_await c.recv();
}

// Suspends the awaiting coroutine without blocking its thread, so the other side of a pair keeps
// running meanwhile.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Length and content both follow from the number. For 300 the length is 11100 % 1500 = 600, the
// fill starts at 44 (300 mod 256), and the first four bytes become 2c 01 00 00, the number in
// little-endian order. Number 0 gives an empty message, so empty payloads are covered too; lengths
// repeat after 1500 numbers, and the stamp tells such messages apart.
Message numbered(std::uint32_t i) {
    Message m(static_cast<std::size_t>(i * 37 % 1500));
    for (std::size_t k = 0; k < m.size(); ++k) m[k] = static_cast<std::uint8_t>(i + k);
    // Messages shorter than four bytes have no room for the stamp and keep the plain fill.
    if (m.size() >= 4) {
        for (int b = 0; b < 4; ++b) m[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
    }
    return m;
}

// Runs `a` and `b` at once on a kThreads-thread io_context until both have finished.
template <typename A, typename B>
std::tuple<std::optional<A>, std::optional<B>> run_together(asio::io_context& ioc,
                                                            asio::awaitable<std::optional<A>> a,
                                                            asio::awaitable<std::optional<B>> b) {
    // The lambda captures nothing and takes both awaitables by value, so they live in the
    // coroutine's own frame. A failed TransportResult is an ordinary value to the && operator and
    // does not cancel the other side; each coroutine has to end by itself.
    auto both = [](asio::awaitable<std::optional<A>> a, asio::awaitable<std::optional<B>> b)
        -> asio::awaitable<std::tuple<std::optional<A>, std::optional<B>>> {
        co_return co_await (std::move(a) && std::move(b));
    };
    return run_io(ioc, both(std::move(a), std::move(b)), kThreads);
}

class WebSocketConcurrency : public ::testing::Test {
  protected:
    void SetUp() override { start("echo"); }
    // Also callable from a test body to switch to another peer mode. It replaces conn_, so a
    // reference to the old connection is dangling afterwards.
    void start(const std::string& mode) {
        conn_.reset();
        drain(ioc_);
        server_ = std::make_unique<PythonWsServer>(dir_, cert_, mode);
        auto r = run_io(ioc_, websocket::connect(server_->address(), "relay.example",
                                                 tls_config::client_tls_config_pinned_http1_only(cert_.pin),
                                                 std::nullopt));
        ASSERT_TRUE(r) << r.error().to_string();
        conn_ = std::move(*r);
    }
    void TearDown() override {
        conn_.reset();
        drain(ioc_);
    }

    // Declaration order matters: cert_ is built from dir_ and key_, and ioc_, declared first, is
    // destroyed last, after the connection and the server.
    asio::io_context ioc_;
    TempDir dir_;
    KeyPtr key_ = generate_key(KeyKind::EcP256);
    TestCert cert_ = make_cert(dir_, "relay", key_.get());
    std::unique_ptr<PythonWsServer> server_;
    std::unique_ptr<WsConnection> conn_;
};

// Receives `count` messages numbered from 0; the number of the first one missing or out of order.
asio::awaitable<std::optional<std::uint32_t>> receive_numbered(TransportConnection& c, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        auto r = co_await c.recv();
        // A failed receive, an end of the stream and a wrong payload all end the loop with the
        // same answer, the index reached.
        if (!r || !r->has_value() || **r != numbered(i)) co_return i;
    }
    co_return count;
}

TEST_F(WebSocketConcurrency, SendRunsWhileAReceiveIsPending) {
    auto& c = *conn_;
    auto sender = [&]() -> asio::awaitable<std::optional<SendResult>> {
        co_await sleep_for(std::chrono::milliseconds(100));  // the receive is waiting by now
        Message m = {1, 2, 3};  // built outside the co_await: GCC 12 miscompiles braced lists inside one
        co_return co_await c.send(std::move(m));
    };
    // The echo can arrive only after the send has gone out, so a send that waited for the pending
    // receive to finish would leave both stuck.
    auto [received, sent] = run_together(ioc_, receive(c), sender());
    ASSERT_TRUE(sent && *sent);
    ASSERT_TRUE(received && *received) << received->error().to_string();
    ASSERT_TRUE((*received)->has_value());
    EXPECT_EQ(***received, (Message{1, 2, 3}));
}

TEST_F(WebSocketConcurrency, ManyMessagesBothWaysAtOnceLoseNothing) {
    constexpr std::uint32_t kCount = 2000;
    auto& c = *conn_;
    auto sender = [&]() -> asio::awaitable<std::optional<std::uint32_t>> {
        for (std::uint32_t i = 0; i < kCount; ++i) {
            auto r = co_await c.send(numbered(i));
            if (!r) co_return i;
        }
        co_return kCount;
    };
    auto [sent, received] = run_together(ioc_, sender(), receive_numbered(c, kCount));
    EXPECT_EQ(sent, kCount);
    EXPECT_EQ(received, kCount) << "the first message missing or out of order";
}

TEST_F(WebSocketConcurrency, BatchSentWhileAReceiveIsPendingLosesNothing) {
    auto& c = *conn_;
    std::vector<Message> batch;
    // The lengths run from 0 to 39 * 37 = 1443, together 28,860 bytes, which is more than one TLS
    // record can hold.
    for (std::uint32_t i = 0; i < 40; ++i) batch.push_back(numbered(i));
    auto sender = [&]() -> asio::awaitable<std::optional<SendResult>> {
        co_await sleep_for(std::chrono::milliseconds(100));  // the receive is waiting by now
        // The batch is passed as a span, so the vector has to outlive the send; it belongs to the
        // test body, which waits in run_together.
        co_return co_await c.send_batch(batch);
    };
    auto [received, sent] = run_together(ioc_, receive(c), sender());
    ASSERT_TRUE(sent && *sent) << sent->error().to_string();
    ASSERT_TRUE(received && *received) << received->error().to_string();
    ASSERT_TRUE((*received)->has_value());
    // The first message of the batch is the empty one: has_value() is true and the buffer has no
    // bytes, unlike the end of the stream.
    EXPECT_EQ(***received, batch[0]);
    // Starts at 1 because the pending receive has already taken message 0.
    for (std::size_t i = 1; i < batch.size(); ++i) {
        auto r = run_io(ioc_, c.recv());
        ASSERT_TRUE(r && r->has_value()) << "message " << i;
        EXPECT_EQ(**r, batch[i]) << "message " << i;
    }
}

TEST_F(WebSocketConcurrency, ManyMessagesInBatchesBothWaysAtOnceLoseNothing) {
    constexpr std::uint32_t kCount = 5000;
    auto& c = *conn_;
    // Batches of 1 to 64 messages, as a path task drains whatever has queued up.
    auto sender = [&]() -> asio::awaitable<std::optional<std::uint32_t>> {
        std::vector<Message> batch;
        for (std::uint32_t i = 0; i < kCount;) {
            batch.clear();
            // The sizes go 1, 2, 4, 8, 16, 32, 64 and then stay at 64, as i % 64 remains 63. The
            // cap keeps the last batch within kCount: at i = 4991 it holds 9 messages.
            std::uint32_t n = std::min<std::uint32_t>(1 + i % 64, kCount - i);
            for (std::uint32_t k = 0; k < n; ++k) batch.push_back(numbered(i + k));
            auto r = co_await c.send_batch(batch);
            if (!r) co_return i;
            i += n;
        }
        co_return kCount;
    };
    auto [sent, received] = run_together(ioc_, sender(), receive_numbered(c, kCount));
    EXPECT_EQ(sent, kCount);
    EXPECT_EQ(received, kCount) << "the first message missing or out of order";
}

TEST_F(WebSocketConcurrency, PongsNeverLandInsideABatch) {
    // The peer pings every millisecond; the pending receive answers each with a pong while batches of
    // several TLS records are being written. A pong written between two records of a batch would split a
    // frame, and the peer would drop the connection.
    start("pinging");
    constexpr std::uint32_t kBatches = 150;
    constexpr std::uint32_t kPerBatch = 12;
    // The fill repeats after 256 messages, so the number is stamped in front: 0 and 256 share
    // their fill but differ in the second byte.
    auto message = [](std::uint32_t i) {
        Message m(5000, static_cast<std::uint8_t>(i));
        for (int b = 0; b < 4; ++b) m[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
        return m;
    };
    // Taken after start(), which has replaced the connection made by SetUp.
    auto& c = *conn_;
    auto sender = [&]() -> asio::awaitable<std::optional<std::uint32_t>> {
        std::vector<Message> batch;
        for (std::uint32_t b = 0; b < kBatches; ++b) {
            batch.clear();
            // Numbers continue across batches: batch 2, element 3 is message 27, and the last one
            // is 149 * 12 + 11 = 1799. A batch carries 60,000 payload bytes, so it needs at least
            // four TLS records.
            for (std::uint32_t k = 0; k < kPerBatch; ++k) batch.push_back(message(b * kPerBatch + k));
            // Failure is reported as a batch index here, whereas the receiver counts messages.
            if (!co_await c.send_batch(batch)) co_return b;
        }
        co_return kBatches;
    };
    auto receiver = [&]() -> asio::awaitable<std::optional<std::uint32_t>> {
        for (std::uint32_t i = 0; i < kBatches * kPerBatch; ++i) {
            auto r = co_await c.recv();
            if (!r || !r->has_value() || **r != message(i)) co_return i;
        }
        co_return kBatches* kPerBatch;
    };
    auto [sent, received] = run_together(ioc_, sender(), receiver());
    EXPECT_EQ(sent, kBatches);
    EXPECT_EQ(received, kBatches * kPerBatch) << "the first message missing or out of order";
}

TEST_F(WebSocketConcurrency, ClosingEndsAPendingReceive) {
    auto& c = *conn_;
    auto closer = [&]() -> asio::awaitable<std::optional<SendResult>> {
        co_await sleep_for(std::chrono::milliseconds(100));
        co_return co_await c.close();
    };
    auto [received, closed] = run_together(ioc_, receive(c), closer());
    ASSERT_TRUE(closed && *closed) << closed->error().to_string();
    // The peer answers the close frame, which ends the pending receive as the end of the stream.
    ASSERT_TRUE(received && *received) << received->error().to_string();
    EXPECT_FALSE((*received)->has_value());
    // 1005 is the code reported for a close frame that carries no status. Comparing the whole list
    // also shows that the peer saw a single close.
    EXPECT_EQ(server_->events("CLOSE"), std::vector<std::string>{"1005 ''"});
}

TEST_F(WebSocketConcurrency, DestroyingFailsAPendingReceiveAtOnce) {
    // Returns a dummy value because run_together needs an optional result from both sides.
    auto destroyer = [&]() -> asio::awaitable<std::optional<int>> {
        co_await sleep_for(std::chrono::milliseconds(100));
        conn_.reset();
        co_return 0;
    };
    // Bound before the run, since destroyer empties conn_. Once it has, c must not be used again;
    // the receive is already pending by then.
    WsConnection& c = *conn_;
    auto [received, done] = run_together(ioc_, receive(c), destroyer());
    ASSERT_TRUE(received);
    ASSERT_FALSE(*received);
    EXPECT_EQ(received->error().kind(), TransportError::Kind::ReceiveFailed);
    // 1006 is reported when a connection ends without a close frame, which is how the destructor
    // drops it.
    EXPECT_EQ(server_->events("CLOSE"), std::vector<std::string>{"1006 ''"});
}

}  // namespace
}  // namespace tavik_transport
