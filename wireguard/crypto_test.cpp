// Known-answer checks of what the protocol builds on the primitives (whose own vectors are in crypto/): the
// Noise KDF against the chained HMACs it is defined by, the handshake's starting constants, the nonce layout
// against libsodium's IETF construction with the nonce spelled out, and TAI64N timestamps.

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

TEST(KdfTest, OutputsFollowTheChainedHmacs) {
    const auto ck = hex("60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
    const auto input = text("input");
    std::array<std::uint8_t, 32> t0, t1, t2, t3, o1, o2, o3;
    const std::uint8_t one = 1, two = 2, three = 3;
    ASSERT_TRUE(crypto::hmac_blake2s(ck, {input}, t0));
    ASSERT_TRUE(crypto::hmac_blake2s(t0, {Bytes(&one, 1)}, t1));
    ASSERT_TRUE(crypto::hmac_blake2s(t0, {t1, Bytes(&two, 1)}, t2));
    ASSERT_TRUE(crypto::hmac_blake2s(t0, {t2, Bytes(&three, 1)}, t3));
    ASSERT_TRUE(noise::kdf(ck, input, o1.data(), o2.data(), o3.data()));
    EXPECT_EQ(o1, t1);
    EXPECT_EQ(o2, t2);
    EXPECT_EQ(o3, t3);
    // The chaining key may be its own first output.
    std::array<std::uint8_t, 32> in_place;
    std::copy(ck.begin(), ck.end(), in_place.begin());
    ASSERT_TRUE(noise::kdf(in_place, input, in_place.data(), o2.data()));
    EXPECT_EQ(in_place, t1);
    EXPECT_EQ(o2, t2);
}

TEST(NonceTest, FourZeroBytesThenLittleEndianCounter) {
    const auto key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const auto ad = text("additional data");
    const auto plain = text("Ladies and Gentlemen of the class of '99");
    std::vector<std::uint8_t> ours(plain.size() + 16), theirs(plain.size() + 16);
    auto aead = crypto::ChaCha20Poly1305::create(crypto::KeyView(key.data(), 32)).value();
    ASSERT_TRUE(aead.seal(noise::nonce(0x0102030405060708ull), ad, plain, ours));
    const std::uint8_t nonce[12] = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
    unsigned long long len = 0;
    ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt(theirs.data(), &len, plain.data(), plain.size(), ad.data(),
                                                        ad.size(), nullptr, nonce, key.data()),
              0);
    EXPECT_EQ(ours, theirs);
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
