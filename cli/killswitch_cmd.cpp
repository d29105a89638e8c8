#include "cli/killswitch_cmd.hpp"

namespace tavik_cli::killswitch_cmd {

namespace {
constexpr const char* kWindowsOnly = "killswitch is Windows-only (this binary was built for a non-Windows target)";
}

namespace imp {
tavik_base::Result<void> enable(EnableArgs) { return tavik_base::fail("{}", kWindowsOnly); }
}  // namespace imp

tavik_base::Result<void> run(KillSwitchCmd cmd) {
    if (auto* enable = std::get_if<KillSwitchCmd::Enable>(&cmd.cmd)) return imp::enable(std::move(enable->args));
    // disable and status: no filter is read or removed here.
    return tavik_base::fail("{}", kWindowsOnly);
}

}  // namespace tavik_cli::killswitch_cmd
