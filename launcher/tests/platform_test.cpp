// The pieces of the platform layer whose mistakes the binary's tests would only show indirectly.
#include <gtest/gtest.h>
#include <regex.h>

#include "launcher/platform/bundle.hpp"
#include "launcher/platform/updater_standin.hpp"
#include "launcher/update_check.hpp"

namespace tavik_launcher {
namespace {

using platform::plist_string_value;

// The key's name must stand in a key element: as the value of another key it does not count. Named
// entities are decoded, while a value that is not a string, is unterminated or holds a numeric
// character reference gives nothing.
TEST(PlistStringValue, ReadsTheStringAfterTheKey) {
    struct Case {
        const char* xml;
        std::optional<std::string> expected;
    } cases[] = {
        {"<dict><key>CFBundleIdentifier</key><string>com.example.a</string></dict>", "com.example.a"},
        {"<dict>\n\t<key>CFBundleName</key>\n\t<string>X</string>\n\t<key>CFBundleIdentifier</key>\n\t"
         "<string>b&amp;c&lt;d&gt;</string></dict>",
         "b&c<d>"},
        {"<dict><key>CFBundleName</key><string>CFBundleIdentifier</string></dict>", std::nullopt},
        {"<dict><key>CFBundleIdentifier</key><integer>5</integer></dict>", std::nullopt},
        {"<dict><key>CFBundleIdentifier</key><string>unterminated</dict>", std::nullopt},
        {"<dict><key>CFBundleIdentifier</key><string>a&#x41;</string></dict>", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plist_string_value(c.xml, "CFBundleIdentifier"), c.expected) << c.xml;
}

// The search is unanchored, so a pattern matches anywhere in the command line, as with pkill -f.
bool pkillWouldMatch(const std::string& pattern, const std::string& commandLine) {
    regex_t re;  // as pkill compiles its pattern
    if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        // A refused pattern is recorded as a failure of its own; otherwise the checks that expect
        // no match would pass on it.
        ADD_FAILURE() << "pkill would refuse the pattern " << pattern;
        return false;
    }
    const bool matched = regexec(&re, commandLine.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return matched;
}

TEST(LiteralPattern, MatchesExactlyThePath) {
    // The second and third paths carry characters that are special in extended regular expressions
    // and must be matched as themselves.
    for (const std::string path : {"/Applications/Tavik.app/Contents/MacOS/tavikVpn-bin",
                                   "/u/a|b/T (1).app/Contents/MacOS/x", "/u/[old]+{2}^$*?\\/T.app/bin"}) {
        const auto pattern = literal_pattern(path);
        // The path has to be found both with arguments after it and with an interpreter before it.
        EXPECT_TRUE(pkillWouldMatch(pattern, path + " --flag")) << path;
        EXPECT_TRUE(pkillWouldMatch(pattern, "/bin/sh " + path)) << path;
        std::string other = path;
        // One character changed at the same length must break the match; in the third path, 27
        // characters long, it is the "$" at index 13.
        other[other.size() / 2] = '#';
        EXPECT_FALSE(pkillWouldMatch(pattern, other)) << path;
        // An unescaped "|" would split the second path into alternatives, the first of which,
        // "/u/a", would match here.
        EXPECT_FALSE(pkillWouldMatch(pattern, "/u/a")) << path;
    }
}

TEST(UpdateScript, RefusesWhatItCannotPlay) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"found 1\nnonsense\n", "line 2: unknown report `nonsense`"},
        {"found\n", "line 1: `found` needs a text"},
        {"will-relaunch now\n", "line 1: `will-relaunch` takes no text"},
        {"# comment\n\nwait soon\n", "line 3: wait needs a number of milliseconds"},
        {"wait -5\n", "line 1: wait needs a number of milliseconds"},
    };
    for (const auto& c : cases) {
        const auto parsed = platform::parse_update_script(c.text);
        // Stops the test here, since the next line dereferences the error.
        ASSERT_TRUE(parsed.error) << c.text;
        EXPECT_EQ(parsed.error->localizedDescription, c.error);
    }
}

// The first report's line ends in CRLF, which must not reach its text, and the percent sign stays
// as written. The bare finished has no text at all, and the last report comes at 100 + 50 = 150
// ms.
TEST(UpdateScript, TimesAreCumulativeAndTextsKeptAsTheyStand) {
    const auto parsed =
        platform::parse_update_script("found 1 %s x\r\nwait 100\nfinished\nwait 50\nfinished e\n");
    ASSERT_FALSE(parsed.error);
    ASSERT_EQ(parsed.reports.size(), 3u);
    EXPECT_EQ(parsed.reports[0].text, "1 %s x");
    EXPECT_EQ(parsed.reports[0].at.count(), 0);
    EXPECT_EQ(parsed.reports[1].text, std::nullopt);
    EXPECT_EQ(parsed.reports[1].at.count(), 100);
    EXPECT_EQ(parsed.reports[2].text, "e");
    EXPECT_EQ(parsed.reports[2].at.count(), 150);
}

}  // namespace
}  // namespace tavik_launcher
