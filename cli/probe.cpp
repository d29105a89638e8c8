#include "cli/commands.hpp"

namespace tavik_cli {

// Replaced by the transport probe when the transports exist.
CommandTask cmd_probe(Runtime&, std::string, std::uint64_t) {
    co_return tavik_base::fail("the probe command is not built yet");
}

}  // namespace tavik_cli
