/*
 * Turns a path's first message into the values the path needs, or into a reason for refusing it.
 * The outer record is parsed and checked first, then its sealed part is opened with the server's
 * secret key and parsed in turn. The first step that fails returns, so each later step can rely on
 * the ones before it.
 */
#include "testbed/farend/handshake.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.hpp"
#include "core/types.hpp"
#include "testbed/farend/server_crypto.hpp"

namespace tavik_testbed::farend {

using tavik_base::unexpected;
namespace types = tavik_core::types;

tavik_base::Result<AcceptedHandshake, std::string> accept_handshake(std::span<const std::uint8_t> message,
                                                                    const tavik_core::crypto::ServerKeyPair& keys) {
    auto hs = tavik_base::json::from_slice<types::ClientHandshake>(message);
    if (!hs) return unexpected(fmt::format("handshake JSON: {}", hs.error().to_string()));
    // The copies at the end check no bounds, and session_id there is a 16-byte array, so a wrong
    // length has to be refused here.
    if (hs->session_id.size() != 16)
        return unexpected(fmt::format("session_id must be 16 bytes, got {}", hs->session_id.size()));
    if (hs->eph_public_key.size() != 32)
        return unexpected(fmt::format("eph_public_key must be 32 bytes, got {}", hs->eph_public_key.size()));
    // Compared before the box is opened, so a client made for another server gets this reason and
    // not a decryption error.
    if (hs->target_server_pubkey_hash != tavik_core::crypto::server_pubkey_hash(keys.public_key))
        return unexpected(std::string("handshake is for another server key"));

    auto plain = open_sealed_box(keys.secret, hs->e2e_encrypted_payload);
    if (!plain) return unexpected(fmt::format("sealed payload: {}", plain.error().to_string()));
    auto payload = tavik_base::json::from_slice<types::E2eHandshakePayload>(plain->span());
    if (!payload) return unexpected(fmt::format("payload JSON: {}", payload.error().to_string()));

    // This moves the parameters out of hs, so they must not be read from it afterwards; the ids
    // copied below are untouched.
    auto obfuscator = Obfuscator::create(std::move(hs->obfuscation_params));
    if (!obfuscator) return unexpected(fmt::format("obfuscation parameters: {}", obfuscator.error().to_string()));

    AcceptedHandshake out{.session_id = {},
                          .path_id = hs->path_id,
                          .eph_public_key = {},
                          .obfuscator = std::move(obfuscator).value(),
                          .user_token = std::move(payload->user_token),
                          .desired_region = std::move(payload->desired_region)};
    std::copy(hs->session_id.begin(), hs->session_id.end(), out.session_id.begin());
    std::copy(hs->eph_public_key.begin(), hs->eph_public_key.end(), out.eph_public_key.begin());
    return out;
}

}  // namespace tavik_testbed::farend
