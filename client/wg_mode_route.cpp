#include "base/log.hpp"
#include "client/wg_mode.hpp"

namespace tavik_client::wg_mode {

namespace {
constexpr const char* kTarget = "tavik_client::wg_mode";
}

bool route_item(std::uint32_t stream_id, Datagram bytes, tavik_base::Sender<Datagram>& inbound_tx,
                tavik_base::Sender<tavik_core::types::WgCredentialsPayload>& creds_tx) {
    namespace log = tavik_base::log;
    if (stream_id == kWireGuardStream) {
        // A closed channel means the runner's inbound pump is gone: nothing to tell anyone.
        auto sent = inbound_tx.try_send(std::move(bytes));
        return sent || sent.error() != tavik_base::TrySendError::Full;
    }
    if (stream_id == kCredentialsStream) {
        auto creds = tavik_core::types::read_credentials(bytes);
        if (!creds) {
            TAVIK_LOG_WARN(kTarget, fmt::format("WG credentials JSON parse: {}", creds.error().to_string()));
            return true;
        }
        TAVIK_LOG_INFO(kTarget, "received WG credentials from server", log::field("client_ip", creds->client_ip.to_string()),
                       log::field("mtu", creds->mtu));
        // The runner takes the first record and closes its end: a closed channel refuses at once, and four
        // records waiting untaken are plenty.
        (void)creds_tx.try_send(std::move(creds).value());
        return true;
    }
    TAVIK_LOG_DEBUG(kTarget, fmt::format("WG-mode: dropping unexpected stream_id={} on downlink", stream_id));
    return true;
}

tavik_base::Result<tavik_wireguard::WgTunnel> build_wg_tunnel(const tavik_wireguard::PrivateKey& client_private,
                                                              const tavik_wireguard::PublicKey& server_public,
                                                              std::uint32_t index,
                                                              std::optional<std::uint16_t> persistent_keepalive) {
    return tavik_wireguard::WgTunnel::create(client_private, server_public, persistent_keepalive, index);
}

}  // namespace tavik_client::wg_mode
