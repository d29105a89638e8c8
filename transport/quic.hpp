#pragma once
// QUIC over UDP, as the relay probe dials it: a handshake and one bidirectional stream, closed again at
// once. ngtcp2 with its GnuTLS crypto does the work, all of it in quic.cpp; this header stays free of both.
// Of TransportConnection only close() does anything (probe_connection.hpp).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/net.hpp"
#include "transport/probe_connection.hpp"
#include "transport/tls_config.hpp"

namespace tavik_transport::quic {

// The transport settings a dial uses (ngtcp2's own defaults for everything not named here).
struct TransportSettings {
    std::chrono::milliseconds max_idle_timeout{30'000};
    std::uint64_t initial_max_data = 1 << 20;
    std::uint64_t initial_max_stream_data = 256 << 10;
    std::uint64_t initial_max_streams_bidi = 100;
    std::uint64_t initial_max_streams_uni = 100;
};

// A QUIC client configuration: the TLS layer made from a TLS configuration, and the transport settings.
// Immutable; one may serve any number of dials.
class QuicClientConfig {
  public:
    struct TlsLayer;  // the GnuTLS priorities, ALPN list and verifier

    QuicClientConfig(std::shared_ptr<const TlsLayer> tls, TransportSettings transport)
        : tls_(std::move(tls)), transport_(transport) {}

    const std::shared_ptr<const TlsLayer>& tls() const { return tls_; }
    const TransportSettings& transport() const { return transport_; }

  private:
    std::shared_ptr<const TlsLayer> tls_;
    TransportSettings transport_;
};

// The TLS layer follows `tls` as closely as GnuTLS allows: its TLS 1.3 suites in the profile's order, its
// groups and signature schemes, its verifier in place of chain verification, its ALPN list, the server name
// sent for DNS names only. A configuration that cannot serve QUIC (no TLS 1.3, or without QUIC's initial
// suite TLS_AES_128_GCM_SHA256) stops the process with "failed to create QUIC client config".
QuicClientConfig make_client_config(const tls_config::SharedTlsClientConfig& tls);

// The local UDP socket a connection was made from.
class QuicEndpoint;

class QuicConnection final : public ProbeConnection {
  public:
    struct State;  // the ngtcp2 connection and its GnuTLS session

    QuicConnection(std::unique_ptr<State> state, std::int64_t stream_id, tavik_base::SocketAddr remote);
    // Closes the connection (CONNECTION_CLOSE with no error, through the endpoint if it holds one) and
    // releases it, the stream and the endpoint's socket.
    ~QuicConnection() override;
    QuicConnection(const QuicConnection&) = delete;
    QuicConnection& operator=(const QuicConnection&) = delete;

    // The connection now holding `endpoint`, which then lives exactly as long as the connection; an
    // endpoint it held before is released.
    static std::unique_ptr<QuicConnection> with_endpoint(std::unique_ptr<QuicConnection> connection,
                                                         std::unique_ptr<QuicEndpoint> endpoint);

    // Finishes the stream's sending half (a FIN goes out at once); completes without waiting. A stream
    // already finished: ConnectionFailed "closed stream".
    boost::asio::awaitable<TransportResult<void>> close() override;
    TransportType transport_type() const override { return TransportType::Quic; }
    tavik_base::SocketAddr remote_addr() const override { return remote_; }

    // The local address of the endpoint held, if any.
    std::optional<tavik_base::SocketAddr> local_addr() const;

  private:
    TransportResult<void> finish_stream();

    std::unique_ptr<State> state_;
    std::int64_t stream_id_;
    bool send_finished_ = false;
    tavik_base::SocketAddr remote_;
    std::unique_ptr<QuicEndpoint> endpoint_;
};

// Dials in this order, every failure being Quic with ngtcp2's, GnuTLS's or the socket's text: a UDP
// endpoint bound to the wildcard address of `address`'s family with a port chosen by the system; the
// connection to `address` with `server_name` (a DNS name or IP address text, else "invalid server name:
// {}"); the handshake, driven by ngtcp2's timers; one bidirectional stream, waiting for the server's
// permission if need be. Has no time-out of its own: a server that does not answer keeps it waiting until
// the caller's time-out cancels it, which releases everything it had opened.
boost::asio::awaitable<TransportResult<std::unique_ptr<QuicConnection>>> connect(tavik_base::SocketAddr address,
                                                                                 std::string server_name,
                                                                                 QuicClientConfig config);

}  // namespace tavik_transport::quic
