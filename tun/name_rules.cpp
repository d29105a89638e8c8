/*
 * Decides whether an interface name may be used and builds the error text for a refused one; both
 * platform checks are compiled in every build, and the preprocessor picks the one that
 * check_requested_name forwards to.
 */
#include "tun/name_rules.hpp"

#include <net/if.h>

#include <algorithm>

namespace tavik_tun {

using tavik_base::Result;

Result<void> check_macos_utun_name(std::string_view name) {
    constexpr std::string_view prefix = "utun";
    // substr throws when its start lies past the end, so a name under four bytes gets an empty
    // unit instead.
    const std::string_view unit =
        name.size() >= prefix.size() ? name.substr(prefix.size()) : std::string_view{};
    // all_of is true for an empty range, so a bare "utun" needs the separate emptiness test.
    const bool digits_only =
        !unit.empty() && std::all_of(unit.begin(), unit.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!name.starts_with(prefix) || !digits_only) {
        return tavik_base::fail(
            "invalid interface name \"{}\": on macOS the name must be \"utun\" followed by a "
            "unit number",
            name);
    }
    if (name.size() > kMacosMaxNameLen) {
        return tavik_base::fail("invalid interface name \"{}\": longer than {} bytes", name,
                                kMacosMaxNameLen);
    }
    return {};
}

Result<void> check_linux_name_length(std::string_view name) {
    // IFNAMSIZ counts the terminating zero byte.
    if (name.size() >= IFNAMSIZ) {
        // IFNAMSIZ is 16 on Linux, so 15 bytes pass and 16 are refused; an empty name passes too.
        return tavik_base::fail("invalid interface name \"{}\": longer than {} bytes", name, IFNAMSIZ - 1);
    }
    return {};
}

Result<void> check_requested_name(std::string_view name) {
#ifdef __APPLE__
    return check_macos_utun_name(name);
#else
    return check_linux_name_length(name);
#endif
}

}  // namespace tavik_tun
