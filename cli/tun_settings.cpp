/*
 * Fills in the interface settings with the shared netmask; an empty name leaves the structure's
 * own default untouched.
 */
#include "cli/tun_settings.hpp"

#include "tun/tun_device.hpp"

namespace tavik_cli::wg_cmd {

tavik_tun::TunSettings tun_settings(std::string_view name, tavik_base::Ipv4Addr address, std::uint16_t mtu) {
    tavik_tun::TunSettings s;
    if (!name.empty()) s.name = std::string(name);
    s.address = address;
    s.netmask = kTunNetmask;
    s.mtu = mtu;
    return s;
}

}  // namespace tavik_cli::wg_cmd
