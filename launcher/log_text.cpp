#include "launcher/log_text.hpp"

#include <cstdint>

namespace tavik_launcher {

namespace {

// The length of the valid UTF-8 sequence of two or more bytes at the start of `text`, or 0: no overlong
// forms, no surrogates, nothing past U+10FFFF.
std::size_t sequence_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(0);
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xbf;  // the range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
    return length;
}

}  // namespace

std::string log_text(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto hex = [&](std::uint8_t value) {
        out.push_back(kDigits[value >> 4]);
        out.push_back(kDigits[value & 0xf]);
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
            ++i;
        } else if (c == '\\' || c == '\n' || c == '\r' || c == '\t') {
            out.push_back('\\');
            out.push_back(c == '\\' ? '\\' : c == '\n' ? 'n' : c == '\r' ? 'r' : 't');
            ++i;
        } else if (const std::size_t length = c < 0x80 ? 0 : sequence_length(text.substr(i)); length == 0) {
            // A control, DEL or a byte that is not UTF-8: byte by byte, so that a whole sequence right
            // after a broken one stays as it is.
            out.append("\\x");
            hex(c);
            ++i;
        } else if (c == 0xc2 && static_cast<std::uint8_t>(text[i + 1]) <= 0x9f) {  // U+0080..U+009F
            out.append("\\u{");
            hex(static_cast<std::uint8_t>(text[i + 1]));
            out.push_back('}');
            i += 2;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

}  // namespace tavik_launcher
