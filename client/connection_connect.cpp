// The connection manager's construction, the first connect with its background dials, the handshake
// record of a path, and the uplink send.

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "client/connection.hpp"

namespace tavik_client::connection {

namespace asio = boost::asio;
namespace log = tavik_base::log;
namespace crypto = tavik_core::crypto;
namespace types = tavik_core::types;

namespace {

constexpr const char* kTarget = "tavik_client::connection";

// One dial in the background, in a task of its own. There is always room for its result (one slot per
// path, one dial per path at a time); when the receiver is gone (a reset) the result, and a writer in it, is
// destroyed here, which ends the new path.
asio::awaitable<void> path_dial_task(std::uint8_t path_id, RelayInfo relay, Bytes handshake, DialKind kind,
                                     DialId dial, std::chrono::milliseconds probe_timeout,
                                     DownlinkSender downlink_tx, PathEventSender path_event_tx,
                                     std::shared_ptr<FlowCounters> counters,
                                     tavik_base::Sender<PathDialResult> results) {
    auto writer = co_await dial_path_and_spawn_io(path_id, relay, std::move(handshake), std::move(downlink_tx),
                                                  std::move(path_event_tx), probe_timeout, std::move(counters), dial);
    PathDialResult result{path_id, std::move(relay),
                          writer ? tavik_base::Result<PathWriter, std::string>(std::move(writer).value())
                                 : tavik_base::unexpected(writer.error().message()),
                          kind, dial};
    (void)results.try_send(std::move(result));
}

template <typename T>
tavik_base::Receiver<T> closed_receiver() {
    return tavik_base::channel<T>(1).second;  // its only sender is already gone
}

}  // namespace

ConnectionManager::ConnectionManager(ClientConfig config, std::unique_ptr<ClientSession> session, Now now,
                                     std::chrono::milliseconds probe_timeout)
    : config_(std::move(config)),
      session_(std::move(session)),
      downlink_(ChannelEnds<DownlinkPacket>::make(kDownlinkCapacity, kDownlinkBytes)),
      path_events_(ChannelEnds<PathEvent>::make(kPathEventCapacity)),
      now_(std::move(now)),
      last_adapt_(now_()),
      probe_timeout_(probe_timeout) {}

tavik_base::Result<std::unique_ptr<ConnectionManager>> ConnectionManager::create(ClientConfig config, Now now,
                                                                                 std::chrono::milliseconds probe_timeout) {
    auto session = ClientSession::create(config.server_public_key);
    if (!session) return tavik_base::fail("unusable server public key: {}", session.error().to_string());
    return std::unique_ptr<ConnectionManager>(
        new ConnectionManager(std::move(config), std::move(session).value(), std::move(now), probe_timeout));
}

tavik_base::Result<Bytes> ConnectionManager::build_handshake(std::uint8_t path_id,
                                                             const types::ObfuscationParams& params) {
    const auto payload_json =
        types::to_json(types::E2eHandshakePayload{config_.user_token, config_.desired_region});
    auto sealed = crypto::encrypt_to_public_key(config_.server_public_key, payload_json.span());
    if (!sealed) return tavik_base::fail("Failed to encrypt handshake: {}", sealed.error().to_string());

    types::ClientHandshake handshake;
    handshake.session_id.assign(session_->session_id.begin(), session_->session_id.end());
    handshake.path_id = path_id;
    const auto& eph = session_->e2e.client_public();
    handshake.eph_public_key.assign(eph.begin(), eph.end());
    handshake.obfuscation_params = params;
    handshake.e2e_encrypted_payload = std::move(sealed).value();
    handshake.target_server_pubkey_hash = crypto::server_pubkey_hash(config_.server_public_key);
    return types::to_json(handshake);
}

void ConnectionManager::note_path_up(std::uint8_t path_id) {
    if (auto* q = session_->path_monitor.get_mut(path_id)) {
        q->mark_active();
        q->record_success(kFirstRtt, kFirstRttBytes);
    }
}

void ConnectionManager::report_failures(std::vector<RelayFailure> failures) {
    if (failures.empty() || !executor_) return;
    spawn_burn_reports(*executor_, config_.user_token, relays_, std::move(failures));
}

bool ConnectionManager::start_dial(std::uint8_t path_id, const RelayInfo& relay, DialKind kind, std::string& error) {
    const auto params = session_->add_path(path_id);
    // Not used for sending until its dial succeeds. A redial keeps the nominal round trip meanwhile, so the
    // weights have a figure for it the moment it comes back.
    auto* record = session_->path_monitor.get_mut(path_id);
    record->mark_inactive();
    if (kind != DialKind::FirstConnect) record->record_success(kFirstRtt, kFirstRttBytes);
    session_->distributor.update_weights(session_->path_monitor);
    auto handshake = build_handshake(path_id, params);
    if (!handshake) {
        error = handshake.error().message();
        return false;
    }
    spawn_dial(path_id, relay, std::move(handshake).value(), kind);
    return true;
}

void ConnectionManager::spawn_dial(std::uint8_t path_id, RelayInfo relay, Bytes handshake, DialKind kind) {
    if (!dials_) dials_ = ChannelEnds<PathDialResult>::make(std::max<std::size_t>(path_relays_.size(), 1));
    dialling_.insert(path_id);
    const DialId dial = ++last_dial_;
    latest_dial_[path_id] = dial;
    tavik_base::spawn(*executor_, path_dial_task(path_id, std::move(relay), std::move(handshake), kind, dial,
                                                 probe_timeout_, downlink_.tx, path_events_.tx, counters_, dials_->tx));
}

asio::awaitable<tavik_base::Result<void>> ConnectionManager::connect(std::vector<RelayInfo> relays) {
    const auto started = now_();
    const std::size_t n = std::min<std::size_t>(relays.size(), config_.num_paths);
    if (n == 0) co_return tavik_base::fail("Failed to connect to any relay");

    relays_ = relays;
    struct Setup {
        std::uint8_t path_id;
        Bytes handshake;
    };
    std::vector<Setup> setups;
    setups.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto path_id = static_cast<std::uint8_t>(i);
        path_relays_.insert_or_assign(path_id, relays[i]);
        const auto params = session_->add_path(path_id);
        // Not used for sending until its dial succeeds.
        session_->path_monitor.get_mut(path_id)->mark_inactive();
        auto handshake = build_handshake(path_id, params);
        if (!handshake) co_return tavik_base::unexpected(std::move(handshake).error());
        setups.push_back(Setup{path_id, std::move(handshake).value()});
    }
    session_->distributor.update_weights(session_->path_monitor);

