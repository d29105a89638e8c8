#pragma once
// UTF-8 as the system's texts need it: strict validation, lossy conversion of received bytes to text, and
// trimming of Unicode white space. Strict means no overlong forms, no surrogates, nothing past U+10FFFF.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavik_base::utf8 {

bool valid(std::string_view s);

// The bytes as text, every maximal invalid subpart (the longest start of a sequence that cannot be
// completed, or one byte) replaced by U+FFFD: what a peer's bytes become before they go into a message.
std::string lossy(std::span<const std::uint8_t> bytes);

// `s` without leading and trailing Unicode White_Space; bytes that are not UTF-8 are never white space.
std::string_view trim(std::string_view s);

}  // namespace tavik_base::utf8
