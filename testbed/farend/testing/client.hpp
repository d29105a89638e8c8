#pragma once
// A client for the far end's own tests, made of the project's client pieces (the WebSocket transport with
// its pinned TLS profile, the client session's cipher and obfuscation): it opens paths with real
// handshakes, sends stream packets on a chosen path, and reads what comes back, raw or decrypted. Runs on an
// io_context of its own, driven by the calling thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/error.hpp"
#include "client/session.hpp"
#include "core/types.hpp"
#include "testbed/farend/farend.hpp"

namespace tavik_testbed::testing {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

class Client {
public:
    Client(const FarEnd& far_end, std::string user_token = "token-1", std::string region = "test-region");
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Dials the relay's data endpoint and sends the handshake for `path_id` (new obfuscation parameters each
    // time). `edit` may change the handshake before it is written; the path then uses the parameters the
    // edited handshake carries.
    tavik_base::Result<void> open_path(std::uint8_t path_id, std::size_t relay, std::size_t endpoint = 0,
                                       const std::function<void(tavik_core::types::ClientHandshake&)>& edit = {});
    // Dials and returns the transport's error text, or "" when the WebSocket came up (then dropped).
    std::string try_dial(std::size_t relay, std::size_t endpoint, std::chrono::milliseconds limit);

    // One stream packet on `path_id`, with the next sequence number of the session (or `seq`).
    tavik_base::Result<void> send(std::uint8_t path_id, std::uint32_t stream, const Bytes& payload,
                                  std::optional<std::uint32_t> seq = std::nullopt);
    // The frame send() would write, with the next sequence number, without sending it.
    tavik_base::Result<Bytes> frame(std::uint8_t path_id, std::uint32_t stream, const Bytes& payload,
                                    std::optional<std::uint32_t> seq = std::nullopt);
    // Messages as they are, in one write (WsConnection::send_batch).
    tavik_base::Result<void> send_batch(std::uint8_t path_id, std::span<const Bytes> messages);
    // How many messages have arrived on the path and not been taken yet.
    std::size_t pending(std::uint8_t path_id) const;
    // Drops the messages waiting on the path; how many there were.
    std::size_t discard(std::uint8_t path_id);
    // Lets the client's own I/O run for at most `limit`.
    void poll(std::chrono::milliseconds limit);
    // Any message, as is, on the path (for example a frame of 20 bytes or fewer).
    tavik_base::Result<void> send_raw(std::uint8_t path_id, Bytes message);
    // Closes the path's transport with a close frame.
    void close_path(std::uint8_t path_id);
    // Drops the path's transport at once (TCP closed, no close frame).
    void drop_path(std::uint8_t path_id);
    // While paused, nothing is read from the path's socket (a client that stops draining it); at most the
    // one message being read when the pause began still arrives.
    void pause_reading(std::uint8_t path_id, bool paused);

    // The next message that arrived on the path within `limit`; none on time-out or when the path ended.
    std::optional<Bytes> recv_raw(std::uint8_t path_id, std::chrono::milliseconds limit = 5s);
    // True once the relay has ended the path (its transport returned none or an error).
    bool path_ended(std::uint8_t path_id, std::chrono::milliseconds limit = 5s);
    // The next decrypted downlink item from any path within `limit`.
    std::optional<tavik_client::session::DownlinkItem> recv_item(std::chrono::milliseconds limit = 5s);
    // Waits for the credentials record on stream 0xFFFFFFFF.
    std::optional<tavik_core::types::WgCredentialsPayload> recv_credentials(std::chrono::milliseconds limit = 5s);

    tavik_client::session::ClientSession& session() { return *session_; }
    std::string session_id_hex() const;

    struct PathState;

private:
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
    template <typename T>
    std::optional<T> run(boost::asio::awaitable<T> op, std::chrono::milliseconds limit);

    const FarEnd& far_end_;
    std::string token_, region_;
    boost::asio::io_context ioc_;
    std::unique_ptr<tavik_client::session::ClientSession> session_;
    std::map<std::uint8_t, std::shared_ptr<PathState>> paths_;
    std::deque<tavik_client::session::DownlinkItem> items_;
    std::uint32_t next_seq_ = 0;
};

// One HTTP exchange over TLS (pinned to `pin_hex`) or plain TCP with a far-end listener, byte for byte.
struct RawExchange {
    std::string response;     // everything read until the end of the stream
    bool tls_close_alert;     // TLS: the stream ended with a close alert (not just a dropped connection)
    std::chrono::milliseconds took;
};
RawExchange raw_http(const std::string& host, std::uint16_t port, const std::string& request,
                     const std::optional<std::string>& pin_hex, std::chrono::seconds read_limit = 20s);
// A POST with a JSON body, as the management client writes it.
std::string post_request(const std::string& path, const std::string& body, const std::string& host = "127.0.0.1");

}  // namespace tavik_testbed::testing
