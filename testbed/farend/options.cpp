/*
 * Turns the program's arguments into one ProgramOptions value, or into a text and exit status when
 * the program should stop instead. CLI11 writes some values straight into the result and the
 * others into local variables. Once parsing has succeeded, the locals are copied over, and an
 * optional setting is copied only if its option appeared on the command line. The checks that
 * CLI11 does not do, reading the client's key file and splitting the account pairs, come in that
 * second step and report through the same error type.
 */
#include "testbed/farend/options.hpp"


#include <CLI/CLI.hpp>
#include <fstream>
#include <sstream>

namespace tavik_testbed::farend {

namespace {

// A WireGuard key file as `wg genkey` writes it: the base64 key and optional trailing white space.
tavik_base::Result<std::string> read_key_file(const std::string& path) {
    // Binary mode keeps the bytes as they are in the file, so a line ending of either kind reaches
    // the trimming loop below. Only a failure to open is reported; the text itself is not decoded
    // or checked here.
    std::ifstream in(path, std::ios::binary);
    if (!in) return tavik_base::fail("cannot read key file {}", path);
    std::ostringstream text;
    text << in.rdbuf();
    std::string key = std::move(text).str();
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' ')) key.pop_back();
    return key;
}

}  // namespace

tavik_base::Result<ProgramOptions, UsageExit> parse_command_line(int argc, const char* const* argv) {
    CLI::App app{"The test far end: relays, the VPN server behind them and the management API, in one process. "
                 "Prints READY and a JSON description on standard output once it listens.",
                 "tavik-farend"};
    ProgramOptions p;
    // A reference into the result: options bound to o's fields need no copying later, and their
    // shown defaults are the values FarEndOptions starts with.
    FarEndOptions& o = p.far_end;
    std::string wg_peer, server_key_file, wg_server_public, client_key_file, client_address, user_token, license_key,
        sni, config_out, control;
    std::vector<std::string> accounts;
    // Parsed wide and narrowed at the end. The 0 to 255 range check on the option is what keeps
    // the later cast to one byte lossless.
    unsigned num_paths = 0;
    unsigned reorder_ms = 200;
    bool no_mgmt_in_config = false;
    app.add_option("--listen-host", o.listen_host, "Address every listener binds to")->capture_default_str();
    app.add_option("--relays", o.relays, "Number of relays")->capture_default_str();
    app.add_option("--data-endpoints", o.data_endpoints_per_relay, "WebSocket listeners per relay")
        ->check(CLI::Range(1, 64))
        ->capture_default_str();
    app.add_option("--mgmt-endpoints", o.mgmt_endpoints_per_relay, "Management listeners per relay")
        ->check(CLI::Range(0, 64))
        ->capture_default_str();
    // The returned option pointers are kept so that count() can tell an option that was given from
    // one left out, which the bound string alone cannot show.
    auto* key_opt = app.add_option("--server-key-file", server_key_file,
                                   "The VPN server's secret key (32 raw bytes, as `tavik-cli keygen` writes); "
                                   "default: a fresh key");
    auto* peer_opt = app.add_option("--wg-peer", wg_peer, "The WireGuard peer for stream 0, IP:PORT");
    app.add_flag("--echo", o.echo_stream0, "Without --wg-peer: send each stream-0 payload back");
    auto* pub_opt = app.add_option("--wg-server-public-key", wg_server_public,
                                   "Credentials: the WireGuard peer's public key (base64)");
    auto* priv_opt = app.add_option("--client-private-key-file", client_key_file,
                                    "Credentials: the client's WireGuard private key, a file as `wg genkey` writes");
    auto* addr_opt = app.add_option("--client-address", client_address, "Credentials: the client's address, A.B.C.D");
    app.add_option("--mtu", o.mtu, "Credentials: the tunnel MTU")->capture_default_str();
    app.add_option("--account", accounts, "LICENSE_KEY=USER_TOKEN, the token issued for that key (repeatable)");
    app.add_flag("--refuse-unknown-tokens", o.refuse_unknown_tokens,
                 "Close a path whose handshake carries a token no account has");
    app.add_flag("--base-url", o.base_url, "Also serve the base-URL API over plain HTTP and HTTPS");
    app.add_option("--threads", o.threads, "Worker threads")->check(CLI::Range(1, 256))->capture_default_str();
    app.add_option("--uplink-reorder-timeout-ms", reorder_ms, "How long an uplink gap is waited for")
        ->capture_default_str();
    auto* out_opt = app.add_option("--config-out", config_out, "Write a client configuration file here");
    auto* token_opt = app.add_option("--user-token", user_token, "Config file: the user token");
    auto* license_opt = app.add_option("--license-key", license_key, "Config file: the license key");
    app.add_option("--region", p.config.desired_region, "Config file: the desired region");
    auto* paths_opt = app.add_option("--num-paths", num_paths, "Config file: the number of paths")->check(CLI::Range(0, 255));
    auto* sni_opt = app.add_option("--sni", sni, "Config file: the sni of every endpoint");
    app.add_flag("--no-mgmt-in-config", no_mgmt_in_config, "Config file: leave the management endpoints out");
    auto* control_opt = app.add_option("--control", control, "Path of the control socket (one command per line)");
    app.add_flag("-v,--verbose", p.verbose, "Debug logging on standard error");
    // Everything below reads variables that parsing fills, so it has to come after this call. A
    // value here means there is nothing to start, and the caller gets the text and status to leave
    // with.
    if (auto exit = parse_or_exit(app, argc, argv)) return tavik_base::unexpected(std::move(*exit));
    // Problems found after parsing leave with status 2 and carry the program's name in front.
    auto usage = [](std::string text) { return tavik_base::unexpected(UsageExit{"tavik-farend: " + text + "\n", 2}); };

    if (key_opt->count() > 0) o.server_key_file = server_key_file;
    if (peer_opt->count() > 0) o.wg_peer = wg_peer;
    if (pub_opt->count() > 0) o.wg_server_public_key_b64 = wg_server_public;
    // The key is read here rather than passed on as a path, so an unreadable file is a usage error
    // before the far end starts.
    if (priv_opt->count() > 0) {
        auto key = read_key_file(client_key_file);
        if (!key) return usage(key.error().message());
        o.client_private_key_b64 = std::move(*key);
    }
    if (addr_opt->count() > 0) o.client_address = client_address;
    for (const auto& a : accounts) {
        // The first '=' splits the pair, so a token may contain more of them: "K=a=b" gives key
        // "K" and token "a=b". "K" and "=b" are refused, while "K=" is taken with an empty token.
        // If a key is repeated, the last token given for it stays.
        const auto eq = a.find('=');
        if (eq == std::string::npos || eq == 0) return usage("--account must be LICENSE_KEY=USER_TOKEN");
        o.accounts[a.substr(0, eq)] = a.substr(eq + 1);
    }
    o.uplink_reorder_timeout = std::chrono::milliseconds(reorder_ms);
    if (out_opt->count() > 0) p.config_out = config_out;
    if (token_opt->count() > 0) p.config.user_token = user_token;
    if (license_opt->count() > 0) p.config.license_key = license_key;
    if (paths_opt->count() > 0) p.config.num_paths = static_cast<std::uint8_t>(num_paths);
    if (sni_opt->count() > 0) p.config.sni = sni;
    // The flag is worded negatively and the field positively, hence the inversion: without the
    // flag the management endpoints are in the file.
    p.config.mgmt_endpoints = !no_mgmt_in_config;
    if (control_opt->count() > 0) p.control = control;
    return p;
}

}  // namespace tavik_testbed::farend
