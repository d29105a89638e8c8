/*
 * Pins down which address texts are accepted, how they print and which message a refusal carries.
 * Good inputs are parsed and printed again, so both directions are checked together, while lists
 * of bad inputs each aim at one rule of the parser.
 */
#include "base/net.hpp"

#include <gtest/gtest.h>

namespace tavik_base {
namespace {

TEST(Ipv4, ParsesDottedDecimalOnly) {
    EXPECT_EQ(Ipv4Addr::parse("10.0.0.2")->to_string(), "10.0.0.2");
    EXPECT_EQ(Ipv4Addr::parse("255.255.255.255")->to_u32(), 0xffffffffu);
    EXPECT_EQ(Ipv4Addr::parse("0.0.0.0")->to_u32(), 0u);
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.04", " 1.2.3.4",
                            "1.2.3.4 ", "1..2.3", "a.b.c.d", "1.2.3.-4", "1.2.3.4/24", "1.2.3.1000"}) {
        auto r = Ipv4Addr::parse(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().to_string(), "invalid IPv4 address syntax");
    }
}

TEST(Ipv6, ParsesStandardTextAndPrintsCompressed) {
    struct Case {
        const char* in;
        // Differs from `in` where printing normalizes: lower case, the longest zero run shortened,
        // and the first run on a tie.
        const char* out;
    } cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"2001:db8::1", "2001:db8::1"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
        {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"64:ff9b::10.0.0.1", "64:ff9b::a00:1"},
        {"fe80::", "fe80::"},
    };
    for (auto& c : cases) {
        auto r = Ipv6Addr::parse(c.in);
        ASSERT_TRUE(r) << c.in;
        EXPECT_EQ(r->to_string(), c.out) << c.in;
    }
    // The last entry has seven groups before the dotted tail, which needs two, so only "1" is read
    // as the eighth group and ".2.3.4" is left over.
    for (const char* bad : {"", ":", ":::", "1::2::3", "[::1]", "fe80::1%eth0", "1:2:3:4:5:6:7:8:9", "12345::",
                            "1:2:3:4:5:6:7", "g::", "::1.2.3", "1:2:3:4:5:6:7:1.2.3.4"}) {
        EXPECT_FALSE(Ipv6Addr::parse(bad)) << bad;
    }
}

TEST(IpAddr, EitherFamilyWithItsOwnMessage) {
    EXPECT_TRUE(IpAddr::parse("1.2.3.4")->is_v4());
    EXPECT_FALSE(IpAddr::parse("::1")->is_v4());
    auto r = IpAddr::parse("example.com");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid IP address syntax");
}

TEST(SocketAddr, ParsesBothFormsAndRefusesHostNames) {
    auto a = SocketAddr::parse("1.2.3.4:53");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->port, 53);
    EXPECT_EQ(a->to_string(), "1.2.3.4:53");
    auto b = SocketAddr::parse("[::1]:8443");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->to_string(), "[::1]:8443");
    EXPECT_EQ(SocketAddr::parse("0.0.0.0:65535")->port, 65535);
    for (const char* bad : {"localhost:53", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "::1:53", "[::1]", "[::1]:",
                            "1.2.3.4:53 ", "[1.2.3.4]:53", "1.2.3.4:-1", "1.2.3.4:0x35"}) {
        auto r = SocketAddr::parse(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().to_string(), "invalid socket address syntax");
    }
    EXPECT_FALSE(SocketAddr::parse_v4("[::1]:53"));
    EXPECT_TRUE(SocketAddr::parse_v4("9.9.9.9:53"));
}

}  // namespace
}  // namespace tavik_base
