// The launcher's escaping of outside text: its own table of cases, and the client's log-line escaping as
// the independent reading of the same rules (the launcher shares no code with the client, so the two
// could drift apart unnoticed).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/log.hpp"
#include "launcher/log_text.hpp"

namespace tavik_launcher {
namespace {

TEST(LogText, Cases) {
    struct Case {
        std::string text;
        std::string shown;
    } cases[] = {
        {"", ""},
        {"2.0 100% %s {x} caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x94\x92",
         "2.0 100% %s {x} caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x94\x92"},
        {"a\\b", "a\\\\b"},
        {"\n\r\t", "\\n\\r\\t"},
        {std::string("\0\x01\x1b[2J\x7f", 7), "\\x00\\x01\\x1b[2J\\x7f"},
        // C1 controls as UTF-8, and the same bytes alone (a CSI to a Latin-1 terminal).
        {"\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0", "\\u{80}\\u{9b}\\u{9f}\xc2\xa0"},
        {"\x9b\xff\xfe\xc0\xaf", "\\x9b\\xff\\xfe\\xc0\\xaf"},
        // Overlong forms, surrogates, past U+10FFFF, a cut sequence followed by a whole one.
        {"\xe0\x80\xaf\xed\xa0\x80\xf4\x90\x80\x80", "\\xe0\\x80\\xaf\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},
        {"\xe2\x82\xe2\x82\xac\xf0\x9f", "\\xe2\\x82\xe2\x82\xac\\xf0\\x9f"},
        {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\xef\xbf\xbf\xf4\x8f\xbf\xbf"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_text(c.text), c.shown) << c.shown;
}

TEST(LogText, AgreesWithTheClientsLogLines) {
    // Bytes drawn mostly from the places where the rules have edges: controls, DEL, the backslash, C1,
    // lead and continuation bytes at their range limits, and plain letters between them.
    const unsigned char edges[] = {0x00, 0x09, 0x0a, 0x0d, 0x1b, 0x1f, 0x20, 0x41, 0x5c, 0x7e, 0x7f,
                                   0x80, 0x8f, 0x90, 0x9b, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf,
                                   0xe0, 0xe1, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xff};
    std::mt19937 random(2929);
    std::uniform_int_distribution<int> length(0, 12), pick(0, sizeof edges - 1), any(0, 255), coin(0, 3);
    for (int round = 0; round < 200000; ++round) {
        std::string text;
        for (int n = length(random); n > 0; --n)
            text.push_back(static_cast<char>(coin(random) == 0 ? any(random) : edges[pick(random)]));
        std::string client;
        tavik_base::log::append_escaped(client, text);
        ASSERT_EQ(log_text(text), client) << "round " << round;
    }
}

}  // namespace
}  // namespace tavik_launcher
