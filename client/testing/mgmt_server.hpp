#pragma once
// A management-API HTTPS server for the tests: self-signed certificate, listeners on ephemeral loopback
// ports (IPv4 or IPv6), each connection served in a thread of its own from a script of exact answers. It
// records the exact request bytes of each connection, the server name the client sent, and whether and
// when the client closed the connection.
//
// Its HTTP is its own (find the blank line, honour Content-Length), independent of the client's code.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/net.hpp"
#include "client/relay_discovery.hpp"
#include "transport/testing/test_peers.hpp"

namespace tavik_client::testing {

// What one connection gets once its whole request has been read.
struct Reply {
    enum class Kind : std::uint8_t {
        Answer,  // write `bytes`, then end (with a TLS close alert when `close_alert`)
        Stall,   // never answer; wait until the client goes away
    };
    Kind kind = Kind::Answer;
    std::string bytes;
    bool close_alert = true;

    static Reply answer(std::string bytes, bool close_alert = true) {
        return {Kind::Answer, std::move(bytes), close_alert};
    }
    static Reply stall() { return {Kind::Stall, {}, true}; }
    // A complete answer with Content-Length.
    static Reply http(int status, std::string_view body);
};

class MgmtServer {
  public:
    struct Options {
        std::size_t listeners = 1;
        bool ipv6 = false;  // listen on ::1 instead of 127.0.0.1
    };

    // Connection i, counted over all listeners in accept order, gets script[i], the last entry once the
    // script is used up. Throws when it cannot listen (ipv6_available() tells whether ::1 can be bound).
    MgmtServer(const tavik_transport::testing::TestCert& cert, std::vector<Reply> script, Options options);
    MgmtServer(const tavik_transport::testing::TestCert& cert, std::vector<Reply> script)
        : MgmtServer(cert, std::move(script), Options{}) {}
    ~MgmtServer();
    MgmtServer(const MgmtServer&) = delete;
    MgmtServer& operator=(const MgmtServer&) = delete;

    static bool ipv6_available();

    tavik_base::SocketAddr address(std::size_t listener = 0) const;
    // A management endpoint for a listener, pinned to `pin` (64 hex characters or anything else).
    relay_discovery::MgmtEndpoint endpoint(std::size_t listener, std::string pin,
                                           std::optional<std::string> sni = std::nullopt) const;

    struct Connection {
        std::size_t listener = 0;
        bool handshake_ok = false;
        std::optional<std::string> sni;
        std::string request;         // the exact bytes of the request read (head and body)
        bool client_closed = false;  // the client ended the connection while the server waited
        std::chrono::steady_clock::time_point closed_at{};
    };
    std::vector<Connection> connections() const;
    std::size_t accepted() const;
    // Polls `pred` over the recorded connections until it holds or `limit` passes.
    bool wait_until(const std::function<bool(const std::vector<Connection>&)>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    void accept_loop(std::size_t listener);
    void serve(std::size_t index, int fd, Reply reply);

    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
    std::vector<Reply> script_;
    std::vector<int> listen_fds_;
    std::vector<std::uint16_t> ports_;
    bool ipv6_ = false;

    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::vector<Connection> connections_;
    std::vector<int> open_fds_;
    std::vector<std::thread> threads_;
    std::vector<std::thread> acceptors_;
};

// A loopback port that refuses connections: bound but not listening, for as long as this lives (so no
// other test can take it meanwhile).
class RefusingPort {
  public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tavik_client::testing
