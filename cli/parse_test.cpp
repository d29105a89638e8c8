/*
 * Drives the command-line parser with lists of words and checks either the filled `Cli` or the
 * status and text the process would end with. The helpers `parsed` and `exited` each take one side
 * of the outcome variant out and record a test failure when the other side turns up. Most tests go
 * through these two with small tables of cases. The help tests also undo line wrapping, so that
 * sentences can be compared whatever column they were broken at. One test renders help straight
 * from the command table, and the last calls the suggestion functions directly. The tests share no
 * mutable state, so their order does not matter.
 */
#include "cli/parse.hpp"

#include "cli/command_table.hpp"
#include "cli/help.hpp"
#include "cli/suggest.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <sstream>

namespace tavik_cli {
namespace {

// Takes a vector so that callers can write a braced list of literals. The parser gets a span over
// that vector, which stays alive until the call returns.
ParseOutcome parse(std::vector<std::string> args) { return parse_command_line(args); }

// For command lines that must be accepted. The failure recorded here is not fatal: the caller goes
// on with a default `Cli`, and a later `std::get` for another command would throw and end that
// test.
Cli parsed(std::vector<std::string> args) {
    auto outcome = parse(args);
    if (auto* exit = std::get_if<ParseExit>(&outcome)) {
        ADD_FAILURE() << "parse failed with status " << exit->status << "\n" << exit->err;
        return {};
    }
    // The variant has two alternatives and `ParseExit` was ruled out above, so this `std::get`
    // finds its type.
    return std::get<Cli>(outcome);
}

// The mirror of `parsed`, for command lines that must end the process, be it through help, version
// or a usage error.
ParseExit exited(std::vector<std::string> args) {
    auto outcome = parse(args);
    if (auto* exit = std::get_if<ParseExit>(&outcome)) return *exit;
    ADD_FAILURE() << "parse unexpectedly succeeded";
    // Status -1 is neither the 0 nor the 2 that the tests expect, so a caller's status check fails
    // as well.
    return {-1, {}, {}};
}

// Help text with its line wrapping undone: paragraphs joined into single lines.
std::string unwrap(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    std::string line, para;
    // Writes the collected paragraph as one line and starts afresh. With nothing collected it
    // writes nothing, so several blank lines in a row add no extra text.
    auto flush = [&] {
        if (!para.empty()) out += para + "\n";
        para.clear();
    };
    while (std::getline(in, line)) {
        const auto first = line.find_first_not_of(' ');
        // No character other than a space: the line ends the paragraph and is itself kept as an
        // empty line. For example "a\n  b\n\nc" becomes "a b\n\nc\n".
        if (first == std::string::npos) {
            flush();
            out += "\n";
            continue;
        }
        // Indentation is dropped and one space replaces the line break. Rows of a list with no
        // blank line between them are joined too, so checks on such parts search for substrings,
        // not whole lines.
        para += (para.empty() ? "" : " ") + line.substr(first);
    }
    // The last paragraph may have no blank line after it and would be lost without this. It also
    // means that text ending in a paragraph comes back with a final newline.
    flush();
    return out;
}

TEST(Parse, BackendResolveKeepsOneEntryPerOccurrenceWithCommas) {
    const Cli cli = parsed({"wg", "-c", "client.json", "--backend-resolve", "api.example:1.2.3.4",
                            "--backend-resolve", "b.example:5.6.7.8,9.9.9.9:443"});
    const auto& wg = std::get<commands::Wg>(cli.command);
    // Two occurrences give two entries although the second value holds a comma. The relay and
    // adapter lists further down are split at commas; this option must not be.
    EXPECT_EQ(wg.backend_resolve, (std::vector<std::string>{"api.example:1.2.3.4", "b.example:5.6.7.8,9.9.9.9:443"}));
    EXPECT_EQ(wg.config, "client.json");
    // From here on, options that were not given: the URL and the SNI have no default and stay
    // `nullopt`, while the others take their default values.
    EXPECT_EQ(wg.backend_url, std::nullopt);
    EXPECT_EQ(wg.front_sni, std::nullopt);
    EXPECT_EQ(wg.wg_tun_name, "tavik0");
    EXPECT_EQ(wg.wg_creds_timeout_secs, 30u);
    EXPECT_EQ(wg.wg_dns_upstream, "1.1.1.1:53");
    EXPECT_FALSE(wg.wg_no_dns_proxy);
    EXPECT_FALSE(cli.verbose);
}

TEST(Parse, WgOptionsAllSet) {
    // Empty strings and zero are values like others here. They must replace the defaults ("tavik0"
    // and 30) and must not be read as "not given".
    const Cli cli = parsed({"wg", "--config=c.json", "--backend-url", "https://api.example", "--front-sni", "",
                            "--wg-tun-name", "", "--wg-creds-timeout-secs", "0", "--wg-dns-upstream",
                            "9.9.9.9:53", "--wg-no-dns-proxy"});
    const auto& wg = std::get<commands::Wg>(cli.command);
    EXPECT_EQ(wg.backend_url, "https://api.example");
    // An optional equals "" only when it holds an empty string, so this also tells an empty SNI
    // from an absent one.
    EXPECT_EQ(wg.front_sni, "");
    EXPECT_EQ(wg.wg_tun_name, "");
    EXPECT_EQ(wg.wg_creds_timeout_secs, 0u);
    EXPECT_EQ(wg.wg_dns_upstream, "9.9.9.9:53");
    EXPECT_TRUE(wg.wg_no_dns_proxy);
    EXPECT_TRUE(wg.backend_resolve.empty());
}

TEST(Parse, KillswitchListsSplitAtCommasAndRepeat) {
    const Cli cli = parsed({"killswitch", "enable", "--relay-ips", "1.1.1.1,2.2.2.2", "--relay-ips", "3.3.3.3",
                            "--extra-lan-cidr", "100.64.0.0/10,10.0.0.0/8", "--tun-interface", "tavik0"});
    const auto& ks = std::get<commands::Killswitch>(cli.command);
    const auto& enable = std::get<KillSwitchCmd::Enable>(ks.cmd.cmd);
    // Both ways of giving several values combine: the first occurrence yields two entries, the
    // second appends one, and the order on the command line is kept.
    EXPECT_EQ(enable.args.relay_ips, (std::vector<std::string>{"1.1.1.1", "2.2.2.2", "3.3.3.3"}));
    EXPECT_EQ(enable.args.extra_lan_cidr, (std::vector<std::string>{"100.64.0.0/10", "10.0.0.0/8"}));
    EXPECT_EQ(enable.args.tun_interface, "tavik0");

    // A named variable, because `e2` refers into it beyond the statement. The checks below can use
    // a temporary `Cli`, since they are done with it by the end of the full expression.
    const Cli two = parsed({"killswitch", "enable", "--relay-ips", "1.1.1.1,2.2.2.2"});
    const auto& e2 = std::get<KillSwitchCmd::Enable>(std::get<commands::Killswitch>(two.command).cmd.cmd);
    EXPECT_EQ(e2.args.relay_ips.size(), 2u);
    EXPECT_EQ(e2.args.tun_interface, std::nullopt);
    EXPECT_TRUE(e2.args.extra_lan_cidr.empty());

    // Neither `status` nor `disable` is given relay addresses here; the requirement for them
    // belongs to `enable` alone.
    EXPECT_TRUE(std::holds_alternative<KillSwitchCmd::Status>(
        std::get<commands::Killswitch>(parsed({"killswitch", "status"}).command).cmd.cmd));
    EXPECT_TRUE(std::holds_alternative<KillSwitchCmd::Disable>(
        std::get<commands::Killswitch>(parsed({"killswitch", "disable"}).command).cmd.cmd));
}

TEST(Parse, DnsLeakBlock) {
    const Cli cli = parsed({"dns-leak-block", "enable", "--underlay-adapters", "eth0,Wi-Fi", "--underlay-adapters",
                            "usb0"});
    const auto& enable = std::get<DnsLeakBlockCmd::Enable>(std::get<commands::DnsLeakBlock>(cli.command).cmd.cmd);
    // The same splitting and appending as for the relay addresses. The hyphen inside "Wi-Fi" is
    // part of the value and does not start an option.
    EXPECT_EQ(enable.args.underlay_adapters, (std::vector<std::string>{"eth0", "Wi-Fi", "usb0"}));
    EXPECT_TRUE(std::holds_alternative<DnsLeakBlockCmd::Disable>(
        std::get<commands::DnsLeakBlock>(parsed({"dns-leak-block", "disable"}).command).cmd.cmd));
}

TEST(Parse, VerboseBeforeOrAfterTheSubcommand) {
    // The flag belongs to the program but is accepted at every level: before the subcommand, after
    // it, among its options, and between a group and its own subcommand.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-v", "probe", "-r", "1.2.3.4:1"},
             {"probe", "-r", "1.2.3.4:1", "-v"},
             {"probe", "--verbose", "-r", "1.2.3.4:1"},
             {"killswitch", "enable", "--relay-ips", "1.1.1.1", "-v"},
             {"dns-leak-block", "-v", "disable"},
         }) {
        EXPECT_TRUE(parsed(args).verbose) << args.front();
    }
    // The counter-check: without the flag the value stays false, so the rows above cannot pass
    // merely because it is always set.
    EXPECT_FALSE(parsed({"probe", "-r", "1.2.3.4:1"}).verbose);
}

