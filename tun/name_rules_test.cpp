/*
 * Runs both platform checks on names at and just past their length limits, and on malformed utun
 * names, without creating an interface.
 */
#include "tun/name_rules.hpp"

#include <gtest/gtest.h>

namespace tavik_tun {
namespace {

TEST(MacosUtunName, AcceptsUtunWithDecimalUnitUpTo16Bytes) {
    for (const char* ok : {"utun0", "utun7", "utun42", "utun012345678901"}) {
        EXPECT_TRUE(check_macos_utun_name(ok)) << ok;
    }
}

TEST(MacosUtunName, RefusesEverythingElseNamingTheName) {
    // The last name has 17 bytes and a digits-only unit, so it gets past the format test and is
    // refused by the length test.
    for (const char* bad : {"tavik0", "", "utun", "utunx", "utun1a", "utun-1", "utun 1", "UTUN1", "xutun1",
                            "utun1 ", "tun0", "utun0123456789012"}) {
        auto r = check_macos_utun_name(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_NE(r.error().message().find(std::string("\"") + bad + "\""), std::string::npos)
            << r.error().message();
    }
}

TEST(LinuxNameLength, KernelLimitIsFifteenBytes) {
    // 15 letters pass; the 16 letters below are one too many.
    EXPECT_TRUE(check_linux_name_length("abcdefghijklmno"));
    auto r = check_linux_name_length("abcdefghijklmnop");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid interface name \"abcdefghijklmnop\": longer than 15 bytes");
}

}  // namespace
}  // namespace tavik_tun
