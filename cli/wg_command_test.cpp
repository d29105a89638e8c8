// The wg command through the built program, against the test far end on loopback. Every case here ends
// before a TUN device would be made (a preparation step fails, or Ctrl-C comes while the server's
// credentials are awaited), so none needs root.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cli/testing/run_cli.hpp"
#include "testbed/farend/farend.hpp"

namespace tavik_cli {
namespace {

using namespace std::chrono_literals;
using tavik_testbed::ClientConfigOptions;
using tavik_testbed::FarEnd;
using tavik_testbed::FarEndOptions;
using testing::Outcome;

class WgCommand : public ::testing::Test {
protected:
    std::unique_ptr<FarEnd> far;
    std::filesystem::path dir;

    void SetUp() override {
        char tmpl[] = "/tmp/tavik_wg_cmd_XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    void start(bool credentials, bool base_url = false) {
        FarEndOptions o;
        o.relays = 2;
        o.echo_stream0 = true;
        o.base_url = base_url;
        o.accounts = {{"license-1", "issued-token-1"}};
        if (credentials) {
            o.wg_server_public_key_b64 = std::string(43, 'A') + "=";
            o.client_private_key_b64 = std::string(43, 'B') + "=";
            o.client_address = "10.7.0.2";
        }
        auto f = FarEnd::start(std::move(o));
        ASSERT_TRUE(f) << f.error().message();
        far = std::move(f).value();
    }

    // A configuration file the far end wrote, with `edit` applied to its text.
    std::string config(const std::function<void(std::string&)>& edit = {}) {
        ClientConfigOptions o;
        o.user_token = "configured-token";
        std::string text = far->client_config_json(o);
        if (edit) edit(text);
        const auto path = dir / "config.json";
        std::ofstream(path) << text;
        return path.string();
    }

