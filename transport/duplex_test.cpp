// run_duplex: one receive pending beside the writer, against the Python WebSocket server and against a
// scripted connection, on a runtime with real worker threads (run under TSan too).

#include "transport/duplex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "base/testing/watchdog.hpp"
#include "transport/testing/test_peers.hpp"
#include "transport/websocket.hpp"

namespace tavik_transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace tavik_transport::testing;
using tavik_base::Receiver;
using tavik_base::Sender;
using RecvResult = TransportResult<std::optional<Message>>;

DuplexOptions stall_after(std::chrono::steady_clock::duration limit) {
    DuplexOptions o;
    o.stall_limit = limit;
    return o;
}

// A message queued now.
Outgoing fresh(Message m) { return Outgoing{std::move(m), std::chrono::steady_clock::now()}; }

Message numbered(std::uint32_t i) {
    Message m(4 + i % 300, static_cast<std::uint8_t>(i));
    for (int b = 0; b < 4; ++b) m[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
    return m;
}

// Forwards to a real connection and notes the size of every batch that goes out (a send is a batch of 1)
// and how many sends have started and completed.
class CountingConnection final : public TransportConnection {
  public:
    explicit CountingConnection(std::unique_ptr<TransportConnection> inner) : inner_(std::move(inner)) {}
    asio::awaitable<TransportResult<void>> send(Message m) override {
        batches->push_back(1);
        return counted(inner_->send(std::move(m)));
    }
    asio::awaitable<TransportResult<void>> send_batch(std::span<const Message> ms) override {
        batches->push_back(ms.size());
        return counted(inner_->send_batch(ms));
    }
    asio::awaitable<RecvResult> recv() override { return inner_->recv(); }
    asio::awaitable<TransportResult<void>> close() override { return inner_->close(); }
    asio::awaitable<Progress> progress() override { return inner_->progress(); }
    TransportType transport_type() const override { return inner_->transport_type(); }
    tavik_base::SocketAddr remote_addr() const override { return inner_->remote_addr(); }

    // Written by run_duplex's task only, read after it has returned; outlives the connection.
    std::shared_ptr<std::vector<std::size_t>> batches = std::make_shared<std::vector<std::size_t>>();
    struct Sends {
        std::atomic<int> started{0};
        std::atomic<int> completed{0};
    };
    std::shared_ptr<Sends> sends = std::make_shared<Sends>();

  private:
    asio::awaitable<TransportResult<void>> counted(asio::awaitable<TransportResult<void>> op) {
        ++sends->started;
        return [](asio::awaitable<TransportResult<void>> op, std::shared_ptr<Sends> sends)
                   -> asio::awaitable<TransportResult<void>> {
            auto r = co_await std::move(op);
            ++sends->completed;
            co_return r;
        }(std::move(op), sends);
    }

    std::unique_ptr<TransportConnection> inner_;
};

// A connection whose receives are whatever the test puts in `incoming`, and whose sends give `send_result`
// (or, with `sends_hang`, never complete until the connection is destroyed; `close_hangs` likewise). Its
// progress count grows with every reading until `progress_until`, and stays put from then on.
class ScriptedConnection final : public TransportConnection {
  public:
    ScriptedConnection() {
        auto [tx, rx] = tavik_base::channel<RecvResult>(16);
        incoming.emplace(std::move(tx));
        rx_ = std::make_shared<Receiver<RecvResult>>(std::move(rx));
    }
    asio::awaitable<TransportResult<void>> send(Message m) override {
        ++counts->sends;
        sent->batches.push_back(1);
        sent->messages.push_back(std::move(m));
        return sends_hang ? hang() : finish_send();
    }
    asio::awaitable<TransportResult<void>> send_batch(std::span<const Message> ms) override {
        ++counts->sends;
        sent->batches.push_back(ms.size());
        sent->messages.insert(sent->messages.end(), ms.begin(), ms.end());
        return sends_hang ? hang() : finish_send();
    }
    // Owns what it waits on, as a real connection's operations do: it may outlive the connection.
    asio::awaitable<RecvResult> recv() override {
        ++counts->recv_calls;
        return [](std::shared_ptr<Receiver<RecvResult>> rx) -> asio::awaitable<RecvResult> {
            auto r = co_await rx->recv();
            co_return r ? std::move(*r) : RecvResult(std::optional<Message>());
        }(rx_);
    }
    asio::awaitable<TransportResult<void>> close() override {
        ++counts->closes;
        return close_hangs ? hang() : result({});
    }
    asio::awaitable<Progress> progress() override {
        if (std::chrono::steady_clock::now() < progress_until) ++progress_count_;
        ++counts->readings;
        co_return Progress{progress_count_, false, 0, budget};
    }
    TransportType transport_type() const override { return TransportType::WebSocket; }
    tavik_base::SocketAddr remote_addr() const override { return {}; }

    struct Counts {
        std::atomic<int> recv_calls{0};
        std::atomic<int> closes{0};
        std::atomic<int> readings{0};  // of the progress
        std::atomic<int> sends{0};     // started
        std::atomic<bool> released{false};
    };
    // What went out, and in which sends (a send is a batch of 1); written by run_duplex's task only.
    struct Sent {
        std::vector<Message> messages;
        std::vector<std::size_t> batches;
    };
    std::optional<Sender<RecvResult>> incoming;
    TransportResult<void> send_result;
    bool sends_hang = false;
    bool close_hangs = false;
    // The first send completes once the progress has been read and the test has set `counts->released`.
    bool first_send_waits = false;
    std::chrono::steady_clock::time_point progress_until{};
    std::size_t budget = 0;  // the budget every reading tells (0: none)
    std::shared_ptr<Counts> counts = std::make_shared<Counts>();  // outlives the connection
    std::shared_ptr<Sent> sent = std::make_shared<Sent>();        // likewise

  private:
    static asio::awaitable<TransportResult<void>> result(TransportResult<void> r) { co_return r; }
    asio::awaitable<TransportResult<void>> finish_send() {
        if (!std::exchange(first_send_waits, false)) return result(send_result);
        return [](std::shared_ptr<Counts> counts, TransportResult<void> r) -> asio::awaitable<TransportResult<void>> {
            asio::steady_timer t(co_await asio::this_coro::executor);
            while (counts->readings.load() == 0 || !counts->released.load()) {
                t.expires_after(2ms);
                co_await t.async_wait(asio::use_awaitable);
            }
            co_return r;
        }(counts, send_result);
    }
    // Waits on a channel whose sender the connection holds, so it ends when the connection goes.
    asio::awaitable<TransportResult<void>> hang() {
        auto [tx, rx] = tavik_base::channel<int>(1);
        held_.push_back(std::move(tx));
        return [](Receiver<int> rx) -> asio::awaitable<TransportResult<void>> {
            (void)co_await rx.recv();
            co_return tavik_base::unexpected(TransportError::send_failed("connection destroyed"));
        }(std::move(rx));
    }

    std::shared_ptr<Receiver<RecvResult>> rx_;
    std::vector<Sender<int>> held_;
    std::uint64_t progress_count_ = 0;  // read by run_duplex's task only
};

class Duplex : public ::testing::Test {
  protected:
    std::unique_ptr<TransportConnection> dial(const PythonWsServer& server) {
        auto r = rt_->block_on(websocket::connect(server.address(), "relay.example",
                                                  tls_config::client_tls_config_pinned_http1_only(cert_.pin),
                                                  std::nullopt));
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? std::move(*r) : nullptr;
    }

    std::unique_ptr<CountingConnection> dial_counting(const PythonWsServer& server) {
        auto real = dial(server);
        return real ? std::make_unique<CountingConnection>(std::move(real)) : nullptr;
    }

    // Runs run_duplex over `conn` on the runtime, destroys the connection when it returns (as a path task
    // does) and gives its end. A run_duplex that does not end fails the whole test program.
    DuplexEnd run(std::unique_ptr<TransportConnection> conn, Receiver<Outgoing> outgoing,
                  std::function<void(Message)> on_message, DuplexOptions options = {}) {
        std::optional<DuplexEnd> end;
        tavik_base::testing::finishes_within(30s, "run_duplex", [&] {
            end = rt_->block_on([](std::unique_ptr<TransportConnection> c, Receiver<Outgoing> out,
                                   std::function<void(Message)> f, DuplexOptions o) -> asio::awaitable<DuplexEnd> {
                auto end = co_await run_duplex(*c, out, std::move(f), std::move(o));
                c.reset();
                co_return end;
            }(std::move(conn), std::move(outgoing), std::move(on_message), std::move(options)));
        });
        return *end;
    }

    std::unique_ptr<tavik_base::Runtime> rt_ = std::move(tavik_base::Runtime::create(4)).value();
    TempDir dir_;
    KeyPtr key_ = generate_key(KeyKind::EcP256);
    TestCert cert_ = make_cert(dir_, "relay", key_.get());
};

TEST_F(Duplex, WriterClosedAgainstASilentPeerEndsAndSaysSo) {
    // The peer reads nothing and sends nothing: the pending receive would wait for ever. Closing the
    // writer must still end the loop, after the queued messages and the close frame went out.
    PythonWsServer server(dir_, cert_, "silent");
    auto conn = dial(server);
    ASSERT_TRUE(conn);
    auto [tx, rx] = tavik_base::channel<Outgoing>(1024);
    for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(tx.try_send(fresh(numbered(i))));
    { auto writer_gone = std::move(tx); }
    int received = 0;
    auto end = run(std::move(conn), std::move(rx), [&](Message) { ++received; });
    EXPECT_EQ(end, DuplexEnd::WriterClosed);
    EXPECT_EQ(received, 0);
}

TEST_F(Duplex, PeerClosingEndsTheLoopAfterEveryMessage) {
    PythonWsServer server(dir_, cert_, "script");  // "payload", an empty message, then a close frame
    auto conn = dial(server);
    ASSERT_TRUE(conn);
    auto [tx, rx] = tavik_base::channel<Outgoing>(1024);
    std::vector<Message> received;
    auto end = run(std::move(conn), std::move(rx), [&](Message m) { received.push_back(std::move(m)); });
    EXPECT_EQ(end, DuplexEnd::RecvEnded);
    EXPECT_EQ(received, (std::vector<Message>{Message{'p', 'a', 'y', 'l', 'o', 'a', 'd'}, Message{}}));
    EXPECT_EQ(server.events("CLOSE"), std::vector<std::string>{"1000 ''"});
}

TEST_F(Duplex, BacklogGoesOutInBatchesAndComesBackWhole) {
    PythonWsServer server(dir_, cert_, "echo");
    auto counting = dial_counting(server);
    ASSERT_TRUE(counting);
    auto batches = counting->batches;
    constexpr std::uint32_t kCount = 200;
    auto [tx, rx] = tavik_base::channel<Outgoing>(1024);
    for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_TRUE(tx.try_send(fresh(numbered(i))));
    // The writer stays open until every echo is back, then goes, which ends the loop.
    auto writer = std::make_shared<std::optional<Sender<Outgoing>>>(std::move(tx));
    std::uint32_t next = 0;
    bool in_order = true;
    auto end = run(std::move(counting), std::move(rx), [&, writer](Message m) {
        in_order = in_order && m == numbered(next);
        if (++next == kCount) writer->reset();
    });
    EXPECT_EQ(end, DuplexEnd::WriterClosed);
    EXPECT_EQ(next, kCount);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(*batches, (std::vector<std::size_t>{64, 64, 64, 8}));
}

TEST_F(Duplex, ThousandsOfMessagesBothWaysLoseNothing) {
    // A producer on another worker fills the writer channel while echoes stream back into the same loop.
    PythonWsServer server(dir_, cert_, "echo");
    auto conn = dial(server);
    ASSERT_TRUE(conn);
    constexpr std::uint32_t kCount = 2000;
    auto [tx, rx] = tavik_base::channel<Outgoing>(1024);
    tavik_base::spawn(rt_->executor(), [](Sender<Outgoing> s) -> asio::awaitable<void> {
        for (std::uint32_t i = 0; i < kCount; ++i) {
            auto next = fresh(numbered(i));
            if (!co_await s.send(std::move(next))) co_return;
        }
    }(tx));
    auto writer = std::make_shared<std::optional<Sender<Outgoing>>>(std::move(tx));
    std::uint32_t next = 0;
    std::optional<std::uint32_t> first_wrong;
    auto end = run(std::move(conn), std::move(rx), [&, writer](Message m) {
        if (m != numbered(next) && !first_wrong) first_wrong = next;
        if (++next == kCount) writer->reset();
    });
    EXPECT_EQ(end, DuplexEnd::WriterClosed);
    EXPECT_EQ(next, kCount);
    EXPECT_EQ(first_wrong, std::nullopt) << "the first message missing or out of order";
}

TEST_F(Duplex, PeerThatStopsReadingIsStalledWhileItsMessagesStillArrive) {
    // The peer reads nothing (TCP open, its window closed) and sends a message every 10 ms, in the second
    // case with a ping before each. Once the socket buffers are full a send stays in flight: the loop must
    // end after the stall limit, and go on receiving meanwhile, pings or not: a pong must not wait behind
    // the send that waits for the peer, or the reading would stop with it. The case without pings is the
    // reference for how many messages come in while a send is in flight.
    std::map<std::string, int> during;
    for (const char* mode : {"deaf", "deaf-pinging"}) {
        SCOPED_TRACE(mode);
        PythonWsServer server(dir_, cert_, mode);
        auto counting = dial_counting(server);
        ASSERT_TRUE(counting);
        auto sends = counting->sends;
        auto [tx, rx] = tavik_base::channel<Outgoing>(1024);
        // More than loopback's socket buffers on both sides hold.
        while (tx.try_send(fresh(Message(32 * 1024, 0x5a)))) {
        }
        int received = 0;
        int received_during_a_send = 0;
        auto end = run(
            std::move(counting), std::move(rx),
            [&](Message m) {
                EXPECT_EQ(m, (Message{'t', 'i', 'c', 'k'}));
                ++received;
                if (sends->started.load() > sends->completed.load()) ++received_during_a_send;
            },
            stall_after(1s));
        EXPECT_EQ(end, DuplexEnd::SendStalled);
        EXPECT_GT(received_during_a_send, 0) << received << " messages received, none while a send was in flight";
        during[mode] = received_during_a_send;
    }
    // About a hundred each; a reading that stopped at the first ping once the send was stuck takes a few.
    EXPECT_GE(2 * during["deaf-pinging"], during["deaf"]) << "with pings " << during["deaf-pinging"]
                                                          << " messages came in during a send, without "
                                                          << during["deaf"];
}

TEST_F(Duplex, ASendThatMakesProgressIsNotStalledHoweverLongItTakes) {
    // A send that never completes while the connection's progress count keeps moving for five limits (a
    // slow link that takes data all along): the stall limit counts from the last progress, not from the
    // start of the send.
    constexpr auto kLimit = 300ms;
    constexpr auto kProgressing = 5 * kLimit;
    auto conn = std::make_unique<ScriptedConnection>();
    conn->sends_hang = true;
    const auto started = std::chrono::steady_clock::now();
    conn->progress_until = started + kProgressing;
    auto [tx, rx] = tavik_base::channel<Outgoing>(4);
    ASSERT_TRUE(tx.try_send(fresh(Message{1})));
    auto end = run(std::move(conn), std::move(rx), [](Message) {}, stall_after(kLimit));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(end, DuplexEnd::SendStalled);
    EXPECT_GE(took, kProgressing) << "stalled while the connection still made progress";
}

TEST_F(Duplex, MessagesThatWaitedTooLongAreDroppedFromTheHeadAndTheNewerOnesGo) {
    // Each case: the ages of the queued messages when run_duplex starts, and which of them go out (the
    // others are told to on_stale, in queue order). The bound is 10 s, so that the time between queueing
    // and taking, however loaded the machine, never moves a fresh message past it.
    struct Case {
        const char* name;
        std::vector<std::chrono::milliseconds> ages;
        std::vector<std::size_t> sent;
    } cases[] = {
        {"stale ones ahead of fresh ones", {30'000ms, 20'000ms, 15'000ms, 1'000ms, 0ms}, {3, 4}},
        {"only stale ones: nothing is sent", {50'000ms, 10'001ms}, {}},
        {"a lone fresh one behind a stale one", {20'000ms, 0ms}, {1}},
        {"none stale", {5'000ms, 2'000ms, 0ms}, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto conn = std::make_unique<ScriptedConnection>();
        auto sent = conn->sent;
        auto [tx, rx] = tavik_base::channel<Outgoing>(16);
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < c.ages.size(); ++i) {
            ASSERT_TRUE(tx.try_send(Outgoing{numbered(static_cast<std::uint32_t>(i)), now - c.ages[i]}));
        }
        { auto gone = std::move(tx); }
        std::vector<Message> stale;
        DuplexOptions options;
        options.max_queue_delay = 10s;
        options.on_stale = [&](const Message& m) { stale.push_back(m); };
        EXPECT_EQ(run(std::move(conn), std::move(rx), [](Message) {}, std::move(options)), DuplexEnd::WriterClosed);
        std::vector<Message> want_sent, want_stale;
        for (std::size_t i = 0; i < c.ages.size(); ++i) {
            const bool goes = std::find(c.sent.begin(), c.sent.end(), i) != c.sent.end();
            (goes ? want_sent : want_stale).push_back(numbered(static_cast<std::uint32_t>(i)));
        }
        EXPECT_EQ(sent->messages, want_sent);
        EXPECT_EQ(stale, want_stale);
    }
}

TEST_F(Duplex, ABatchHoldsNoMoreThanTheConnectionsBudgetOnceItIsTold) {
    // One message goes out first, and its send completes only once the progress has been read (with the
    // case's budget) and 64 messages of 1000 bytes are queued behind it. A batch takes messages until its
    // bytes reach the budget: 16 KiB while the connection tells none, the least, 4 KiB, for a slow link's
    // connection, so five messages a batch. (How a budget follows the link's rate: BeneathBudget's test.)
    struct Case {
        const char* name;
        std::size_t budget;
        std::vector<std::size_t> batches;
    } cases[] = {
        {"no budget told", 0, {1, 17, 17, 17, 13}},
        {"a slow link's", kMinBeneath, {1, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto conn = std::make_unique<ScriptedConnection>();
        conn->budget = c.budget;
        conn->first_send_waits = true;
        auto sent = conn->sent;
        auto counts = conn->counts;
        auto [tx, rx] = tavik_base::channel<Outgoing>(128);
        ASSERT_TRUE(tx.try_send(fresh(Message{1})));
        tavik_base::spawn(rt_->executor(), [](Sender<Outgoing> s, std::shared_ptr<ScriptedConnection::Counts> counts)
                                               -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor);
            while (counts->sends.load() == 0) {
                t.expires_after(2ms);
                co_await t.async_wait(asio::use_awaitable);
            }
            for (int i = 0; i < 64; ++i) (void)s.try_send(fresh(Message(1000, 7)));
            counts->released = true;  // the writer goes when this ends
        }(std::move(tx), counts));
        // The first send waits for the test's producer: a limit no loaded machine comes near.
        EXPECT_EQ(run(std::move(conn), std::move(rx), [](Message) {}, stall_after(5s)), DuplexEnd::WriterClosed);
        EXPECT_EQ(sent->batches, c.batches);
        EXPECT_EQ(sent->messages.size(), 65u);
    }
}

TEST_F(Duplex, EachEndIsReportedAndOnlyTheWritersCloses) {
    struct Case {
        const char* name;
        bool queue_a_message;
        bool writer_goes;
        std::optional<RecvResult> receive;
        TransportResult<void> send_result;
        bool sends_hang;
        bool close_hangs;
        DuplexEnd end;
    } cases[] = {
        {"writer closed", false, true, std::nullopt, {}, false, false, DuplexEnd::WriterClosed},
        {"writer closed after a send", true, true, std::nullopt, {}, false, false, DuplexEnd::WriterClosed},
        {"send fails", true, false, std::nullopt, tavik_base::unexpected(TransportError::send_failed("broken pipe")),
         false, false, DuplexEnd::SendFailed},
        {"send stalls", true, false, std::nullopt, {}, true, false, DuplexEnd::SendStalled},
        {"send stalls, then the writer closes", true, true, std::nullopt, {}, true, false, DuplexEnd::SendStalled},
        {"close stalls", false, true, std::nullopt, {}, false, true, DuplexEnd::SendStalled},
        {"recv fails", false, false, RecvResult(tavik_base::unexpected(TransportError::receive_failed("reset"))), {},
         false, false, DuplexEnd::RecvFailed},
        {"recv ends", false, false, RecvResult(std::optional<Message>()), {}, false, false, DuplexEnd::RecvEnded},
        // Not after the send in flight: that one never ends, and waiting for it would end as a stall.
        {"recv ends beside a stalled send", true, false, RecvResult(std::optional<Message>()), {}, true, false,
         DuplexEnd::RecvEnded},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto conn = std::make_unique<ScriptedConnection>();
        conn->send_result = c.send_result;
        conn->sends_hang = c.sends_hang;
        conn->close_hangs = c.close_hangs;
        if (c.receive) {
            ASSERT_TRUE(conn->incoming->try_send(std::move(*c.receive)));
        }
        auto counts = conn->counts;
        auto [tx, rx] = tavik_base::channel<Outgoing>(4);
        if (c.queue_a_message) {
            ASSERT_TRUE(tx.try_send(fresh(Message{1})));
        }
        if (c.writer_goes) {
            auto gone = std::move(tx);
        }
        auto end = run(std::move(conn), std::move(rx), [](Message) {}, stall_after(300ms));
        EXPECT_EQ(end, c.end);
        // The close follows the writer's end, and only once the send before it has completed.
        EXPECT_EQ(counts->closes.load(), c.writer_goes && !c.sends_hang ? 1 : 0);
    }
}

}  // namespace
}  // namespace tavik_transport
