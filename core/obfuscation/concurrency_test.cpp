// An obfuscator and the shared registry are read from many threads at once (one per path task); nothing in
// them may change under a reader. Runs under TSan in CI.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "core/obfuscation/obfuscator.hpp"
#include "core/obfuscation/registry.hpp"

namespace tavik_core::obfuscation {
namespace {

TEST(ObfuscatorConcurrency, SharedObfuscatorAndRegistryFromManyThreads) {
    types::ObfuscationParams p;
    p.key = tavik_base::random::bytes(32);
    p.layers = 3;
    p.max_padding = 16;
    p.function_combo = {0, 8, 9};
    p.fn_initor = types::FunctionInitializers::make_default();
    const auto ob = obfuscator::Obfuscator::create(p).value();

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            const auto& reg = registry::FunctionRegistry::shared();
            if (reg.combos[3].size() != 7800) failures.fetch_add(1);
            for (int i = 0; i < 200; ++i) {
                const auto d = tavik_base::random::bytes(static_cast<std::size_t>(i) * 7);
                if (ob.deobfuscate(ob.obfuscate(d)) != d) failures.fetch_add(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace tavik_core::obfuscation
