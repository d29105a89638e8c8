#pragma once
// End-to-end cryptography between the client and the VPN server: key derivation, the sealed box that carries
// the client's credential inside a path handshake, the session cipher with its replay window, and the server
// key pair with its key file. Relays only ever see the output of this module.
//
// The primitives (X25519, ChaCha20-Poly1305, SHA-256) are the project's one crypto module, crypto/. Everything
// is synchronous; nothing here throws or stops the process on bad input.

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
#include "crypto/aead.hpp"

namespace tavik_core::crypto {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;
// Session packet: 4 random bytes, 8-byte little-endian counter, ciphertext, tag.
inline constexpr std::size_t kSessionOverhead = kNonceLen + kTagLen;  // 28
// Sealed box: ephemeral public key, nonce, ciphertext, tag.
inline constexpr std::size_t kSealedBoxOverhead = kKeyLen + kNonceLen + kTagLen;  // 60
inline constexpr std::uint64_t kReplayWindow = 64;

using PublicKey = tavik_crypto::PublicKey;
using PublicKeyView = std::span<const std::uint8_t, kKeyLen>;
using Key = tavik_crypto::Key;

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

// SHA-256(shared ‖ label): the AEAD key for a shared secret.
Key derive_key(std::span<const std::uint8_t, kKeyLen> shared_secret);

// SHA-256 of the 32 key bytes; names the server key a handshake was made for.
std::array<std::uint8_t, 32> server_pubkey_hash(PublicKeyView public_key);

// ---- the protocol's operations ----

// Sealed box to a public key: ephemeral public key (32) ‖ nonce (12) ‖ ciphertext ‖ tag (16).
CryptoResult<std::vector<std::uint8_t>> encrypt_to_public_key(PublicKeyView public_key,
                                                              std::span<const std::uint8_t> plaintext);

// The receiving side's replay window over the peer's packet counters: a counter is accepted once, and one
// 64 or more below the highest accepted is refused. check() before opening a packet, accept() only after it
// opened, so forged packets with high counters cannot push genuine ones out. The client's session keeps one
// for the server's counters, the test far end one for the client's.
class ReplayWindow {
public:
    CryptoResult<void> check(std::uint64_t counter) const;
    void accept(std::uint64_t counter);

    std::uint64_t highest() const { return highest_; }
    // Bit d set: the counter highest() - d has been accepted.
    std::uint64_t bitmap() const { return bitmap_; }
    bool initialised() const { return initialised_; }

private:
    std::uint64_t highest_ = 0;
    std::uint64_t bitmap_ = 0;
    bool initialised_ = false;
};

// The client's session cipher: one key for both directions, agreed from a fresh ephemeral key and the
// server's public key. Used by one task at a time (encrypt and decrypt change its counters).
class ClientE2eSession {
public:
    // Draws the ephemeral secret, derives the key and wipes the secret and the shared secret. Fails only when
    // the server key is a low-order point (see tavik_crypto::x25519) or OpenSSL cannot allocate.
    static CryptoResult<ClientE2eSession> create(PublicKeyView server_public);

    // Session packet: 4 random bytes ‖ counter (8, little-endian) ‖ ciphertext ‖ tag; plaintext + 28 bytes.
    // When the counter has reached its largest value the encryption fails (EncryptionFailed) and the counter
    // stays there: a nonce is never reused.
    CryptoResult<std::vector<std::uint8_t>> encrypt(std::span<const std::uint8_t> plaintext);
    // The same into the caller's buffer, which must hold exactly plaintext.size() + 28 bytes. The plaintext
    // may already lie at its place in the packet, packet.subspan(12) (sealed in place); otherwise the two
    // must not overlap.
    CryptoResult<void> encrypt_into(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> packet);

    // The replay window is tested before the cipher runs and moved only after a successful open.
    CryptoResult<std::vector<std::uint8_t>> decrypt(std::span<const std::uint8_t> packet);
    // The same into the caller's buffer of exactly packet.size() - 28 bytes, which may be packet.subspan(12)
    // (opened in place). Nothing is written unless the packet is authentic and inside the window.
    CryptoResult<void> decrypt_into(std::span<const std::uint8_t> packet, std::span<std::uint8_t> plaintext);

    // Sent as eph_public_key in every handshake of the session.
    const PublicKey& client_public() const { return client_public_; }
    std::uint64_t send_counter() const { return send_counter_; }
    std::uint64_t recv_highest() const { return window_.highest(); }
    std::uint64_t recv_bitmap() const { return window_.bitmap(); }
    bool recv_initialised() const { return window_.initialised(); }

private:
    friend struct ClientE2eSessionTestAccess;
    ClientE2eSession(tavik_crypto::ChaCha20Poly1305 aead, const PublicKey& client_public)
        : aead_(std::move(aead)), client_public_(client_public) {}

    tavik_crypto::ChaCha20Poly1305 aead_;  // holds the session key; the only copy of it
    PublicKey client_public_;
    std::uint64_t send_counter_ = 0;
    ReplayWindow window_;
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
