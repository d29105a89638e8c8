#pragma once
// The far end's relays as the client engine knows relays: one RelayInfo per relay, in order, with its data
// endpoints (Wss, the relay's pin) and, when asked, its management endpoints.

#include <optional>
#include <string>
#include <vector>

#include "client/relay_discovery.hpp"
#include "testbed/farend/farend.hpp"

namespace tavik_testbed::testing {

std::vector<tavik_client::relay_discovery::RelayInfo> relay_infos(const FarEnd& far_end, bool with_mgmt = true,
                                                                  const std::optional<std::string>& sni = {});

}  // namespace tavik_testbed::testing
