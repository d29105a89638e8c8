#pragma once
// The data plane of the wg command: waits for the server-minted WireGuard credentials, builds the tunnel
// and the TUN device from them, and runs three pumps (TUN → session, session → TUN, timers) until the
// first of them ends.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "client/connection.hpp"
#include "client/wg_mode.hpp"
#include "core/types.hpp"
#include "tun/tun_device.hpp"
#include "wireguard/tunnel.hpp"

namespace tavik_cli::wg_cmd {

using tavik_client::wg_mode::Datagram;

// How long to wait for the first credentials: whole seconds, as the command line gives them (any value
// up to the largest 64-bit number; one beyond the clock's range means no deadline).
using CredsWait = std::chrono::duration<std::uint64_t>;

// The debug form of a wait: "30s", "0ns" for none at all.
std::string creds_wait_debug(CredsWait wait);

// The first credentials payload, taken from `creds_rx` (closed when this returns, whatever the outcome).
// A payload already queued is taken even with a zero wait.
boost::asio::awaitable<tavik_base::Result<tavik_core::types::WgCredentialsPayload>> wait_for_credentials(
    tavik_base::Receiver<tavik_core::types::WgCredentialsPayload> creds_rx, CredsWait wait);

// Both keys of a credentials payload, decoded by the strict base64 rules; the server key first, so a bad
// server key is reported even when the client key is bad too.
struct DecodedKeys {
    tavik_wireguard::PublicKey server_public{};
    tavik_wireguard::PrivateKey client_private;
};
tavik_base::Result<DecodedKeys> decode_credential_keys(const tavik_core::types::WgCredentialsPayload& creds);

// What the pumps share, each behind its own async lock; held by shared ownership.
struct LockedTunnel {
    explicit LockedTunnel(tavik_wireguard::WgTunnel t) : tunnel(std::move(t)) {}
    tavik_base::AsyncMutex mutex;
    tavik_wireguard::WgTunnel tunnel;
};
struct LockedTunRead {
    explicit LockedTunRead(tavik_tun::TunReadHalf h) : half(std::move(h)) {}
    tavik_base::AsyncMutex mutex;
    tavik_tun::TunReadHalf half;
};
struct LockedTunWrite {
    explicit LockedTunWrite(tavik_tun::TunWriteHalf h) : half(std::move(h)) {}
    tavik_base::AsyncMutex mutex;
    tavik_tun::TunWriteHalf half;
};

// Acts on one engine result: a datagram goes (copied) to the uplink channel, an IP packet to the TUN
// device, an engine error becomes an error value.
boost::asio::awaitable<tavik_base::Result<void>> dispatch_tunnel_result(const tavik_wireguard::WgTunnelResult& result,
                                                                        const std::shared_ptr<LockedTunWrite>& tun_write,
                                                                        tavik_base::Sender<Datagram>& uplink_tx);

// Everything of the runner after the session is up: `channels` from run_wg_client, `run_start` the instant
// the run began (for `total_ms`). Pumps are spawned on `pool`.
boost::asio::awaitable<tavik_base::Result<void>> run_with_channels(boost::asio::any_io_executor pool,
                                                                   tavik_client::wg_mode::WgClientChannels channels,
                                                                   std::chrono::steady_clock::time_point run_start,
                                                                   std::string tun_name, CredsWait creds_wait);

// The runner: brings the session up (run_wg_client), then everything of run_with_channels. Runs on, and
// spawns its tasks on, the runtime it is awaited on.
boost::asio::awaitable<tavik_base::Result<void>> run(tavik_client::connection::ClientConfig config,
                                                     std::vector<tavik_client::relay_discovery::RelayInfo> relays,
                                                     std::string tun_name, CredsWait creds_wait);

}  // namespace tavik_cli::wg_cmd
