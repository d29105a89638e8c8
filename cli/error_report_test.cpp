#include "cli/error_report.hpp"

#include "cli/dns_leak_block_cmd.hpp"
#include "cli/killswitch_cmd.hpp"

#include <gtest/gtest.h>

namespace tavik_cli {
namespace {

using tavik_base::Error;

TEST(ErrorReport, Layouts) {
    struct Case {
        Error error;
        std::string report;
    } cases[] = {
        {Error("invalid socket address syntax"), "Error: invalid socket address syntax\n"},
        {Error("Operation not permitted (os error 1)").context("prewarm tun creation (need admin / CAP_NET_ADMIN)"),
         "Error: prewarm tun creation (need admin / CAP_NET_ADMIN)\n"
         "\n"
         "Caused by:\n"
         "    Operation not permitted (os error 1)\n"},
        {Error("connection refused").context("session init failed").context("fetching backend"),
         "Error: fetching backend\n"
         "\n"
         "Caused by:\n"
         "    0: session init failed\n"
         "    1: connection refused\n"},
        {Error("line one\nline two").context("outer"),
         "Error: outer\n"
         "\n"
         "Caused by:\n"
         "    line one\n"
         "    line two\n"},
        {Error("inner").context("first\nsecond").context("outer"),
         "Error: outer\n"
         "\n"
         "Caused by:\n"
         "    0: first\n"
         "       second\n"
         "    1: inner\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_report(c.error), c.report);
}

TEST(ErrorReport, NumbersStayRightAlignedPastNine) {
    Error e("c11");
    for (int i = 10; i >= 0; --i) e = std::move(e).context("c" + std::to_string(i));
    const std::string report = error_report(e);
    EXPECT_NE(report.find("\n    0: c1\n"), std::string::npos);
    EXPECT_NE(report.find("\n   10: c11\n"), std::string::npos) << report;
}

TEST(WindowsOnlyGroups, KillswitchRefusesAndDnsLeakBlockSucceeds) {
    const std::string refusal = "killswitch is Windows-only (this binary was built for a non-Windows target)";
    const KillSwitchCmd cmds[] = {
        {KillSwitchCmd::Enable{killswitch_cmd::EnableArgs{{"1.1.1.1", "2.2.2.2"}, "tavik0", {}}}},
        {KillSwitchCmd::Disable{}},
        {KillSwitchCmd::Status{}},
    };
    for (const KillSwitchCmd& c : cmds) {
        const auto r = killswitch_cmd::run(c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain(), std::vector<std::string>{refusal});
    }
    EXPECT_FALSE(killswitch_cmd::imp::enable({}));
    EXPECT_TRUE(dns_leak_block_cmd::run({DnsLeakBlockCmd::Enable{{{"eth0"}}}}));
    EXPECT_TRUE(dns_leak_block_cmd::run({DnsLeakBlockCmd::Disable{}}));
}

}  // namespace
}  // namespace tavik_cli
