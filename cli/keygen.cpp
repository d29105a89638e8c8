#include "cli/commands.hpp"

namespace tavik_cli {

// Replaced by the key-pair generator when the end-to-end cryptography exists.
tavik_base::Result<void> cmd_keygen(std::filesystem::path) {
    return tavik_base::fail("the keygen command is not built yet");
}

}  // namespace tavik_cli
