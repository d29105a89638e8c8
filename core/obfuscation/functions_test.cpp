/*
 * Checks the byte transforms in three ways: against a deliberately slow model, against worked
 * examples, and by the errors they return. The model, `reference`, computes each output byte from
 * the written rule with a modulo per byte, and the tests compare it with both the free functions
 * and the in-place form that runs on prebuilt tables. Data and keys for those comparisons come
 * from the random source, so expected values are computed on each run. The remaining tests use
 * literal bytes, which pins the rules independently of the model.
 */
#include "core/obfuscation/functions.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/random.hpp"
#include "core/constants.hpp"

namespace tavik_core::obfuscation::functions {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The byte rules written out as plainly as possible, with a modulo per byte: what the kernels must equal.
std::uint8_t rotl(std::uint8_t x, unsigned n) {
    n %= 8;
    return n == 0 ? x : static_cast<std::uint8_t>((x << n) | (x >> (8 - n)));
}
// Rotating right by n is rotating left by 8 - n: a right turn of 3 is a left turn of 5. For n = 0
// this passes 8, which `rotl` reduces back to 0.
std::uint8_t rotr(std::uint8_t x, unsigned n) { return rotl(x, 8 - n % 8); }
// The final modulo 256 does not change the rotation, because 256 is a multiple of 8. For k = 14
// the sum is 14 + 2 + 3 = 19, a rotation by 3.
unsigned s_of(unsigned k) { return (k + k / constants::kRotationDivisor + constants::kRotationAddend) % 256; }
// The position enters twice: wrapped to a byte before the division, and unwrapped in the sum. For
// k = 250, i = 10 the wrapped value is 260 mod 256 = 4, so the amount is 250 + 0 + 10 + 3 = 263,
// which gives 7. Dividing 260 without the wrap would add 37 and rotate by 4 instead.
unsigned t_of(unsigned k, std::size_t i) {
    return (k + ((k + i) % 256) / constants::kRotationDivisor + i + constants::kRotationAddend) % 256;
}

// Writes to a separate buffer, so each output byte reads untouched input, whatever index the rule
// asks for.
Bytes reference(std::size_t t, bool forward, const Bytes& d, const Bytes& key, const FunctionInitializers& init) {
    const std::size_t n = d.size();
    Bytes out(n);
    // The modulo by the key length is evaluated only when a case calls this, so an empty key is
    // acceptable for transforms other than 0, 4, 5 and 8.
    auto k = [&](std::size_t i) { return key[i % key.size()]; };
    for (std::size_t i = 0; i < n; ++i) {
        switch (t) {
            case 0:
                // Forward rotates and then xors, so the inverse must xor first and rotate back
                // second. With k = 255, byte 0x01 becomes 0x40 and then 0xBF; 0xBF ^ 0xFF gives
                // 0x40, and rotating right by 6 gives 0x01.
                out[i] = forward ? static_cast<std::uint8_t>(rotl(d[i], s_of(k(i))) ^ k(i))
                                 : rotr(static_cast<std::uint8_t>(d[i] ^ k(i)), s_of(k(i)));
                break;
            case 1:
                // `i ^ 1` pairs 0 with 1, 2 with 3 and so on. In an odd-length buffer the last
                // index has no partner: for n = 3, index 2 would read d[3], past the end.
                out[i] = (n % 2 == 1 && i == n - 1) ? d[i] : d[i ^ 1];
                break;
            case 2:
                out[i] = d[n - 1 - i];
                break;
            case 3: {
                // For odd n the halves differ in size. With n = 5, h is 2: forward moves the last
                // three bytes to the front, and the inverse must take the last two to the front.
                // For even n both branches do the same.
                const std::size_t h = n / 2;
                if (forward) {
                    out[i] = i < n - h ? d[h + i] : d[i - (n - h)];
                } else {
                    out[i] = i < h ? d[n - h + i] : d[i - h];
                }
                break;
            }
            case 4:
                out[i] = forward ? rotl(d[i], s_of(k(i))) : rotr(d[i], s_of(k(i)));
                break;
            case 5:
                out[i] = d[i] ^ k(i);
                break;
            case 6:
                out[i] = static_cast<std::uint8_t>(~d[i]);
                break;
            case 7: {
                std::uint8_t r = 0;
                for (int b = 0; b < 8; ++b) r |= static_cast<std::uint8_t>(((d[i] >> b) & 1) << (7 - b));
                out[i] = r;
                break;
            }
            case 8:
                out[i] = forward ? rotl(d[i], t_of(k(i), i)) : rotr(d[i], t_of(k(i), i));
                break;
            case 9: {
                if (forward) {
                    out[i] = init.substitution_table[d[i]];
                } else {
                    // `std::find` gives the first match, while the inverse table keeps the last,
                    // so the two agree only when the substitution table has no duplicates.
                    out[i] = static_cast<std::uint8_t>(std::find(init.substitution_table.begin(),
                                                                 init.substitution_table.end(), d[i]) -
                                                       init.substitution_table.begin());
                }
                break;
            }
            case 10:
                out[i] = static_cast<std::uint8_t>(forward ? d[i] + init.random_value : d[i] - init.random_value);
                break;
        }
    }
    return out;
}

// A refusal is recorded as a non-fatal failure and an empty buffer is returned, so the missing
// result is not dereferenced and the calling test goes on.
Bytes apply(TransformFn fn, const Bytes& d, const Bytes& key = {1}, const FunctionInitializers& init = {}) {
    auto r = fn(d, key, init);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : Bytes{};
}

TEST(Transforms, EveryTransformMatchesItsRuleAndInverts) {
    const auto init = FunctionInitializers::make_default();
    const InitialiserTables tables(init);
    const auto& pairs = all_transform_pairs();
    // The lengths cover a one-byte key, divisors and non-divisors of 256, and a key as long as the
    // longest data. Data sizes from 0 to 300 add empty input, both parities and positions past
    // 255, where the wrap inside t_i matters.
    for (std::size_t key_len : {1u, 3u, 32u, 33u, 300u}) {
        const Bytes key = tavik_base::random::bytes(key_len);
        for (std::size_t t = 0; t < kTransformCount; ++t) {
            // The obfuscator's form: tables built once, for any length.
            const KeySchedule ks(key, 1u << t);
            for (std::size_t n = 0; n <= 300; ++n) {
                const Bytes d = tavik_base::random::bytes(n);
                SCOPED_TRACE(testing::Message() << pairs[t].name << " n=" << n << " key_len=" << key_len);
                const Bytes fwd = apply(pairs[t].forward, d, key, init);
                ASSERT_EQ(fwd, reference(t, true, d, key, init));
                // The inverse also runs on arbitrary data, so its own rule is checked and not
                // merely the round trip.
                ASSERT_EQ(apply(pairs[t].inverse, d, key, init), reference(t, false, d, key, init));
                ASSERT_EQ(apply(pairs[t].inverse, fwd, key, init), d);

                Bytes in_place = d;
                apply_forward(t, in_place, ks, tables);
                ASSERT_EQ(in_place, fwd);
                apply_inverse(t, in_place, ks, tables);
                ASSERT_EQ(in_place, d);
            }
        }
    }
}

TEST(Transforms, LongDataAndKeysWhosePatternIsNotKept) {
    // lcm(257, 256) is too long a shift_bits pattern to keep: t_i is then computed along the data.
    const auto init = FunctionInitializers::make_default();
    const InitialiserTables tables(init);
    for (std::size_t key_len : {1u, 32u, 257u}) {
        const Bytes key = tavik_base::random::bytes(key_len);
        // 70000 bytes go beyond lcm(257, 256) = 65792, so the data passes a full period of the
        // shift pattern even for the longest key. For lengths 1 and 32 the period is only 256.
        const Bytes d = tavik_base::random::bytes(70000);
        for (std::size_t t : {0u, 4u, 5u, 8u}) {
            SCOPED_TRACE(testing::Message() << "t=" << t << " key_len=" << key_len);
            const Bytes expected = reference(t, true, d, key, init);
            ASSERT_EQ(apply(all_transform_pairs()[t].forward, d, key, init), expected);
            Bytes in_place = d;
            apply_forward(t, in_place, KeySchedule(key, 1u << t), tables);
            ASSERT_EQ(in_place, expected);
        }
    }
}

TEST(Transforms, FixedExamples) {
    struct Case {
        const char* what;
        TransformFn fn;
        Bytes in;
        Bytes key;
        Bytes out;
    };
    // Entries with an empty key use transforms that do not read it; a keyed one would be refused.
    const Case cases[] = {
        {"swap pairs, odd tail stays", swap_neighboring_bytes, {1, 2, 3}, {}, {2, 1, 3}},
        {"reverse", reverse_buffer, {1, 2, 3, 4}, {}, {4, 3, 2, 1}},
        {"divide and swap", divide_and_swap, {1, 2, 3, 4, 5}, {}, {3, 4, 5, 1, 2}},
        {"divide and swap inverse", divide_and_swap_inverse, {3, 4, 5, 1, 2}, {}, {1, 2, 3, 4, 5}},
        {"divide and swap, one byte", divide_and_swap, {9}, {}, {9}},
        {"reverse bits", reverse_bits, {0x01, 0x0F, 0x80}, {}, {0x80, 0xF0, 0x01}},
        {"bitwise not", bitwise_not, {0x00, 0xA5}, {}, {0xFF, 0x5A}},
        {"xor cycles the key", xor_with_key, {0, 0, 0, 0, 0, 0, 0}, {10, 20, 30}, {10, 20, 30, 10, 20, 30, 10}},
        // s(0) = 3, s(7) = 7 + 1 + 3 = 11 -> 3, s(255) = 255 + 36 + 3 = 294 -> 38 -> 6
        {"circular shift amounts", circular_shift, {1, 1, 1}, {0, 7, 255}, {0x08, 0x08, 0x40}},
        // rotl(1, 3) ^ 0x00 = 0x08
        {"rotation and xor", bitwise_rotation_and_xor, {1, 1}, {0, 255}, {0x08, 0x40 ^ 0xFF}},
        // t_0 = 0 + 0/7 + 0 + 3 = 3; t_1 = 0 + 1/7 + 1 + 3 = 4; t_8 = 0 + 8/7 + 8 + 3 = 12 -> 4
        {"shift bits amounts", shift_bits, {1, 1}, {0}, {0x08, 0x10}},
    };
    for (const auto& c : cases) EXPECT_EQ(apply(c.fn, c.in, c.key), c.out) << c.what;

    FunctionInitializers init;
    // The sum wraps at 256: 100 + 200 = 300 becomes 44, and 44 - 200 = -156 comes back to 100.
    init.random_value = 200;
    EXPECT_EQ(apply(add_random_value, {100}, {}, init), Bytes{44});
    EXPECT_EQ(apply(add_random_value_inverse, {44}, {}, init), Bytes{100});
}

TEST(Transforms, ShiftBitsDependsOnPositionCircularShiftDoesNot) {
    const Bytes same(16, 0x01);
    // A single key byte makes k_i constant, so only the position can change the amount. For 0x5A =
    // 90 the circular amount is 90 + 12 + 3 = 105, or 1, at every index. Shift bits starts with
    // the same 1 but uses 90 + 13 + 1 + 3 = 107, or 3, at index 1.
    const Bytes key{0x5A};
    const Bytes circ = apply(circular_shift, same, key);
    EXPECT_TRUE(std::all_of(circ.begin(), circ.end(), [&](std::uint8_t b) { return b == circ[0]; }));
    const Bytes shifted = apply(shift_bits, same, key);
    EXPECT_FALSE(std::all_of(shifted.begin(), shifted.end(), [&](std::uint8_t b) { return b == shifted[0]; }));
}

TEST(Transforms, InverseSubstitutionTableRules) {
    // Not a permutation: every entry yields 0, so U[0] is the last index and every other value maps to 0.
    FunctionInitializers init;
    init.substitution_table.assign(256, 0);
    EXPECT_EQ(apply(substitution_inverse, {0, 5}, {}, init), (Bytes{255, 0}));
    // The forward direction needs only 256 entries, not distinct ones, so this table is accepted
    // although it loses information.
    EXPECT_EQ(apply(substitution, {0, 5}, {}, init), (Bytes{0, 0}));
}

TEST(Transforms, RefusesInputTheClientNeverMakesWithoutFailing) {
    const auto& pairs = all_transform_pairs();
    FunctionInitializers short_table;
    // One entry below the required 256, to hit the boundary of the length check.
    short_table.substitution_table.assign(255, 1);
    for (std::size_t t = 0; t < kTransformCount; ++t) {
        SCOPED_TRACE(pairs[t].name);
        // Empty data never looks at key or initialisers.
        EXPECT_EQ(apply(pairs[t].forward, {}, {}, short_table), Bytes{});
        EXPECT_EQ(apply(pairs[t].inverse, {}, {}, short_table), Bytes{});
        for (TransformFn fn : {pairs[t].forward, pairs[t].inverse}) {
            // Called directly because `apply` would report the expected refusal as a test failure.
            auto r = fn(Bytes{1, 2}, Bytes{}, short_table);
            if (uses_key(t)) {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().kind, TransformError::Kind::EmptyKey);
            } else if (t == 9) {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error(), (TransformError{TransformError::Kind::ShortSubstitutionTable, 255}));
                EXPECT_EQ(r.error().to_string(), "substitution table has 255 entries, 256 needed");
            } else {
                // Transform 10 lands here as well: it reads the initialisers, but only the added
                // value, so the short table does not matter to it.
                EXPECT_TRUE(r);
            }
        }
    }
}

TEST(Transforms, TableNamesAndFlags) {
    const char* names[] = {"bitwise_rotation_and_xor", "swap_neighboring_bytes", "reverse_buffer",
                           "divide_and_swap", "circular_shift", "xor_with_key", "bitwise_not", "reverse_bits",
                           "shift_bits", "substitution", "add_random_value"};
    const bool keyed[] = {true, false, false, false, true, true, false, false, true, true, true};
    const bool self_inverse[] = {false, true, true, false, false, true, true, true, false, false, false};
    const auto& pairs = all_transform_pairs();
    for (std::size_t t = 0; t < kTransformCount; ++t) {
        EXPECT_EQ(pairs[t].name, names[t]);
        EXPECT_EQ(pairs[t].keyed, keyed[t]) << names[t];
        // Self-inverse transforms are recognised by both directions holding the same function
        // pointer.
        EXPECT_EQ(pairs[t].forward == pairs[t].inverse, self_inverse[t]) << names[t];
        // The `keyed` flag is wider than `uses_key`: it also covers transforms 9 and 10, which
        // need no key.
        EXPECT_EQ(pairs[t].keyed, uses_key(t) || uses_initialisers(t)) << names[t];
    }
}

}  // namespace
}  // namespace tavik_core::obfuscation::functions
