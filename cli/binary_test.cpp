// Runs the built tavik-cli over a table of command lines: exit status, standard output, standard error.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/testing/run_cli.hpp"

namespace {

using tavik_cli::testing::Outcome;
using tavik_cli::testing::run;

constexpr const char* kRefusal =
    "Error: killswitch is Windows-only (this binary was built for a non-Windows target)\n";

TEST(Binary, CommandLines) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;         // exact standard output
        std::string err_prefix;  // standard error starts with this ("" : must be empty)
        std::string err_has = {};  // and contains this
    } cases[] = {
        {{}, 2, "", "tavikProtocol v2.0 command-line tool\n\nUsage: tavik-cli [OPTIONS] <COMMAND>\n", "\nCommands:\n"},
        {{"-v"}, 2, "", "error: 'tavik-cli' requires a subcommand but one was not provided\n",
         "For more information, try '--help'.\n"},
        {{"--version"}, 0, "tavik-cli 2.0.0-alpha.1\n", ""},
        {{"-V"}, 0, "tavik-cli 2.0.0-alpha.1\n", ""},
        {{"probe", "-r", "1.2.3.4:1", "-V"}, 2, "", "error: unexpected argument '-V' found\n",
         "Usage: tavik-cli probe"},
        {{"bench", "--rounds", "4294967296"}, 2, "",
         "error: invalid value '4294967296' for '--rounds <ROUNDS>': 4294967296 is not in 0..=4294967295\n",
         "\nUsage: tavik-cli bench [OPTIONS]\n\nFor more information, try '--help'.\n"},
        {{"bench", "--size", "x"}, 2, "", "error: invalid value 'x' for '--size <SIZE>'", "Usage: tavik-cli bench"},
        {{"probe", "-r", "1.2.3.4:1", "--timeout", "-1"}, 2, "",
         "error: invalid value '-1' for '--timeout <TIMEOUT>'", "Usage: tavik-cli probe"},
        {{"killswitch"}, 2, "", "WFP-based kill-switch control (Windows only", "\nCommands:\n  enable "},
        {{"dns-leak-block"}, 2, "", "WFP-based DNS-leak block", "\nCommands:\n  enable "},
        {{"killswitch", "enable"}, 2, "", "error: the following required arguments were not provided:\n  --relay-ips",
         "Usage: tavik-cli killswitch enable"},
        {{"killswitch", "enable", "--relay-ips", "1.1.1.1,2.2.2.2"}, 1, "", kRefusal},
        {{"killswitch", "status"}, 1, "", kRefusal},
        {{"killswitch", "disable"}, 1, "", kRefusal},
        {{"dns-leak-block", "disable"}, 0, "", ""},
        {{"dns-leak-block", "enable", "--underlay-adapters", "eth0,wlan0"}, 0, "", ""},
        {{"dns-leak-block", "disable", "-v"}, 0, "", ""},
        {{"prob", "-r", "1.2.3.4:1"}, 2, "", "error: unrecognized subcommand 'prob'\n\n  tip: a similar subcommand exists: 'probe'\n"},
        // -v after the subcommand is the global flag, not an unknown argument: the command runs.
        {{"probe", "-r", "localhost:1", "-v"}, 1, "", "Error: invalid socket address syntax\n"},
        {{"wg", "-c", "c.json", "--backend-resolve", "a:1.1.1.1", "--backend-resolve", "b:2.2.2.2,x"}, 1, "",
         "Error: No such file or directory (os error 2)\n"},
        // A key file whose directory cannot be made: nothing printed.
        {{"keygen", "-o", "/dev/null/server.key"}, 1, "", "Error: encryption failed\n"},
        // "--name=" is an empty value, at the end of the line or not, and never takes the next word: if it
        // took "-c" here, "x" would be a stray word and --config missing; if it took the first
        // --wg-no-dns-proxy, the second would not be a repeat. (The file "x" does not exist.)
        {{"wg", "-c", "x", "--wg-tun-name="}, 1, "", "Error: No such file or directory (os error 2)\n"},
        {{"wg", "--wg-tun-name=", "-c", "x"}, 1, "", "Error: No such file or directory (os error 2)\n"},
        {{"wg", "-c", "x", "--wg-tun-name=", "--wg-no-dns-proxy", "--wg-no-dns-proxy"}, 2, "",
         "error: the argument '--wg-no-dns-proxy' cannot be used multiple times\n"},
        // "-r=x" is the value x, not "=x".
        {{"bench", "-r=x"}, 2, "", "error: invalid value 'x' for '--rounds <ROUNDS>': invalid digit found in string\n"},
        {{"help", "killswitch"}, 0, "", ""},
        // Text values that are not UTF-8 are refused before any command runs (nothing is created); file
        // paths take any bytes.
        {{"wg-prewarm", "--wg-tun-name", "t\xff"}, 2, "",
         "error: invalid UTF-8 in the value of '--wg-tun-name <WG_TUN_NAME>'\n\nUsage: tavik-cli wg-prewarm"},
        {{"wg", "-c", "x", "--front-sni", "a\xff\nFAKE"}, 2, "",
         "error: invalid UTF-8 in the value of '--front-sni <FRONT_SNI>'\n"},
        {{"wg", "-c", "x", "--backend-resolve", "a:1.1.1.1", "--backend-resolve", "b\xc3:2.2.2.2"}, 2, "",
         "error: invalid UTF-8 in the value of '--backend-resolve <HOST:IP[:PORT]>'\n"},
        {{"killswitch", "enable", "--relay-ips", "1.1.1.1,\xed\xa0\x80"}, 2, "",
         "error: invalid UTF-8 in the value of '--relay-ips <RELAY_IPS>'\n"},
        {{"bench", "--rounds", "1\xff"}, 2, "", "error: invalid UTF-8 in the value of '--rounds <ROUNDS>'\n"},
        {{"wg", "-c", "x\xff.json", "--wg-tun-name", "caf\xc3\xa9"}, 1, "",
         "Error: No such file or directory (os error 2)\n"},
        {{"keygen", "-o", "/dev/null/\xff"}, 1, "", "Error: encryption failed\n"},
        // Words of the command line that a usage error quotes are escaped as log lines escape text: an
        // escape sequence, a line break, a C1 control and bytes that are not UTF-8 (0x9b is a CSI to a
        // Latin-1 terminal) never reach the terminal as they are.
        {{"pr\x1b[2Job\xff\x9b"}, 2, "",
         "error: unrecognized subcommand 'pr\\x1b[2Job\\xff\\x9b'\n\nUsage: tavik-cli [OPTIONS] <COMMAND>\n"},
        {{"bench", "--size", "\x1b]0;x\x07\nFAKE"}, 2, "",
         "error: invalid value '\\x1b]0;x\\x07\\nFAKE' for '--size <SIZE>': invalid digit found in string\n\nUsage:"},
        {{"probe", "-r", "1.2.3.4:1", "--ti\x1b[2Kmeout=\xc2\x9b"}, 2, "",
         "error: unexpected argument '--ti\\x1b[2Kmeout=\\u{9b}' found\n\n  tip: a similar argument exists: '--timeout'\n"},
        {{"help", "killswitch", "\r\x1b[1A"}, 2, "", "error: unrecognized subcommand '\\r\\x1b[1A'\n"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += " " + a;
        SCOPED_TRACE("tavik-cli" + line);
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.args == std::vector<std::string>{"help", "killswitch"}) {
            EXPECT_TRUE(r.out.starts_with("WFP-based kill-switch control")) << r.out;
        } else {
            EXPECT_EQ(r.out, c.out);
        }
        if (c.err_prefix.empty() && c.err_has.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
        }
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find_first_of("\x1b\r\x07\x9b\xff"), std::string::npos) << r.err;
    }
}

