// The client's records read from received bytes: relay endpoints (configuration file, session-init
// reply) and the management replies. Whatever fails must fail with a position inside the input.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/json.hpp"
#include "client/backend_client.hpp"
#include "client/relay_discovery.hpp"

namespace {

namespace json = tavik_base::json;

template <typename T>
void read(std::span<const std::uint8_t> input) {
    auto r = json::from_slice<T>(input);
    if (r) return;
    const auto& e = r.error();
    if (e.message.empty() || e.line < 1 || e.column > input.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    read<std::vector<tavik_client::relay_discovery::Endpoint>>(input);
    read<tavik_client::relay_discovery::Endpoint>(input);
    read<tavik_client::relay_discovery::MgmtEndpoint>(input);
    read<tavik_client::backend_client::IssuedToken>(input);
    read<tavik_client::backend_client::BurnReportResult>(input);
    return 0;
}
