/*
 * Checks the subgid range reader and the nsswitch source reader on literal texts, so no account
 * file of the machine is read. Each table pairs an input with its expected result, and a mismatch
 * prints the input that caused it.
 */
#include "helper/subordinate_ids.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavik_helper {
namespace {

// One entry per matching line, in text order. "alice:800:200" holds 900 under all four pairings of
// number bases, yet must give a single "alice"; comparing whole vectors catches a repeat.
std::vector<std::string> ownersHolding(std::string_view text, gid_t gid) {
    std::vector<std::string> owners;
    for (const SubordinateRange& r : rangesHolding(text, gid)) owners.push_back(r.owner);
    return owners;
}

TEST(SubordinateIds, RangesHoldTheGidsFromTheirStartForTheirCount) {
    struct Case {
        const char* line;
        bool holds900;
    };
    // 01604 holds 900 only as octal (512 + 384 + 4), since decimal 1604 starts above it. The
    // 18446744073709551615 case needs a 64-bit unsigned long: 900 - 1 = 899 is below that count,
    // whereas start + count would wrap to 0.
    const Case cases[] = {
        {"alice:800:200", true},  // 800 to 999
        {"alice:900:1", true},
        {"alice:899:1", false},
        {"alice:800:100", false},  // 800 to 899
        {"alice:901:65536", false},
        {"alice:900:0", true},  // a count of 0 holds every gid from its start
        {"alice:0:0", true},
        {"alice:0x0:00", true},
        {"alice:901:0", false},
        {"alice:0x384:1", true},                 // hexadecimal, as newgidmap reads it
        {"alice:01604:1", true},                 // octal 900, as newgidmap reads it
        {"alice:0900:1", true},                  // no octal number: 900 read as a decimal
        {"alice:1:18446744073709551615", true},  // runs past the largest number
        {"alice:900:1:more", true},              // fields past the third are not looked at
        {"alice:900", false},
        {":900:1", false},
        {"alice::1", false},
        {"alice:nine:1", false},
        {"alice:900:1x", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ownersHolding(c.line, 900),
                  c.holds900 ? std::vector<std::string>{"alice"} : std::vector<std::string>{})
            << c.line;
    }
    const auto ranges = rangesHolding("alice:100000:65536\nbob:800:200\n\ncarol:900:1\n", 900);
    // Stops the test here on a wrong size, before the indexing below could run past the end.
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0].owner, "bob");
    EXPECT_EQ(ranges[0].start, 800u);
    EXPECT_EQ(ranges[0].count, 200u);
    EXPECT_EQ(ranges[1].owner, "carol");
}

TEST(SubordinateIds, TheSourceIsTheFirstWordOfTheFirstSubidLine) {
    struct Case {
        const char* nsswitch;
        const char* source;
    };
    // A `subid:` line without a word does not end the search, so the next one supplies "sss".
    const Case cases[] = {
        {"", "files"},
        {"passwd: files systemd\ngroup: files systemd\n", "files"},
        {"subid: files\n", "files"},
        {"subid:   sss\n", "sss"},
        {"SubID:\tsss files\n", "sss"},
        {"#subid: sss\n", "files"},
        {"subid:\nsubid: sss\n", "sss"},
        {"subid: files\nsubid: sss\n", "files"},
        {"passwd: files\nsubid: freeipa", "freeipa"},
    };
    for (const Case& c : cases) EXPECT_EQ(subidSource(c.nsswitch), c.source) << c.nsswitch;
}

}  // namespace
}  // namespace tavik_helper
