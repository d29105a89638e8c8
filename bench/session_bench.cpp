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

// Every path draws its own random transform combination (one to three transforms, the substitution
// table among them or not), so a single session measures one draw. Both benchmarks therefore start a
// fresh two-path session every kBatch packets, outside the timing, and report the average over draws.
constexpr std::size_t kBatch = 256;

void BM_SessionSend(benchmark::State& state) {
    Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5a);
    std::unique_ptr<FarEnd> far;
    std::unique_ptr<ClientSession> s;
    std::size_t sent = kBatch;
    for (auto _ : state) {
        if (sent == kBatch) {
            state.PauseTiming();
            far = std::make_unique<FarEnd>();
            s = two_path_session(*far);
            sent = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(s->send_packet(0, payload));
        ++sent;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SessionSend)->Arg(1400);

void BM_SessionRecv(benchmark::State& state) {
    Bytes payload(static_cast<std::size_t>(state.range(0)) - 4, 0x5a);
    std::unique_ptr<FarEnd> far;
    std::unique_ptr<ClientSession> s;
    std::vector<Bytes> batch;
    std::size_t next = kBatch;
    for (auto _ : state) {
        if (next == kBatch) {
            // Sealed ahead, delivered in order, alternating paths.
            state.PauseTiming();
            far = std::make_unique<FarEnd>();
            s = two_path_session(*far);
            batch.clear();
            for (std::size_t i = 0; i < kBatch; ++i) batch.push_back(far->seal(i % 2, 0, payload));
            next = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(s->recv_packet(next % 2, static_cast<std::uint32_t>(next), batch[next]));
        ++next;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SessionRecv)->Arg(1400);

}  // namespace

BENCHMARK_MAIN();
