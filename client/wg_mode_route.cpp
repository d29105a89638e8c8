#include "base/log.hpp"
#include "client/wg_mode.hpp"

namespace tavik_client::wg_mode {

namespace {
constexpr const char* kTarget = "tavik_client::wg_mode";
}

boost::asio::awaitable<void> route_item(std::uint32_t stream_id, Datagram bytes, tavik_base::Sender<Datagram>& inbound_tx,
                                        tavik_base::Sender<tavik_core::types::WgCredentialsPayload>& creds_tx) {
    namespace log = tavik_base::log;
    if (stream_id == kWireGuardStream) {
        // A closed channel means the runner's inbound pump is gone: nothing to tell anyone.
        co_await inbound_tx.send(std::move(bytes));
        co_return;
    }
    if (stream_id == kCredentialsStream) {
        auto creds = tavik_core::types::read_credentials(bytes);
        if (!creds) {
            TAVIK_LOG_WARN(kTarget, fmt::format("WG credentials JSON parse: {}", creds.error().to_string()));
            co_return;
        }
        TAVIK_LOG_INFO(kTarget, "received WG credentials from server", log::field("client_ip", creds->client_ip.to_string()),
                       log::field("mtu", creds->mtu));
        // The runner closes its end after the first record; a closed channel refuses at once, no wait.
        co_await creds_tx.send(std::move(creds).value());
        co_return;
    }
    TAVIK_LOG_DEBUG(kTarget, fmt::format("WG-mode: dropping unexpected stream_id={} on downlink", stream_id));
}

tavik_base::Result<tavik_wireguard::WgTunnel> build_wg_tunnel(const tavik_wireguard::PrivateKey& client_private,
                                                              const tavik_wireguard::PublicKey& server_public,
                                                              std::uint32_t index,
                                                              std::optional<std::uint16_t> persistent_keepalive) {
    return tavik_wireguard::WgTunnel::create(client_private, server_public, persistent_keepalive, index);
}

}  // namespace tavik_client::wg_mode
