#include "transport/tls_client_stream.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "transport/tls_stream.hpp"

namespace tavik_transport::tls {

namespace asio = boost::asio;
using tavik_base::unexpected;

struct ClientStream::State {
    detail::TlsStream stream;
};

ClientStream::ClientStream(std::unique_ptr<State> state) : state_(std::move(state)) {}

ClientStream::~ClientStream() {
    boost::system::error_code ignored;
    state_->stream.lowest_layer().close(ignored);
}

asio::awaitable<TransportResult<void>> ClientStream::write_all(
    std::span<const std::span<const std::uint8_t>> parts) {
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(parts.size());
    std::size_t total = 0;
    for (auto part : parts) {
        buffers.emplace_back(part.data(), part.size());
        total += part.size();
    }
    auto [ec, n] = co_await asio::async_write(state_->stream, buffers, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return unexpected(TransportError::send_failed(ec.message()));
    // Asio ends a write that the stream accepted no bytes of without an error; it is one all the same.
    if (n != total) co_return unexpected(TransportError::send_failed("failed to write whole buffer"));
    co_return TransportResult<void>{};
}

asio::awaitable<TransportResult<std::size_t>> ClientStream::read_some(std::span<std::uint8_t> into) {
    auto [ec, n] = co_await state_->stream.async_read_some(asio::buffer(into.data(), into.size()),
                                                           asio::as_tuple(asio::use_awaitable));
    // The library reports the peer's close alert as end of file; a TCP end without it is stream_truncated.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return unexpected(TransportError::receive_failed(ec.message()));
    co_return n;
}

asio::awaitable<TransportResult<void>> ClientStream::shutdown_send() {
    auto& stream = state_->stream;
    // Asio's shutdown sends the close alert and then waits for the peer's. Marking the peer's as already
    // received makes it send ours, flush it and finish.
    SSL_set_shutdown(stream.native_handle(), SSL_get_shutdown(stream.native_handle()) | SSL_RECEIVED_SHUTDOWN);
    auto [ec] = co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return unexpected(TransportError::connection_failed(ec.message()));
    boost::system::error_code tcp_ec;
    stream.lowest_layer().shutdown(detail::tcp::socket::shutdown_send, tcp_ec);
    if (tcp_ec) co_return unexpected(TransportError::connection_failed(tcp_ec.message()));
    co_return TransportResult<void>{};
}

TransportResult<tavik_base::SocketAddr> ClientStream::peer_address() const {
    boost::system::error_code ec;
    auto peer = state_->stream.lowest_layer().remote_endpoint(ec);
    if (ec) return unexpected(TransportError::connection_failed(ec.message()));
    return detail::from_endpoint(peer);
}

namespace {

// A TCP connection from a socket on this coroutine's executor. A coroutine of its own: with the socket a
// local of connect_stream, GCC 12 warns of a mismatched delete of that coroutine's frame.
asio::awaitable<TransportResult<detail::tcp::socket>> connected_socket(const tavik_base::SocketAddr& address) {
    detail::tcp::socket socket(co_await asio::this_coro::executor);
    auto opened = co_await detail::open_tcp(socket, address);
    if (!opened) co_return unexpected(std::move(opened).error());
    co_return std::move(socket);
}

}  // namespace

asio::awaitable<tavik_base::Result<std::unique_ptr<ClientStream>, ConnectFailure>> connect_stream(
    tavik_base::SocketAddr address, tls_config::SharedTlsClientConfig config, std::string server_name) {
    using R = tavik_base::Result<std::unique_ptr<ClientStream>, ConnectFailure>;
    // A cancelled connect ends through the failing operation's error value, not an exception.
    co_await asio::this_coro::throw_if_cancelled(false);

    auto socket = co_await connected_socket(address);
    if (!socket) co_return R(unexpected(ConnectFailure{ConnectStep::Tcp, std::move(socket).error()}));

    auto name = detail::server_name_of(server_name);
    if (!name) co_return R(unexpected(ConnectFailure{ConnectStep::ServerName, std::move(name).error()}));

    auto stream = detail::make_tls_stream(std::move(*socket), *config, *name);
    if (!stream) co_return R(unexpected(ConnectFailure{ConnectStep::Handshake, std::move(stream).error()}));
    auto state = std::make_unique<ClientStream::State>(ClientStream::State{std::move(*stream)});
    if (auto hs = co_await detail::tls_handshake(state->stream); !hs) {
        co_return R(unexpected(ConnectFailure{ConnectStep::Handshake, std::move(hs).error()}));
    }
    co_return std::make_unique<ClientStream>(std::move(state));
}

}  // namespace tavik_transport::tls
