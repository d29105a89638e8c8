// The uplink through the connection manager: ConnectionManager::send of 1400-byte packets over two paths to
// two relays of the test far end on loopback, measured as payload bytes per second arriving at the far end
// (its count of decrypted stream-0 packets), beside `openssl speed -evp chacha20-poly1305 -bytes 1400`
// measured in the same run (the end-to-end cipher, the first stage of the pipeline).
//
// Stages: the manager's task encrypts end to end, obfuscates and frames; each path's task drains its writer
// channel into batched sends; each connection's strand runs TLS and the socket writes; the far end runs
// in the same process on threads of its own.
//
// Every path draws its own transform combination, so each iteration is a fresh manager (connect and the
// wait for both paths outside the timing) and the figure is the average over draws.
//
// Counters: bytes_per_second (payload decrypted at the far end), openssl_chacha20poly1305_MBps,
// ratio_to_openssl, manager_stage_alone_MBps (the manager task's per-packet work alone on one thread: the
// ceiling of that stage), process_cpu_ns_per_MB (every thread, the far end's included), lost_at_far_end
// (packets the far end's reorder buffer gave up on), load_avg_1min. The time runs from the first send to the
// last frame's arrival at the far end.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/runtime.hpp"
#include "bench/machine.hpp"
#include "bench/openssl_speed.hpp"
#include "client/connection.hpp"
#include "testbed/farend/farend.hpp"

