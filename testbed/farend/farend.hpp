#pragma once
// The test far end: relays (WebSocket over TLS with self-signed, pinned certificates), the VPN server
// behind them (handshakes, end-to-end sessions, stream 0 to a WireGuard peer or echoed, credentials on
// stream 0xFFFFFFFF) and the management API (relay management endpoints, base URL over HTTP and HTTPS), with
// fault injection and observations for tests. Everything runs on a worker pool of its own inside the
// calling process; every method is thread-safe. A test program, never installed.
//
//   auto fe = tavik_testbed::FarEnd::start({.relays = 2, .echo_stream0 = true}).value();
//   write the file fe->client_config_json({}) and run the client on it; fe->sessions() shows what arrived.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tavik_testbed {

// The far end's liveness rule for relay paths, as a sound server has it: data for the client that waits
// (a write under way, or data in the socket unacknowledged or unsent) while nothing moves for this limit (the
// socket takes none of it and the client acknowledges nothing) drops the connection, whether the client
// stopped reading or the link carries nothing; the path goes down and the session's downlink takes its
// other paths. A write that is only slow goes on. The client's number, for the same reasons (transport.hpp).
inline constexpr std::chrono::seconds kPathStallLimit{10};

struct FarEndOptions {
    std::string listen_host = "127.0.0.1";        // every listener binds here ("::1" works)
    std::size_t relays = 2;
    std::size_t data_endpoints_per_relay = 1;     // WebSocket-over-TLS listeners of one relay, one certificate
    std::size_t mgmt_endpoints_per_relay = 1;     // HTTPS management listeners of one relay, same certificate
    std::optional<std::string> server_key_file{};   // 32 raw secret bytes as `tavik-cli keygen` writes; else generated
    std::optional<std::string> wg_peer{};           // "ip:port": stream-0 payloads go there by UDP, its replies back
    bool echo_stream0 = false;                    // without wg_peer: each stream-0 payload comes back downlink
    // Sent on stream 0xFFFFFFFF once a session has its first path; not sent unless all three are given.
    std::optional<std::string> wg_server_public_key_b64{}, client_private_key_b64{}, client_address{};  // "10.7.0.2"
    std::uint16_t mtu = 1420;
    std::map<std::string, std::string> accounts{};  // license key -> the user token issued for it
    bool refuse_unknown_tokens = false;           // close a path whose handshake carries a token not in `accounts`
    bool base_url = false;                        // also serve the base-URL API on a plain HTTP and an HTTPS listener
    std::chrono::milliseconds uplink_reorder_timeout{200};  // how long an uplink gap is waited for
    unsigned threads = 2;
};

// Which listeners of a relay a listener fault applies to.
enum class ListenerKind { Data, Mgmt };

// How the management API answers while a fault is set. Fields combine; unset ones keep the normal answer.
struct MgmtFault {
    enum class Scope { All, RelayMgmt, BaseUrl };
    Scope scope = Scope::All;
    std::optional<std::string> path{};               // only requests to this path
    std::optional<std::uint16_t> status{};           // this status instead of the normal one
    std::optional<std::string> body{};               // this body instead of the normal one
    std::chrono::milliseconds delay{0};            // wait this long before answering (a slow answer)
    bool lf_only_head = false;                     // head lines end with LF alone: the head ends LF LF
    bool no_content_length = false;                // no length header: the body runs to the end of the stream
    bool chunked = false;                          // "Transfer-Encoding: chunked" body
    std::size_t length_excess = 0;                 // Content-Length larger than the body by this much
    bool no_close_alert = false;                   // TLS listeners: drop the connection without a close alert
    std::size_t times = 0;                         // 0: until cleared; n: only the next n matching requests
};

struct ClientConfigOptions {
    std::optional<std::string> user_token{};
    std::optional<std::string> license_key{};
    std::string desired_region{};
    std::optional<std::uint8_t> num_paths{};         // none: the key is left out (the client's default, 2)
    bool mgmt_endpoints = true;                    // list the relays' management endpoints
    std::optional<std::string> sni{};                // `sni` of every endpoint (none: null)
};

