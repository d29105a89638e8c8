#pragma once
// The eleven reversible byte transforms of the obfuscation scheme. Their numbers (0..10), byte rules and
// names are protocol: the relay applies the same rules, so nothing here may change without the far end.
//
// Two forms of each transform:
// - the free functions (`xor_with_key`, ...): data, key and initialisers in, a new buffer out;
// - the hot-path form used by the obfuscator: `apply_forward` / `apply_inverse` transform a buffer in place
//   with tables computed once per key (`KeySchedule`) and once per initialisers (`InitialiserTables`).
// Both run the same per-byte kernels.
//
// Write k_i for key byte i mod (key length). Rotation amounts: s(k) = k + floor(k / D) + A for transforms 0
// and 4, t_i = k_i + floor(((k_i + i) mod 256) / D) + i + A for transform 8, both used mod 8 (D, A in
// core/constants.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/types.hpp"

namespace tavik_core::obfuscation::functions {

using types::FunctionInitializers;

inline constexpr std::size_t kTransformCount = 11;

// Refusal of parameters the client never produces.
struct TransformError {
    enum class Kind { EmptyKey, ShortSubstitutionTable } kind;
    std::size_t table_len = 0;  // ShortSubstitutionTable

    std::string to_string() const;
    bool operator==(const TransformError&) const = default;
};

using TransformResult = tavik_base::Result<std::vector<std::uint8_t>, TransformError>;
using TransformFn = TransformResult (*)(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key,
                                        const FunctionInitializers& init);

// Empty data gives an empty buffer whatever the key and initialisers. The keyed transforms (0, 4, 5, 8) refuse
// an empty key with non-empty data; substitution (9) refuses a table of fewer than 256 entries.
TransformResult bitwise_rotation_and_xor(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key,
                                         const FunctionInitializers& init);
TransformResult bitwise_rotation_and_xor_inverse(std::span<const std::uint8_t> data,
                                                 std::span<const std::uint8_t> key, const FunctionInitializers& init);
TransformResult swap_neighboring_bytes(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key,
                                       const FunctionInitializers& init);
TransformResult reverse_buffer(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key,
                               const FunctionInitializers& init);
TransformResult divide_and_swap(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key,
                                const FunctionInitializers& init);
TransformResult divide_and_swap_inverse(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key,
                                        const FunctionInitializers& init);
TransformResult circular_shift(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key,
                               const FunctionInitializers& init);
TransformResult circular_shift_inverse(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key,
                                       const FunctionInitializers& init);
TransformResult xor_with_key(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key,
                             const FunctionInitializers& init);
TransformResult bitwise_not(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key,
                            const FunctionInitializers& init);
TransformResult reverse_bits(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key,
                             const FunctionInitializers& init);
TransformResult shift_bits(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key,
                           const FunctionInitializers& init);
TransformResult shift_bits_inverse(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key,
                                   const FunctionInitializers& init);
TransformResult substitution(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key,
                             const FunctionInitializers& init);
TransformResult substitution_inverse(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key,
                                     const FunctionInitializers& init);
TransformResult add_random_value(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key,
                                 const FunctionInitializers& init);
TransformResult add_random_value_inverse(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key,
                                         const FunctionInitializers& init);

struct TransformPair {
    TransformFn forward;
    TransformFn inverse;  // the same function for a self-inverse transform
    std::string_view name;
    bool keyed;  // uses the key or the initialisers
};

// The 11 transforms in number order; always the same table.
const std::array<TransformPair, kTransformCount>& all_transform_pairs();

// Which inputs a transform reads.
bool uses_key(std::size_t transform);           // 0, 4, 5, 8
bool uses_initialisers(std::size_t transform);  // 9, 10

// ---- hot-path form ----

// Per-key tables, each a pattern that repeats along the data, so the kernels walk plain arrays: no division
// and no modulo per byte. Built once per layer key by the obfuscator (for as much data as it will ever meet)
// or per call by the free functions (only as long as the data).
class KeySchedule {
public:
    KeySchedule() = default;
    // `needed`: the transforms whose tables to build (bit t for transform t); `max_len`: the longest data the
    // schedule will be used on (SIZE_MAX for any). An empty key builds nothing: keyed transforms then refuse.
    KeySchedule(std::span<const std::uint8_t> key, unsigned needed, std::size_t max_len = SIZE_MAX);

    bool empty_key() const { return key_len_ == 0; }

private:
    friend struct Kernels;
    std::size_t key_len_ = 0;
    // Period of key_, rot_* (a multiple of the key length).
    std::size_t period_ = 0;
    std::vector<std::uint8_t> key_;
    // Multipliers 1 << amount: an 8-bit rotation is the two halves of a 16-bit product OR-ed together, which
    // vectorises where a per-byte variable shift does not.
    std::vector<std::uint8_t> rot_mul_;      // rotl by s(k_i)
    std::vector<std::uint8_t> rot_inv_mul_;  // rotr by s(k_i)
    // Period of shift_*: lcm(key length, 256), or shorter when the data never reaches it. When that would be
    // too large to keep, shift_* stay empty and transform 8 computes t_i as it goes.
    std::size_t shift_period_ = 0;
    std::vector<std::uint8_t> shift_mul_;
    std::vector<std::uint8_t> shift_inv_mul_;
    std::vector<std::uint8_t> raw_key_;  // for the computed fallback of transform 8
};

// The substitution table (first 256 entries), its inverse and the added value, from FunctionInitializers.
struct InitialiserTables {
    InitialiserTables() = default;
    explicit InitialiserTables(const FunctionInitializers& init);

    std::size_t table_len = 0;
    bool table_complete = false;  // the substitution table had at least 256 entries
    std::array<std::uint8_t, 256> table{};
    // U[T[j]] = j mod 256 for j in table order: the exact inverse of a permutation; later entries win.
    std::array<std::uint8_t, 256> inverse{};
    std::uint8_t random_value = 0;
};

// Transforms `data` in place. The caller has checked the transform's needs (a non-empty key for the keyed
// transforms when data is not empty, a complete table for substitution): see `check_transform`.
void apply_forward(std::size_t transform, std::span<std::uint8_t> data, const KeySchedule& ks,
                   const InitialiserTables& it);
void apply_inverse(std::size_t transform, std::span<std::uint8_t> data, const KeySchedule& ks,
                   const InitialiserTables& it);

// Whether transform `transform` can run on non-empty data with this key length and these initialisers.
tavik_base::Result<void, TransformError> check_transform(std::size_t transform, std::size_t key_len,
                                                         const InitialiserTables& it);

}  // namespace tavik_core::obfuscation::functions
