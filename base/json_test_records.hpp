/*
 * Defines plain structs and enums and, beside each one, a function that tells the JSON library how
 * to map it. The json_record and json_enum overloads take an empty std::type_identity<T>, which
 * only selects the type and also lets argument-dependent lookup find them from another namespace.
 * Records nest by value or in vectors, and each nested type brings its own description. The
 * outcome helper runs the reader for a chosen type and reduces the result to text, which a Case
 * row can hold as its expected value.
 */
#pragma once
// Records used by the JSON reader's tests, fuzzer and benchmark. They have the shapes of the system's
// records (credentials, endpoints, configuration, handshake) plus one record with every kind of field.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace tavik_json_test {

using tavik_base::IpAddr;
using tavik_base::Ipv4Addr;
using tavik_base::Ipv6Addr;
using tavik_base::SecretString;
using tavik_base::SocketAddr;
namespace j = tavik_base::json;

// What reading `doc` as T gives: "ok", or the error text with its position. Error tables compare this.
template <typename T>
std::string outcome(std::string_view doc) {
    // T has to be named because the document alone does not determine it. The parsed value is
    // dropped; only success or the error text remains.
    auto r = j::from_str<T>(doc);
    return r ? std::string("ok") : r.error().to_string();
}

// One row of an error table: the document, the reader to run on it (outcome<T>) and what it must give.
struct Case {
    // The row owns its text, so a document built at run time stays valid for as long as the table
    // does.
    std::string doc;
    // outcome<Config> and outcome<Tree> have the same function type, so rows for different records
    // can share one table.
    std::string (*read)(std::string_view);
    // For a document that must be accepted this is "ok", the text outcome gives on success;
    // otherwise it is the complete error text, position included.
    std::string want;
};

// The number has an initializer because a default-initialized record would otherwise hold an
// indeterminate mtu; the strings construct themselves.
struct Credentials {
    std::string server_pub;
    std::string client_priv;
    Ipv4Addr client_ip;
    std::uint16_t mtu = 0;
};
inline auto json_record(std::type_identity<Credentials>) {
    // The first argument is a name given to the library and need not match the C++ type: here it
    // is WgCredentialsPayload for Credentials. Text compared in tests may depend on these strings,
    // so renaming the struct is no reason to change them.
    return j::record<Credentials>("WgCredentialsPayload", j::field("server_pub", &Credentials::server_pub),
                                  j::field("client_priv", &Credentials::client_priv),
                                  j::field("client_ip", &Credentials::client_ip),
                                  j::field("mtu", &Credentials::mtu));
}

enum class Transport { Wss, Grpc };
inline auto json_enum(std::type_identity<Transport>) {
    // Spellings are paired with enumerators by hand. The compiler does not notice an enumerator
    // missing from the list, so extend both together.
    return j::variants<Transport>("EndpointTransport", {{"wss", Transport::Wss}, {"grpc", Transport::Grpc}});
}

// Used by Everything both as a single field and as the element of a vector.
enum class Color { Red, Green, Blue };
inline auto json_enum(std::type_identity<Color>) {
    return j::variants<Color>("Color", {{"red", Color::Red}, {"green", Color::Green}, {"blue", Color::Blue}});
}

// Both optionals are registered with field, whereas those of Relay and Config use field_default
// and BurnReport's uses field_skip_none, so optionals appear under all three registrations.
struct Endpoint {
    IpAddr ip;
    std::uint16_t port = 0;
    Transport transport = Transport::Wss;
    std::optional<std::string> sni;
    std::optional<std::string> front_sni;
    std::string cert_hash;
    // Compares member by member. Relay's own defaulted comparison depends on this one, because it
    // compares vectors of Endpoint.
    bool operator==(const Endpoint&) const = default;
};
inline auto json_record(std::type_identity<Endpoint>) {
    return j::record<Endpoint>("Endpoint", j::field("ip", &Endpoint::ip), j::field("port", &Endpoint::port),
                               j::field("transport", &Endpoint::transport), j::field("sni", &Endpoint::sni),
                               j::field("front_sni", &Endpoint::front_sni),
                               j::field("cert_hash", &Endpoint::cert_hash));
}

