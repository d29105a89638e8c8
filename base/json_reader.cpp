#include "base/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "base/json_text.hpp"

namespace tavik_base::json {

namespace {

constexpr double kPow10[309] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9,
    1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19,
    1e20, 1e21, 1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29,
    1e30, 1e31, 1e32, 1e33, 1e34, 1e35, 1e36, 1e37, 1e38, 1e39,
    1e40, 1e41, 1e42, 1e43, 1e44, 1e45, 1e46, 1e47, 1e48, 1e49,
    1e50, 1e51, 1e52, 1e53, 1e54, 1e55, 1e56, 1e57, 1e58, 1e59,
    1e60, 1e61, 1e62, 1e63, 1e64, 1e65, 1e66, 1e67, 1e68, 1e69,
    1e70, 1e71, 1e72, 1e73, 1e74, 1e75, 1e76, 1e77, 1e78, 1e79,
    1e80, 1e81, 1e82, 1e83, 1e84, 1e85, 1e86, 1e87, 1e88, 1e89,
    1e90, 1e91, 1e92, 1e93, 1e94, 1e95, 1e96, 1e97, 1e98, 1e99,
    1e100, 1e101, 1e102, 1e103, 1e104, 1e105, 1e106, 1e107, 1e108, 1e109,
    1e110, 1e111, 1e112, 1e113, 1e114, 1e115, 1e116, 1e117, 1e118, 1e119,
    1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127, 1e128, 1e129,
    1e130, 1e131, 1e132, 1e133, 1e134, 1e135, 1e136, 1e137, 1e138, 1e139,
    1e140, 1e141, 1e142, 1e143, 1e144, 1e145, 1e146, 1e147, 1e148, 1e149,
    1e150, 1e151, 1e152, 1e153, 1e154, 1e155, 1e156, 1e157, 1e158, 1e159,
    1e160, 1e161, 1e162, 1e163, 1e164, 1e165, 1e166, 1e167, 1e168, 1e169,
    1e170, 1e171, 1e172, 1e173, 1e174, 1e175, 1e176, 1e177, 1e178, 1e179,
    1e180, 1e181, 1e182, 1e183, 1e184, 1e185, 1e186, 1e187, 1e188, 1e189,
    1e190, 1e191, 1e192, 1e193, 1e194, 1e195, 1e196, 1e197, 1e198, 1e199,
    1e200, 1e201, 1e202, 1e203, 1e204, 1e205, 1e206, 1e207, 1e208, 1e209,
    1e210, 1e211, 1e212, 1e213, 1e214, 1e215, 1e216, 1e217, 1e218, 1e219,
    1e220, 1e221, 1e222, 1e223, 1e224, 1e225, 1e226, 1e227, 1e228, 1e229,
    1e230, 1e231, 1e232, 1e233, 1e234, 1e235, 1e236, 1e237, 1e238, 1e239,
    1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246, 1e247, 1e248, 1e249,
    1e250, 1e251, 1e252, 1e253, 1e254, 1e255, 1e256, 1e257, 1e258, 1e259,
    1e260, 1e261, 1e262, 1e263, 1e264, 1e265, 1e266, 1e267, 1e268, 1e269,
    1e270, 1e271, 1e272, 1e273, 1e274, 1e275, 1e276, 1e277, 1e278, 1e279,
    1e280, 1e281, 1e282, 1e283, 1e284, 1e285, 1e286, 1e287, 1e288, 1e289,
    1e290, 1e291, 1e292, 1e293, 1e294, 1e295, 1e296, 1e297, 1e298, 1e299,
    1e300, 1e301, 1e302, 1e303, 1e304, 1e305, 1e306, 1e307, 1e308
};

constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Would a * 10 + b exceed max?
template <typename T>
constexpr bool overflows(T a, T b, T max) {
    return a >= max / 10 && (a > max / 10 || b > max % 10);
}

int hex_value(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void push_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
    std::int64_t r = std::int64_t{a} + b;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(r, INT32_MIN, INT32_MAX));
}

}  // namespace

