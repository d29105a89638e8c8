// The connection manager once connected: downlink processing with the periodic adaptation, the reorder
// poll, the background dials' results, path death and return, redialling one path, and the full reset.
// Everything here runs in the I/O loop task, the manager's only owner.

#include <fmt/format.h>

#include "base/log.hpp"
#include "client/connection.hpp"

namespace tavik_client::connection {

namespace asio = boost::asio;
namespace log = tavik_base::log;

namespace {
constexpr const char* kTarget = "tavik_client::connection";
}  // namespace

std::vector<DownlinkItem> ConnectionManager::process_downlink(DownlinkPacket packet) {
    drain_in_flight_dials();
    const auto now = now_();
    auto items = session_->recv_packet(packet.path_id, packet.seq, packet.data, now);
    // Runs on the first packet after each 5-second span, never while nothing arrives.
    if (now - last_adapt_ >= kAdaptPeriod) {
        session_->update_adaptive_params();
        last_adapt_ = now;
    }
    return items;
}

std::vector<DownlinkItem> ConnectionManager::poll_reorder() {
    drain_in_flight_dials();
    std::vector<DownlinkItem> items;
    session_->open_released(session_->reorder.poll(now_()), items, ClientSession::DecryptFailures::Silent);
    return items;
}

void ConnectionManager::drain_in_flight_dials() {
    if (!in_flight_dials_) return;

    std::vector<std::pair<std::uint8_t, PathWriter>> connected;
    std::vector<RelayFailure> failures;
    bool closed = false;
    for (;;) {
        auto taken = in_flight_dials_->try_recv();
        if (!taken) {
            closed = taken.error() == tavik_base::TryRecvError::Closed;
            break;
        }
        auto& result = *taken;
        if (result.result) {
            TAVIK_LOG_INFO(kTarget, fmt::format("Path {} connected (background), relay {}", result.path_id,
                                                result.relay.id));
            connected.emplace_back(result.path_id, std::move(result.result).value());
        } else {
            TAVIK_LOG_WARN(kTarget, fmt::format("Path {} failed to connect to relay {} (background): {}",
                                                result.path_id, result.relay.id, result.result.error()));
            failures.push_back(RelayFailure{std::move(result.relay), std::move(result.result).error()});
        }
    }

    for (auto& [path_id, writer] : connected) {
        paths_.insert_or_assign(path_id, std::move(writer));
        note_path_up(path_id);
    }
    if (!connected.empty()) session_->distributor.update_weights(session_->path_monitor);
    report_failures(std::move(failures));
    if (closed) in_flight_dials_.reset();
}

void ConnectionManager::mark_path_dead(std::uint8_t path_id) {
    paths_.erase(path_id);  // the path's task, if still running, closes its transport and ends
    if (auto* q = session_->path_monitor.get_mut(path_id)) q->mark_inactive();
    session_->distributor.update_weights(session_->path_monitor);
    TAVIK_LOG_INFO(kTarget, fmt::format("Path {} marked dead, scheduler updated ({} active paths)", path_id,
                                        active_path_count()));
}

void ConnectionManager::mark_path_alive(std::uint8_t path_id) {
    if (auto* q = session_->path_monitor.get_mut(path_id)) q->mark_active();
    session_->distributor.update_weights(session_->path_monitor);
}

asio::awaitable<tavik_base::Result<void>> ConnectionManager::connect_path(std::uint8_t path_id,
                                                                          RelayInfo relay) {
    const auto params = session_->add_path(path_id);
    // Not used for sending until the dial succeeds; the nominal sample gives it a round trip for the weights.
    auto* record = session_->path_monitor.get_mut(path_id);
    record->mark_inactive();
    record->record_success(kFirstRtt, kFirstRttBytes);
    session_->distributor.update_weights(session_->path_monitor);

    auto handshake = build_handshake(path_id, params);
    if (!handshake) co_return tavik_base::unexpected(std::move(handshake).error());
    auto writer = co_await dial_path_and_spawn_io(path_id, relay, std::move(handshake).value(), downlink_.tx,
                                                  path_events_.tx);
    if (!writer) co_return tavik_base::unexpected(std::move(writer).error());
    paths_.insert_or_assign(path_id, std::move(writer).value());
    if (auto* q = session_->path_monitor.get_mut(path_id)) q->mark_active();
    co_return tavik_base::Result<void>{};
}

asio::awaitable<tavik_base::Result<ReconnectOutcome>> ConnectionManager::try_reconnect_path(
    std::uint8_t path_id) {
    auto known = path_relays_.find(path_id);
    if (known == path_relays_.end()) co_return tavik_base::fail("No relay info for path {}", path_id);
    RelayInfo relay = known->second;

    auto dialled = co_await connect_path(path_id, std::move(relay));
    if (!dialled) {
        TAVIK_LOG_WARN(
            kTarget, fmt::format("Path {} reconnect attempt failed: {}", path_id, dialled.error().message()));
        co_return ReconnectOutcome::AttemptFailed;
    }
    TAVIK_LOG_INFO(kTarget, fmt::format("Path {} reconnected successfully", path_id));
    session_->update_adaptive_params();
    co_return ReconnectOutcome::Reconnected;
}

asio::awaitable<void> ConnectionManager::reset_session() {
    TAVIK_LOG_WARN(kTarget, "Performing full session reset (new session ID + E2E keys)");

    // Results still waiting (writers among them) are destroyed with the receiver; dials still running find
    // it gone and destroy theirs.
    if (in_flight_dials_) in_flight_dials_->close();
    in_flight_dials_.reset();
    paths_.clear();  // every live path's task closes its connection and ends
    // The old paths keep their senders of the old channels until they end: their last packets and events
    // stay there and never reach the new session's receivers.
    downlink_ = ChannelEnds<DownlinkPacket>::make(kDownlinkCapacity);
    path_events_ = ChannelEnds<PathEvent>::make(kPathEventCapacity);

    // The key was accepted at creation, so only an allocation failure can refuse a new session.
    auto fresh = ClientSession::create(config_.server_public_key);
    if (!fresh) {
        TAVIK_LOG_ERROR(kTarget, fmt::format("session reset: no new session: {}", fresh.error().to_string()));
    } else {
        session_ = std::move(fresh).value();
    }

    std::vector<std::uint8_t> ids;
    for (const auto& entry : path_relays_) ids.push_back(entry.first);
    for (const auto path_id : ids) {
        RelayInfo relay = path_relays_.at(path_id);
        const std::string relay_id = relay.id;
        auto dialled = co_await connect_path(path_id, std::move(relay));
        if (dialled) {
            TAVIK_LOG_INFO(kTarget, fmt::format("Path {} reconnected after session reset (relay {})", path_id,
                                                relay_id));
        } else {
            TAVIK_LOG_WARN(kTarget, fmt::format("Path {} failed to reconnect after session reset: {}",
                                                path_id, dialled.error().message()));
        }
    }
    session_->update_adaptive_params();

    const auto& id = session_->session_id;
    TAVIK_LOG_INFO(kTarget, fmt::format("Session reset complete. New session {:02x}{:02x}{:02x}{:02x}...",
                                        id[0], id[1], id[2], id[3]));
}

}  // namespace tavik_client::connection
