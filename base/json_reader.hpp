#pragma once
// The pull parser under the typed JSON reader (base/json.hpp). It walks the input once, without building a
// tree, and is driven by the codecs of the value types: each codec asks for exactly the JSON it expects.
// The far end's reader is of the serde_json family, and so are this reader's acceptance rules, its error
// texts and its error positions.
//
// Error positions. Every error carries a line (1-based, counted by line feeds only) and a column, the
// number of bytes on that line up to the reported place:
//   - an error found after consuming a token (a bad number, an out-of-range integer, a string that is not
//     an address, "invalid type" for a scalar) reports the column of the last byte consumed;
//   - an error found by looking at the next byte without consuming it ("expected value", "trailing
//     characters", "expected `,` or `}`", "key must be a string") reports the column of that byte;
//   - "invalid type: sequence" and "invalid type: map" report the byte before the bracket;
//   - a record's own errors are reported where its reading stopped: "missing field" and "invalid length"
//     just after the closing bracket, "duplicate field" just after the repeated key (and any white space
//     following it);
//   - end of input reports the column of the last byte.
// Reading never throws and never recurses deeper than 128 nested arrays, objects and enum objects (the
// 128th fails with "recursion limit exceeded"); a value skipped under an unknown key is walked without
// recursion and may nest as deeply as it likes.
//
// Codec authors: every read_* function consumes one whole value (with the white space before it) and
// returns false when it failed; the reader then holds the error (the first error is kept) and the typed
// read must stop and return false too.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavik_base::json {

// One error of the reader: the message without position, and where it was found.
struct JsonError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    // "<message> at line L column C".
    std::string to_string() const;
    bool operator==(const JsonError&) const = default;
    // A reader error becomes a general error with that text (so TAVIK_TRY passes it on).
    operator Error() const { return Error(to_string()); }
};

// The syntax errors of the parser; their texts are the serde_json ones.
enum class SyntaxError : std::uint8_t {
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    EofWhileParsingValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedSomeIdent,
    ExpectedSomeValue,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicodeCodePoint,
    ControlCharacterWhileParsingString,
    KeyMustBeAString,
    LoneLeadingSurrogateInHexEscape,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    RecursionLimitExceeded,
};
std::string_view syntax_error_text(SyntaxError e);

// A JSON number as the parser read it: non-negative integers as u64, negative ones as i64, everything else
// (fractions, exponents, integers beyond 64 bits, and -0) as f64.
struct Number {
    enum class Kind : std::uint8_t { U64, I64, F64 } kind = Kind::U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

// The kinds of value an "invalid type" message can name, with serde's texts ("null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"abc\"", "sequence", "map").
std::string unexpected_text(const Number& n);
std::string unexpected_string_text(std::string_view s);

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> input)
        : begin_(input.data()), end_(input.data() + input.size()), p_(begin_) {}
    explicit Reader(std::string_view input)
        : Reader(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()),
                                               input.size())) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // ---- Scalars. `expecting` is the expected side of an "invalid type" message.
    bool read_bool(bool& out);
    // Any JSON number; anything else fails as an invalid type naming `expecting`.
    bool read_number(Number& out, std::string_view expecting);
    // A JSON string; the view lives until the next call on this reader.
    bool read_str(std::string_view& out, std::string_view expecting);
    bool read_string(std::string& out, std::string_view expecting);
    // JSON null (serde's unit).
    bool read_null(std::string_view expecting);
    // Consumes a null if one comes next (was_null = true); otherwise consumes nothing.
    bool take_null(bool& was_null);
    // Skips one well-formed value of any shape.
    bool skip_value();

    // ---- Containers. begin_* looks for the opening bracket (or fails with an invalid type naming
    // `expecting`), next_* tells whether another element follows, end_* closes the container. `first` is
    // the caller's state of the container being walked: true until its first element or key was taken.
    bool begin_array(std::string_view expecting);
    bool next_element(bool& first, bool& has);
    bool end_array();
    // For record readers: the opening byte decides between the object and the array form.
    enum class Open : std::uint8_t { Object, Array };
    bool begin_record(Open& form, std::string_view expecting);
    // The next key of an object, or has=false at its end; the view lives until the next call.
    bool next_key(bool& first, bool& has, std::string_view& key);
    // The colon between a key and its value.
    bool object_colon();
    bool end_object();
    // Enum values: a string naming the variant, or an object of one key whose value is null.
    enum class EnumForm : std::uint8_t { String, Object };
    bool begin_enum(EnumForm& form);
    bool end_enum_object();

    // True when nothing but white space is left; otherwise fails with "trailing characters".
    bool finish();

    // ---- Errors.
    bool failed() const { return failed_; }
    // Fails at the current position with a message of the codec's own (for example the text of a
    // parser that refused a string's content).
    bool fail(std::string message);
    // "invalid type: {unexpected}, expected {expecting}" / "invalid value: ..." at the current position.
    bool fail_invalid_type(std::string_view unexpected, std::string_view expecting);
    bool fail_invalid_value(std::string_view unexpected, std::string_view expecting);
    // A container's own error (missing field, duplicate field, invalid length): its position is fixed
    // when the container has been closed, as serde_json does. The container read must return false and
    // let the caller that opened it call close_after_error().
    bool fail_pending(std::string message);
    // Closes the innermost container after a pending error and fixes the error's position.
    void close_after_error(Open form);

    JsonError error() const;

  private:
    static constexpr int kEof = -1;

    int skip_ws();
    int peek() const { return p_ < end_ ? *p_ : kEof; }
    std::size_t index() const { return static_cast<std::size_t>(p_ - begin_); }

    bool set_error(std::string message, std::size_t at);
    bool error(SyntaxError e);       // at the current position (last consumed byte)
    bool peek_error(SyntaxError e);  // at the next byte
    bool error_at_index(SyntaxError e, std::size_t at);
    bool peek_invalid_type(std::string_view expecting);
    bool enter();  // recursion limit
    void leave() { ++remaining_depth_; }

    bool parse_ident(const char* rest);
    bool parse_literal(int c);  // null, true or false, whose first byte c is next
    bool parse_integer(bool positive, Number& out);
    bool parse_number_tail(bool positive, std::uint64_t significand, Number& out);
    bool parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent, double& out);
    bool parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exp, double& out);
    bool parse_long_integer(bool positive, std::uint64_t significand, double& out);
    bool f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent, double& out);
    bool ignore_integer();
    bool ignore_decimal();
    bool ignore_exponent();
    bool parse_str(std::string_view& out);
    bool parse_escape();
    bool decode_hex_escape(std::uint16_t& out);
    bool ignore_str();
    bool ignore_escape();

    // The frames of the value being skipped, one bit each (1 = object).
    void skip_push(bool object);
    bool skip_pop(bool& object);

    const std::uint8_t* begin_;
    const std::uint8_t* end_;
    const std::uint8_t* p_;
    int remaining_depth_ = 128;
    std::string scratch_;

    std::uint64_t skip_inline_[4] = {};
    std::vector<std::uint64_t> skip_overflow_;
    std::size_t skip_depth_ = 0;

    bool failed_ = false;
    bool positioned_ = false;
    std::size_t error_index_ = 0;
    std::string error_message_;
};

}  // namespace tavik_base::json
