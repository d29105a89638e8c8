/*
 * Wraps OpenSSL and libsodium as hashing, MAC, key derivation, X25519 and AEAD functions, whose
 * bool results callers must check before using any output. OpenSSL algorithms come from one shared
 * set fetched on first use; libsodium serves the AEAD with the long nonce. hmac and keyed_blake2s
 * both go through run_mac, and kdf chains hmac calls. aead_seal and aead_open build an AeadContext
 * for a single message, while a context that is kept needs init once per key and can then process
 * many counters.
 */
#include "wireguard/crypto.hpp"

#include "base/random.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>
#include <memory>

namespace tavik_wireguard::crypto {
namespace {

// A failed fetch leaves its pointer null instead of stopping the rest, so each user tests the one
// it needs and ok() tests them all.
struct Algorithms {
    EVP_MD* blake2s = nullptr;
    EVP_MAC* hmac = nullptr;
    EVP_MAC* blake2s_mac = nullptr;
    EVP_CIPHER* chacha = nullptr;
    bool sodium = false;

    Algorithms() {
        blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
        hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        blake2s_mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
        chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
        // sodium_init returns 1 when the library was already initialised, which is a success too;
        // only a negative result is a failure.
        sodium = sodium_init() >= 0;
    }
    bool ok() const { return blake2s && hmac && blake2s_mac && chacha && sodium; }
};

// Fetched once and kept for the life of the process (the hot path must not look algorithms up).
const Algorithms& algorithms() {
    // C++ runs this initialisation exactly once, even when several threads make the first call
    // together.
    static const Algorithms a;
    return a;
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// Four zero bytes, then the counter in little-endian order: counter 0x0102 gives 00 00 00 00 02 01
// 00 00 00 00 00 00.
void make_nonce(std::uint64_t counter, std::uint8_t nonce[12]) {
    std::memset(nonce, 0, 4);
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

// Feeds the parts in order, so the MAC is that of their concatenation without any separators. Part
// boundaries do not affect the result.
bool run_mac(EVP_MAC* alg, const OSSL_PARAM* params, Bytes key, std::initializer_list<Bytes> parts,
             std::uint8_t* out, std::size_t out_size) {
    if (!alg) return false;
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(alg));
    if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return false;
    for (Bytes p : parts) {
        // Empty parts add nothing and may carry a null pointer, so they are skipped.
        if (!p.empty() && EVP_MAC_update(ctx.get(), p.data(), p.size()) != 1) return false;
    }
    std::size_t written = 0;
    // A MAC of any other length than the caller's buffer counts as failure.
    return EVP_MAC_final(ctx.get(), out, &written, out_size) == 1 && written == out_size;
}

}  // namespace

bool available() { return algorithms().ok(); }

bool hash(std::initializer_list<Bytes> parts, std::span<std::uint8_t, kHashSize> out) {
    const auto& a = algorithms();
    if (!a.blake2s) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), a.blake2s, nullptr) != 1) return false;
    for (Bytes p : parts) {
        if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return false;
    }
    unsigned int len = 0;
    return EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == kHashSize;
}

bool hmac(Bytes key, std::initializer_list<Bytes> parts, std::span<std::uint8_t, kHashSize> out) {
    char digest[] = "BLAKE2S-256";
    // Length 0 makes OpenSSL measure the string itself. The parameter only points at `digest`,
    // which must therefore outlive run_mac.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    return run_mac(algorithms().hmac, params, key, parts, out.data(), out.size());
}

bool keyed_blake2s(Bytes key, Bytes data, std::span<std::uint8_t> out) {
    // BLAKE2s mixes the output length into its state, so a 16-byte MAC is not the first half of a
    // 32-byte one. Both sides must ask for the same size.
    if (out.empty() || out.size() > kHashSize) return false;
    std::size_t size = out.size();
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_END};
    return run_mac(algorithms().blake2s_mac, params, key, {data}, out.data(), out.size());
}

