#pragma once
// Text encodings of bytes: lower-case hexadecimal and strict standard base64.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavik_base {

std::string hex_encode(std::span<const std::uint8_t> bytes);

// Hexadecimal digits of either case, two per byte; none on odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Standard alphabet with "=" padding. Refuses: a length that is not a multiple of 4, characters outside the
// alphabet (whitespace included), padding anywhere but the end, and non-zero unused bits in the last symbol.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// The same decoder, saying why a text is refused: "invalid base64 length {n} (not a multiple of 4)",
// "invalid base64 byte {b} at offset {i}" (padding out of place included), or "invalid base64 last symbol
// at offset {i} (unused bits must be zero)".
Result<std::vector<std::uint8_t>> base64_decode_checked(std::string_view text);

}  // namespace tavik_base
