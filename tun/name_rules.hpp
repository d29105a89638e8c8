#pragma once
// Interface-name rules of the platforms the TUN layer serves, kept apart from the device code so that
// every platform's rule is tested on every build machine.

#include <string_view>

#include "base/error.hpp"

namespace tavik_tun {

// Longest interface name that macOS accepts, in bytes.
inline constexpr std::size_t kMacosMaxNameLen = 16;

// macOS utun interfaces are named by the system as "utun" followed by a decimal unit number; the layer
// accepts only such names (at most 16 bytes). Fails with a text that names the refused name.
tavik_base::Result<void> check_macos_utun_name(std::string_view name);

// Linux: a name the kernel could take without truncation (the kernel still judges the characters).
tavik_base::Result<void> check_linux_name_length(std::string_view name);

// The rule of the platform this is built for, applied to a name asked for at creation.
tavik_base::Result<void> check_requested_name(std::string_view name);

}  // namespace tavik_tun
