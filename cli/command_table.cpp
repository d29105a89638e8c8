/*
 * Holds the command-line description as one tree of `Cmd` and `Opt` values, built on first use and
 * kept until the process exits. `program()` hands out the root; a reader walks down with
 * `find_sub`, one level per call, and looks up a command's options with `find_long`.
 * `help_command()` and `verbose_option()` are separate objects outside the tree, so neither lookup
 * finds them. The names and help texts are string views, so the characters behind them have to
 * outlive the tree, as string literals do. Callers receive references and pointers into shared
 * constant objects and do not own them.
 */
#include "cli/command_table.hpp"

#include "cli/tun_settings.hpp"

// The table names only the fields an entry sets; the others keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tavik_cli::cmdtable {

namespace {

// Each command is built as a local and copied into the root at the end. C++ wants designated
// initializers in declaration order, so a field added to `Cmd` or `Opt` has to be named at its
// declared place. An option without `.short_name` has only its long form, and one without
// `.value_name` is a flag.
Cmd build_program() {
    // `relay` is required and so has no default, while `timeout` may be left out. Its default is
    // the text "5", which has to agree with the number 5 that `commands::Probe` starts with.
    Cmd probe{
        .name = "probe",
        .about = "Probe a relay's transport support (QUIC/TLS/WSS)",
        .long_about = {},
        .options =
            {
                {.short_name = 'r',
                 .long_name = "relay",
                 .value_name = "RELAY",
                 .help = "Relay address (host:port)",
                 .required = true},
                {.short_name = 't',
                 .long_name = "timeout",
                 .value_name = "TIMEOUT",
                 .help = "Probe timeout in seconds",
                 .default_value = "5"},
            },
        .subcommands = {},
    };

    // Both defaults are repeated as numbers in `commands::Bench`, whose field types also bound the
    // values: `rounds` is an unsigned 32-bit number, so 4294967295 is the largest count it can
    // hold.
    Cmd bench{
        .name = "bench",
        .about = "Benchmark obfuscation/encryption throughput",
        .long_about = {},
        .options =
            {
                {.short_name = 'r',
                 .long_name = "rounds",
                 .value_name = "ROUNDS",
                 .help = "Number of rounds",
                 .default_value = "1000"},
                {.short_name = 's',
                 .long_name = "size",
                 .value_name = "SIZE",
                 .help = "Payload size in bytes",
                 .default_value = "1400"},
            },
        .subcommands = {},
    };

    // `.path = true` exempts the value from the UTF-8 rule, matching the `std::filesystem::path`
    // it ends up in. A Linux file name may contain a lone byte 0xff, and as plain text such a name
    // would be refused.
    Cmd keygen{
        .name = "keygen",
        .about = "Generate a server keypair",
        .long_about = {},
        .options =
            {
                {.short_name = 'o',
                 .long_name = "output",
                 .value_name = "OUTPUT",
                 .help = "Output file path for the secret key",
                 .default_value = "server.key",
                 .path = true},
            },
        .subcommands = {},
    };

    Cmd wg{
        .name = "wg",
        .about = "Start the client in WireGuard L3 mode (phase 3 onwards; needs a build with the WireGuard-mode "
                 "feature)",
        .long_about =
            "Start the client in WireGuard L3 mode (phase 3 onwards; needs a build with the WireGuard-mode "
            "feature).\n"
            "\n"
            "This mode replaces the earlier data path, a local SOCKS5 proxy fed by a TUN-to-SOCKS converter, "
            "with an in-process WireGuard engine and a cross-platform TUN device. The tavik protocol envelope "
            "(WSS, anti-DPI obfuscation, multipath, relay-server decoupling) is unchanged — only the inner data "
            "plane shifts from L4/SOCKS5 to L3/IP-packets.\n"
            "\n"
            "Requires Administrator (Windows) / CAP_NET_ADMIN (Linux) / the right Network Extension "
            "entitlements (macOS / iOS) / active VpnService session (Android).",
        .options =
            {
                {.short_name = 'c',
                 .long_name = "config",
                 .value_name = "CONFIG",
                 .help = "Path to the tavik client config file (JSON): `server_public_key`, `license_key`, "
                         "`desired_region`, `relays[]`, `num_paths`. Phase 3b: the WG-specific fields "
                         "(server_pub / client_priv / client_ip / mtu) are no longer needed here — the "
                         "tavik-server mints them per-session and ships them back over the tavik protocol",
                 .required = true,
                 .path = true},
                {.long_name = "backend-url",
                 .value_name = "BACKEND_URL",
                 .help = "Management API base URL: take the server key and relay list from its session init "
                         "and try its direct token calls"},
                {.long_name = "front-sni", .value_name = "FRONT_SNI", .help = "Domain-fronting SNI override"},
                {.long_name = "backend-resolve",
                 .value_name = "HOST:IP[:PORT]",
                 .help = "Static DNS pin for backend hostname resolution",
                 .repeatable = true},
                {.long_name = "wg-tun-name",
                 .value_name = "WG_TUN_NAME",
                 .help = "Name to give the local TUN interface. Default `tavik0` — keep stable so "
                         "route-installer extensions can find it. On macOS, empty string lets the kernel pick "
                         "utunN",
                 .default_value = wg_cmd::kDefaultTunName},
                {.long_name = "wg-creds-timeout-secs",
                 .value_name = "WG_CREDS_TIMEOUT_SECS",
                 .help = "How long to wait for the server's WgCredentials downlink before timing out. Default "
                         "30s — generous for slow links",
                 .default_value = "30"},
                {.long_name = "wg-dns-upstream",
                 .value_name = "IP:PORT",
                 .help = "Upstream resolver the local DNS proxy forwards to. The proxy listens on "
                         "127.0.0.1:53; the platform extension's route-applier pins tavik0's adapter DNS "
                         "there. Override to e.g. 9.9.9.9:53 (Quad9) or your own resolver",
                 .default_value = "1.1.1.1:53"},
                {.long_name = "wg-no-dns-proxy",
                 .help = "Skip starting the local DNS proxy. Useful for headless CI smoke-tests where binding "
                         "port 53 would conflict with the runner's own resolver, OR for ops who already run a "
                         "DNS proxy at 127.0.0.1:53 themselves. Default off — production GUI users always want "
                         "the proxy"},
            },
        .subcommands = {},
    };

    Cmd killswitch{
        .name = "killswitch",
        .about = "WFP-based kill-switch control (Windows only — installs persistent outbound-allowlist filters "
                 "via FwpmFilterAdd0 instead of going through the Windows Defender Firewall service, which can "
                 "be disabled on some CN/RU cloud-PC base images)",
        .long_about = {},
        .options = {},
        .subcommands =
            {
                Cmd{
                    .name = "enable",
                    .about = "Install the kill-switch filter set",
                    .long_about = {},
                    .options =
                        {
                            {.long_name = "relay-ips",
                             .value_name = "RELAY_IPS",
                             .help = "Comma-separated list of relay IPv4 addresses to allowlist. At least one "
                                     "must be provided — an empty list would lock the user out the moment they "
                                     "enable the switch",
                             .required = true,
                             .repeatable = true,
                             .split_comma = true},
                            {.long_name = "tun-interface",
                             .value_name = "TUN_INTERFACE",
                             .help = "Name of the TUN interface to allowlist by `LocalInterface` (e.g. "
                                     "`tavik0`). If unset or the alias can't be resolved, the `LocalInterface` "
                                     "permit filter is skipped — the switch then blocks all in-tunnel traffic "
                                     "too. Production extension should always pass this after the wg pipeline "
                                     "reports the TUN is up"},
                            {.long_name = "extra-lan-cidr",
                             .value_name = "EXTRA_LAN_CIDR",
                             .help = "Extra CIDRs to add to the LAN permit list, e.g. `100.64.0.0/10` for "
                                     "CGNAT setups. Format: `addr/prefix`. IPv4 only — IPv6 is blocked "
                                     "unconditionally",
                             .repeatable = true,
                             .split_comma = true},
                        },
                    .subcommands = {},
                },
                Cmd{.name = "disable",
                    .about = "Remove all tavikVPN kill-switch filters",
                    .long_about = {},
                    .options = {},
                    .subcommands = {}},
                Cmd{.name = "status",
                    .about = "Print whether any tavikVPN kill-switch filters are currently installed (counts "
                             "filters owned by our provider GUID)",
                    .long_about = {},
                    .options = {},
                    .subcommands = {}},
            },
    };

    // `enable` and `disable` share their names with the kill-switch subcommands. That works
    // because a name only has to be unique within its parent, and it means a subcommand's name
    // alone does not identify it. There is no `status` here, just as `DnsLeakBlockCmd` has no such
    // alternative.
    Cmd dns_leak_block{
        .name = "dns-leak-block",
        .about = "WFP-based DNS-leak block — replaces the per-underlay `New-NetFirewallRule -RemotePort 53 "
                 "-Action Block` PowerShell cmdlets that `applyTunnelRoutes` used to install (one per adapter × "
                 "UDP/TCP, ~500ms-1s each = 2-3s of cmdlet overhead). Drop-in WFP filters via FwpmFilterAdd0 "
                 "install in <100ms total. Runs in its own provider GUID, distinct from the kill-switch",
        .long_about = {},
        .options = {},
        .subcommands =
            {
                Cmd{
                    .name = "enable",
                    .about = "Install the DNS-block filter set. Idempotent — a prior run's filters are wiped "
                             "clean before re-installing",
                    .long_about = {},
                    .options =
                        {
                            {.long_name = "underlay-adapters",
                             .value_name = "UNDERLAY_ADAPTERS",
                             .help = "Comma-separated underlay adapter names to install DNS-block filters on. "
                                     "The tun interface (tavik0) should NOT be in this list — DNS via the tun "
                                     "is the whole point",
                             .required = true,
                             .repeatable = true,
                             .split_comma = true},
                        },
                    .subcommands = {},
                },
                Cmd{.name = "disable",
                    .about = "Remove all tavikVPN DNS-leak-block filters",
                    .long_about = {},
                    .options = {},
                    .subcommands = {}},
            },
    };

    // Takes its default name from the same constant as `wg`, so without the option both commands
    // use the same interface name.
    Cmd wg_prewarm{
        .name = "wg-prewarm",
        .about = "Wintun driver prewarm — creates a throwaway TUN adapter so the wintun.sys kernel driver loads "
                 "now, well before the user clicks Connect. The adapter dies on process exit (~immediately "
                 "after the create returns); the driver stays loaded system-wide. Next `wg` invocation's "
                 "adapter-create runs in ~700ms instead of 6-8s",
        .long_about = "Wintun driver prewarm — creates a throwaway TUN adapter so the wintun.sys kernel driver "
                      "loads now, well before the user clicks Connect. The adapter dies on process exit "
                      "(~immediately after the create returns); the driver stays loaded system-wide. Next `wg` "
                      "invocation's adapter-create runs in ~700ms instead of 6-8s.\n"
                      "\n"
                      "Spawned by the platform extension at app launch. Errors are non-fatal (the worst case is "
                      "`wg` paying the cold-load like before).",
        .options =
            {
                {.long_name = "wg-tun-name",
                 .value_name = "WG_TUN_NAME",
                 .help = "Name to give the throwaway TUN interface. Default `tavik0` — matches the production "
                         "wg subcommand so the driver code paths exercised here are identical",
                 .default_value = wg_cmd::kDefaultTunName},
            },
        .subcommands = {},
    };

    // This order matches the alternatives of `Commands`, so a new command needs the same place in
    // both. The elements of a braced list are const, so the vector copies the locals rather than
    // moving them; the cost is paid once, as the tree is built once. `help` stays out because the
    // parser and the help renderer add it themselves.
    return Cmd{
        .name = kProgram,
        .about = "tavikProtocol v2.0 command-line tool",
        .long_about = {},
        .options = {},
        .subcommands = {probe, bench, keygen, wg, killswitch, dns_leak_block, wg_prewarm},
    };
}

}  // namespace

