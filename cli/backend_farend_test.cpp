// The backend bootstrap against the shared test far end: its base-URL API (session init, the direct token
// calls) and its relays' management endpoints, with a configuration file of its own writing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "cli/backend_bootstrap.hpp"
#include "cli/config.hpp"
#include "testbed/farend/farend.hpp"

namespace tavik_cli {
namespace {

using tavik_testbed::FarEnd;
using tavik_testbed::MgmtFault;

// Fixture that starts a shared test far end with two relays and one account, then drives the
// backend bootstrap calls against it over real listeners. Each test awaits a call with block_on,
// then checks both the returned value and what the far end recorded, so a right answer reached by
// the wrong route still fails. Faults set on the far end steer later calls within the same test.
// Recorded requests pile up over a test, so their order and count matter.
class BackendAgainstFarEnd : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, so the tests can dereference fe without
    // checking it.
    void SetUp() override {
        tavik_testbed::FarEndOptions options;
        options.relays = 2;
        options.accounts = {{"LIC-1", "tok-1"}};
        options.base_url = true;
        auto started = FarEnd::start(options);
        ASSERT_TRUE(started) << started.error().message();
        fe = std::move(started).value();
    }

    // The relay list goes the way a user's would: the far end writes a configuration, parse_config
    // reads it, and to_relay_infos converts the result.
    std::vector<tavik_client::relay_discovery::RelayInfo> relays() {
        tavik_testbed::ClientConfigOptions options;
        options.license_key = "LIC-1";
        options.desired_region = "eu";
        auto cfg = parse_config(fe->client_config_json(options));
        EXPECT_TRUE(cfg) << cfg.error().message();
        return to_relay_infos(cfg->relays);
    }

    // One "listener path" string per recorded request, oldest first. Nothing here clears the
    // history, so a later step finds its own requests after those of the earlier ones.
    std::vector<std::string> listeners() {
        std::vector<std::string> out;
        for (const auto& r : fe->requests()) out.push_back(r.listener + " " + r.path);
        return out;
    }

    // Members are destroyed in reverse order: the far end goes first, while the log sink and the
    // runtime still exist.
    std::unique_ptr<tavik_base::Runtime> rt = std::move(tavik_base::Runtime::create(2)).value();
    tavik_base::log::CaptureSink log;
    std::unique_ptr<FarEnd> fe;
};

TEST_F(BackendAgainstFarEnd, SessionInitGivesTheServerKeyAndTheRelays) {
    // The base URL is given with a trailing slash on purpose; the path recorded below must still
    // be "/v2/session/init", without a doubled slash.
    auto reply = rt->block_on(fetch_backend(fe->base_url_http() + "/", "eu", {}));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->target_server.public_key, fe->server_public_key_hex());
    auto key = hex_decode_32(reply->target_server.public_key);
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, fe->server_public_key());
    ASSERT_EQ(reply->relays.size(), 2u);
    EXPECT_EQ(reply->relays[1].id, fe->relay_id(1));
    ASSERT_EQ(reply->relays[1].endpoints.size(), 1u);
    EXPECT_EQ(reply->relays[1].endpoints[0].port, fe->data_ports(1)[0]);
    EXPECT_EQ(reply->relays[1].endpoints[0].cert_hash, fe->relay_pin_hex(1));
    ASSERT_EQ(reply->relays[1].mgmt_endpoints.size(), 1u);

    auto requests = fe->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].listener, "base-http");
    EXPECT_EQ(requests[0].path, "/v2/session/init");
    EXPECT_EQ(requests[0].body, R"({"target_server_region":"eu"})");

    // An empty key and an empty relay list are still a successful reply: fetch_backend hands them
    // on and leaves judging them to its caller.
    fe->set_session_init(/*empty_key=*/true, /*empty_relays=*/true);
    auto empty = rt->block_on(fetch_backend(fe->base_url_http(), "eu", {}));
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(empty->target_server.public_key, "");
    EXPECT_TRUE(empty->relays.empty());

    // The fault names one path, so it covers session init on the base URL. The region differs from
    // the earlier calls to show that the error quotes the one passed in.
    MgmtFault unavailable;
    unavailable.scope = MgmtFault::Scope::BaseUrl;
    unavailable.path = "/v2/session/init";
    unavailable.status = 503;
    fe->set_mgmt_fault(unavailable);
    auto refused = rt->block_on(fetch_backend(fe->base_url_http(), "eu-2", {}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "backend /v2/session/init returned 503 Service Unavailable (region=Some(\"eu-2\"))");
}