TEST(Binary, WgLongHelpVersusShortHelp) {
    const Outcome shorter = run({"wg", "-h"});
    const Outcome longer = run({"wg", "--help"});
    EXPECT_EQ(shorter.status, 0);
    EXPECT_EQ(longer.status, 0);
    const std::string about = longer.out.substr(0, longer.out.find("\n\nUsage:"));
    // Three paragraphs: the short help with a period, the data-path sentence, the privileges line.
    std::size_t blank_lines = 0;
    for (std::size_t at = 0; (at = about.find("\n\n", at)) != std::string::npos; at += 2) ++blank_lines;
    EXPECT_EQ(blank_lines, 2u) << about;
    EXPECT_TRUE(about.starts_with("Start the client in WireGuard L3 mode (")) << about;
    EXPECT_NE(about.find("feature).\n\nThis mode replaces"), std::string::npos) << about;
    EXPECT_NE(about.find("\n\nRequires Administrator (Windows)"), std::string::npos) << about;
    EXPECT_EQ(shorter.out.find("Requires Administrator"), std::string::npos);
    EXPECT_NE(shorter.out.find("Print help (see more with '--help')"), std::string::npos);
}

TEST(Binary, BadLogDirectiveIsNamedOnStandardError) {
    const Outcome r = run({"dns-leak-block", "disable"}, {"TAVIK_LOG=tavik_client=loud,warn"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "TAVIK_LOG: ignoring directive \"tavik_client=loud\": invalid level \"loud\" (expected off, error, warn, "
              "info, debug or trace)\n");
    // Usage errors end the process before logging is set up, so the variable is not read then.
    EXPECT_EQ(run({"-v"}, {"TAVIK_LOG=tavik_client=loud"}).err.find("TAVIK_LOG"), std::string::npos);
}

// With threads refused, start-up stops before anything else: status 101 and the system's reason.
TEST(Binary, RuntimeThatCannotBeBuilt) {
    const bool root = ::geteuid() == 0;
    const Outcome r = run({"--version"}, {"ASAN_OPTIONS=detect_leaks=0"}, [root] {
        // The limit counts the processes of the real user; root is exempt, so root becomes a fresh user.
        if (root && (::setgid(54321) != 0 || ::setuid(54321) != 0)) ::_exit(126);
        const rlimit one{1, 1};
        if (::setrlimit(RLIMIT_NPROC, &one) != 0) ::_exit(126);
    });
    if (r.status == 126 || r.status == 127) GTEST_SKIP() << "could not limit the process count here";
    EXPECT_EQ(r.status, 101) << r.err;
    EXPECT_EQ(r.out, "");  // not even the version: nothing else has run
    EXPECT_TRUE(r.err.starts_with("Failed building the Runtime: Resource temporarily unavailable (os error 11)\n"))
        << r.err;
}

}  // namespace
