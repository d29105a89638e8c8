#pragma once
// X25519 (RFC 7748). The function clamps secrets itself, so any 32 random bytes are a secret key.

#include "crypto/types.hpp"

namespace tavik_crypto {

// The public key of a secret; false only when the crypto library fails (it cannot allocate).
bool x25519_public(KeyView secret, PublicKey& out);

// The shared secret of our secret and the peer's public key. False when the peer key is a low-order point:
// the result would be all zeros, a "secret" anyone can compute. `out` is wiped on failure.
bool x25519(KeyView secret, std::span<const std::uint8_t, kKeySize> peer_public, Key& out);

}  // namespace tavik_crypto
