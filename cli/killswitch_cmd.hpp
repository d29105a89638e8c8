#pragma once
// The `killswitch` command group. The kill-switch is a Windows filter set; on this build every
// subcommand is refused.

#include "base/error.hpp"
#include "cli/cli.hpp"

namespace tavik_cli::killswitch_cmd {

tavik_base::Result<void> run(KillSwitchCmd cmd);

namespace imp {
tavik_base::Result<void> enable(EnableArgs args);
}  // namespace imp

}  // namespace tavik_cli::killswitch_cmd