TEST(Parse, NumbersAndDefaults) {
    // The rows cover both defaults, zero, and the largest values of a 32-bit and a 64-bit unsigned
    // number. The last row shows that a leading plus is accepted, and that a value may follow a
    // one-letter option without a space, as in "-s7".
    struct Case {
        std::vector<std::string> args;
        std::uint32_t rounds;
        std::size_t size;
    } cases[] = {
        {{"bench"}, 1000, 1400},
        {{"bench", "-r", "0", "-s", "0"}, 0, 0},
        {{"bench", "--rounds", "4294967295", "--size=18446744073709551615"}, 4294967295u, 18446744073709551615u},
        {{"bench", "-r", "+7", "-s7"}, 7, 7},
    };
    for (const Case& c : cases) {
        const auto b = std::get<commands::Bench>(parsed(c.args).command);
        EXPECT_EQ(b.rounds, c.rounds);
        EXPECT_EQ(b.size, c.size);
    }
    // The address itself contains colons and brackets; what follows the equals sign must arrive
    // untouched.
    const auto p = std::get<commands::Probe>(parsed({"probe", "--relay=[::1]:443"}).command);
    EXPECT_EQ(p.relay, "[::1]:443");
    EXPECT_EQ(p.timeout, 5u);
    // The timeout takes the whole 64-bit range, unlike `rounds`, which stops at 4294967295.
    EXPECT_EQ(std::get<commands::Probe>(parsed({"probe", "-r", "h:1", "-t", "18446744073709551615"}).command).timeout,
              18446744073709551615u);
    EXPECT_EQ(std::get<commands::Keygen>(parsed({"keygen"}).command).output, "server.key");
    EXPECT_EQ(std::get<commands::Keygen>(parsed({"keygen", "-o", "k/s.key"}).command).output, "k/s.key");
    EXPECT_EQ(std::get<commands::WgPrewarm>(parsed({"wg-prewarm"}).command).wg_tun_name, "tavik0");
}

