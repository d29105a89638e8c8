#pragma once
// "Did you mean": the nearest known word to a mistyped subcommand or option.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavik_cli {

// Edit distance counting insertions, deletions, substitutions and swaps of neighbouring characters.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidate nearest to `word`, if it is near enough: at most a third of the longer word changed
// (at least one edit allowed). Ties go to the earlier candidate.
std::optional<std::string> nearest(std::string_view word, std::span<const std::string> candidates);

}  // namespace tavik_cli
