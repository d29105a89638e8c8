// One WsConnection over TLS to an in-process Beast WebSocket peer (its own thread and io_context), moving
// 1400-byte binary messages one way: BM_WsSend1400 one send() per message, BM_WsSendBatch1400 in
// send_batch() calls of up to 64 messages, BM_DuplexSend1400 through run_duplex from a writer channel
// that a producer keeps full (the batches a backlog makes), BM_WsRecv1400 one recv() per message from a peer that writes
// as fast as it can, BM_DuplexRecv1400 the same messages through run_duplex (a receive kept pending beside
// an idle writer channel, each message handed to a callback), whose cost per message above
// BM_WsRecv1400 is that of the pending receive and the wait on both sides. Reported beside the record cipher's own rate on this machine,
// `openssl speed -evp aes-128-gcm -bytes 1400`, measured in the same run (the connection negotiates
// TLS_AES_128_GCM_SHA256, the profile's first suite).
//
// Counters: bytes_per_second (payload), client_cpu_ns_per_MB (the client's thread; split into user and
// system time by client_user_ns_per_MB and client_sys_ns_per_MB), process_cpu_ns_per_MB
// (the whole process, sink included), openssl_aes128gcm_MBps, ratio_to_openssl and load_avg_1min (the
// machine's load while it ran).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/machine.hpp"
#include "bench/openssl_speed.hpp"
#include "transport/testing/run.hpp"
#include "transport/testing/test_peers.hpp"
#include "base/channel.hpp"
#include "transport/duplex.hpp"
#include "transport/websocket.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace tavik_transport;
using namespace tavik_transport::testing;
using tavik_bench::cpu_seconds;
using tavik_bench::load_average;

constexpr std::size_t kMessageSize = 1400;
constexpr int kMessagesPerRound = 2000;
constexpr std::size_t kBatch = 64;  // the most frames a path task takes from its writer channel at once

// User and system CPU seconds of the calling thread.
std::pair<double, double> thread_user_sys() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    auto secs = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
    };
    return {secs(ru.ru_utime), secs(ru.ru_stime)};
}

// The AES-128-GCM rate of `openssl speed` at 1400 bytes, in MB/s (10^6 bytes); 0 if it cannot be run.
double measure_openssl_speed_mbps() {
    return tavik_bench::openssl_speed("aes-128-gcm", "AES-128-GCM", 1400, 2).value_or(0) / 1e6;
}

// Measured once per run, shared by the benchmarks.
double openssl_speed_mbps() {
    static const double mbps = measure_openssl_speed_mbps();
    return mbps;
}

