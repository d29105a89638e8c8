#include "client/connection_path.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "base/log.hpp"
#include "base/random.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "transport/duplex.hpp"
#include "transport/tls_config.hpp"
#include "transport/websocket.hpp"

namespace tavik_client::connection {

namespace asio = boost::asio;
namespace log = tavik_base::log;
namespace tls_config = tavik_transport::tls_config;
using relay_discovery::EndpointTransport;
using tavik_transport::TransportConnection;
using Connection = std::unique_ptr<TransportConnection>;

namespace {

constexpr const char* kTarget = "tavik_client::connection";

// "Wss 1.2.3.4:443", the way the probe's texts name an endpoint.
std::string endpoint_label(const Endpoint& ep) {
    return fmt::format("{} {}:{}", relay_discovery::display_name(ep.transport), ep.ip.to_string(), ep.port);
}

std::string sni_debug(const std::optional<std::string>& sni) {
    if (!sni) return "None";
    std::string out = "Some(";
    log::append_quoted(out, *sni);
    out.push_back(')');
    return out;
}

}  // namespace

Bytes encode_frame(const SessionId& session_id, std::uint32_t seq, std::uint8_t path_id,
                   std::span<const std::uint8_t> payload) {
    Bytes frame(kFrameHeaderLen + payload.size());
    std::copy(session_id.begin(), session_id.end(), frame.begin());
    frame[16] = static_cast<std::uint8_t>(seq >> 24);
    frame[17] = static_cast<std::uint8_t>(seq >> 16);
    frame[18] = static_cast<std::uint8_t>(seq >> 8);
    frame[19] = static_cast<std::uint8_t>(seq);
    frame[20] = path_id;
    std::copy(payload.begin(), payload.end(), frame.begin() + kFrameHeaderLen);
    return frame;
}

std::optional<DownlinkPacket> parse_frame(std::span<const std::uint8_t> message) {
    if (message.size() < kFrameHeaderLen) return std::nullopt;
    DownlinkPacket p;
    p.seq = std::uint32_t{message[16]} << 24 | std::uint32_t{message[17]} << 16 |
            std::uint32_t{message[18]} << 8 | std::uint32_t{message[19]};
    p.path_id = message[20];
    p.data.assign(message.begin() + kFrameHeaderLen, message.end());
    return p;
}

asio::awaitable<tavik_base::Result<Connection>> dial_endpoint(Endpoint endpoint) {
    auto pin = tls_config::parse_hash_hex(endpoint.cert_hash);
    if (!pin) co_return tavik_base::fail("invalid cert_hash: {}", pin.error().to_string());
    if (endpoint.transport == EndpointTransport::Grpc)
        co_return tavik_base::fail("gRPC endpoints not supported in this build");

    // The request names `sni` (else the address); the TLS handshake names `front_sni` when there is one.
    std::string host = endpoint.sni ? *endpoint.sni : endpoint.ip.to_string();
    auto ws = co_await tavik_transport::websocket::connect(
        tavik_base::SocketAddr{endpoint.ip, endpoint.port}, std::move(host),
        tls_config::client_tls_config_pinned_http1_only(*pin), endpoint.front_sni);
    if (!ws) co_return tavik_base::fail("WSS connect failed: {}", ws.error().to_string());
    co_return Connection(std::move(ws).value());
}

asio::awaitable<tavik_base::Result<ProbeWinner>> probe_endpoints(std::string relay_id,
                                                                 std::vector<Endpoint> endpoints,
                                                                 std::chrono::milliseconds timeout) {
    // Each probe owns its endpoint copy: a probe that times out is left to end on its own.
    std::vector<asio::awaitable<tavik_base::Result<Connection>>> probes;
    probes.reserve(endpoints.size());
    for (const auto& ep : endpoints) probes.push_back(dial_endpoint(ep));
    auto outcomes = co_await tavik_base::run_all_with_timeout(std::move(probes), timeout);

    std::vector<ProbeWinner> successes;
    std::vector<std::string> failures;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        auto& outcome = outcomes[i];
        if (!outcome) {
            failures.push_back(
                fmt::format("{} -> timeout {}ms", endpoint_label(endpoints[i]), timeout.count()));
        } else if (!*outcome) {
            failures.push_back(
                fmt::format("{} -> {}", endpoint_label(endpoints[i]), outcome->error().message()));
        } else {
            successes.push_back(ProbeWinner{endpoints[i], std::move(*outcome).value()});
        }
    }
    if (successes.empty()) {
        co_return tavik_base::fail("relay {}: all {} endpoints failed; errors: {}", relay_id,
                                   endpoints.size(), fmt::join(failures, " | "));
    }

    const std::size_t pick = tavik_base::random::uniform_index(successes.size());
    ProbeWinner chosen = std::move(successes[pick]);
    successes.erase(successes.begin() + static_cast<std::ptrdiff_t>(pick));
    TAVIK_LOG_INFO(kTarget, fmt::format("relay {}: chose endpoint {} sni={} (dropped {} other successes)",
                                        relay_id, endpoint_label(chosen.endpoint),
                                        sni_debug(chosen.endpoint.sni), successes.size()));
    successes.clear();  // the other connections close here, without a close frame
    co_return chosen;
}

