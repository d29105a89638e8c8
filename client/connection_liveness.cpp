// The connection manager once connected: downlink processing with the periodic adaptation, the reorder
// poll, the background dials' results, path death and return, redialling one path, and the full reset.
// Everything here runs in the I/O loop task, the manager's only owner.

#include <fmt/format.h>

#include "base/log.hpp"
#include "client/connection.hpp"

namespace tavik_client::connection {

namespace log = tavik_base::log;

namespace {
constexpr const char* kTarget = "tavik_client::connection";
}  // namespace

std::vector<DownlinkItem> ConnectionManager::process_downlink(DownlinkPacket packet) {
    drain_in_flight_dials();
    const auto now = now_();
    // Only the path's current connection answers for what it carries: a frame still queued from an earlier
    // connection of the path says nothing about the new one (and decodes with the old parameters only).
    const bool current = packet.dial == current_dial(packet.arrived_on);
    auto items = session_->recv_packet(packet.path_id, packet.seq, packet.data,
                                       current ? std::optional(packet.arrived_on) : std::nullopt, now);
    // Runs on the first packet after each 5-second span, never while nothing arrives.
    if (now - last_adapt_ >= kAdaptPeriod) {
        session_->update_adaptive_params();
        last_adapt_ = now;
    }
    // Failures switched the carrying path's record off while it still has a writer: nothing would ever
    // revive it (no event, no retry) while the scheduler had already stopped using it.
    if (const auto* q = session_->path_monitor.get(packet.arrived_on);
        current && q && !q->active && paths_.contains(packet.arrived_on))
        switch_off(packet.arrived_on);
    return items;
}

std::vector<DownlinkItem> ConnectionManager::poll_reorder() {
    drain_in_flight_dials();
    std::vector<DownlinkItem> items;
    session_->open_released(session_->reorder.poll(now_()), items, ClientSession::DecryptFailures::Silent);
    return items;
}

void ConnectionManager::switch_off(std::uint8_t path_id) {
    const auto* q = session_->path_monitor.get(path_id);
    TAVIK_LOG_WARN(kTarget, fmt::format("Path {} switched off: {} frames in a row on it did not de-obfuscate", path_id,
                                        q ? q->consecutive_failures : 0));
    // Its task sends a close frame, reports its end, and the I/O loop redials it with fresh parameters.
    paths_.erase(path_id);
    session_->distributor.update_weights(session_->path_monitor);
}

void ConnectionManager::drain_in_flight_dials() {
    if (dialling_.empty()) return;

    std::vector<RelayFailure> failures;
    for (;;) {
        auto taken = dials_->rx.try_recv();
        if (!taken) break;
        dialling_.erase(taken->path_id);
        take_dial_result(std::move(*taken), failures);
    }
    report_failures(std::move(failures));
}

bool ConnectionManager::ended_before_taken(const PathDialResult& result) {
    // Its event came first (the loop has marked the path dead already), or its task has ended and its event
    // is on its way: the task closes the writer channel just before it queues the event.
    const bool ended = ended_in_flight_.erase(result.path_id) > 0 && result.result.has_value();
    if (!ended && !(result.result.has_value() && result.result->is_closed())) return false;
    TAVIK_LOG_DEBUG(kTarget, fmt::format("Path {} closed before its dial's result was taken in; not brought into use",
                                         result.path_id));
    return true;
}

void ConnectionManager::take_dial_result(PathDialResult result, std::vector<RelayFailure>& first_connect_failures) {
    const std::uint8_t path_id = result.path_id;
    if (ended_before_taken(result)) {
        // Nothing to report: the path's death is the event's, and the loop schedules its retry from there.
        if (result.kind == DialKind::Reset) reset_dial_ended();
        return;
    }
    const bool up = result.result.has_value();
    if (up) {
        paths_.insert_or_assign(path_id, std::move(result.result).value());
        // A first dial gets its nominal round trip now; a redial was given it when it started.
        if (result.kind == DialKind::FirstConnect) {
            note_path_up(path_id);
        } else if (auto* q = session_->path_monitor.get_mut(path_id)) {
            q->mark_active();
        }
        // In use at once, whatever the other dials still take (a silent relay's takes its full time-out).
        session_->distributor.update_weights(session_->path_monitor);
    }
    switch (result.kind) {
        case DialKind::FirstConnect:
            if (up) {
                TAVIK_LOG_INFO(kTarget, fmt::format("Path {} connected (background), relay {}", path_id, result.relay.id));
            } else {
                TAVIK_LOG_WARN(kTarget, fmt::format("Path {} failed to connect to relay {} (background): {}", path_id,
                                                    result.relay.id, result.result.error()));
                first_connect_failures.push_back(RelayFailure{std::move(result.relay), std::move(result.result).error()});
            }
            return;
        case DialKind::Retry:
            if (up) {
                session_->update_adaptive_params();
                retry_outcomes_.push_back({path_id, ReconnectOutcome::Reconnected, {}});
            } else {
                retry_outcomes_.push_back({path_id, ReconnectOutcome::AttemptFailed, std::move(result.result).error()});
            }
            return;
        case DialKind::Reset:
            if (up) {
                TAVIK_LOG_INFO(kTarget, fmt::format("Path {} reconnected after session reset (relay {})", path_id,
                                                    result.relay.id));
            } else {
                TAVIK_LOG_WARN(kTarget, fmt::format("Path {} failed to reconnect after session reset: {}", path_id,
                                                    result.result.error()));
            }
            reset_dial_ended();
            return;
    }
}

void ConnectionManager::reset_dial_ended() {
    if (reset_dials_left_ == 0 || --reset_dials_left_ > 0) return;
    session_->update_adaptive_params();
    reset_done_ = true;
    const auto& id = session_->session_id;
    TAVIK_LOG_INFO(kTarget, fmt::format("Session reset complete. New session {:02x}{:02x}{:02x}{:02x}...", id[0], id[1],
                                        id[2], id[3]));
}

void ConnectionManager::mark_path_dead(std::uint8_t path_id) {
    paths_.erase(path_id);  // the path's task, if still running, closes its transport and ends
    // The dial in flight made the connection that ended: its result must not revive the path.
    if (dialling_.contains(path_id)) ended_in_flight_.insert(path_id);
    if (auto* q = session_->path_monitor.get_mut(path_id)) q->mark_inactive();
    session_->distributor.update_weights(session_->path_monitor);
    TAVIK_LOG_INFO(kTarget, fmt::format("Path {} marked dead, scheduler updated ({} active paths)", path_id,
                                        active_path_count()));
}

void ConnectionManager::mark_path_alive(std::uint8_t path_id) {
    // A path without a writer carries nothing: counted active, it would hold back a reset for nothing.
    if (!paths_.contains(path_id)) return;
    if (auto* q = session_->path_monitor.get_mut(path_id)) q->mark_active();
    session_->distributor.update_weights(session_->path_monitor);
}

tavik_base::Result<bool> ConnectionManager::start_reconnect(std::uint8_t path_id) {
    auto known = path_relays_.find(path_id);
    if (known == path_relays_.end()) return tavik_base::fail("No relay info for path {}", path_id);
    // One dial per path at a time: its result has a slot of its own in the dial-result channel.
    if (dialling_.contains(path_id)) return false;
    std::string error;
    if (!start_dial(path_id, known->second, DialKind::Retry, error))
        retry_outcomes_.push_back({path_id, ReconnectOutcome::AttemptFailed, std::move(error)});
    return true;
}

void ConnectionManager::report_retry(const RetryOutcome& outcome) {
    if (outcome.outcome == ReconnectOutcome::Reconnected) {
        TAVIK_LOG_INFO(kTarget, fmt::format("Path {} reconnected successfully", outcome.path_id));
    } else {
        TAVIK_LOG_WARN(kTarget, fmt::format("Path {} reconnect attempt failed: {}", outcome.path_id, outcome.error));
    }
}

void ConnectionManager::reset_session() {
    TAVIK_LOG_WARN(kTarget, "Performing full session reset (new session ID + E2E keys)");

    // Results still waiting (writers among them) are destroyed with the old channel; dials still running
    // find it gone and destroy theirs.
    dials_.reset();
    dialling_.clear();
    ended_in_flight_.clear();
    retry_outcomes_.clear();
    paths_.clear();  // every live path's task closes its connection and ends
    // The old paths keep their senders of the old channels until they end: their last packets and events
    // stay there and never reach the new session's receivers.
    downlink_ = ChannelEnds<DownlinkPacket>::make(kDownlinkCapacity, kDownlinkBytes);
    path_events_ = ChannelEnds<PathEvent>::make(kPathEventCapacity);

    // The key was accepted at creation, so only an allocation failure can refuse a new session.
    auto fresh = ClientSession::create(config_.server_public_key);
    if (!fresh) {
        TAVIK_LOG_ERROR(kTarget, fmt::format("session reset: no new session: {}", fresh.error().to_string()));
    } else {
        session_ = std::move(fresh).value();
    }

    // Every path dials at once, in the background: a relay that does not answer holds up nothing, and the
    // session is back as soon as the fastest relay answers.
    reset_dials_left_ = path_relays_.size() + 1;  // +1: held until every dial has been started
    reset_done_ = false;
    for (const auto& [path_id, relay] : path_relays_) {
        std::string error;
        if (executor_ && start_dial(path_id, relay, DialKind::Reset, error)) continue;
        if (!executor_) error = "no executor to dial on";
        TAVIK_LOG_WARN(kTarget, fmt::format("Path {} failed to reconnect after session reset: {}", path_id, error));
        reset_dial_ended();
    }
    session_->update_adaptive_params();
    reset_dial_ended();
}

}  // namespace tavik_client::connection
