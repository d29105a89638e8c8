/*
 * Writes strings and doubles as text, appending to either a std::string or a Buffer, and
 * separately quotes text for debugging. The JSON quoting works on bytes through an escape table
 * and copies unescaped runs whole. The debug quoting decodes UTF-8 into code points first, because
 * its escapes depend on the character and not on the byte. Beyond constant tables the functions
 * share no state.
 */
#include "base/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/utf8.hpp"

namespace tavik_base::json::text {

namespace {

// 0: written as is; otherwise the character after the backslash ('u' for \u00xx).
constexpr auto kEscape = [] {
    // A function cannot return a bare array, so the table is wrapped in a struct.
    struct Table {
        char c[256];
    } t{};
    // All control bytes get the long form first, and the short forms then overwrite some of them,
    // so this loop must stay ahead of those lines. Bytes from 0x80 up stay 0 and pass through
    // unchanged.
    for (int i = 0; i < 0x20; ++i) t.c[i] = 'u';
    t.c[0x08] = 'b';
    t.c[0x09] = 't';
    t.c[0x0a] = 'n';
    t.c[0x0c] = 'f';
    t.c[0x0d] = 'r';
    t.c[0x22] = '"';
    t.c[0x5c] = '\\';
    return t;
}();

constexpr char kHexLower[] = "0123456789abcdef";

void append_hex_braced(std::string& out, std::uint32_t cp) {
    // Eight characters hold any 32-bit value in hex.
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
    out += "\\u{";
    out.append(buf, r.ptr);
    out += '}';
}

// Characters the debug form shows as \u{..}: those that are not printable (controls, separators other
// than the ASCII space, format characters, private use, non-characters) and the combining marks that
// extend a grapheme. Not a full Unicode table: it covers the blocks such texts meet in practice.
bool needs_unicode_escape(std::uint32_t cp) {
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0xa0) || cp == 0xad) return true;
    if (cp < 0x300) return false;
    if (cp <= 0x36f) return true;  // combining diacritical marks
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202f) ||
        (cp >= 0x205f && cp <= 0x206f) || cp == 0x3000)
        return true;  // spaces, separators, bidi and zero-width controls
    if ((cp >= 0x1ab0 && cp <= 0x1aff) || (cp >= 0x1dc0 && cp <= 0x1dff) || (cp >= 0x20d0 && cp <= 0x20ff) ||
        (cp >= 0xfe00 && cp <= 0xfe0f) || (cp >= 0xfe20 && cp <= 0xfe2f))
        return true;  // more combining marks and variation selectors
    // The mask test catches the last two code points of every plane: 0x1ffff & 0xfffe is 0xfffe.
    if ((cp >= 0xe000 && cp <= 0xf8ff) || (cp >= 0xfdd0 && cp <= 0xfdef) || cp == 0xfeff ||
        (cp >= 0xfff9 && cp <= 0xfffb) || (cp & 0xfffe) == 0xfffe)
        return true;  // private use, non-characters, BOM, interlinear annotation
    if ((cp >= 0xe0000 && cp <= 0xe0fff) || cp >= 0xf0000) return true;  // tags, supplementary private use
    return false;
}

}  // namespace

template <typename Str>
void append_quoted(Str& out, std::string_view s) {
    out += '"';
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Plain char may be signed, and a byte above 0x7f would then index before the table.
        char e = kEscape.c[static_cast<unsigned char>(s[i])];
        if (e == 0) continue;
        // Flushes the run before the escaped byte. For a"b this writes a, then the escape, and the
        // b goes out with the final append after the loop.
        out.append(s.data() + start, i - start);
        out += '\\';
        out += e;
        if (e == 'u') {
            auto b = static_cast<unsigned char>(s[i]);
            out += "00";
            out += kHexLower[b >> 4];
            out += kHexLower[b & 15];
        }
        start = i + 1;
    }
    out.append(s.data() + start, s.size() - start);
    out += '"';
}

template <typename Str>
void append_f64(Str& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    if (v == 0) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    // Shortest round-trip digits first ("d.ddde+XX"), then the layout by the decimal exponent.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* p = buf;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    // The shortest round-trip form of a double has at most 17 significant digits.
    char digits[24];
    int length = 0;
    for (; p < r.ptr && *p != 'e'; ++p)
        if (*p != '.') digits[length++] = *p;
    int sci_exp = 0;
    // p is on the 'e'. from_chars accepts a minus sign but not a plus, so a plus is stepped over.
    std::from_chars(p + 1 + (p[1] == '+'), r.ptr, sci_exp);
    // For 1234.5 the digits are 12345 and sci_exp is 3, so kk is 4 and k is -1: the point goes
    // after the fourth digit.
    const int kk = sci_exp + 1;  // 10^(kk-1) <= |v| < 10^kk
    const int k = kk - length;   // exponent of the last digit
    // 1e15 has kk 16 and is written out in full with .0, while 1e16 has kk 17 and becomes 1e16.
    if (k >= 0 && kk <= 16) {
        out.append(digits, length);
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(digits, kk);
        out += '.';
        out.append(digits + kk, length - kk);
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits, length);
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits + 1, length - 1);
        }
        out += 'e';
        char eb[8];
        auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
        out.append(eb, er.ptr);
    }
}

// The template bodies are in this source file, so another output type needs its own instantiation
// here or it will not link.
template void append_quoted<std::string>(std::string&, std::string_view);
template void append_quoted<Buffer>(Buffer&, std::string_view);
template void append_f64<std::string>(std::string&, double);
template void append_f64<Buffer>(Buffer&, double);

bool valid_utf8(std::string_view s) { return utf8::valid(s); }

// Expects valid UTF-8, since lead and continuation bytes are decoded without being checked.
std::string debug_quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned char* start = p;
        std::uint32_t cp = *p++;
        if (cp >= 0x80) {
            int extra = cp >= 0xf0 ? 3 : cp >= 0xe0 ? 2 : 1;
            // Strips the length bits from the lead byte: for c3 a9, 0xc3 & 0x1f is 3, and adding
            // the six bits 0x29 gives 0xe9. The p < end test below keeps a cut-off sequence from
            // reading past the text.
            cp &= 0x3f >> extra;
            for (int i = 0; i < extra && p < end; ++i) cp = cp << 6 | (*p++ & 0x3f);
        }
        switch (cp) {
            case 0:
                out += "\\0";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            default:
                if (needs_unicode_escape(cp))
                    append_hex_braced(out, cp);
                else
                    out.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
        }
    }
    out += '"';
    return out;
}

}  // namespace tavik_base::json::text
