#pragma once
// The JSON records of the tavik protocol shared by the client and the far end (relays, VPN server).
// Written compact with keys in declaration order and byte strings as arrays of numbers; read by field name
// under the project's one set of JSON rules (base/json.hpp).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.hpp"
#include "base/net.hpp"
#include "base/secret.hpp"

namespace tavik_core::types {

// What transforms 9 (substitution) and 10 (add_random_value) use.
struct FunctionInitializers {
    std::vector<std::uint8_t> substitution_table;  // a permutation of 0..255 when the client makes it
    std::uint8_t random_value = 0;

    // A fresh random table (Fisher–Yates with one full 64-bit draw per step, j = r mod (i + 1)) and value
    // (low 8 bits of a 32-bit draw). Stands for the protocol's `FunctionInitializers::default`.
    static FunctionInitializers make_default();

    bool operator==(const FunctionInitializers&) const = default;
};

struct ObfuscationParams {
    std::vector<std::uint8_t> key;
    std::uint8_t layers = 0;
    std::uint8_t max_padding = 0;
    std::vector<std::uint64_t> function_combo;
    FunctionInitializers fn_initor;

    bool operator==(const ObfuscationParams&) const = default;
};

// The first message on every relay path.
struct ClientHandshake {
    std::vector<std::uint8_t> session_id;      // 16 bytes
    std::uint8_t path_id = 0;
    std::vector<std::uint8_t> eph_public_key;  // 32 bytes
    ObfuscationParams obfuscation_params;
    std::vector<std::uint8_t> e2e_encrypted_payload;          // sealed E2eHandshakePayload JSON
    std::array<std::uint8_t, 32> target_server_pubkey_hash{};  // SHA-256 of the server's public key

    bool operator==(const ClientHandshake&) const = default;
};

// The client's credential for the VPN server; travels only sealed.
struct E2eHandshakePayload {
    tavik_base::SecretString user_token;
    std::string desired_region;

    bool operator==(const E2eHandshakePayload&) const = default;
};

// What the VPN server mints for the client (read from the credentials stream).
struct WgCredentialsPayload {
    std::string server_pub;   // base64, decoded by the WireGuard runner
    tavik_base::SecretString client_priv;  // base64
    tavik_base::Ipv4Addr client_ip;
    std::uint16_t mtu = 0;

    bool operator==(const WgCredentialsPayload&) const = default;
};

// ---- JSON forms (found by the JSON reader and writer through argument-dependent lookup) ----

inline auto json_record(std::type_identity<FunctionInitializers>) {
    namespace j = tavik_base::json;
    return j::record<FunctionInitializers>("FunctionInitializers",
                                           j::field("substitution_table", &FunctionInitializers::substitution_table),
                                           j::field("random_value", &FunctionInitializers::random_value));
}

inline auto json_record(std::type_identity<ObfuscationParams>) {
    namespace j = tavik_base::json;
    return j::record<ObfuscationParams>("ObfuscationParams", j::field("key", &ObfuscationParams::key),
                                        j::field("layers", &ObfuscationParams::layers),
                                        j::field("max_padding", &ObfuscationParams::max_padding),
                                        j::field("function_combo", &ObfuscationParams::function_combo),
                                        j::field("fn_initor", &ObfuscationParams::fn_initor));
}

inline auto json_record(std::type_identity<ClientHandshake>) {
    namespace j = tavik_base::json;
    return j::record<ClientHandshake>(
        "ClientHandshake", j::field("session_id", &ClientHandshake::session_id),
        j::field("path_id", &ClientHandshake::path_id), j::field("eph_public_key", &ClientHandshake::eph_public_key),
        j::field("obfuscation_params", &ClientHandshake::obfuscation_params),
        j::field("e2e_encrypted_payload", &ClientHandshake::e2e_encrypted_payload),
        j::field("target_server_pubkey_hash", &ClientHandshake::target_server_pubkey_hash));
}

inline auto json_record(std::type_identity<E2eHandshakePayload>) {
    namespace j = tavik_base::json;
    return j::record<E2eHandshakePayload>("E2eHandshakePayload",
                                          j::field("user_token", &E2eHandshakePayload::user_token),
                                          j::field("desired_region", &E2eHandshakePayload::desired_region));
}

inline auto json_record(std::type_identity<WgCredentialsPayload>) {
    namespace j = tavik_base::json;
    return j::record<WgCredentialsPayload>("WgCredentialsPayload",
                                           j::field("server_pub", &WgCredentialsPayload::server_pub),
                                           j::field("client_priv", &WgCredentialsPayload::client_priv),
                                           j::field("client_ip", &WgCredentialsPayload::client_ip),
                                           j::field("mtu", &WgCredentialsPayload::mtu));
}

// The compact JSON the client sends; writing cannot fail.
std::vector<std::uint8_t> to_json(const ClientHandshake& handshake);
std::vector<std::uint8_t> to_json(const E2eHandshakePayload& payload);

// One credentials-stream packet: exactly one JSON value (object or four-element array), white space around
// it allowed. The error text ends in " at line L column C".
tavik_base::Result<WgCredentialsPayload, tavik_base::json::JsonError> read_credentials(
    std::span<const std::uint8_t> packet);

}  // namespace tavik_core::types
