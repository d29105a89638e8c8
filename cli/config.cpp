#include "cli/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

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
tavik_base::Result<std::string> read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tavik_base::fail("{}", os_error_text(std::error_code(errno, std::system_category())));
    std::string out;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            OPENSSL_cleanse(out.data(), out.size());
            OPENSSL_cleanse(chunk, sizeof chunk);
            return tavik_base::fail("{}", os_error_text(std::error_code(err, std::system_category())));
        }
        if (n == 0) break;
        // Grown by hand so that no copy of a credential is left behind in a released buffer.
        if (out.size() + static_cast<std::size_t>(n) > out.capacity()) {
            std::string bigger;
            bigger.reserve(std::max(out.capacity() * 2, out.size() + static_cast<std::size_t>(n)));
            bigger.append(out);
            OPENSSL_cleanse(out.data(), out.size());
            out.swap(bigger);
        }
        out.append(chunk, static_cast<std::size_t>(n));
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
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
    auto text = TAVIK_TRY(read_whole_file(path));
    tavik_base::Result<ClientConfigFile> out =
        tavik_base::utf8::valid(text) ? parse_config(text)
                                                 : tavik_base::fail("stream did not contain valid UTF-8");
    OPENSSL_cleanse(text.data(), text.size());
    return out;
}

tavik_base::Result<std::array<std::uint8_t, 32>> hex_decode_32(std::string_view text) {
    const std::string_view t = tavik_base::utf8::trim(text);
    if (t.size() != 64) return tavik_base::fail("server_public_key must be 64 hex chars (32 bytes), got {}", t.size());
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = hex_digit(t[2 * i]);
        const int lo = hex_digit(t[2 * i + 1]);
        if (hi < 0 || lo < 0) return tavik_base::fail("invalid digit found in string");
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
