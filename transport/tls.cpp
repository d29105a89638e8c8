// The probe's TLS dialer: the transport's TLS byte stream plus the peer's address.

#include "transport/tls.hpp"

#include <boost/asio/this_coro.hpp>

namespace tavik_transport::tls {

namespace asio = boost::asio;
using tavik_base::unexpected;

TlsConnection::TlsConnection(std::unique_ptr<ClientStream> stream, tavik_base::SocketAddr remote)
    : stream_(std::move(stream)), remote_(remote) {}

TlsConnection::~TlsConnection() = default;

asio::awaitable<TransportResult<void>> TlsConnection::close() {
    co_return co_await stream_->shutdown_send();
}

asio::awaitable<TransportResult<std::unique_ptr<TlsConnection>>> connect(
    tavik_base::SocketAddr address, std::string server_name, tls_config::SharedTlsClientConfig config) {
    using R = TransportResult<std::unique_ptr<TlsConnection>>;
    // A cancelled dial ends through the failing operation's error value, not an exception.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto stream = co_await connect_stream(address, std::move(config), std::move(server_name));
    if (!stream) co_return R(unexpected(std::move(stream).error().error));
    auto remote = (*stream)->peer_address();
    if (!remote) co_return R(unexpected(std::move(remote).error()));
    co_return R(std::make_unique<TlsConnection>(std::move(*stream), *remote));
}

}  // namespace tavik_transport::tls
