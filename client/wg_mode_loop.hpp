#pragma once
// WireGuard mode's engine side: run_wg_client brings the session up and starts the I/O loop, the client's
// main loop for the rest of the process: uplink datagrams into the session as stream 0, downlink items
// routed by stream id, the reorder buffer polled, dead paths retried with back-off, and a full session reset
// when every path stays down.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "client/connection.hpp"
#include "client/wg_mode.hpp"

namespace tavik_client::wg_mode {

using Clock = std::chrono::steady_clock;
using relay_discovery::RelayInfo;

inline constexpr std::chrono::milliseconds kReorderTick{50};
inline constexpr std::chrono::milliseconds kReconnectTick{500};
inline constexpr std::chrono::seconds kFirstRetry{1};
inline constexpr std::uint32_t kEscalateAfterFailures = 5;

// The retry bookkeeping of the loop, free of I/O; time is passed in. A retry dials in the background: from
// its start to its outcome the path's entry is "in flight" and not due again.
//
// The retries started on one tick form a round. The failure count grows by one for each round whose every
// attempt failed, whenever its outcomes arrive (a refused dial reports at once, a silent relay's after its
// probe time-out), and returns to zero on any success.
class ReconnectSchedule {
public:
    using Round = std::uint64_t;

    // The wait after the k-th failed attempt: min(2^min(k-1, 5), 30) seconds.
    static std::chrono::seconds backoff_after(std::uint32_t failed_attempt);

    // A path died: its first attempt is due one second from now (replacing whatever it had). An attempt in
    // flight leaves its round without an outcome: the connection it made is the one that died.
    void path_died(std::uint8_t path, Clock::time_point now);
    // The (path, attempt) pairs due at `now` and not in flight.
    std::vector<std::pair<std::uint8_t, std::uint32_t>> due(Clock::time_point now) const;
    // A new round for the attempts a tick starts.
    Round begin_round() { return ++last_round_; }
    // The due attempt of `path` has been started, in `round`.
    void started(std::uint8_t path, Round round);
    // The attempt `path` has in flight, if any: an outcome for a path without one is stale and is ignored.
    std::optional<std::uint32_t> in_flight(std::uint8_t path) const;
    bool scheduled(std::uint8_t path) const { return pending_.contains(path); }
    void reconnected(std::uint8_t path);
    // `now` is taken when the failure is known.
    void attempt_failed(std::uint8_t path, std::uint32_t attempt, Clock::time_point now);
    // Asked once per tick, after its outcomes: true when the failure count has grown since the last call to
    // five or more and no path is active, so the loop must reset the whole session.
    bool must_reset(std::size_t active_paths);
    // After a reset: nothing pending, no round open, the count starts again.
    void clear();

    bool empty() const { return pending_.empty(); }
    std::uint32_t failures() const { return failures_; }
    std::size_t pending_count() const { return pending_.size(); }

private:
    struct Entry {
        Clock::time_point due;
        std::uint32_t attempt;
        bool in_flight = false;
        Round round = 0;
    };
    struct RoundState {
        std::size_t open = 0;  // attempts still in flight
        bool failed = false;
        bool succeeded = false;
    };
    enum class Ending { Success, Failure, Abandoned };
    // The in-flight attempt of `entry` has ended; the round counts once its last attempt has.
    void leave_round(const Entry& entry, Ending how);

    std::map<std::uint8_t, Entry> pending_;
    std::map<Round, RoundState> rounds_;
    Round last_round_ = 0;
    std::uint32_t failures_ = 0;
    bool grew_ = false;
};

// Test seams; the program uses the defaults.
struct IoLoopOptions {
    std::chrono::milliseconds reorder_tick = kReorderTick;
    std::chrono::milliseconds reconnect_tick = kReconnectTick;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::chrono::milliseconds probe_timeout = connection::kProbeTimeout;  // each endpoint of a dial
};

// Brings the session up (returning at the first connected path) and starts the I/O loop as a detached task
// on the runtime the caller runs on. Returns the runner's channel ends, or the connect error unchanged.
boost::asio::awaitable<tavik_base::Result<WgClientChannels>> run_wg_client(connection::ClientConfig config,
                                                                            std::vector<RelayInfo> relays,
                                                                            std::size_t channel_capacity,
                                                                            IoLoopOptions options = {});

// The loop itself; it never returns on its own.
boost::asio::awaitable<void> wg_io_loop(std::unique_ptr<connection::ConnectionManager> manager,
                                        tavik_base::Receiver<Datagram> uplink_rx,
                                        tavik_base::Receiver<connection::DownlinkPacket> downlink_rx,
                                        tavik_base::Receiver<connection::PathEvent> path_event_rx,
                                        tavik_base::Sender<Datagram> inbound_tx,
                                        tavik_base::Sender<tavik_core::types::WgCredentialsPayload> creds_tx,
                                        IoLoopOptions options);

}  // namespace tavik_client::wg_mode
