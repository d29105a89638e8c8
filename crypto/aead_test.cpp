// ChaCha20-Poly1305 as composed here against the RFC 8439 vector and, for every length class the composition
// treats differently (partial blocks, the 256/576-byte keystream rounding, 128-byte Poly1305 steps, 2 KiB
// keystream chunks), against two independent implementations: libsodium's IETF construction and OpenSSL's own
// AEAD.

#include "crypto/aead.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "base/encoding.hpp"

namespace tavik_crypto {
namespace {

using Buf = std::vector<std::uint8_t>;

// The literals must be well-formed hex, because value() is called without checking the result
// first.
Buf hex(std::string_view s) {
    return tavik_base::hex_decode(s).value();
}
// The view borrows the characters and leaves out the terminating NUL, so the storage behind s must
// outlive it; every caller here passes a string literal.
Bytes text(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Buf pattern(std::size_t n, std::uint8_t seed) {
    Buf b(n);
    // 131 is odd, so any 256 consecutive bytes before the shift term changes are all different,
    // and i >> 8 moves each further run of 256 up by one. With seed 7, index 0 gives 7, index 1
    // gives 138 and index 256 gives 8, so a block processed twice or out of place changes the
    // result.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 131 + (i >> 8));
    return b;
}

// The view takes kKeySize bytes from key.data() whatever key.size() says, so the caller must pass
// at least 32 bytes. If create() gives none, value() throws and the test fails.
ChaCha20Poly1305 make(Bytes key) {
    return ChaCha20Poly1305::create(KeyView(key.data(), kKeySize)).value();
}

// OpenSSL's AEAD, the other independent reading.
Buf openssl_seal(Bytes key, Bytes nonce, Bytes aad, Bytes plain) {
    // Ciphertext then tag, the layout libsodium's combined call also writes, so the two buffers
    // compare directly.
    Buf out(plain.size() + kTagSize);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    EXPECT_EQ(EVP_EncryptInit_ex2(c, EVP_chacha20_poly1305(), key.data(), nonce.data(), nullptr), 1);
    // A null output pointer tells OpenSSL that the input is associated data.
    if (!aad.empty()) {
        EXPECT_EQ(EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())), 1);
    }
    // The associated-data call left its own length in len. With 33 bytes of it and an empty
    // plaintext, the final call would otherwise be handed a pointer 33 bytes into a 16-byte
    // buffer.
    len = 0;
    if (!plain.empty()) {
        EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &len, plain.data(), static_cast<int>(plain.size())), 1);
    }
    EXPECT_EQ(EVP_EncryptFinal_ex(c, out.data() + len, &fin), 1);
    // The tag exists only once the final call has run, so this order is fixed.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plain.size()), 1);
    EVP_CIPHER_CTX_free(c);
    return out;
}