    executor_ = co_await asio::this_coro::executor;
    dials_ = ChannelEnds<PathDialResult>::make(n);
    for (auto& setup : setups)
        spawn_dial(setup.path_id, path_relays_.at(setup.path_id), std::move(setup.handshake), DialKind::FirstConnect);

    std::vector<RelayFailure> failures;
    // Relays that took the handshake and closed the path at once: no failed dial to report, but no path.
    std::vector<RelayFailure> closed;
    while (!dialling_.empty()) {
        auto result = co_await dials_->rx.recv();
        if (!result) break;  // cannot happen while the manager holds a sender; ends the wait all the same
        dialling_.erase(result->path_id);
        // Up and already gone again: its event waits for the I/O loop, which takes it as the path's death.
        if (ended_before_taken(*result)) {
            closed.push_back(RelayFailure{std::move(result->relay), "closed the path right after its handshake"});
            continue;
        }
        if (!result->result) {
            TAVIK_LOG_WARN(kTarget, fmt::format("Path {} failed to connect to relay {}: {}", result->path_id,
                                                result->relay.id, result->result.error()));
            failures.push_back(RelayFailure{std::move(result->relay), std::move(result->result).error()});
            continue;
        }

        const std::uint8_t path_id = result->path_id;
        paths_.insert_or_assign(path_id, std::move(result->result).value());
        note_path_up(path_id);
        session_->update_adaptive_params();
        const std::size_t in_flight = dialling_.size();
        const auto elapsed_ms = tavik_base::whole_ms(now_() - started);
        log::info(kTarget, "Path connected (first-success)", log::field("path_id", path_id),
                  log::field("in_flight", in_flight), log::field("elapsed_ms", elapsed_ms));
        report_failures(std::move(failures));
        co_return tavik_base::Result<void>{};
    }

    failures.insert(failures.end(), std::make_move_iterator(closed.begin()), std::make_move_iterator(closed.end()));
    std::string detail;
    for (const auto& f : failures) {
        if (!detail.empty()) detail += "; ";
        detail += fmt::format("{} => {}", f.relay.id, f.reason);
    }
    if (detail.empty()) detail = "unknown";
    co_return tavik_base::fail("Failed to connect to any relay ({} attempt{} failed): {}", failures.size(),
                               failures.size() == 1 ? "" : "s", detail);
}

bool ConnectionManager::can_take(std::uint8_t path_id) const {
    auto it = paths_.find(path_id);
    return it != paths_.end() && it->second.has_room();
}

tavik_base::Result<void> ConnectionManager::send(std::uint32_t stream_id, std::span<const std::uint8_t> data) {
    drain_in_flight_dials();
    // Only a live path whose writer has room takes the packet: a relay that stops reading fills its own
    // writer and is passed over, never waited for.
    auto out = session_->send_packet(stream_id, data, [this](std::uint8_t p) { return can_take(p); });
    if (!out && active_path_count() == 0) return tavik_base::fail("Failed to distribute packet");
    if (out) {
        // The manager holds a path's only writer, so the room seen above is still there: only a path
        // whose task has just ended refuses.
        auto queued = paths_.at(out->path_id).try_send(
            // Stamped on the steady clock, the one the path task judges its age by (never the test clock).
            QueuedFrame{encode_frame(session_->session_id, out->seq, out->path_id, out->envelope), Clock::now()});
        if (queued) return tavik_base::Result<void>{};
        if (queued.error() == tavik_base::TrySendError::Closed) return tavik_base::fail("path channel closed");
    }
    // Active paths, none able to take it now: a datagram the tunnel drops under congestion, as a link
    // would. WireGuard and whatever runs inside it recover.
    const auto dropped = counters_->uplink_dropped.fetch_add(1, std::memory_order_relaxed) + 1;
    if (log::admit_line(counters_->uplink_notes, log::Level::Debug, kTarget))
        TAVIK_LOG_DEBUG(kTarget, "no live path has room, uplink datagram dropped", log::field("dropped", dropped));
    return tavik_base::Result<void>{};
}

void ConnectionManager::spawn_burn_reports(const asio::any_io_executor& executor,
                                           tavik_base::SecretString user_token, std::vector<RelayInfo> relays,
                                           std::vector<RelayFailure> failures) {
    connection::spawn_burn_reports(executor, std::move(user_token), std::move(relays), std::move(failures));
}

tavik_base::Receiver<DownlinkPacket> ConnectionManager::take_downlink_rx() {
    return std::exchange(downlink_.rx, closed_receiver<DownlinkPacket>());
}

tavik_base::Receiver<PathEvent> ConnectionManager::take_path_event_rx() {
    return std::exchange(path_events_.rx, closed_receiver<PathEvent>());
}

std::size_t ConnectionManager::active_path_count() const {
    return session_->path_monitor.active_paths().size();
}

}  // namespace tavik_client::connection
