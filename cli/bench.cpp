// `bench`: throughput of obfuscation, end-to-end encryption and both together on one payload. Only the loops
// are timed; everything they use is built beforehand.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <vector>

#include "cli/commands.hpp"
#include "core/crypto.hpp"
#include "core/obfuscation/obfuscator.hpp"
#include "core/obfuscation/registry.hpp"

namespace tavik_cli {

namespace {

namespace crypto = tavik_core::crypto;
namespace obf = tavik_core::obfuscation;
using Clock = std::chrono::steady_clock;

// The benchmark key: the same 32 bytes on every run, put together from two halves.
constexpr std::array<std::uint8_t, 16> kBenchKeyHead = {0x74, 0x61, 0x76, 0x69, 0x6b, 0x2d, 0x62, 0x65,
                                                        0x6e, 0x63, 0x68, 0x2d, 0x6b, 0x65, 0x79, 0x2d};
constexpr std::array<std::uint8_t, 16> kBenchKeyTail = {0x9e, 0x37, 0x79, 0xb9, 0x7f, 0x4a, 0x7c, 0x15,
                                                        0xf3, 0x9c, 0xc0, 0x60, 0x5c, 0xed, 0xc8, 0x34};

std::vector<std::uint8_t> bench_key() {
    std::vector<std::uint8_t> key(kBenchKeyHead.size() + kBenchKeyTail.size());
    std::copy(kBenchKeyHead.begin(), kBenchKeyHead.end(), key.begin());
    std::copy(kBenchKeyTail.begin(), kBenchKeyTail.end(), key.begin() + kBenchKeyHead.size());
    return key;
}

// Payload bytes over elapsed time, in MB/s; no bytes is 0.0 however short the time.
double rate(double bytes, double seconds) {
    return bytes == 0 ? 0.0 : bytes / seconds / 1'000'000;
}

void print_result(std::string_view label, double seconds, double bytes) {
    fmt::print("  {}{:.1f}ms total, {:.1f} MB/s\n", label, seconds * 1000, rate(bytes, seconds));
    std::fflush(stdout);
}

template <typename Body>
double seconds_for(std::uint32_t rounds, Body body) {
    const auto start = Clock::now();
    for (std::uint32_t i = 0; i < rounds; ++i) body();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

tavik_base::Result<void> run_bench(std::uint32_t rounds, std::size_t size) {
    std::vector<std::uint8_t> payload;
    try {
        payload.resize(size);
    } catch (const std::bad_alloc&) {
        return tavik_base::fail("cannot allocate a payload of {} bytes", size);
    } catch (const std::length_error&) {
        return tavik_base::fail("cannot allocate a payload of {} bytes", size);
    }
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i);

    const auto registry = obf::registry::FunctionRegistry::create();
    tavik_core::types::ObfuscationParams params{
        .key = bench_key(),
        .layers = 3,
        .max_padding = 16,
        .function_combo = registry.combos[2].front(),
        .fn_initor = tavik_core::types::FunctionInitializers::make_default(),
    };
    auto obfuscator = obf::obfuscator::Obfuscator::create(std::move(params));
    if (!obfuscator) return tavik_base::unexpected(tavik_base::to_error(obfuscator.error()));

    const auto server = crypto::ServerKeyPair::generate();
    auto session = crypto::ClientE2eSession::create(server.public_key);
    auto combined_session = crypto::ClientE2eSession::create(server.public_key);
    if (!session || !combined_session) return tavik_base::fail("the end-to-end session cannot be set up");
    // Whether the cipher takes the payload in one message, asked of a session of its own so that the
    // measured ones start fresh.
    if (auto probe = crypto::ClientE2eSession::create(server.public_key); !probe || !probe->encrypt(payload)) {
        return tavik_base::fail("a payload of {} bytes is more than the cipher takes in one message", size);
    }

    const double bytes = static_cast<double>(rounds) * static_cast<double>(size);

    const double obf_secs = seconds_for(rounds, [&] {
        auto envelope = obfuscator->obfuscate(payload);
        auto back = obfuscator->deobfuscate(envelope);
    });
    print_result("Obfuscation (3-layer): ", obf_secs, 2 * bytes);

    const double e2e_secs = seconds_for(rounds, [&] { auto packet = session->encrypt(payload); });
    print_result("E2E encrypt (ChaCha20):  ", e2e_secs, bytes);

    const double combined_secs = seconds_for(rounds, [&] {
        auto packet = combined_session->encrypt(payload);
        if (!packet) return;  // cannot happen: the same size passed above and the counter is far from its end
        auto envelope = obfuscator->obfuscate(*packet);
        auto back = obfuscator->deobfuscate(envelope);
    });
    print_result("Combined (E2E + obf):    ", combined_secs, bytes);
    return {};
}

}  // namespace

tavik_base::Result<void> cmd_bench(std::uint32_t rounds, std::size_t size) {
    fmt::print("tavikProtocol v2.0 Benchmark\n  Rounds: {}\n  Payload: {} bytes\n\n", rounds, size);
    std::fflush(stdout);
    tavik_base::Result<void> result;
    try {
        result = run_bench(rounds, size);
    } catch (const std::bad_alloc&) {
        // A payload that fits may still leave no room for its envelopes and packets.
        result = tavik_base::fail("out of memory while benchmarking a payload of {} bytes", size);
    }
    if (!result) return result;
    fmt::print("\nDone.\n");
    return {};
}

}  // namespace tavik_cli
