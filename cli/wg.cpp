// The wg command: the configuration file and the command line turned into the runner's inputs, then the
// runner raced against Ctrl-C.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <csignal>

#include "base/log.hpp"
#include "base/net.hpp"
#include "base/runtime.hpp"
#include "base/select.hpp"
#include "cli/backend_bootstrap.hpp"
#include "cli/commands.hpp"
#include "cli/config.hpp"
#include "cli/dns_proxy.hpp"
#include "cli/runtime.hpp"
#include "cli/wg_runner.hpp"

namespace tavik_cli {

namespace asio = boost::asio;
namespace log = tavik_base::log;
using tavik_base::Result;
using tavik_client::relay_discovery::RelayInfo;

namespace {

constexpr const char* kTarget = "tavik_cli";

// Every data endpoint without a fronting name gets `front_sni` (an empty text too); management endpoints
// are left alone.
void apply_front_sni(std::vector<RelayInfo>& relays, const std::string& front_sni) {
    for (auto& relay : relays) {
        for (auto& endpoint : relay.endpoints) {
            if (!endpoint.front_sni) endpoint.front_sni = front_sni;
        }
    }
    TAVIK_LOG_INFO(kTarget, "domain-fronting active", log::field("fs", front_sni));
}

}  // namespace

CommandTask cmd_wg(Runtime& rt, commands::Wg args) {
    auto read = read_config_file(args.config);
    if (!read) co_return tavik_base::unexpected(std::move(read).error());
    ClientConfigFile config = std::move(read).value();
    auto parsed_pins = parse_backend_resolves(args.backend_resolve);
    if (!parsed_pins) co_return tavik_base::unexpected(std::move(parsed_pins).error());
    auto pins = std::move(parsed_pins).value();

    if (args.backend_url) {
        auto init = co_await fetch_backend(*args.backend_url, config.desired_region, pins);
        if (!init) co_return tavik_base::unexpected(std::move(init).error());
        if (!init->target_server.public_key.empty()) {
            TAVIK_LOG_INFO(kTarget, "fetched server pubkey from backend", log::field("server_pub", init->target_server.public_key));
            config.server_public_key = init->target_server.public_key;
        }
        if (!init->relays.empty()) {
            TAVIK_LOG_INFO(kTarget, "fetched relay list from backend", log::field("count", init->relays.size()));
            config.relays = std::move(init->relays);
        }
    }

    const auto server_key = hex_decode_32(config.server_public_key);
    if (!server_key) co_return tavik_base::unexpected(server_key.error());
    if (auto socks = tavik_base::SocketAddr::parse(config.socks5_addr); !socks) co_return tavik_base::fail("{}", socks.error().to_string());

    std::vector<RelayInfo> relays = to_relay_infos(config.relays);
    if (args.front_sni) apply_front_sni(relays, *args.front_sni);

    auto token = co_await resolve_user_token(relays, pins, config.license_key, config.user_token, args.backend_url);
    if (!token) co_return tavik_base::unexpected(std::move(token).error());

    tavik_client::connection::ClientConfig session_config;
    session_config.user_token = std::move(token).value();
    session_config.desired_region = config.desired_region;
    std::copy(server_key->begin(), server_key->end(), session_config.server_public_key.begin());
    session_config.num_paths = config.num_paths;

    const asio::any_io_executor pool = rt.io().get_executor();
    if (args.wg_no_dns_proxy) {
        TAVIK_LOG_INFO(kTarget, "WG-mode: --wg-no-dns-proxy set, skipping local DNS forwarder");
    } else {
        auto upstream = tavik_base::SocketAddr::parse(args.wg_dns_upstream);
        if (!upstream) {
            co_return tavik_base::unexpected(tavik_base::Error(upstream.error().to_string())
                                                 .context(fmt::format("invalid --wg-dns-upstream {:?}", args.wg_dns_upstream)));
        }
        // Never joined: a forwarder that fails logs it and the session goes on without local DNS.
        tavik_base::spawn(pool, dns_proxy::task(*upstream));
    }

    // The runner runs on the pool; its result and the interrupt arrive as channel items, so one select
    // looks at the two from a random side each time.
    auto [result_tx, result_rx] = tavik_base::channel<Result<void>>(1);
    tavik_base::spawn(pool, [](tavik_client::connection::ClientConfig c, std::vector<RelayInfo> r, std::string tun,
                               wg_cmd::CredsWait wait, tavik_base::Sender<Result<void>> tx) -> asio::awaitable<void> {
        auto result = co_await wg_cmd::run(std::move(c), std::move(r), std::move(tun), wait);
        (void)tx.try_send(std::move(result));
    }(std::move(session_config), std::move(relays), args.wg_tun_name, wg_cmd::CredsWait(args.wg_creds_timeout_secs),
      std::move(result_tx)));

    asio::signal_set interrupt(co_await asio::this_coro::executor, SIGINT);
    auto [signal_tx, signal_rx] = tavik_base::channel<bool>(1);
    interrupt.async_wait([tx = std::move(signal_tx)](boost::system::error_code ec, int) mutable {
        // Torn down with the command: not an interrupt. Any other failure to wait counts as one.
        if (ec != asio::error::operation_aborted) (void)tx.try_send(true);
    });

    auto first = co_await tavik_base::select(result_rx, signal_rx);
    if (first.index() == 0) {
        auto& result = std::get<0>(first);
        if (!result) co_return tavik_base::fail("the WireGuard runner ended without a result");
        co_return std::move(*result);
    }
    TAVIK_LOG_INFO(kTarget, "Ctrl-C received, shutting down WG mode");
    co_return Result<void>{};
}

}  // namespace tavik_cli
