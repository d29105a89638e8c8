/*
 * Walks the far end's relays by index and builds a client record for each, giving all endpoints
 * the one listen address and SNI, so that only the port and the relay's pin tell them apart.
 */
#include "testbed/farend/testing/relays.hpp"

namespace tavik_testbed::testing {

std::vector<tavik_client::relay_discovery::RelayInfo> relay_infos(const FarEnd& fe, bool with_mgmt,
                                                                  const std::optional<std::string>& sni) {
    namespace rd = tavik_client::relay_discovery;
    // Dereferenced without a check, so listen_host() must be text that IpAddr::parse accepts.
    const auto ip = *tavik_base::IpAddr::parse(fe.listen_host());
    std::vector<rd::RelayInfo> out;
    for (std::size_t r = 0; r < fe.relay_count(); ++r) {
        rd::RelayInfo info{fe.relay_id(r), "test", {}, {}, std::nullopt};
        for (auto port : fe.data_ports(r))
            info.endpoints.push_back(rd::Endpoint{ip, port, rd::EndpointTransport::Wss, sni, std::nullopt, fe.relay_pin_hex(r)});
        if (with_mgmt) {
            for (auto port : fe.mgmt_ports(r)) info.mgmt_endpoints.push_back(rd::MgmtEndpoint{ip, port, sni, fe.relay_pin_hex(r)});
        }
        out.push_back(std::move(info));
    }
    return out;
}

}  // namespace tavik_testbed::testing