// t0 is the HMAC of the input under the chaining key; t1, t2 and t3 are then keyed by t0, each
// covering the previous output and its own number. out2 and out3 may be null, but out3 requires
// out2 because t3 covers t2. No output is touched unless every requested step succeeded.
bool kdf(Bytes chaining_key, Bytes input, std::uint8_t* out1, std::uint8_t* out2, std::uint8_t* out3) {
    Key t0, t1, t2;
    if (!hmac(chaining_key, {input}, t0.span())) return false;
    const std::uint8_t one = 1, two = 2, three = 3;
    if (!hmac(t0.span(), {Bytes(&one, 1)}, t1.span())) return false;
    if (out2 && !hmac(t0.span(), {t1.span(), Bytes(&two, 1)}, t2.span())) return false;
    if (out3) {
        Key t3;
        if (!hmac(t0.span(), {t2.span(), Bytes(&three, 1)}, t3.span())) return false;
        std::memcpy(out3, t3.data(), kKeySize);
    }
    // Written last, since out1 is usually the chaining key itself.
    if (out2) std::memcpy(out2, t2.data(), kKeySize);
    std::memcpy(out1, t1.data(), kKeySize);
    return true;
}

// Plain random bytes are enough, as X25519 clamps the scalar whenever it is used.
void generate_private(Key& out) { tavik_base::random::fill(out.span()); }

bool public_from_private(const Key& priv, PublicKey& out) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
    // Carries the buffer size in and the written size out.
    std::size_t len = out.size();
    return key && EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) == 1 && len == out.size();
}

// Works out the X25519 shared secret; on false, `out` must not be used as a key.
bool dh(const Key& priv, Bytes peer_public, Key& out) {
    if (peer_public.size() != kKeySize) return false;
    std::unique_ptr<EVP_PKEY, PkeyFree> ours(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
    std::unique_ptr<EVP_PKEY, PkeyFree> theirs(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
    if (!ours || !theirs) return false;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1)
        return false;
    std::size_t len = out.size();
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
        out.wipe();
        return false;
    }
    // A low-order peer point gives an all-zero secret whatever our private key is, so that result
    // is refused. The comparison is constant-time because the value is secret.
    static const std::uint8_t zeros[kKeySize] = {};
    if (CRYPTO_memcmp(out.data(), zeros, kKeySize) == 0) return false;
    return true;
}

// `out` needs room for the plaintext plus the tag, which is placed right behind the ciphertext: 40
// bytes of plaintext take 56.
bool aead_seal(Bytes key, std::uint64_t counter, Bytes plain, Bytes ad, std::uint8_t* out) {
    AeadContext ctx;
    return ctx.init(key, true) && ctx.seal_ad(counter, ad, plain.data(), plain.size(), out, out + plain.size());
}

bool aead_open(Bytes key, std::uint64_t counter, Bytes sealed, Bytes ad, std::uint8_t* out) {
    // Guards the subtraction below from wrapping. Input of exactly one tag is valid and opens to
    // an empty plaintext.
    if (sealed.size() < kTagSize) return false;
    const std::size_t len = sealed.size() - kTagSize;
    AeadContext ctx;
    return ctx.init(key, false) && ctx.open_ad(counter, ad, sealed.data(), len, sealed.data() + len, out);
}

bool xaead_seal(Bytes key, Bytes nonce, Bytes plain, Bytes ad, std::uint8_t* out) {
    if (!algorithms().sodium || key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES ||
        nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES)
        return false;
    unsigned long long len = 0;
    // The null argument is the secret nonce, which this construction does not use. `out` receives
    // the ciphertext followed by the tag.
    return crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, plain.data(), plain.size(), ad.data(), ad.size(),
                                                      nullptr, nonce.data(), key.data()) == 0;
}

