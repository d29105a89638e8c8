#pragma once
// The TUN interface rules that the wg runner and wg-prewarm share, in one place: the default name, the name
// rule, the netmask, the MTU handed over unchanged, no destination or broadcast address, brought up.
// Light on purpose (no Asio): the command line's defaults come from here too.

#include <cstdint>
#include <string_view>

#include "base/net.hpp"

namespace tavik_tun {
struct TunSettings;
}  // namespace tavik_tun

namespace tavik_cli::wg_cmd {

// The name `wg` and `wg-prewarm` ask for unless told otherwise.
inline constexpr std::string_view kDefaultTunName = "tavik0";

inline constexpr tavik_base::Ipv4Addr kTunNetmask{{255, 255, 255, 0}};

// wg-prewarm's throwaway interface.
inline constexpr tavik_base::Ipv4Addr kPrewarmAddress{{10, 250, 250, 1}};
inline constexpr std::uint16_t kPrewarmMtu = 1280;

// The settings of an interface named `name` (empty: none is asked for, the system chooses) with `address`,
// the shared netmask and `mtu` as given (no bounds of our own; the system judges it).
tavik_tun::TunSettings tun_settings(std::string_view name, tavik_base::Ipv4Addr address, std::uint16_t mtu);

}  // namespace tavik_cli::wg_cmd
