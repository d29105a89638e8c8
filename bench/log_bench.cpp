// One log event from its fields to its finished line, as the line sink makes it: the everyday event of
// plain ASCII, one with non-ASCII letters, and one whose outside text needs escapes.

#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/log.hpp"

namespace {

namespace log = tavik_base::log;

void format_event(benchmark::State& state, const std::string& message, const std::string& text) {
    const std::optional<std::string> sni = text;
    const auto now = std::chrono::system_clock::now();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const log::FieldValue fields[] = {log::field("path", 3).render(), log::field("relay", text).render(),
                                          log::debug_field("sni", sni).render(),
                                          log::field("rtt_ms", 42u).render()};
        const std::string line =
            log::format_line(log::Event{log::Level::Info, "tavik_client::connection", message, fields}, now, false);
        bytes += line.size();
        benchmark::DoNotOptimize(line.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_LogLinePlainAscii(benchmark::State& state) {
    format_event(state, "path reconnected after a failed dial; resuming the uplink",
                 "relay-eu-west-1.example.net:443");
}
BENCHMARK(BM_LogLinePlainAscii);

void BM_LogLineNonAscii(benchmark::State& state) {
    format_event(state, "Pfad wieder verbunden nach einem fehlgeschlagenen Verbindungsaufbau: Überträgt",
                 "relais-zürich-straße.example.net:443");
}
BENCHMARK(BM_LogLineNonAscii);

void BM_LogLineEscapes(benchmark::State& state) {
    format_event(state, "issue-token returned 500: oops\n2026-01-01T00:00:00.000000Z  INFO x: y\x1b[2J",
                 "a\xff\nFAKE\x1b]0;t\x07");
}
BENCHMARK(BM_LogLineEscapes);

}  // namespace
