#pragma once
// What the far end does with the first message of a relay path: read the `ClientHandshake`, check that it
// was made for this server's key, open the sealed `E2eHandshakePayload`, and build the path's obfuscator
// from its parameters.

#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "core/crypto.hpp"
#include "core/obfuscation/obfuscator.hpp"
#include "testbed/farend/frame.hpp"

namespace tavik_testbed::farend {

using tavik_core::obfuscation::obfuscator::Obfuscator;

struct AcceptedHandshake {
    SessionId session_id{};
    std::uint8_t path_id = 0;
    tavik_core::crypto::PublicKey eph_public_key{};
    Obfuscator obfuscator;
    tavik_base::SecretString user_token;
    std::string desired_region;
};

// The handshake of one path, or the reason it is refused (one line, never holding the token):
//   "handshake JSON: {}"                    the record does not read
//   "session_id must be 16 bytes, got {}"   / "eph_public_key must be 32 bytes, got {}"
//   "handshake is for another server key"   target_server_pubkey_hash is not ours
//   "sealed payload: {}"                    the box does not open (the crypto error's text)
//   "payload JSON: {}"                      the opened payload is not an E2eHandshakePayload
//   "obfuscation parameters: {}"            parameters the transforms cannot run with
tavik_base::Result<AcceptedHandshake, std::string> accept_handshake(std::span<const std::uint8_t> message,
                                                                    const tavik_core::crypto::ServerKeyPair& keys);

}  // namespace tavik_testbed::farend
