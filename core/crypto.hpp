#pragma once
// End-to-end cryptography between the client and the VPN server: key derivation, the sealed box that carries
// the client's credential inside a path handshake, the session cipher with its replay window, and the server
// key pair with its key file. Relays only ever see the output of this module.
//
// Primitives: X25519, ChaCha20-Poly1305 and SHA-256 from OpenSSL 3. Everything is synchronous; nothing here
// throws or stops the process on bad input.

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace tavik_core::crypto {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;
// Session packet: 4 random bytes, 8-byte little-endian counter, ciphertext, tag.
inline constexpr std::size_t kSessionOverhead = kNonceLen + kTagLen;  // 28
// Sealed box: ephemeral public key, nonce, ciphertext, tag.
inline constexpr std::size_t kSealedBoxOverhead = kKeyLen + kNonceLen + kTagLen;  // 60
inline constexpr std::uint64_t kReplayWindow = 64;

using PublicKey = std::array<std::uint8_t, kKeyLen>;
using PublicKeyView = std::span<const std::uint8_t, kKeyLen>;
using Key = tavik_base::SecretArray<kKeyLen>;

class CryptoError {
public:
    enum class Kind {
        EncryptionFailed,
        DecryptionFailed,
        InvalidPublicKeyLength,
        InvalidNonce,
        Replayed,
        OutsideReplayWindow,
    };

    static CryptoError encryption_failed() { return CryptoError(Kind::EncryptionFailed); }
    static CryptoError decryption_failed() { return CryptoError(Kind::DecryptionFailed); }
    static CryptoError invalid_public_key_length(std::size_t got) {
        CryptoError e(Kind::InvalidPublicKeyLength);
        e.length_ = got;
        return e;
    }
    static CryptoError invalid_nonce() { return CryptoError(Kind::InvalidNonce); }
    static CryptoError replayed(std::uint64_t counter, std::uint64_t highest) {
        return CryptoError(Kind::Replayed, counter, highest);
    }
    static CryptoError outside_replay_window(std::uint64_t counter, std::uint64_t highest) {
        return CryptoError(Kind::OutsideReplayWindow, counter, highest);
    }

    Kind kind() const { return kind_; }
    std::size_t length() const { return length_; }
    std::uint64_t counter() const { return counter_; }
    std::uint64_t highest() const { return highest_; }

    // The display text, e.g. "replay detected: counter 5 (highest seen 9)".
    std::string to_string() const;
    // The debugging form: the kind's name, e.g. "Replayed { counter: 5, highest: 9 }".
    std::string debug_string() const;

    bool operator==(const CryptoError&) const = default;

private:
    explicit CryptoError(Kind k, std::uint64_t counter = 0, std::uint64_t highest = 0)
        : kind_(k), counter_(counter), highest_(highest) {}

    Kind kind_;
    std::size_t length_ = 0;
    std::uint64_t counter_ = 0;
    std::uint64_t highest_ = 0;
};

template <typename T>
using CryptoResult = tavik_base::Result<T, CryptoError>;

// ---- primitives (also what a far end written against this library uses) ----

// X25519 public key of a secret (the secret is clamped by the function, not by the caller).
PublicKey x25519_public(std::span<const std::uint8_t, kKeyLen> secret);

// X25519 shared secret. Fails with EncryptionFailed when the peer key is a low-order point: the shared secret
// would be all zeros, a key that anyone can compute (OpenSSL refuses to produce it).
CryptoResult<Key> x25519(std::span<const std::uint8_t, kKeyLen> secret, PublicKeyView peer_public);

// SHA-256(shared ‖ label): the AEAD key for a shared secret.
Key derive_key(std::span<const std::uint8_t, kKeyLen> shared_secret);

// SHA-256 of the 32 key bytes; names the server key a handshake was made for.
std::array<std::uint8_t, 32> server_pubkey_hash(PublicKeyView public_key);

// ChaCha20-Poly1305 (RFC 8439) under one key, reusing one OpenSSL context for every message.
// Not thread-safe: one user at a time.
class ChaCha20Poly1305 {
public:
    static CryptoResult<ChaCha20Poly1305> create(std::span<const std::uint8_t, kKeyLen> key);

    // out must hold plaintext.size() + 16 bytes: ciphertext then tag.
    bool seal(std::span<const std::uint8_t, kNonceLen> nonce, std::span<const std::uint8_t> aad,
              std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
    // sealed is ciphertext then tag (at least 16 bytes); out must hold sealed.size() - 16 bytes. On failure out
    // is zeroed, so no unauthenticated plaintext is left behind.
    bool open(std::span<const std::uint8_t, kNonceLen> nonce, std::span<const std::uint8_t> aad,
              std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);

private:
    struct CtxFree {
        void operator()(EVP_CIPHER_CTX* c) const;
    };
    explicit ChaCha20Poly1305(EVP_CIPHER_CTX* ctx) : ctx_(ctx) {}
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
};

// ---- the protocol's operations ----

// Sealed box to a public key: ephemeral public key (32) ‖ nonce (12) ‖ ciphertext ‖ tag (16).
CryptoResult<std::vector<std::uint8_t>> encrypt_to_public_key(PublicKeyView public_key,
                                                              std::span<const std::uint8_t> plaintext);

// The client's session cipher: one key for both directions, agreed from a fresh ephemeral key and the
// server's public key. Used by one task at a time (encrypt and decrypt change its counters).
class ClientE2eSession {
public:
    // Draws the ephemeral secret, derives the key and wipes the secret and the shared secret. Fails only when
    // the server key is a low-order point (see x25519) or OpenSSL cannot allocate.
    static CryptoResult<ClientE2eSession> create(PublicKeyView server_public);

    // Session packet: 4 random bytes ‖ counter (8, little-endian) ‖ ciphertext ‖ tag; plaintext + 28 bytes.
    // When the counter has reached its largest value the encryption fails (EncryptionFailed) and the counter
    // stays there: a nonce is never reused.
    CryptoResult<std::vector<std::uint8_t>> encrypt(std::span<const std::uint8_t> plaintext);

    // The replay window is tested before the cipher runs and moved only after a successful open.
    CryptoResult<std::vector<std::uint8_t>> decrypt(std::span<const std::uint8_t> packet);

    // Sent as eph_public_key in every handshake of the session.
    const PublicKey& client_public() const { return client_public_; }
    std::uint64_t send_counter() const { return send_counter_; }
    std::uint64_t recv_highest() const { return recv_highest_; }
    std::uint64_t recv_bitmap() const { return recv_bitmap_; }
    bool recv_initialised() const { return recv_initialised_; }

private:
    friend struct ClientE2eSessionTestAccess;
    ClientE2eSession(ChaCha20Poly1305 aead, const PublicKey& client_public)
        : aead_(std::move(aead)), client_public_(client_public) {}

    ChaCha20Poly1305 aead_;  // holds the session key; the only copy of it
    PublicKey client_public_;
    std::uint64_t send_counter_ = 0;
    std::uint64_t recv_highest_ = 0;
    std::uint64_t recv_bitmap_ = 0;
    bool recv_initialised_ = false;
};

struct ServerKeyPair {
    Key secret;
    PublicKey public_key;  // `public` is a C++ keyword

    // 32 random bytes as drawn (X25519 clamps them when it uses them) and their public key.
    static ServerKeyPair generate();
};

// Writes the 32 raw secret bytes to `path`: missing parent directories are created; the file is created with
// mode 0600, and an existing file with wider permission bits is tightened to 0600 before anything is written.
// Symbolic links at the last component and non-regular files are refused. Every failure is EncryptionFailed.
CryptoResult<void> save_keypair_to_file(const ServerKeyPair& pair, const std::filesystem::path& path);

}  // namespace tavik_core::crypto

template <>
struct fmt::formatter<tavik_core::crypto::CryptoError> : fmt::formatter<std::string> {
    template <typename Ctx>
    auto format(const tavik_core::crypto::CryptoError& e, Ctx& ctx) const {
        return fmt::formatter<std::string>::format(e.to_string(), ctx);
    }
};
