// `keygen`: a fresh server key pair; the secret goes to the key file, the public key to standard output.

#include <fmt/format.h>

#include <cstdio>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "cli/commands.hpp"
#include "core/crypto.hpp"

namespace tavik_cli {

tavik_base::Result<void> cmd_keygen(std::filesystem::path output) {
    // The secret lives only in the pair's wiping storage and leaves it only for the key file.
    const auto pair = tavik_core::crypto::ServerKeyPair::generate();
    const std::string public_hex = tavik_base::hex_encode(pair.public_key);
    if (auto saved = tavik_core::crypto::save_keypair_to_file(pair, output); !saved) {
        return tavik_base::unexpected(tavik_base::to_error(saved.error()));
    }
    // The path is printed as a log line would show it: a name holding control characters must not act on
    // the terminal.
    std::string shown_path;
    tavik_base::log::append_escaped(shown_path, output.string());
    fmt::print(
        "Server keypair generated.\n"
        "  Secret key: {}\n"
        "  Public key: {}\n"
        "\n"
        "Distribute the public key to clients via Backend API.\n"
        "Keep the secret key file safe (chmod 600).\n",
        shown_path, public_hex);
    std::fflush(stdout);
    return {};
}

}  // namespace tavik_cli
