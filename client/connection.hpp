#pragma once
// The connection manager: everything of one tavik session between the WireGuard I/O loop and the relays.
// It owns the session's settings, its ClientSession (end-to-end encryption, per-path obfuscation, path
// choice and reordering), the relay of each path, one PathWriter per live path, the downlink and path-event
// channels that every path's I/O task feeds, and the dials that `connect` left running.
//
// One owner at a time and no locks: the runner's task while connecting, the I/O loop task afterwards. The
// asynchronous operations take the manager exclusively for their whole run; the path I/O tasks and the dial
// tasks share nothing with it but channel ends.
//
// Time (the 5-second adaptation, the reorder buffer's gaps) comes from a clock the creator may replace.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/log_limit.hpp"
#include "base/secret.hpp"
#include "client/burn_reports.hpp"
#include "client/connection_path.hpp"
#include "client/session.hpp"
#include "core/crypto.hpp"
#include "core/types.hpp"

namespace tavik_client::connection {

using session::ClientSession;
using session::DownlinkItem;

// The settings of a session, moved into the manager.
struct ClientConfig {
    tavik_base::SecretString user_token;  // may be empty: then no failed-relay report is sent
    std::string desired_region;
    tavik_core::crypto::PublicKey server_public_key{};
    std::uint8_t num_paths = 0;
};

// Why a path is being dialled: the first connect, a retry of a dead path, or a full session reset. Each
// logs its own lines when its result is taken in.
enum class DialKind { FirstConnect, Retry, Reset };

// The outcome of one dial in the background: the new path's writer, or the dial error's outermost text.
struct PathDialResult {
    std::uint8_t path_id = 0;
    RelayInfo relay;
    tavik_base::Result<PathWriter, std::string> result;
    DialKind kind = DialKind::FirstConnect;
    DialId dial = 0;
};

// Both ends of a channel the manager owns until the I/O loop takes the receiver.
template <typename T>
struct ChannelEnds {
    tavik_base::Sender<T> tx;
    tavik_base::Receiver<T> rx;

    static ChannelEnds make(std::size_t capacity) {
        auto [tx, rx] = tavik_base::channel<T>(capacity);
        return {std::move(tx), std::move(rx)};
    }
    static ChannelEnds make(std::size_t capacity, std::size_t max_bytes) {
        auto [tx, rx] = tavik_base::channel<T>(capacity, max_bytes);
        return {std::move(tx), std::move(rx)};
    }
};

enum class ReconnectOutcome { Reconnected, AttemptFailed };

// A retry that has ended, for the I/O loop's schedule.
struct RetryOutcome {
    std::uint8_t path_id = 0;
    ReconnectOutcome outcome = ReconnectOutcome::AttemptFailed;
    std::string error;  // the dial error's outermost text, for a failed attempt
};

inline constexpr std::chrono::seconds kAdaptPeriod{5};
// The nominal first round trip recorded for a path that has just come up.
inline constexpr std::chrono::milliseconds kFirstRtt{50};
inline constexpr std::uint64_t kFirstRttBytes = 100;

class ConnectionManager {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // Stands for `ConnectionManager::new`: a fresh session and both channels, no paths yet. Fails only when
    // the server key cannot be used for key agreement (a low-order point, which would give a key anyone can
    // compute) or OpenSSL cannot allocate.
    static tavik_base::Result<std::unique_ptr<ConnectionManager>> create(ClientConfig config,
                                                                         Now now = Clock::now,
                                                                         std::chrono::milliseconds probe_timeout = kProbeTimeout);

    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // ---- connect and send ----

    // Dials paths 0..n-1 (n = min(relays, num_paths)) over relays 0..n-1, each in a task of its own, and
    // returns at the first success; the other dials go on and are taken in by drain_in_flight_dials.
    // Errors: "Failed to connect to any relay", "Failed to connect to any relay ({} attempt{} failed): {}",
    // "Failed to encrypt handshake: {}".
    boost::asio::awaitable<tavik_base::Result<void>> connect(std::vector<RelayInfo> relays);

