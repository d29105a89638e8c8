/*
 * Plain value types that carry a command line's options from parsing to the command that runs.
 * `Cli` holds the verbose flag and a `Commands` variant whose active alternative tells which
 * subcommand was chosen; the two command groups wrap a second variant in the same way. Nothing is
 * checked here. The defaults also appear as text in command_table.cpp, so a change to one has to
 * be made in both places.
 */
#pragma once
// The parsed command line of tavik-cli: one variant per subcommand, each holding its options' values.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/tun_settings.hpp"

namespace tavik_cli {

namespace killswitch_cmd {
struct EnableArgs {
    std::vector<std::string> relay_ips;
    std::optional<std::string> tun_interface;
    std::vector<std::string> extra_lan_cidr;
    bool operator==(const EnableArgs&) const = default;
};
}  // namespace killswitch_cmd

namespace dns_leak_block_cmd {
struct EnableArgs {
    std::vector<std::string> underlay_adapters;
    bool operator==(const EnableArgs&) const = default;
};
}  // namespace dns_leak_block_cmd

// A variant starts out in its first alternative, so a default-constructed value means Enable with
// empty lists; `cmd` has to be set explicitly.
struct KillSwitchCmd {
    struct Enable {
        killswitch_cmd::EnableArgs args;
        bool operator==(const Enable&) const = default;
    };
    struct Disable {
        bool operator==(const Disable&) const = default;
    };
    struct Status {
        bool operator==(const Status&) const = default;
    };
    std::variant<Enable, Disable, Status> cmd;
};

struct DnsLeakBlockCmd {
    struct Enable {
        dns_leak_block_cmd::EnableArgs args;
        bool operator==(const Enable&) const = default;
    };
    struct Disable {
        bool operator==(const Disable&) const = default;
    };
    std::variant<Enable, Disable> cmd;
};

namespace commands {
struct Probe {
    std::string relay;
    std::uint64_t timeout = 5;  // seconds
};
struct Bench {
    std::uint32_t rounds = 1000;
    std::size_t size = 1400;
};
struct Keygen {
    std::filesystem::path output = "server.key";
};
struct Wg {
    std::filesystem::path config;
    // Unset means the option was left out, which stays distinct from an empty text.
    std::optional<std::string> backend_url;
    std::optional<std::string> front_sni;
    std::vector<std::string> backend_resolve;  // one entry per occurrence, never split
    std::string wg_tun_name = std::string(wg_cmd::kDefaultTunName);
    std::uint64_t wg_creds_timeout_secs = 30;
    std::string wg_dns_upstream = "1.1.1.1:53";
    bool wg_no_dns_proxy = false;
};
struct Killswitch {
    KillSwitchCmd cmd;
};
struct DnsLeakBlock {
    DnsLeakBlockCmd cmd;
};
struct WgPrewarm {
    std::string wg_tun_name = std::string(wg_cmd::kDefaultTunName);
};
}  // namespace commands

// In the order of the help listing.
using Commands = std::variant<commands::Probe, commands::Bench, commands::Keygen, commands::Wg,
                              commands::Killswitch, commands::DnsLeakBlock, commands::WgPrewarm>;

// Default-constructed, `command` is a Probe with an empty relay, which does not mean that probe
// was asked for.
struct Cli {
    bool verbose = false;
    Commands command;
};

}  // namespace tavik_cli