std::string JsonError::to_string() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string_view syntax_error_text(SyntaxError e) {
    switch (e) {
        case SyntaxError::EofWhileParsingList: return "EOF while parsing a list";
        case SyntaxError::EofWhileParsingObject: return "EOF while parsing an object";
        case SyntaxError::EofWhileParsingString: return "EOF while parsing a string";
        case SyntaxError::EofWhileParsingValue: return "EOF while parsing a value";
        case SyntaxError::ExpectedColon: return "expected `:`";
        case SyntaxError::ExpectedListCommaOrEnd: return "expected `,` or `]`";
        case SyntaxError::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
        case SyntaxError::ExpectedSomeIdent: return "expected ident";
        case SyntaxError::ExpectedSomeValue: return "expected value";
        case SyntaxError::InvalidEscape: return "invalid escape";
        case SyntaxError::InvalidNumber: return "invalid number";
        case SyntaxError::NumberOutOfRange: return "number out of range";
        case SyntaxError::InvalidUnicodeCodePoint: return "invalid unicode code point";
        case SyntaxError::ControlCharacterWhileParsingString:
            return "control character (\\u0000-\\u001F) found while parsing a string";
        case SyntaxError::KeyMustBeAString: return "key must be a string";
        case SyntaxError::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
        case SyntaxError::TrailingComma: return "trailing comma";
        case SyntaxError::TrailingCharacters: return "trailing characters";
        case SyntaxError::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
        case SyntaxError::RecursionLimitExceeded: return "recursion limit exceeded";
    }
    return "invalid JSON";
}

std::string unexpected_text(const Number& n) {
    switch (n.kind) {
        case Number::Kind::U64: return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::I64: return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::F64: break;
    }
    std::string out = "floating point `";
    text::append_f64(out, n.f);
    out += '`';
    return out;
}

std::string unexpected_string_text(std::string_view s) { return "string " + text::debug_quoted(s); }

// ---------------------------------------------------------------------------------------------- errors

bool Reader::set_error(std::string message, std::size_t at) {
    if (failed_) return false;  // the first error is the one reported
    failed_ = true;
    positioned_ = true;
    error_index_ = at;
    error_message_ = std::move(message);
    return false;
}

bool Reader::error_at_index(SyntaxError e, std::size_t at) { return set_error(std::string(syntax_error_text(e)), at); }
bool Reader::error(SyntaxError e) { return error_at_index(e, index()); }
bool Reader::peek_error(SyntaxError e) {
    return error_at_index(e, std::min(static_cast<std::size_t>(end_ - begin_), index() + 1));
}
bool Reader::fail(std::string message) { return set_error(std::move(message), index()); }

bool Reader::fail_invalid_type(std::string_view unexpected, std::string_view expecting) {
    std::string m = "invalid type: ";
    m.append(unexpected).append(", expected ").append(expecting);
    return fail(std::move(m));
}

bool Reader::fail_invalid_value(std::string_view unexpected, std::string_view expecting) {
    std::string m = "invalid value: ";
    m.append(unexpected).append(", expected ").append(expecting);
    return fail(std::move(m));
}

bool Reader::fail_pending(std::string message) {
    if (failed_) return false;
    failed_ = true;
    positioned_ = false;
    error_message_ = std::move(message);
    return false;
}

void Reader::close_after_error(Open form) {
    if (!failed_ || positioned_) return;
    // The container is closed as on success (its own errors are dropped); the pending error then takes
    // the position reached.
    if (form == Open::Array)
        (void)end_array();
    else
        (void)end_object();
    positioned_ = true;
    error_index_ = index();
}

JsonError Reader::error() const {
    std::size_t at = positioned_ ? error_index_ : index();
    const auto* line_start = begin_;
    std::size_t line = 1;
    for (const auto* q = begin_; q < begin_ + at; ++q) {
        if (*q == '\n') {
            ++line;
            line_start = q + 1;
        }
    }
    return {error_message_, line, static_cast<std::size_t>(begin_ + at - line_start)};
}

bool Reader::enter() {
    if (--remaining_depth_ == 0) return peek_error(SyntaxError::RecursionLimitExceeded);
    return true;
}

