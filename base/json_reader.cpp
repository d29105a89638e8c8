/*
 * Walks JSON text with one cursor, p_, handing typed values to a caller that asks for them in
 * order. Each read skips white space, looks at the next byte, and either consumes the token or
 * records an error; a false return means the caller must stop. Containers are driven in steps: a
 * begin call takes the opening bracket and a unit of nesting depth, the next calls announce
 * elements or keys, and the end call takes the closing bracket and gives the depth back. Strings
 * with escapes are decoded into the shared scratch_ buffer, which the next string overwrites.
 * Values nobody wants go through skip_value, which keeps its own stack of bits instead.
 */
#include "base/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "base/json_text.hpp"

namespace tavik_base::json {

namespace {

// Takes an int rather than a byte so that kEof (-1) can be passed straight from peek() or
// skip_ws() and simply counts as no digit.
constexpr bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// Returns 0 to 15 for a hex digit of either case, so 'c' gives 12, and -1 for other bytes, which
// decode_hex_escape turns into an error.
int hex_value(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends cp as one to four UTF-8 bytes, with the lead byte holding the top bits and each
// following byte six more. For example 0xE9 becomes 0xC3 (0xc0 | 3) and 0xA9 (0x80 | 0x29).
// Surrogates are not checked here; parse_escape filters or combines them first. At least one byte
// is appended, even for code point 0, and parse_str relies on that.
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

}  // namespace

std::string JsonError::to_string() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The switch has no default label, so a compiler can warn when a new enumerator lacks its text;
// the final return covers values outside the enumeration.
std::string_view syntax_error_text(SyntaxError e) {
    switch (e) {
        case SyntaxError::EofWhileParsingList:
            return "EOF while parsing a list";
        case SyntaxError::EofWhileParsingObject:
            return "EOF while parsing an object";
        case SyntaxError::EofWhileParsingString:
            return "EOF while parsing a string";
        case SyntaxError::EofWhileParsingValue:
            return "EOF while parsing a value";
        case SyntaxError::ExpectedColon:
            return "expected `:`";
        case SyntaxError::ExpectedListCommaOrEnd:
            return "expected `,` or `]`";
        case SyntaxError::ExpectedObjectCommaOrEnd:
            return "expected `,` or `}`";
        case SyntaxError::ExpectedSomeIdent:
            return "expected ident";
        case SyntaxError::ExpectedSomeValue:
            return "expected value";
        case SyntaxError::InvalidEscape:
            return "invalid escape";
        case SyntaxError::InvalidNumber:
            return "invalid number";
        case SyntaxError::NumberOutOfRange:
            return "number out of range";
        case SyntaxError::InvalidUnicodeCodePoint:
            return "invalid unicode code point";
        case SyntaxError::ControlCharacterWhileParsingString:
            return "control character (\\u0000-\\u001F) found while parsing a string";
        case SyntaxError::KeyMustBeAString:
            return "key must be a string";
        case SyntaxError::LoneLeadingSurrogateInHexEscape:
            return "lone leading surrogate in hex escape";
        case SyntaxError::TrailingComma:
            return "trailing comma";
        case SyntaxError::TrailingCharacters:
            return "trailing characters";
        case SyntaxError::UnexpectedEndOfHexEscape:
            return "unexpected end of hex escape";
        case SyntaxError::RecursionLimitExceeded:
            return "recursion limit exceeded";
    }
    return "invalid JSON";
}

std::string unexpected_text(const Number& n) {
    switch (n.kind) {
        case Number::Kind::U64:
            return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::I64:
            return "integer `" + std::to_string(n.i) + "`";
        // Floats leave the switch because their text is built by appending to a string.
        case Number::Kind::F64:
            break;
    }
    std::string out = "floating point `";
    text::append_f64(out, n.f);
    out += '`';
    return out;
}

std::string unexpected_string_text(std::string_view s) {
    return "string " + text::debug_quoted(s);
}

// ---------------------------------------------------------------------------------------------- errors

bool Reader::set_error(std::string message, std::size_t at) {
    if (failed_) return false;  // the first error is the one reported
    failed_ = true;
    positioned_ = true;
    error_index_ = at;
    error_message_ = std::move(message);
    return false;
}

bool Reader::error_at_index(SyntaxError e, std::size_t at) {
    return set_error(std::string(syntax_error_text(e)), at);
}
bool Reader::error(SyntaxError e) {
    return error_at_index(e, index());
}
bool Reader::peek_error(SyntaxError e) {
    // Counts the unconsumed next byte as part of the position, capped at the input size. In "[1
    // 2]" the cursor stands before the 2 at index 3, so the column is 4; at the end of "[1" the
    // cap keeps it at 2.
    return error_at_index(e, std::min(static_cast<std::size_t>(end_ - begin_), index() + 1));
}
bool Reader::fail(std::string message) {
    return set_error(std::move(message), index());
}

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

// Keeps the message but leaves positioned_ false, which is the signal close_after_error looks for.
// Until then error() would report wherever the cursor happens to be.
bool Reader::fail_pending(std::string message) {
    if (failed_) return false;
    failed_ = true;
    positioned_ = false;
    error_message_ = std::move(message);
    return false;
}

void Reader::close_after_error(Open form) {
    // Does nothing for an error that already has a position, so callers may call it after any
    // failed container read without moving a syntax error.
    if (!failed_ || positioned_) return;
    // The container is closed as on success (its own errors are dropped); the pending error then takes
    // the position reached.
    if (form == Open::Array)
        (void)end_array();
    else
        (void)end_object();
    // Must follow the closing call: the bracket just consumed is then included in the index. If
    // closing failed, the index is where that attempt stopped.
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

// Called before the bracket is consumed, so the limit error points at that bracket. The counter
// starts at 128 and fails on reaching 0, so 127 containers can be open at once and the 128th is
// refused. Each success must be matched by one leave().
bool Reader::enter() {
    if (--remaining_depth_ == 0) return peek_error(SyntaxError::RecursionLimitExceeded);
    return true;
}

bool Reader::parse_literal(int c) {
    // The caller has only looked at c, so it is consumed here and parse_ident checks the remaining
    // letters.
    ++p_;
    return parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
}

// Builds the "invalid type" error for a value that is not what the caller wanted. Scalars are
// consumed first, which puts the error after them and lets a malformed one report its own error
// instead. Brackets are only looked at, so the position stays before them. Always returns false.
bool Reader::peek_invalid_type(std::string_view expecting) {
    std::string unexpected;
    int c = peek();
    if (c == 'n' || c == 't' || c == 'f') {
        if (!parse_literal(c)) return false;
        unexpected = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
    } else if (c == '-' || is_digit(c)) {
        if (c == '-') ++p_;
        Number n;
        if (!parse_integer(c != '-', n)) return false;
        unexpected = unexpected_text(n);
    } else if (c == '"') {
        ++p_;
        std::string_view s;
        if (!parse_str(s)) return false;
        unexpected = unexpected_string_text(s);
    } else if (c == '[' || c == '{') {
        unexpected = c == '[' ? "sequence" : "map";
    } else {
        return peek_error(SyntaxError::ExpectedSomeValue);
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

// Matches the rest byte by byte and consumes the mismatching byte too, so the error lands on it.
// What follows the word is not examined: in "truex" the x is left for the next read or finish() to
// refuse.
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
        // Assigned before the remaining letters are checked, so out may have changed even when the
        // read fails.
        out = c == 't';
        return parse_literal(c);
    }
    return peek_invalid_type("a boolean");
}

bool Reader::read_null(std::string_view expecting) {
    int c = skip_ws();
    if (c == kEof) return peek_error(SyntaxError::EofWhileParsingValue);
    if (c == 'n') return parse_literal(c);
    return peek_invalid_type(expecting);
}

// An 'n' commits to null: was_null becomes true even if the remaining letters are wrong and the
// call fails. With anything else next, including the end of input, only white space is passed and
// the result is true.
bool Reader::take_null(bool& was_null) {
    was_null = skip_ws() == 'n';
    return !was_null || parse_literal('n');
}

bool Reader::read_number(Number& out, std::string_view expecting) {
    int c = skip_ws();
    if (c == kEof) return peek_error(SyntaxError::EofWhileParsingValue);
    if (c == '-') {
        // The sign is consumed here, and parse_integer learns of it only through its first
        // argument.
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
    // Copies the view, so the result outlives the reader's scratch buffer. On failure out keeps
    // its old contents.
    out.assign(s);
    return true;
}

// ---------------------------------------------------------------------------------------------- strings

namespace {

// The next quote, backslash or control character at or after p.
const std::uint8_t* find_special(const std::uint8_t* p, const std::uint8_t* end) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    // Eight bytes are loaded only while eight remain, so nothing past end is read, and memcpy
    // makes any alignment of p acceptable.
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        // A byte is special when it is '"' or '\\' or below 0x20; test each byte for zero after xor.
        std::uint64_t quote = w ^ (kOnes * '"');
        std::uint64_t slash = w ^ (kOnes * '\\');
        // Subtracting 1 from a zero byte sets its top bit, and masking with the inverse drops
        // bytes that had it already. A quote gives 0x22 ^ 0x22 = 0, then 0xFF; an 'a' gives 0x43,
        // then 0x42, with no top bit. The third term does the same for bytes below 0x20, while
        // bytes from 0x80 up are masked out. A borrow can flag a neighbour, but only in a word
        // that really holds a special byte.
        std::uint64_t t = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w);
        if (t & kHighs) break;
        p += 8;
    }
    while (p < end && *p != '"' && *p != '\\' && *p >= 0x20) ++p;
    return p;
}

}  // namespace

// Reads the string whose opening quote is already consumed. Without escapes the view points
// straight into the input and nothing is copied. With escapes, plain runs and decoded characters
// are gathered in scratch_: for ab\ncd the run "ab" is appended, then a line feed, and "cd" at the
// closing quote. The view into scratch_ is lost at the next call, which clears it.
bool Reader::parse_str(std::string_view& out) {
    scratch_.clear();
    const std::uint8_t* start = p_;
    for (;;) {
        p_ = find_special(p_, end_);
        if (p_ == end_) return error(SyntaxError::EofWhileParsingString);
        std::uint8_t c = *p_;
        if (c == '"') {
            // Empty means no escape was met, since every successful escape appends at least one
            // byte.
            if (scratch_.empty()) {
                out = std::string_view(reinterpret_cast<const char*>(start),
                                       static_cast<std::size_t>(p_ - start));
            } else {
                scratch_.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
                out = scratch_;
            }
            ++p_;
            // Checked once over the whole decoded text, after the closing quote is consumed, so
            // the error is placed at that quote and not at the offending byte.
            if (!text::valid_utf8(out)) return error(SyntaxError::InvalidUnicodeCodePoint);
            return true;
        }
        if (c == '\\') {
            scratch_.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
            ++p_;
            if (!parse_escape()) return false;
            // The next plain run begins after the escape; otherwise its raw characters would be
            // copied as well.
            start = p_;
            continue;
        }
        // Consumes the control character so that the reported position includes it.
        ++p_;
        return error(SyntaxError::ControlCharacterWhileParsingString);
    }
}

bool Reader::decode_hex_escape(std::uint16_t& out) {
    if (end_ - p_ < 4) {
        // Moves to the end so that a cut-off escape is reported there, whatever digits were
        // present.
        p_ = end_;
        return error(SyntaxError::EofWhileParsingString);
    }
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        int h = hex_value(*p_++);
        if (h < 0) return error(SyntaxError::InvalidEscape);
        // Each digit shifts the earlier ones up by four bits, so 00e9 yields 0xE9; four digits
        // cannot exceed 0xFFFF, which fits out.
        v = v << 4 | h;
    }
    out = static_cast<std::uint16_t>(v);
    return true;
}

