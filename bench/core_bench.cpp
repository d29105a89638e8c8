// Per-packet costs of the protocol core. The end-to-end cipher is compared, in the same run, with
// `openssl speed -evp chacha20-poly1305 -bytes N` at the sizes real traffic has (100, 1400, 1460), and with the
// same loop timed in this process (BM_BareCipher); the target is 0.85 of it for encryption and decryption. On
// a busy machine run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true: the means
// are compared. `--no-openssl-speed` skips the comparison.
// Obfuscation should never be the bottleneck.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/random.hpp"
#include "bench/openssl_speed.hpp"
#include "core/crypto.hpp"
#include "core/obfuscation/functions.hpp"
#include "core/obfuscation/obfuscator.hpp"
#include "crypto/aead.hpp"
#include "crypto/x25519.hpp"

namespace {

using namespace tavik_core;
using Bytes = std::vector<std::uint8_t>;

constexpr int kSizes[] = {100, 1400, 1460};

void sizes(benchmark::internal::Benchmark* b) {
    for (int n : kSizes) b->Arg(n);
}

// The allocating form: one new buffer per packet.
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
BENCHMARK(BM_E2eEncrypt)->Apply(sizes);

// Into the caller's buffer, in place, as the session sends: nothing allocated per packet.
void BM_E2eEncryptInto(benchmark::State& state) {
    const auto server = crypto::ServerKeyPair::generate();
    auto session = crypto::ClientE2eSession::create(server.public_key).value();
    const auto n = static_cast<std::size_t>(state.range(0));
    Bytes packet(n + crypto::kSessionOverhead);
    tavik_base::random::fill(std::span(packet).subspan(crypto::kNonceLen, n));
    for (auto _ : state) {
        auto sealed = session.encrypt_into(std::span(packet).subspan(crypto::kNonceLen, n), packet);
        benchmark::DoNotOptimize(sealed);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_E2eEncryptInto)->Apply(sizes);

// What `openssl speed -evp` times for this cipher: one context, EVP_EncryptUpdate over N-byte blocks in place,
// no per-message nonce or tag. Measured in this process as well, so the ratio can also be read against a run
// taken at the same time as ours on a busy machine.
void BM_BareCipher(benchmark::State& state) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const auto key = tavik_base::random::array<32>();
    const std::array<std::uint8_t, 12> iv{};
    Bytes buf(static_cast<std::size_t>(state.range(0)), 0x5a);
    if (!cipher || !ctx || EVP_EncryptInit_ex2(ctx, cipher, key.data(), iv.data(), nullptr) != 1) {
        state.SkipWithError("init");
    }
    for (auto _ : state) {
        int n = 0;
        EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(buf.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}
BENCHMARK(BM_BareCipher)->Apply(sizes);

// OpenSSL's own AEAD per message on a reused context (new nonce, update, final, tag), without our code: what
// the session cipher cost before it composed RFC 8439 from the raw stream cipher and MAC.
void BM_OpenSslAeadPerMessage(benchmark::State& state) {
    const auto key = tavik_base::random::array<32>();
    std::array<std::uint8_t, 12> nonce{};
    Bytes buf(static_cast<std::size_t>(state.range(0)) + 16);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        int len = 0, fin = 0;
        std::memcpy(nonce.data() + 4, &counter, 8);
        ++counter;
        EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr);
        EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(state.range(0)));
        EVP_EncryptFinal_ex(ctx, buf.data() + len, &fin);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + state.range(0));
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenSslAeadPerMessage)->Apply(sizes);

// The far end's packets, sealed ahead of time with rising counters (the window refuses repeats).
class FarEnd {
public:
    FarEnd(const crypto::ServerKeyPair& server, const crypto::ClientE2eSession& session)
        : aead_(make(server, session)) {}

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
    static tavik_crypto::ChaCha20Poly1305 make(const crypto::ServerKeyPair& server,
                                               const crypto::ClientE2eSession& session) {
        crypto::Key shared;
        if (!tavik_crypto::x25519(server.secret.span(), session.client_public(), shared)) std::abort();
        return tavik_crypto::ChaCha20Poly1305::create(crypto::derive_key(shared.span()).span()).value();
    }
    tavik_crypto::ChaCha20Poly1305 aead_;
    std::uint64_t counter_ = 0;
};

// Decrypts sealed packets in order; `in_place` opens each inside its own buffer instead of a new one.
void decrypt_bench(benchmark::State& state, bool in_place) {
    const auto server = crypto::ServerKeyPair::generate();
    auto session = crypto::ClientE2eSession::create(server.public_key).value();
    FarEnd far(server, session);
    const auto n = static_cast<std::size_t>(state.range(0));
    const Bytes plaintext = tavik_base::random::bytes(n);
    std::vector<Bytes> batch(4096);
    std::size_t next = batch.size();
    for (auto _ : state) {
        if (next == batch.size()) {
            state.PauseTiming();
            far.refill(batch, plaintext);
            next = 0;
            state.ResumeTiming();
        }
        Bytes& packet = batch[next++];
        bool ok = false;
        if (in_place) {
            ok = session.decrypt_into(packet, std::span(packet).subspan(crypto::kNonceLen, n)).has_value();
        } else {
            auto plain = session.decrypt(packet);
            ok = plain.has_value();
            benchmark::DoNotOptimize(plain);
        }
        if (!ok) state.SkipWithError("decrypt failed");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_E2eDecrypt(benchmark::State& state) { decrypt_bench(state, false); }
BENCHMARK(BM_E2eDecrypt)->Apply(sizes);

void BM_E2eDecryptInto(benchmark::State& state) { decrypt_bench(state, true); }
BENCHMARK(BM_E2eDecryptInto)->Apply(sizes);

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

int main(int argc, char** argv) {
    tavik_bench::CapturingReporter reporter;
    if (!tavik_bench::run_benchmarks(argc, argv, reporter)) return 0;

    std::printf("\n");
    for (int size : kSizes) {
        const auto bare = tavik_bench::openssl_speed("chacha20-poly1305", "ChaCha20-Poly1305", size);
        if (!bare) {
            std::printf("openssl speed: no result (is the openssl command installed?)\n");
            return 1;
        }
        const auto result = [&](const char* name) {
            const auto it = reporter.bytes_per_second.find(std::string(name) + "/" + std::to_string(size));
            return it == reporter.bytes_per_second.end() ? 0.0 : it->second;
        };
        const double in_process = result("BM_BareCipher");
        std::printf("openssl speed -evp chacha20-poly1305 -bytes %d: %.1f MB/s (BM_BareCipher: %.1f MB/s)\n", size,
                    *bare / 1e6, in_process / 1e6);
        for (const char* name :
             {"BM_E2eEncrypt", "BM_E2eEncryptInto", "BM_E2eDecrypt", "BM_E2eDecryptInto", "BM_OpenSslAeadPerMessage"}) {
            const double bps = result(name);
            if (bps == 0) continue;
            std::printf("  %-26s %8.1f MB/s  ratio to openssl speed %.2f (target >= 0.85), to BM_BareCipher %.2f\n",
                        name, bps / 1e6, bps / *bare, in_process > 0 ? bps / in_process : 0.0);
        }
    }
    return 0;
}
