/*
 * Builds the transform table and, for lengths one to four, the lists of ordered selections from
 * it. create enumerates each length with the recursive permute and keeps the selections that hold
 * a keyed transform; shared builds one such registry and hands it out by reference.
 */
#include "core/obfuscation/registry.hpp"

#include <algorithm>

namespace tavik_core::obfuscation::registry {

FunctionRegistry FunctionRegistry::create() {
    FunctionRegistry reg;
    reg.transforms = functions::all_transform_pairs();
    const std::size_t n = reg.transforms.size();
    for (std::size_t k = 1; k <= reg.combos.size(); ++k) {
        std::vector<Combination> all;
        Combination selection;
        std::vector<bool> used(n, false);
        permute(n, k, selection, used, all);
        auto& kept = reg.combos[k - 1];
        for (auto& combo : all) {
            // For length 2, 11 * 10 = 110 selections less the 5 * 4 = 20 without a keyed transform
            // leave 90.
            if (std::any_of(combo.begin(), combo.end(), [&](std::uint64_t t) { return reg.transforms[t].keyed; })) {
                kept.push_back(std::move(combo));
            }
        }
    }
    return reg;
}

const FunctionRegistry& FunctionRegistry::shared() {
    static const FunctionRegistry reg = create();
    return reg;
}

void FunctionRegistry::permute(std::size_t n, std::size_t k, Combination& selection, std::vector<bool>& used,
                               std::vector<Combination>& out) {
    if (used.size() < n) used.resize(n, false);
    if (selection.size() == k) {
        out.push_back(selection);
        return;
    }
    // Ascending i gives the lexicographic order. Undoing both push and mark returns the scratch
    // state unchanged.
    for (std::size_t i = 0; i < n; ++i) {
        if (used[i]) continue;
        used[i] = true;
        selection.push_back(i);
        permute(n, k, selection, used, out);
        selection.pop_back();
        used[i] = false;
    }
}

}  // namespace tavik_core::obfuscation::registry