TEST(Parse, EqualsFormsGiveTheValueAfterTheSign) {
    // An empty value after "=" is an empty value, never the next word; a one-letter option's value after
    // "=" is what follows the sign.
    struct Case {
        // In "-vc=a=b" the letter v is a flag, so parsing goes on to c, which takes the rest of
        // the word. Just the first equals sign is removed, leaving "a=b". In the row with a
        // separate "=" word, that word is itself the value.
        std::vector<std::string> args;
        std::string tun_name;
        bool no_dns_proxy;
        std::string config;
    } cases[] = {
        {{"wg", "-c", "x", "--wg-tun-name="}, "", false, "x"},
        {{"wg", "-c", "x", "--wg-tun-name=", "--wg-no-dns-proxy"}, "", true, "x"},
        {{"wg", "--wg-tun-name=", "-c", "x"}, "", false, "x"},
        {{"wg", "-c=x", "--wg-tun-name=utun7"}, "utun7", false, "x"},
        {{"wg", "-c=", "--wg-tun-name", "="}, "=", false, ""},
        {{"wg", "-vc=a=b"}, "tavik0", false, "a=b"},
    };
    for (const Case& c : cases) {
        // Adds the joined words to any failure inside this iteration, including one recorded
        // within `parsed`, which does not know the case.
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        const auto wg = std::get<commands::Wg>(parsed(c.args).command);
        EXPECT_EQ(wg.wg_tun_name, c.tun_name);
        EXPECT_EQ(wg.wg_no_dns_proxy, c.no_dns_proxy);
        EXPECT_EQ(wg.config, c.config);
    }
    EXPECT_EQ(std::get<commands::Bench>(parsed({"bench", "-r=5", "-s=7"}).command).rounds, 5u);
    EXPECT_EQ(std::get<commands::Probe>(parsed({"probe", "-r=1.2.3.4:5", "-t=9"}).command).relay, "1.2.3.4:5");
    EXPECT_EQ(std::get<commands::WgPrewarm>(parsed({"wg-prewarm", "--wg-tun-name="}).command).wg_tun_name, "");
    // The empty value reaches the number parser and is rejected there as an empty string. That
    // differs from an option with no value at all, which reports that a value is required.
    EXPECT_EQ(exited({"bench", "-r="}).err.substr(0, exited({"bench", "-r="}).err.find('\n')),
              "error: invalid value '' for '--rounds <ROUNDS>': cannot parse integer from empty string");
}