// The 114-byte plaintext covers one whole 64-byte block and a partial one of 50 bytes. Ciphertext
// and tag are compared separately, so a failure shows which half is wrong, and the sealed message
// is then opened again.
TEST(ChaCha20Poly1305Test, Rfc8439AeadVector) {
    // RFC 8439, section 2.8.2.
    const Buf key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const Buf nonce = hex("070000004041424344454647");
    const Buf aad = hex("50515253c0c1c2c3c4c5c6c7");
    const auto plain = text(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen would be it.");
    const std::string want_ct =
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71"
        "de0a9e060b29"
        "05d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576"
        "d26586cec64b"
        "6116";
    const std::string want_tag = "1ae10b594f09e26a7e902ecbd0600691";

    auto aead = make(key);
    Buf sealed(plain.size() + kTagSize);
    ASSERT_TRUE(aead.seal(NonceView(nonce.data(), kNonceSize), aad, plain, sealed));
    EXPECT_EQ(tavik_base::hex_encode(Bytes(sealed).first(plain.size())), want_ct);
    EXPECT_EQ(tavik_base::hex_encode(Bytes(sealed).last(kTagSize)), want_tag);

    Buf back(plain.size());
    ASSERT_TRUE(aead.open(NonceView(nonce.data(), kNonceSize), aad, sealed, back));
    EXPECT_EQ(std::string(back.begin(), back.end()), std::string(plain.begin(), plain.end()));
}

TEST(ChaCha20Poly1305Test, EveryLengthClassMatchesIndependentImplementations) {
    const Buf key = pattern(kKeySize, 7);
    auto aead = make(key);  // one context throughout: nothing of one message may leak into the next
    // The values sit on and beside the block boundaries. The 64-byte Poly1305 key block shares the
    // keystream with the message, so 192, 512, 1984 and 4032 message bytes make totals of 256,
    // 576, 2048 and 4096.
    const std::vector<std::size_t> lengths = {
        0,    1,    15,   16,   17,   63,   64,   65,   100,  127,  128,  129,  191,  192,
        193,  255,  256,  257,  300,  448,  511,  512,  513,  575,  576,  577,  1024, 1344,
        1400, 1408, 1460, 1472, 1983, 1984, 1985, 2047, 2048, 2049, 4032, 4033, 6000, 65535};
    // Poly1305 input pads the associated data to 16 bytes: 0, 16 and 32 need no padding, while 1
    // and 33 each need 15 zero bytes.
    const std::vector<std::size_t> aad_lengths = {0, 1, 16, 32, 33};
    std::uint64_t counter = 0;
    for (std::size_t n : lengths) {
        for (std::size_t a : aad_lengths) {
            SCOPED_TRACE("length " + std::to_string(n) + ", aad " + std::to_string(a));
            Nonce nonce{};
            // The counter goes little-endian into bytes 4 to 11 and differs for each pair of
            // lengths, so no nonce repeats under the one key.
            for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
            // Varies the first nonce word as well; only the low byte is kept, so 257 gives 1 and
            // uniqueness rests on the counter alone.
            nonce[0] = static_cast<std::uint8_t>(n);
            ++counter;
            const Buf plain = pattern(n, static_cast<std::uint8_t>(n + a));
            const Buf aad = pattern(a, 99);

            Buf sodium(n + kTagSize);
            unsigned long long sodium_len = 0;
            ASSERT_EQ(
                crypto_aead_chacha20poly1305_ietf_encrypt(sodium.data(), &sodium_len, plain.data(), n,
                                                          aad.data(), a, nullptr, nonce.data(), key.data()),
                0);
            // The two references are held against each other first, so a disagreement between them
            // is not mistaken for an error in the context.
            EXPECT_EQ(openssl_seal(key, nonce, aad, plain), sodium);

            Buf ours(n + kTagSize);
            ASSERT_TRUE(aead.seal(nonce, aad, plain, ours));
            ASSERT_EQ(ours, sodium);

            // In place, both ways.
            Buf in_place = plain;
            // Room for the tag behind the plaintext. Resizing may move the buffer, so the views
            // and pointers below are taken afterwards.
            in_place.resize(n + kTagSize);
            ASSERT_TRUE(
                aead.seal(nonce, aad, Bytes(in_place).first(n), in_place.data(), in_place.data() + n));
            ASSERT_EQ(in_place, sodium);
            ASSERT_TRUE(
                aead.open(nonce, aad, Bytes(in_place).first(n), in_place.data() + n, in_place.data()));
            // Only the first n bytes are plaintext again; the tag still follows them in the
            // buffer.
            ASSERT_TRUE(std::equal(plain.begin(), plain.end(), in_place.begin()));

            Buf back(n);
            ASSERT_TRUE(aead.open(nonce, aad, ours, back));
            ASSERT_EQ(back, plain);
        }
    }
}

// Each altered input must be refused with the output buffer still holding its 0xee fill, which
// shows that the tag is checked before any plaintext is written.
TEST(ChaCha20Poly1305Test, ForgeriesAreRefusedWithoutWritingPlaintext) {
    const Buf key = pattern(kKeySize, 3);
    auto aead = make(key);
    const Nonce nonce{1, 2, 3};
    for (std::size_t n :
         {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{1460}, std::size_t{5000}}) {
        SCOPED_TRACE(n);
        const Buf plain = pattern(n, 5);
        const Buf aad = pattern(12, 6);
        Buf sealed(n + kTagSize);
        ASSERT_TRUE(aead.seal(nonce, aad, plain, sealed));

        struct Forgery {
            const char* what;
            std::size_t byte;  // index into sealed (ciphertext then tag)
        };
        // For n = 100 these are bytes 100 and 115; the last one catches a comparison that stops
        // before the end of the tag.
        std::vector<Forgery> forgeries = {{"first tag byte", n}, {"last tag byte", n + kTagSize - 1}};
        // With an empty message n - 1 would wrap around, and there is no ciphertext to alter. For
        // n = 1 both entries name byte 0.
        if (n > 0) {
            forgeries.push_back({"first ciphertext byte", 0});
            forgeries.push_back({"last ciphertext byte", n - 1});
        }
        for (const auto& f : forgeries) {
            SCOPED_TRACE(f.what);
            Buf forged = sealed;
            forged[f.byte] ^= 0x01;
            Buf out(n, 0xee);
            EXPECT_FALSE(aead.open(nonce, aad, forged, out));
            EXPECT_EQ(out, Buf(n, 0xee));
        }
        Buf out(n, 0xee);
        // Same length, different contents, so the refusal cannot come from a length difference.
        const Buf other_aad = pattern(12, 7);
        EXPECT_FALSE(aead.open(nonce, other_aad, sealed, out));
        Nonce other_nonce = nonce;
        other_nonce[11] ^= 0x80;
        EXPECT_FALSE(aead.open(other_nonce, aad, sealed, out));
        EXPECT_EQ(out, Buf(n, 0xee));
        // The genuine message still opens on the same context.
        ASSERT_TRUE(aead.open(nonce, aad, sealed, out));
        EXPECT_EQ(out, plain);
    }
}

TEST(ChaCha20Poly1305Test, WrongSizedBuffersAreRefused) {
    auto aead = make(pattern(kKeySize, 1));
    const Nonce nonce{};
    const Buf plain(10);
    Buf short_out(plain.size() + kTagSize - 1);
    // One byte short: 25 where 10 + 16 = 26 are needed.
    EXPECT_FALSE(aead.seal(nonce, {}, plain, short_out));
    Buf sealed(plain.size() + kTagSize);
    ASSERT_TRUE(aead.seal(nonce, {}, plain, sealed));
    Buf wrong(plain.size() + 1);
    EXPECT_FALSE(aead.open(nonce, {}, sealed, wrong));
    Buf none;
    // 15 bytes cannot even hold a tag. The size test has to come before the subtraction of
    // kTagSize, which would wrap around.
    EXPECT_FALSE(aead.open(nonce, {}, Bytes(sealed).first(kTagSize - 1), none));
}

// The output pointers carry no length, so the buffers are sized here: 32 bytes for sealing the
// 16-byte message and 16 for opening it.
TEST(XChaCha20Poly1305Test, RoundTripAndTamper) {
    const Buf key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const Buf nonce = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
    const auto plain = text("sixteen byte msg");
    Buf sealed(plain.size() + kTagSize), back(plain.size());
    ASSERT_TRUE(xaead_seal(key, nonce, plain, text("ad"), sealed.data()));
    ASSERT_TRUE(xaead_open(key, nonce, sealed, text("ad"), back.data()));
    EXPECT_EQ(std::string(back.begin(), back.end()), "sixteen byte msg");
    EXPECT_FALSE(xaead_open(key, nonce, sealed, text("other"), back.data()));
    sealed.back() ^= 0x80;
    EXPECT_FALSE(xaead_open(key, nonce, sealed, text("ad"), back.data()));
    // The key is a view of run-time length here, so a 31-byte key compiles and must be refused by
    // the call itself.
    EXPECT_FALSE(xaead_seal(Bytes(key).first(31), nonce, plain, {}, sealed.data()));
}

}  // namespace
}  // namespace tavik_crypto