bool xaead_open(Bytes key, Bytes nonce, Bytes sealed, Bytes ad, std::uint8_t* out) {
    if (!algorithms().sodium || key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES ||
        nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES || sealed.size() < kTagSize)
        return false;
    unsigned long long len = 0;
    return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &len, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                      ad.size(), nonce.data(), key.data()) == 0;
}

AeadContext& AeadContext::operator=(AeadContext&& o) noexcept {
    // Without this test, self-assignment would free the context and keep a dangling pointer. The
    // moved-from object ends with null, so begin refuses it until init runs again.
    if (this != &o) {
        EVP_CIPHER_CTX_free(ctx_);
        ctx_ = o.ctx_;
        encrypt_ = o.encrypt_;
        o.ctx_ = nullptr;
    }
    return *this;
}

AeadContext::~AeadContext() { EVP_CIPHER_CTX_free(ctx_); }  // wipes the key schedule

// Sets the key and direction but no nonce; begin supplies that per message. Calling it again
// rekeys the existing context without a new allocation.
bool AeadContext::init(Bytes key, bool encrypt) {
    const auto& a = algorithms();
    if (!a.chacha || key.size() != kKeySize) return false;
    if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
    if (!ctx_) return false;
    encrypt_ = encrypt;
    return EVP_CipherInit_ex2(ctx_, a.chacha, key.data(), nullptr, encrypt ? 1 : 0, nullptr) == 1;
}

bool AeadContext::begin(std::uint64_t counter, Bytes ad, std::size_t len) {
    // EVP takes lengths as int, so larger sizes are refused before the casts.
    if (!ctx_ || len > static_cast<std::size_t>(INT32_MAX) || ad.size() > static_cast<std::size_t>(INT32_MAX))
        return false;
    std::uint8_t nonce[12];
    make_nonce(counter, nonce);
    int n = 0;
    // Null cipher and key keep the ones from init, so only the nonce changes per message.
    if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, encrypt_ ? 1 : 0, nullptr) != 1) return false;
    // A null output pointer tells EVP that these bytes are associated data: authenticated, not
    // encrypted.
    return ad.empty() || EVP_CipherUpdate(ctx_, nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1;
}

// A counter must not be used twice under the same key, since a repeated nonce exposes the
// keystream and breaks authentication.
bool AeadContext::seal_ad(std::uint64_t counter, Bytes ad, const std::uint8_t* in, std::size_t len,
                          std::uint8_t* out, std::uint8_t* tag_out) {
    if (!encrypt_ || !begin(counter, ad, len)) return false;
    int written = 0, n = 0;
    if (len > 0 && EVP_CipherUpdate(ctx_, out, &written, in, static_cast<int>(len)) != 1) return false;
    if (EVP_CipherFinal_ex(ctx_, out + written, &n) != 1) return false;
    // The tag through the parameter interface directly: the ctrl wrapper adds a translation layer per packet.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag_out, kTagSize),
                           OSSL_PARAM_END};
    return EVP_CIPHER_CTX_get_params(ctx_, params) == 1;
}

// Plaintext reaches `out` before the tag has been verified, so the caller must discard it when
// this returns false.
bool AeadContext::open_ad(std::uint64_t counter, Bytes ad, const std::uint8_t* in, std::size_t len,
                          const std::uint8_t* tag, std::uint8_t* out) {
    if (encrypt_ || !begin(counter, ad, len)) return false;
    int written = 0, n = 0;
    if (len > 0 && EVP_CipherUpdate(ctx_, out, &written, in, static_cast<int>(len)) != 1) return false;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                                             const_cast<std::uint8_t*>(tag), kTagSize),
                           OSSL_PARAM_END};
    // The expected tag must be set before the final call, which does the comparison.
    if (EVP_CIPHER_CTX_set_params(ctx_, params) != 1) return false;
    return EVP_CipherFinal_ex(ctx_, out + written, &n) == 1;
}

}  // namespace tavik_wireguard::crypto
