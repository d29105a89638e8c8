#pragma once
// What every relay transport shares: the connection interface the client engine drives, the one-byte
// transport kind, and the error every dialer and connection returns.
//
// Deliberately light: only <boost/asio/awaitable.hpp> of Asio, so modules that merely hold a connection
// do not pay for Asio's sockets, SSL or Beast.

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "base/net.hpp"
#include "transport/progress.hpp"

namespace tavik_transport {

// WebSocket is the kind in use (relay paths); the probe-only kinds have values of their own choosing.
enum class TransportType : std::uint8_t {
    Tls = 0,
    Quic = 1,
    WebSocket = 2,
};

class TransportError {
  public:
    // In this order; ConnectionClosed, ProbeTimeout, AllTransportsFailed and Io are never produced by
    // this module but keep their places and texts.
    enum class Kind : std::uint8_t {
        ConnectionFailed,
        ConnectionClosed,
        SendFailed,
        ReceiveFailed,
        Tls,
        Quic,
        WebSocket,
        ProbeTimeout,
        AllTransportsFailed,
        Io,
    };

    static TransportError connection_failed(std::string text) {
        return {Kind::ConnectionFailed, std::move(text)};
    }
    static TransportError connection_closed() { return {Kind::ConnectionClosed, {}}; }
    static TransportError send_failed(std::string text) { return {Kind::SendFailed, std::move(text)}; }
    static TransportError receive_failed(std::string text) { return {Kind::ReceiveFailed, std::move(text)}; }
    static TransportError tls(std::string text) { return {Kind::Tls, std::move(text)}; }
    static TransportError quic(std::string text) { return {Kind::Quic, std::move(text)}; }
    static TransportError websocket(std::string text) { return {Kind::WebSocket, std::move(text)}; }
    static TransportError probe_timeout() { return {Kind::ProbeTimeout, {}}; }
    static TransportError all_transports_failed() { return {Kind::AllTransportsFailed, {}}; }
    static TransportError io(std::error_code ec) {
        TransportError e{Kind::Io, {}};
        e.io_ = ec;
        return e;
    }

    Kind kind() const { return kind_; }
    // The held text of the kinds that carry one (empty for the others).
    const std::string& text() const { return text_; }
    // The held I/O error of Kind::Io.
    std::error_code io_error() const { return io_; }

    // "connection failed: {}", "TLS error: {}", ... with the held text in place of the placeholder.
    std::string to_string() const;

    bool operator==(const TransportError&) const = default;

  private:
    TransportError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::error_code io_;
};

template <typename T>
using TransportResult = tavik_base::Result<T, TransportError>;

// How long a relay may go without taking or acknowledging anything of what we have for it before it counts
// as dead: run_duplex's limit while data waits (a send in flight, or data in the socket not acknowledged or
// not sent yet) and the connection makes no progress. It counts from the last progress, not from the start
// of a send: on a slow link one send takes as long as its bytes need, while the relay takes data all along.
// So it covers a relay that stops reading (its window closed) and a black-holed link alike.
// 10 s: longer than a working link goes without progress (a queue of a second or two shared by two
// connections, one of them losing its retransmissions: about 8 s seen at 128 kbit/s), and short enough
// that a black-holed path ends within 12 s of the hole opening (from the first data that waits after it
// opened: the limit plus a tick of a twentieth of it).
inline constexpr std::chrono::seconds kPeerStallLimit{10};

// One message as it crosses the interface: an owned byte buffer.
using Message = std::vector<std::uint8_t>;

// A connected relay transport, owned through std::unique_ptr. Destroying it releases the socket at once,
// without any closing message; close() is the orderly end.
//
// Concurrency contract: at most one send() (or close()) and at most one recv() may be in flight at the same
// time, from any threads. send() and close() are uncancellable once started: a cancellation request on the
// awaiting coroutine is ignored and the operation runs to its end, because abandoning a WebSocket write
// midway corrupts the stream. recv() is cancellable without loss: a terminal cancellation (the losing side
// of an `a || b`, a with_timeout deadline) ends the waiting recv() at once by throwing
// boost::system::system_error(operation_aborted), while the read beneath it runs on; whatever it takes off
// the wire is returned by the next recv(). The shape "keep one receive pending while sending" lives in
// duplex.hpp (run_duplex). Each operation holds what it needs alive, so the connection may be destroyed
// while one is pending; a pending recv() then fails at once.
class TransportConnection {
  public:
    virtual ~TransportConnection() = default;

    // Sends one whole message; completes once all its bytes have been handed to the socket. A failure is
    // reported by the send that failed, after which the connection is broken (part of the message may have
    // gone out).
    virtual boost::asio::awaitable<TransportResult<void>> send(Message message) = 0;
    // Sends each of `messages` as a whole message of its own, in order, as if by one send() each but in
    // one write, so a backlog costs one system call per transport record instead of one per message.
    // Completion and failure as send(), for the whole batch: on success every message has been handed to
    // the socket; on failure an unknown leading part of the batch may have gone out and the connection is
    // broken. Counts as a send() for the concurrency contract. The messages are read until the send
    // completes, so they must outlive it (co_await it at once). An empty batch succeeds at once.
    virtual boost::asio::awaitable<TransportResult<void>> send_batch(std::span<const Message> messages) = 0;
    // The next message, or none when the peer closed the stream or it ended. Cancellable (see above).
    virtual boost::asio::awaitable<TransportResult<std::optional<Message>>> recv() = 0;
    // Orderly end; the connection is not used afterwards except to destroy it.
    virtual boost::asio::awaitable<TransportResult<void>> close() = 0;
    // A count that grows whenever the connection gets rid of data (bytes the socket took, data the peer
    // acknowledged), and whether data still waits beneath the sends (in the socket, unacknowledged or
    // unsent). run_duplex reads it on its stall tick while data waits, never per message; the path is
    // stalled only when the count stops moving. May run beside one send and one recv. The default, for
    // connections that cannot tell, never grows and holds nothing: a send in flight for the limit is then
    // stalled, and a completed send is done with.
    virtual boost::asio::awaitable<Progress> progress();
    virtual TransportType transport_type() const = 0;
    // The peer address the operating system reported when the connection was made.
    virtual tavik_base::SocketAddr remote_addr() const = 0;
};

}  // namespace tavik_transport

template <>
struct fmt::formatter<tavik_transport::TransportError> : fmt::formatter<std::string> {
    template <typename Ctx>
    auto format(const tavik_transport::TransportError& e, Ctx& ctx) const {
        return fmt::formatter<std::string>::format(e.to_string(), ctx);
    }
};