asio::awaitable<tavik_base::Result<PathWriter>> dial_path_and_spawn_io(
    std::uint8_t path_id, const RelayInfo& relay, Bytes handshake, DownlinkSender downlink_tx,
    PathEventSender path_event_tx, std::chrono::milliseconds probe_timeout,
    std::shared_ptr<FlowCounters> counters, DialId dial) {
    std::vector<Endpoint> wss;
    std::copy_if(relay.endpoints.begin(), relay.endpoints.end(), std::back_inserter(wss),
                 [](const Endpoint& ep) { return ep.transport == EndpointTransport::Wss; });
    if (wss.empty())
        co_return tavik_base::fail("relay {} has no endpoints with supported transports (Wss)", relay.id);

    auto winner = co_await probe_endpoints(relay.id, std::move(wss), probe_timeout);
    if (!winner) co_return tavik_base::unexpected(std::move(winner).error());
    Connection connection = std::move(winner->connection);

    // Nothing is read here: whatever the relay sends is the I/O task's to read as frames.
    auto sent = co_await connection->send(std::move(handshake));
    if (!sent) co_return tavik_base::fail("Failed to send handshake: {}", sent.error().to_string());

    auto [writer, writer_rx] = tavik_base::channel<QueuedFrame>(kWriterCapacity);
    if (!counters) counters = std::make_shared<FlowCounters>();
    tavik_base::spawn(co_await asio::this_coro::executor,
                      path_io_task(path_id, std::move(connection), std::move(writer_rx),
                                   std::move(downlink_tx), std::move(path_event_tx), std::move(counters), dial));
    co_return std::move(writer);
}

asio::awaitable<void> path_io_task(std::uint8_t path_id, Connection connection,
                                   tavik_base::Receiver<QueuedFrame> writer_rx, DownlinkSender downlink_tx,
                                   PathEventSender path_event_tx, std::shared_ptr<FlowCounters> counters,
                                   DialId dial) {
    using tavik_transport::DuplexEnd;
    // A frame that waited too long in the writer is dropped instead of sent: behind a queue of seconds,
    // WireGuard's handshakes and everything interactive would wait as long.
    tavik_transport::DuplexOptions options;
    options.on_stale = [&counters, path_id](const tavik_transport::Message&) {
        const auto stale = counters->uplink_stale.fetch_add(1, std::memory_order_relaxed) + 1;
        if (log::admit_line(counters->stale_notes, log::Level::Debug, kTarget))
            TAVIK_LOG_DEBUG(kTarget, "frame waited too long in the path's queue, dropped", log::field("path", unsigned{path_id}),
                            log::field("dropped", stale));
    };
    // Never waits for the I/O loop: a full downlink channel drops the frame (counted), so the path keeps
    // reading and sending whatever the loop is doing. A closed channel (the manager reset) drops it too.
    auto end = co_await tavik_transport::run_duplex(
        *connection, writer_rx, [&downlink_tx, &counters, path_id, dial](tavik_transport::Message message) {
            auto packet = parse_frame(message);
            if (!packet) return;
            packet->arrived_on = path_id;
            packet->dial = dial;
            auto queued = downlink_tx.try_send(std::move(*packet));
            if (queued || queued.error() != tavik_base::TrySendError::Full) return;
            const auto dropped = counters->downlink_dropped.fetch_add(1, std::memory_order_relaxed) + 1;
            if (log::admit_line(counters->downlink_notes, log::Level::Debug, kTarget))
                TAVIK_LOG_DEBUG(kTarget, "downlink channel full, frame dropped", log::field("path", unsigned{path_id}),
                                log::field("dropped", dropped));
        },
        std::move(options));

    switch (end) {
        case DuplexEnd::WriterClosed:
            TAVIK_LOG_DEBUG(kTarget, fmt::format("Path {} writer closed, closing transport", path_id));
            break;
        case DuplexEnd::SendFailed:
            TAVIK_LOG_WARN(kTarget, fmt::format("Path {} send failed, disconnecting", path_id));
            break;
        case DuplexEnd::SendStalled:
            TAVIK_LOG_WARN(kTarget, fmt::format("Path {} send stalled for {}s, disconnecting", path_id,
                                                std::chrono::duration_cast<std::chrono::seconds>(
                                                    tavik_transport::kPeerStallLimit)
                                                    .count()));
            break;
        case DuplexEnd::RecvEnded:
        case DuplexEnd::RecvFailed:
            TAVIK_LOG_WARN(kTarget, fmt::format("Path {} recv failed, disconnecting", path_id));
            break;
    }
    // The connection goes first: a send still stalled in it ends now, not when the event is taken.
    connection.reset();
    // The writer closes before the event is queued: whoever has taken the event finds the writer closed, so
    // a dial result taken in after it cannot bring the ended connection into use (and a writer found closed
    // means the event is on its way).
    writer_rx.close();
    // An event must not be lost (the path would never be redialled), and waiting for room is safe: the I/O
    // loop takes events without ever waiting on a path. A closed channel (the manager reset or gone) is
    // skipped.
    co_await path_event_tx.send(PathEvent{path_id, dial});
}

}  // namespace tavik_client::connection
