/*
 * Turns bytes into hexadecimal or base64 text and back. The encoders accept any bytes, while the
 * decoders check the text as they go and return no partial output when they refuse it. Base64
 * works on 24-bit groups, three bytes to four 6-bit symbols, in both directions. The strict checks
 * all sit in base64_decode_checked; base64_decode calls it and drops the reason.
 */
#include "base/encoding.hpp"

#include <array>

namespace tavik_base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for a character that is not a hex digit, so callers must test the sign before
// combining digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr std::array<std::int8_t, 256> make_b64_table() {
    std::array<std::int8_t, 256> t{};
    // Zero is the valid value of 'A', so unused entries need -1 to stand apart from it.
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kB64Table = make_b64_table();

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kHexDigits[b >> 4]);
        out.push_back(kHexDigits[b & 0x0f]);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hex_value(text[2 * i]);
        int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, padding included.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out.push_back(kB64[v >> 18 & 63]);
        out.push_back(kB64[v >> 12 & 63]);
        out.push_back(kB64[v >> 6 & 63]);
        out.push_back(kB64[v & 63]);
    }
    // One leftover byte fills two symbols and two leftover bytes fill three, with zero low bits;
    // '=' completes the group of four.
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t v = bytes[i] << 16;
        out.push_back(kB64[v >> 18 & 63]);
        out.push_back(kB64[v >> 12 & 63]);
        out += "==";
    } else if (rest == 2) {
        std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
        out.push_back(kB64[v >> 18 & 63]);
        out.push_back(kB64[v >> 12 & 63]);
        out.push_back(kB64[v >> 6 & 63]);
        out.push_back('=');
    }
    return out;
}

Result<std::vector<std::uint8_t>> base64_decode_checked(std::string_view text) {
    if (text.size() % 4 != 0) return fail("invalid base64 length {} (not a multiple of 4)", text.size());
    std::size_t pad = 0;
    // At most two '=' count as padding. In "====" the first two are still looked up as symbols and
    // refused.
    if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Only the last group may be short, so padding in an earlier group reaches the table
        // lookup and fails there.
        const std::size_t symbols = last ? 4 - pad : 4;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            if (k < symbols) {
                // A plain char may be negative, so it is converted before it indexes the table.
                const auto c = static_cast<unsigned char>(text[i + k]);
                int s = kB64Table[c];
                if (s < 0) return fail("invalid base64 byte {} at offset {}", c, i + k);  // a stray '=' too
                v |= static_cast<std::uint32_t>(s) << (18 - 6 * k);
            }
        }
        // For "Zg==", Z is 25 and g is 32, so v is 0x660000: one byte, 0x66, and no unused bits
        // set.
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (symbols >= 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (symbols == 4) out.push_back(static_cast<std::uint8_t>(v));
        // Canonical form: the bits of the last symbol that carry no data must be zero.
        if ((symbols == 2 && (v & 0xffff) != 0) || (symbols == 3 && (v & 0xff) != 0))
            return fail("invalid base64 last symbol at offset {} (unused bits must be zero)", i + symbols - 1);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    auto r = base64_decode_checked(text);
    if (!r) return std::nullopt;
    return std::move(r).value();
}

}  // namespace tavik_base