    // One uplink packet: encrypted, put on a path chosen by the distributor among the live paths whose
    // writer has room, framed and queued; never waits. When active paths exist but none can take it (every
    // writer full, or no writer yet) the datagram is dropped and counted, and that is not an error.
    // Errors: "Failed to distribute packet" (no active path), "path channel closed" (the chosen path's task
    // has just ended).
    tavik_base::Result<void> send(std::uint32_t stream_id, std::span<const std::uint8_t> data);

    // The current receiver; in its place a receiver whose channel is already closed. The I/O loop takes both
    // after connect and after every reset_session (which makes fresh channels).
    tavik_base::Receiver<DownlinkPacket> take_downlink_rx();
    tavik_base::Receiver<PathEvent> take_path_event_rx();

    // Paths whose record is active in the session's path monitor.
    std::size_t active_path_count() const;

    // ---- downlink, liveness, reconnection, reset ----

    // The downlink items (stream id, bytes) this frame releases, in release order; adapts the reorder
    // time-out and the path weights on the first packet 5 s or more after the last adaptation. A path whose
    // connection keeps carrying frames that do not de-obfuscate is switched off: its writer is dropped, so
    // its task ends and reports, and the I/O loop redials it like any dead path.
    std::vector<DownlinkItem> process_downlink(DownlinkPacket packet);
    // The items a poll of the reorder buffer releases; a packet that fails to decrypt is dropped unlogged.
    std::vector<DownlinkItem> poll_reorder();
    // Takes in the results of background dials (first connect, retries, reset) already waiting; never
    // waits. One check when none runs.
    void drain_in_flight_dials();
    // Whether the event is of the path's latest connection: an event of an earlier connection of the path
    // (one that a newer dial has replaced) says nothing about the path now.
    bool is_current(const PathEvent& event) const { return event.dial == current_dial(event.path_id); }
    // Takes the path out of use. Called for the path's current connection: when the connection ended before
    // its dial's result was taken in, that result is dropped when it comes (the path stays dead, and its
    // writer goes with the result).
    void mark_path_dead(std::uint8_t path_id);
    void mark_path_alive(std::uint8_t path_id);
    // Starts a redial of the path in the background with fresh obfuscation parameters (the path stays
    // inactive until it succeeds); its outcome is taken in by a later drain, logged, and handed to the I/O
    // loop through take_retry_outcomes. Never waits: a relay that does not answer holds up nothing. True
    // when an attempt was made (its outcome will come); false when the path's previous dial has not
    // reported yet (nothing started: ask again later). Error only when no relay is known for the path ("No
    // relay info for path {}").
    tavik_base::Result<bool> start_reconnect(std::uint8_t path_id);
    // The retries that have ended since the last call, in the order they ended. A successful one's path is
    // live already (the drain gave it its writer).
    std::vector<RetryOutcome> take_retry_outcomes() { return std::exchange(retry_outcomes_, {}); }
    // The manager's line for an ended retry ("Path {} reconnected successfully" or "Path {} reconnect attempt
    // failed: {}"). The I/O loop logs it once its schedule holds the outcome, so that whoever reads the line
    // finds the schedule already moved on.
    static void report_retry(const RetryOutcome& outcome);
    // New session id and keys, fresh channels, and every registered path dialled again in the background,
    // all at once; never waits. The dials' results come in through the drain like the first connect's.
    void reset_session();
    // True once, after every dial of the last reset has reported.
    bool take_reset_done() { return std::exchange(reset_done_, false); }

    // What the flow to and from the paths has dropped rather than wait.
    const FlowCounters& counters() const { return *counters_; }

    // Failed-relay reports in the background (none when the token is empty or nothing failed).
    static void spawn_burn_reports(const boost::asio::any_io_executor& executor,
                                   tavik_base::SecretString user_token, std::vector<RelayInfo> relays,
                                   std::vector<RelayFailure> failures);

