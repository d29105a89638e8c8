#include "core/types.hpp"

#include <numeric>
#include <utility>

#include "base/random.hpp"

namespace tavik_core::types {

FunctionInitializers FunctionInitializers::make_default() {
    FunctionInitializers init;
    init.substitution_table.resize(256);
    std::iota(init.substitution_table.begin(), init.substitution_table.end(), std::uint8_t{0});
    // The remainder of a full 64-bit draw, one draw per step (the far end never sees how the table was made,
    // but the draw pattern is part of what this function promises).
    for (std::size_t i = 255; i >= 1; --i) {
        const std::size_t j = static_cast<std::size_t>(tavik_base::random::next_u64() % (i + 1));
        std::swap(init.substitution_table[i], init.substitution_table[j]);
    }
    init.random_value = static_cast<std::uint8_t>(tavik_base::random::next_u32());
    return init;
}

std::vector<std::uint8_t> to_json(const ClientHandshake& handshake) { return tavik_base::json::to_vec(handshake); }

tavik_base::SecretBytes to_json(const E2eHandshakePayload& payload) {
    return tavik_base::json::to_secret_bytes(payload);
}

tavik_base::Result<WgCredentialsPayload, tavik_base::json::JsonError> read_credentials(
    std::span<const std::uint8_t> packet) {
    return tavik_base::json::from_slice<WgCredentialsPayload>(packet);
}

}  // namespace tavik_core::types
