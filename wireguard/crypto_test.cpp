// Known-answer checks of the primitives and of the handshake's starting constants. The BLAKE2s and X25519
// vectors are the published ones (RFC 7693, the BLAKE2 reference KAT with key 00..1f, RFC 7748); HMAC-BLAKE2s
// has no published vectors of its own, so it uses the RFC 4231 inputs with answers from an independent
// implementation (Python's hmac over hashlib.blake2s). ChaCha20-Poly1305's nonce layout is checked against
// libsodium's IETF construction.

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "wireguard/crypto.hpp"
#include "wireguard/messages.hpp"
#include "wireguard/noise.hpp"

namespace tavik_wireguard {
namespace {

using crypto::Bytes;

std::vector<std::uint8_t> hex(std::string_view s) { return tavik_base::hex_decode(s).value(); }
Bytes text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
std::string hex_of(Bytes b) { return tavik_base::hex_encode(b); }

TEST(Blake2sTest, PublishedVectors) {
    crypto::Hash h;
    ASSERT_TRUE(crypto::hash({text("abc")}, h));
    EXPECT_EQ(hex_of(h), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
    // Split input hashes the same as the whole.
    crypto::Hash split;
    ASSERT_TRUE(crypto::hash({text("a"), text(""), text("bc")}, split));
    EXPECT_EQ(h, split);
}

TEST(Blake2sTest, KeyedDigestsOfBothSizes) {
    std::vector<std::uint8_t> key(32);
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
    std::array<std::uint8_t, 32> long_out;
    ASSERT_TRUE(crypto::keyed_blake2s(key, {}, long_out));
    EXPECT_EQ(hex_of(long_out), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
    crypto::Mac mac;
    ASSERT_TRUE(crypto::mac(key, text("abc"), mac));
    EXPECT_EQ(hex_of(mac), "61ba5f165c194692e09d12520cc4c74a");
    ASSERT_TRUE(crypto::keyed_blake2s(key, text("abc"), long_out));
    EXPECT_EQ(hex_of(long_out), "a281f725754969a702f6fe36fc591b7def866e4b70173ece402fc01c064d6b65");
}

TEST(HmacBlake2sTest, Rfc4231Inputs) {
    struct Case {
        std::vector<std::uint8_t> key;
        std::string data;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::vector<std::uint8_t>(20, 0x0b), "Hi There",
         "65a8b7c5cc9136d424e82c37e2707e74e913c0655b99c75f40edf387453a3260"},
        {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
         "90b6281e2f3038c9056af0b4a7e763cae6fe5d9eb4386a0ec95237890c104ff0"},
        // A key longer than the 64-byte block is hashed first.
        {std::vector<std::uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "d23d79394f53d536a096e6514447eeaabb05ded01be32c1937da6a8f7103bc4e"},
    };
    for (const auto& c : cases) {
        crypto::Hash out;
        ASSERT_TRUE(crypto::hmac(c.key, {text(c.data)}, out));
        EXPECT_EQ(hex_of(out), c.expected) << c.data;
    }
}

TEST(KdfTest, OutputsFollowTheChainedHmacs) {
    const auto ck = hex("60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
    const auto input = text("input");
    std::array<std::uint8_t, 32> t0, t1, t2, t3, o1, o2, o3;
    const std::uint8_t one = 1, two = 2, three = 3;
    ASSERT_TRUE(crypto::hmac(ck, {input}, t0));
    ASSERT_TRUE(crypto::hmac(t0, {Bytes(&one, 1)}, t1));
    ASSERT_TRUE(crypto::hmac(t0, {t1, Bytes(&two, 1)}, t2));
    ASSERT_TRUE(crypto::hmac(t0, {t2, Bytes(&three, 1)}, t3));
    ASSERT_TRUE(crypto::kdf(ck, input, o1.data(), o2.data(), o3.data()));
    EXPECT_EQ(o1, t1);
    EXPECT_EQ(o2, t2);
    EXPECT_EQ(o3, t3);
    // The chaining key may be its own first output.
    std::array<std::uint8_t, 32> in_place;
    std::copy(ck.begin(), ck.end(), in_place.begin());
    ASSERT_TRUE(crypto::kdf(in_place, input, in_place.data(), o2.data()));
    EXPECT_EQ(in_place, t1);
    EXPECT_EQ(o2, t2);
}

TEST(X25519Test, Rfc7748Vectors) {
    crypto::Key alice(std::span<const std::uint8_t, 32>(
        hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a").data(), 32));
    crypto::Key bob(std::span<const std::uint8_t, 32>(
        hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb").data(), 32));
    crypto::PublicKey alice_pub, bob_pub;
    ASSERT_TRUE(crypto::public_from_private(alice, alice_pub));
    ASSERT_TRUE(crypto::public_from_private(bob, bob_pub));
    EXPECT_EQ(hex_of(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hex_of(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    crypto::Key s1, s2;
    ASSERT_TRUE(crypto::dh(alice, bob_pub, s1));
    ASSERT_TRUE(crypto::dh(bob, alice_pub, s2));
    EXPECT_EQ(hex_of(s1.span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(hex_of(s2.span()), hex_of(s1.span()));
}

TEST(X25519Test, LowOrderPointRefused) {
    crypto::Key priv;
    crypto::generate_private(priv);
    const crypto::PublicKey zero{};
    crypto::PublicKey one{};
    one[0] = 1;
    crypto::Key out;
    EXPECT_FALSE(crypto::dh(priv, zero, out));
    EXPECT_FALSE(crypto::dh(priv, one, out));
}

TEST(AeadTest, NonceIsFourZeroBytesThenLittleEndianCounter) {
    const auto key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const auto ad = text("additional data");
    const auto plain = text("Ladies and Gentlemen of the class of '99");
    const std::uint64_t counter = 0x0102030405060708ull;
    std::vector<std::uint8_t> ours(plain.size() + 16), theirs(plain.size() + 16);
    ASSERT_TRUE(crypto::aead_seal(key, counter, plain, ad, ours.data()));
    const std::uint8_t nonce[12] = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
    unsigned long long len = 0;
    ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt(theirs.data(), &len, plain.data(), plain.size(), ad.data(),
                                                        ad.size(), nullptr, nonce, key.data()),
              0);
    EXPECT_EQ(ours, theirs);
    std::vector<std::uint8_t> back(plain.size());
    ASSERT_TRUE(crypto::aead_open(key, counter, ours, ad, back.data()));
    EXPECT_EQ(std::string(back.begin(), back.end()), std::string(plain.begin(), plain.end()));
    EXPECT_FALSE(crypto::aead_open(key, counter + 1, ours, ad, back.data()));
    EXPECT_FALSE(crypto::aead_open(key, counter, ours, text("other"), back.data()));
}

TEST(AeadTest, ReusedContextMatchesOneShotAndRejectsTampering) {
    const auto key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    crypto::AeadContext enc, dec;
    ASSERT_TRUE(enc.init(key, true));
    ASSERT_TRUE(dec.init(key, false));
    for (std::uint64_t counter : {0ull, 1ull, 2ull, 1000ull, 7ull}) {
        std::vector<std::uint8_t> plain(100 + counter % 50, static_cast<std::uint8_t>(counter));
        std::vector<std::uint8_t> sealed(plain.size() + 16), expected(plain.size() + 16);
        ASSERT_TRUE(enc.seal(counter, plain.data(), plain.size(), sealed.data(), sealed.data() + plain.size()));
        ASSERT_TRUE(crypto::aead_seal(key, counter, plain, {}, expected.data()));
        EXPECT_EQ(sealed, expected) << counter;
        std::vector<std::uint8_t> back(plain.size());
        sealed[counter % plain.size()] ^= 1;
        EXPECT_FALSE(dec.open(counter, sealed.data(), plain.size(), sealed.data() + plain.size(), back.data()));
        sealed[counter % plain.size()] ^= 1;
        ASSERT_TRUE(dec.open(counter, sealed.data(), plain.size(), sealed.data() + plain.size(), back.data()));
        EXPECT_EQ(back, plain);
    }
}

TEST(AeadTest, XChaChaRoundTripAndTamper) {
    const auto key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const auto nonce = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
    const auto plain = text("sixteen byte msg");
    std::vector<std::uint8_t> sealed(plain.size() + 16), back(plain.size());
    ASSERT_TRUE(crypto::xaead_seal(key, nonce, plain, text("ad"), sealed.data()));
    ASSERT_TRUE(crypto::xaead_open(key, nonce, sealed, text("ad"), back.data()));
    EXPECT_EQ(std::string(back.begin(), back.end()), "sixteen byte msg");
    sealed.back() ^= 0x80;
    EXPECT_FALSE(crypto::xaead_open(key, nonce, sealed, text("ad"), back.data()));
}

TEST(NoiseConstantsTest, DerivedFromConstructionAndIdentifier) {
    // Independently derived: BLAKE2s(construction) and BLAKE2s(that || identifier).
    EXPECT_EQ(hex_of(noise::initial_chaining_key()), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
    EXPECT_EQ(hex_of(noise::initial_hash()), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

TEST(Tai64nTest, EncodesSecondsWithTaiOffsetAndNanoseconds) {
    using namespace std::chrono;
    const auto t = system_clock::time_point(duration_cast<system_clock::duration>(seconds(1'700'000'000) + milliseconds(500)));
    EXPECT_EQ(hex_of(messages::tai64n(t)), "400000006553f10a1dcd6500");
    EXPECT_LT(messages::tai64n(t), messages::tai64n(t + microseconds(1)));
}

}  // namespace
}  // namespace tavik_wireguard
