#include "cli/commands.hpp"

namespace tavik_cli {

// Replaced by the throughput benchmark when the obfuscator and the end-to-end session exist.
tavik_base::Result<void> cmd_bench(std::uint32_t, std::size_t) {
    return tavik_base::fail("the bench command is not built yet");
}

}  // namespace tavik_cli