bool Reader::peek_invalid_type(std::string_view expecting) {
    std::string unexpected;
    Number n;
    std::string_view s;
    switch (peek()) {
        case 'n':
            ++p_;
            if (!parse_ident("ull")) return false;
            unexpected = "null";
            break;
        case 't':
            ++p_;
            if (!parse_ident("rue")) return false;
            unexpected = "boolean `true`";
            break;
        case 'f':
            ++p_;
            if (!parse_ident("alse")) return false;
            unexpected = "boolean `false`";
            break;
        case '-':
            ++p_;
            if (!parse_integer(false, n)) return false;
            unexpected = unexpected_text(n);
            break;
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
            if (!parse_integer(true, n)) return false;
            unexpected = unexpected_text(n);
            break;
        case '"':
            ++p_;
            if (!parse_str(s)) return false;
            unexpected = unexpected_string_text(s);
            break;
        case '[': unexpected = "sequence"; break;
        case '{': unexpected = "map"; break;
        default: return peek_error(SyntaxError::ExpectedSomeValue);
    }
    return fail_invalid_type(unexpected, expecting);
}

// ---------------------------------------------------------------------------------------------- scalars

int Reader::skip_ws() {
    while (p_ < end_) {
        auto c = *p_;
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
        ++p_;
    }
    return kEof;
}

bool Reader::parse_ident(const char* rest) {
    for (; *rest; ++rest) {
        if (p_ == end_) return error(SyntaxError::EofWhileParsingValue);
        if (*p_++ != static_cast<std::uint8_t>(*rest)) return error(SyntaxError::ExpectedSomeIdent);
    }
    return true;
}

bool Reader::read_bool(bool& out) {
    int c = skip_ws();
    if (c == kEof) return peek_error(SyntaxError::EofWhileParsingValue);
    if (c == 't' || c == 'f') {
        ++p_;
        if (!parse_ident(c == 't' ? "rue" : "alse")) return false;
        out = c == 't';
        return true;
    }
    return peek_invalid_type("a boolean");
}

bool Reader::read_null(std::string_view expecting) {
    int c = skip_ws();
    if (c == kEof) return peek_error(SyntaxError::EofWhileParsingValue);
    if (c == 'n') {
        ++p_;
        return parse_ident("ull");
    }
    return peek_invalid_type(expecting);
}

bool Reader::take_null(bool& was_null) {
    was_null = skip_ws() == 'n';
    if (!was_null) return true;
    ++p_;
    return parse_ident("ull");
}

bool Reader::read_number(Number& out, std::string_view expecting) {
    int c = skip_ws();
    if (c == kEof) return peek_error(SyntaxError::EofWhileParsingValue);
    if (c == '-') {
        ++p_;
        return parse_integer(false, out);
    }
    if (is_digit(c)) return parse_integer(true, out);
    return peek_invalid_type(expecting);
}

bool Reader::read_str(std::string_view& out, std::string_view expecting) {
    int c = skip_ws();
    if (c == kEof) return peek_error(SyntaxError::EofWhileParsingValue);
    if (c != '"') return peek_invalid_type(expecting);
    ++p_;
    return parse_str(out);
}

bool Reader::read_string(std::string& out, std::string_view expecting) {
    std::string_view s;
    if (!read_str(s, expecting)) return false;
    out.assign(s);
    return true;
}

// ---------------------------------------------------------------------------------------------- numbers
// Integers that fit stay exact (u64, or i64 when negative); anything else becomes a double, computed as
// the far end's reader computes it (significand times or over a power of ten), so that the numbers its
// messages show are the same.

bool Reader::parse_integer(bool positive, Number& out) {
    if (p_ == end_) return error(SyntaxError::EofWhileParsingValue);
    std::uint8_t next = *p_++;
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
        if (overflows<std::uint64_t>(significand, digit, UINT64_MAX)) {
            out.kind = Number::Kind::F64;
            return parse_long_integer(positive, significand, out.f);
        }
        ++p_;
        significand = significand * 10 + digit;
    }
}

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
        return peek_error(p_ < end_ ? SyntaxError::InvalidNumber : SyntaxError::EofWhileParsingValue);
    }
    int e = peek();
    if (e == 'e' || e == 'E') return parse_exponent(positive, significand, exponent, out);
    return f64_from_parts(positive, significand, exponent, out);
}

