/*
 * Renders a transport error as display text, and supplies the progress reading for connections
 * that do not override it.
 */
#include "transport/transport.hpp"

namespace tavik_transport {

std::string TransportError::to_string() const {
    switch (kind_) {
        case Kind::ConnectionFailed:
            return fmt::format("connection failed: {}", text_);
        // Built with empty text, so a fixed phrase avoids a dangling colon.
        case Kind::ConnectionClosed:
            return "connection closed";
        case Kind::SendFailed:
            return fmt::format("send failed: {}", text_);
        case Kind::ReceiveFailed:
            return fmt::format("receive failed: {}", text_);
        case Kind::Tls:
            return fmt::format("TLS error: {}", text_);
        case Kind::Quic:
            return fmt::format("QUIC error: {}", text_);
        case Kind::WebSocket:
            return fmt::format("WebSocket error: {}", text_);
        case Kind::ProbeTimeout:
            return "probe timeout";
        case Kind::AllTransportsFailed:
            return "all transports failed";
        // The detail comes from the stored error code, since io() leaves the text empty.
        case Kind::Io:
            return fmt::format("io error: {}", io_.message());
    }
    // Reached only if kind_ holds no listed enumerator.
    return "unknown transport error";
}

// Awaits nothing and reads no connection state.
boost::asio::awaitable<Progress> TransportConnection::progress() { co_return Progress{}; }

}  // namespace tavik_transport
