/*
 * Tests both codecs of encoding.hpp in each direction, with most of the weight on what the base64
 * decoder must refuse. Known vectors fix the exact text, the refusal lists fix the strictness and
 * the error wording, and a round trip over several lengths checks that encoder and decoder agree.
 */
#include "base/encoding.hpp"

#include <gtest/gtest.h>

namespace tavik_base {
namespace {

std::vector<std::uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
    std::vector<std::uint8_t> v{0x00, 0x0f, 0xab, 0xff};
    EXPECT_EQ(hex_encode(v), "000fabff");
    EXPECT_EQ(hex_decode("000FabFF"), v);
    // Empty text is a success holding no bytes, which differs from the empty optional of a
    // refusal.
    EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t>{});
    EXPECT_FALSE(hex_decode("abc"));
    EXPECT_FALSE(hex_decode("zz"));
    EXPECT_FALSE(hex_decode(" a"));
}

TEST(Base64, RoundTripsRfc4648Vectors) {
    struct Case {
        const char* plain;
        const char* encoded;
    } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (auto& c : cases) {
        EXPECT_EQ(base64_encode(B(c.plain)), c.encoded);
        EXPECT_EQ(base64_decode(c.encoded), B(c.plain)) << c.encoded;
    }
}

TEST(Base64, RefusesNonCanonicalOrForeignInput) {
    // "Zh==" would yield the same byte as "Zg==", but h is 33 (100001), so its unused low four
    // bits are not zero. Accepting it would give one byte two spellings.
    for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zm9v\n", " Zm9v", "Zm9v YmFy", "Z===", "====",
                            "Zg==Zg==", "Zm-v", "Zm_v", "Zm9vYg=a"}) {
        EXPECT_FALSE(base64_decode(bad)) << bad;
    }
}

TEST(Base64, CheckedDecoderSaysWhy) {
    struct Case {
        const char* text;
        const char* why;
    };
    // The length is checked before any character, so the text with a newline reports length 9 and
    // not byte 10. In "Zm9vYg=a" the last character is not '=', so no padding is counted and the
    // '=' (byte 61) fails at offset 6.
    for (const Case& c : std::initializer_list<Case>{
             {"Zg=", "invalid base64 length 3 (not a multiple of 4)"},
             {"Zm-v", "invalid base64 byte 45 at offset 2"},
             {"Zm9v\nYmE=", "invalid base64 length 9 (not a multiple of 4)"},
             {"Zm9vYg=a", "invalid base64 byte 61 at offset 6"},
             {"Zh==", "invalid base64 last symbol at offset 1 (unused bits must be zero)"},
             {"Zm9=", "invalid base64 last symbol at offset 2 (unused bits must be zero)"},
         }) {
        auto r = base64_decode_checked(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.why) << c.text;
    }
    EXPECT_EQ(base64_decode_checked("").value(), B(""));
}

TEST(Base64, AllByteValuesRoundTrip) {
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    // Since 37 leaves remainder 1 when divided by 3, successive lengths go through all three
    // endings: no padding, two '=' and one '='.
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        std::vector<std::uint8_t> part(all.begin(), all.begin() + n);
        EXPECT_EQ(base64_decode(base64_encode(part)), part);
    }
}

}  // namespace
}  // namespace tavik_base
