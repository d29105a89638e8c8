// Cost of the session pipeline per packet, against the bare end-to-end cipher in the same run:
// scheduling, framing, obfuscation and reordering should add little to the crypto.
#include <benchmark/benchmark.h>

#include "client/far_end_stub.hpp"
#include "client/session.hpp"

namespace {

using tavik_client::session::ClientSession;
using tavik_client::session::testing_support::FarEnd;
using Bytes = std::vector<std::uint8_t>;

std::unique_ptr<ClientSession> two_path_session(FarEnd& far) {
    auto s = std::move(ClientSession::create(far.public_key())).value();
    s->add_path(0);
    s->add_path(1);
    far.learn(*s);
    return s;
}

void BM_E2eEncryptBaseline(benchmark::State& state) {
    FarEnd far;
    auto s = two_path_session(far);
    Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5a);
    for (auto _ : state) benchmark::DoNotOptimize(s->e2e.encrypt(payload));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_E2eEncryptBaseline)->Arg(1400);

void BM_SessionSend(benchmark::State& state) {
    FarEnd far;
    auto s = two_path_session(far);
    Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5a);
    for (auto _ : state) benchmark::DoNotOptimize(s->send_packet(0, payload));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SessionSend)->Arg(1400);

void BM_SessionRecv(benchmark::State& state) {
    FarEnd far;
    auto s = two_path_session(far);
    Bytes payload(static_cast<std::size_t>(state.range(0)) - 4, 0x5a);
    // Sealed ahead in batches (outside the timing), delivered in order, alternating paths.
    constexpr std::size_t kBatch = 4096;
    std::vector<Bytes> batch;
    std::uint32_t seq = 0;
    std::size_t next = kBatch;
    for (auto _ : state) {
        if (next == kBatch) {
            state.PauseTiming();
            batch.clear();
            for (std::size_t i = 0; i < kBatch; ++i) batch.push_back(far.seal((seq + i) % 2, 0, payload));
            next = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(s->recv_packet(seq % 2, seq, batch[next]));
        ++seq;
        ++next;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SessionRecv)->Arg(1400);

}  // namespace

BENCHMARK_MAIN();