namespace {

namespace asio = boost::asio;
using namespace tavik_client::connection;
using namespace std::chrono_literals;
using tavik_bench::cpu_seconds;
using tavik_bench::load_average;

constexpr std::size_t kPacketSize = 1400;
constexpr std::uint64_t kPacketsPerIteration = 50000;

double openssl_mbps() {
    static const double mbps =
        tavik_bench::openssl_speed("chacha20-poly1305", "ChaCha20-Poly1305", kPacketSize, 2).value_or(0) /
        1e6;
    return mbps;
}

std::vector<RelayInfo> far_relays(const tavik_testbed::FarEnd& far) {
    std::vector<RelayInfo> out;
    for (std::size_t r = 0; r < far.relay_count(); ++r) {
        RelayInfo info;
        info.id = "bench" + std::to_string(r);
        Endpoint ep;
        ep.ip = tavik_base::IpAddr::parse("127.0.0.1").value();
        ep.port = far.data_ports(r).at(0);
        ep.cert_hash = far.relay_pin_hex(r);
        info.endpoints.push_back(ep);
        out.push_back(std::move(info));
    }
    return out;
}

// Stream-0 packets the far end decrypted, and frames it received on the session's paths.
struct AtFar {
    std::uint64_t packets = 0, frames = 0;
};
AtFar at_far(const tavik_testbed::FarEnd& far) {
    AtFar n;
    for (const auto& s : far.sessions()) {
        n.packets += s.stream0_packets_up;
        for (const auto& p : s.paths) n.frames += p.frames_up;
    }
    return n;
}

// Polls every millisecond (the far end's own wait_until polls every 10, too coarse for the timing).
template <typename Pred>
bool poll_until(Pred pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The manager task's own share of the work, alone on one thread: what ConnectionManager::send does per
// packet before the frame goes on a writer (session send and framing) over a fresh two-path session, so
// the ceiling of that stage on this machine in this run.
double manager_stage_mbps(const tavik_core::crypto::PublicKey& server_key) {
    auto s = std::move(tavik_client::session::ClientSession::create(server_key)).value();
    s->add_path(0);
    s->add_path(1);
    const std::vector<std::uint8_t> payload(kPacketSize, 0x5a);
    constexpr int kPackets = 20000;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kPackets; ++i) {
        auto out = s->send_packet(0, payload);
        benchmark::DoNotOptimize(encode_frame(s->session_id, out->seq, out->path_id, out->envelope));
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return kPackets * static_cast<double>(kPacketSize) / 1e6 / secs;
}

// The owner's loop, as the I/O loop runs it under a flood of uplink datagrams: send, and nothing else. The
// manager never waits and drops a datagram when no writer has room; here a dropped one is sent again after a
// pause, so the figure is what the stages carry, not what a flood loses.
asio::awaitable<bool> send_all(ConnectionManager& m, std::uint64_t count) {
    const std::vector<std::uint8_t> payload(kPacketSize, 0x5a);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (std::uint64_t i = 0; i < count;) {
        const auto dropped = m.counters().uplink_dropped.load();
        if (!m.send(0, payload)) co_return false;
        if (m.counters().uplink_dropped.load() == dropped) {
            ++i;
            continue;
        }
        pause.expires_after(50us);
        co_await pause.async_wait(asio::use_awaitable);
    }
    co_return true;
}

void BM_ManagerSend1400TwoPaths(benchmark::State& state) {
    auto rt = std::move(tavik_base::Runtime::create(static_cast<unsigned>(state.range(0)))).value();
    tavik_testbed::FarEndOptions opts;
    opts.relays = 2;
    opts.threads = static_cast<unsigned>(state.range(1));
    auto far_r = tavik_testbed::FarEnd::start(opts);
    if (!far_r) {
        state.SkipWithError(far_r.error().message().c_str());
        return;
    }
    auto far = std::move(far_r).value();
    const auto relays = far_relays(*far);

    double busy = 0, process_cpu = 0, stage_mbps = 0;
    std::uint64_t delivered = 0, lost = 0;
    for (auto _ : state) {
        tavik_client::connection::ClientConfig cfg;
        cfg.user_token = tavik_base::SecretString("bench");
        cfg.server_public_key = far->server_public_key();
        cfg.num_paths = 2;
        auto m = std::move(ConnectionManager::create(std::move(cfg))).value();
        if (!rt->block_on(m->connect(relays))) {
            state.SkipWithError("connect failed");
            return;
        }
        while (!(m->has_writer(0) && m->has_writer(1))) {
            m->drain_in_flight_dials();
            std::this_thread::sleep_for(1ms);
        }
        stage_mbps += manager_stage_mbps(far->server_public_key());
        const AtFar base = at_far(*far);

        const double process0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        const auto t0 = std::chrono::steady_clock::now();
        if (!rt->block_on(send_all(*m, kPacketsPerIteration))) {
            state.SkipWithError("send failed");
            return;
        }
        if (!poll_until([&] { return at_far(*far).frames - base.frames >= kPacketsPerIteration; }, 60s)) {
            state.SkipWithError("the far end did not receive every frame");
            return;
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(secs);
        // The far end drops what its reorder buffer gives up on (a path more than a writer queue behind).
        poll_until([&] { return at_far(*far).packets - base.packets >= kPacketsPerIteration; }, 200ms);
        const std::uint64_t arrived = at_far(*far).packets - base.packets;
        busy += secs;
        process_cpu += cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
        delivered += arrived;
        lost += kPacketsPerIteration - arrived;
    }
    const double mb = static_cast<double>(delivered) * kPacketSize / 1e6;
    state.SetBytesProcessed(static_cast<std::int64_t>(delivered * kPacketSize));
    state.counters["MBps"] = mb / busy;
    state.counters["openssl_chacha20poly1305_MBps"] = openssl_mbps();
    state.counters["ratio_to_openssl"] = openssl_mbps() > 0 ? (mb / busy) / openssl_mbps() : 0;
    state.counters["process_cpu_ns_per_MB"] = process_cpu * 1e9 / mb;
    state.counters["manager_stage_alone_MBps"] = stage_mbps / static_cast<double>(state.iterations());
    state.counters["lost_at_far_end"] = static_cast<double>(lost);
    state.counters["load_avg_1min"] = load_average();
}
// Arguments: the client's worker threads, the far end's threads (which stage starves when either is short).
BENCHMARK(BM_ManagerSend1400TwoPaths)
    ->ArgNames({"client_threads", "farend_threads"})
    ->Args({4, 2})
    ->Args({4, 4})
    ->Args({2, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
