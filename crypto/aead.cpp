#include "crypto/aead.hpp"

#include <immintrin.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "crypto/algorithms.hpp"

namespace tavik_crypto {
namespace {

constexpr std::size_t kBlock = 64;  // one ChaCha20 block
// Keystream made per call: the key block plus a full-size packet's blocks fit in one, so the usual message
// costs exactly one ChaCha20 call. Longer messages take several, each a whole number of blocks.
constexpr std::size_t kChunk = 2048;
// OpenSSL's AVX-512 ChaCha20 runs calls of up to 512 bytes on one latency-bound four-block lane and longer
// ones sixteen blocks wide, so 576 bytes cost less than 320. Short calls stay as they are: at up to four
// blocks the lane is as quick as the wide path.
constexpr std::size_t kNarrowMax = 256;
constexpr std::size_t kWideMin = 576;
// Poly1305's vector code works in steps of 128 bytes; the rest of a message goes in one further call
// together with its padding and the length block.
constexpr std::size_t kPolyStep = 128;

alignas(64) const std::uint8_t kZeros[kChunk] = {};
const std::uint8_t kPad[16] = {};

std::size_t round_up(std::size_t n, std::size_t to) {
    return (n + to - 1) / to * to;
}

void put_u64_le(std::uint8_t* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// out = in ^ ks for n bytes; in and out may be the same memory, ks is separate.
void xor_tail(std::uint8_t* out, const std::uint8_t* in, const std::uint8_t* ks, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] ^ ks[i]);
}

void xor_sse2(std::uint8_t* out, const std::uint8_t* in, const std::uint8_t* ks, std::size_t n) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(ks + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_xor_si128(a, k));
    }
    xor_tail(out + i, in + i, ks + i, n - i);
}

__attribute__((target("avx2"))) void xor_avx2(std::uint8_t* out, const std::uint8_t* in,
                                              const std::uint8_t* ks, std::size_t n) {
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i k = _mm256_load_si256(reinterpret_cast<const __m256i*>(ks + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_xor_si256(a, k));
    }
    xor_sse2(out + i, in + i, ks + i, n - i);
}

// ks must be 32-byte aligned (the keystream block is).
void xor_into(std::uint8_t* out, const std::uint8_t* in, const std::uint8_t* ks, std::size_t n) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        xor_avx2(out, in, ks, n);
    } else {
        xor_sse2(out, in, ks, n);
    }
}

}  // namespace

struct ChaCha20Poly1305::State {
    EVP_CIPHER_CTX* stream = nullptr;  // raw ChaCha20 under the key; only its IV changes per message
    EVP_MAC_CTX* mac = nullptr;        // Poly1305, keyed afresh for every message
    alignas(64) std::uint8_t keystream[kChunk];

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        OPENSSL_cleanse(keystream, sizeof keystream);
        EVP_MAC_CTX_free(mac);
        EVP_CIPHER_CTX_free(stream);  // wipes the key schedule
    }

    // Sets the nonce with the block counter at 0 and makes the first keystream: the Poly1305 key block,
    // then keystream for up to `message` bytes. Returns how many message bytes the keystream covers; the
    // Poly1305 key is in use and its block wiped once this returns.
    bool begin(NonceView nonce, Bytes aad, std::size_t message, std::size_t& covered) {
        std::uint8_t iv[16] = {};  // 32-bit little-endian block counter, then the nonce
        std::memcpy(iv + 4, nonce.data(), kNonceSize);
        if (EVP_CipherInit_ex2(stream, nullptr, nullptr, iv, 1, nullptr) != 1) return false;
        covered = std::min(message, kChunk - kBlock);
        if (!next_keystream(kBlock + covered, covered == message)) return false;
        const bool keyed = EVP_MAC_init(mac, keystream, kKeySize, nullptr) == 1;
        OPENSSL_cleanse(keystream, kBlock);
        if (!keyed) return false;
        return aad.empty() ||
               (mac_update(aad) && (aad.size() % 16 == 0 || mac_update(Bytes(kPad, 16 - aad.size() % 16))));
    }

    // Keystream for `bytes` more bytes of the message into `keystream`. Only the message's last call may be
    // rounded up past what it needs, so every earlier call leaves the stream on a block boundary.
    bool next_keystream(std::size_t bytes, bool last) {
        std::size_t len = round_up(bytes, kBlock);
        if (last && len > kNarrowMax && len < kWideMin) len = kWideMin;
        int written = 0;
        return EVP_EncryptUpdate(stream, keystream, &written, kZeros, static_cast<int>(len)) == 1 &&
               static_cast<std::size_t>(written) == len;
    }

    bool mac_update(Bytes data) { return data.empty() || EVP_MAC_update(mac, data.data(), data.size()) == 1; }

    // The message's last piece of ciphertext, its padding and the length block; writes the tag.
    bool mac_finish(Bytes last, std::size_t aad_len, std::size_t text_len, std::uint8_t* tag) {
        const std::size_t head = last.size() / kPolyStep * kPolyStep;
        if (!mac_update(last.first(head))) return false;
        const std::size_t rest = last.size() - head;
        std::uint8_t tail[kPolyStep + 16] = {};
        if (rest > 0) std::memcpy(tail, last.data() + head, rest);
        const std::size_t padded = round_up(rest, 16);
        put_u64_le(tail + padded, aad_len);
        put_u64_le(tail + padded + 8, text_len);
        std::size_t out_len = 0;
        return EVP_MAC_update(mac, tail, padded + 16) == 1 &&
               EVP_MAC_final(mac, tag, &out_len, kTagSize) == 1 && out_len == kTagSize;
    }
};