// The two vectors have the same element type but different registrations: endpoints uses field and
// mgmt_endpoints uses field_default.
struct Relay {
    std::string id;
    std::string region;
    std::vector<Endpoint> endpoints;
    std::vector<Endpoint> mgmt_endpoints;
    std::optional<std::string> camouflage_domain;
    bool operator==(const Relay&) const = default;
};
inline auto json_record(std::type_identity<Relay>) {
    return j::record<Relay>(
        "RelayEntry", j::field("id", &Relay::id), j::field_default("region", &Relay::region),
        j::field("endpoints", &Relay::endpoints), j::field_default("mgmt_endpoints", &Relay::mgmt_endpoints),
        j::field_default("camouflage_domain", &Relay::camouflage_domain));
}

// No comparison is declared here, so a test has to check the members it cares about one at a time.
struct Config {
    std::string server_public_key;
    std::optional<std::string> user_token;
    std::optional<SecretString> license_key;
    std::string desired_region;
    std::vector<Relay> relays;
    // This initializer and the one on num_paths are what a default-constructed Config holds. Both
    // members are registered with field_default, so a change here can alter what tests see.
    std::string socks5_addr = "127.0.0.1:1080";
    std::uint8_t num_paths = 2;
};
inline auto json_record(std::type_identity<Config>) {
    return j::record<Config>("ClientConfigFile", j::field("server_public_key", &Config::server_public_key),
                             j::field_default("user_token", &Config::user_token),
                             j::field_default("license_key", &Config::license_key),
                             j::field("desired_region", &Config::desired_region),
                             j::field("relays", &Config::relays),
                             j::field_default("socks5_addr", &Config::socks5_addr),
                             j::field_default("num_paths", &Config::num_paths));
}

// The smallest string record here: one member under one registration.
struct TargetServer {
    std::string public_key;
};
inline auto json_record(std::type_identity<TargetServer>) {
    return j::record<TargetServer>("TargetServerWire", j::field("public_key", &TargetServer::public_key));
}

// The table is a byte vector of any length, while random_value is a single number from 0 to 255.
struct Initializers {
    std::vector<std::uint8_t> substitution_table;
    std::uint8_t random_value = 0;
    bool operator==(const Initializers&) const = default;
};
inline auto json_record(std::type_identity<Initializers>) {
    return j::record<Initializers>("FunctionInitializers",
                                   j::field("substitution_table", &Initializers::substitution_table),
                                   j::field("random_value", &Initializers::random_value));
}

// Puts byte elements (key) and full 64-bit elements (function_combo) side by side, so the two
// vectors accept different number ranges.
struct Params {
    std::vector<std::uint8_t> key;
    std::uint8_t layers = 0;
    std::uint8_t max_padding = 0;
    std::vector<std::uint64_t> function_combo;
    // Held by value, so the nested object is described by the json_record of Initializers, and
    // Params can be compared only while Initializers can.
    Initializers fn_initor;
    bool operator==(const Params&) const = default;
};
inline auto json_record(std::type_identity<Params>) {
    return j::record<Params>(
        "ObfuscationParams", j::field("key", &Params::key), j::field("layers", &Params::layers),
        j::field("max_padding", &Params::max_padding), j::field("function_combo", &Params::function_combo),
        j::field("fn_initor", &Params::fn_initor));
}

