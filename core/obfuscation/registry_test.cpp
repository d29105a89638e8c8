/*
 * Pins down the contents of the registry lists: their sizes, their ends, their order and the rule
 * that each entry holds a keyed transform. The permutation helper is also run alone on a case
 * small enough to write out in full.
 */
#include "core/obfuscation/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tavik_core::obfuscation::registry {
namespace {

TEST(FunctionRegistryTest, ListSizesAndEnds) {
    const auto reg = FunctionRegistry::create();
    struct Case {
        std::size_t size;
        std::vector<Combination> first;
        std::vector<Combination> last;
    };
    const Case cases[] = {
        {6, {{0}, {4}, {5}, {8}, {9}, {10}}, {{10}}},
        {90, {{0, 1}, {0, 2}, {0, 3}, {0, 4}}, {{10, 7}, {10, 8}, {10, 9}}},
        {930, {{0, 1, 2}}, {{10, 9, 8}}},
        {7800, {{0, 1, 2, 3}}, {{10, 9, 8, 7}}},
    };
    for (std::size_t k = 0; k < 4; ++k) {
        const auto& list = reg.combos[k];
        ASSERT_EQ(list.size(), cases[k].size) << "length " << k + 1;
        // Only as many entries as the case lists are compared, from the front here and from the
        // back below. In the length-1 list {0} is followed by {4} because 1, 2 and 3 are unkeyed.
        EXPECT_TRUE(std::equal(cases[k].first.begin(), cases[k].first.end(), list.begin())) << k + 1;
        EXPECT_TRUE(std::equal(cases[k].last.rbegin(), cases[k].last.rend(), list.rbegin())) << k + 1;
    }
}

TEST(FunctionRegistryTest, EveryCombinationIsDistinctKeyedAndInOrder) {
    const auto& reg = FunctionRegistry::shared();
    const std::set<std::uint64_t> unkeyed{1, 2, 3, 6, 7};
    for (std::size_t k = 0; k < 4; ++k) {
        const auto& list = reg.combos[k];
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        // is_sorted lets equal neighbours pass; with none found here, the order is strictly
        // ascending and no combination occurs twice.
        EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end());
        for (const auto& c : list) {
            ASSERT_EQ(c.size(), k + 1);
            EXPECT_EQ(std::set<std::uint64_t>(c.begin(), c.end()).size(), c.size()) << "repeats a transform";
            EXPECT_FALSE(std::all_of(c.begin(), c.end(), [&](std::uint64_t t) { return unkeyed.count(t); }));
            EXPECT_TRUE(std::all_of(c.begin(), c.end(), [](std::uint64_t t) { return t < 11; }));
        }
    }
    EXPECT_EQ(reg.transforms[5].name, "xor_with_key");
}

TEST(FunctionRegistryTest, PermuteYieldsEveryOrderedSelection) {
    std::vector<Combination> out;
    Combination selection;
    std::vector<bool> used(3, false);
    FunctionRegistry::permute(3, 2, selection, used, out);
    EXPECT_EQ(out, (std::vector<Combination>{{0, 1}, {0, 2}, {1, 0}, {1, 2}, {2, 0}, {2, 1}}));
    EXPECT_TRUE(selection.empty());
    // The scratch arguments must come back as they went in, since the recursion relies on each
    // level undoing its own changes.
    EXPECT_EQ(used, std::vector<bool>(3, false));
}

}  // namespace
}  // namespace tavik_core::obfuscation::registry
