#include "core/obfuscation/obfuscator.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/random.hpp"
#include "core/obfuscation/registry.hpp"

namespace tavik_core::obfuscation::obfuscator {
namespace {

using Bytes = std::vector<std::uint8_t>;
using types::FunctionInitializers;
using types::ObfuscationParams;

// A layers argument of 0 means one layer per combo entry, so {5, 5, 5} gets 3. A test that wants
// zero layers has to set the field afterwards.
ObfuscationParams client_params(std::vector<std::uint64_t> combo, std::uint8_t layers = 0) {
    ObfuscationParams p;
    p.key = tavik_base::random::bytes(32);
    // Reads the size of the combo, so it has to stay ahead of the move into function_combo.
    p.layers = layers != 0 ? layers : static_cast<std::uint8_t>(combo.size());
    p.max_padding = 16;
    p.function_combo = std::move(combo);
    p.fn_initor = FunctionInitializers::make_default();
    return p;
}

// For parameters that must be accepted. The ASSERT macros of gtest need a void function, so this
// one uses EXPECT; the error is formatted only when the check fails.
Obfuscator make(ObfuscationParams p) {
    auto ob = Obfuscator::create(std::move(p));
    EXPECT_TRUE(ob) << ob.error().to_string();
    return std::move(ob).value();
}

// The body an envelope must carry: the free transform functions chained with the layer key of each position.
Bytes chain(const Obfuscator& ob, Bytes d) {
    const auto& combo = ob.params().function_combo;
    for (std::size_t i = 0; i < combo.size(); ++i) {
        // Skipping still advances i, so later entries keep the key of their own position: with 2
        // layers, entries 0, 1 and 2 take keys 0, 1 and 0. The check also precedes the modulo,
        // which would divide by zero if there were no layers.
        if (combo[i] >= functions::kTransformCount) continue;
        d = functions::all_transform_pairs()[combo[i]]
                .forward(d, ob.layer_keys()[i % ob.params().layers], ob.params().fn_initor)
                .value();
    }
    return d;
}

// Drops the length byte in front and the padding at the back: 14 bytes starting with 3 leave the
// 10 at indexes 1 to 10. The envelope must be non-empty and at least as long as its length byte
// plus the padding it announces.
Bytes body_of(const Bytes& envelope) {
    return Bytes(envelope.begin() + 1, envelope.end() - envelope[0]);
}

TEST(ObfuscatorTest, LayerKeys) {
    auto p = client_params({0, 1, 2});
    p.key.assign(32, 0);
    const auto ob = make(p);
    ASSERT_EQ(ob.layer_keys().size(), 3u);
    // Byte j of layer l is expected to be j + 53 * l, so layer 2 runs from 106 to 137 and no value
    // here passes 255.
    for (std::size_t l = 0; l < 3; ++l) {
        for (std::size_t j = 0; j < 32; ++j) {
            EXPECT_EQ(ob.layer_keys()[l][j], static_cast<std::uint8_t>(j + l * 53)) << l << "," << j;
        }
    }
}

TEST(ObfuscatorTest, EveryRegistryCombinationRoundTrips) {
    const auto& reg = registry::FunctionRegistry::shared();
    // Lengths one to three: 6 + 90 + 930 = 1026 combinations, each run with five input sizes. The
    // 7800 combinations of length four are not run here.
    for (std::size_t k = 0; k < 3; ++k) {
        for (const auto& combo : reg.combos[k]) {
            const auto ob = make(client_params(combo));
            for (std::size_t n : {0u, 1u, 2u, 33u, 1400u}) {
                const Bytes d = tavik_base::random::bytes(n);
                const Bytes env = ob.obfuscate(d);
                ASSERT_EQ(body_of(env), chain(ob, d)) << "combo of " << combo.size() << " starting " << combo[0];
                ASSERT_EQ(ob.deobfuscate(env), d);
            }
        }
    }
}

TEST(ObfuscatorTest, LayerOfEachPositionIncludingSkippedEntries) {
    const Bytes d = tavik_base::random::bytes(100);
    struct Case {
        std::vector<std::uint64_t> combo;
        std::uint8_t layers;
    };
    const Case cases[] = {
        {{5, 5, 5}, 3},      // entry i uses layer key i
        {{5, 0, 5}, 2},      // entries 0 and 2 share layer key 0
        {{5, 11, 5}, 3},     // 11 is skipped, the last 5 still uses layer key 2
        {{200, 8, 9}, 3},    // a leading unknown entry shifts nothing
    };
    for (const auto& c : cases) {
        const auto ob = make(client_params(c.combo, c.layers));
        const Bytes env = ob.obfuscate(d);
        EXPECT_EQ(body_of(env), chain(ob, d));
        EXPECT_EQ(ob.deobfuscate(env), d);
    }
    // Sanity of the reference itself: layer keys 0 and 2 differ, so (5, 5, 5) under 3 layers is not (5) alone.
    const auto three = make(client_params({5, 5, 5}));
    EXPECT_NE(body_of(three.obfuscate(d)), chain(make(client_params({5})), d));
}

TEST(ObfuscatorTest, EnvelopeLengthAndPadBounds) {
    for (unsigned max_padding : {0u, 16u, 255u}) {
        auto p = client_params({5});
        p.max_padding = static_cast<std::uint8_t>(max_padding);
        const auto ob = make(p);
        std::set<unsigned> seen;
        // Enough draws to meet both ends of the range: if the 255 lengths are equally likely, a
        // given one is missed with a chance of (254/255)^5000, about 3 in a billion.
        for (int i = 0; i < 5000; ++i) {
            const Bytes env = ob.obfuscate(Bytes(10, 7));
            const unsigned pad = env[0];
            ASSERT_EQ(env.size(), 1 + 10 + pad);
            seen.insert(pad);
        }
        // A maximum of 0 is expected to act like 1: one padding byte every time, so the 10-byte
        // input always gives 12 bytes.
        const unsigned top = std::max(max_padding, 1u);
        EXPECT_EQ(*seen.begin(), 1u) << max_padding;
        EXPECT_EQ(*seen.rbegin(), top) << max_padding;
        if (max_padding <= 16) {
            EXPECT_EQ(seen.size(), top) << "every pad length is drawn";
        }
    }
}

TEST(ObfuscatorTest, EmptyInputAndFreshPadding) {
    const auto ob = make(client_params({0, 1, 2}));
    const Bytes env = ob.obfuscate({});
    // With no body, only the length byte and 1 to 16 bytes of padding remain, hence 2 to 17.
    EXPECT_GE(env.size(), 2u);
    EXPECT_LE(env.size(), 17u);
    EXPECT_EQ(env.size(), 1u + env[0]);
    EXPECT_EQ(ob.deobfuscate(env), Bytes{});

    const Bytes d = tavik_base::random::bytes(64);
    std::set<Bytes> envelopes;
    for (int i = 0; i < 8; ++i) {
        const Bytes e = ob.obfuscate(d);
        EXPECT_EQ(body_of(e), chain(ob, d));
        envelopes.insert(e);
    }
    // The bodies all matched the same chain, so a difference between envelopes can only come from
    // the length byte or the padding.
    EXPECT_GT(envelopes.size(), 1u);
}

TEST(ObfuscatorTest, DeobfuscateLengthTest) {
    const auto ob = make(client_params({0, 8, 10}));
    EXPECT_FALSE(ob.deobfuscate(Bytes{}));
    // The braces make a one-element vector holding 0. A length byte with nothing after it is
    // refused even though it announces no padding.
    EXPECT_FALSE(ob.deobfuscate(Bytes{0}));
    // [0, x] is the inverse chain of the single byte x.
    const Bytes x{0x42};
    const Bytes chained = chain(ob, x);
    EXPECT_EQ(ob.deobfuscate(Bytes{0, chained[0]}), x);
    // Padding may use up everything after the length byte, which leaves an empty body. Announcing
    // 2 with 1 byte present is refused.
    EXPECT_EQ(ob.deobfuscate(Bytes{1, 0x42}), Bytes{});
    EXPECT_FALSE(ob.deobfuscate(Bytes{2, 0x42}));
    EXPECT_FALSE(ob.deobfuscate(Bytes{255, 1, 2, 3}));
}

TEST(ObfuscatorTest, RefusesParametersTheTransformsCannotRunWith) {
    using Kind = ObfuscatorError::Kind;
    auto no_layers = client_params({5}, 1);
    no_layers.layers = 0;
    // Transform 1 runs without a key and 8 does not, so the error has to name 8 rather than the
    // first entry.
    auto empty_key = client_params({1, 8});
    empty_key.key.clear();
    auto short_table = client_params({9});
    short_table.fn_initor.substitution_table.resize(200);
    struct Case {
        ObfuscationParams params;
        ObfuscatorError error;
        const char* text;
    };
    const Case refused[] = {
        {no_layers, {Kind::NoLayers}, "obfuscation parameters name transforms but have no layers"},
        {empty_key, {Kind::EmptyKey, 8}, "obfuscation transform 8 needs a non-empty key"},
        {short_table, {Kind::ShortSubstitutionTable, 0, 200}, "substitution table has 200 entries, 256 needed"},
    };
    for (const auto& c : refused) {
        auto r = Obfuscator::create(c.params);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(r.error().to_string(), c.text);
    }

    // What can run is accepted: no transform at all with no layers, unkeyed transforms with an empty key,
    // add_random_value with a short table.
    auto nothing = client_params({11}, 1);
    nothing.layers = 0;
    auto unkeyed = client_params({1, 2, 3});
    unkeyed.key.clear();
    auto add_only = client_params({10});
    add_only.fn_initor.substitution_table.clear();
    for (const auto& p : {nothing, unkeyed, add_only}) {
        const auto ob = make(p);
        const Bytes d = tavik_base::random::bytes(50);
        EXPECT_EQ(ob.deobfuscate(ob.obfuscate(d)), d);
    }
}

}  // namespace
}  // namespace tavik_core::obfuscation::obfuscator
