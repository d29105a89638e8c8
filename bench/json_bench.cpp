// The typed JSON reader and writer on the system's record shapes.

#include <benchmark/benchmark.h>

#include <string>

#include "base/json.hpp"
#include "base/json_test_records.hpp"

namespace {

namespace json = tavik_base::json;
using namespace tavik_json_test;

// Builds the one record that both handshake benchmarks use. Every value is fixed, so the document
// has the same size and content in each run, and `layers` matches the three entries of
// `function_combo`.
Handshake handshake() {
    Handshake h;
    h.session_id.assign(16, 0xab);
    h.path_id = 1;
    h.eph_public_key.assign(32, 0x42);
    h.obfuscation_params.key.assign(32, 0x17);
    h.obfuscation_params.layers = 3;
    h.obfuscation_params.max_padding = 16;
    h.obfuscation_params.function_combo = {5, 9, 10};
    // A full 256-entry table in reverse order: index 0 holds 255, index 255 holds 0, and each byte
    // value appears exactly once.
    for (int i = 0; i < 256; ++i)
        h.obfuscation_params.fn_initor.substitution_table.push_back(static_cast<std::uint8_t>(255 - i));
    h.obfuscation_params.fn_initor.random_value = 77;
    h.e2e_encrypted_payload.assign(120, 0xc3);
    h.target_server_pubkey_hash.fill(0x99);
    return h;
}

// The record is built before the loop, so only serialisation is timed. Throughput counts the JSON
// bytes produced, not the size of the record in memory.
void BM_WriteHandshake(benchmark::State& state) {
    const Handshake h = handshake();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto out = json::to_vec(h);
        bytes += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteHandshake);

// Parses what the project's own writer produced for the same record, so the read and write figures
// cover the same text.
void BM_ReadHandshake(benchmark::State& state) {
    const std::string doc = json::to_string(handshake());
    for (auto _ : state) {
        auto r = json::from_str<Handshake>(doc);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReadHandshake);

void BM_ReadCredentials(benchmark::State& state) {
    const std::string doc =
        R"({"server_pub":"q0a7yX1cRz8h3oA2dYv5Wc+Qm9L4kE6tP1sU0bN7fGw=","client_priv":"mK2pL9xQ4vR7tY1uI3oP5aS8dF0gH6jZ2cV4bN1mX7w=","client_ip":"10.66.0.2","mtu":1420})";
    for (auto _ : state) {
        auto r = json::from_str<Credentials>(doc);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReadCredentials);

// A configuration with many relays and a large unknown member that the reader skips.
void BM_ReadConfigSkippingUnknown(benchmark::State& state) {
    std::string doc =
        R"({"server_public_key":")" + std::string(64, 'a') + R"(","desired_region":"eu","notes":[)";
    // In a raw string the backslashes stay in the JSON, so the reader meets escaped quotes while
    // skipping. Each element is 56 bytes, about 11 kB for all 200.
    for (int i = 0; i < 200; ++i) doc += R"({"k":"some text \"quoted\"","v":[1,2.5,-3e4,true,null]},)";
    // Every element above ends with a comma; the final 0 keeps the array valid JSON.
    doc += R"(0],"relays":[)";
    for (int i = 0; i < 20; ++i) {
        if (i) doc += ',';
        doc +=
            R"({"id":"relay-)" + std::to_string(i) +
            R"(","region":"eu","endpoints":[{"ip":"203.0.113.7","port":443,"transport":"wss","sni":"r.example","cert_hash":")" +
            std::string(64, 'f') + R"("}]})";
    }
    doc += "]}";
    for (auto _ : state) {
        auto r = json::from_str<Config>(doc);
        benchmark::DoNotOptimize(r);
    }
    // The skipped member's bytes count towards throughput too.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReadConfigSkippingUnknown);

}  // namespace
