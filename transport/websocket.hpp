#pragma once
// The WebSocket relay transport: WebSocket (RFC 6455) over TLS over TCP, one relay-protocol frame per binary
// message. The Beast code lives in websocket.cpp behind WsConnection's opaque state, so this header stays
// cheap to include.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/net.hpp"
#include "transport/tls_config.hpp"
#include "transport/transport.hpp"

namespace tavik_transport::websocket {

// The path every relay serves its WebSocket endpoint on.
inline constexpr std::string_view kRelayPath = "/tavik-relay/";

// The largest message the client accepts; a larger one fails the receive (ReceiveFailed, and the
// connection is closed with 1009), so a relay cannot make the client buffer megabytes per message. The
// largest frame of the relay protocol is 65,845 bytes: a WireGuard datagram of at most 64 KiB (65,536,
// the runner's buffer), 32 bytes of stream id and session cipher, at most 256 bytes of obfuscation
// envelope, and the 21-byte frame header. 65 KiB leaves room above that.
inline constexpr std::size_t kMaxMessageSize = 66'560;

// How long closing may take once it has started (the peer's close frame has arrived, or the peer broke the
// protocol and the client sent its close frame): then the socket is closed, whether or not the peer has
// ended TCP, and the pending receive ends.
inline constexpr std::chrono::seconds kClosingLimit{5};

class WsConnection final : public TransportConnection {
  public:
    struct State;  // the WebSocket stream and its strand

    WsConnection(std::shared_ptr<State> state, tavik_base::SocketAddr remote);
    // Closes the TCP socket at once: no close frame, no TLS close notification. Pending operations fail.
    ~WsConnection() override;
    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;

    // One binary message holding the bytes, handed to the socket. Failure: SendFailed.
    boost::asio::awaitable<TransportResult<void>> send(Message message) override;
    // One binary message per element, as consecutive frames in one write. Failure: SendFailed.
    boost::asio::awaitable<TransportResult<void>> send_batch(std::span<const Message> messages) override;
    // The next binary message's payload (an empty message gives an empty buffer); text, ping and pong
    // messages are skipped (pings are answered). A close frame or the end of the stream gives none, within
    // kClosingLimit of the close frame whether or not the peer ends TCP. A read failure gives ReceiveFailed,
    // and so does a protocol violation of the peer's (with Beast's text for it; Beast sends its close frame,
    // 1002 and the like) or a message larger than kMaxMessageSize (1009). Cancellable (see
    // TransportConnection::recv): the message being read is kept for the next recv().
    boost::asio::awaitable<TransportResult<std::optional<Message>>> recv() override;
    // A close frame without status code or reason, flushed; the peer's answer is not awaited. Nothing is
    // written if this side has sent its close frame already (Beast answering the peer's): one per side.
    // Failure: ConnectionFailed.
    boost::asio::awaitable<TransportResult<void>> close() override;
    // The socket's acknowledged data, and whether it holds data unacknowledged or unsent (TCP_INFO), read
    // on the connection's strand; where the kernel does not tell, the bytes the TLS stream has written
    // into the socket.
    boost::asio::awaitable<Progress> progress() override;
    TransportType transport_type() const override { return TransportType::WebSocket; }
    tavik_base::SocketAddr remote_addr() const override { return remote_; }

  private:
    std::shared_ptr<State> state_;
    tavik_base::SocketAddr remote_;
};

// Where the upgrade request goes: the URI "wss://{host}:{port}/tavik-relay/", the Host field (the host
// without port) and the request target.
struct UpgradeTarget {
    std::string uri;
    std::string host_field;
    std::string target;
};

// Builds the upgrade target for `host`. The host must be a URI reg-name (letters, digits, "-._~",
// sub-delimiters, %-escapes) or an IP address; an IPv6 address is written in brackets. Fails with the
// builder's text ("invalid uri character", "invalid authority").
tavik_base::Result<UpgradeTarget, std::string> build_upgrade_target(std::string_view host,
                                                                    std::uint16_t port);

// Connects in this order, the first failing step ending it: TCP to `address` (ConnectionFailed); no-delay
// (a failure ignored); the peer address (ConnectionFailed); the TLS server name, the override if given else
// `host`, which must be a DNS name or IP address text (Tls "invalid dns name"); the TLS handshake with a
// fresh session of `tls` (Tls); the upgrade request to "wss://{host}:{port}/tavik-relay/" (WebSocket "build
// ws request: {}"); the opening handshake, whose request carries exactly Host, Connection, Upgrade,
// Sec-WebSocket-Version and Sec-WebSocket-Key in that order (WebSocket).
//
// The connection gets a fresh strand of the awaiting coroutine's execution context (never one nested in the
// caller's strand, so its work runs in parallel with the task that dialled it). A terminal cancellation
// (the caller's time-out: with_timeout, or an `a || b` race) closes the dial's socket, which ends the dial
// at once, whatever step it is in, with a failure; everything it had opened is released.
boost::asio::awaitable<TransportResult<std::unique_ptr<WsConnection>>> connect(
    tavik_base::SocketAddr address, std::string host, tls_config::SharedTlsClientConfig tls,
    std::optional<std::string> server_name_override);

}  // namespace tavik_transport::websocket
