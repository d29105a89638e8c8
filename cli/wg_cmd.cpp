// The `wg` command's TUN side: wg-prewarm, which creates the TUN interface once and drops it, so that the
// system's TUN support is loaded before the first session needs it.

#include "base/duration.hpp"
#include "base/log.hpp"
#include "cli/commands.hpp"
#include "cli/tun_settings.hpp"
#include "tun/tun_device.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>

namespace tavik_cli::wg_cmd {

namespace {
constexpr std::string_view kTarget = "tavik_cli::wg_cmd";
using Clock = std::chrono::steady_clock;
}  // namespace

CommandTask run_prewarm(Runtime& rt, std::string wg_tun_name) {
    namespace log = tavik_base::log;
    const auto start = Clock::now();
    log::info(kTarget, "WG-mode prewarm: loading wintun driver via throwaway adapter create...");

    const auto create_start = Clock::now();
    auto device =
        tavik_tun::TunDevice::create(rt.io().get_executor(), tun_settings(wg_tun_name, kPrewarmAddress, kPrewarmMtu));
    if (!device) {
        co_return tavik_base::unexpected(
            std::move(device).error().context("prewarm tun creation (need admin / CAP_NET_ADMIN)"));
    }
    const long long create_ms = tavik_base::whole_ms(Clock::now() - create_start);
    const std::string name = device->name().value_or(wg_tun_name);
    const long long total_ms = tavik_base::whole_ms(Clock::now() - start);
    log::info(kTarget, "WG-mode prewarm: driver loaded, adapter created (will be destroyed on exit)",
              log::field("name", name), log::field("create_ms", create_ms), log::field("total_ms", total_ms));
    // Dropping the device removes the interface.
    co_return tavik_base::Result<void>{};
}

}  // namespace tavik_cli::wg_cmd
