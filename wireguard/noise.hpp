#pragma once
// The Noise_IKpsk2 handshake as the protocol uses it: building and reading initiations and responses, and
// deriving the transport keys. Only the message bodies up to mac1 are handled here; macs and cookies are
// cookie.hpp's. Reading never changes the caller's state unless the whole message checks out.

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "wireguard/crypto.hpp"
#include "wireguard/error.hpp"
#include "wireguard/messages.hpp"

namespace tavik_wireguard::noise {

inline constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

// The transport and handshake nonce: 4 zero bytes, then the 64-bit counter little-endian.
crypto::Nonce nonce(std::uint64_t counter);

// The protocol's HKDF over HMAC-BLAKE2s: derives one, two or three 32-byte outputs from the chaining key
// and `input`. Outputs may alias the chaining key.
bool kdf(crypto::Bytes chaining_key, crypto::Bytes input, std::uint8_t* out1, std::uint8_t* out2 = nullptr,
         std::uint8_t* out3 = nullptr);

// HASH(construction) and HASH(that || identifier), precomputed.
const crypto::Hash& initial_chaining_key();
const crypto::Hash& initial_hash();

// The long-lived keys of one tunnel and what follows from them alone.
struct Identity {
    crypto::Key static_private;
    crypto::PublicKey static_public{};
    crypto::PublicKey peer_public{};
    crypto::Key preshared;          // all zero: no preshared key
    crypto::Key static_static;      // DH(our static, peer static)
    crypto::Hash hash_to_peer{};    // starting hash of handshakes we initiate
    crypto::Hash hash_to_us{};      // starting hash of handshakes the peer initiates
};

// Fails when the peer key is unusable (a low-order point) or the crypto library is missing an algorithm.
tavik_base::Result<void> make_identity(const crypto::Key& static_private, const crypto::PublicKey& peer_public,
                                       Identity& out);

// What the initiator keeps between sending an initiation and reading the response.
struct InitiatorState {
    crypto::Key ephemeral_private;
    crypto::Key chaining_key;
    crypto::Hash hash{};
    std::uint32_t local_index = 0;
};

struct SessionKeys {
    crypto::Key send;
    crypto::Key receive;
    std::uint32_t local_index = 0;
    std::uint32_t remote_index = 0;
    bool initiator = false;
};

// Writes an initiation (everything before mac1) into msg.
bool write_initiation(const Identity& id, std::uint32_t local_index, const messages::Tai64n& timestamp,
                      std::span<std::uint8_t, messages::kInitiationSize> msg, InitiatorState& state);

struct ReceivedInitiation {
    std::uint32_t remote_index = 0;
    crypto::PublicKey ephemeral{};
    crypto::Key chaining_key;
    crypto::Hash hash{};
    messages::Tai64n timestamp{};
};

// Authenticates an initiation's body: it must come from the configured peer.
tavik_base::Result<void, WgError> read_initiation(const Identity& id,
                                                  std::span<const std::uint8_t, messages::kInitiationSize> msg,
                                                  ReceivedInitiation& out);

// Writes the response (everything before mac1) and derives the responder's transport keys.
bool write_response(const Identity& id, const ReceivedInitiation& init, std::uint32_t local_index,
                    std::span<std::uint8_t, messages::kResponseSize> msg, SessionKeys& keys);

// Authenticates a response to our initiation and derives the initiator's transport keys.
tavik_base::Result<void, WgError> read_response(const Identity& id, const InitiatorState& state,
                                                std::span<const std::uint8_t, messages::kResponseSize> msg,
                                                SessionKeys& keys);

}  // namespace tavik_wireguard::noise
