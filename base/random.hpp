#pragma once
// The process's random numbers: a thread-local cryptographically secure generator (a ChaCha20 keystream
// keyed from the operating system, rekeyed from it regularly and after fork). Used for keys, nonces,
// session ids, obfuscation parameters, padding, endpoint choice and jitter.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tavik_base::random {

// Fills `out` with random bytes.
void fill(std::span<std::uint8_t> out);

std::uint32_t next_u32();
std::uint64_t next_u64();

// A uniform index in [0, n); n must be at least 1. Unbiased (rejection sampling).
std::size_t uniform_index(std::size_t n);

// A uniform double in [0, 1).
double next_unit();

inline std::vector<std::uint8_t> bytes(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    fill(v);
    return v;
}

template <std::size_t N>
std::array<std::uint8_t, N> array() {
    std::array<std::uint8_t, N> a;
    fill(a);
    return a;
}

// Fisher–Yates shuffle: for i from the last index down to 1, swap i with a uniform index in [0, i].
template <typename T>
void shuffle(std::span<T> items) {
    for (std::size_t i = items.size(); i > 1; --i) {
        std::size_t j = uniform_index(i);
        using std::swap;
        swap(items[i - 1], items[j]);
    }
}

}  // namespace tavik_base::random
