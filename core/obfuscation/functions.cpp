/*
 * Implements eleven byte transforms, numbered 0 to 10, each of which keeps the data's length and
 * has an inverse. KeySchedule and InitialiserTables turn the key and the initialisers into lookup
 * patterns once; Kernels::apply then picks a loop by number and changes the data in place. On the
 * hot path a caller builds both tables, passes check_transform, and then calls apply_forward or
 * apply_inverse, which report no errors themselves. The free functions at the end do all of this
 * for a single call, on a copy of the data.
 */
#include "core/obfuscation/functions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "core/constants.hpp"

namespace tavik_core::obfuscation::functions {

using tavik_base::unexpected;

namespace {

// Patterns shorter than this are repeated up to it, so that the kernels' inner loops are long enough to run
// in vector registers even for a one-byte key.
constexpr std::size_t kMinPeriod = 256;
// A transform-8 pattern longer than this (a key of more than 256 bytes whose length is not a multiple of a
// power of two) is not kept; t_i is computed as the data is walked instead.
constexpr std::size_t kMaxShiftPeriod = std::size_t{1} << 16;

// The amount for transforms 0 and 4, from 0 to 7. It depends on the key byte alone, so its pattern
// repeats with the key.
constexpr unsigned rotation_s(unsigned k) {
    return (k + k / constants::kRotationDivisor + constants::kRotationAddend) & 7;
}

// t_i; `i_mod_256` is i mod 256, and since only the value mod 8 matters the plain addend i may be reduced too.
constexpr unsigned rotation_t(unsigned k, std::size_t i_mod_256) {
    // The sum has to wrap at 256 before the division, because reducing it afterwards would give
    // another quotient: k = 200 and i = 100 give 300, which becomes 44.
    const unsigned inner = (k + static_cast<unsigned>(i_mod_256)) & 0xFF;
    return (k + inner / constants::kRotationDivisor + static_cast<unsigned>(i_mod_256) +
            constants::kRotationAddend) &
           7;
}

// A left rotation by n is stored as the factor 2^n that rot_by_mul takes.
constexpr std::uint8_t rotl_mul(unsigned amount) { return static_cast<std::uint8_t>(1u << (amount & 7)); }
// A right rotation by n is a left one by 8 - n, so 3 gives the factor 32. The mask matters for
// amount 0, where 1 << 8 would be cut to 0 and wipe out the byte.
constexpr std::uint8_t rotr_mul(unsigned amount) { return static_cast<std::uint8_t>(1u << ((8 - amount) & 7)); }

// The product's low byte holds the shifted bits and its high byte those pushed out at the top;
// OR-ing the two completes the rotation. For x = 0x96 and mul = 8 the product is 0x4B0, and 0xB0 |
// 0x04 = 0xB4. SSE2 and AVX2 can multiply 16-bit lanes but have no shift with a separate amount
// for each byte, so this form suits vector code.
inline std::uint8_t rot_by_mul(std::uint8_t x, std::uint8_t mul) {
    const unsigned w = unsigned{x} * mul;
    return static_cast<std::uint8_t>(w | (w >> 8));
}

// Takes n = 8 as 0, so a caller can pass 8 - t even when t is 0.
inline std::uint8_t rotl8(std::uint8_t x, unsigned n) {
    n &= 7;
    return static_cast<std::uint8_t>((x << n) | (x >> ((8 - n) & 7)));
}

constexpr unsigned bit(std::size_t t) { return 1u << t; }

}  // namespace

// Vector width is chosen at load time where the compiler can do so: AVX2 where the CPU has it, the x86-64
// baseline (SSE2) otherwise.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TAVIK_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TAVIK_VECTOR_CLONES
#endif

// The per-byte loops. Each takes __restrict pointers over one block no longer than a pattern's period, which
// is what lets the compiler turn them into vector code.
struct Kernels {
    TAVIK_VECTOR_CLONES static void xor_block(std::uint8_t* __restrict q, const std::uint8_t* __restrict k, std::size_t m) {
        for (std::size_t j = 0; j < m; ++j) q[j] ^= k[j];
    }
    TAVIK_VECTOR_CLONES static void rot_block(std::uint8_t* __restrict q, const std::uint8_t* __restrict mul, std::size_t m) {
        for (std::size_t j = 0; j < m; ++j) q[j] = rot_by_mul(q[j], mul[j]);
    }
    // Transform 0 in a single pass: rotate, then XOR with the key.
    TAVIK_VECTOR_CLONES static void rot_xor_block(std::uint8_t* __restrict q, const std::uint8_t* __restrict mul,
                              const std::uint8_t* __restrict k, std::size_t m) {
        for (std::size_t j = 0; j < m; ++j) q[j] = static_cast<std::uint8_t>(rot_by_mul(q[j], mul[j]) ^ k[j]);
    }
    // Undoes rot_xor_block, so the steps run in the opposite order, XOR first, and mul must be the
    // inverse factors.
    TAVIK_VECTOR_CLONES static void xor_rot_block(std::uint8_t* __restrict q, const std::uint8_t* __restrict k,
                              const std::uint8_t* __restrict mul, std::size_t m) {
        for (std::size_t j = 0; j < m; ++j) q[j] = rot_by_mul(static_cast<std::uint8_t>(q[j] ^ k[j]), mul[j]);
    }

