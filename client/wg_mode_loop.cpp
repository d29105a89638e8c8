#include "client/wg_mode_loop.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/duration.hpp"
#include "base/interval.hpp"
#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "base/runtime.hpp"
#include "base/select.hpp"

namespace tavik_client::wg_mode {

namespace asio = boost::asio;
namespace log = tavik_base::log;
using connection::ConnectionManager;
using connection::DownlinkPacket;
using connection::PathEvent;
using tavik_core::types::WgCredentialsPayload;

namespace {

constexpr const char* kTarget = "tavik_client::wg_mode";

std::uint32_t saturating_inc(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

}  // namespace

std::chrono::seconds ReconnectSchedule::backoff_after(std::uint32_t failed_attempt) {
    const std::uint32_t exp = std::min<std::uint32_t>(failed_attempt == 0 ? 0 : failed_attempt - 1, 5);
    return std::chrono::seconds(std::min<std::uint32_t>(1u << exp, 30));
}

void ReconnectSchedule::leave_round(const Entry& entry, Ending how) {
    if (!entry.in_flight) return;
    auto it = rounds_.find(entry.round);
    if (it == rounds_.end()) return;
    auto& round = it->second;
    --round.open;
    round.failed |= how == Ending::Failure;
    round.succeeded |= how == Ending::Success;
    if (round.open > 0) return;
    if (round.failed && !round.succeeded) {
        failures_ = saturating_inc(failures_);
        grew_ = true;
    }
    rounds_.erase(it);
}

void ReconnectSchedule::path_died(std::uint8_t path, Clock::time_point now) {
    if (auto it = pending_.find(path); it != pending_.end()) leave_round(it->second, Ending::Abandoned);
    pending_[path] = {now + kFirstRetry, 1};
}

std::vector<std::pair<std::uint8_t, std::uint32_t>> ReconnectSchedule::due(Clock::time_point now) const {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> out;
    for (const auto& [path, entry] : pending_) {
        if (!entry.in_flight && entry.due <= now) out.emplace_back(path, entry.attempt);
    }
    return out;
}

void ReconnectSchedule::started(std::uint8_t path, Round round) {
    auto it = pending_.find(path);
    if (it == pending_.end() || it->second.in_flight) return;
    it->second.in_flight = true;
    it->second.round = round;
    ++rounds_[round].open;
}

std::optional<std::uint32_t> ReconnectSchedule::in_flight(std::uint8_t path) const {
    auto it = pending_.find(path);
    if (it == pending_.end() || !it->second.in_flight) return std::nullopt;
    return it->second.attempt;
}

void ReconnectSchedule::reconnected(std::uint8_t path) {
    if (auto it = pending_.find(path); it != pending_.end()) {
        leave_round(it->second, Ending::Success);
        pending_.erase(it);
    }
    failures_ = 0;
}

void ReconnectSchedule::attempt_failed(std::uint8_t path, std::uint32_t attempt, Clock::time_point now) {
    if (auto it = pending_.find(path); it != pending_.end()) leave_round(it->second, Ending::Failure);
    pending_[path] = {now + backoff_after(attempt), saturating_inc(attempt)};
}

bool ReconnectSchedule::must_reset(std::size_t active_paths) {
    return std::exchange(grew_, false) && failures_ >= kEscalateAfterFailures && active_paths == 0;
}

void ReconnectSchedule::clear() {
    pending_.clear();
    rounds_.clear();
    failures_ = 0;
    grew_ = false;
}

namespace {

// The loop's work on a reconnect tick: the retries that ended since the last tick, the escalation, the
// retries now due. Dials run in the background, so nothing here waits.
struct Retries {
    ConnectionManager& manager;
    ReconnectSchedule& schedule;
    const IoLoopOptions& options;

