/*
 * Decodes UTF-8 one sequence at a time and builds validation, lossy conversion and trimming on
 * that single decoder, so that they agree on what is malformed. Even on failure the decoder
 * reports a length of at least one, so a loop that advances by it always ends. No state is kept
 * between calls, and trimming returns a view into the caller's bytes.
 */
#include "base/utf8.hpp"

#include <cstring>

namespace tavik_base::utf8 {

namespace {

using Step = Sequence;

// One step over the bytes at p: a whole sequence (ok, its code point and length) or the maximal invalid
// subpart there (not ok, its length, at least 1).
Step step(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = *p;
    if (c < 0x80) return {true, 1, c};
    std::size_t more;
    unsigned char lo = 0x80, hi = 0xbf;
    // 0xc0 and 0xc1 could only begin overlong forms, so they end in the one-byte failure below, as
    // stray continuation bytes do.
    if (c >= 0xc2 && c <= 0xdf) {
        more = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
        more = 2;
        if (c == 0xe0) lo = 0xa0;  // no overlong forms
        if (c == 0xed) hi = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        more = 3;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;  // nothing past U+10FFFF
    } else {
        return {false, 1, 0};
    }
    if (end - p < 2 || p[1] < lo || p[1] > hi) return {false, 1, 0};
    // The mask keeps the lead byte's payload: 0x1f, 0x0f or 0x07 for one, two or three more bytes.
    // E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    char32_t cp = c & (0x3f >> more);
    cp = cp << 6 | (p[1] & 0x3f);
    for (std::size_t i = 2; i <= more; ++i) {
        // The i bytes before the fault count as one subpart: F0 90 80 41 fails at i = 3 with
        // length 3, and 41 is then read afresh.
        if (static_cast<std::size_t>(end - p) <= i || (p[i] & 0xc0) != 0x80) return {false, i, 0};
        cp = cp << 6 | (p[i] & 0x3f);
    }
    return {true, more + 1, cp};
}

// The Unicode White_Space property.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

const unsigned char* bytes_of(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Sequence first_sequence(std::string_view s) {
    return step(bytes_of(s), bytes_of(s) + s.size());
}

bool valid(std::string_view s) {
    const unsigned char* p = bytes_of(s);
    const unsigned char* end = p + s.size();
    while (p < end) {
        // Eight ASCII bytes at a time.
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if (w & 0x8080808080808080ULL) break;
            p += 8;
        }
        if (p == end) break;
        const Step st = step(p, end);
        if (!st.ok) return false;
        p += st.len;
    }
    return true;
}

std::string lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    const unsigned char* p = bytes.data();
    const unsigned char* end = p + bytes.size();
    while (p < end) {
        const Step st = step(p, end);
        if (st.ok) {
            out.append(reinterpret_cast<const char*>(p), st.len);
        } else {
            out.append("\xEF\xBF\xBD");
        }
        p += st.len;
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        const Step st = step(bytes_of(s), bytes_of(s) + s.size());
        if (!st.ok || !is_space(st.cp)) break;
        s.remove_prefix(st.len);
    }
    while (!s.empty()) {
        // The last sequence starts at most three continuation bytes before the end.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80)
            --start;
        const Step st = step(bytes_of(s) + start, bytes_of(s) + s.size());
        // The sequence must end exactly where the view ends. For 20 C2 A0 A0 the scan stops at C2,
        // whose sequence covers only two of the last three bytes, so nothing is removed.
        if (!st.ok || start + st.len != s.size() || !is_space(st.cp)) break;
        s.remove_suffix(st.len);
    }
    return s;
}

}  // namespace tavik_base::utf8