// Entered with the backslash consumed; appends the decoded character to scratch_. The byte after
// the backslash is consumed before it is judged, so an invalid escape is reported at that byte.
bool Reader::parse_escape() {
    if (p_ == end_) return error(SyntaxError::EofWhileParsingString);
    switch (*p_++) {
        case '"':
            scratch_ += '"';
            return true;
        case '\\':
            scratch_ += '\\';
            return true;
        case '/':
            scratch_ += '/';
            return true;
        case 'b':
            scratch_ += '\b';
            return true;
        case 'f':
            scratch_ += '\f';
            return true;
        case 'n':
            scratch_ += '\n';
            return true;
        case 'r':
            scratch_ += '\r';
            return true;
        case 't':
            scratch_ += '\t';
            return true;
        case 'u':
            break;
        default:
            return error(SyntaxError::InvalidEscape);
    }
    std::uint16_t n;
    if (!decode_hex_escape(n)) return false;
    // A trailing surrogate cannot come first; it gets the same error as a leading one whose
    // partner is out of range.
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

// Walks past a string, opening quote already consumed, without touching scratch_ or checking
// UTF-8. A control character is not consumed here, so its error is placed one byte earlier than in
// parse_str.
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
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            return true;
        case 'u': {
            // Only the four digits are checked; surrogate pairing is not, unlike in parse_escape.
            std::uint16_t ignored;
            return decode_hex_escape(ignored);
        }
        default:
            return error(SyntaxError::InvalidEscape);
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

// Positions the cursor before the next element and reports it through has; the caller then reads
// exactly one value. A closing bracket is left for end_array to consume. In "[,1]" the comma is
// not taken, since first is true, and the element read itself then fails on it.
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
        // A bracket straight after the comma, as in "[1,]", is refused here because the next call
        // would take it for a normal end.
        if (n == ']') return peek_error(SyntaxError::TrailingComma);
        if (n == kEof) return peek_error(SyntaxError::EofWhileParsingValue);
    } else {
        return peek_error(SyntaxError::ExpectedListCommaOrEnd);
    }
    has = true;
    return true;
}