TEST(Parse, UsageErrors) {
    struct Case {
        // Values starting with a minus are taken as values: "-1" for `--rounds` fails the range
        // check, whereas for `--timeout` it fails as an invalid digit. Likewise 4294967296, one
        // above the 32-bit maximum, is a range error, but one above the 64-bit maximum is "number
        // too large".
        std::vector<std::string> args;
        std::string message;  // the first line of the report
        // The usage line is that of the command reached when the error arose: a mistake after
        // "killswitch enable" shows the usage of `enable`, not of the group or the program.
        std::string usage;
    } cases[] = {
        {{"-v"},
         "error: 'tavik-cli' requires a subcommand but one was not provided",
         "Usage: tavik-cli [OPTIONS] <COMMAND>"},
        {{"bench", "--rounds", "4294967296"},
         "error: invalid value '4294967296' for '--rounds <ROUNDS>': 4294967296 is not in 0..=4294967295",
         "Usage: tavik-cli bench [OPTIONS]"},
        {{"bench", "--rounds", "-1"},
         "error: invalid value '-1' for '--rounds <ROUNDS>': -1 is not in 0..=4294967295",
         "Usage: tavik-cli bench [OPTIONS]"},
        {{"bench", "--size", "x"},
         "error: invalid value 'x' for '--size <SIZE>': invalid digit found in string",
         "Usage: tavik-cli bench [OPTIONS]"},
        {{"bench", "--size", "18446744073709551616"},
         "error: invalid value '18446744073709551616' for '--size <SIZE>': number too large to fit in target type",
         "Usage: tavik-cli bench [OPTIONS]"},
        {{"probe", "-r", "1.2.3.4:1", "--timeout", "-1"},
         "error: invalid value '-1' for '--timeout <TIMEOUT>': invalid digit found in string",
         "Usage: tavik-cli probe [OPTIONS] --relay <RELAY>"},
        {{"wg", "-c", "x", "--wg-creds-timeout-secs", " 1"},
         "error: invalid value ' 1' for '--wg-creds-timeout-secs <WG_CREDS_TIMEOUT_SECS>': invalid digit found in "
         "string",
         "Usage: tavik-cli wg [OPTIONS] --config <CONFIG>"},
        {{"probe", "-V"}, "error: unexpected argument '-V' found", "Usage: tavik-cli probe [OPTIONS] --relay <RELAY>"},
        {{"probe"},
         "error: the following required arguments were not provided:",
         "Usage: tavik-cli probe [OPTIONS] --relay <RELAY>"},
        {{"probe", "-r"},
         "error: a value is required for '--relay <RELAY>' but none was supplied",
         "Usage: tavik-cli probe [OPTIONS] --relay <RELAY>"},
        {{"bench", "-r", "1", "--rounds", "2"},
         "error: the argument '--rounds <ROUNDS>' cannot be used multiple times",
         "Usage: tavik-cli bench [OPTIONS]"},
        {{"-v", "probe", "-vv", "-r", "x"},
         "error: the argument '--verbose' cannot be used multiple times",
         "Usage: tavik-cli probe [OPTIONS] --relay <RELAY>"},
        {{"wg", "-c", "x", "--wg-no-dns-proxy=false"},
         "error: unexpected value 'false' for '--wg-no-dns-proxy' found; no more were expected",
         "Usage: tavik-cli wg [OPTIONS] --config <CONFIG>"},
        {{"wg", "-c", "x", "--wg-no-dns-proxy", "false"},
         "error: unexpected argument 'false' found",
         "Usage: tavik-cli wg [OPTIONS] --config <CONFIG>"},
        {{"killswitch", "enable"},
         "error: the following required arguments were not provided:",
         "Usage: tavik-cli killswitch enable [OPTIONS] --relay-ips <RELAY_IPS>"},
        {{"killswitch", "-v"},
         "error: 'tavik-cli killswitch' requires a subcommand but one was not provided",
         "Usage: tavik-cli killswitch [OPTIONS] <COMMAND>"},
        {{"killswitch", "enable", "--relay-ips", "1.1.1.1", "disable"},
         "error: unexpected argument 'disable' found",
         "Usage: tavik-cli killswitch enable [OPTIONS] --relay-ips <RELAY_IPS>"},
        {{"probe", "bench"}, "error: unexpected argument 'bench' found", "Usage: tavik-cli probe [OPTIONS] --relay <RELAY>"},
        {{"help", "nope"}, "error: unrecognized subcommand 'nope'", "Usage: tavik-cli help [COMMAND]..."},
        {{"help", "probe", "extra"}, "error: unrecognized subcommand 'extra'", "Usage: tavik-cli help [COMMAND]..."},
    };
    for (const Case& c : cases) {
        const ParseExit e = exited(c.args);
        EXPECT_EQ(e.status, 2) << c.args.front();
        EXPECT_TRUE(e.out.empty());
        EXPECT_EQ(e.err.substr(0, e.err.find('\n')), c.message);
        // The newlines on both sides make the usage text match a whole line, set off by blank
        // lines, and the closing hint must follow directly.
        EXPECT_NE(e.err.find("\n\n" + c.usage + "\n\nFor more information, try '--help'.\n"), std::string::npos)
            << e.err;
    }
    // The table compares first lines only, so the details listed below them, here the missing
    // option and then the available subcommands, are checked separately.
    EXPECT_NE(exited({"probe"}).err.find("\n  --relay <RELAY>\n"), std::string::npos);
    EXPECT_NE(exited({"-v"}).err.find(
                  "\n  [subcommands: probe, bench, keygen, wg, killswitch, dns-leak-block, wg-prewarm, help]\n"),
              std::string::npos);
}

