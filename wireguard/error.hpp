#pragma once
// The engine's error kinds. They describe why one datagram or one call was refused; the engine's state is
// left as it was before the call unless the kind says otherwise (ConnectionExpired).

#include <fmt/format.h>

#include <string_view>

namespace tavik_wireguard {

enum class WgError {
    DestinationBufferTooSmall,  // the caller's output buffer cannot hold the result
    IncorrectPacketLength,      // a message of a known type with the wrong size
    UnknownPacketType,          // the first four bytes name no message type
    UnexpectedPacket,           // a response or cookie reply with no handshake waiting for it
    WrongIndex,                 // the receiver index matches no handshake or session of ours
    WrongKey,                   // the initiation comes from a static key other than the configured peer's
    WrongTai64nTimestamp,       // an initiation not newer than the last one accepted (a replay)
    HandshakeFlood,             // initiations arriving faster than the protocol allows
    InvalidMac,                 // mac1 does not authenticate the message
    InvalidAeadTag,             // decryption failed: forged, garbled or for other keys
    InvalidCounter,             // a transport counter beyond the usable range or outside the replay window
    DuplicateCounter,           // a transport counter already received
    InvalidPacket,              // decrypted data that is not an IPv4 or IPv6 packet
    NoCurrentSession,           // transport data for a session that is gone or unusable
    ConnectionExpired,          // handshake attempts given up; queued packets were dropped
    CryptoFailure,              // the crypto library refused an operation (or a peer sent a low-order point)
};

// The debug form: the kind's name, e.g. "InvalidMac".
std::string_view to_string(WgError e);

}  // namespace tavik_wireguard

template <>
struct fmt::formatter<tavik_wireguard::WgError> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(tavik_wireguard::WgError e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(tavik_wireguard::to_string(e), ctx);
    }
};