TEST_F(BackendAgainstFarEnd, ItsSelfSignedHttpsListenerIsNotTrusted) {
    auto reply = rt->block_on(fetch_backend(fe->base_url_https(), "eu", {}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), fmt::format("POST {}/v2/session/init", fe->base_url_https()));
    // No request was recorded, so the call failed before any HTTP request reached the far end.
    EXPECT_TRUE(fe->requests().empty());
}

TEST_F(BackendAgainstFarEnd, TokenBootstrapOverEitherRoute) {
    using tavik_base::SecretString;
    const auto base = std::optional<std::string>(fe->base_url_http());

    // Issued directly through the base URL; the relays are not asked.
    auto direct = rt->block_on(resolve_user_token(relays(), {}, SecretString("LIC-1"), std::nullopt, base));
    ASSERT_TRUE(direct) << direct.error().message();
    EXPECT_EQ(direct->expose(), "tok-1");
    EXPECT_EQ(listeners(), std::vector<std::string>{"base-http /v2/auth/issue-token"});
    // The remaining lifetime is counted in whole seconds, so a second that ticks over between
    // issue and logging turns 86400 into 86399. Adding both counts accepts either value but still
    // demands exactly one such line.
    EXPECT_EQ(log.find("Issued user_token for user_id=user-1 region=test-region expires_in=86400s").size() +
                  log.find("Issued user_token for user_id=user-1 region=test-region expires_in=86399s").size(),
              1u);

    // The base URL refuses: the relays' management endpoints issue it.
    MgmtFault down;
    down.scope = MgmtFault::Scope::BaseUrl;
    down.status = 500;
    down.body = "down";
    fe->set_mgmt_fault(down);
    auto relayed = rt->block_on(resolve_user_token(relays(), {}, SecretString("LIC-1"), std::nullopt, base));
    ASSERT_TRUE(relayed) << relayed.error().message();
    EXPECT_EQ(relayed->expose(), "tok-1");
    auto seen = listeners();
    // Three in all: the direct request of the first step, the refused one of this step, and a
    // single relay request. The second relay is not asked once the first has answered.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1], "base-http /v2/auth/issue-token");
    // Either relay may be the one asked, so the test does not fix the choice.
    EXPECT_TRUE(seen[2] == "relay-0/mgmt-0 /v2/auth/issue-token" || seen[2] == "relay-1/mgmt-0 /v2/auth/issue-token")
        << seen[2];
    EXPECT_EQ(log.find("direct issue-token failed (issue-token returned 500 Internal Server Error: down); trying "
                       "mgmt-relay path")
                  .size(),
              1u);

    // An unknown account on both routes: the configured token is used as it is.
    fe->clear_mgmt_fault();
    auto fallback = rt->block_on(
        resolve_user_token(relays(), {}, SecretString("LIC-unknown"), SecretString("tok-configured"), base));
    ASSERT_TRUE(fallback) << fallback.error().message();
    EXPECT_EQ(fallback->expose(), "tok-configured");

    // Only a token, no base URL: refreshed through the relays.
    auto refreshed = rt->block_on(resolve_user_token(relays(), {}, std::nullopt, SecretString("tok-1"), std::nullopt));
    ASSERT_TRUE(refreshed) << refreshed.error().message();
    EXPECT_EQ(refreshed->expose(), "tok-1");
    EXPECT_NE(fe->requests().back().listener.find("/mgmt-0"), std::string::npos);
    EXPECT_EQ(fe->requests().back().path, "/v2/auth/refresh-token");
}

