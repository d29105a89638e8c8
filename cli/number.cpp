/*
 * Parses decimal text into fixed-size integers and returns either the value or an error text. The
 * parsers strip at most one sign and leave the digits to magnitude(), which counts in 64 bits
 * against the limit of the target type; parse_u32 goes through parse_i64 and parse_usize through
 * parse_u64. A second sign or a blank therefore fails as an invalid digit.
 */
#include "cli/number.hpp"

#include <fmt/format.h>

#include <limits>

namespace tavik_cli::number {

namespace {

constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

// The magnitude of the digits in `digits`, or an error; `limit` is the largest magnitude allowed.
Parsed<std::uint64_t> magnitude(std::string_view digits, std::uint64_t limit, std::string_view overflow) {
    if (digits.empty()) return std::string(kInvalidDigit);  // a sign alone
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::string(kInvalidDigit);
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value cannot wrap. With limit 65535 and value 6553, a 5
        // passes (65530 / 10 = 6553) and a 6 fails (65529 / 10 = 6552). Digits are judged from the
        // left, so an overflow is reported before a bad character further on.
        if (value > (limit - d) / 10) return std::string(overflow);
        value = value * 10 + d;
    }
    return value;
}

}  // namespace

Parsed<std::uint64_t> parse_u64(std::string_view text) {
    if (text.empty()) return std::string(kEmpty);
    if (text.front() == '+') text.remove_prefix(1);
    return magnitude(text, std::numeric_limits<std::uint64_t>::max(), kTooLarge);
}

Parsed<std::uint16_t> parse_u16(std::string_view text) {
    if (text.empty()) return std::string(kEmpty);
    if (text.front() == '+') text.remove_prefix(1);
    auto m = magnitude(text, std::numeric_limits<std::uint16_t>::max(), kTooLarge);
    if (auto* e = std::get_if<std::string>(&m)) return *e;
    return static_cast<std::uint16_t>(std::get<std::uint64_t>(m));
}

Parsed<std::int64_t> parse_i64(std::string_view text) {
    if (text.empty()) return std::string(kEmpty);
    const bool negative = text.front() == '-';
    if (negative || text.front() == '+') text.remove_prefix(1);
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The negative range reaches one further than the positive one, so its magnitude may be max +
    // 1.
    auto m = magnitude(text, negative ? max + 1 : max, negative ? kTooSmall : kTooLarge);
    if (auto* e = std::get_if<std::string>(&m)) return *e;
    const std::uint64_t v = std::get<std::uint64_t>(m);
    // A magnitude of max + 1 does not fit in int64_t, so the minimum is returned directly instead
    // of by negation.
    if (negative) return v == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
    return static_cast<std::int64_t>(v);
}

Parsed<std::uint32_t> parse_u32(std::string_view text) {
    auto v = parse_i64(text);
    if (auto* e = std::get_if<std::string>(&v)) return *e;
    const std::int64_t n = std::get<std::int64_t>(v);
    // "-1" is refused here with the range in the message, while a number beyond 64 signed bits has
    // already failed with parse_i64's text.
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max())
        return fmt::format("{} is not in 0..={}", n, std::numeric_limits<std::uint32_t>::max());
    return static_cast<std::uint32_t>(n);
}

Parsed<std::size_t> parse_usize(std::string_view text) {
    static_assert(sizeof(std::size_t) <= sizeof(std::uint64_t));
    auto v = parse_u64(text);
    if (auto* e = std::get_if<std::string>(&v)) return *e;
    // Can only be true where size_t is narrower than 64 bits.
    if (std::get<std::uint64_t>(v) > std::numeric_limits<std::size_t>::max()) return std::string(kTooLarge);
    return static_cast<std::size_t>(std::get<std::uint64_t>(v));
}

}  // namespace tavik_cli::number
