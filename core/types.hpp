#pragma once
// The JSON records of the tavik protocol shared by the client and the far end (relays, VPN server).
// Written compact with keys in declaration order and byte strings as arrays of numbers; read by field name
// under the project's one set of JSON rules (base/json.hpp).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/net.hpp"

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
    std::string user_token;
    std::string desired_region;

    bool operator==(const E2eHandshakePayload&) const = default;
};

// What the VPN server mints for the client (read from the credentials stream).
struct WgCredentialsPayload {
    std::string server_pub;   // base64, decoded by the WireGuard runner
    std::string client_priv;  // base64
    tavik_base::Ipv4Addr client_ip;
    std::uint16_t mtu = 0;

    bool operator==(const WgCredentialsPayload&) const = default;
};

}  // namespace tavik_core::types
