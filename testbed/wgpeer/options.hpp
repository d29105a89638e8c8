#pragma once
// wgpeer's settings, read from its command line and checked before anything is created.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/net.hpp"
#include "base/secret.hpp"
#include "testbed/usage.hpp"

namespace tavik_testbed::wgpeer {

using Key32 = std::array<std::uint8_t, 32>;

struct PeerOptions {
    tavik_base::SecretArray<32> private_key;
    Key32 peer_public{};
    tavik_base::SocketAddr peer_endpoint;
    std::uint16_t listen_port = 0;
    tavik_base::Ipv4Addr address;
    tavik_base::Ipv4Addr netmask;
    std::uint16_t mtu = 1420;
    std::optional<std::string> tun_name;
    std::optional<std::uint16_t> keepalive;
    bool verbose = false;
};

// A key in standard base64 (as `wg genkey` writes it) that must decode to 32 bytes; `what` names it in
// errors.
tavik_base::Result<Key32> decode_key(std::string_view text, std::string_view what);

// The key file's content: one base64 key, optionally followed by line breaks or spaces (and nothing else).
tavik_base::Result<tavik_base::SecretArray<32>> read_private_key_file(const std::string& path);

// "A.B.C.D/N" with 0 <= N <= 32: the address and the netmask of the prefix.
tavik_base::Result<std::pair<tavik_base::Ipv4Addr, tavik_base::Ipv4Addr>> parse_interface_address(
    std::string_view text);

// The whole command line (argv[0] first). A usage problem or --help gives the text to print and the exit
// status to leave with.
using tavik_testbed::UsageExit;
tavik_base::Result<PeerOptions, UsageExit> parse_command_line(int argc, const char* const* argv);

}  // namespace tavik_testbed::wgpeer
