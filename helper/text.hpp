#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavik_helper {

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// The length of the whole UTF-8 sequence that `bytes` starts with (1 to 4), or 0 when it starts with none.
std::size_t utf8SequenceLength(std::string_view bytes);

// The bytes as text, or the empty text when they are not valid UTF-8 as a whole.
std::string decodeUtf8OrEmpty(std::string bytes);

// User-perceived characters: extended grapheme clusters of valid UTF-8 text.
std::size_t graphemeCount(std::string_view utf8);

}  // namespace tavik_helper