// The program's own log sink on a file for as long as it lives.
class LogFile {
public:
    // mkstemp replaces the X's in place, so the name needs a writable array and path_ is copied
    // only after the call.
    LogFile() {
        char name[] = "/tmp/tavik_cli_forged_log_XXXXXX";
        fd_ = ::mkstemp(name);
        path_ = name;
        tavik_base::log::install(std::make_unique<tavik_base::log::FdSink>(
            fd_, tavik_base::log::program_filter(nullptr, false, nullptr), false));
    }
    // The sink is uninstalled before its descriptor is closed, so that no log line goes to a
    // closed or reused descriptor.
    ~LogFile() {
        tavik_base::log::install(nullptr);
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    // Reads through a stream of its own, from the start of the file, without moving the offset of
    // the sink's descriptor.
    std::string bytes() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    int fd_ = -1;
    std::string path_;
};

// What the management API answers reaches the client's log only escaped: a refusal's body, and the user id
// and region of an issued token, can neither start a line of their own nor drive the terminal.
TEST_F(BackendAgainstFarEnd, ItsAnswersCannotForgeALogLine) {
    using tavik_base::SecretString;
    const auto base = std::optional<std::string>(fe->base_url_http());
    // Shaped like a genuine log line, so it would pass the layout check below if a raw line break
    // let it stand alone. The counts of refused and issued lines are what would catch that.
    const std::string forged = "2026-12-16T23:37:41.000000Z  INFO tavik_cli: FORGED LINE";
    LogFile file;

    MgmtFault refusal;
    refusal.scope = MgmtFault::Scope::BaseUrl;
    refusal.status = 500;
    refusal.body = "oops\n" + forged + "\x1b[2J";
    fe->set_mgmt_fault(refusal);
    auto relayed = rt->block_on(resolve_user_token(relays(), {}, SecretString("LIC-1"), std::nullopt, base));
    ASSERT_TRUE(relayed) << relayed.error().message();

    MgmtFault odd_token;
    odd_token.body = R"({"token":"tok-odd","expires_at":1,"user_id":"u\r\n)" + forged +
                     R"(\u001b]0;owned\u0007","region":"eu\u009b2J\u00e9\\"})";
    fe->set_mgmt_fault(odd_token);
    auto issued = rt->block_on(resolve_user_token(relays(), {}, SecretString("LIC-1"), std::nullopt, base));
    ASSERT_TRUE(issued) << issued.error().message();
    EXPECT_EQ(issued->expose(), "tok-odd");

    // From here on, log is the file's text and hides the fixture's capture sink.
    const std::string log = file.bytes();
    // Must be an ASSERT: the loop below relies on a final line break. Without one, find would
    // return npos, end + 1 would wrap to 0, and the loop would start over forever.
    ASSERT_TRUE(log.ends_with('\n')) << log;
    EXPECT_TRUE(tavik_base::utf8::valid(log)) << log;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t end = log.find('\n', at);
        lines.push_back(log.substr(at, end - at));
        at = end + 1;
    }
    // Levels are padded to five characters, hence the leading space in " WARN" and " INFO".
    const std::regex layout(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) [a-z_:]+: .*)");
    std::vector<std::string> refused_lines, issued_lines;
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_match(line, layout)) << line;
        // The cast matters where char is signed: the bytes of é (0xc3 0xa9) would be negative and
        // fail the comparison.
        for (const char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << line;
        EXPECT_EQ(line.find('\x7f'), std::string::npos) << line;
        // U+009B is looked for as its two UTF-8 bytes, since a lone 0x9b can also be part of a
        // legitimate character.
        EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
        if (line.find("FORGED LINE") == std::string::npos) continue;
        (line.find("direct issue-token failed") != std::string::npos ? refused_lines : issued_lines).push_back(line);
    }
    ASSERT_EQ(refused_lines.size(), 1u) << log;
    EXPECT_TRUE(refused_lines[0].ends_with(
        " WARN tavik_cli: direct issue-token failed (issue-token returned 500 Internal Server Error: oops\\n" +
        forged + "\\x1b[2J); trying mgmt-relay path"))
        << refused_lines[0];
    ASSERT_EQ(issued_lines.size(), 1u) << log;
    EXPECT_TRUE(issued_lines[0].ends_with(" INFO tavik_cli: Issued user_token for user_id=u\\r\\n" + forged +
                                          "\\x1b]0;owned\\x07 region=eu\\u{9b}2J\xc3\xa9\\\\ expires_in=0s"))
        << issued_lines[0];
}

}  // namespace
}  // namespace tavik_cli
