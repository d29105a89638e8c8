#include "core/obfuscation/obfuscator.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/random.hpp"
#include "core/constants.hpp"

namespace tavik_core::obfuscation::obfuscator {

using tavik_base::unexpected;

std::string ObfuscatorError::to_string() const {
    switch (kind) {
        case Kind::NoLayers:
            return "obfuscation parameters name transforms but have no layers";
        case Kind::EmptyKey:
            return fmt::format("obfuscation transform {} needs a non-empty key", transform);
        case Kind::ShortSubstitutionTable:
            return fmt::format("substitution table has {} entries, 256 needed", table_len);
    }
    return "invalid obfuscation parameters";
}

tavik_base::Result<Obfuscator, ObfuscatorError> Obfuscator::create(types::ObfuscationParams params) {
    Obfuscator ob;
    const std::size_t layers = params.layers;
    const auto& key = params.key;

    ob.layer_keys_.resize(layers);
    for (std::size_t l = 0; l < layers; ++l) {
        const unsigned step = static_cast<unsigned>((l * constants::kLayerKeyStep) & 0xFF);
        auto& lk = ob.layer_keys_[l];
        lk.resize(key.size());
        for (std::size_t j = 0; j < key.size(); ++j) {
            // The narrowing cast is the mod 256: in layer 0, key byte 250 at j = 10 becomes 260,
            // stored as 4.
            lk[j] = static_cast<std::uint8_t>(key[j] + step + j);
        }
    }

    // Must precede the loop, since `check_transform` reads the table's length and completeness
    // from here.
    ob.init_tables_ = functions::InitialiserTables(params.fn_initor);
    std::vector<unsigned> needed(layers, 0);
    for (std::size_t i = 0; i < params.function_combo.size(); ++i) {
        const std::uint64_t t = params.function_combo[i];
        if (t >= functions::kTransformCount) continue;  // skipped, but it keeps its position
        // Also guards `i % layers` below from dividing by zero. Zero layers are accepted when the
        // combination names no known transform; the chain is then empty.
        if (layers == 0) return unexpected(ObfuscatorError{ObfuscatorError::Kind::NoLayers});
        if (auto ok = functions::check_transform(t, key.size(), ob.init_tables_); !ok) {
            if (ok.error().kind == functions::TransformError::Kind::EmptyKey) {
                return unexpected(ObfuscatorError{ObfuscatorError::Kind::EmptyKey, t});
            }
            return unexpected(
                ObfuscatorError{ObfuscatorError::Kind::ShortSubstitutionTable, 0, ok.error().table_len});
        }
        // Uses the position in the combination, not in `steps_`. With 2 layers and the combination
        // {5, 99, 6}, transform 6 stays at position 2 and gets layer 0, although it is the second
        // step.
        const std::size_t layer = i % layers;
        ob.steps_.push_back(Step{static_cast<std::size_t>(t), layer});
        needed[layer] |= 1u << t;
    }

    ob.schedules_.reserve(layers);
    for (std::size_t l = 0; l < layers; ++l) ob.schedules_.emplace_back(ob.layer_keys_[l], needed[l]);
    // Must come last: `key` refers into `params`, and the loops above still read from it.
    ob.params_ = std::move(params);
    return ob;
}

std::vector<std::uint8_t> Obfuscator::obfuscate(std::span<const std::uint8_t> data) const {
    const unsigned draw = tavik_base::random::next_u32() & 0xFF;
    // The maximum with 1 avoids a modulo by zero when `max_padding` is 0, giving one padding byte.
    // A draw of 200 with `max_padding` 64 gives 200 mod 64 + 1 = 9.
    const std::size_t pad = draw % std::max<unsigned>(params_.max_padding, 1) + 1;

    // Built from the input rather than zero-filled and then overwritten.
    std::vector<std::uint8_t> out;
    out.reserve(1 + data.size() + pad);
    out.push_back(static_cast<std::uint8_t>(pad));
    out.insert(out.end(), data.begin(), data.end());
    out.resize(1 + data.size() + pad);
    // Covers only the payload, so the length byte stays readable to the receiver before any
    // transform is undone.
    const std::span<std::uint8_t> body(out.data() + 1, data.size());
    for (const Step& s : steps_) functions::apply_forward(s.transform, body, schedules_[s.layer], init_tables_);
    // Padding bytes are independent uniform bytes: one draw of pad bytes gives exactly that.
    tavik_base::random::fill(std::span(out.data() + 1 + data.size(), pad));
    return out;
}

std::optional<std::vector<std::uint8_t>> Obfuscator::deobfuscate(std::span<const std::uint8_t> envelope) const {
    const std::size_t m = envelope.size();
    if (m < 2) return std::nullopt;
    const std::size_t pad = envelope[0];
    // Keeps the end of the body from falling before its start. With 5 bytes and a pad of 3, one
    // body byte remains; a pad of 4 yields an empty body, which is still a result.
    if (pad > m - 1) return std::nullopt;
    std::vector<std::uint8_t> body(envelope.begin() + 1, envelope.end() - static_cast<std::ptrdiff_t>(pad));
    // The last transform applied has to be undone first, each with the schedule of its own layer.
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
        functions::apply_inverse(it->transform, body, schedules_[it->layer], init_tables_);
    }
    return body;
}

}  // namespace tavik_core::obfuscation::obfuscator
