// What one core of the test far end carries. The far end runs with one worker thread and one relay; a
// client made of the project's transport and session pieces (on the benchmark's own thread) sends frames it
// built beforehand, 64 per write, on one path: 1400-byte stream-0 payloads, end-to-end encrypted and
// obfuscated with a fixed combination of 1 or 3 transforms (the argument).
//
// BM_FarEndUplink: the far end reads, unmasks, de-obfuscates, reorders and decrypts each frame and counts
// its stream-0 payload (no echo). BM_FarEndEcho: it also seals, obfuscates and frames each payload back
// down the path (the client only counts what comes back, and keeps at most 512 frames in flight so that
// none is dropped at the far end's writer queue).
//
// Counters: frames_per_second and bytes_per_second (payload) over the wall time; far_end_cpu_share, the
// far end's CPU time (the process's minus the client thread's) over the wall time (near 1: its one core
// was the bottleneck); frames_per_far_end_cpu_second, the rate one fully busy core carries; load_avg_1min.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>

#include "base/random.hpp"
#include "testbed/farend/farend.hpp"
#include "testbed/farend/testing/client.hpp"

namespace {

using namespace tavik_testbed;
using testing::Bytes;
using namespace std::chrono_literals;

constexpr std::size_t kPayload = 1400;
constexpr std::size_t kFrames = 40000;
constexpr std::size_t kBatch = 64;

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; }
double cpu(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

void run(benchmark::State& state, bool echo) {
    FarEndOptions o;
    o.relays = 1;
    o.threads = 1;
    o.echo_stream0 = echo;
    auto fe = std::move(FarEnd::start(o)).value();
    testing::Client client(*fe);
    const std::vector<std::uint64_t> combo =
        state.range(0) == 1 ? std::vector<std::uint64_t>{5} : std::vector<std::uint64_t>{9, 8, 0};
    auto opened = client.open_path(0, 0, 0, [&](tavik_core::types::ClientHandshake& hs) {
        hs.obfuscation_params.function_combo = combo;
        hs.obfuscation_params.layers = static_cast<std::uint8_t>(combo.size());
    });
    if (!opened) {
        state.SkipWithError(opened.error().message().c_str());
        return;
    }
    const Bytes payload = tavik_base::random::bytes(kPayload);
    double frames = 0, wall = 0, far_end_cpu = 0;
    for (auto _ : state) {
        std::vector<Bytes> prepared;
        prepared.reserve(kFrames);
        for (std::size_t i = 0; i < kFrames; ++i) prepared.push_back(*client.frame(0, 0, payload));
        const auto before = fe->sessions().at(0).stream0_packets_up;
        std::size_t echoed = 0;
        const auto start = std::chrono::steady_clock::now();
        const double process0 = cpu(RUSAGE_SELF), client0 = cpu(RUSAGE_THREAD);
        for (std::size_t i = 0; i < kFrames; i += kBatch) {
            const std::size_t n = std::min(kBatch, kFrames - i);
            if (!client.send_batch(0, std::span(prepared).subspan(i, n))) {
                state.SkipWithError("send failed");
                return;
            }
            if (!echo) continue;
            // Echo: at most a writer queue's worth of frames in flight, so none is dropped on the way back.
            echoed += client.discard(0);
            while (i + n - echoed > 512) {
                client.poll(1ms);
                echoed += client.discard(0);
            }
        }
        const bool done = fe->wait_until(
            [&] {
                if (echo) {
                    client.poll(1ms);
                    echoed += client.discard(0);
                    return echoed >= kFrames;
                }
                return fe->sessions().at(0).stream0_packets_up - before >= kFrames;
            },
            60s);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double process = cpu(RUSAGE_SELF) - process0, own = cpu(RUSAGE_THREAD) - client0;
        if (!done) {
            state.SkipWithError("the far end did not take every frame");
            return;
        }
        state.SetIterationTime(elapsed);
        frames += kFrames;
        wall += elapsed;
        far_end_cpu += process - own;
    }
    state.counters["frames_per_second"] = frames / wall;
    state.counters["bytes_per_second"] = benchmark::Counter(frames * kPayload / wall, benchmark::Counter::kDefaults,
                                                            benchmark::Counter::kIs1024);
    state.counters["far_end_cpu_share"] = far_end_cpu / wall;
    state.counters["frames_per_far_end_cpu_second"] = frames / far_end_cpu;
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) state.counters["load_avg_1min"] = load[0];
}

void BM_FarEndUplink(benchmark::State& state) { run(state, false); }
void BM_FarEndEcho(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_FarEndUplink)->Arg(1)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FarEndEcho)->Arg(1)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