bool Reader::parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exp, double& out) {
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
        if (overflows<std::int32_t>(exp, digit, INT32_MAX)) {
            if (significand != 0 && positive_exp) return error(SyntaxError::NumberOutOfRange);
            while (is_digit(peek())) ++p_;
            out = positive ? 0.0 : -0.0;
            return true;
        }
        exp = exp * 10 + digit;
    }
    std::int32_t final_exp = saturating_add(starting_exp, positive_exp ? exp : -exp);
    return f64_from_parts(positive, significand, final_exp, out);
}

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
        std::uint32_t magnitude = exponent < 0 ? 0u - static_cast<std::uint32_t>(exponent) : static_cast<std::uint32_t>(exponent);
        if (magnitude < std::size(kPow10)) {
            if (exponent >= 0) {
                f *= kPow10[magnitude];
                if (std::isinf(f)) return error(SyntaxError::NumberOutOfRange);
            } else {
                f /= kPow10[magnitude];
            }
            break;
        }
        if (f == 0.0) break;
        if (exponent >= 0) return error(SyntaxError::NumberOutOfRange);
        f /= 1e308;
        exponent += 308;
    }
    out = positive ? f : -f;
    return true;
}

bool Reader::ignore_integer() {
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
    if (peek() == '+' || peek() == '-') ++p_;
    int c = p_ < end_ ? *p_++ : 0;
    if (!is_digit(c)) return error(SyntaxError::InvalidNumber);
    while (is_digit(peek())) ++p_;
    return true;
}

// ---------------------------------------------------------------------------------------------- strings

namespace {

// The next quote, backslash or control character at or after p.
const std::uint8_t* find_special(const std::uint8_t* p, const std::uint8_t* end) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        // A byte is special when it is '"' or '\\' or below 0x20; test each byte for zero after xor.
        std::uint64_t quote = w ^ (kOnes * '"');
        std::uint64_t slash = w ^ (kOnes * '\\');
        std::uint64_t t = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w);
        if (t & kHighs) break;
        p += 8;
    }
    while (p < end && *p != '"' && *p != '\\' && *p >= 0x20) ++p;
    return p;
}

}  // namespace

bool Reader::parse_str(std::string_view& out) {
    scratch_.clear();
    const std::uint8_t* start = p_;
    for (;;) {
        p_ = find_special(p_, end_);
        if (p_ == end_) return error(SyntaxError::EofWhileParsingString);
        std::uint8_t c = *p_;
        if (c == '"') {
            if (scratch_.empty()) {
                out = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
            } else {
                scratch_.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
                out = scratch_;
            }
            ++p_;
            if (!text::valid_utf8(out)) return error(SyntaxError::InvalidUnicodeCodePoint);
            return true;
        }
        if (c == '\\') {
            scratch_.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
            ++p_;
            if (!parse_escape()) return false;
            start = p_;
            continue;
        }
        ++p_;
        return error(SyntaxError::ControlCharacterWhileParsingString);
    }
}

bool Reader::decode_hex_escape(std::uint16_t& out) {
    if (end_ - p_ < 4) {
        p_ = end_;
        return error(SyntaxError::EofWhileParsingString);
    }
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        int h = hex_value(*p_++);
        if (h < 0) return error(SyntaxError::InvalidEscape);
        v = v << 4 | h;
    }
    out = static_cast<std::uint16_t>(v);
    return true;
}

bool Reader::parse_escape() {
    if (p_ == end_) return error(SyntaxError::EofWhileParsingString);
    switch (*p_++) {
        case '"': scratch_ += '"'; return true;
        case '\\': scratch_ += '\\'; return true;
        case '/': scratch_ += '/'; return true;
        case 'b': scratch_ += '\b'; return true;
        case 'f': scratch_ += '\f'; return true;
        case 'n': scratch_ += '\n'; return true;
        case 'r': scratch_ += '\r'; return true;
        case 't': scratch_ += '\t'; return true;
        case 'u': break;
        default: return error(SyntaxError::InvalidEscape);
    }
    std::uint16_t n;
    if (!decode_hex_escape(n)) return false;
    if (n >= 0xdc00 && n <= 0xdfff) return error(SyntaxError::LoneLeadingSurrogateInHexEscape);
    if (n < 0xd800 || n > 0xdbff) {
        push_utf8(scratch_, n);
        return true;
    }
    // A leading surrogate must be followed by the escape of a trailing one.
    for (char want : {'\\', 'u'}) {
        if (p_ == end_) return error(SyntaxError::EofWhileParsingString);
        if (*p_++ != want) return error(SyntaxError::UnexpectedEndOfHexEscape);
    }
    std::uint16_t n2;
    if (!decode_hex_escape(n2)) return false;
    if (n2 < 0xdc00 || n2 > 0xdfff) return error(SyntaxError::LoneLeadingSurrogateInHexEscape);
    push_utf8(scratch_, ((std::uint32_t{n} - 0xd800) << 10 | (std::uint32_t{n2} - 0xdc00)) + 0x10000);
    return true;
}

