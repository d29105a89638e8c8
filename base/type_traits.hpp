#pragma once
// Small type traits shared by the JSON and logging templates.

#include <optional>
#include <type_traits>

namespace tavik_base {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

}  // namespace tavik_base
