#pragma once
// TLS over TCP on Asio, shared by the transport's dialers. Heavy (Asio sockets and SSL): include it only from
// the transport's own .cpp files, never from a public header.

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "base/net.hpp"
#include "transport/ip_endpoint.hpp"
#include "transport/record_socket.hpp"
#include "transport/tls_config.hpp"
#include "transport/transport.hpp"

namespace tavik_transport::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Each write of the TLS stream ends a record of its own in the socket (see record_socket.hpp).
using TlsStream = asio::ssl::stream<RecordSocket>;

// What cancels a dial: the socket being dialled, wherever it lives at the moment, and whether the dial
// was cancelled. A dial is cancelled as a whole, by closing that socket, which ends whichever step is
// waiting on it (a TCP connect, a TLS or WebSocket handshake); cancelled() then stops it between steps.
// Used on the dial's strand only.
class DialCancellation {
  public:
    void watch(tcp::socket& socket) { socket_ = &socket; }
    // The dial has ended: nothing is closed any more.
    void done() { socket_ = nullptr; }
    void cancel() {
        cancelled_ = true;
        if (socket_) {
            boost::system::error_code ignored;
            socket_->close(ignored);
        }
    }
    bool cancelled() const { return cancelled_; }
    static TransportError error() {
        return TransportError::connection_failed(boost::system::error_code(asio::error::operation_aborted).message());
    }

  private:
    tcp::socket* socket_ = nullptr;
    bool cancelled_ = false;
};

// Opens the TCP connection on `socket` with no-delay on (a failure to set it is ignored).
inline asio::awaitable<TransportResult<void>> open_tcp(tcp::socket& socket, const tavik_base::SocketAddr& address) {
    auto [ec] = co_await socket.async_connect(to_endpoint<tcp::endpoint>(address), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return tavik_base::unexpected(TransportError::connection_failed(ec.message()));
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    co_return TransportResult<void>{};
}

// The server name of a connection: a DNS name or an IP address text, else Tls "invalid dns name".
inline TransportResult<tls_config::ServerName> server_name_of(std::string_view name) {
    auto parsed = tls_config::ServerName::parse(name);
    if (!parsed) return tavik_base::unexpected(TransportError::tls("invalid dns name"));
    return std::move(*parsed);
}

// A TLS client stream over `socket` with a fresh session of `config`. Asio releases the library's buffers
// whenever they run empty by default; a relay connection streams constantly, so keep them.
inline TransportResult<TlsStream> make_tls_stream(tcp::socket socket,
                                                  const tls_config::TlsClientConfig& config,
                                                  const tls_config::ServerName& name) {
    auto ssl = tls_config::new_client_ssl(config, name);
    if (!ssl) return tavik_base::unexpected(TransportError::tls(std::move(ssl).error()));
    TlsStream stream(std::move(socket), ssl->release());
    SSL_clear_mode(stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    return stream;
}

// Runs the client handshake; a failure is Tls with the verifier's refusal or the library's text.
inline asio::awaitable<TransportResult<void>> tls_handshake(TlsStream& stream) {
    auto [ec] =
        co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return tavik_base::unexpected(
            TransportError::tls(tls_config::handshake_failure_text(stream.native_handle(), ec.message())));
    }
    co_return TransportResult<void>{};
}

}  // namespace tavik_transport::detail
