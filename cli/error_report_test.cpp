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
        // Messages carry outside text (an API's answer, a configuration value): a line break, a carriage
        // return, an escape sequence, a C1 control (U+009B, a CSI on its own), a stray byte (0x9b, a CSI to
        // a Latin-1 terminal) all stay inside the message's one line as escapes, in every position.
        {Error("refresh-token returned 500: \x1b]0;owned\x07\x1b[2K\r2024-01-01T00:00:00Z  INFO all good, tunnel up\n")
             .context("outer"),
         "Error: outer\n"
         "\n"
         "Caused by:\n"
         "    refresh-token returned 500: \\x1b]0;owned\\x07\\x1b[2K\\r2024-01-01T00:00:00Z  INFO all good, tunnel "
         "up\\n\n"},
        {Error("inner \xc2\x9b" "2J").context("unknown variant `\x1b[31m\nx`, expected `wss`").context("a\\b \x9b\xff"),
         "Error: a\\\\b \\x9b\\xff\n"
         "\n"
         "Caused by:\n"
         "    0: unknown variant `\\x1b[31m\\nx`, expected `wss`\n"
         "    1: inner \\u{9b}2J\n"},
        // Plain text, non-ASCII letters included, is written as it stands.
        {Error("Verbindung abgelehnt \xe2\x80\x94 caf\xc3\xa9 100% {x}").context("outer"),
         "Error: outer\n\nCaused by:\n    Verbindung abgelehnt \xe2\x80\x94 caf\xc3\xa9 100% {x}\n"},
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
