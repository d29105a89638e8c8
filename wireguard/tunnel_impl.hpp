#pragma once
// The tunnel's state, shared by tunnel.cpp (packets and handshake messages) and timers.cpp (update_timers).
// Internal to the engine.

#include <deque>
#include <vector>

#include "wireguard/cookie.hpp"
#include "wireguard/noise.hpp"
#include "wireguard/session.hpp"
#include "wireguard/timers.hpp"
#include "wireguard/tunnel.hpp"

namespace tavik_wireguard {

struct WgTunnel::Impl {
    std::shared_ptr<const Clock> clock;
    std::function<bool()> under_load;
    noise::Identity id;
    cookie::MacKeys mac_keys;
    cookie::CookieJar jar;
    cookie::CookieChecker checker;
    std::optional<std::chrono::seconds> persistent_keepalive;
    std::uint32_t index_base = 0;
    std::uint8_t next_slot = 0;

    // Our handshake in flight, if any.
    std::optional<noise::InitiatorState> handshake;
    Instant handshake_sent{};
    Instant handshake_started{};
    std::chrono::nanoseconds retry_jitter{};
    messages::Tai64n last_sent_timestamp{};

    // Replay and flood protection for the peer's initiations.
    std::optional<messages::Tai64n> last_received_timestamp;
    std::optional<Instant> last_initiation_received;

    // The built-in load check: handshake messages in the current one-second window.
    Instant load_window_start{};
    unsigned load_count = 0;

    // current carries our data; previous still decrypts late packets of the session before; next is a session we
    // answered as responder, usable once the peer's first transport message confirms it.
    std::unique_ptr<Session> current, previous, next;
    std::deque<std::vector<std::uint8_t>> queued;
    timers::TimerState timers;

    // tunnel.cpp
    Instant now() const { return clock->now(); }
    std::uint32_t allocate_index();
    // Holds a packet until a session can carry it; the oldest goes when the queue is full.
    void queue_packet(std::span<const std::uint8_t> packet);
    bool usable(const Session* s, Instant now) const;
    bool is_under_load(Instant now);
    WgTunnelResult send_on_current(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out, Instant now);
    WgTunnelResult send_initiation(std::span<std::uint8_t> out, Instant now, bool first_attempt);
    WgTunnelResult release_queued(std::span<std::uint8_t> out, Instant now);
    void note_sent(Instant now, bool data);
    void note_received(Instant now);

    WgTunnelResult on_initiation(const std::optional<tavik_base::IpAddr>& source, std::span<const std::uint8_t> msg,
                                 std::span<std::uint8_t> out, Instant now);
    WgTunnelResult on_response(const std::optional<tavik_base::IpAddr>& source, std::span<const std::uint8_t> msg,
                               std::span<std::uint8_t> out, Instant now);
    WgTunnelResult on_cookie_reply(std::span<const std::uint8_t> msg, Instant now);
    WgTunnelResult on_data(std::span<const std::uint8_t> msg, std::span<std::uint8_t> out, Instant now);
    // Checks a handshake message's macs; a result when the message goes no further (error or cookie reply).
    std::optional<WgTunnelResult> screen_handshake(const std::optional<tavik_base::IpAddr>& source,
                                                   std::span<const std::uint8_t> msg, std::uint32_t sender_index,
                                                   std::span<std::uint8_t> out, Instant now);

    // timers.cpp
    WgTunnelResult update_timers(std::span<std::uint8_t> out);
    void expire_sessions(Instant now);
};

}  // namespace tavik_wireguard
