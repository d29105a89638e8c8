/*
 * Turns wgpeer's argument list into a filled PeerOptions, or into the text and status to leave
 * with. CLI11 checks the syntax first and leaves the keys' source, the endpoint and the interface
 * address as plain strings; the helpers here then decode them one after another, and the first
 * failure ends the work. The helpers report ordinary errors, which parse_command_line turns into a
 * UsageExit with status 2.
 */
#include "testbed/wgpeer/options.hpp"

#include <openssl/crypto.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/encoding.hpp"

namespace tavik_testbed::wgpeer {

using tavik_base::Result;

// Serves both the private and the public key, so `what` is what tells the user which one was
// wrong. Empty text decodes to zero bytes and is therefore refused for its length, not as bad
// base64.
Result<Key32> decode_key(std::string_view text, std::string_view what) {
    auto bytes = tavik_base::base64_decode(text);
    if (!bytes) return tavik_base::fail("{} is not standard base64", what);
    if (bytes->size() != 32) {
        const auto n = bytes->size();
        // Bytes of the wrong length may still be a piece of a private key, so they are wiped on
        // this path too.
        OPENSSL_cleanse(bytes->data(), bytes->size());
        return tavik_base::fail("{} must be 32 bytes after base64, not {}", what, n);
    }
    Key32 key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return key;
}

Result<tavik_base::SecretArray<32>> read_private_key_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return tavik_base::fail("cannot read private key file {}: {}", path, std::strerror(errno));
    tavik_base::SecretString content;
    {
        // The inner scope ends the plain text's life early: the stream's content is moved into
        // raw, handed to the SecretString, then wiped. An empty file leaves raw empty, which
        // decode_key later refuses as 0 bytes.
        std::ostringstream text;
        text << in.rdbuf();
        std::string raw = std::move(text).str();
        content = tavik_base::SecretString(raw);
        OPENSSL_cleanse(raw.data(), raw.size());
    }
    std::string_view view = content.expose();
    // Only the end is trimmed. Leading or inner blanks, and a trailing tab, stay in the view for
    // the base64 decoder to judge.
    while (!view.empty() && (view.back() == '\n' || view.back() == '\r' || view.back() == ' ')) {
        view.remove_suffix(1);
    }
    auto key = decode_key(view, "private key in " + path);
    if (!key) return tavik_base::unexpected(std::move(key).error());
    tavik_base::SecretArray<32> secret{std::span<const std::uint8_t, 32>(*key)};
    // The wipe must follow the construction of secret, which reads these bytes.
    OPENSSL_cleanse(key->data(), key->size());
    return secret;
}

Result<std::pair<tavik_base::Ipv4Addr, tavik_base::Ipv4Addr>> parse_interface_address(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) {
        return tavik_base::fail("invalid interface address \"{}\": expected A.B.C.D/N", text);
    }
    auto addr = tavik_base::Ipv4Addr::parse(text.substr(0, slash));
    if (!addr)
        return tavik_base::fail("invalid interface address \"{}\": {}", text, addr.error().to_string());
    const std::string_view prefix_text = text.substr(slash + 1);
    unsigned prefix = 0;
    // At most two digits keeps the value at 99 or less, so the sum below cannot overflow; "240"
    // fails here, "33" at the range check. A leading zero is accepted, "08" being 8.
    const bool digits = !prefix_text.empty() && prefix_text.size() <= 2 &&
                        prefix_text.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) {
        for (char c : prefix_text) prefix = prefix * 10 + unsigned(c - '0');
    }
    if (!digits || prefix > 32) {
        return tavik_base::fail("invalid interface address \"{}\": the prefix length must be 0 to 32", text);
    }
    // Shifting a 32-bit value by 32 is undefined, so /0 gets its own branch. For /12 the shift is
    // 20, giving 0xFFF00000, or 255.240.0.0.
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return std::pair{*addr, tavik_base::Ipv4Addr::from_u32(mask)};
}

Result<PeerOptions, UsageExit> parse_command_line(int argc, const char* const* argv) {
    CLI::App app{"Runs the tavik WireGuard engine between a TUN interface and a UDP socket, for one peer.",
                 "wgpeer"};
    // CLI11 keeps references to these variables and fills them during the parse, so they are read
    // only after parse_or_exit has returned nothing.
    std::string key_file, peer_public, endpoint, address;
    PeerOptions o;
    std::string tun_name;
    std::uint16_t keepalive = 0;
    app.add_option("--private-key-file", key_file,
                   "File with our private key in base64 (as `wg genkey` writes)")
        ->required();
    app.add_option("--peer-public-key", peer_public, "The peer's public key in base64")->required();
    app.add_option("--peer-endpoint", endpoint, "The peer's UDP address, IP:PORT or [IPv6]:PORT")->required();
    app.add_option("--listen-port", o.listen_port, "Our UDP port")->required();
    app.add_option("--address", address, "The interface's IPv4 address and prefix, A.B.C.D/N")->required();
    app.add_option("--mtu", o.mtu, "The interface's MTU")->required();
    auto* name_opt = app.add_option("--tun-name", tun_name, "Interface name (default: the system chooses)");
    auto* ka_opt = app.add_option("--keepalive", keepalive, "Persistent keepalive in seconds (default: off)")
                       ->check(CLI::Range(1, 65535));
    app.add_flag("-v,--verbose", o.verbose, "Log every packet the engine refuses");
    // --help also leaves through here, with status 0, which main uses to choose stdout over
    // stderr.
    if (auto exit = parse_or_exit(app, argc, argv)) return tavik_base::unexpected(std::move(*exit));
    auto usage_error = [](const tavik_base::Error& e) {
        return tavik_base::unexpected(UsageExit{"wgpeer: " + e.message() + "\n", 2});
    };

    auto priv = read_private_key_file(key_file);
    if (!priv) return usage_error(priv.error());
    o.private_key = *priv;
    auto pub = decode_key(peer_public, "--peer-public-key");
    if (!pub) return usage_error(pub.error());
    o.peer_public = *pub;
    auto ep = tavik_base::SocketAddr::parse(endpoint);
    if (!ep) return usage_error(tavik_base::Error("--peer-endpoint: " + ep.error().to_string()));
    o.peer_endpoint = *ep;
    auto cidr = parse_interface_address(address);
    if (!cidr) return usage_error(cidr.error());
    std::tie(o.address, o.netmask) = *cidr;
    // An empty name counts as none given, so the choice is left to the system.
    if (name_opt->count() > 0 && !tun_name.empty()) o.tun_name = tun_name;
    // Without the option the setting stays empty, which means off; a stored 0 cannot occur, as the
    // range check starts at 1.
    if (ka_opt->count() > 0) o.keepalive = keepalive;
    return o;
}

}  // namespace tavik_testbed::wgpeer