// Compares the whole name, case included and without dashes: on `probe`, `relay` finds the option,
// while `rel`, `Relay` and `--relay` find nothing. The pointer leads into this command's own
// `options` vector, so it lasts only as long as the command does and the vector stays unchanged.
const Opt* Cmd::find_long(std::string_view long_name) const {
    for (const Opt& o : options)
        if (o.long_name == long_name) return &o;
    // Null is the ordinary answer for a name this command does not list, and that includes
    // `verbose` and `help`. Callers have to test for it before using the result.
    return nullptr;
}

// Searches direct children only. On the program `enable` gives null, because it sits one level
// down: `find_sub("killswitch")` comes first, then `find_sub("enable")` on its result.
const Cmd* Cmd::find_sub(std::string_view sub_name) const {
    for (const Cmd& c : subcommands)
        if (c.name == sub_name) return &c;
    return nullptr;
}

const Cmd& program() {
    // A function-local static is set up once, on the first call, even when several threads arrive
    // together, and it does not depend on the order in which other files' globals are initialised.
    // Later calls return the same object, so pointers found through it stay valid until the
    // process shuts down.
    static const Cmd p = build_program();
    return p;
}

const Cmd& help_command() {
    // With no subcommands of its own, `is_group()` is false for this entry. One shared object
    // serves the program and both command groups, which saves repeating it in three lists.
    static const Cmd h{
        .name = "help",
        .about = "Print this message or the help of the given subcommand(s)",
        .long_about = {},
        .options = {},
        .subcommands = {},
    };
    return h;
}

const Opt& verbose_option() {
    // No value name, so this is a flag. Since it applies to every command, an option of a
    // command's own called `v` or `verbose` would clash with it.
    static const Opt v{.short_name = 'v', .long_name = "verbose", .help = "Enable verbose logging"};
    return v;
}

}  // namespace tavik_cli::cmdtable