TEST(Parse, MistypedWordsGetTheNearestKnownOne) {
    struct Case {
        // Suggestions come from the place where the word stands: "stauts" after the group is
        // matched against that group's subcommands. For "--rleay=x" the message repeats the whole
        // word, while the tip gives the option name without the value.
        std::vector<std::string> args;
        std::string message;
        std::string tip;  // empty: no tip expected
    } cases[] = {
        {{"prob", "-r", "x"}, "unrecognized subcommand 'prob'", "a similar subcommand exists: 'probe'"},
        {{"kilswitch"}, "unrecognized subcommand 'kilswitch'", "a similar subcommand exists: 'killswitch'"},
        {{"killswitch", "stauts"}, "unrecognized subcommand 'stauts'", "a similar subcommand exists: 'status'"},
        {{"bench", "--rouds", "3"}, "unexpected argument '--rouds' found", "a similar argument exists: '--rounds'"},
        {{"probe", "--rleay=x"}, "unexpected argument '--rleay=x' found", "a similar argument exists: '--relay'"},
        {{"--verbos", "bench"}, "unexpected argument '--verbos' found", "a similar argument exists: '--verbose'"},
        {{"xyzzy"}, "unrecognized subcommand 'xyzzy'", ""},
        {{"bench", "--zzz"}, "unexpected argument '--zzz' found", ""},
    };
    for (const Case& c : cases) {
        const ParseExit e = exited(c.args);
        EXPECT_EQ(e.status, 2);
        // The two newlines pin the message as the complete first line, followed by a blank one.
        EXPECT_TRUE(e.err.starts_with("error: " + c.message + "\n\n")) << e.err;
        if (c.tip.empty()) {
            EXPECT_EQ(e.err.find("tip:"), std::string::npos) << e.err;
        } else {
            EXPECT_NE(e.err.find("\n  tip: " + c.tip + "\n"), std::string::npos) << e.err;
        }
    }
}