// Also meets arrays whose reader stopped early, so a further element gives "trailing characters".
// The depth is returned only when the bracket is really there.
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

// Reads the key but not the colon, so object_colon must come next. A closing brace is left for
// end_object. The key may live in scratch_, so it has to be used or copied before the value is
// read.
bool Reader::next_key(bool& first, bool& has, std::string_view& key) {
    int c = skip_ws();
    if (c == '}') {
        has = false;
        return true;
    }
    // After the comma only a quote is acceptable: "}" gives "trailing comma", and the end of input
    // gives the value error rather than the object one.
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
    // The comma is left unconsumed, so the error points at the comma itself, whereas end_array
    // looks past it.
    if (c == ',') return peek_error(SyntaxError::TrailingComma);
    return peek_error(c == kEof ? SyntaxError::EofWhileParsingObject : SyntaxError::TrailingCharacters);
}

// For a string the quote is left in place, so the caller still reads the variant name as a normal
// string. For an object the brace is consumed and a level of depth taken, which end_enum_object
// returns.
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
    // The depth is given back whether or not the brace follows. The failure below uses error(), so
    // its position does not count the unexpected byte.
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
        // Depth grows by one at a time, so one extra word is enough. The vector is not shrunk on
        // popping, so a word may hold old bits, which is why an array has to clear its bit
        // explicitly.
        if (word >= skip_overflow_.size()) skip_overflow_.push_back(0);
        words = skip_overflow_.data();
    }
    if (object)
        words[word] |= std::uint64_t{1} << bit;
    else
        words[word] &= ~(std::uint64_t{1} << bit);
    ++skip_depth_;
}

