/*
 * Turns a list of failed relays into one coroutine per failure, each posting its report and
 * logging the outcome. The entry point returns early on the empty cases, then builds one client
 * and gives each task a shared pointer to it, so the client lives until the last task ends. Tasks
 * take their arguments by value, because the caller's frame is gone while they still wait on the
 * network.
 */
#include "client/burn_reports.hpp"

#include <fmt/format.h>

#include <memory>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "client/backend_client.hpp"

namespace tavik_client::connection {

namespace {

namespace asio = boost::asio;
namespace log = tavik_base::log;
using backend_client::BackendClient;

constexpr std::string_view kTarget = "tavik_client::connection";

asio::awaitable<void> burn_report_task(std::shared_ptr<const BackendClient> client,
                                       tavik_base::SecretString token, std::string relay_id,
                                       std::string reason) {
    // The relay id is passed without a move because both log branches read it after the await.
    auto result = co_await client->report_relay_burn(std::move(token), relay_id, std::move(reason));
    if (result) {
        log::info(kTarget, "burn-report sent", log::field("relay_id", relay_id),
                  log::field("counted", result->counted), log::field("burn_count", result->burn_count),
                  log::field("retired", result->retired));
    } else {
        TAVIK_LOG_DEBUG(kTarget, fmt::format("burn-report failed: {}", result.error().message()),
                        log::field("relay_id", relay_id));
    }
}

}  // namespace

void spawn_burn_reports(const asio::any_io_executor& executor, tavik_base::SecretString user_token,
                        std::vector<relay_discovery::RelayInfo> relays, std::vector<RelayFailure> failures) {
    if (user_token.empty() || failures.empty()) return;
    auto client = BackendClient::create(std::move(relays));
    if (!client) {
        TAVIK_LOG_DEBUG(kTarget,
                        fmt::format("burn-report skipped: BackendClient init failed: {}", client.error()));
        return;
    }
    auto shared = std::make_shared<const BackendClient>(std::move(*client));
    for (auto& failure : failures) {
        // The token is copied for each task, while the reason can be moved since this function
        // owns the list.
        tavik_base::spawn(executor,
                          burn_report_task(shared, user_token, failure.relay.id, std::move(failure.reason)));
    }
}

}  // namespace tavik_client::connection
