#pragma once
// UTF-8 as the system's texts need it: strict validation, lossy conversion of received bytes to text, and
// trimming of Unicode white space. Strict means no overlong forms, no surrogates, nothing past U+10FFFF.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavik_base::utf8 {

bool valid(std::string_view s);

// The sequence at the start of `s` (which must not be empty): when it is whole UTF-8, its code point and
// length; otherwise ok is false and len is the maximal invalid subpart there (at least 1).
struct Sequence {
    bool ok;
    std::size_t len;
    char32_t cp;
};
Sequence first_sequence(std::string_view s);

// The bytes as text, every maximal invalid subpart (the longest start of a sequence that cannot be
// completed, or one byte) replaced by U+FFFD: what a peer's bytes become before they go into a message.
std::string lossy(std::span<const std::uint8_t> bytes);

// `s` without leading and trailing Unicode White_Space; bytes that are not UTF-8 are never white space.
std::string_view trim(std::string_view s);

}  // namespace tavik_base::utf8