bool Reader::ignore_str() {
    for (;;) {
        p_ = find_special(p_, end_);
        if (p_ == end_) return error(SyntaxError::EofWhileParsingString);
        if (*p_ == '"') {
            ++p_;
            return true;
        }
        if (*p_ != '\\') return error(SyntaxError::ControlCharacterWhileParsingString);
        ++p_;
        if (!ignore_escape()) return false;
    }
}

bool Reader::ignore_escape() {
    if (p_ == end_) return error(SyntaxError::EofWhileParsingString);
    switch (*p_++) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
        case 'u': {
            std::uint16_t ignored;
            return decode_hex_escape(ignored);
        }
        default: return error(SyntaxError::InvalidEscape);
    }
}

// ---------------------------------------------------------------------------------------------- containers

bool Reader::begin_array(std::string_view expecting) {
    int c = skip_ws();
    if (c == kEof) return peek_error(SyntaxError::EofWhileParsingValue);
    if (c != '[') return peek_invalid_type(expecting);
    if (!enter()) return false;
    ++p_;
    return true;
}

bool Reader::next_element(bool& first, bool& has) {
    int c = skip_ws();
    if (c == kEof) return peek_error(SyntaxError::EofWhileParsingList);
    if (c == ']') {
        has = false;
        return true;
    }
    if (first) {
        first = false;
    } else if (c == ',') {
        ++p_;
        int n = skip_ws();
        if (n == ']') return peek_error(SyntaxError::TrailingComma);
        if (n == kEof) return peek_error(SyntaxError::EofWhileParsingValue);
    } else {
        return peek_error(SyntaxError::ExpectedListCommaOrEnd);
    }
    has = true;
    return true;
}

bool Reader::end_array() {
    int c = skip_ws();
    if (c == ']') {
        ++p_;
        leave();
        return true;
    }
    if (c == ',') {
        ++p_;
        return peek_error(skip_ws() == ']' ? SyntaxError::TrailingComma : SyntaxError::TrailingCharacters);
    }
    return peek_error(c == kEof ? SyntaxError::EofWhileParsingList : SyntaxError::TrailingCharacters);
}

bool Reader::begin_record(Open& form, std::string_view expecting) {
    int c = skip_ws();
    if (c == kEof) return peek_error(SyntaxError::EofWhileParsingValue);
    if (c != '[' && c != '{') return peek_invalid_type(expecting);
    if (!enter()) return false;
    ++p_;
    form = c == '[' ? Open::Array : Open::Object;
    return true;
}

bool Reader::next_key(bool& first, bool& has, std::string_view& key) {
    int c = skip_ws();
    if (c == '}') {
        has = false;
        return true;
    }
    if (c == ',' && !first) {
        ++p_;
        c = skip_ws();
    } else if (c == kEof) {
        return peek_error(SyntaxError::EofWhileParsingObject);
    } else if (first) {
        first = false;
    } else {
        return peek_error(SyntaxError::ExpectedObjectCommaOrEnd);
    }
    if (c == '"') {
        ++p_;
        has = true;
        return parse_str(key);
    }
    if (c == '}') return peek_error(SyntaxError::TrailingComma);
    if (c == kEof) return peek_error(SyntaxError::EofWhileParsingValue);
    return peek_error(SyntaxError::KeyMustBeAString);
}

bool Reader::object_colon() {
    int c = skip_ws();
    if (c == ':') {
        ++p_;
        return true;
    }
    return peek_error(c == kEof ? SyntaxError::EofWhileParsingObject : SyntaxError::ExpectedColon);
}

bool Reader::end_object() {
    int c = skip_ws();
    if (c == '}') {
        ++p_;
        leave();
        return true;
    }
    if (c == ',') return peek_error(SyntaxError::TrailingComma);
    return peek_error(c == kEof ? SyntaxError::EofWhileParsingObject : SyntaxError::TrailingCharacters);
}

