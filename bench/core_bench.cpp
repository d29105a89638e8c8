// Per-packet costs of the protocol core. Compare BM_E2eEncrypt with
// `openssl speed -evp chacha20-poly1305 -bytes 1400`; obfuscation should never be the bottleneck.

#include <benchmark/benchmark.h>

#include <vector>

#include "base/random.hpp"
#include "core/crypto.hpp"
#include "core/obfuscation/functions.hpp"
#include "core/obfuscation/obfuscator.hpp"

namespace {

using namespace tavik_core;
using Bytes = std::vector<std::uint8_t>;

void BM_E2eEncrypt(benchmark::State& state) {
    const auto server = crypto::ServerKeyPair::generate();
    auto session = crypto::ClientE2eSession::create(server.public_key).value();
    const Bytes plaintext = tavik_base::random::bytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto packet = session.encrypt(plaintext);
        benchmark::DoNotOptimize(packet);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_E2eEncrypt)->Arg(1400);

// The far end's packets, sealed ahead of time with rising counters (the window refuses repeats).
class FarEnd {
public:
    FarEnd(const crypto::ServerKeyPair& server, const crypto::ClientE2eSession& session)
        : aead_(crypto::ChaCha20Poly1305::create(
                    crypto::derive_key(crypto::x25519(server.secret.span(), session.client_public()).value().span())
                        .span())
                    .value()) {}

    void refill(std::vector<Bytes>& batch, const Bytes& plaintext) {
        for (auto& packet : batch) {
            packet.resize(plaintext.size() + crypto::kSessionOverhead);
            for (int i = 0; i < 8; ++i) packet[4 + i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
            ++counter_;
            aead_.seal(std::span<const std::uint8_t, 12>(packet.data(), 12), {}, plaintext,
                       std::span(packet).subspan(12));
        }
    }

private:
    crypto::ChaCha20Poly1305 aead_;
    std::uint64_t counter_ = 0;
};

void BM_E2eDecrypt(benchmark::State& state) {
    const auto server = crypto::ServerKeyPair::generate();
    auto session = crypto::ClientE2eSession::create(server.public_key).value();
    FarEnd far(server, session);
    const Bytes plaintext = tavik_base::random::bytes(static_cast<std::size_t>(state.range(0)));
    std::vector<Bytes> batch(4096);
    std::size_t next = batch.size();
    for (auto _ : state) {
        if (next == batch.size()) {
            state.PauseTiming();
            far.refill(batch, plaintext);
            next = 0;
            state.ResumeTiming();
        }
        auto plain = session.decrypt(batch[next++]);
        if (!plain) state.SkipWithError("decrypt failed");
        benchmark::DoNotOptimize(plain);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_E2eDecrypt)->Arg(1400);

types::ObfuscationParams params(std::vector<std::uint64_t> combo) {
    types::ObfuscationParams p;
    p.key = tavik_base::random::bytes(32);
    p.layers = static_cast<std::uint8_t>(combo.size());
    p.max_padding = 16;
    p.function_combo = std::move(combo);
    p.fn_initor = types::FunctionInitializers::make_default();
    return p;
}

// Obfuscate then deobfuscate one packet: the combination 0, 1, 2 under 3 layers, padding up to 16.
void BM_Obfuscate3(benchmark::State& state) {
    const auto ob = obfuscation::obfuscator::Obfuscator::create(params({0, 1, 2})).value();
    const Bytes packet = tavik_base::random::bytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto envelope = ob.obfuscate(packet);
        auto back = ob.deobfuscate(envelope);
        benchmark::DoNotOptimize(back);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Obfuscate3)->Arg(1400);

void BM_SealedBox(benchmark::State& state) {
    const auto server = crypto::ServerKeyPair::generate();
    const Bytes message = tavik_base::random::bytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto box = crypto::encrypt_to_public_key(server.public_key, message);
        benchmark::DoNotOptimize(box);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealedBox)->Arg(64);

// One in-place forward pass of each transform over 1400 bytes (the obfuscator's hot-path form).
void BM_Transform(benchmark::State& state) {
    const auto t = static_cast<std::size_t>(state.range(0));
    const Bytes key = tavik_base::random::bytes(32);
    const obfuscation::functions::KeySchedule ks(key, 1u << t);
    const obfuscation::functions::InitialiserTables it(types::FunctionInitializers::make_default());
    Bytes data = tavik_base::random::bytes(1400);
    for (auto _ : state) {
        obfuscation::functions::apply_forward(t, data, ks, it);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 1400);
    state.SetLabel(std::string(obfuscation::functions::all_transform_pairs()[t].name));
}
BENCHMARK(BM_Transform)->DenseRange(0, 10);

}  // namespace

BENCHMARK_MAIN();
