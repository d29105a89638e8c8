#pragma once
// The protocol's timing constants and the per-tunnel record of what was sent and received when, from which
// WgTunnel::update_timers decides on retries, rekeys and keepalives.

#include <chrono>
#include <cstdint>
#include <optional>

#include "wireguard/clock.hpp"
#include "wireguard/replay.hpp"

namespace tavik_wireguard::timers {

using namespace std::chrono_literals;

inline constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;
inline constexpr std::uint64_t kRejectAfterMessages = ReplayWindow::kRejectAfterMessages;
inline constexpr std::chrono::nanoseconds kRekeyAfterTime = 120s;
inline constexpr std::chrono::nanoseconds kRejectAfterTime = 180s;
inline constexpr std::chrono::nanoseconds kRekeyAttemptTime = 90s;
inline constexpr std::chrono::nanoseconds kRekeyTimeout = 5s;
inline constexpr std::chrono::nanoseconds kRekeyTimeoutJitterMax = 333ms;
inline constexpr std::chrono::nanoseconds kKeepaliveTimeout = 10s;
// The initiator of a session renews it when data still arrives this late in the session's life, so that the
// responder (who may not initiate for it) never runs into the reject time.
inline constexpr std::chrono::nanoseconds kRekeyOnReceive = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
// Initiations closer together than this are a flood (at most 50 per second).
inline constexpr std::chrono::nanoseconds kMinInitiationInterval = 20ms;
// Without a caller-supplied check, more handshake messages than this within one second mean "under load".
inline constexpr unsigned kHandshakesPerSecondUnderLoad = 10;
// Packets held while a handshake runs; the oldest is dropped beyond this.
inline constexpr std::size_t kMaxQueuedPackets = 256;

struct TimerState {
    std::optional<Instant> last_sent;           // any datagram
    std::optional<Instant> last_received;       // any authenticated datagram
    std::optional<Instant> keepalive_due_from;  // data received and nothing sent since
    std::optional<Instant> no_reply_since;      // data sent and nothing received since
    bool rekey_wanted = false;                  // our session is old or worn: renew it at the next tick
    std::optional<Instant> last_handshake;      // the current session's completion
};

}  // namespace tavik_wireguard::timers