    // Runs `block(q, offset, m)` over the data in blocks of `period` bytes.
    template <typename Block>
    static void blocks(std::span<std::uint8_t> data, std::size_t period, Block block) {
        // Each block starts again at pattern index 0, which is right only if the period is a whole
        // number of cycles or covers all the data. The last block is cut to what remains. A period
        // of 0 would never advance, which is why an empty key must be refused before this point.
        for (std::size_t off = 0; off < data.size(); off += period) {
            block(data.data() + off, std::min(period, data.size() - off));
        }
    }

    // Transform 8 without a stored pattern: j walks the key and restarts at its end, while the
    // position enters as i mod 256. It reads raw_key_, which the schedule fills only when the
    // pattern is too long to keep.
    static void shift_bits_computed(std::span<std::uint8_t> data, const KeySchedule& ks, bool forward) {
        const std::size_t len = ks.raw_key_.size();
        std::size_t j = 0;
        for (std::size_t i = 0; i < data.size(); ++i) {
            const unsigned t = rotation_t(ks.raw_key_[j], i & 0xFF);
            data[i] = rotl8(data[i], forward ? t : (8 - t));
            if (++j == len) j = 0;
        }
    }

    // An odd last byte stays where it is: 1 2 3 4 5 becomes 2 1 4 3 5. memcpy allows the 16-bit
    // access at any address, and exchanging the two halves gives the same result in either byte
    // order.
    TAVIK_VECTOR_CLONES static void swap_pairs(std::span<std::uint8_t> data) {
        std::uint8_t* p = data.data();
        const std::size_t pairs = data.size() / 2;
        for (std::size_t j = 0; j < pairs; ++j) {
            std::uint16_t v;
            std::memcpy(&v, p + 2 * j, 2);
            v = static_cast<std::uint16_t>((v << 8) | (v >> 8));
            std::memcpy(p + 2 * j, &v, 2);
        }
    }

