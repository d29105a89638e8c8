#pragma once
// The transform table and every combination a path may use: one to four distinct transforms in the order the
// obfuscator applies them, holding at least one keyed transform.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/obfuscation/functions.hpp"

namespace tavik_core::obfuscation::registry {

// Transform numbers, as carried in ObfuscationParams::function_combo.
using Combination = std::vector<std::uint64_t>;

struct FunctionRegistry {
    std::array<functions::TransformPair, functions::kTransformCount> transforms;
    // combos[k - 1]: every combination of length k in lexicographic order (6, 90, 930 and 7800 entries).
    std::array<std::vector<Combination>, 4> combos;

    // Stands for the protocol's `FunctionRegistry::new`. Builds 9,031 selections and keeps 8,826.
    static FunctionRegistry create();

    // One registry built on first use and shared read-only by every thread.
    static const FunctionRegistry& shared();

    // Appends to `out`, in lexicographic order, every ordered selection of k distinct numbers below n that
    // extends `selection` (whose members are marked in `used`).
    static void permute(std::size_t n, std::size_t k, Combination& selection, std::vector<bool>& used,
                        std::vector<Combination>& out);
};

}  // namespace tavik_core::obfuscation::registry
