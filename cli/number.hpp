#pragma once
// Whole numbers of the command line, read strictly: an optional "+" (or "-" where negative values exist)
// and decimal digits, nothing else. The error texts are the ones users of the tool already see.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tavik_cli::number {

// A number or the reason it is not one (e.g. "invalid digit found in string").
template <typename T>
using Parsed = std::variant<T, std::string>;

Parsed<std::uint64_t> parse_u64(std::string_view text);
// A port or other 16-bit number: "+" allowed, "-" refused as a digit.
Parsed<std::uint16_t> parse_u16(std::string_view text);
Parsed<std::int64_t> parse_i64(std::string_view text);
// Read as a signed number, then checked against 0..=4294967295.
Parsed<std::uint32_t> parse_u32(std::string_view text);
Parsed<std::size_t> parse_usize(std::string_view text);

}  // namespace tavik_cli::number
