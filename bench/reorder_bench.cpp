// The reorder buffer per received packet: in order (the fast path every packet takes while nothing is
// missing), and a two-path stream of 10,000 packets/s with packets lost at random and a poll every 50 ms,
// replayed on a fake clock (one iteration is 10 s of traffic into a fresh buffer). `peak_waiting` is the
// most packets the buffer held at once; under loss it shows whether the buffer keeps up.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "bench/machine.hpp"
#include "multipath/reorder.hpp"
#include "multipath/testing/reorder_trace.hpp"

namespace {

using namespace std::chrono_literals;
using tavik_multipath::reorder::Clock;
using tavik_multipath::reorder::Packet;
using tavik_multipath::reorder::ReorderBuffer;
namespace trace = tavik_multipath::reorder::testing;

constexpr std::size_t kPacketSize = 1400;

void BM_ReorderInOrder(benchmark::State& state) {
    ReorderBuffer buffer;
    Packet packet(kPacketSize, 0x5a);
    std::uint32_t seq = 0;
    const auto now = Clock::time_point{} + 1000s;
    for (auto _ : state) {
        auto out = buffer.insert(seq++, std::move(packet), now);
        packet = std::move(out.front().second);  // the same bytes go round again
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["load_avg"] = tavik_bench::load_average();
}
BENCHMARK(BM_ReorderInOrder);

void BM_ReorderTwoPathsWithLoss(benchmark::State& state) {
    trace::TraceShape shape;
    shape.loss = static_cast<double>(state.range(0)) / 1000.0;
    const auto arrivals = trace::two_path_arrivals(shape);
    std::vector<Packet> pool;  // released packets are reused, so the figure is the buffer's, not malloc's
    std::size_t peak = 0;
    std::int64_t inserted = 0;
    for (auto _ : state) {
        ReorderBuffer buffer;
        trace::replay(
            buffer, arrivals, Clock::time_point{} + 1000s, 50ms, 1s,
            [&](std::uint32_t) {
                if (pool.empty()) return Packet(kPacketSize, 0x5a);
                Packet p = std::move(pool.back());
                pool.pop_back();
                return p;
            },
            [&](std::uint32_t, Packet& p, Clock::time_point) { pool.push_back(std::move(p)); },
            [&](const ReorderBuffer& b) { peak = std::max(peak, b.buffer.size()); });
        inserted += static_cast<std::int64_t>(arrivals.size());
    }
    state.SetItemsProcessed(inserted);
    state.counters["peak_waiting"] = static_cast<double>(peak);
    state.counters["load_avg"] = tavik_bench::load_average();
}
BENCHMARK(BM_ReorderTwoPathsWithLoss)
    ->ArgName("loss_permille")
    ->Arg(0)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
