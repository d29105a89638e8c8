#pragma once
// The `dns-leak-block` command group. The DNS-leak block is a Windows filter set; on this build every
// subcommand succeeds without doing anything, so callers that always send it need no platform check.

#include "base/error.hpp"
#include "cli/cli.hpp"

namespace tavik_cli::dns_leak_block_cmd {

tavik_base::Result<void> run(DnsLeakBlockCmd cmd);

}  // namespace tavik_cli::dns_leak_block_cmd
