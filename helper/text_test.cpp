#include "helper/text.hpp"

#include <gtest/gtest.h>

namespace tavik_helper {
namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesEverythingElse) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {std::string("nul\0inside", 10), true},
        {"\xC3\xA9", true},          // é
        {"\xE2\x80\x94", true},      // em dash
        {"\xF0\x9F\x87\xAB", true},  // regional indicator F
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {"\xFF", false},
        {"\xC3", false},              // truncated
        {"\xC0\xAF", false},          // overlong /
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate D800
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\x80", false},        // lone continuation
        {"ok\xE2\x82", false},  // truncated at the end
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
        EXPECT_EQ(decodeUtf8OrEmpty(c.bytes), c.valid ? c.bytes : std::string())
            << testing::PrintToString(c.bytes);
    }
}

TEST(Graphemes, CountsUserPerceivedCharacters) {
    struct Case {
        std::string text;
        std::size_t count;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xC3\xA9", 1},                          // precomposed é
        {"e\xCC\x81", 1},                         // e + combining acute
        {"\r\n", 1},                              // CR LF is one cluster
        {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 1},  // flag: two regional indicators
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
         1},                                          // family ZWJ sequence
        {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", 1},  // Hangul jamo L V T
        {"a\xCC\x81"
         "b",
         2},
        {std::string(5000, 'x'), 5000},
    };
    for (const auto& c : cases) EXPECT_EQ(graphemeCount(c.text), c.count) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace tavik_helper