// The deepest fixed nesting in these records: Handshake holds Params, which holds Initializers.
struct Handshake {
    std::vector<std::uint8_t> session_id;
    std::uint8_t path_id = 0;
    std::vector<std::uint8_t> eph_public_key;
    Params obfuscation_params;
    std::vector<std::uint8_t> e2e_encrypted_payload;
    // The length is part of the type, unlike the byte vectors above. The braces zero all 32 bytes,
    // which a default-initialized array would leave indeterminate.
    std::array<std::uint8_t, 32> target_server_pubkey_hash{};
    bool operator==(const Handshake&) const = default;
};
inline auto json_record(std::type_identity<Handshake>) {
    return j::record<Handshake>("ClientHandshake", j::field("session_id", &Handshake::session_id),
                                j::field("path_id", &Handshake::path_id),
                                j::field("eph_public_key", &Handshake::eph_public_key),
                                j::field("obfuscation_params", &Handshake::obfuscation_params),
                                j::field("e2e_encrypted_payload", &Handshake::e2e_encrypted_payload),
                                j::field("target_server_pubkey_hash", &Handshake::target_server_pubkey_hash));
}

// The optional reason is registered with field_skip_none, as is Everything::skipped.
struct BurnReport {
    std::string token;
    std::string relay_id;
    std::optional<std::string> reason;
};
inline auto json_record(std::type_identity<BurnReport>) {
    return j::record<BurnReport>("BurnReportBody", j::field("token", &BurnReport::token),
                                 j::field("relay_id", &BurnReport::relay_id),
                                 j::field_skip_none("reason", &BurnReport::reason));
}

// A recursive record, for the nesting limit.
struct Tree {
    // A vector of the still incomplete Tree is allowed as a member since C++17. Each level adds an
    // object and an array, so {"c":[{"c":[]}]} is two trees but four nested containers.
    std::vector<Tree> c;
};
inline auto json_record(std::type_identity<Tree>) {
    return j::record<Tree>("Tree", j::field("c", &Tree::c));
}

// Every kind of field the reader supports.
struct Everything {
    bool flag = false;
    std::int8_t i8 = 0;
    std::int16_t i16 = 0;
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    std::uint8_t u8 = 0;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    double f64 = 0;
    std::string text;
    SecretString secret;
    std::vector<std::uint8_t> bytes;
    std::array<std::uint8_t, 4> quad{};
    std::optional<std::int32_t> maybe;
    // Paired with maybe above: both are optionals, but maybe is registered with field and this one
    // with field_skip_none.
    std::optional<std::string> skipped;
    Color color = Color::Red;
    std::vector<Color> colors;
    Ipv4Addr v4;
    Ipv6Addr v6;
    IpAddr ip;
    SocketAddr sock;
    Endpoint endpoint;
    // An array of arrays of signed numbers; the inner vectors may differ in length.
    std::vector<std::vector<std::int64_t>> matrix;
    // A non-empty preset lets a test tell an untouched member from one that was read as an empty
    // string.
    std::string with_default = "preset";
};
inline auto json_record(std::type_identity<Everything>) {
    using E = Everything;
    // A member added to the struct must be added here too; nothing in the language reports one
    // that is left out.
    return j::record<E>(
        "Everything", j::field("flag", &E::flag), j::field("i8", &E::i8), j::field("i16", &E::i16),
        j::field("i32", &E::i32), j::field("i64", &E::i64), j::field("u8", &E::u8), j::field("u16", &E::u16),
        j::field("u32", &E::u32), j::field("u64", &E::u64), j::field("f64", &E::f64),
        j::field("text", &E::text), j::field("secret", &E::secret), j::field("bytes", &E::bytes),
        j::field("quad", &E::quad), j::field("maybe", &E::maybe), j::field_skip_none("skipped", &E::skipped),
        j::field("color", &E::color), j::field("colors", &E::colors), j::field("v4", &E::v4),
        j::field("v6", &E::v6), j::field("ip", &E::ip), j::field("sock", &E::sock),
        j::field("endpoint", &E::endpoint), j::field("matrix", &E::matrix),
        j::field_default("with_default", &E::with_default));
}

}  // namespace tavik_json_test
