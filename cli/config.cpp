#include "cli/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <system_error>

#include "base/json_text.hpp"
#include "cli/os_error.hpp"

namespace tavik_cli {

namespace {

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The code point at the start of `s` and its length in bytes; {0, 0} when the bytes there are not a
// well-formed sequence (such bytes are never white space, so trimming simply stops at them).
std::pair<char32_t, std::size_t> first_code_point(std::string_view s) {
    if (s.empty()) return {0, 0};
    const auto b0 = static_cast<unsigned char>(s[0]);
    const std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || len > s.size()) return {0, 0};
    if (!tavik_base::json::text::valid_utf8(s.substr(0, len))) return {0, 0};
    char32_t c = len == 1 ? b0 : b0 & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) c = c << 6 | (static_cast<unsigned char>(s[i]) & 0x3F);
    return {c, len};
}

// The code point that ends `s`, found by walking back over continuation bytes.
std::pair<char32_t, std::size_t> last_code_point(std::string_view s) {
    std::size_t start = s.size();
    while (start > 0 && s.size() - start < 4) {
        --start;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
    }
    auto [c, len] = first_code_point(s.substr(start));
    if (len != s.size() - start) return {0, 0};
    return {c, len};
}

std::string_view trim_white_space(std::string_view s) {
    for (;;) {
        auto [c, len] = first_code_point(s);
        if (len == 0 || !is_white_space(c)) break;
        s.remove_prefix(len);
    }
    for (;;) {
        auto [c, len] = last_code_point(s);
        if (len == 0 || !is_white_space(c)) break;
        s.remove_suffix(len);
    }
    return s;
}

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
        tavik_base::json::text::valid_utf8(text) ? parse_config(text)
                                                 : tavik_base::fail("stream did not contain valid UTF-8");
    OPENSSL_cleanse(text.data(), text.size());
    return out;
}

tavik_base::Result<std::array<std::uint8_t, 32>> hex_decode_32(std::string_view text) {
    const std::string_view t = trim_white_space(text);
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
