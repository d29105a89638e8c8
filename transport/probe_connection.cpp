/*
 * Refuses data on a probe connection: both sends and the receive finish on first resumption with
 * an error value carrying the same text, without touching a socket or looking at the messages.
 */
#include "transport/probe_connection.hpp"

namespace tavik_transport {

namespace {
constexpr const char* kNoData = "a probe connection carries no data";
}  // namespace

boost::asio::awaitable<TransportResult<void>> ProbeConnection::send(Message) {
    co_return tavik_base::unexpected(TransportError::send_failed(kNoData));
}

boost::asio::awaitable<TransportResult<void>> ProbeConnection::send_batch(std::span<const Message>) {
    co_return tavik_base::unexpected(TransportError::send_failed(kNoData));
}

boost::asio::awaitable<TransportResult<std::optional<Message>>> ProbeConnection::recv() {
    co_return tavik_base::unexpected(TransportError::receive_failed(kNoData));
}

}  // namespace tavik_transport