// Returns false at depth 0 and leaves object alone; skip_value takes that as the end of the
// outermost value.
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
        if (c == 'n' || c == 't' || c == 'f') {
            if (!parse_literal(c)) return false;
        } else if (c == '-' || is_digit(c)) {
            if (c == '-') ++p_;
            if (!ignore_integer()) return false;
        } else if (c == '"') {
            ++p_;
            if (!ignore_str()) return false;
        } else if (c == '[' || c == '{') {
            ++p_;
            opened = true;
            object = c == '{';
        } else {
            return peek_error(c == kEof ? SyntaxError::EofWhileParsingValue : SyntaxError::ExpectedSomeValue);
        }
        // False right after an opening bracket, where a comma is not allowed yet; true once a
        // value has been completed.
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
                return peek_error(object ? SyntaxError::EofWhileParsingObject
                                         : SyntaxError::EofWhileParsingList);
            }
            if (n != (object ? '}' : ']')) {
                if (accept_comma) {
                    return peek_error(object ? SyntaxError::ExpectedObjectCommaOrEnd
                                             : SyntaxError::ExpectedListCommaOrEnd);
                }
                break;
            }
            ++p_;
            // The container just closed is itself a finished value of its parent, so the parent's
            // kind is restored and the loop looks for a comma or another closing bracket.
            if (!skip_pop(object)) return true;
            accept_comma = true;
        }
        // An object needs a key and colon before each value. After a comma a closing brace fails
        // here as "key must be a string", while "[1,]" fails at the top of the loop with "expected
        // value".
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
