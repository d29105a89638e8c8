#pragma once
// The VPN server's half of the end-to-end cryptography: opening the sealed box of a path handshake and the
// server's side of a session (the same key both ways, its own packet counter, a 64-packet replay window on
// what the client sends). Built on the project's primitives (crypto/) and core's key derivation; the
// client's half lives in core/crypto.hpp.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/secret.hpp"
#include "core/crypto.hpp"
#include "crypto/aead.hpp"

namespace tavik_testbed::farend {

namespace crypto = tavik_core::crypto;

// The plaintext of a sealed box (ephemeral public key ‖ nonce ‖ ciphertext ‖ tag) addressed to the server:
// K = derive_key(X25519(server secret, ephemeral public key)). DecryptionFailed when the box is shorter
// than 60 bytes or does not open; EncryptionFailed when the ephemeral key is a low-order point.
crypto::CryptoResult<tavik_base::SecretBytes> open_sealed_box(const crypto::Key& server_secret,
                                                              std::span<const std::uint8_t> box);

// The server's side of one session. Decryption and encryption use separate cipher contexts, so one
// decrypt and one encrypt may run at the same time; each must be serialised with itself by the owner.
class ServerE2eSession {
public:
    // key = derive_key(X25519(server secret, client's eph_public_key)). Fails for a low-order client key.
    static crypto::CryptoResult<ServerE2eSession> create(const crypto::Key& server_secret,
                                                         const crypto::PublicKey& client_public);

    // A client session packet (4 random bytes ‖ counter LE ‖ ciphertext ‖ tag) to its plaintext; the window
    // is tested before the cipher runs and moved only after a successful open.
    crypto::CryptoResult<std::vector<std::uint8_t>> decrypt(std::span<const std::uint8_t> packet);

    // A server session packet with the next counter (from 0) and fresh random bytes.
    crypto::CryptoResult<std::vector<std::uint8_t>> encrypt(std::span<const std::uint8_t> plaintext);
    // The same with the 4 leading nonce bytes given (fixed vectors).
    crypto::CryptoResult<std::vector<std::uint8_t>> encrypt_with(std::array<std::uint8_t, 4> prefix,
                                                                 std::span<const std::uint8_t> plaintext);

    std::uint64_t send_counter() const { return send_counter_; }

private:
    ServerE2eSession(tavik_crypto::ChaCha20Poly1305 rx, tavik_crypto::ChaCha20Poly1305 tx) : rx_(std::move(rx)), tx_(std::move(tx)) {}

    tavik_crypto::ChaCha20Poly1305 rx_;
    tavik_crypto::ChaCha20Poly1305 tx_;
    crypto::ReplayWindow window_;
    std::uint64_t send_counter_ = 0;
};

}  // namespace tavik_testbed::farend
