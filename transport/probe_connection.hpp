#pragma once
// What the relay probe's raw TLS and QUIC connections share: they only ever connect and close, so of
// TransportConnection they carry no data. Sends fail with SendFailed, receives with ReceiveFailed.

#include "transport/transport.hpp"

namespace tavik_transport {

class ProbeConnection : public TransportConnection {
  public:
    boost::asio::awaitable<TransportResult<void>> send(Message message) final;
    boost::asio::awaitable<TransportResult<void>> send_batch(std::span<const Message> messages) final;
    boost::asio::awaitable<TransportResult<std::optional<Message>>> recv() final;
};

}  // namespace tavik_transport
