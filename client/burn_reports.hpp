#pragma once
// Failed-relay ("burn") reports: after dials fail, the connection manager tells the management API, in
// the background, which relays failed and why. Fire and forget: the reports change no state of the
// client, their failures are only logged, and they run on when sessions reset or reconnect.

#include <boost/asio/any_io_executor.hpp>
#include <string>
#include <vector>

#include "base/secret.hpp"
#include "client/relay_discovery.hpp"

namespace tavik_client::connection {

// One relay whose dial failed, with the failure's text (the report's reason).
struct RelayFailure {
    relay_discovery::RelayInfo relay;
    std::string reason;
};

// Stands for `ConnectionManager::spawn_burn_reports`. Returns at once. Nothing at all happens when the
// token is empty or nothing failed; otherwise one task per failure, on `executor`, sharing one read-only
// management client made from `relays` (when none of them has a management endpoint: one debug event
// and no task).
void spawn_burn_reports(const boost::asio::any_io_executor& executor, tavik_base::SecretString user_token,
                        std::vector<relay_discovery::RelayInfo> relays, std::vector<RelayFailure> failures);

}  // namespace tavik_client::connection
