// `probe`: whether a relay address answers TLS over TCP, QUIC over UDP and the WebSocket relay transport,
// one dial after another, each under the same time-out, one printed line each.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>

#include "base/timeout.hpp"
#include "cli/commands.hpp"
#include "transport/quic.hpp"
#include "transport/tls.hpp"
#include "transport/websocket.hpp"

namespace tavik_cli {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using tavik_transport::TransportResult;

// The server name every probe dial uses; the probe accepts any certificate anyway.
constexpr const char* kProbeServerName = "localhost";

// The time-out of one dial: none when a deadline that far ahead cannot be represented.
std::optional<Clock::duration> dial_limit(std::uint64_t timeout_secs) {
    const auto headroom = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - Clock::now());
    if (timeout_secs > static_cast<std::uint64_t>(headroom.count())) return std::nullopt;
    return std::chrono::seconds(timeout_secs);
}

void print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Runs one dial under `limit` (none: without a deadline) and ends its line: "OK (… ms)" after which the
// connection is closed and released, "FAILED (…)" or "TIMEOUT". A time-out abandons the dial, which then
// releases what it had opened.
template <typename Connection>
asio::awaitable<void> dial_and_report(std::optional<Clock::duration> limit,
                                      asio::awaitable<TransportResult<std::unique_ptr<Connection>>> dial) {
    const auto start = Clock::now();
    std::optional<TransportResult<std::unique_ptr<Connection>>> outcome;
    if (limit && *limit == Clock::duration::zero()) {
        // No time at all: the dial is abandoned before it could make any progress. Racing it against an
        // expired timer would let a failure the system reports at once (a refused loopback connection)
        // slip through now and then.
    } else if (limit) {
        outcome = co_await tavik_base::with_timeout(*limit, std::move(dial));
    } else {
        outcome = co_await std::move(dial);
    }
    if (!outcome) {
        print("TIMEOUT\n");
        co_return;
    }
    if (!*outcome) {
        print(fmt::format("FAILED ({})\n", outcome->error()));
        co_return;
    }
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    print(fmt::format("OK ({:.1f}ms)\n", elapsed.count() * 1000));
    std::unique_ptr<Connection> connection = std::move(**outcome);
    (void)co_await connection->close();  // a failed close changes nothing about what the probe found
}

}  // namespace

CommandTask cmd_probe(Runtime&, std::string relay, std::uint64_t timeout_secs) {
    auto address = tavik_base::SocketAddr::parse(relay);
    if (!address) co_return tavik_base::unexpected(tavik_base::to_error(address.error()));
    const auto limit = dial_limit(timeout_secs);

    print(fmt::format("Probing relay at {}...\n\n", relay));

    print("  TLS (TCP):  ");
    co_await dial_and_report(limit, tavik_transport::tls::connect(*address, kProbeServerName,
                                                                  tavik_transport::tls_config::client_tls_config_insecure()));

    print("  QUIC (UDP): ");
    co_await dial_and_report(
        limit, tavik_transport::quic::connect(
                   *address, kProbeServerName,
                   tavik_transport::quic::make_client_config(tavik_transport::tls_config::client_tls_config_insecure())));

    print("  WSS (TCP):  ");
    co_await dial_and_report(limit, tavik_transport::websocket::connect(
                                        *address, kProbeServerName,
                                        tavik_transport::tls_config::client_tls_config_insecure(), std::nullopt));

    print("\nDone.\n");
    co_return tavik_base::Result<void>{};
}

}  // namespace tavik_cli
