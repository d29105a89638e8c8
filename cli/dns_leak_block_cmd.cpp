/*
 * Reports success for whatever subcommand it is given, without inspecting it.
 */
#include "cli/dns_leak_block_cmd.hpp"

namespace tavik_cli::dns_leak_block_cmd {

tavik_base::Result<void> run(DnsLeakBlockCmd) { return {}; }

}  // namespace tavik_cli::dns_leak_block_cmd
