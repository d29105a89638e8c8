/*
 * Turns a configuration file into a `ClientConfigFile`: the bytes are collected in a secret
 * buffer, checked as UTF-8 and handed to the JSON reader, and the first step that fails ends the
 * read with its own error. The server key stays text on that path. `hex_decode_32` is a separate
 * call, so a configuration that parsed may still hold a malformed key.
 */
#include "cli/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/utf8.hpp"
#include "cli/os_error.hpp"

namespace tavik_cli {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The whole file, or the system's error text.
tavik_base::Result<tavik_base::SecretBytes> read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tavik_base::fail("{}", os_error_text(std::error_code(errno, std::system_category())));
    tavik_base::SecretBytes out;
    tavik_base::SecretArray<16384> chunk;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        // A signal that interrupts the read before data arrives is no failure, so the same read is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because `close` may overwrite `errno`.
            const int err = errno;
            ::close(fd);
            return tavik_base::fail("{}", os_error_text(std::error_code(err, std::system_category())));
        }
        if (n == 0) break;
        out.append(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return out;
}

}  // namespace

std::string default_socks5_addr() { return "127.0.0.1:1080"; }

tavik_base::Result<ClientConfigFile> parse_config(std::string_view text) {
    auto parsed = tavik_base::json::from_str<ClientConfigFile>(text);
    if (!parsed) return tavik_base::unexpected(tavik_base::Error(parsed.error().to_string()));
    return std::move(parsed).value();
}

tavik_base::Result<ClientConfigFile> read_config_file(const std::filesystem::path& path) {
    const auto bytes = TAVIK_TRY(read_whole_file(path));
    // Borrows from `bytes`, which has to stay alive until parsing returns.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!tavik_base::utf8::valid(text)) return tavik_base::fail("stream did not contain valid UTF-8");
    return parse_config(text);
}

tavik_base::Result<std::array<std::uint8_t, 32>> hex_decode_32(std::string_view text) {
    const std::string_view t = tavik_base::utf8::trim(text);
    if (t.size() != 64) return tavik_base::fail("server_public_key must be 64 hex chars (32 bytes), got {}", t.size());
    std::array<std::uint8_t, 32> out{};
    // The length check keeps the highest index, 2 * 31 + 1 = 63, inside the text.
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = hex_digit(t[2 * i]);
        const int lo = hex_digit(t[2 * i + 1]);
        if (hi < 0 || lo < 0) return tavik_base::fail("invalid digit found in string");
        // For "1f", hi is 1 and lo is 15, giving 1 << 4 | 15 = 31; the shift binds tighter than
        // the or.
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::vector<tavik_client::relay_discovery::RelayInfo> to_relay_infos(const std::vector<RelayEntry>& entries) {
    std::vector<tavik_client::relay_discovery::RelayInfo> out;
    out.reserve(entries.size());
    for (const auto& e : entries)
        out.push_back({e.id, e.region, e.endpoints, e.mgmt_endpoints, e.camouflage_domain});
    return out;
}

}  // namespace tavik_cli
