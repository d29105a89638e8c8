#pragma once
// Text forms shared by the JSON reader's messages and the JSON writer.

#include <string>
#include <string_view>

#include "base/secret.hpp"

namespace tavik_base::json {

// The writer's growing buffer. A record may carry a token or a key, so every block the buffer lets go of
// as it grows is wiped, and so is the last one when the buffer goes. Give it room (reserve) before the first
// write: a text short enough to stay inside the string object is not covered.
using Buffer = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

}  // namespace tavik_base::json

namespace tavik_base::json::text {

// A JSON string literal as the compact writer emits it: quote, backslash and control characters escaped
// (\b \f \n \r \t, other control characters as \u00xx with lower-case hex), everything else, DEL and
// non-ASCII included, as raw bytes. For std::string and Buffer.
template <typename Str>
void append_quoted(Str& out, std::string_view s);

// The shortest text that reads back as the same double, in the layout the far end's formatter uses:
// "1.5", "100.0", "1e20", "1.2345e-7", "-0.0"; "NaN", "inf" and "-inf" for the non-finite values.
// For std::string and Buffer.
template <typename Str>
void append_f64(Str& out, double v);

// A text in its debug form as the error messages quote it: in double quotes, with \" \\ \n \r \t \0
// escaped, and control, separator, format, private-use and combining characters as \u{hex}.
// The input must be valid UTF-8.
std::string debug_quoted(std::string_view s);

// True when the bytes are valid UTF-8 (no overlong forms, no surrogates, nothing beyond U+10FFFF).
bool valid_utf8(std::string_view s);

}  // namespace tavik_base::json::text
