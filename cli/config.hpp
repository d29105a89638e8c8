#pragma once
// The wg command's configuration file: the server's key, the account credential or a user token, the region,
// the relays and the number of paths. Its relay entries are also the form of the relays in the management
// API's session-init reply (backend_bootstrap.hpp), read by the same rules.
//
// The file is read once, whole, with the project's one typed JSON reader: an object with its keys in any
// order or an array of the values in declaration order. The account credential and the user token are kept
// in wiping storage and never shown.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "client/relay_discovery.hpp"

namespace tavik_cli {

// One relay as the configuration file and the session-init reply write it.
struct RelayEntry {
    std::string id;
    std::string region;  // absent: empty; null is a type error
    std::vector<tavik_client::relay_discovery::Endpoint> endpoints;
    std::vector<tavik_client::relay_discovery::MgmtEndpoint> mgmt_endpoints;
    std::optional<std::string> camouflage_domain;

    bool operator==(const RelayEntry&) const = default;
};

// "127.0.0.1:1080": the local SOCKS5 address when the file names none.
std::string default_socks5_addr();

struct ClientConfigFile {
    std::string server_public_key;                        // 64 hex characters, see hex_decode_32
    std::optional<tavik_base::SecretString> user_token;   // absent or null: none; "" is present
    std::optional<tavik_base::SecretString> license_key;  // the account credential; absent or null: none
    std::string desired_region;                           // may be empty
    std::vector<RelayEntry> relays;                       // relay i carries path i
    std::string socks5_addr = default_socks5_addr();      // only checked to be an IP socket address
    std::uint8_t num_paths = 2;
};

inline auto json_record(std::type_identity<RelayEntry>) {
    namespace j = tavik_base::json;
    return j::record<RelayEntry>("RelayEntry", j::field("id", &RelayEntry::id),
                                 j::field_default("region", &RelayEntry::region),
                                 j::field("endpoints", &RelayEntry::endpoints),
                                 j::field_default("mgmt_endpoints", &RelayEntry::mgmt_endpoints),
                                 j::field_default("camouflage_domain", &RelayEntry::camouflage_domain));
}

inline auto json_record(std::type_identity<ClientConfigFile>) {
    namespace j = tavik_base::json;
    return j::record<ClientConfigFile>(
        "ClientConfigFile", j::field("server_public_key", &ClientConfigFile::server_public_key),
        j::field_default("user_token", &ClientConfigFile::user_token),
        j::field_default("license_key", &ClientConfigFile::license_key),
        j::field("desired_region", &ClientConfigFile::desired_region), j::field("relays", &ClientConfigFile::relays),
        j::field_default("socks5_addr", &ClientConfigFile::socks5_addr),
        j::field_default("num_paths", &ClientConfigFile::num_paths));
}

// The configuration text (one JSON value). Reader errors end in " at line L column C".
tavik_base::Result<ClientConfigFile> parse_config(std::string_view text);

// Reads and parses the file at `path`. A file that cannot be read fails with the system's text alone
// ("No such file or directory (os error 2)"), bytes that are not UTF-8 with "stream did not contain valid
// UTF-8"; neither names the path. The file's bytes are wiped once read, as they may hold credentials.
tavik_base::Result<ClientConfigFile> read_config_file(const std::filesystem::path& path);

// The server key text as 32 bytes: Unicode white space trimmed from both ends, then exactly 64 bytes of
// hexadecimal digits of either case, high half first. Fails with "server_public_key must be 64 hex chars
// (32 bytes), got N" (N the trimmed length in bytes) or "invalid digit found in string".
tavik_base::Result<std::array<std::uint8_t, 32>> hex_decode_32(std::string_view text);

// Field for field, in order; nothing checked, merged or dropped.
std::vector<tavik_client::relay_discovery::RelayInfo> to_relay_infos(const std::vector<RelayEntry>& entries);

}  // namespace tavik_cli