TEST(Parse, HelpAndVersion) {
    // With no arguments the user gets the same text as with `--help`, but on standard error and
    // with status 2, so a script can tell it from help that was asked for.
    const ParseExit none = exited({});
    EXPECT_EQ(none.status, 2);
    EXPECT_TRUE(none.out.empty());
    EXPECT_TRUE(none.err.starts_with("tavikProtocol v2.0 command-line tool\n\nUsage: tavik-cli [OPTIONS] <COMMAND>\n"));

    const ParseExit help = exited({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, none.err);
    EXPECT_TRUE(help.err.empty());
    EXPECT_EQ(exited({"-h"}).out, help.out);
    EXPECT_EQ(exited({"help"}).out, help.out);

    for (const auto& args : std::vector<std::vector<std::string>>{{"-V"}, {"--version"}, {"-v", "-V"}}) {
        const ParseExit v = exited(args);
        EXPECT_EQ(v.status, 0);
        EXPECT_EQ(v.out, "tavik-cli 2.0.0-alpha.1\n");
    }

    // A group alone shows its help on standard error; its help flag, on standard output.
    const ParseExit ks = exited({"killswitch"});
    EXPECT_EQ(ks.status, 2);
    EXPECT_TRUE(ks.err.starts_with("WFP-based kill-switch control (Windows only"));
    EXPECT_EQ(exited({"killswitch", "--help"}).out, ks.err);
    // A flag before the group still leaves the group alone, so its help is shown. After the group,
    // as in "killswitch -v", the result is the missing-subcommand error listed in `UsageErrors`.
    EXPECT_EQ(exited({"-v", "killswitch"}).err, ks.err);
    EXPECT_EQ(exited({"dns-leak-block"}).status, 2);

    // The help subcommand on the program and on each group; help flags anywhere on the line.
    const std::string enable_help = exited({"killswitch", "enable", "--help"}).out;
    EXPECT_TRUE(enable_help.starts_with("Install the kill-switch filter set\n\nUsage: tavik-cli killswitch enable"));
    // The spellings must give identical text, including the full command path in the usage line,
    // however the help was reached. The required `--relay-ips` is not demanded on the way.
    EXPECT_EQ(exited({"help", "killswitch", "enable"}).out, enable_help);
    EXPECT_EQ(exited({"killswitch", "help", "enable"}).out, enable_help);
    EXPECT_EQ(exited({"killswitch", "enable", "-h"}).out, enable_help);
    EXPECT_EQ(exited({"probe", "-h"}).out, exited({"probe", "--help"}).out);  // no long help: the same
    EXPECT_EQ(exited({"probe", "--help"}).status, 0);                          // --relay not needed for help
}

TEST(Parse, WgShortAndLongHelp) {
    const std::string short_help = exited({"wg", "-h"}).out;
    const std::string long_help = exited({"wg", "--help"}).out;
    // The description is whatever stands before the blank line and "Usage:". It is unwrapped, so
    // the comparisons below do not depend on the wrap width.
    const std::string short_about = unwrap(short_help.substr(0, short_help.find("\n\nUsage:")));
    const std::string long_about = unwrap(long_help.substr(0, long_help.find("\n\nUsage:")));

    // Kept without its full stop, because the short help shows the sentence that way and the long
    // help adds the stop.
    const std::string first =
        "Start the client in WireGuard L3 mode (phase 3 onwards; needs a build with the WireGuard-mode feature)";
    EXPECT_EQ(short_about, first + "\n");
    const std::string p2_end =
        "The tavik protocol envelope (WSS, anti-DPI obfuscation, multipath, relay-server decoupling) is unchanged — "
        "only the inner data plane shifts from L4/SOCKS5 to L3/IP-packets.";
    const std::string p3 =
        "Requires Administrator (Windows) / CAP_NET_ADMIN (Linux) / the right Network Extension entitlements (macOS "
        "/ iOS) / active VpnService session (Android).";
    // Three paragraphs, one blank line between them.
    std::vector<std::string> paras;
    std::istringstream in(long_about);
    for (std::string l; std::getline(in, l);) paras.push_back(l);
    // Three paragraphs and two blank lines make five entries. The fatal form of the check is
    // needed because the lines below index up to 4.
    ASSERT_EQ(paras.size(), 5u) << long_about;
    EXPECT_EQ(paras[0], first + ".");
    EXPECT_EQ(paras[1], "");
    EXPECT_TRUE(paras[2].starts_with("This mode replaces the earlier data path")) << paras[2];
    EXPECT_NE(paras[2].find("in-process WireGuard engine and a cross-platform TUN device"), std::string::npos);
    EXPECT_TRUE(paras[2].ends_with(p2_end));
    EXPECT_EQ(paras[3], "");
    EXPECT_EQ(paras[4], p3);

    // Where the two forms differ, each one's help row points to the other.
    EXPECT_NE(short_help.find("Print help (see more with '--help')"), std::string::npos);
    EXPECT_NE(long_help.find("Print help (see a summary with '-h')"), std::string::npos);
    EXPECT_EQ(short_help.find("Requires Administrator"), std::string::npos);

    const std::string prewarm = unwrap(exited({"wg-prewarm", "--help"}).out);
    // The newlines in the searched text check the paragraph break itself, as well as the words on
    // either side.
    EXPECT_NE(prewarm.find("runs in ~700ms instead of 6-8s.\n\nSpawned by the platform extension at app launch. "
                           "Errors are non-fatal (the worst case is `wg` paying the cold-load like before).\n"),
              std::string::npos);
}

// Every command's help names each of its options with its help text and default, and no line is
// wider than the wrap width unless one word alone is.
TEST(Parse, HelpCoversEveryOptionWithinTheWidth) {
    // Collects every path from the program down to each command, level by level. The list grows
    // while it is walked: the size is read again each time, so added paths have their own
    // subcommands visited in turn.
    std::vector<std::vector<const cmdtable::Cmd*>> paths = {{&cmdtable::program()}};
    for (std::size_t i = 0; i < paths.size(); ++i)
        for (const cmdtable::Cmd& sub : paths[i].back()->subcommands) {
            // A copy, not a reference: `push_back` on `paths` may move its elements and leave a
            // reference dangling. The inner loop is unaffected, since it walks the command table
            // and not `paths`.
            auto p = paths[i];
            p.push_back(&sub);
            paths.push_back(p);
        }
    // The program itself, its seven commands, three under `killswitch` and two under
    // `dns-leak-block`: 1 + 7 + 3 + 2 = 13. Adding a command to the table means changing this
    // number; it guards against a walk that misses some.
    ASSERT_EQ(paths.size(), 13u);
    for (const auto& path : paths) {
        for (bool long_form : {false, true}) {
            const std::string text = help::render(path, long_form);
            const std::string flat = unwrap(text);
            for (const cmdtable::Opt& o : path.back()->options) {
                // The label is searched in the text as printed, so it must not be broken across
                // lines. Help texts may be wrapped and are therefore searched in the unwrapped
                // form.
                EXPECT_NE(text.find(help::option_label(o)), std::string::npos) << o.long_name;
                EXPECT_NE(flat.find(std::string(o.help)), std::string::npos) << o.long_name;
                if (!o.default_value.empty()) {
                    EXPECT_NE(flat.find("[default: " + std::string(o.default_value) + "]"), std::string::npos);
                }
            }
            for (const cmdtable::Cmd& sub : path.back()->subcommands)
                EXPECT_NE(flat.find(std::string(sub.about)), std::string::npos) << sub.name;
            std::istringstream in(text);
            for (std::string line; std::getline(in, line);) {
                std::size_t cols = 0;
                // Counts characters, not bytes: UTF-8 continuation bytes have the top bits 10 and
                // are skipped. A long dash, three bytes in UTF-8, counts as one column.
                for (char c : line) cols += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
                // A line over 100 columns passes if its last space comes before its first other
                // character, that is, if it is one indented word. With ten spaces and a 95-letter
                // word, the last space is at 9 and the word starts at 10.
                EXPECT_TRUE(cols <= 100 || line.rfind(' ') < line.find_first_not_of(' ')) << line;
            }
        }
    }
    // The listing keeps the order of the commands.
    const std::string root = help::render(std::vector<const cmdtable::Cmd*>{&cmdtable::program()}, false);
    std::size_t last = 0;
    // The spaces around the names tie the search to the rows of the listing and keep "wg" from
    // matching "wg-prewarm". Each position must lie beyond the previous one, which checks the
    // order.
    for (const char* name : {"  probe ", "  bench ", "  keygen ", "  wg ", "  killswitch ", "  dns-leak-block ",
                             "  wg-prewarm ", "  help "}) {
        const std::size_t at = root.find(name);
        // Fatal, because a name that is not found gives the largest possible position, which would
        // pass the order check below.
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, last) << name;
        last = at;
    }
}

TEST(Suggest, EditDistanceAndNearest) {
    EXPECT_EQ(edit_distance("probe", "probe"), 0u);
    EXPECT_EQ(edit_distance("prob", "probe"), 1u);
    EXPECT_EQ(edit_distance("porbe", "probe"), 1u);  // a swap is one edit
    EXPECT_EQ(edit_distance("", "wg"), 2u);
    // Two replacements (k by s, e by i) and one added g.
    EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
    const std::vector<std::string> words = {"probe", "bench", "keygen", "wg", "wg-prewarm"};
    EXPECT_EQ(nearest("wgg", words), "wg");
    EXPECT_EQ(nearest("wg-prewram", words), "wg-prewarm");
    // The closest word, "wg", is two edits away, more than the length of what was typed, so
    // nothing is suggested.
    EXPECT_EQ(nearest("x", words), std::nullopt);
    EXPECT_EQ(nearest("probe", words), std::nullopt);  // an exact word is not a suggestion
    EXPECT_EQ(nearest("kegen", words), "keygen");
}

}  // namespace
}  // namespace tavik_cli
