/*
 * Relays UDP datagrams between local clients and one upstream resolver. run() binds the listener
 * on a strand of its own and enters serve_loop(), which runs the receive loop on that strand. The
 * loop hands each datagram to a forwarding task, which sends it from its own socket, waits for one
 * reply and returns to the listener's strand to pass that reply to the client. The loop and the
 * tasks share the listener and the count of queries in flight. A failed query ends in a debug
 * line, not in an answer.
 */
#include "cli/dns_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <string>
#include <utility>

#include "base/endpoint.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "cli/os_error.hpp"

namespace tavik_cli::dns_proxy {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "tavik_cli::dns_proxy";

// The system's error text becomes the cause and `context` the outermost message, so message()
// shows only the step, such as "upstream recv".
tavik_base::Error os_failure(const error_code& ec, std::string context) {
    return tavik_base::Error(os_error_text(ec)).context(std::move(context));
}

std::string text(const udp::endpoint& ep) { return tavik_base::from_endpoint(ep).to_string(); }

void log_dropped(const udp::endpoint& client, const udp::endpoint& upstream, std::string_view why) {
    TAVIK_LOG_DEBUG(kTarget, fmt::format("DNS forward {} → {}: {}", text(client), text(upstream), why));
}

// One of the queries being forwarded; gives its place back however its task ends.
class InFlightSlot {
public:
    explicit InFlightSlot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
    // The moved-from slot is left with a null pointer, so its destructor subtracts nothing and a
    // place is given back only once.
    InFlightSlot(InFlightSlot&& o) noexcept : count_(std::move(o.count_)) {}
    InFlightSlot(const InFlightSlot&) = delete;
    InFlightSlot& operator=(const InFlightSlot&) = delete;
    InFlightSlot& operator=(InFlightSlot&&) = delete;
    ~InFlightSlot() {
        if (count_) count_->fetch_sub(1, std::memory_order_acq_rel);
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> count_;
};

// The unnamed slot parameter lives in the coroutine's frame, so the place is given back when the
// frame is destroyed, whether the forward succeeded, failed or was cancelled.
asio::awaitable<void> forwarding_task(std::vector<std::uint8_t> query, udp::endpoint client,
                                      std::shared_ptr<udp::socket> listener, udp::endpoint upstream, InFlightSlot) {
    auto r = co_await forward_one_with_timeout(std::move(query), client, std::move(listener), upstream);
    if (!r) log_dropped(client, upstream, r.error().message());
}

// Owns what it touches: it may outlive the wait (a late reply arrives after the time-out).
asio::awaitable<std::pair<error_code, std::size_t>> receive_reply(std::shared_ptr<udp::socket> socket,
                                                                  std::shared_ptr<std::vector<std::uint8_t>> buffer) {
    auto [ec, n] = co_await socket->async_receive(asio::buffer(*buffer), asio::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, n};
}

// Runs on the listener's own strand, where the receive loop starts its receives: one socket object is never
// used from two threads at once.
asio::awaitable<std::pair<error_code, std::size_t>> send_reply(std::shared_ptr<udp::socket> listener,
                                                               std::shared_ptr<std::vector<std::uint8_t>> reply,
                                                               udp::endpoint client) {
    auto [ec, n] = co_await listener->async_send_to(asio::buffer(*reply), client, asio::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, n};
}

asio::awaitable<void> receive_loop(std::shared_ptr<udp::socket> listener, udp::endpoint upstream) {
    const auto ex = co_await asio::this_coro::executor;
    auto in_flight = std::make_shared<std::atomic<std::size_t>>(0);
    for (;;) {
        // A new buffer each round, since the previous one may have been moved into its task.
        std::vector<std::uint8_t> query(kMaxDatagram);
        udp::endpoint client;
        auto [ec, n] =
            co_await listener->async_receive_from(asio::buffer(query), client, asio::as_tuple(asio::use_awaitable));
        // Cancelling the receive or closing the socket ends the loop; after other errors it goes
        // on receiving.
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // For instance the port-unreachable notice of an earlier reply to a client that had gone.
            TAVIK_LOG_WARN(kTarget, fmt::format("DNS proxy recv: {}", os_error_text(ec)));
            continue;
        }
        query.resize(n);
        // Only this loop adds, so the check and the add cannot be overtaken.
        if (in_flight->load(std::memory_order_acquire) >= kMaxQueriesInFlight) {
            // With 256 queries in flight the 257th ends here: it has already been read from the
            // socket, and its client hears nothing.
            log_dropped(client, upstream, "too many queries in flight");
            continue;
        }
        // The slot only subtracts, so the add has to come first; otherwise the unsigned count
        // could wrap below zero.
        in_flight->fetch_add(1, std::memory_order_acq_rel);
        tavik_base::spawn(ex, forwarding_task(std::move(query), client, listener, upstream, InFlightSlot(in_flight)));
    }
}

}  // namespace