bool Reader::begin_enum(EnumForm& form) {
    int c = skip_ws();
    if (c == '{') {
        if (!enter()) return false;
        ++p_;
        form = EnumForm::Object;
        return true;
    }
    if (c == '"') {
        form = EnumForm::String;
        return true;
    }
    return peek_error(c == kEof ? SyntaxError::EofWhileParsingValue : SyntaxError::ExpectedSomeValue);
}

bool Reader::end_enum_object() {
    leave();
    int c = skip_ws();
    if (c == '}') {
        ++p_;
        return true;
    }
    return error(c == kEof ? SyntaxError::EofWhileParsingObject : SyntaxError::ExpectedSomeValue);
}

bool Reader::finish() {
    if (skip_ws() != kEof) return peek_error(SyntaxError::TrailingCharacters);
    return true;
}

// ---------------------------------------------------------------------------------------------- skipping

void Reader::skip_push(bool object) {
    std::size_t word = skip_depth_ / 64, bit = skip_depth_ % 64;
    std::uint64_t* words = skip_inline_;
    if (word >= std::size(skip_inline_)) {
        word -= std::size(skip_inline_);
        if (word >= skip_overflow_.size()) skip_overflow_.push_back(0);
        words = skip_overflow_.data();
    }
    if (object)
        words[word] |= std::uint64_t{1} << bit;
    else
        words[word] &= ~(std::uint64_t{1} << bit);
    ++skip_depth_;
}

bool Reader::skip_pop(bool& object) {
    if (skip_depth_ == 0) return false;
    --skip_depth_;
    std::size_t word = skip_depth_ / 64, bit = skip_depth_ % 64;
    const std::uint64_t* words = skip_inline_;
    if (word >= std::size(skip_inline_)) {
        word -= std::size(skip_inline_);
        words = skip_overflow_.data();
    }
    object = (words[word] >> bit) & 1;
    return true;
}

// Walks one value of any shape with an explicit stack of open containers (no recursion, no depth limit).
bool Reader::skip_value() {
    skip_depth_ = 0;
    for (;;) {
        int c = skip_ws();
        bool opened = false;
        bool object = false;
        switch (c) {
            case kEof: return peek_error(SyntaxError::EofWhileParsingValue);
            case 'n': ++p_; if (!parse_ident("ull")) return false; break;
            case 't': ++p_; if (!parse_ident("rue")) return false; break;
            case 'f': ++p_; if (!parse_ident("alse")) return false; break;
            case '-': ++p_; if (!ignore_integer()) return false; break;
            case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
                if (!ignore_integer()) return false;
                break;
            case '"': ++p_; if (!ignore_str()) return false; break;
            case '[': case '{':
                ++p_;
                opened = true;
                object = c == '{';
                break;
            default: return peek_error(SyntaxError::ExpectedSomeValue);
        }
        bool accept_comma = false;
        if (!opened) {
            if (!skip_pop(object)) return true;  // a scalar at the top
            accept_comma = true;
        }
        // After a value (or an opening bracket): a comma, the closing bracket, or (just opened) a value.
        for (;;) {
            int n = skip_ws();
            if (n == ',' && accept_comma) {
                ++p_;
                break;
            }
            if (n == kEof) {
                return peek_error(object ? SyntaxError::EofWhileParsingObject : SyntaxError::EofWhileParsingList);
            }
            if (n != (object ? '}' : ']')) {
                if (accept_comma) {
                    return peek_error(object ? SyntaxError::ExpectedObjectCommaOrEnd
                                             : SyntaxError::ExpectedListCommaOrEnd);
                }
                break;
            }
            ++p_;
            if (!skip_pop(object)) return true;
            accept_comma = true;
        }
        if (object) {
            int k = skip_ws();
            if (k == kEof) return peek_error(SyntaxError::EofWhileParsingObject);
            if (k != '"') return peek_error(SyntaxError::KeyMustBeAString);
            ++p_;
            if (!ignore_str()) return false;
            int colon = skip_ws();
            if (colon == kEof) return peek_error(SyntaxError::EofWhileParsingObject);
            if (colon != ':') return peek_error(SyntaxError::ExpectedColon);
            ++p_;
        }
        skip_push(object);
    }
}

}  // namespace tavik_base::json
