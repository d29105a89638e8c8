/*
 * Turns a WgError into the text of its enumerator's name.
 */
#include "wireguard/error.hpp"

namespace tavik_wireguard {

std::string_view to_string(WgError e) {
    // There is no default case, so compilers that check enum switches can warn when a new
    // enumerator lacks its line here. Each result views a string literal, so it stays valid for
    // the whole run and nobody has to free it.
    switch (e) {
        case WgError::DestinationBufferTooSmall: return "DestinationBufferTooSmall";
        case WgError::IncorrectPacketLength: return "IncorrectPacketLength";
        case WgError::UnknownPacketType: return "UnknownPacketType";
        case WgError::UnexpectedPacket: return "UnexpectedPacket";
        case WgError::WrongIndex: return "WrongIndex";
        case WgError::WrongKey: return "WrongKey";
        case WgError::WrongTai64nTimestamp: return "WrongTai64nTimestamp";
        case WgError::HandshakeFlood: return "HandshakeFlood";
        case WgError::InvalidMac: return "InvalidMac";
        case WgError::InvalidAeadTag: return "InvalidAeadTag";
        case WgError::InvalidCounter: return "InvalidCounter";
        case WgError::DuplicateCounter: return "DuplicateCounter";
        case WgError::InvalidPacket: return "InvalidPacket";
        case WgError::NoCurrentSession: return "NoCurrentSession";
        case WgError::ConnectionExpired: return "ConnectionExpired";
        case WgError::CryptoFailure: return "CryptoFailure";
    }
    // Reached for a value that matches no case, such as an integer cast to the enum.
    return "Unknown";
}

}  // namespace tavik_wireguard
