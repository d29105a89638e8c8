/*
 * Turns the text of a JSON number into a value, or steps over one without computing it. On the
 * value path the integer part is gathered into a 64-bit significand, and fraction and exponent
 * digits only adjust a decimal exponent beside it. Results that need a double meet in
 * f64_from_parts, except an exponent too big for 32 bits, which is settled on the spot. The ignore
 * functions follow the same grammar but keep no digits. Both paths share the cursor p_, bounded by
 * end_, and each step expects it where the previous one left it.
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>

#include "base/json_reader.hpp"

// Number parsing of the reader. Integers that fit stay exact (u64, or i64 when negative); anything else
// becomes a double, computed as the far end's reader computes it (significand times or over a power of
// ten), so that the numbers its messages show are the same.

namespace tavik_base::json {

namespace {

// The index is the exponent, so kPow10[3] is 1e3. The table stops at 1e308, the largest power of
// ten a double can hold, and f64_from_parts takes its bound from the table's size.
constexpr double kPow10[309] = {
    1e0,   1e1,   1e2,   1e3,   1e4,   1e5,   1e6,   1e7,   1e8,   1e9,   1e10,  1e11,  1e12,  1e13,  1e14,
    1e15,  1e16,  1e17,  1e18,  1e19,  1e20,  1e21,  1e22,  1e23,  1e24,  1e25,  1e26,  1e27,  1e28,  1e29,
    1e30,  1e31,  1e32,  1e33,  1e34,  1e35,  1e36,  1e37,  1e38,  1e39,  1e40,  1e41,  1e42,  1e43,  1e44,
    1e45,  1e46,  1e47,  1e48,  1e49,  1e50,  1e51,  1e52,  1e53,  1e54,  1e55,  1e56,  1e57,  1e58,  1e59,
    1e60,  1e61,  1e62,  1e63,  1e64,  1e65,  1e66,  1e67,  1e68,  1e69,  1e70,  1e71,  1e72,  1e73,  1e74,
    1e75,  1e76,  1e77,  1e78,  1e79,  1e80,  1e81,  1e82,  1e83,  1e84,  1e85,  1e86,  1e87,  1e88,  1e89,
    1e90,  1e91,  1e92,  1e93,  1e94,  1e95,  1e96,  1e97,  1e98,  1e99,  1e100, 1e101, 1e102, 1e103, 1e104,
    1e105, 1e106, 1e107, 1e108, 1e109, 1e110, 1e111, 1e112, 1e113, 1e114, 1e115, 1e116, 1e117, 1e118, 1e119,
    1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127, 1e128, 1e129, 1e130, 1e131, 1e132, 1e133, 1e134,
    1e135, 1e136, 1e137, 1e138, 1e139, 1e140, 1e141, 1e142, 1e143, 1e144, 1e145, 1e146, 1e147, 1e148, 1e149,
    1e150, 1e151, 1e152, 1e153, 1e154, 1e155, 1e156, 1e157, 1e158, 1e159, 1e160, 1e161, 1e162, 1e163, 1e164,
    1e165, 1e166, 1e167, 1e168, 1e169, 1e170, 1e171, 1e172, 1e173, 1e174, 1e175, 1e176, 1e177, 1e178, 1e179,
    1e180, 1e181, 1e182, 1e183, 1e184, 1e185, 1e186, 1e187, 1e188, 1e189, 1e190, 1e191, 1e192, 1e193, 1e194,
    1e195, 1e196, 1e197, 1e198, 1e199, 1e200, 1e201, 1e202, 1e203, 1e204, 1e205, 1e206, 1e207, 1e208, 1e209,
    1e210, 1e211, 1e212, 1e213, 1e214, 1e215, 1e216, 1e217, 1e218, 1e219, 1e220, 1e221, 1e222, 1e223, 1e224,
    1e225, 1e226, 1e227, 1e228, 1e229, 1e230, 1e231, 1e232, 1e233, 1e234, 1e235, 1e236, 1e237, 1e238, 1e239,
    1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246, 1e247, 1e248, 1e249, 1e250, 1e251, 1e252, 1e253, 1e254,
    1e255, 1e256, 1e257, 1e258, 1e259, 1e260, 1e261, 1e262, 1e263, 1e264, 1e265, 1e266, 1e267, 1e268, 1e269,
    1e270, 1e271, 1e272, 1e273, 1e274, 1e275, 1e276, 1e277, 1e278, 1e279, 1e280, 1e281, 1e282, 1e283, 1e284,
    1e285, 1e286, 1e287, 1e288, 1e289, 1e290, 1e291, 1e292, 1e293, 1e294, 1e295, 1e296, 1e297, 1e298, 1e299,
    1e300, 1e301, 1e302, 1e303, 1e304, 1e305, 1e306, 1e307, 1e308};

constexpr bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// Would a * 10 + b exceed max?
template <typename T>
constexpr bool overflows(T a, T b, T max) {
    // The test never forms a * 10 + b, which could itself overflow. For UINT64_MAX, max / 10 is
    // 1844674407370955161 and max % 10 is 5: with a at that quotient, a digit of 5 still fits and
    // 6 does not.
    return a >= max / 10 && (a > max / 10 || b > max % 10);
}

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
    // The sum is made in 64 bits because overflow of a signed 32-bit sum is undefined. Clamping
    // keeps an extreme exponent extreme instead of letting it wrap to the other sign.
    std::int64_t r = std::int64_t{a} + b;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(r, INT32_MIN, INT32_MAX));
}

}  // namespace

// The caller must already have consumed any minus sign and passed it as positive = false; a '-'
// met here is an InvalidNumber. Use out only when the result is true, since a failure can leave
// kind set without a value.
bool Reader::parse_integer(bool positive, Number& out) {
    if (p_ == end_) return error(SyntaxError::EofWhileParsingValue);
    std::uint8_t next = *p_++;
    // A lone zero goes straight to the tail, so 0, 0.5 and 0e3 are accepted while 01 is refused.
    if (next == '0') {
        if (is_digit(peek())) return peek_error(SyntaxError::InvalidNumber);  // one leading zero only
        return parse_number_tail(positive, 0, out);
    }
    if (next < '1' || next > '9') return error(SyntaxError::InvalidNumber);
    std::uint64_t significand = next - '0';
    for (;;) {
        int c = peek();
        if (!is_digit(c)) return parse_number_tail(positive, significand, out);
        auto digit = static_cast<std::uint64_t>(c - '0');
        // The digit that does not fit stays unread, because parse_long_integer has to count it.
        // For 18446744073709551616 the significand stays 1844674407370955161 and the last 6
        // becomes an exponent of 1.
        if (overflows<std::uint64_t>(significand, digit, UINT64_MAX)) {
            out.kind = Number::Kind::F64;
            return parse_long_integer(positive, significand, out.f);
        }
        ++p_;
        significand = significand * 10 + digit;
    }
}

// Decides the kind by the character after the integer part, which is looked at but not consumed.
// The significand is passed on with exponent 0 because every integer digit is in it.
bool Reader::parse_number_tail(bool positive, std::uint64_t significand, Number& out) {
    int c = peek();
    if (c == '.') {
        out.kind = Number::Kind::F64;
        return parse_decimal(positive, significand, 0, out.f);
    }
    if (c == 'e' || c == 'E') {
        out.kind = Number::Kind::F64;
        return parse_exponent(positive, significand, 0, out.f);
    }
    if (positive) {
        out.kind = Number::Kind::U64;
        out.u = significand;
        return true;
    }
    // The unsigned subtraction wraps, and the cast reads the result as two's complement. 5 gives
    // -5 and 9223372036854775808 gives i64's minimum, but 9223372036854775809 gives
    // 9223372036854775807, whose sign shows that it did not fit. Zero stays 0 and takes the double
    // branch, which keeps -0.0.
    auto neg = static_cast<std::int64_t>(0 - significand);
    if (neg >= 0) {  // below i64's range, or -0
        out.kind = Number::Kind::F64;
        out.f = -static_cast<double>(significand);
    } else {
        out.kind = Number::Kind::I64;
        out.i = neg;
    }
    return true;
}

bool Reader::parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent, double& out) {
    ++p_;  // '.'
    for (int c = peek(); is_digit(c); c = peek()) {
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (overflows<std::uint64_t>(significand, digit, UINT64_MAX)) {
            // Further digits cannot change the significand; they are read and dropped.
            while (is_digit(peek())) ++p_;
            int e = peek();
            if (e == 'e' || e == 'E') return parse_exponent(positive, significand, exponent, out);
            return f64_from_parts(positive, significand, exponent, out);
        }
        ++p_;
        significand = significand * 10 + digit;
        exponent = saturating_add(exponent, -1);
    }
    // "No digit after the point" is judged by the running exponent, as the far end's reader does (an
    // integer beyond 64 bits arrives here with a positive exponent).
    if (exponent == 0) {
        // After a short integer part, "1." at the end of input reports the end, while "1.x"
        // reports a bad number.
        return peek_error(p_ < end_ ? SyntaxError::InvalidNumber : SyntaxError::EofWhileParsingValue);
    }
    int e = peek();
    if (e == 'e' || e == 'E') return parse_exponent(positive, significand, exponent, out);
    return f64_from_parts(positive, significand, exponent, out);
}

// Entered with the cursor on the 'e'. starting_exp carries the shift from digits already read, so
// 1.5e3 arrives as 15 with -1 and leaves as 15 with 2.
bool Reader::parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exp,
                            double& out) {
    ++p_;  // 'e' or 'E'
    bool positive_exp = true;
    if (peek() == '+') {
        ++p_;
    } else if (peek() == '-') {
        ++p_;
        positive_exp = false;
    }
    if (p_ == end_) return error(SyntaxError::EofWhileParsingValue);
    std::uint8_t next = *p_++;
    if (!is_digit(next)) return error(SyntaxError::InvalidNumber);
    std::int32_t exp = next - '0';
    for (int c = peek(); is_digit(c); c = peek()) {
        ++p_;
        std::int32_t digit = c - '0';
        // An exponent past 2147483647 needs no arithmetic. A non-zero significand with a positive
        // exponent is out of range; a zero significand or a negative exponent gives a zero that
        // keeps its sign, after the remaining digits are consumed.
        if (overflows<std::int32_t>(exp, digit, INT32_MAX)) {
            if (significand != 0 && positive_exp) return error(SyntaxError::NumberOutOfRange);
            while (is_digit(peek())) ++p_;
            out = positive ? 0.0 : -0.0;
            return true;
        }
        exp = exp * 10 + digit;
    }
    // Negating exp cannot overflow, as it lies between 0 and INT32_MAX, but adding a negative
    // starting_exp to it could, hence the saturating sum.
    std::int32_t final_exp = saturating_add(starting_exp, positive_exp ? exp : -exp);
    return f64_from_parts(positive, significand, final_exp, out);
}

// Digits that no longer fit are counted, not stored: each one raises the exponent by one.
bool Reader::parse_long_integer(bool positive, std::uint64_t significand, double& out) {
    std::int32_t exponent = 0;
    for (;;) {
        int c = peek();
        if (is_digit(c)) {
            ++p_;
            exponent = saturating_add(exponent, 1);
        } else if (c == '.') {
            return parse_decimal(positive, significand, exponent, out);
        } else if (c == 'e' || c == 'E') {
            return parse_exponent(positive, significand, exponent, out);
        } else {
            return f64_from_parts(positive, significand, exponent, out);
        }
    }
}

bool Reader::f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent, double& out) {
    double f = static_cast<double>(significand);
    for (;;) {
        // Negating INT32_MIN as a signed value would overflow; in unsigned arithmetic it gives
        // 2147483648.
        std::uint32_t magnitude =
            exponent < 0 ? 0u - static_cast<std::uint32_t>(exponent) : static_cast<std::uint32_t>(exponent);
        if (magnitude < std::size(kPow10)) {
            if (exponent >= 0) {
                f *= kPow10[magnitude];
                // An exponent within the table can still overflow: 2e308 becomes infinity here and
                // is refused.
                if (std::isinf(f)) return error(SyntaxError::NumberOutOfRange);
            } else {
                f /= kPow10[magnitude];
            }
            break;
        }
        // Zero stays zero under any exponent, so 0e400 is accepted. This also ends the loop once
        // repeated division has reached zero; an exponent near INT32_MIN would otherwise take
        // millions of rounds.
        if (f == 0.0) break;
        if (exponent >= 0) return error(SyntaxError::NumberOutOfRange);
        // Very small numbers are scaled in steps: for 123456e-320 the first division leaves
        // exponent -12, which the table then handles. The exponent was below -308, so it is still
        // negative after the addition.
        f /= 1e308;
        exponent += 308;
    }
    out = positive ? f : -f;
    return true;
}

// No value is formed, so there is no range check: 1e999 passes here although f64_from_parts would
// refuse it.
bool Reader::ignore_integer() {
    // At the end of input c is 0, which is neither a digit nor a sign and so falls into the error
    // branch.
    int c = p_ < end_ ? *p_++ : 0;
    if (c == '0') {
        if (is_digit(peek())) return peek_error(SyntaxError::InvalidNumber);
    } else if (c >= '1' && c <= '9') {
        while (is_digit(peek())) ++p_;
    } else {
        return error(SyntaxError::InvalidNumber);
    }
    int n = peek();
    if (n == '.') return ignore_decimal();
    if (n == 'e' || n == 'E') return ignore_exponent();
    return true;
}

bool Reader::ignore_decimal() {
    ++p_;
    // The digits are not kept, so a flag records that at least one followed the point.
    bool digit = false;
    while (is_digit(peek())) {
        ++p_;
        digit = true;
    }
    if (!digit) return peek_error(SyntaxError::InvalidNumber);
    int n = peek();
    if (n == 'e' || n == 'E') return ignore_exponent();
    return true;
}

bool Reader::ignore_exponent() {
    ++p_;
    // At most one sign is skipped; a second one fails the digit test below.
    if (peek() == '+' || peek() == '-') ++p_;
    int c = p_ < end_ ? *p_++ : 0;
    if (!is_digit(c)) return error(SyntaxError::InvalidNumber);
    while (is_digit(peek())) ++p_;
    return true;
}

}  // namespace tavik_base::json
