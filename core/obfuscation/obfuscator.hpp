#pragma once
// Per-path traffic obfuscation: a chain of reversible transforms under derived layer keys, wrapped in an
// envelope of a pad-length byte, the transformed body and 1..max_padding random bytes. The envelope carries
// no integrity check; the end-to-end decryption rejects anything damaged.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/obfuscation/functions.hpp"
#include "core/types.hpp"

namespace tavik_core::obfuscation::obfuscator {

// Parameters that the client never makes and that the transforms cannot run with.
struct ObfuscatorError {
    enum class Kind {
        NoLayers,                // `layers` is 0 but the combination names a transform
        EmptyKey,                // a keyed transform with an empty key
        ShortSubstitutionTable,  // substitution with a table of fewer than 256 entries
    } kind;
    std::uint64_t transform = 0;  // EmptyKey
    std::size_t table_len = 0;    // ShortSubstitutionTable

    std::string to_string() const;
    bool operator==(const ObfuscatorError&) const = default;
};

class Obfuscator {
public:
    // Stands for the protocol's `Obfuscator::new`: derives the layer keys (byte j of layer l is
    // key[j] + l * S + j, mod 256) and the per-key tables. Parameters the transforms cannot run with are refused.
    static tavik_base::Result<Obfuscator, ObfuscatorError> create(types::ObfuscationParams params);

    // P ‖ forward chain of data ‖ P random bytes, 1 <= P <= max(max_padding, 1).
    std::vector<std::uint8_t> obfuscate(std::span<const std::uint8_t> data) const;

    // The inverse chain of the body; nothing when the envelope is shorter than 2 bytes or its pad length
    // exceeds the bytes after it.
    std::optional<std::vector<std::uint8_t>> deobfuscate(std::span<const std::uint8_t> envelope) const;

    const types::ObfuscationParams& params() const { return params_; }
    const std::vector<std::vector<std::uint8_t>>& layer_keys() const { return layer_keys_; }

private:
    struct Step {
        std::size_t transform;
        std::size_t layer;
    };

    Obfuscator() = default;

    types::ObfuscationParams params_;
    std::vector<std::vector<std::uint8_t>> layer_keys_;
    // Derived once: the transform steps to run (entries of 11 or more dropped, each keeping the layer of its
    // position), one key schedule per layer and the initialiser tables.
    std::vector<Step> steps_;
    std::vector<functions::KeySchedule> schedules_;
    functions::InitialiserTables init_tables_;
};

}  // namespace tavik_core::obfuscation::obfuscator
