#pragma once
// WireGuard mode's glue between the in-process WireGuard tunnel (the runner's pumps) and the client engine:
// the channels the runner gets, the routing of downlink items by stream id, and the tunnel's construction.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "core/types.hpp"
#include "wireguard/tunnel.hpp"

namespace tavik_client::wg_mode {

using Datagram = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kWireGuardStream = 0;
inline constexpr std::uint32_t kCredentialsStream = 0xFFFFFFFF;
inline constexpr std::size_t kCredentialsCapacity = 4;

// The runner's ends of the channels to the I/O loop.
struct WgClientChannels {
    tavik_base::Sender<Datagram> uplink_tx;                                // WireGuard datagrams to the server
    tavik_base::Receiver<Datagram> inbound_rx;                             // WireGuard datagrams from the server
    tavik_base::Receiver<tavik_core::types::WgCredentialsPayload> creds_rx;  // server-minted credentials
};

// One downlink item: stream 0 goes to the inbound channel, 0xFFFFFFFF is read as credentials, anything else
// is dropped. Never fails and never waits: a full channel drops the item like a closed one, since the I/O
// loop that calls this must keep draining every path whatever the runner's pumps are doing (a pump that
// waits for the loop while the loop waits for it would stall the tunnel). False when a stream-0 datagram
// found the inbound channel full (the caller counts it).
bool route_item(std::uint32_t stream_id, Datagram bytes, tavik_base::Sender<Datagram>& inbound_tx,
                tavik_base::Sender<tavik_core::types::WgCredentialsPayload>& creds_tx);

// The tunnel to the server peer: no preshared key, the engine's own handshake rate check.
tavik_base::Result<tavik_wireguard::WgTunnel> build_wg_tunnel(const tavik_wireguard::PrivateKey& client_private,
                                                              const tavik_wireguard::PublicKey& server_public,
                                                              std::uint32_t index,
                                                              std::optional<std::uint16_t> persistent_keepalive);

}  // namespace tavik_client::wg_mode