    // True when the session was reset (the loop then takes the new receivers).
    bool tick() {
        manager.drain_in_flight_dials();
        for (const auto& outcome : manager.take_retry_outcomes()) {
            const std::uint8_t path = outcome.path_id;
            const auto attempt = schedule.in_flight(path);
            if (!attempt) {
                // The manager drops the result of a dial whose path died meanwhile, and a reset forgets
                // every retry, so no outcome should come without its attempt.
                TAVIK_LOG_DEBUG(kTarget, fmt::format("retry outcome of path {} without an attempt in flight, ignored",
                                                     unsigned{path}));
                continue;
            }
            if (outcome.outcome == connection::ReconnectOutcome::Reconnected && !manager.has_writer(path)) {
                // Switched off after its dial was taken in and before this tick: the connection it made is
                // ending, and its event will end the attempt as the path's death. Until then the attempt
                // stays in flight, and nothing claims the path came back.
                TAVIK_LOG_DEBUG(kTarget, fmt::format("retry of path {} succeeded but its connection is ending; "
                                                     "waiting for its end",
                                                     unsigned{path}));
                continue;
            }
            if (outcome.outcome == connection::ReconnectOutcome::Reconnected) {
                schedule.reconnected(path);
                ConnectionManager::report_retry(outcome);
                TAVIK_LOG_INFO(kTarget, "WG-mode: path reconnected", log::field("path", unsigned{path}),
                               log::field("attempt", *attempt));
                manager.mark_path_alive(path);
            } else {
                schedule.attempt_failed(path, *attempt, options.now());
                ConnectionManager::report_retry(outcome);  // a failed dial is logged by the manager alone
            }
        }
        // A reset that brought no path back would leave nothing to retry, and the client without a tunnel
        // for good: its paths are retried like dead ones until the relays answer again (those already
        // scheduled, died since the reset, keep their entries).
        if (manager.take_reset_done() && manager.active_path_count() == 0) {
            for (const auto& [path, relay] : manager.path_relays())
                if (!schedule.scheduled(path)) schedule.path_died(path, options.now());
        }
        const auto due = schedule.due(options.now());
        const auto round = due.empty() ? ReconnectSchedule::Round{0} : schedule.begin_round();
        for (const auto& [path, attempt] : due) {
            auto started = manager.start_reconnect(path);
            if (!started) {
                // No relay for this path: dropped unlogged, and it counts as a failed attempt.
                schedule.started(path, round);
                schedule.attempt_failed(path, attempt, options.now());
            } else if (*started) {
                schedule.started(path, round);
            }
            // Otherwise the path's previous dial has yet to report: the attempt stays due for a later tick.
        }
        if (!schedule.must_reset(manager.active_path_count())) return false;
        TAVIK_LOG_WARN(kTarget, "WG-mode: all paths down, escalating to reset_session",
                       log::field("failures", schedule.failures()));
        manager.reset_session();
        schedule.clear();
        return true;
    }
};

}  // namespace

asio::awaitable<void> wg_io_loop(std::unique_ptr<ConnectionManager> manager, tavik_base::Receiver<Datagram> uplink_rx,
                                 tavik_base::Receiver<DownlinkPacket> downlink_rx, tavik_base::Receiver<PathEvent> path_event_rx,
                                 tavik_base::Sender<Datagram> inbound_tx, tavik_base::Sender<WgCredentialsPayload> creds_tx,
                                 IoLoopOptions options) {
    const auto ex = co_await asio::this_coro::executor;
    tavik_base::Interval reorder_tick(ex, options.reorder_tick);
    tavik_base::Interval reconnect_tick(ex, options.reconnect_tick);
    ReconnectSchedule schedule;
    Retries retries{*manager, schedule, options};
    std::uint64_t inbound_dropped = 0;
    log::LogLimit inbound_drop_notes;

    // Nothing here waits: a full inbound channel drops the datagram (counted), so the loop keeps draining
    // every path whatever the runner's pumps are doing.
    auto route_all = [&](std::vector<connection::DownlinkItem> items) {
        for (auto& [stream, bytes] : items) {
            if (route_item(stream, std::move(bytes), inbound_tx, creds_tx)) continue;
            ++inbound_dropped;
            if (log::admit_line(inbound_drop_notes, log::Level::Debug, kTarget))
                TAVIK_LOG_DEBUG(kTarget, "inbound channel full, datagram dropped", log::field("dropped", inbound_dropped));
        }
    };

    // The loop's only wait is this select: every step below runs to its end without waiting on a path, a
    // relay or the runner.
    for (;;) {
        // The order the sources are listed in; select starts at a random one each time.
        auto ready = co_await tavik_base::select(uplink_rx, downlink_rx, reorder_tick, path_event_rx, reconnect_tick);
        switch (ready.index()) {
            case 0: {
                auto& datagram = std::get<0>(ready);
                if (!datagram) break;  // the runner's side is gone; the other sources go on
                auto sent = manager->send(kWireGuardStream, *datagram);
                if (!sent) TAVIK_LOG_DEBUG(kTarget, fmt::format("wg uplink send: {}", sent.error().message()));
                break;
            }
            case 1: {
                auto& packet = std::get<1>(ready);
                if (!packet) break;
                route_all(manager->process_downlink(std::move(*packet)));
                break;
            }
            case 2:
                route_all(manager->poll_reorder());
                break;
            case 3: {
                auto& event = std::get<3>(ready);
                if (!event) break;
                const std::uint8_t path = event->path_id;
                // The end of a connection a newer dial has replaced says nothing about the path now.
                if (!manager->is_current(*event)) {
                    TAVIK_LOG_DEBUG(kTarget, fmt::format("end of an earlier connection of path {}, ignored", unsigned{path}));
                    break;
                }
                // Scheduled before it is announced: whoever acts on the line finds the retry's time already set.
                schedule.path_died(path, options.now());
                TAVIK_LOG_WARN(kTarget, "WG-mode: path died, scheduling reconnect", log::field("path", unsigned{path}));
                manager->mark_path_dead(path);
                break;
            }
            case 4:
                if (retries.tick()) {
                    // The old receivers go, and with them whatever the old paths left in them.
                    downlink_rx = manager->take_downlink_rx();
                    path_event_rx = manager->take_path_event_rx();
                }
                break;
        }
    }
}

asio::awaitable<tavik_base::Result<WgClientChannels>> run_wg_client(connection::ClientConfig config, std::vector<RelayInfo> relays,
                                                                    std::size_t channel_capacity, IoLoopOptions options) {
    const auto start = Clock::now();
    auto created = ConnectionManager::create(std::move(config), Clock::now, options.probe_timeout);
    if (!created) co_return tavik_base::unexpected(std::move(created).error());
    std::unique_ptr<ConnectionManager> manager = std::move(created).value();
    auto connected = co_await manager->connect(std::move(relays));
    if (!connected) co_return tavik_base::unexpected(std::move(connected).error());

    const auto& id = manager->session().session_id;
    TAVIK_LOG_INFO(kTarget, "WG-mode tavik session up", log::field("session", fmt::format("[{}, {}, {}, {}]", id[0], id[1], id[2], id[3])),
                   log::field("elapsed_ms", tavik_base::whole_ms(Clock::now() - start)));

    auto downlink_rx = manager->take_downlink_rx();
    auto path_event_rx = manager->take_path_event_rx();
    auto [uplink_tx, uplink_rx] = tavik_base::channel<Datagram>(channel_capacity);
    auto [inbound_tx, inbound_rx] = tavik_base::channel<Datagram>(channel_capacity);
    auto [creds_tx, creds_rx] = tavik_base::channel<WgCredentialsPayload>(kCredentialsCapacity);
    tavik_base::spawn(co_await asio::this_coro::executor,
                      wg_io_loop(std::move(manager), std::move(uplink_rx), std::move(downlink_rx), std::move(path_event_rx),
                                 std::move(inbound_tx), std::move(creds_tx), std::move(options)));
    co_return WgClientChannels{std::move(uplink_tx), std::move(inbound_rx), std::move(creds_rx)};
}

}  // namespace tavik_client::wg_mode
