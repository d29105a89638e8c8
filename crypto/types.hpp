#pragma once
// Sizes and value types shared by every primitive of this module and by its users.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/secret.hpp"

namespace tavik_crypto {

inline constexpr std::size_t kKeySize = 32;     // X25519 keys and shared secrets, AEAD keys
inline constexpr std::size_t kNonceSize = 12;   // ChaCha20-Poly1305 (RFC 8439)
inline constexpr std::size_t kXNonceSize = 24;  // XChaCha20-Poly1305
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kHashSize = 32;  // SHA-256, BLAKE2s-256
inline constexpr std::size_t kMacSize = 16;   // 16-byte keyed BLAKE2s

using Bytes = std::span<const std::uint8_t>;
using Key = tavik_base::SecretArray<kKeySize>;
using KeyView = std::span<const std::uint8_t, kKeySize>;
using PublicKey = std::array<std::uint8_t, kKeySize>;
using Nonce = std::array<std::uint8_t, kNonceSize>;
using NonceView = std::span<const std::uint8_t, kNonceSize>;
using Hash = std::array<std::uint8_t, kHashSize>;
using Mac = std::array<std::uint8_t, kMacSize>;

// Fills `out` from the process's secure generator (base/random), never from another source.
void random_key(Key& out);

// True when the crypto libraries offer every algorithm of this module; checked once by whoever must fail
// cleanly instead of per call.
bool available();

}  // namespace tavik_crypto
