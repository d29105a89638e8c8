#pragma once
// A TLS client byte stream over TCP, for callers that speak their own protocol over the transport's TLS
// profile (the management requests over the relays' management endpoints). It goes through the same
// TCP and TLS steps as the WebSocket dialer, so there is one TLS set-up in the project.
//
// Light on purpose: only <boost/asio/awaitable.hpp> of Asio; the sockets live in the .cpp.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/net.hpp"
#include "transport/tls_config.hpp"
#include "transport/transport.hpp"

namespace tavik_transport::tls {

// The step of connect_stream that failed, so that callers can word the failure for the step.
enum class ConnectStep : std::uint8_t {
    Tcp,         // the TCP connection (ConnectionFailed with the system's text)
    ServerName,  // neither a DNS name nor an IP address text (Tls "invalid dns name")
    Handshake,   // the TLS handshake (Tls with the verifier's refusal or the library's text)
};

struct ConnectFailure {
    ConnectStep step;
    TransportError error;
};

// One established TLS connection. Used by one coroutine at a time, on the executor it was connected on.
// Destroying it closes the socket at once without a TLS close alert: with "Connection: close" style
// exchanges the peer needs none, and a connection abandoned midway must not wait for anything.
class ClientStream {
  public:
    ~ClientStream();
    ClientStream(const ClientStream&) = delete;
    ClientStream& operator=(const ClientStream&) = delete;

    // Writes every byte of the parts, in order, through the TLS layer; fails with SendFailed, also when the
    // stream stops accepting bytes ("failed to write whole buffer").
    boost::asio::awaitable<TransportResult<void>> write_all(
        std::span<const std::span<const std::uint8_t>> parts);

    // Reads what has arrived, at most into.size() bytes (into must not be empty). 0 means the peer ended
    // the stream with a TLS close alert; an end without the alert is an error (ReceiveFailed "stream
    // truncated"), as is every other failure.
    boost::asio::awaitable<TransportResult<std::size_t>> read_some(std::span<std::uint8_t> into);

    // Ends our sending side: the TLS close alert, then the TCP sending direction; the peer's own alert is
    // not awaited. Fails with ConnectionFailed.
    boost::asio::awaitable<TransportResult<void>> shutdown_send();

    // The peer's socket address as the system reports it; ConnectionFailed when it cannot.
    TransportResult<tavik_base::SocketAddr> peer_address() const;

    struct State;  // the Asio stream, defined in the .cpp
    explicit ClientStream(std::unique_ptr<State> state);

  private:
    std::unique_ptr<State> state_;
};

// Opens TCP to `address` (no-delay on), checks `server_name` (a DNS name goes into SNI, an IP address
// text does not) and runs the handshake with a fresh session of `config`. A terminal cancellation ends
// the step under way with its error; nothing is left open.
boost::asio::awaitable<tavik_base::Result<std::unique_ptr<ClientStream>, ConnectFailure>> connect_stream(
    tavik_base::SocketAddr address, tls_config::SharedTlsClientConfig config, std::string server_name);

}  // namespace tavik_transport::tls