class FarEnd {
public:
    // Binds every listener (ephemeral ports) and starts serving. Fails on a bad option, an unreadable key
    // file or a listener that cannot bind.
    static tavik_base::Result<std::unique_ptr<FarEnd>> start(FarEndOptions options);
    ~FarEnd();  // stops every listener and connection and joins the pool
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;

    // ---- what a client needs ----
    const std::string& listen_host() const;
    std::size_t relay_count() const;
    std::string relay_id(std::size_t relay) const;             // "relay-0", ...
    std::string relay_pin_hex(std::size_t relay) const;        // SHA-256 of the certificate's DER, 64 lower hex
    std::vector<std::uint16_t> data_ports(std::size_t relay) const;
    std::vector<std::uint16_t> mgmt_ports(std::size_t relay) const;
    std::array<std::uint8_t, 32> server_public_key() const;
    std::string server_public_key_hex() const;
    std::string base_url_http() const;                         // "http://127.0.0.1:P" (empty without base_url)
    std::string base_url_https() const;                        // "https://127.0.0.1:P"
    std::string base_https_pin_hex() const;
    std::uint16_t base_http_port() const;
    std::uint16_t base_https_port() const;
    // A ClientConfigFile (compact JSON) for this far end: its key, every relay with its endpoints and pins.
    std::string client_config_json(const ClientConfigOptions& options = {}) const;
    // The relay list as the session-init reply carries it (a JSON array of relay entries).
    std::string relays_json(bool with_mgmt_endpoints = true, const std::optional<std::string>& sni = {}) const;
    // What the executable prints after "READY ": pins, ports, URLs and the server key, as compact JSON.
    std::string ready_json() const;

    // ---- relay faults (switchable while running) ----
    void set_refuse(std::size_t relay, bool on);               // every listener of the relay: close new TCP at once
    void set_stall(std::size_t relay, bool on);                // every listener: accept TCP, never answer TLS
    // One listener only (index among the relay's data or management listeners).
    void set_listener_refuse(std::size_t relay, ListenerKind kind, std::size_t index, bool on);
    void set_listener_stall(std::size_t relay, ListenerKind kind, std::size_t index, bool on);
    // Every live connection of the relay (paths, management exchanges, stalled ones): with a WebSocket close
    // frame where there is a path (then TLS and TCP closed after the peer's answer), or dropped at once.
    void close_all(std::size_t relay, bool with_close_frame);
    void stop_relay(std::size_t relay);                        // listeners closed (connections refused), connections dropped
    void start_relay(std::size_t relay);                       // listening again on the same ports

    // Applied to each downlink data frame of the relay's paths (not to injected frames). A delayed frame goes
    // out `delay_by` later, after frames sent meanwhile; a reordered one after the path's next frame (or
    // after `delay_by` if none comes); a duplicated one twice in a row.
    struct DownlinkFaults {
        double drop = 0, delay = 0, reorder = 0, duplicate = 0;
        std::chrono::milliseconds delay_by{20};
    };
    void set_downlink_faults(std::size_t relay, DownlinkFaults faults);

    // A WebSocket close frame (1000) on every live path of the relay, after which the far end neither reads
    // nor writes on those connections and keeps TCP and TLS open, until the client closes TCP or the far end
    // stops (a relay that sends a close frame and keeps TCP open). The paths go down at once. Returns how
    // many.
    std::size_t close_hold(std::size_t relay);
    // The relay's paths stop reading their sockets (TCP stays open; what the client sends piles up in the
    // kernel until its window closes); downlink goes on. New paths get through their handshake first.
    void set_stop_reading(std::size_t relay, bool on);