tavik_base::SocketAddr default_listen_addr() { return {tavik_base::Ipv4Addr{{127, 0, 0, 1}}, 53}; }

asio::awaitable<tavik_base::Result<void>> run(tavik_base::SocketAddr upstream, tavik_base::SocketAddr listen) {
    const auto ex = co_await asio::this_coro::executor;
    // The socket's executor is this strand, which serve_loop() and forward_one() get back through
    // get_executor().
    auto listener = std::make_shared<udp::socket>(tavik_base::fresh_strand(ex));
    const auto local = tavik_base::to_endpoint<udp>(listen);
    error_code ec;
    listener->open(local.protocol(), ec);
    // Bind is tried only after a successful open, so `ec` keeps the first failure; both are
    // reported under the bind context.
    if (!ec) listener->bind(local, ec);
    if (ec) co_return tavik_base::unexpected(os_failure(ec, fmt::format("bind {} (need admin? port already in use?)", listen)));
    const std::string upstream_text = upstream.to_string();
    TAVIK_LOG_INFO(kTarget, fmt::format("DNS proxy listening on {}", listen), tavik_base::log::field("upstream", upstream_text));
    co_await serve_loop(std::move(listener), tavik_base::to_endpoint<udp>(upstream));
    co_return tavik_base::Result<void>{};
}

asio::awaitable<void> serve_loop(std::shared_ptr<udp::socket> listener, udp::endpoint upstream) {
    // Taken before the move: the order in which arguments are evaluated is not fixed, so reading
    // it inside the co_spawn call could meet an emptied pointer.
    auto ex = listener->get_executor();
    co_await asio::co_spawn(ex, receive_loop(std::move(listener), upstream), asio::use_awaitable);
}

asio::awaitable<tavik_base::Result<void>> forward_one_with_timeout(std::vector<std::uint8_t> query, udp::endpoint client,
                                                                   std::shared_ptr<udp::socket> listener,
                                                                   udp::endpoint upstream) {
    co_return co_await forward_one(std::move(query), client, std::move(listener), upstream, kReplyWait);
}

asio::awaitable<tavik_base::Result<void>> forward_one(std::vector<std::uint8_t> query, udp::endpoint client,
                                                      std::shared_ptr<udp::socket> listener, udp::endpoint upstream,
                                                      std::chrono::steady_clock::duration wait) {
    // Shared with receive_reply(), which may still hold it after this function has returned on a
    // time-out.
    auto socket = std::make_shared<udp::socket>(co_await asio::this_coro::executor);
    error_code ec;
    // The wildcard of the upstream's own family: an IPv4 socket cannot reach an IPv6 resolver.
    socket->open(upstream.protocol(), ec);
    if (!ec) socket->bind(udp::endpoint(upstream.protocol(), 0), ec);
    if (ec) co_return tavik_base::unexpected(os_failure(ec, "forward sock bind"));
    // Connected, so that only the upstream's datagrams are taken as the reply.
    socket->connect(upstream, ec);
    if (ec) co_return tavik_base::unexpected(os_failure(ec, "forward connect"));
    // The reply wait starts only once this send has completed, so a slow send does not shorten it.
    auto [send_ec, sent] = co_await socket->async_send(asio::buffer(query), asio::as_tuple(asio::use_awaitable));
    if (send_ec) co_return tavik_base::unexpected(os_failure(send_ec, "forward send"));

    auto reply = std::make_shared<std::vector<std::uint8_t>>(kMaxDatagram);
    // The outer result tells whether the wait ran out, the inner pair what the socket reported.
    auto received = co_await tavik_base::with_timeout(wait, receive_reply(socket, reply));
    if (!received) co_return tavik_base::fail("upstream timeout");
    // A closed upstream port shows up here as a refused connection, because the socket is
    // connected.
    if (received->first) co_return tavik_base::unexpected(os_failure(received->first, "upstream recv"));
    // Cut to the bytes received, so the client does not get the rest of the 4096-byte buffer; an
    // empty reply has size 0 and is still sent.
    reply->resize(received->second);

    // Read before `listener` is moved away, as in serve_loop().
    auto strand = listener->get_executor();
    auto [reply_ec, replied] =
        co_await asio::co_spawn(strand, send_reply(std::move(listener), std::move(reply), client), asio::use_awaitable);
    if (reply_ec) co_return tavik_base::unexpected(os_failure(reply_ec, "reply send_to client"));
    co_return tavik_base::Result<void>{};
}

asio::awaitable<void> task(tavik_base::SocketAddr upstream, tavik_base::SocketAddr listen) {
    auto r = co_await run(upstream, listen);
    if (!r) TAVIK_LOG_ERROR("tavik_cli", fmt::format("DNS proxy failed: {}", r.error().message()));
}

}  // namespace tavik_cli::dns_proxy