    // ---- what the owner and tests may look at ----
    const ClientConfig& config() const { return config_; }
    ClientSession& session() { return *session_; }
    const ClientSession& session() const { return *session_; }
    const std::vector<RelayInfo>& relays() const { return relays_; }
    const std::map<std::uint8_t, RelayInfo>& path_relays() const { return path_relays_; }
    bool has_writer(std::uint8_t path_id) const { return paths_.contains(path_id); }
    bool has_in_flight_dials() const { return !dialling_.empty(); }
    bool is_dialling(std::uint8_t path_id) const { return dialling_.contains(path_id); }
    // The dial of the path's latest connection (0 before any).
    DialId current_dial(std::uint8_t path_id) const {
        auto it = latest_dial_.find(path_id);
        return it == latest_dial_.end() ? 0 : it->second;
    }
    Clock::time_point last_adapt() const { return last_adapt_; }

  private:
    friend struct ConnectionManagerTestAccess;

    ConnectionManager(ClientConfig config, std::unique_ptr<ClientSession> session, Now now,
                      std::chrono::milliseconds probe_timeout);

    // The path's handshake record as compact JSON, sealed to the server key for this path alone.
    tavik_base::Result<Bytes> build_handshake(std::uint8_t path_id,
                                              const tavik_core::types::ObfuscationParams& params);
    // Marks the path's record active with the nominal first round trip (a path that has just come up).
    void note_path_up(std::uint8_t path_id);
    void report_failures(std::vector<RelayFailure> failures);
    // Fresh obfuscation for the path, inactive until its dial succeeds, and the dial started in a task of its
    // own; false (nothing started) when its handshake cannot be built, whose error goes to `error`.
    bool start_dial(std::uint8_t path_id, const RelayInfo& relay, DialKind kind, std::string& error);
    void spawn_dial(std::uint8_t path_id, RelayInfo relay, Bytes handshake, DialKind kind);
    // One result of a background dial, by its kind. A success gives the path its writer.
    void take_dial_result(PathDialResult result, std::vector<RelayFailure>& first_connect_failures);
    // A successful dial whose connection has ended before its result was taken in: its path task has
    // reported (or is reporting) the end, which the I/O loop takes as the path's death. Such a result must
    // not bring the path into use; its writer is dropped with it.
    bool ended_before_taken(const PathDialResult& result);
    void reset_dial_ended();
    // The path's connection carried frames that do not de-obfuscate until its record went inactive.
    void switch_off(std::uint8_t path_id);
    bool can_take(std::uint8_t path_id) const;

    ClientConfig config_;
    std::unique_ptr<ClientSession> session_;
    std::vector<RelayInfo> relays_;
    std::map<std::uint8_t, RelayInfo> path_relays_;
    std::map<std::uint8_t, PathWriter> paths_;
    ChannelEnds<DownlinkPacket> downlink_;  // 4096 packets, 8 MiB; every path task gets a copy of the sender
    ChannelEnds<PathEvent> path_events_;    // 64 events; likewise
    Now now_;
    Clock::time_point last_adapt_;
    // The results of this session's background dials; one slot per path, and a path has at most one dial
    // running (`dialling_`), so a dial never waits to report. A reset makes a new channel: the old one's
    // late results are destroyed with it, and a writer among them ends its path.
    std::optional<ChannelEnds<PathDialResult>> dials_;
    std::set<std::uint8_t> dialling_;
    // Every dial gets the next number; a path's latest tells its current connection from earlier ones.
    DialId last_dial_ = 0;
    std::map<std::uint8_t, DialId> latest_dial_;
    // Paths whose dial in flight made a connection that has already ended, as its event said.
    std::set<std::uint8_t> ended_in_flight_;
    std::chrono::milliseconds probe_timeout_;
    std::vector<RetryOutcome> retry_outcomes_;
    std::size_t reset_dials_left_ = 0;
    bool reset_done_ = false;
    std::shared_ptr<FlowCounters> counters_ = std::make_shared<FlowCounters>();
    // Where background work (dial tasks, failed-relay reports) is spawned; noted by connect.
    std::optional<boost::asio::any_io_executor> executor_;
};

}  // namespace tavik_client::connection