    // Injections on every live path of the relay. Each returns how many paths it went out on.
    std::size_t send_short_frame(std::size_t relay, std::size_t len);  // a message of len <= 20 bytes
    // A proper frame (encrypted for the session, obfuscated with `path_id`'s parameters when the session has
    // that path) carrying `path_id` in byte 20, sent on the relay's paths whatever their own id.
    std::size_t send_frame_with_path_id(std::size_t relay, std::uint8_t path_id, std::uint32_t stream,
                                        std::vector<std::uint8_t> payload);
    // Downlink on the newest session (over its live paths, as any downlink). False when it could not go.
    bool send_downlink(std::uint32_t stream, std::vector<std::uint8_t> payload);

    // Floods, queued on every live path by a task per path that waits for room in the path's writer queue
    // (never dropped), so they go out as fast as the socket takes them; `injecting` in the path's snapshot
    // counts the tasks still at it. Each returns how many paths it started on.
    //
    // `count` frames on the relay's paths with the session's id, a sequence number, path id `path_id` and a
    // payload of `len` bytes (1 to 255) that no de-obfuscation accepts: one byte, or a first byte (255)
    // larger than the bytes after it.
    std::size_t send_garbage_frames(std::size_t relay, std::uint8_t path_id, std::size_t count,
                                    std::size_t len = 1);
    // `count` frames on the relay's paths, each properly obfuscated for its path around `size` random bytes
    // (at most kMaxInjectedPacket), with sequence numbers from the session's counter plus 1,000,000,000,
    // rising.
    std::size_t send_far_ahead(std::size_t relay, std::size_t count, std::size_t size);
    // `frames_per_path` stream-0 packets of `payload_len` random bytes on every live path of the newest
    // session, as its downlink (sealed, numbered, obfuscated for the path).
    std::size_t burst_downlink(std::size_t frames_per_path, std::size_t payload_len);
    static constexpr std::size_t kMaxInjectedPacket = std::size_t{16} << 20;
    static constexpr std::uint32_t kFarAhead = 1'000'000'000;

    // ---- management API faults ----
    void set_mgmt_fault(MgmtFault fault);
    void clear_mgmt_fault();
    // The session-init reply: an empty server key and/or an empty relay list.
    void set_session_init(bool empty_key, bool empty_relays);

    // ---- observations (snapshots) ----
    struct PathInfo {
        std::size_t relay;
        std::uint8_t path_id;
        bool live;
        std::uint64_t frames_up, bytes_up, frames_down, bytes_down;  // frames and their bytes, headers included
        std::uint64_t
            downlink_dropped;     // frames meant for this path alone that its full writer queue refused
        std::uint64_t stale_dropped;  // data frames that waited in its queue past the bound
        bool held;                // closed by close_hold and still held open
        std::uint32_t injecting;  // flood tasks still queueing frames on the path
    };
    struct SessionInfo {
        std::string session_id;  // 32 lower hex
        std::string user_token;
        std::optional<std::string> region;
        std::vector<PathInfo> paths;  // every path the session had, in the order they came
        std::uint64_t stream0_packets_up, stream0_bytes_up;
        std::uint64_t undecodable_up;  // uplink frames that failed de-obfuscation or decryption
        std::size_t credentials_sent;
        std::uint64_t downlink_dropped;  // downlink packets no live path had room for
    };
    std::vector<SessionInfo> sessions() const;            // oldest first
    std::vector<std::string> handshakes() const;          // the raw handshake texts received, in order
    struct RecordedRequest {
        std::string method, path;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string listener;  // "relay-0/mgmt-0", "base-http", "base-https"
    };
    std::vector<RecordedRequest> requests() const;        // management API requests, in arrival order
    std::vector<RecordedRequest> upgrade_requests() const;  // WebSocket upgrade requests ("relay-0/data-0")
    std::map<std::string, std::size_t> burn_reports() const;  // relay id -> count
    std::vector<std::vector<std::uint8_t>> raw_frames_up(std::size_t relay) const;  // the last 256 messages after handshakes
    // Polls `pred` every 10 ms until it holds or `timeout` passes.
    bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

    struct Impl;

private:
    explicit FarEnd(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavik_testbed
