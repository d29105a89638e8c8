// Transport throughput of the WireGuard engine: encapsulate and decapsulate of 1400-byte packets on an
// established tunnel pair, compared in the same run with the bare cipher as `openssl speed -evp
// chacha20-poly1305 -bytes 1400` measures it. The engine should reach at least 0.8 of the bare cipher.
// `--no-openssl-speed` skips the comparison.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "bench/openssl_speed.hpp"
#include "wireguard/tunnel.hpp"

namespace {

using namespace tavik_wireguard;

constexpr std::size_t kPacketSize = 1400;
constexpr std::size_t kBatch = 256;

std::vector<std::uint8_t> ip_packet() {
    std::vector<std::uint8_t> p(kPacketSize, 0x5a);
    p[0] = 0x45;
    p[2] = kPacketSize >> 8;
    p[3] = kPacketSize & 0xff;
    return p;
}

// Two tunnels with a completed handshake.
struct Pair {
    std::optional<WgTunnel> a, b;
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(65536);

    Pair() {
        PrivateKey ka, kb;
        tavik_base::random::fill(ka.span());
        tavik_base::random::fill(kb.span());
        PublicKey pa, pb;
        public_key_of(ka, pa);
        public_key_of(kb, pb);
        a.emplace(std::move(WgTunnel::create(ka, pb, std::nullopt, 1)).value());
        b.emplace(std::move(WgTunnel::create(kb, pa, std::nullopt, 2)).value());
        const auto packet = ip_packet();
        auto step = [&](WgTunnel& to, WgTunnelResult r) {
            std::vector<std::uint8_t> msg(r.data.begin(), r.data.end());
            return to.decapsulate(std::nullopt, msg, buf);
        };
        auto response = step(*b, a->encapsulate(packet, buf));
        auto data = step(*a, response);
        if (step(*b, data).kind != WgTunnelResult::Kind::WriteToTunnelV4) std::abort();
    }
};

void BM_Encapsulate(benchmark::State& state) {
    Pair p;
    const auto packet = ip_packet();
    for (auto _ : state) {
        auto r = p.a->encapsulate(packet, p.buf);
        benchmark::DoNotOptimize(r.data.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketSize));
}
BENCHMARK(BM_Encapsulate);

void BM_Decapsulate(benchmark::State& state) {
    Pair p;
    const auto packet = ip_packet();
    std::vector<std::vector<std::uint8_t>> batch(kBatch);
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& d : batch) {
            auto r = p.a->encapsulate(packet, p.buf);
            d.assign(r.data.begin(), r.data.end());
        }
        state.ResumeTiming();
        for (const auto& d : batch) {
            auto r = p.b->decapsulate(std::nullopt, d, p.buf);
            if (r.kind != WgTunnelResult::Kind::WriteToTunnelV4) state.SkipWithError("decapsulate failed");
            benchmark::DoNotOptimize(r.data.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * kPacketSize));
}
BENCHMARK(BM_Decapsulate);

// What `openssl speed -evp` times for this cipher: one context, EVP_EncryptUpdate over 1400-byte blocks in place,
// no per-message nonce or tag. Measured in this process too, so the ratio can be read without the noise of a
// separate run on a busy machine.
void BM_BareCipher(benchmark::State& state) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::uint8_t key[32] = {1}, iv[12] = {2};
    auto buf = ip_packet();
    if (!cipher || !ctx || EVP_EncryptInit_ex2(ctx, cipher, key, iv, nullptr) != 1) state.SkipWithError("init");
    for (auto _ : state) {
        int n = 0;
        EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(buf.size()));
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketSize));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}
BENCHMARK(BM_BareCipher);

// The bare cipher's bytes per second at 1400-byte blocks, as `openssl speed` reports it.
std::optional<double> openssl_speed() { return tavik_bench::openssl_speed("chacha20-poly1305", "ChaCha20-Poly1305"); }

}  // namespace

int main(int argc, char** argv) {
    tavik_bench::CapturingReporter reporter;
    if (!tavik_bench::run_benchmarks(argc, argv, reporter)) return 0;

    const auto bare = openssl_speed();
    if (!bare) {
        std::printf("openssl speed: no result (is the openssl command installed?)\n");
        return 1;
    }
    std::printf("\nopenssl speed -evp chacha20-poly1305 -bytes 1400: %.1f MB/s\n", *bare / 1e6);
    const double in_process = reporter.bytes_per_second["BM_BareCipher"];
    for (const char* name : {"BM_Encapsulate", "BM_Decapsulate"}) {
        const double bps = reporter.bytes_per_second[name];
        std::printf("%-16s %8.1f MB/s  ratio to openssl speed %.2f (target >= 0.80), to BM_BareCipher %.2f\n", name,
                    bps / 1e6, bps / *bare, in_process > 0 ? bps / in_process : 0.0);
    }
    return 0;
}