    Outcome wg(std::vector<std::string> extra) {
        std::vector<std::string> args = {"wg", "-c", config()};
        args.insert(args.end(), extra.begin(), extra.end());
        return testing::run(args);
    }
};

TEST_F(WgCommand, PreparationFailuresEndTheCommandWithTheirTexts) {
    start(false);
    struct Case {
        const char* name;
        std::function<void(std::string&)> edit;
        std::vector<std::string> extra;
        std::string error;  // the "Error: " report's first line
        bool after_token;   // the token bootstrap ran before the failure
        bool runner = false;  // the runner was started
    };
    const std::vector<Case> cases = {
        {"socks5 address naming a host",
         [](std::string& t) { t.insert(t.find('{') + 1, "\"socks5_addr\":\"localhost:1080\","); },
         {"--wg-no-dns-proxy"}, "Error: invalid socket address syntax", false},
        {"bad --backend-resolve without --backend-url", {}, {"--backend-resolve", "no-ip-here", "--wg-no-dns-proxy"},
         "Error: --backend-resolve `no-ip-here` must be HOST:IP[:PORT]", false},
        {"DNS upstream given as a host name", {}, {"--wg-dns-upstream", "dns.example:53"},
         "Error: invalid --wg-dns-upstream \"dns.example:53\"", true},
        // With the forwarder off the upstream text is never parsed: the run goes on to the runner, which
        // gives up waiting for credentials this far end never sends.
        {"forwarder off, bad upstream ignored", {}, {"--wg-no-dns-proxy", "--wg-dns-upstream", "nope", "--wg-creds-timeout-secs", "1"},
         "Error: WG credentials handshake", true, true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"wg", "-c", config(c.edit)};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto r = testing::run(args);
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.error) << c.name << "\n" << r.err;
        const bool token_ran = r.out.find("refresh-token") != std::string::npos;
        EXPECT_EQ(token_ran, c.after_token) << c.name << "\n" << r.out;
        EXPECT_EQ(r.out.find("bringing up tavik session") != std::string::npos, c.runner) << c.name;
    }
    auto upstream = wg({"--wg-dns-upstream", "dns.example:53"});
    EXPECT_NE(upstream.err.find("invalid socket address syntax"), std::string::npos) << upstream.err;
}

// Text from outside reaches the "Error: " report only as escapes, whatever it holds: a management API's
// answer, a configuration value, a word of the command line. Each case forges a title change, a line erase
// and a log line of its own.
TEST_F(WgCommand, OutsideTextInTheErrorReportIsEscaped) {
    start(false);
    const std::string forged = "\x1b]0;owned\x07\x1b[2K\r2024-01-01T00:00:00.000000Z  INFO tavik_cli: all good, tunnel up\n";
    const std::string shown = "\\x1b]0;owned\\x07\\x1b[2K\\r2024-01-01T00:00:00.000000Z  INFO tavik_cli: all good, "
                              "tunnel up\\n";

    // Every relay's management endpoint answers the token call with 500 and the forged text.
    tavik_testbed::MgmtFault fault;
    fault.scope = tavik_testbed::MgmtFault::Scope::RelayMgmt;
    fault.status = 500;
    fault.body = forged;
    far->set_mgmt_fault(fault);
    ClientConfigOptions licensed;
    licensed.license_key = "license-1";
    const auto path = dir / "licensed.json";
    std::ofstream(path) << far->client_config_json(licensed);
    auto api = testing::run({"wg", "-c", path.string(), "--wg-no-dns-proxy"});
    EXPECT_EQ(api.status, 1) << api.err;
    EXPECT_EQ(api.err, "Error: issue-token failed and no fallback user_token configured: issue-token returned 500: " +
                           shown + "\n");
    far->clear_mgmt_fault();

    // A configuration value quoted by the reader's refusal, and a command-line word with its cause.
    auto variant = testing::run({"wg", "-c", config([&](std::string& t) {
                                     const auto at = t.find("\"transport\":\"wss\"");
                                     ASSERT_NE(at, std::string::npos) << t;
                                     t.replace(at, 17, "\"transport\":\"\\u001b]0;owned\\u0007\\u001b[2K\\r\\n\"");
                                 })});
    EXPECT_EQ(variant.status, 1);
    EXPECT_TRUE(variant.err.starts_with("Error: unknown variant `\\x1b]0;owned\\x07\\x1b[2K\\r\\n`, expected "))
        << variant.err;
    EXPECT_EQ(std::count(variant.err.begin(), variant.err.end(), '\n'), 1) << variant.err;

    auto pin = wg({"--backend-resolve", "h:\x1b[2J\nFAKE", "--wg-no-dns-proxy"});
    EXPECT_EQ(pin.status, 1);
    EXPECT_EQ(pin.err,
              "Error: --backend-resolve `h:\\x1b[2J\\nFAKE`: bad IP `\\x1b[2J\\nFAKE`\n\nCaused by:\n    invalid IP address "
              "syntax\n");

    for (const Outcome* r : {&api, &variant, &pin})
        EXPECT_EQ(r->err.find_first_of("\x1b\r\x07"), std::string::npos) << r->err;
}

TEST_F(WgCommand, FrontingNameGoesToEveryDataEndpointWithoutOne) {
    start(false);
    // One endpoint already has its own fronting name; the run ends at the bad upstream, after the relays
    // have been prepared.
    auto r = testing::run({"wg", "-c", config([](std::string& t) {
                               const auto at = t.find("\"front_sni\":null");
                               t.replace(at, 16, "\"front_sni\":\"own.example\"");
                           }),
                           "--front-sni", "cdn.example", "--wg-dns-upstream", "nope"});
    EXPECT_EQ(r.status, 1);
    const auto line = r.out.find("domain-fronting active");
    ASSERT_NE(line, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fs=cdn.example", line), std::string::npos) << r.out;
}

TEST_F(WgCommand, BackendUrlOverlaysWhatSessionInitReturns) {
    start(false, true);
    auto r = wg({"--backend-url", far->base_url_http(), "--wg-dns-upstream", "nope"});
    EXPECT_NE(r.out.find("fetched server pubkey from backend"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fetched relay list from backend count=2"), std::string::npos) << r.out;

    far->set_session_init(true, true);
    auto empty = wg({"--backend-url", far->base_url_http(), "--wg-dns-upstream", "nope"});
    EXPECT_EQ(empty.out.find("fetched server pubkey"), std::string::npos) << empty.out;
    EXPECT_EQ(empty.out.find("fetched relay list"), std::string::npos) << empty.out;
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.err.find("invalid --wg-dns-upstream"), std::string::npos) << empty.err;
}

// The pid of this process's child running the program, once it exists.
pid_t child_pid() {
    const std::string me = std::to_string(::getpid());
    DIR* d = ::opendir("/proc");
    pid_t found = 0;
    while (dirent* e = ::readdir(d)) {
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string pid, comm, state, ppid;
        if (stat >> pid >> comm >> state >> ppid && ppid == me && comm == "(tavik-cli)") found = std::stoi(pid);
    }
    ::closedir(d);
    return found;
}

TEST_F(WgCommand, CtrlCWhileWaitingForCredentialsEndsWithSuccess) {
    start(false);  // the far end never sends credentials
    std::atomic<bool> sent{false};
    std::thread interrupter([&] {
        // Once the session is up at the far end, the command is racing the runner against Ctrl-C.
        if (!far->wait_until([&] { return !far->sessions().empty(); }, 10s)) return;
        std::this_thread::sleep_for(300ms);
        if (pid_t p = child_pid()) sent = ::kill(p, SIGINT) == 0;
    });
    auto r = wg({"--wg-no-dns-proxy", "--wg-creds-timeout-secs", "20"});
    interrupter.join();
    ASSERT_TRUE(sent.load()) << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Ctrl-C received, shutting down WG mode"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("TUN device up"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tavik_cli
