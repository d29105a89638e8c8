#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tavik_base::utf8 {
namespace {

std::vector<std::uint8_t> B(std::string_view s) {
    return {s.begin(), s.end()};
}

#define REPL "\xEF\xBF\xBD"

// Expected texts from CPython's bytes.decode("utf-8", "replace"), which replaces maximal subparts too.
TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xFF", REPL},
        {"a\xC0\xAF"
         "b",
         "a" REPL REPL "b"},                        // overlong lead: every byte on its own
        {"\xED\xA0\x80", REPL REPL REPL},           // surrogate
        {"\xF4\x90\x80\x80", REPL REPL REPL REPL},  // past U+10FFFF
        {"\xF0\x90\x80"
         "A",
         REPL "A"},  // truncated sequence: one replacement
        {"\xE2\x82", REPL},
        {"\xE2\x82\xAC\xE2", "\xE2\x82\xAC" REPL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy(B(c.in)), c.out) << c.in;
        EXPECT_EQ(valid(c.in), c.in == c.out) << c.in;
    }
}

TEST(Utf8, ValidRefusesWhatLossyReplacesAcrossTheAsciiFastPath) {
    EXPECT_TRUE(valid("0123456789abcdef\xC3\xA9xyz"));
    EXPECT_FALSE(valid("0123456789abcdef\x80xyz"));
    EXPECT_FALSE(valid("0123456789abcdef\xC3"));
    EXPECT_TRUE(valid(""));
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim(" \t\r\n x y \n"), "x y");
    EXPECT_EQ(trim("\xC2\xA0"
                   "7\xE3\x80\x80"),
              "7");  // no-break space, ideographic space
    EXPECT_EQ(trim("\xE2\x80\x8B"
                   "7"),
              "\xE2\x80\x8B"
              "7");  // zero-width space is not White_Space
    EXPECT_EQ(trim("\xA0"
                   "7\xA0"),
              "\xA0"
              "7\xA0");  // a lone byte is not a character
    EXPECT_EQ(trim("   "), "");
}

}  // namespace
}  // namespace tavik_base::utf8