// A WebSocket server over TLS that reads and drops every message of one connection (a sink), or writes
// 1400-byte messages to it without end (a source). It works with blocking calls on a thread of its own:
// an asynchronous peer spends more on its event loop than the client under test spends on its side, and
// would be what the figures measure.
class SinkServer {
  public:
    enum class Role { Sink, Source };
    explicit SinkServer(const TestCert& cert, Role role = Role::Sink)
        : role_(role), ssl_(asio::ssl::context::tls_server), acceptor_(ioc_) {
        ssl_.use_certificate_chain_file(cert.cert_path);
        ssl_.use_private_key_file(cert.key_path, asio::ssl::context::pem);
        asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.bind(ep);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    // The client's connection must be gone by now (its end stops the reads); a blocked accept is woken.
    ~SinkServer() {
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

  private:
    void serve() {
        boost::system::error_code ec;
        asio::ip::tcp::socket socket(ioc_);
        acceptor_.accept(socket, ec);
        if (ec) return;
        socket.set_option(asio::ip::tcp::no_delay(true), ec);
        beast::websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws(std::move(socket), ssl_);
        ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
        if (ec) return;
        ws.accept(ec);
        if (ec) return;
        if (role_ == Role::Source) {
            ws.binary(true);
            const std::vector<std::uint8_t> message(kMessageSize, 0xa5);
            while (!ec) ws.write(asio::buffer(message), ec);
            return;
        }
        beast::flat_buffer buffer;
        for (;;) {
            std::size_t n = ws.read(buffer, ec);
            if (ec) return;
            buffer.consume(n);
        }
    }

    Role role_;
    asio::io_context ioc_;
    asio::ssl::context ssl_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Sends kMessagesPerRound messages of `payload` one send() at a time.
asio::awaitable<bool> send_one_by_one(TransportConnection& conn, const Message& payload) {
    for (int i = 0; i < kMessagesPerRound; ++i) {
        if (!co_await conn.send(payload)) co_return false;
    }
    co_return true;
}

// Sends kMessagesPerRound messages of `payload` in send_batch() calls of up to kBatch, as a path task
// draining a backlog would.
asio::awaitable<bool> send_in_batches(TransportConnection& conn, const std::vector<Message>& batch) {
    for (int sent = 0; sent < kMessagesPerRound;) {
        std::size_t n =
            std::min<std::size_t>(batch.size(), static_cast<std::size_t>(kMessagesPerRound - sent));
        if (!co_await conn.send_batch(std::span<const Message>(batch.data(), n))) co_return false;
        sent += static_cast<int>(n);
    }
    co_return true;
}

// Receives kMessagesPerRound messages one recv() at a time.
asio::awaitable<bool> receive_one_by_one(TransportConnection& conn) {
    for (int i = 0; i < kMessagesPerRound; ++i) {
        auto r = co_await conn.recv();
        if (!r || !*r) co_return false;
    }
    co_return true;
}

// Receives kMessagesPerRound messages through run_duplex, its writer channel open and idle. The callback
// ends the round by throwing once the last message is in: between a message and the next receive
// nothing is pending, so the connection serves the next round.
struct RoundDone {};
asio::awaitable<bool> receive_through_duplex(TransportConnection& conn) {
    auto [tx, rx] = tavik_base::channel<Outgoing>(1024);
    int received = 0;
    try {
        (void)co_await run_duplex(conn, rx, [&](Message) {
            if (++received == kMessagesPerRound) throw RoundDone{};
        });
    } catch (const RoundDone&) {
    }
    co_return received == kMessagesPerRound;
}

// The sending half of a connection, for run_duplex rounds against the sink: sends go to the real
// connection; receives wait until this is destroyed (the sink sends nothing, and a real recv() left
// pending by one round would refuse the next round's); close does nothing, so the connection serves the
// next round.
class SendOnly final : public TransportConnection {
  public:
    explicit SendOnly(TransportConnection& inner) : inner_(inner) {}
    asio::awaitable<TransportResult<void>> send(Message m) override { return inner_.send(std::move(m)); }
    asio::awaitable<TransportResult<void>> send_batch(std::span<const Message> ms) override {
        return inner_.send_batch(ms);
    }
    asio::awaitable<TransportResult<std::optional<Message>>> recv() override {
        auto [tx, rx] = tavik_base::channel<int>(1);
        open_.push_back(std::move(tx));
        return [](tavik_base::Receiver<int> rx) -> asio::awaitable<TransportResult<std::optional<Message>>> {
            (void)co_await rx.recv();
            co_return std::optional<Message>();
        }(std::move(rx));
    }
    asio::awaitable<TransportResult<void>> close() override { co_return TransportResult<void>{}; }
    TransportType transport_type() const override { return inner_.transport_type(); }
    tavik_base::SocketAddr remote_addr() const override { return inner_.remote_addr(); }

  private:
    TransportConnection& inner_;
    std::vector<tavik_base::Sender<int>> open_;
};

// Sends kMessagesPerRound messages of `payload` through run_duplex: a producer on the same context fills
// its writer channel (1024 frames, as a path's) and then drops it, which ends the round once every
// message has gone out.
asio::awaitable<bool> send_through_duplex(TransportConnection& conn, const Message& payload) {
    SendOnly sending(conn);
    auto [tx, rx] = tavik_base::channel<Outgoing>(1024);
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](tavik_base::Sender<Outgoing> tx, Message payload) -> asio::awaitable<void> {
            for (int i = 0; i < kMessagesPerRound; ++i) {
                // Named first: a braced temporary inside co_await is destroyed twice by this compiler.
                Outgoing next{payload, std::chrono::steady_clock::now()};
                if (!co_await tx.send(std::move(next))) co_return;
            }
        }(std::move(tx), payload),
        asio::detached);
    auto end = co_await run_duplex(sending, rx, [](Message) {});
    co_return end == DuplexEnd::WriterClosed;
}

// Runs rounds of `round(conn)` against a fresh peer and reports the counters described above.
template <typename Round>
void run_benchmark(benchmark::State& state, SinkServer::Role role, Round round) {
    const double openssl_mbps = openssl_speed_mbps();
    TempDir dir;
    KeyPtr key = generate_key(KeyKind::EcP256);
    TestCert cert = make_cert(dir, "sink", key.get());
    SinkServer server(cert, role);
    asio::io_context ioc;
    auto conn = run_io(
        ioc, websocket::connect(loopback(server.port()), "relay.example",
                                tls_config::client_tls_config_pinned_http1_only(cert.pin), std::nullopt));
    if (!conn) {
        state.SkipWithError(conn.error().to_string().c_str());
        return;
    }

    auto [user0, sys0] = thread_user_sys();
    double thread_cpu0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    double process_cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    auto wall0 = std::chrono::steady_clock::now();
    std::int64_t messages = 0;
    for (auto _ : state) {
        if (!run_io(ioc, round(**conn))) {
            state.SkipWithError(role == SinkServer::Role::Sink ? "send failed" : "receive failed");
            return;
        }
        messages += kMessagesPerRound;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    double mb = static_cast<double>(messages) * kMessageSize / 1e6;
    state.SetBytesProcessed(messages * static_cast<std::int64_t>(kMessageSize));
    state.counters["client_cpu_ns_per_MB"] = (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - thread_cpu0) * 1e9 / mb;
    auto [user1, sys1] = thread_user_sys();
    state.counters["client_user_ns_per_MB"] = (user1 - user0) * 1e9 / mb;
    state.counters["client_sys_ns_per_MB"] = (sys1 - sys0) * 1e9 / mb;
    state.counters["process_cpu_ns_per_MB"] =
        (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_cpu0) * 1e9 / mb;
    state.counters["MBps"] = mb / wall;
    state.counters["openssl_aes128gcm_MBps"] = openssl_mbps;
    state.counters["ratio_to_openssl"] = openssl_mbps > 0 ? (mb / wall) / openssl_mbps : 0;
    state.counters["load_avg_1min"] = load_average();
    conn->reset();
    drain(ioc);
}

void BM_WsSend1400(benchmark::State& state) {
    Message payload(kMessageSize, 0x5a);
    run_benchmark(state, SinkServer::Role::Sink, [&](TransportConnection& conn) { return send_one_by_one(conn, payload); });
}
BENCHMARK(BM_WsSend1400)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_WsSendBatch1400(benchmark::State& state) {
    std::vector<Message> batch(kBatch, Message(kMessageSize, 0x5a));
    run_benchmark(state, SinkServer::Role::Sink, [&](TransportConnection& conn) { return send_in_batches(conn, batch); });
}
BENCHMARK(BM_WsSendBatch1400)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_DuplexSend1400(benchmark::State& state) {
    Message payload(kMessageSize, 0x5a);
    run_benchmark(state, SinkServer::Role::Sink, [&](TransportConnection& conn) { return send_through_duplex(conn, payload); });
}
BENCHMARK(BM_DuplexSend1400)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_WsRecv1400(benchmark::State& state) {
    run_benchmark(state, SinkServer::Role::Source, [](TransportConnection& conn) { return receive_one_by_one(conn); });
}
BENCHMARK(BM_WsRecv1400)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_DuplexRecv1400(benchmark::State& state) {
    run_benchmark(state, SinkServer::Role::Source, [](TransportConnection& conn) { return receive_through_duplex(conn); });
}
BENCHMARK(BM_DuplexRecv1400)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
