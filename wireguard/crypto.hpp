#pragma once
// The engine's primitives are the project's one crypto module (crypto/); inside the engine `crypto::` names
// it. What is the protocol's own (the transport nonce, the Noise KDF) lives in noise.hpp.

#include "crypto/aead.hpp"
#include "crypto/hash.hpp"
#include "crypto/types.hpp"
#include "crypto/x25519.hpp"

namespace tavik_wireguard {
namespace crypto = ::tavik_crypto;
}  // namespace tavik_wireguard
