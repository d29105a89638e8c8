// Known answers for the hashes, MACs and X25519: the published vectors (FIPS 180-2 for SHA-256, RFC 7693 and
// the BLAKE2 reference KAT with key 00..1f for BLAKE2s, RFC 7748 for X25519). HMAC-BLAKE2s has no published
// vectors of its own, so it uses the RFC 4231 inputs with answers from an independent implementation
// (Python's hmac over hashlib.blake2s).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "crypto/hash.hpp"
#include "crypto/x25519.hpp"

namespace tavik_crypto {
namespace {

std::vector<std::uint8_t> hex(std::string_view s) {
    return tavik_base::hex_decode(s).value();
}
Bytes text(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string hex_of(Bytes b) {
    return tavik_base::hex_encode(b);
}
// The decoded temporary lives until the end of the return expression, long enough for the
// constructor to read it. The 32 is not checked against the string, so h needs at least 64 hex
// digits.
Key key_of(std::string_view h) {
    return Key(std::span<const std::uint8_t, 32>(hex(h).data(), 32));
}

// Each function hashes "abc" whole and then as "a", "" and "bc". Equal results show that the split
// leaves no trace in the hash and that an empty part is accepted.
TEST(HashTest, PublishedVectorsWholeAndInParts) {
    struct Case {
        const char* name;
        bool (*fn)(std::initializer_list<Bytes>, std::span<std::uint8_t, kHashSize>);
        const char* abc;
    };
    const Case cases[] = {
        {"sha256", sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"blake2s", blake2s, "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
    };
    for (const auto& c : cases) {
        Hash whole, parts;
        ASSERT_TRUE(c.fn({text("abc")}, whole)) << c.name;
        EXPECT_EQ(hex_of(whole), c.abc) << c.name;
        ASSERT_TRUE(c.fn({text("a"), text(""), text("bc")}, parts)) << c.name;
        EXPECT_EQ(parts, whole) << c.name;
    }
}

// The same key and "abc" give a 16-byte digest starting 61ba and a 32-byte one starting a281, so
// the short form is not a prefix of the long one.
TEST(HashTest, KeyedBlake2sOfBothSizes) {
    std::vector<std::uint8_t> key(32);
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
    Hash long_out;
    // The data is empty here, so the key alone determines the digest.
    ASSERT_TRUE(keyed_blake2s(key, {}, long_out));
    EXPECT_EQ(hex_of(long_out), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
    Mac mac;
    ASSERT_TRUE(keyed_blake2s(key, text("abc"), mac));
    EXPECT_EQ(hex_of(mac), "61ba5f165c194692e09d12520cc4c74a");
    ASSERT_TRUE(keyed_blake2s(key, text("abc"), long_out));
    EXPECT_EQ(hex_of(long_out), "a281f725754969a702f6fe36fc591b7def866e4b70173ece402fc01c064d6b65");
    // One byte above the 32-byte limit. The size is refused before the array is used, so its
    // uninitialised contents do not matter.
    std::array<std::uint8_t, 33> too_long;
    EXPECT_FALSE(keyed_blake2s(key, text("abc"), too_long));
}

// The keys are 20, 4 and 131 bytes long, on both sides of the 64-byte block; HMAC pads the shorter
// ones with zeros.
TEST(HashTest, HmacBlake2sRfc4231Inputs) {
    struct Case {
        std::vector<std::uint8_t> key;
        std::string data;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::vector<std::uint8_t>(20, 0x0b), "Hi There",
         "65a8b7c5cc9136d424e82c37e2707e74e913c0655b99c75f40edf387453a3260"},
        {{'J', 'e', 'f', 'e'},
         "what do ya want for nothing?",
         "90b6281e2f3038c9056af0b4a7e763cae6fe5d9eb4386a0ec95237890c104ff0"},
        // A key longer than the 64-byte block is hashed first.
        {std::vector<std::uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "d23d79394f53d536a096e6514447eeaabb05ded01be32c1937da6a8f7103bc4e"},
    };
    for (const auto& c : cases) {
        Hash out;
        ASSERT_TRUE(hmac_blake2s(c.key, {text(c.data)}, out));
        EXPECT_EQ(hex_of(out), c.expected) << c.data;
    }
}

// Checks both public keys against the RFC, then derives the secret from each side. The second
// secret is compared with the first, which has already been matched to the published value.
TEST(X25519Test, Rfc7748DiffieHellman) {
    const Key alice = key_of("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Key bob = key_of("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    PublicKey alice_pub, bob_pub;
    ASSERT_TRUE(x25519_public(alice.span(), alice_pub));
    ASSERT_TRUE(x25519_public(bob.span(), bob_pub));
    EXPECT_EQ(hex_of(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hex_of(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    Key s1, s2;
    ASSERT_TRUE(x25519(alice.span(), bob_pub, s1));
    ASSERT_TRUE(x25519(bob.span(), alice_pub, s2));
    EXPECT_EQ(hex_of(s1.span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(hex_of(s2.span()), hex_of(s1.span()));
}

// The scalar is given unclamped, so this also checks that X25519 clamps it: the first byte a5
// counts as a0 and the last byte c4 as 44.
TEST(X25519Test, Rfc7748ScalarMultiplication) {
    const Key scalar = key_of("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
    const auto point = hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
    Key out;
    ASSERT_TRUE(x25519(scalar.span(), std::span<const std::uint8_t, 32>(point.data(), 32), out));
    EXPECT_EQ(hex_of(out.span()), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

// The peer values 0 and 1 give an all-zero result with every clamped private key, so a random key
// serves as well as a fixed one.
TEST(X25519Test, LowOrderPointsAreRefusedAndLeaveNoSecret) {
    Key priv;
    random_key(priv);
    PublicKey one{};
    one[0] = 1;
    for (const PublicKey& peer : {PublicKey{}, one}) {
        Key out;
        // A non-zero mark, so that the zeros expected below must come from the call and not from
        // whatever the key held before.
        out[0] = 0xff;
        EXPECT_FALSE(x25519(priv.span(), peer, out));
        EXPECT_EQ(hex_of(out.span()), std::string(64, '0'));
    }
}

// Two independent 256-bit draws coincide, or come out all zero, with a chance of 2^-256, so a
// failure here points at the generator.
TEST(RandomKeyTest, DrawsFreshKeys) {
    Key a, b;
    random_key(a);
    random_key(b);
    EXPECT_NE(hex_of(a.span()), hex_of(b.span()));
    EXPECT_NE(hex_of(a.span()), std::string(64, '0'));
}

}  // namespace
}  // namespace tavik_crypto
