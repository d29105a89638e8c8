#pragma once
// One relay path: dialling it (every WebSocket endpoint of the relay probed at once, one success kept at
// random, the path's handshake sent on it) and its I/O task, which moves whole frames between the path's
// writer channel, the relay and the connection manager's downlink channel until the path ends.
//
// A frame, in both directions: session id (16 bytes), sequence number (4, big-endian), path id (1), payload.
// The first message the client sends on a path is not a frame but the path's handshake record.

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/log_limit.hpp"
#include "client/relay_discovery.hpp"
#include "transport/duplex.hpp"
#include "transport/transport.hpp"

namespace tavik_client::connection {

using relay_discovery::Endpoint;
using relay_discovery::RelayInfo;
using Bytes = std::vector<std::uint8_t>;
using SessionId = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kFrameHeaderLen = 21;
inline constexpr std::size_t kWriterCapacity = 1024;    // frames
inline constexpr std::size_t kDownlinkCapacity = 4096;  // packets, shared by every path
// The downlink channel is filled by the relays, so it is bounded in bytes too: honest traffic (4096 packets
// of at most a link MTU) stays under this, while 4096 messages of the transport's largest size would hold
// a quarter of a gigabyte.
inline constexpr std::size_t kDownlinkBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kPathEventCapacity = 64;   // events, shared by every path
inline constexpr std::chrono::milliseconds kProbeTimeout{8000};

// Which dial made a path's connection. The manager numbers every dial it starts, so that the events and
// frames of a path's connection can be told from those of an earlier connection of the same path (0: not
// numbered; a connection dialled outside a manager).
using DialId = std::uint64_t;

// One received frame as the connection manager gets it. `path_id` is the id written in the frame (it picks
// the de-obfuscation), `arrived_on` and `dial` the path and the dial of the connection that carried it
// (frames that do not decode count against that connection, so that one relay cannot discredit another
// relay's path, nor a path's old connection its new one).
struct DownlinkPacket {
    Bytes data;  // the frame from byte 21 on (a copy; may be empty)
    std::uint32_t seq = 0;
    std::uint8_t path_id = 0;
    std::uint8_t arrived_on = 0;
    DialId dial = 0;

    std::size_t queued_bytes() const { return data.size(); }
};

// What the flow between the I/O loop and the paths drops instead of waiting (a datagram tunnel drops
// under congestion; a wait here could stall every path for one slow side). Shared by the manager and its
// path tasks.
struct FlowCounters {
    std::atomic<std::uint64_t> uplink_dropped{0};    // no live path had room in its writer
    std::atomic<std::uint64_t> uplink_stale{0};      // waited in a path's writer past kMaxQueueDelay
    std::atomic<std::uint64_t> downlink_dropped{0};  // the downlink channel was full
    // Their debug lines come a few per window, with the running count, never one per datagram.
    tavik_base::log::LogLimit uplink_notes, stale_notes, downlink_notes;
};

// A path's I/O task has ended. It does not say why; `dial` says which of the path's connections it was.
struct PathEvent {
    std::uint8_t path_id = 0;
    DialId dial = 0;
};

// The sending end of a path's writer channel: whole frames, each with the time it was queued (a frame
// that has waited past kMaxQueueDelay when its turn comes is dropped, not sent). When every copy is gone
// the path's I/O task closes its transport and ends.
using QueuedFrame = tavik_transport::Outgoing;
using PathWriter = tavik_base::Sender<QueuedFrame>;
using DownlinkSender = tavik_base::Sender<DownlinkPacket>;
using PathEventSender = tavik_base::Sender<PathEvent>;

// The frame for one uplink envelope, allocated once at its final size.
Bytes encode_frame(const SessionId& session_id, std::uint32_t seq, std::uint8_t path_id,
                   std::span<const std::uint8_t> payload);

// None for a message of 20 bytes or fewer (not a frame). The session id is not examined.
std::optional<DownlinkPacket> parse_frame(std::span<const std::uint8_t> message);

// Dials one endpoint: its pin, its names (TLS server name: `front_sni`, else `sni`, else the address text;
// request host: `sni`, else the address text) and the WebSocket connect. Errors: "invalid cert_hash: {}",
// "gRPC endpoints not supported in this build", "WSS connect failed: {}". Takes the endpoint by value so
// that the dial owns everything it touches (it may outlive its caller under a time-out).
boost::asio::awaitable<tavik_base::Result<std::unique_ptr<tavik_transport::TransportConnection>>>
dial_endpoint(Endpoint endpoint);

struct ProbeWinner {
    Endpoint endpoint;
    std::unique_ptr<tavik_transport::TransportConnection> connection;
};

// Dials every endpoint at once, each under `timeout`, and waits for all of them; then keeps one success
// chosen at random (logging the choice) and destroys the others at once, without a close frame. Error when
// none succeeded: "relay {}: all {} endpoints failed; errors: {}" with the per-endpoint texts in order.
boost::asio::awaitable<tavik_base::Result<ProbeWinner>> probe_endpoints(std::string relay_id,
                                                                        std::vector<Endpoint> endpoints,
                                                                        std::chrono::milliseconds timeout);

// Dials the relay's Wss endpoints (probe_endpoints with `probe_timeout`), sends `handshake` as the first
// message, then starts the path's I/O task and returns the path's writer. Errors: "relay {} has no endpoints
// with supported transports (Wss)", the probe's, "Failed to send handshake: {}".
// `counters` (none: the path keeps its own) count what the path task drops; `dial` marks the connection's
// frames and its event.
boost::asio::awaitable<tavik_base::Result<PathWriter>> dial_path_and_spawn_io(
    std::uint8_t path_id, const RelayInfo& relay, Bytes handshake, DownlinkSender downlink_tx,
    PathEventSender path_event_tx, std::chrono::milliseconds probe_timeout = kProbeTimeout,
    std::shared_ptr<FlowCounters> counters = nullptr, DialId dial = 0);

// The path's I/O task: frames from `writer_rx` go out (ready ones batched; stale ones dropped and counted)
// while frames of more than 20
// bytes from the relay go to `downlink_tx` (dropped and counted when that channel is full or closed: the
// task never waits for the I/O loop), until the writer channel closes (close frame sent), a send fails or
// stays stalled past the transport's limit, or the receive ends. Every exit logs and then reports a
// PathEvent. The writer channel is closed just before the event is queued: once the event has been taken
// the writer is found closed, and a writer found closed means the event is on its way.
boost::asio::awaitable<void> path_io_task(std::uint8_t path_id,
                                          std::unique_ptr<tavik_transport::TransportConnection> connection,
                                          tavik_base::Receiver<QueuedFrame> writer_rx, DownlinkSender downlink_tx,
                                          PathEventSender path_event_tx, std::shared_ptr<FlowCounters> counters,
                                          DialId dial = 0);

}  // namespace tavik_client::connection
