#include "cli/commands.hpp"

namespace tavik_cli::wg_cmd {

// Replaced by the TUN prewarm when the TUN device layer exists.
CommandTask run_prewarm(Runtime&, std::string) { co_return tavik_base::fail("the wg-prewarm command is not built yet"); }

}  // namespace tavik_cli::wg_cmd
