#pragma once
// Plain TLS over TCP, as the relay probe dials it: connect, handshake, and close again at once. No
// application data ever crosses such a connection, so of TransportConnection only close() does anything
// (probe_connection.hpp). Built on the transport's TLS byte stream (tls_client_stream.hpp).

#include <memory>
#include <string>

#include "base/net.hpp"
#include "transport/probe_connection.hpp"
#include "transport/tls_client_stream.hpp"
#include "transport/tls_config.hpp"

namespace tavik_transport::tls {

class TlsConnection final : public ProbeConnection {
  public:
    TlsConnection(std::unique_ptr<ClientStream> stream, tavik_base::SocketAddr remote);
    // Closes the socket at once, without a close notification.
    ~TlsConnection() override;
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    // Shuts the write side down: the TLS close notification, then the TCP sending direction; the peer's
    // own close notification is not awaited. Failure: ConnectionFailed.
    boost::asio::awaitable<TransportResult<void>> close() override;
    TransportType transport_type() const override { return TransportType::Tls; }
    tavik_base::SocketAddr remote_addr() const override { return remote_; }

  private:
    std::unique_ptr<ClientStream> stream_;
    tavik_base::SocketAddr remote_;
};

// Dials in this order, the first failing step ending it: TCP to `address` (ConnectionFailed); no-delay
// (failure ignored); `server_name`, a DNS name or IP address text (Tls "invalid dns name"); the TLS
// handshake with a fresh session of `config` (Tls); the socket's peer address (ConnectionFailed).
// Has no time-out of its own; a cancellation request ends the dial and releases what it had opened.
boost::asio::awaitable<TransportResult<std::unique_ptr<TlsConnection>>> connect(
    tavik_base::SocketAddr address, std::string server_name, tls_config::SharedTlsClientConfig config);

}  // namespace tavik_transport::tls
