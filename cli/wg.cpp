#include "cli/commands.hpp"

namespace tavik_cli {

// Replaced by the WireGuard-mode session when the runner exists.
CommandTask cmd_wg(Runtime&, commands::Wg) { co_return tavik_base::fail("the wg command is not built yet"); }

}  // namespace tavik_cli
