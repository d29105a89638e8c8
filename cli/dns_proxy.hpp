#pragma once
// The local DNS forwarder of WireGuard mode. It listens on UDP 127.0.0.1:53 and relays every query datagram,
// unchanged, to one upstream resolver, and the upstream's one reply, unchanged, back to the client. No cache,
// no parsing: a query is opaque bytes and gets at most one reply.
//
// Each query gets a task and a socket of its own, connected to the upstream (so only the upstream's datagrams
// count as the reply) and bound to the wildcard address of the upstream's family. At most
// kMaxQueriesInFlight queries are forwarded at once; a query beyond that is dropped, so a local flood cannot
// use up the process's file descriptors.
//
// Log events have the target "tavik_cli::dns_proxy", except the DNS task's own error line ("tavik_cli").

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "base/net.hpp"

namespace tavik_cli::dns_proxy {

using udp = boost::asio::ip::udp;

// Longest query or reply relayed; longer datagrams are cut to this many bytes.
inline constexpr std::size_t kMaxDatagram = 4096;
// How long a query waits for the upstream's reply, counted from the start of the wait.
inline constexpr std::chrono::seconds kReplyWait{5};
// Queries being forwarded at once, at most.
inline constexpr std::size_t kMaxQueriesInFlight = 256;

// 127.0.0.1:53, where the tunnel's DNS setting points.
tavik_base::SocketAddr default_listen_addr();

// Binds the listening socket, logs that it listens and serves for ever; returns only with the bind error,
// under the context "bind 127.0.0.1:53 (need admin? port already in use?)". `listen` is for tests.
boost::asio::awaitable<tavik_base::Result<void>> run(tavik_base::SocketAddr upstream,
                                                      tavik_base::SocketAddr listen = default_listen_addr());

// The receive loop: one task per query, nobody waits for them. Ends only when its task is cancelled.
boost::asio::awaitable<void> serve_loop(std::shared_ptr<udp::socket> listener, udp::endpoint upstream);

// Forwards one query with a reply wait of kReplyWait.
boost::asio::awaitable<tavik_base::Result<void>> forward_one_with_timeout(std::vector<std::uint8_t> query,
                                                                           udp::endpoint client,
                                                                           std::shared_ptr<udp::socket> listener,
                                                                           udp::endpoint upstream);

// The forwarding steps, waiting at most `wait` for the reply. Errors carry their step's context ("forward
// sock bind", "forward connect", "forward send", "upstream recv", "reply send_to client") or are
// "upstream timeout".
boost::asio::awaitable<tavik_base::Result<void>> forward_one(std::vector<std::uint8_t> query, udp::endpoint client,
                                                              std::shared_ptr<udp::socket> listener,
                                                              udp::endpoint upstream,
                                                              std::chrono::steady_clock::duration wait);

// The DNS task the wg command spawns and never joins: run(), and if it fails, the error line "DNS proxy
// failed: {}" (outermost text only) with the target "tavik_cli". WireGuard mode goes on without local DNS.
boost::asio::awaitable<void> task(tavik_base::SocketAddr upstream,
                                  tavik_base::SocketAddr listen = default_listen_addr());

}  // namespace tavik_cli::dns_proxy