    // Sixteen bytes at a time from both ends, each block byte-reversed in a vector register.
    TAVIK_VECTOR_CLONES static void reverse(std::span<std::uint8_t> data) {
        typedef std::uint8_t v16 __attribute__((vector_size(16)));
        std::uint8_t* lo = data.data();
        std::uint8_t* hi = data.data() + data.size();
        // At least 32 bytes must remain so that the two blocks do not overlap. With 40 bytes one
        // round handles 0 to 15 and 24 to 39, and std::reverse finishes the 8 in the middle.
        while (hi - lo >= 32) {
            hi -= 16;
            v16 a, b;
            std::memcpy(&a, lo, 16);
            std::memcpy(&b, hi, 16);
#if defined(__clang__)
            a = __builtin_shufflevector(a, a, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
            b = __builtin_shufflevector(b, b, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
#else
            constexpr v16 kReversed = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
            a = __builtin_shuffle(a, kReversed);
            b = __builtin_shuffle(b, kReversed);
#endif
            // Both blocks were loaded before either is stored, so they can change places: the
            // reversed high block goes low and the low one high.
            std::memcpy(lo, &b, 16);
            std::memcpy(hi, &a, 16);
            lo += 16;
        }
        std::reverse(lo, hi);
    }

    TAVIK_VECTOR_CLONES static void bitwise_not(std::span<std::uint8_t> data) {
        std::uint8_t* __restrict q = data.data();
        for (std::size_t j = 0; j < data.size(); ++j) q[j] = static_cast<std::uint8_t>(~q[j]);
    }

    TAVIK_VECTOR_CLONES static void reverse_bits(std::span<std::uint8_t> data) {
        std::uint8_t* __restrict q = data.data();
        for (std::size_t j = 0; j < data.size(); ++j) {
            unsigned x = q[j];
            // Swaps the nibbles, then the bit pairs in each nibble, then the neighbouring bits:
            // 0x13 becomes 0x31, 0xC4 and finally 0xC8.
            x = ((x & 0xF0) >> 4) | ((x & 0x0F) << 4);
            x = ((x & 0xCC) >> 2) | ((x & 0x33) << 2);
            x = ((x & 0xAA) >> 1) | ((x & 0x55) << 1);
            q[j] = static_cast<std::uint8_t>(x);
        }
    }

    // The table has an entry for each byte value, so no index needs a check.
    static void substitute(std::span<std::uint8_t> data, const std::array<std::uint8_t, 256>& table) {
        for (auto& b : data) b = table[b];
    }

    TAVIK_VECTOR_CLONES static void add(std::span<std::uint8_t> data, std::uint8_t r) {
        std::uint8_t* __restrict q = data.data();
        for (std::size_t j = 0; j < data.size(); ++j) q[j] = static_cast<std::uint8_t>(q[j] + r);
    }

    // Dispatches on the transform number. Transforms 1, 2, 5, 6 and 7 are their own inverse and
    // ignore `forward`. An unknown number leaves the data as it is, and nothing here reports a
    // missing key or a short table. The schedule must have been built for this transform and for
    // data at least this long.
    static void apply(std::size_t t, bool forward, std::span<std::uint8_t> data, const KeySchedule& ks,
                      const InitialiserTables& it) {
        if (data.empty()) return;
        switch (t) {
            case 0:
                // forward rotl(d, s) ^ k; inverse rotr(d ^ k, s)
                blocks(data, ks.period_, [&](std::uint8_t* q, std::size_t m) {
                    if (forward) {
                        rot_xor_block(q, ks.rot_mul_.data(), ks.key_.data(), m);
                    } else {
                        xor_rot_block(q, ks.key_.data(), ks.rot_inv_mul_.data(), m);
                    }
                });
                return;
            case 1:
                swap_pairs(data);
                return;
            case 2:
                reverse(data);
                return;
            // Five bytes abcde have h = 2 and become cdeab; the inverse rotates by 5 - 2 = 3 and
            // gives abcde again. The two rotations always add up to the full length, which also
            // holds for odd lengths.
            case 3: {
                const std::size_t h = data.size() / 2;
                // forward: bytes from h on, then the first h; inverse: the last h, then the rest
                std::rotate(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(forward ? h : data.size() - h),
                            data.end());
                return;
            }
            case 4: {
                const std::uint8_t* mul = forward ? ks.rot_mul_.data() : ks.rot_inv_mul_.data();
                blocks(data, ks.period_, [&](std::uint8_t* q, std::size_t m) { rot_block(q, mul, m); });
                return;
            }
            case 5:
                blocks(data, ks.period_, [&](std::uint8_t* q, std::size_t m) { xor_block(q, ks.key_.data(), m); });
                return;
            case 6:
                bitwise_not(data);
                return;
            case 7:
                reverse_bits(data);
                return;
            case 8: {
                // A zero period means that the constructor kept the raw key in place of a pattern.
                if (ks.shift_period_ == 0) {
                    shift_bits_computed(data, ks, forward);
                    return;
                }
                const std::uint8_t* mul = forward ? ks.shift_mul_.data() : ks.shift_inv_mul_.data();
                blocks(data, ks.shift_period_, [&](std::uint8_t* q, std::size_t m) { rot_block(q, mul, m); });
                return;
            }
            case 9:
                substitute(data, forward ? it.table : it.inverse);
                return;
            case 10:
                // Adding 256 - r undoes adding r modulo 256: for r = 200 it adds 56. For r = 0 the
                // cast turns 256 back into 0.
                add(data, forward ? it.random_value : static_cast<std::uint8_t>(256 - it.random_value));
                return;
            default:
                return;
        }
    }
};

// ---- tables ----

KeySchedule::KeySchedule(std::span<const std::uint8_t> key, unsigned needed, std::size_t max_len) {
    // `needed` has one bit per transform, and only the patterns those transforms use are built.
    // `max_len` is the longest data the schedule will serve; longer data would run past a pattern
    // cut to that length. The key length is stored before the early return, so it is right even
    // when nothing is built.
    key_len_ = key.size();
    if (key.empty() || max_len == 0) return;
    const std::size_t len = key.size();

    // Transforms 0, 4 and 5 share one period. A 32-byte key is repeated 8 times to 256 bytes, a
    // 100-byte key 3 times to 300, and a 300-byte key is taken once.
    if (needed & (bit(0) | bit(4) | bit(5))) {
        // A whole number of keys at least kMinPeriod long, cut to the data's length when the data is shorter
        // (then one block covers it all).
        period_ = std::min(len * ((kMinPeriod + len - 1) / len), max_len);
        key_.resize(period_);
        for (std::size_t i = 0, j = 0; i < period_; ++i) {
            key_[i] = key[j];
            if (++j == len) j = 0;
        }
        // Transform 5 only XORs, so on its own it needs no factors. Both directions are stored,
        // and one schedule serves forward and inverse calls.
        if (needed & (bit(0) | bit(4))) {
            rot_mul_.resize(period_);
            rot_inv_mul_.resize(period_);
            for (std::size_t i = 0; i < period_; ++i) {
                const unsigned s = rotation_s(key_[i]);
                rot_mul_[i] = rotl_mul(s);
                rot_inv_mul_[i] = rotr_mul(s);
            }
        }
    }

    if (needed & bit(8)) {
        // The amount depends on the key byte and on i mod 256, so it repeats only when both do. A
        // 32-byte key gives 256, a 100-byte key 6400, and a 257-byte key 65792, which is over the
        // limit.
        const std::size_t full = std::lcm(len, std::size_t{256});
        const std::size_t period = std::min(full, max_len);
        // The limit is tested after the cut to max_len, so a long cycle is still stored when the
        // data is short. shift_period_ is not set on this path, and since this is the last section
        // the return skips nothing else.
        if (period > kMaxShiftPeriod) {
            raw_key_.assign(key.begin(), key.end());
            return;
        }
        shift_period_ = period;
        shift_mul_.resize(period);
        shift_inv_mul_.resize(period);
        for (std::size_t i = 0, j = 0; i < period; ++i) {
            const unsigned t = rotation_t(key[j], i & 0xFF);
            shift_mul_[i] = rotl_mul(t);
            shift_inv_mul_[i] = rotr_mul(t);
            if (++j == len) j = 0;
        }
    }
}

InitialiserTables::InitialiserTables(const FunctionInitializers& init) {
    const auto& t = init.substitution_table;
    table_len = t.size();
    // A shorter table is copied as far as it goes and marked incomplete, for check_transform to
    // refuse.
    table_complete = t.size() >= 256;
    std::copy_n(t.begin(), std::min<std::size_t>(t.size(), 256), table.begin());
    // This undoes `table` only if its values are a permutation of 0 to 255. Where a value occurs
    // twice, the later index overwrites the earlier one.
    for (std::size_t j = 0; j < t.size(); ++j) inverse[t[j]] = static_cast<std::uint8_t>(j);
    random_value = init.random_value;
}

// ---- the hot-path entry points ----

bool uses_key(std::size_t t) { return t == 0 || t == 4 || t == 5 || t == 8; }
bool uses_initialisers(std::size_t t) { return t == 9 || t == 10; }

// To be called before the apply functions, which return nothing and take the key and table as
// given. It does not look at the data, so an empty key is refused here even if the data turns out
// to be empty.
tavik_base::Result<void, TransformError> check_transform(std::size_t transform, std::size_t key_len,
                                                         const InitialiserTables& it) {
    if (uses_key(transform) && key_len == 0) return unexpected(TransformError{TransformError::Kind::EmptyKey});
    if (transform == 9 && !it.table_complete) {
        return unexpected(TransformError{TransformError::Kind::ShortSubstitutionTable, it.table_len});
    }
    return {};
}

void apply_forward(std::size_t transform, std::span<std::uint8_t> data, const KeySchedule& ks,
                   const InitialiserTables& it) {
    Kernels::apply(transform, true, data, ks, it);
}

// Takes the same schedule and tables as apply_forward. To undo a chain of transforms, the inverses
// have to be applied in reverse order.
void apply_inverse(std::size_t transform, std::span<std::uint8_t> data, const KeySchedule& ks,
                   const InitialiserTables& it) {
    Kernels::apply(transform, false, data, ks, it);
}

std::string TransformError::to_string() const {
    switch (kind) {
        case Kind::EmptyKey:
            return "keyed transform given an empty key";
        case Kind::ShortSubstitutionTable:
            return fmt::format("substitution table has {} entries, 256 needed", table_len);
    }
    // Reached only if kind holds a value outside the enumerators handled above.
    return "invalid transform input";
}

// ---- the free functions ----

namespace {

// Validates, copies the input and transforms the copy, so the caller's data stays unchanged. Empty
// data is answered first and succeeds even with an empty key or a short table.
TransformResult run(std::size_t t, bool forward, std::span<const std::uint8_t> data,
                    std::span<const std::uint8_t> key, const FunctionInitializers& init) {
    if (data.empty()) return std::vector<std::uint8_t>{};
    if (uses_key(t) && key.empty()) return unexpected(TransformError{TransformError::Kind::EmptyKey});
    if (t == 9 && init.substitution_table.size() < 256) {
        return unexpected(
            TransformError{TransformError::Kind::ShortSubstitutionTable, init.substitution_table.size()});
    }
    std::vector<std::uint8_t> out(data.begin(), data.end());
    // Built for this one transform and this exact length, so a short input does not pay for a full
    // pattern. Transforms without a key get an empty schedule, which apply does not read for them.
    const KeySchedule ks = uses_key(t) ? KeySchedule(key, bit(t), data.size()) : KeySchedule();
    const InitialiserTables it = uses_initialisers(t) ? InitialiserTables(init) : InitialiserTables();
    Kernels::apply(t, forward, out, ks, it);
    return out;
}

}  // namespace

// Gives the functions one common signature, which lets the table below hold them all; arguments
// that a transform has no use for are ignored in run().
#define TAVIK_TRANSFORM(fn, number, forward)                                                             \
    TransformResult fn(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key,            \
                       const FunctionInitializers& init) {                                               \
        return run(number, forward, data, key, init);                                                    \
    }

TAVIK_TRANSFORM(bitwise_rotation_and_xor, 0, true)
TAVIK_TRANSFORM(bitwise_rotation_and_xor_inverse, 0, false)
TAVIK_TRANSFORM(swap_neighboring_bytes, 1, true)
TAVIK_TRANSFORM(reverse_buffer, 2, true)
TAVIK_TRANSFORM(divide_and_swap, 3, true)
TAVIK_TRANSFORM(divide_and_swap_inverse, 3, false)
TAVIK_TRANSFORM(circular_shift, 4, true)
TAVIK_TRANSFORM(circular_shift_inverse, 4, false)
TAVIK_TRANSFORM(xor_with_key, 5, true)
TAVIK_TRANSFORM(bitwise_not, 6, true)
TAVIK_TRANSFORM(reverse_bits, 7, true)
TAVIK_TRANSFORM(shift_bits, 8, true)
TAVIK_TRANSFORM(shift_bits_inverse, 8, false)
TAVIK_TRANSFORM(substitution, 9, true)
TAVIK_TRANSFORM(substitution_inverse, 9, false)
TAVIK_TRANSFORM(add_random_value, 10, true)
TAVIK_TRANSFORM(add_random_value_inverse, 10, false)

#undef TAVIK_TRANSFORM

const std::array<TransformPair, kTransformCount>& all_transform_pairs() {
    // The position in the table is the transform number used by Kernels::apply, so entries can't
    // be reordered on their own. A transform that is its own inverse lists the same function
    // twice. The flag is true for exactly those transforms that uses_key or uses_initialisers
    // names.
    static constexpr std::array<TransformPair, kTransformCount> kTable = {{
        {bitwise_rotation_and_xor, bitwise_rotation_and_xor_inverse, "bitwise_rotation_and_xor", true},
        {swap_neighboring_bytes, swap_neighboring_bytes, "swap_neighboring_bytes", false},
        {reverse_buffer, reverse_buffer, "reverse_buffer", false},
        {divide_and_swap, divide_and_swap_inverse, "divide_and_swap", false},
        {circular_shift, circular_shift_inverse, "circular_shift", true},
        {xor_with_key, xor_with_key, "xor_with_key", true},
        {bitwise_not, bitwise_not, "bitwise_not", false},
        {reverse_bits, reverse_bits, "reverse_bits", false},
        {shift_bits, shift_bits_inverse, "shift_bits", true},
        {substitution, substitution_inverse, "substitution", true},
        {add_random_value, add_random_value_inverse, "add_random_value", true},
    }};
    return kTable;
}

}  // namespace tavik_core::obfuscation::functions
