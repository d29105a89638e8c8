// The probe's TLS dialer on the transport's shared TCP and TLS steps (tls_stream.hpp).

#include "transport/tls.hpp"

#include <openssl/ssl.h>

#include <boost/asio/this_coro.hpp>

#include "transport/tls_stream.hpp"

namespace tavik_transport::tls {

namespace asio = boost::asio;
using tavik_base::unexpected;

struct TlsConnection::State {
    detail::TlsStream stream;
};

TlsConnection::TlsConnection(std::unique_ptr<State> state, tavik_base::SocketAddr remote)
    : state_(std::move(state)), remote_(remote) {}

TlsConnection::~TlsConnection() = default;

asio::awaitable<TransportResult<void>> TlsConnection::close() {
    auto& stream = state_->stream;
    // Asio's shutdown sends the close notification and then waits for the peer's. Marking the peer's as
    // already received makes it send ours, flush it and finish: only our write side is shut down.
    SSL_set_shutdown(stream.native_handle(), SSL_get_shutdown(stream.native_handle()) | SSL_RECEIVED_SHUTDOWN);
    auto [ec] = co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return unexpected(TransportError::connection_failed(ec.message()));
    boost::system::error_code tcp_ec;
    stream.next_layer().shutdown(detail::tcp::socket::shutdown_send, tcp_ec);
    if (tcp_ec) co_return unexpected(TransportError::connection_failed(tcp_ec.message()));
    co_return TransportResult<void>{};
}

asio::awaitable<TransportResult<std::unique_ptr<TlsConnection>>> connect(
    tavik_base::SocketAddr address, std::string server_name, tls_config::SharedTlsClientConfig config) {
    using R = TransportResult<std::unique_ptr<TlsConnection>>;
    // A cancelled dial ends through the failing operation's error value, not an exception.
    co_await asio::this_coro::throw_if_cancelled(false);

    auto socket = co_await detail::open_tcp(address);
    if (!socket) co_return R(unexpected(std::move(socket).error()));

    auto name = detail::server_name_of(server_name);
    if (!name) co_return R(unexpected(std::move(name).error()));

    auto stream = detail::make_tls_stream(std::move(*socket), *config, *name);
    if (!stream) co_return R(unexpected(std::move(stream).error()));
    auto state = std::make_unique<TlsConnection::State>(TlsConnection::State{std::move(*stream)});
    if (auto hs = co_await detail::tls_handshake(state->stream); !hs) co_return R(unexpected(std::move(hs).error()));

    boost::system::error_code ec;
    auto peer = state->stream.next_layer().remote_endpoint(ec);
    if (ec) co_return R(unexpected(TransportError::connection_failed(ec.message())));
    co_return R(std::make_unique<TlsConnection>(std::move(state), detail::from_endpoint(peer)));
}

}  // namespace tavik_transport::tls
