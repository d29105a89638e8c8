#include "client/wg_mode_loop.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/duration.hpp"
#include "base/interval.hpp"
#include "base/log.hpp"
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

void ReconnectSchedule::path_died(std::uint8_t path, Clock::time_point now) { pending_[path] = {now + kFirstRetry, 1}; }

std::vector<std::pair<std::uint8_t, std::uint32_t>> ReconnectSchedule::due(Clock::time_point now) const {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> out;
    for (const auto& [path, entry] : pending_) {
        if (entry.first <= now) out.emplace_back(path, entry.second);
    }
    return out;
}

void ReconnectSchedule::reconnected(std::uint8_t path) { pending_.erase(path); }

void ReconnectSchedule::attempt_failed(std::uint8_t path, std::uint32_t attempt, Clock::time_point now) {
    pending_[path] = {now + backoff_after(attempt), saturating_inc(attempt)};
}

bool ReconnectSchedule::finish_tick(bool had_success, std::size_t active_paths) {
    if (had_success) {
        failures_ = 0;
        return false;
    }
    failures_ = saturating_inc(failures_);
    return failures_ >= kEscalateAfterFailures && active_paths == 0;
}

void ReconnectSchedule::clear() {
    pending_.clear();
    failures_ = 0;
}

asio::awaitable<void> wg_io_loop(std::unique_ptr<ConnectionManager> manager, tavik_base::Receiver<Datagram> uplink_rx,
                                 tavik_base::Receiver<DownlinkPacket> downlink_rx, tavik_base::Receiver<PathEvent> path_event_rx,
                                 tavik_base::Sender<Datagram> inbound_tx, tavik_base::Sender<WgCredentialsPayload> creds_tx,
                                 IoLoopOptions options) {
    const auto ex = co_await asio::this_coro::executor;
    tavik_base::Interval reorder_tick(ex, options.reorder_tick);
    tavik_base::Interval reconnect_tick(ex, options.reconnect_tick);
    ReconnectSchedule schedule;

    auto route_all = [&](std::vector<connection::DownlinkItem> items) -> asio::awaitable<void> {
        for (auto& [stream, bytes] : items) co_await route_item(stream, std::move(bytes), inbound_tx, creds_tx);
    };

    for (;;) {
        // The order the Part gives the sources in; select starts at a random one each time.
        auto ready = co_await tavik_base::select(uplink_rx, downlink_rx, reorder_tick, path_event_rx, reconnect_tick);
        switch (ready.index()) {
            case 0: {
                auto& datagram = std::get<0>(ready);
                if (!datagram) break;  // the runner's side is gone; the other sources go on
                auto sent = co_await manager->send(kWireGuardStream, *datagram);
                if (!sent) TAVIK_LOG_DEBUG(kTarget, fmt::format("wg uplink send: {}", sent.error().message()));
                break;
            }
            case 1: {
                auto& packet = std::get<1>(ready);
                if (!packet) break;
                co_await route_all(manager->process_downlink(std::move(*packet)));
                break;
            }
            case 2:
                co_await route_all(manager->poll_reorder());
                break;
            case 3: {
                auto& event = std::get<3>(ready);
                if (!event) break;
                const std::uint8_t path = event->path_id;
                TAVIK_LOG_WARN(kTarget, "WG-mode: path died, scheduling reconnect", log::field("path", unsigned{path}));
                manager->mark_path_dead(path);
                schedule.path_died(path, options.now());
                break;
            }
            case 4: {
                if (schedule.empty()) break;
                const auto due = schedule.due(options.now());
                if (due.empty()) break;
                bool had_success = false;
                for (const auto& [path, attempt] : due) {
                    auto outcome = co_await manager->try_reconnect_path(path);
                    if (outcome && *outcome == connection::ReconnectOutcome::Reconnected) {
                        TAVIK_LOG_INFO(kTarget, "WG-mode: path reconnected", log::field("path", unsigned{path}), log::field("attempt", attempt));
                        manager->mark_path_alive(path);
                        schedule.reconnected(path);
                        had_success = true;
                    } else {
                        // A failed dial is logged by the manager; "no relay for this path" is dropped unlogged.
                        schedule.attempt_failed(path, attempt, options.now());
                    }
                }
                if (schedule.finish_tick(had_success, manager->active_path_count())) {
                    TAVIK_LOG_WARN(kTarget, "WG-mode: all paths down, escalating to reset_session",
                                   log::field("failures", schedule.failures()));
                    co_await manager->reset_session();
                    // The old receivers go, and with them whatever the old paths left in them.
                    downlink_rx = manager->take_downlink_rx();
                    path_event_rx = manager->take_path_event_rx();
                    schedule.clear();
                }
                break;
            }
        }
    }
}

asio::awaitable<tavik_base::Result<WgClientChannels>> run_wg_client(connection::ClientConfig config, std::vector<RelayInfo> relays,
                                                                    std::size_t channel_capacity, IoLoopOptions options) {
    const auto start = Clock::now();
    auto created = ConnectionManager::create(std::move(config));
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