ChaCha20Poly1305::ChaCha20Poly1305(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChaCha20Poly1305::ChaCha20Poly1305(ChaCha20Poly1305&&) noexcept = default;
ChaCha20Poly1305& ChaCha20Poly1305::operator=(ChaCha20Poly1305&&) noexcept = default;
ChaCha20Poly1305::~ChaCha20Poly1305() = default;

std::optional<ChaCha20Poly1305> ChaCha20Poly1305::create(KeyView key) {
    const auto& a = detail::algorithms();
    if (a.chacha20 == nullptr || a.poly1305 == nullptr) return std::nullopt;
    auto state = std::make_unique<State>();
    state->stream = EVP_CIPHER_CTX_new();
    state->mac = EVP_MAC_CTX_new(a.poly1305);
    if (state->stream == nullptr || state->mac == nullptr ||
        EVP_CipherInit_ex2(state->stream, a.chacha20, key.data(), nullptr, 1, nullptr) != 1) {
        return std::nullopt;
    }
    return ChaCha20Poly1305(std::move(state));
}

bool ChaCha20Poly1305::seal(NonceView nonce, Bytes aad, Bytes plaintext, std::uint8_t* out,
                            std::uint8_t* tag) noexcept {
    if (!state_ || plaintext.size() > INT_MAX || aad.size() > INT_MAX) return false;
    State& s = *state_;
    const std::size_t n = plaintext.size();
    std::size_t done = 0;
    std::size_t covered = 0;
    if (!s.begin(nonce, aad, n, covered)) return false;
    const std::uint8_t* ks = s.keystream + kBlock;
    for (;;) {
        xor_into(out + done, plaintext.data() + done, ks, covered);
        const Bytes piece(out + done, covered);
        done += covered;
        if (done == n) return s.mac_finish(piece, aad.size(), n, tag);
        if (!s.mac_update(piece)) return false;
        covered = std::min(n - done, kChunk);
        if (!s.next_keystream(covered, done + covered == n)) return false;
        ks = s.keystream;
    }
}

bool ChaCha20Poly1305::open(NonceView nonce, Bytes aad, Bytes ciphertext, const std::uint8_t* tag,
                            std::uint8_t* out) noexcept {
    if (!state_ || ciphertext.size() > INT_MAX || aad.size() > INT_MAX) return false;
    State& s = *state_;
    const std::size_t n = ciphertext.size();
    std::size_t covered = 0;
    if (!s.begin(nonce, aad, n, covered)) return false;
    // The whole ciphertext is authenticated before a byte of plaintext is written.
    std::uint8_t expected[kTagSize];
    if (!s.mac_finish(ciphertext, aad.size(), n, expected)) return false;
    const bool authentic = CRYPTO_memcmp(expected, tag, kTagSize) == 0;
    OPENSSL_cleanse(expected, sizeof expected);
    if (!authentic) return false;

    std::size_t done = 0;
    const std::uint8_t* ks = s.keystream + kBlock;
    for (;;) {
        xor_into(out + done, ciphertext.data() + done, ks, covered);
        done += covered;
        if (done == n) return true;
        covered = std::min(n - done, kChunk);
        if (!s.next_keystream(covered, done + covered == n)) return false;
        ks = s.keystream;
    }
}

bool xaead_seal(Bytes key, Bytes nonce, Bytes plain, Bytes aad, std::uint8_t* out) {
    if (!detail::algorithms().sodium || key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES ||
        nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES)
        return false;
    unsigned long long len = 0;
    return crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, plain.data(), plain.size(), aad.data(),
                                                      aad.size(), nullptr, nonce.data(), key.data()) == 0;
}

bool xaead_open(Bytes key, Bytes nonce, Bytes sealed, Bytes aad, std::uint8_t* out) {
    if (!detail::algorithms().sodium || key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES ||
        nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES || sealed.size() < kTagSize)
        return false;
    unsigned long long len = 0;
    return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &len, nullptr, sealed.data(), sealed.size(),
                                                      aad.data(), aad.size(), nonce.data(), key.data()) == 0;
}

}  // namespace tavik_crypto
