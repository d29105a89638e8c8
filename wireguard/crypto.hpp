#pragma once
// The primitives of the protocol, over OpenSSL 3 (X25519, ChaCha20-Poly1305, BLAKE2s, HMAC-BLAKE2s, keyed
// BLAKE2s) and libsodium (XChaCha20-Poly1305 for cookie replies). Every function reports failure as false;
// none throws. The algorithm objects are fetched once per process.

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/secret.hpp"

namespace tavik_wireguard::crypto {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kHashSize = 32;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMacSize = 16;
inline constexpr std::size_t kXNonceSize = 24;

using Key = tavik_base::SecretArray<kKeySize>;
using PublicKey = std::array<std::uint8_t, kKeySize>;
using Hash = std::array<std::uint8_t, kHashSize>;
using Mac = std::array<std::uint8_t, kMacSize>;
using Bytes = std::span<const std::uint8_t>;

// True when every algorithm the engine needs is available from the crypto libraries.
bool available();

// BLAKE2s-256 of the concatenation of `parts`.
bool hash(std::initializer_list<Bytes> parts, std::span<std::uint8_t, kHashSize> out);

// HMAC with BLAKE2s-256 of the concatenation of `parts`.
bool hmac(Bytes key, std::initializer_list<Bytes> parts, std::span<std::uint8_t, kHashSize> out);

// Keyed BLAKE2s with a digest of out.size() bytes (1 to 32); the size is part of the hash's parameters, so a
// short digest is not a truncated long one.
bool keyed_blake2s(Bytes key, Bytes data, std::span<std::uint8_t> out);
// Keyed BLAKE2s with a 16-byte digest (mac1, mac2 and cookies).
inline bool mac(Bytes key, Bytes data, std::span<std::uint8_t, kMacSize> out) { return keyed_blake2s(key, data, out); }

// The protocol's HKDF over HMAC-BLAKE2s: derives one, two or three 32-byte outputs from the chaining key
// and `input`. Outputs may alias the chaining key.
bool kdf(Bytes chaining_key, Bytes input, std::uint8_t* out1, std::uint8_t* out2 = nullptr,
         std::uint8_t* out3 = nullptr);

// A fresh random private key.
void generate_private(Key& out);
bool public_from_private(const Key& priv, PublicKey& out);
// X25519. Fails on a result of all zeros (a low-order point from the peer).
bool dh(const Key& priv, Bytes peer_public, Key& out);

// ChaCha20-Poly1305 with the protocol's nonce: 4 zero bytes and the little-endian 64-bit counter.
// seal writes plain.size() + 16 bytes to out; open writes sealed.size() - 16 bytes.
bool aead_seal(Bytes key, std::uint64_t counter, Bytes plain, Bytes ad, std::uint8_t* out);
bool aead_open(Bytes key, std::uint64_t counter, Bytes sealed, Bytes ad, std::uint8_t* out);

// XChaCha20-Poly1305 (24-byte nonce), for cookie replies.
bool xaead_seal(Bytes key, Bytes nonce, Bytes plain, Bytes ad, std::uint8_t* out);
bool xaead_open(Bytes key, Bytes nonce, Bytes sealed, Bytes ad, std::uint8_t* out);

// ChaCha20-Poly1305 with one key for many messages: the key schedule is set up once and every packet only
// sets its nonce, so the transport path neither allocates nor re-keys. Not shareable between threads.
class AeadContext {
public:
    AeadContext() = default;
    AeadContext(const AeadContext&) = delete;
    AeadContext& operator=(const AeadContext&) = delete;
    AeadContext(AeadContext&& o) noexcept : ctx_(o.ctx_), encrypt_(o.encrypt_) { o.ctx_ = nullptr; }
    AeadContext& operator=(AeadContext&& o) noexcept;
    ~AeadContext();

    bool init(Bytes key, bool encrypt);
    // In place allowed (in == out). The tag is read from or written to its own pointer.
    bool seal_ad(std::uint64_t counter, Bytes ad, const std::uint8_t* in, std::size_t len, std::uint8_t* out,
                 std::uint8_t* tag_out);
    bool open_ad(std::uint64_t counter, Bytes ad, const std::uint8_t* in, std::size_t len, const std::uint8_t* tag,
                 std::uint8_t* out);
    bool seal(std::uint64_t counter, const std::uint8_t* in, std::size_t len, std::uint8_t* out, std::uint8_t* tag_out) {
        return seal_ad(counter, {}, in, len, out, tag_out);
    }
    bool open(std::uint64_t counter, const std::uint8_t* in, std::size_t len, const std::uint8_t* tag,
              std::uint8_t* out) {
        return open_ad(counter, {}, in, len, tag, out);
    }

private:
    bool begin(std::uint64_t counter, Bytes ad, std::size_t len);

    EVP_CIPHER_CTX* ctx_ = nullptr;
    bool encrypt_ = true;
};

}  // namespace tavik_wireguard::crypto
