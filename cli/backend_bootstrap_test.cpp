// The backend bootstrap: --backend-resolve pins, session init and the direct token calls against a scripted
// management API (plain HTTP, HTTPS signed by the test root, through tinyproxy), and every branch of the token
// bootstrap over both routes, with its log lines checked for the absence of any secret.

#include "cli/backend_bootstrap.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "cli/testing/api_server.hpp"

namespace tavik_cli {
namespace {

using testing::Answer;
using testing::ApiServer;
using tavik_base::log::CaptureSink;
using tavik_base::log::Level;
using tavik_client::relay_discovery::MgmtEndpoint;
using tavik_client::relay_discovery::RelayInfo;

// Two runs of 32 hex digits, so the key has the 64 characters that a non-empty public_key carries.
// Several other replies use "k" as the key and are read just as well, so the decoding in
// fetch_backend does not check the length.
constexpr std::string_view kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kInit = "/v2/session/init";
const std::string kIssue = "/v2/auth/issue-token";
const std::string kRefresh = "/v2/auth/refresh-token";

// Blocks the calling test thread until the operation has finished and hands back its result. The
// awaitable is moved in, so an operation can be run once; call the function under test again for a
// second request.
template <typename T>
T run(tavik_base::Runtime& rt, boost::asio::awaitable<T> op) {
    return rt.block_on(std::move(op));
}

// Shared by the tests that talk to a server. GoogleTest builds a new fixture for each test, so the
// runtime and the captured log start fresh per test, but not per loop round inside one test; a
// test that compares the log case by case has to clear it itself.
class BackendBootstrap : public ::testing::Test {
protected:
    std::unique_ptr<tavik_base::Runtime> rt = std::move(tavik_base::Runtime::create(2)).value();
    // Captures from the lowest level up, so that the search for secrets in the token bootstrap
    // test also sees trace and debug records, not just the INFO and WARN lines.
    CaptureSink log{tavik_base::log::LevelFilter::Trace};

    // Takes the pins as --backend-resolve texts, so a test goes through the same parser as the
    // command line. The texts must be valid here, because the parsed list is dereferenced for the
    // call; refused texts are tested on parse_backend_resolves directly.
    tavik_base::Result<SessionInitWire> fetch(const std::string& url, const std::string& region,
                                              std::vector<std::string> resolves = {}) {
        auto pins = parse_backend_resolves(resolves);
        EXPECT_TRUE(pins) << pins.error().message();
        return run(*rt, fetch_backend(url, region, *pins));
    }
};

// ---- --backend-resolve ------------------------------------------------------------------------------

TEST(BackendResolve, ParsesEveryFormAndRefusesWithExactTexts) {
    // The table fixes the order of the checks as well as their texts. "h:word:70000" reports the
    // port, not the address, so the port is read first. After a closing bracket only a ":" starts
    // a port: "]abc" is ignored and leaves 443, while "]:" is an empty port and an error. "+80" is
    // read as 80, but "+" alone is an invalid digit. Port 0 and an empty host are accepted.
    struct Case {
        std::string text;
        std::string want;  // "host=addr" or the error chain joined by " <- "
    };
    // clang-format off
    const Case cases[] = {
        {"backend.example:203.0.113.7", "backend.example=203.0.113.7:443"},
        {"backend.example:203.0.113.7:8443", "backend.example=203.0.113.7:8443"},
        {"h:[2001:db8::1]", "h=[2001:db8::1]:443"},
        {"h:[2001:db8::1]:8443", "h=[2001:db8::1]:8443"},
        {"h:[2001:db8::1]abc", "h=[2001:db8::1]:443"},
        {"h:[203.0.113.7]:80", "h=203.0.113.7:80"},
        {"h:1.2.3.4:+80", "h=1.2.3.4:80"},
        {"h:1.2.3.4:0", "h=1.2.3.4:0"},
        {":203.0.113.7", "=203.0.113.7:443"},
        {"backend.example", "--backend-resolve `backend.example` must be HOST:IP[:PORT]"},
        {"", "--backend-resolve `` must be HOST:IP[:PORT]"},
        {"h:2001:db8::1", "--backend-resolve `h:2001:db8::1` looks IPv6-shaped; use HOST:[v6] or HOST:[v6]:PORT"},
        {"h:[2001:db8::1", "--backend-resolve `h:[2001:db8::1` has unmatched [ for IPv6"},
        {"h:[2001:db8::1]:", "cannot parse integer from empty string"},
        {"h:1.2.3.4:", "cannot parse integer from empty string"},
        {"h:1.2.3.4:70000", "number too large to fit in target type"},
        {"h:word:70000", "number too large to fit in target type"},
        {"h:1.2.3.4:8x", "invalid digit found in string"},
        {"h:1.2.3.4:-1", "invalid digit found in string"},
        {"h:1.2.3.4:+", "invalid digit found in string"},
        {"h:word", "--backend-resolve `h:word`: bad IP `word` <- invalid IP address syntax"},
        {"h:", "--backend-resolve `h:`: bad IP `` <- invalid IP address syntax"},
        {"h:[]", "--backend-resolve `h:[]`: bad IP `` <- invalid IP address syntax"},
        {"h:[host.example]:1", "--backend-resolve `h:[host.example]:1`: bad IP `host.example` <- invalid IP address syntax"},
        {"h:010.0.0.1", "--backend-resolve `h:010.0.0.1`: bad IP `010.0.0.1` <- invalid IP address syntax"},
    };
    // clang-format on
    for (const auto& c : cases) {
        auto r = parse_backend_resolves({c.text});
        std::string got;
        if (r) {
            // Stops the test before the index below if the list does not hold exactly one pin.
            ASSERT_EQ(r->size(), 1u);
            got = (*r)[0].host + "=" + (*r)[0].addr.to_string();
        } else {
            // Joins the chain from the outermost context to the cause. An error with a single
            // entry, such as a bad port, comes out as its bare text, which shows that it carries
            // no "--backend-resolve" context.
            for (const auto& m : r.error().chain()) got += (got.empty() ? "" : " <- ") + m;
        }
        EXPECT_EQ(got, c.want) << c.text;
    }
}

// Order and duplicates have to survive parsing because a later pin of the same host overrides an
// earlier one when the request is made. Sorting or merging the list here could change which
// address is reached.
TEST(BackendResolve, KeepsOrderAndDuplicatesAndStopsAtTheFirstError) {
    auto pins = parse_backend_resolves({"b:10.0.0.2", "a:10.0.0.1:1", "b:10.0.0.2"});
    ASSERT_TRUE(pins);
    ASSERT_EQ(pins->size(), 3u);
    EXPECT_EQ((*pins)[0].host, "b");
    EXPECT_EQ((*pins)[1].addr.to_string(), "10.0.0.1:1");
    EXPECT_EQ((*pins)[2], (*pins)[0]);
    // No options at all is a success with an empty list, not an error.
    EXPECT_TRUE(parse_backend_resolves({})->empty());

    // The second and third texts are both bad. The message names the second, so parsing ends
    // there, and the valid first pin is not returned either: the result is an error or the
    // complete list.
    auto bad = parse_backend_resolves({"a:10.0.0.1", "nope", "c:word"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "--backend-resolve `nope` must be HOST:IP[:PORT]");
}

// The API paths begin with "/", so a slash left at the end of the base would double it in the
// request URL. Slashes inside the text stay, as in the "/v1" case, and a text made of slashes
// alone shrinks to nothing.
TEST(BackendUrl, LosesEveryTrailingSlash) {
    EXPECT_EQ(base_url("https://api.example/"), "https://api.example");
    EXPECT_EQ(base_url("https://api.example//"), "https://api.example");
    EXPECT_EQ(base_url("https://api.example/v1"), "https://api.example/v1");
    EXPECT_EQ(base_url("///"), "");
}

// This form appears in the errors of the direct route, as in "returned 503 Service Unavailable".
// The relay route prints the bare number, which is why the expected texts of the token bootstrap
// differ between the two. 599 has no standard reason and gets the placeholder.
TEST(DirectHttpStatusText, CodeAndStandardReason) {
    EXPECT_EQ(direct_http::status_text(503), "503 Service Unavailable");
    EXPECT_EQ(direct_http::status_text(404), "404 Not Found");
    EXPECT_EQ(direct_http::status_text(599), "599 <unknown status code>");
}

TEST(IssuedTokenLine, CountsSecondsToExpiryAndNeverShowsTheToken) {
    CaptureSink log;
    // A fixed clock makes the seconds exact: an expiry of 1,700,000,100 is 100 seconds ahead. The
    // second expiry, 1,600,000,000, lies behind this clock and is shown as 0 rather than as a
    // negative count.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    IssuedToken issued{tavik_base::SecretString("TOKEN-SECRET"), 1'700'000'100, "u-1", "eu-west"};
    log_issued_token(issued, "Issued", now);
    issued.expires_at = 1'600'000'000;
    log_issued_token(issued, "Refreshed", now);
    // Five seconds before the epoch the clock counts as 0, so the line shows the whole expiry
    // value, 1600000000, and not 1600000005.
    log_issued_token(issued, "Refreshed", std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
    auto records = log.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].message, "Issued user_token for user_id=u-1 region=eu-west expires_in=100s");
    EXPECT_EQ(records[1].message, "Refreshed user_token for user_id=u-1 region=eu-west expires_in=0s");
    EXPECT_EQ(records[2].message, "Refreshed user_token for user_id=u-1 region=eu-west expires_in=1600000000s");
    for (const auto& r : records) {
        EXPECT_EQ(r.level, Level::Info);
        EXPECT_EQ(r.target, "tavik_cli");
        // Together with the exact messages above, empty fields prove that the token is not
        // attached to the record in a structured form either.
        EXPECT_TRUE(r.fields.empty());
    }
}

// ---- session init ------------------------------------------------------------------------------------

const std::string kRelaysJson = R"([{"id":"r1","endpoints":[{"ip":"10.0.0.1","port":443,"transport":"wss","cert_hash":"ab"}]}])";

// The key is placed between quotes without escaping and the relay list is inserted as raw JSON, so
// callers pass text that is valid in those places. Doubled braces are fmt's escape for a literal
// one. For "k" and "[]" the reply is 48 characters long, which is where column 49 for trailing
// characters comes from in the reply table.
std::string init_reply(std::string_view key, const std::string& relays) {
    return fmt::format(R"({{"target_server":{{"public_key":"{}"}},"relays":{}}})", key, relays);
}

TEST_F(BackendBootstrap, SessionInitSendsTheRegionAndReadsTheReply) {
    // The answer is 201 rather than 200 because the direct route accepts any 2xx status.
    ApiServer api({{kInit, {{201, init_reply(kKey, kRelaysJson)}}}});
    auto reply = fetch(api.url(), "eu-west");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->target_server.public_key, kKey);
    ASSERT_EQ(reply->relays.size(), 1u);
    EXPECT_EQ(reply->relays[0].id, "r1");

    auto requests = api.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, kInit);
    EXPECT_EQ(requests[0].version, "HTTP/1.1");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // The request must not announce "Expect: 100-continue", with which an HTTP client may hold the
    // body back while it waits for the server's interim answer.
    EXPECT_EQ(requests[0].header("Expect"), "");
    EXPECT_EQ(requests[0].body, R"({"target_server_region":"eu-west"})");
}

// Decoding skips unknown keys and also accepts the fields by position, as in [["k2"],[]]. Columns
// point at the brace that closes the incomplete object: 13 for the outer one, 19 for the inner
// target_server. A 204 passes the status check and fails afterwards on its empty body. For a
// refused status the error names the status and the region but leaves out the body, so
// "maintenance" does not appear.
TEST_F(BackendBootstrap, SessionInitReplyForms) {
    struct Case {
        Answer answer;
        std::string want;  // "ok key=<key> relays=<n>" or the error chain joined by " <- "
    };
    // clang-format off
    const Case cases[] = {
        {{200, R"({"note":{"x":[1]},"target_server":{"public_key":"k","extra":1},"relays":[]})"}, "ok key=k relays=0"},
        {{299, init_reply("", "[]")}, "ok key= relays=0"},
        {{200, R"([["k2"],[]])"}, "ok key=k2 relays=0"},
        {{200, R"({"relays":[]})"}, "decode /v2/session/init JSON <- missing field `target_server` at line 1 column 13"},
        {{200, R"({"target_server":{}})"}, "decode /v2/session/init JSON <- missing field `public_key` at line 1 column 19"},
        {{204, ""}, "decode /v2/session/init JSON <- EOF while parsing a value at line 1 column 0"},
        {{200, init_reply("k", "[]") + "{}"}, "decode /v2/session/init JSON <- trailing characters at line 1 column 49"},
        {{503, "maintenance"}, "backend /v2/session/init returned 503 Service Unavailable (region=Some(\"eu \\\"x\\\"\"))"},
        {{404, ""}, "backend /v2/session/init returned 404 Not Found (region=Some(\"eu \\\"x\\\"\"))"},
        {{302, ""}, "backend /v2/session/init returned 302 Found (region=Some(\"eu \\\"x\\\"\"))"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // A new server for each case gives each request its own scripted answer, whatever the case
        // before it did.
        ApiServer api({{kInit, {c.answer}}});
        // The quotes in the region show that the error text prints it escaped inside Some("..."),
        // not pasted in raw.
        auto reply = fetch(api.url(), "eu \"x\"");
        std::string got;
        if (reply) {
            got = fmt::format("ok key={} relays={}", reply->target_server.public_key, reply->relays.size());
        } else {
            for (const auto& m : reply.error().chain()) got += (got.empty() ? "" : " <- ") + m;
        }
        EXPECT_EQ(got, c.want) << c.answer.status << " " << c.answer.body;
    }
}

// The two URLs end in one slash and in three, and the server must see the same path for both. The
// one scripted answer serves both requests. An empty region is still sent as an empty string, not
// left out of the body.
TEST_F(BackendBootstrap, TrailingSlashesAddressTheSameUrl) {
    ApiServer api({{kInit, {{200, init_reply("k", "[]")}}}});
    ASSERT_TRUE(fetch(api.url() + "/", ""));
    ASSERT_TRUE(fetch(api.url() + "///", ""));
    auto requests = api.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, kInit);
    EXPECT_EQ(requests[1].path, kInit);
    EXPECT_EQ(requests[0].body, R"({"target_server_region":""})");
}

// A refused connection, a text that is no URL, an unsupported scheme and an empty base all surface
// in the same way, as the POST context over one cause. Callers therefore need no separate handling
// for a malformed --backend-url.
TEST_F(BackendBootstrap, UnreachableOrUnusableUrlFailsUnderThePostContext) {
    ApiServer api({});
    const std::string dead = fmt::format("http://127.0.0.1:{}", testing::free_tcp_port());
    for (const std::string& url : {dead, std::string("not a url"), std::string("ftp://127.0.0.1"), std::string("")}) {
        auto reply = fetch(url, "eu");
        ASSERT_FALSE(reply) << url;
        auto chain = reply.error().chain();
        ASSERT_EQ(chain.size(), 2u) << url;
        EXPECT_EQ(chain[0], fmt::format("POST {}/v2/session/init", url));
        // The wording of the cause is left open, as it differs between the four URLs; it just has
        // to say something.
        EXPECT_FALSE(chain[1].empty());
    }
}

TEST_F(BackendBootstrap, PinsReachAHostWithoutNameResolution) {
    ApiServer api({{kInit, {{200, init_reply("k", "[]")}}}});
    const auto port = api.port();
    // The server listens on a port picked at run time, while the wrong pins name port 1 or a
    // documentation address. Success or failure of the fetch therefore shows which pin and which
    // port were used.
    struct Case {
        std::string url;
        std::vector<std::string> resolves;
        bool reaches;
    };
    const Case cases[] = {
        // The name does not resolve: without a pin nothing is reached.
        {fmt::format("http://backend.tavik.test:{}", port), {}, false},
        // A port in the URL beats the pin's port.
        {fmt::format("http://backend.tavik.test:{}", port), {"backend.tavik.test:127.0.0.1:1"}, true},
        // Without one the pin's port is used; host names match in any case.
        {"http://BACKEND.tavik.test", {fmt::format("backend.tavik.test:127.0.0.1:{}", port)}, true},
        // The last pin of a host wins.
        {"http://backend.tavik.test", {fmt::format("backend.tavik.test:127.0.0.1:{}", port), "backend.tavik.test:127.0.0.1:1"}, false},
        {"http://backend.tavik.test", {"backend.tavik.test:127.0.0.1:1", fmt::format("backend.tavik.test:127.0.0.1:{}", port)}, true},
        // A pin of another host, or an empty one, changes nothing.
        {fmt::format("http://127.0.0.1:{}", port), {"other.tavik.test:192.0.2.1:1", ":192.0.2.1:1"}, true},
    };
    for (const auto& c : cases) {
        auto reply = fetch(c.url, "eu", c.resolves);
        // On a mismatch the innermost message is printed, since the outer one would merely repeat
        // the URL.
        EXPECT_EQ(static_cast<bool>(reply), c.reaches) << c.url << " " << (reply ? "" : reply.error().chain().back());
    }
}

// The URL's host matches neither pin, so the lines come from the list handed over and not from
// pins that were put to use. They follow the order of the list, and the default port 443 is
// already filled in.
TEST_F(BackendBootstrap, SessionInitLogsEachPin) {
    ApiServer api({{kInit, {{200, init_reply("k", "[]")}}}});
    ASSERT_TRUE(fetch(api.url(), "eu", {"a.example:10.0.0.1", "b.example:[2001:db8::1]:8443"}));
    auto lines = log.find("backend-resolve override", "tavik_cli");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, Level::Info);
    EXPECT_EQ(lines[0].field("host"), "a.example");
    EXPECT_EQ(lines[0].field("addr"), "10.0.0.1:443");
    EXPECT_EQ(lines[1].field("host"), "b.example");
    EXPECT_EQ(lines[1].field("addr"), "[2001:db8::1]:8443");

    // The token calls do not log them.
    ApiServer tokens({{kIssue, {{200, R"({"token":"t","expires_at":0,"user_id":"u","region":"r"})"}}}});
    auto pins = parse_backend_resolves({"a.example:10.0.0.1"});
    ASSERT_TRUE(run(*rt, issue_token_direct(tokens.url(), tavik_base::SecretString("L"), *pins)));
    // Still the two lines from the session init: the token call was given a pin as well and added
    // none. A run that makes both calls thus reports its pins once.
    EXPECT_EQ(log.find("backend-resolve override").size(), 2u);
}

// The certificate has to match the host in the URL, even when a pin decides which address is
// dialled. The successful pinned case has no port in its pin; the URL's port is used in place of
// the default 443, otherwise it would miss the server.
TEST_F(BackendBootstrap, HttpsIsCheckedAgainstTheBuiltInRootsWithTheUrlsHostName) {
    ApiServer api({{kInit, {{200, init_reply("k", "[]")}}}}, ApiServer::Tls::On);
    const auto port = api.port();
    EXPECT_TRUE(fetch(fmt::format("https://127.0.0.1:{}", port), "eu"));
    EXPECT_TRUE(fetch(fmt::format("https://backend.tavik.test:{}", port), "eu", {"backend.tavik.test:127.0.0.1"}));
    // A name the certificate does not carry fails the TLS check.
    auto wrong = fetch(fmt::format("https://other.tavik.test:{}", port), "eu", {"other.tavik.test:127.0.0.1"});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), fmt::format("POST https://other.tavik.test:{}/v2/session/init", port));
    // Plain HTTP to a TLS listener gets no HTTP head.
    EXPECT_FALSE(fetch(fmt::format("http://127.0.0.1:{}", port), "eu"));
    // This test program's root set: Debian's bundle and the test root that signed the server's certificate.
    std::ifstream pem(std::string(TAVIK_CLI_TESTDATA) + "/test-root.pem");
    std::stringstream test_root;
    test_root << pem.rdbuf();
    // A search for an empty text always succeeds, so without this check a missing or unreadable
    // test-root.pem would let the comparison below pass without testing anything.
    ASSERT_FALSE(test_root.str().empty());
    EXPECT_NE(direct_http::built_in_roots().find(test_root.str()), std::string_view::npos);
}

// Each block keeps its variables in its own scope, and the last block depends on that: a NO_PROXY
// left over from the second would let the fetch through the dead proxy go direct and succeed.
TEST_F(BackendBootstrap, ProxiesComeFromTheEnvironment) {
    if (!testing::Tinyproxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
    testing::Tinyproxy proxy;
    ApiServer api({{kInit, {{200, init_reply("k", "[]")}}}});
    const std::string dead = fmt::format("http://127.0.0.1:{}", testing::free_tcp_port());
    {
        testing::ScopedEnv env("HTTP_PROXY", proxy.url());
        ASSERT_TRUE(fetch(api.url(), "eu"));
        auto requests = api.requests();
        ASSERT_EQ(requests.size(), 1u);
        // A proxy adds itself to the Via header of a plain HTTP request, so the server can tell a
        // forwarded request from a direct one.
        EXPECT_NE(requests[0].header("Via").find("tinyproxy"), std::string::npos) << requests[0].header("Via");
        EXPECT_EQ(requests[0].body, R"({"target_server_region":"eu"})");
    }
    {
        // The lower-case form is read first; NO_PROXY keeps a host away from the proxy.
        testing::ScopedEnv upper("HTTP_PROXY", dead);
        // The upper-case variable points at a port where nothing listens. The fetch can succeed
        // through a proxy only if the lower-case one takes precedence.
        testing::ScopedEnv lower("http_proxy", proxy.url());
        ASSERT_TRUE(fetch(api.url(), "eu"));
        testing::ScopedEnv no("NO_PROXY", "127.0.0.1");
        ASSERT_TRUE(fetch(api.url(), "eu"));
        auto requests = api.requests();
        // The request list keeps growing over the test: index 0 belongs to the block above, index
        // 1 went through the proxy and index 2 went past it.
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_NE(requests[1].header("Via").find("tinyproxy"), std::string::npos);
        EXPECT_EQ(requests[2].header("Via"), "");
    }
    {
        ApiServer tls_api({{kInit, {{200, init_reply("k", "[]")}}}}, ApiServer::Tls::On);
        // HTTPS passes a proxy as an encrypted tunnel, so no Via header would show up at the
        // server. The dead proxy serves as evidence instead: the fetch fails while ALL_PROXY
        // applies, and works once HTTPS_PROXY overrides it.
        testing::ScopedEnv all("ALL_PROXY", dead);
        EXPECT_FALSE(fetch(tls_api.url(), "eu"));
        testing::ScopedEnv https("HTTPS_PROXY", proxy.url());
        EXPECT_TRUE(fetch(tls_api.url(), "eu"));
        // Just the second fetch arrived; the first did not fall back to a direct connection when
        // its proxy was down.
        EXPECT_EQ(tls_api.requests().size(), 1u);
    }
}

// ---- direct token calls ------------------------------------------------------------------------------

const std::string kIssued = R"({"token":"NEW-TOKEN-SECRET","expires_at":4102444800,"user_id":"u-7","region":"eu"})";

// Answers are handed out per path in the order written, so the calls below must keep their order:
// issue gets 200, 500 and then 200 with "{}", refresh gets 201 and then 401. Moving one call
// shifts the answers of the later calls to the same path.
TEST_F(BackendBootstrap, DirectTokenCalls) {
    ApiServer api({{kIssue, {{200, kIssued}, {500, "boom \xff!"}, {200, "{}"}}},
                   {kRefresh, {{201, kIssued}, {401, ""}}}});
    auto pins = std::vector<direct_http::Pin>{};
    auto issued = run(*rt, issue_token_direct(api.url() + "/", tavik_base::SecretString("LIC"), pins));
    ASSERT_TRUE(issued) << issued.error().message();
    EXPECT_EQ(issued->token.expose(), "NEW-TOKEN-SECRET");
    EXPECT_EQ(issued->user_id, "u-7");
    auto refreshed = run(*rt, refresh_token_direct(api.url(), tavik_base::SecretString("OLD"), pins));
    ASSERT_TRUE(refreshed) << refreshed.error().message();

    auto failed = run(*rt, issue_token_direct(api.url(), tavik_base::SecretString("LIC"), pins));
    ASSERT_FALSE(failed);
    // The byte 0xff is not valid UTF-8 and is replaced by U+FFFD, so the error text stays valid
    // whatever the server sends. Unlike session init, the token calls put the body into the error.
    EXPECT_EQ(failed.error().chain(), std::vector<std::string>{"issue-token returned 500 Internal Server Error: boom \uFFFD!"});
    auto refused = run(*rt, refresh_token_direct(api.url(), tavik_base::SecretString("OLD"), pins));
    ASSERT_FALSE(refused);
    // With an empty body the text still ends in a colon and a space.
    EXPECT_EQ(refused.error().message(), "refresh-token returned 401 Unauthorized: ");
    auto unreadable = run(*rt, issue_token_direct(api.url(), tavik_base::SecretString("LIC"), pins));
    ASSERT_FALSE(unreadable);
    // The parentheses around the expected list are needed: the preprocessor does not treat braces
    // as grouping, and the comma between the two strings would split the macro's arguments.
    EXPECT_EQ(unreadable.error().chain(), (std::vector<std::string>{"decode /v2/auth/issue-token JSON",
                                                                    "missing field `token` at line 1 column 2"}));

    auto requests = api.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].path, kIssue);
    EXPECT_EQ(requests[0].body, R"({"license_key":"LIC"})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[1].path, kRefresh);
    EXPECT_EQ(requests[1].body, R"({"token":"OLD"})");

    const std::string dead = fmt::format("http://127.0.0.1:{}", testing::free_tcp_port());
    auto down = run(*rt, refresh_token_direct(dead, tavik_base::SecretString("OLD"), pins));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message(), "POST " + dead + "/v2/auth/refresh-token");
}

// ---- the token bootstrap -----------------------------------------------------------------------------

// A relay whose one management endpoint is `mgmt` (pinned to the test certificate), or none.
std::vector<RelayInfo> relays_with(const ApiServer* mgmt) {
    RelayInfo relay{"relay-1", "eu", {}, {}, std::nullopt};
    if (mgmt != nullptr) {
        relay.mgmt_endpoints.push_back(MgmtEndpoint{mgmt->address().ip, mgmt->port(), std::nullopt, testing::backend_cert_pin()});
    }
    // The relay without an endpoint comes first, so the relay route works only if the search goes
    // on past it. With a null server neither relay has an endpoint, which is the case that yields
    // kNoMgmt.
    return {RelayInfo{"relay-0", "", {}, {}, std::nullopt}, relay};
}

// A Route with an empty list differs from no Route at all. With it the server runs but does not
// know that path; without it there is no base URL, or no management endpoint to try.
struct Route {
    std::vector<Answer> issue;    // empty: the route is not there
    std::vector<Answer> refresh;
};

// One run of resolve_user_token: what is configured, what both routes answer, and what must come
// out. The request counts prove which route was taken, since both may offer a good answer while
// just one of them should be asked.
struct TokenCase {
    std::string name;
    bool credential;
    bool configured;
    std::optional<Route> base;  // none: no --backend-url
    std::optional<Route> mgmt;  // none: no management endpoint in any relay
    std::string want;           // the token, or "error: <text>"
    // The complete list of "tavik_cli" lines in order, so an extra line fails the case as much as
    // a missing one.
    std::vector<std::pair<Level, std::string>> lines;
    std::size_t base_requests;
    std::size_t mgmt_requests;
};

const std::string kNoMgmt = "BackendClient: no relay in the supplied list has any mgmt endpoint";

// A failed direct issue goes on to the relays, but a failed direct refresh keeps the configured
// token without asking them. When issuing fails on both routes, the configured token is used
// without a refresh. The relays' 201 is refused, as that route accepts 200 alone. With neither
// secret configured, nothing is sent, although both servers would answer.
std::vector<TokenCase> token_cases() {
    const Answer ok{200, kIssued};
    const Answer busy{503, "busy"};
    const std::string issued_line = "Issued user_token for user_id=u-7 region=eu expires_in=";
    const std::string refreshed_line = "Refreshed user_token for user_id=u-7 region=eu expires_in=";
    return {
        {"credential, base issues", true, true, Route{{ok}, {}}, Route{{ok}, {}}, "NEW-TOKEN-SECRET",
         {{Level::Info, issued_line}}, 1, 0},
        {"credential, base fails, relays issue", true, false, Route{{busy}, {}}, Route{{ok}, {}}, "NEW-TOKEN-SECRET",
         {{Level::Warn, "direct issue-token failed (issue-token returned 503 Service Unavailable: busy); trying mgmt-relay path"},
          {Level::Info, issued_line}}, 1, 1},
        {"credential, no base, no mgmt, no token", true, false, std::nullopt, std::nullopt,
         "error: BackendClient init failed and no fallback user_token: " + kNoMgmt, {}, 0, 0},
        {"credential, base fails, no mgmt, token", true, true, Route{{busy}, {}}, std::nullopt, "CONFIGURED-TOKEN-SECRET",
         {{Level::Warn, "direct issue-token failed (issue-token returned 503 Service Unavailable: busy); trying mgmt-relay path"},
          {Level::Warn, "BackendClient init failed (" + kNoMgmt + "); falling back to embedded user_token"}}, 1, 0},
        {"credential, relays refuse, no token", true, false, std::nullopt, Route{{busy}, {}},
         "error: issue-token failed and no fallback user_token configured: issue-token returned 503: busy", {}, 0, 1},
        {"credential, relays refuse, token", true, true, std::nullopt, Route{{busy}, {}}, "CONFIGURED-TOKEN-SECRET",
         {{Level::Warn, "issue-token failed (issue-token returned 503: busy); falling back to embedded user_token"}}, 0, 1},
        {"credential, relays answer 201", true, false, std::nullopt, Route{{{201, kIssued}}, {}},
         "error: issue-token failed and no fallback user_token configured: issue-token returned 201: " + kIssued, {}, 0, 1},
        {"token, base refreshes", false, true, Route{{}, {ok}}, Route{{}, {ok}}, "NEW-TOKEN-SECRET",
         {{Level::Info, refreshed_line}}, 1, 0},
        {"token, base refresh fails, relays not tried", false, true, Route{{}, {busy}}, Route{{}, {ok}},
         "CONFIGURED-TOKEN-SECRET",
         {{Level::Warn, "direct refresh-token failed (refresh-token returned 503 Service Unavailable: busy); using embedded user_token as-is"}},
         1, 0},
        {"token, no base, no mgmt", false, true, std::nullopt, std::nullopt, "CONFIGURED-TOKEN-SECRET",
         {{Level::Info, "No mgmt endpoints for refresh (" + kNoMgmt + "); using statically embedded user_token as-is"}}, 0, 0},
        {"token, no base, relays refresh", false, true, std::nullopt, Route{{}, {ok}}, "NEW-TOKEN-SECRET",
         {{Level::Info, refreshed_line}}, 0, 1},
        {"token, no base, relays refuse", false, true, std::nullopt, Route{{}, {busy}}, "CONFIGURED-TOKEN-SECRET",
         {{Level::Warn, "refresh-token failed (refresh-token returned 503: busy); using statically embedded user_token as-is"}}, 0, 1},
        {"nothing configured", false, false, Route{{ok}, {ok}}, Route{{ok}, {ok}},
         "error: the configuration has neither a license_key nor a user_token", {}, 0, 0},
    };
}

TEST_F(BackendBootstrap, TokenBootstrapTakesEachBranchAndLogsNoSecret) {
    for (const auto& c : token_cases()) {
        SCOPED_TRACE(c.name);
        // Drops the records of the previous case, which would otherwise be compared with this
        // case's lines.
        log.clear();
        auto script = [](const Route& r) {
            std::vector<std::pair<std::string, std::vector<Answer>>> s;
            // An empty list leaves its path out of the script, so the server does not have that
            // route.
            if (!r.issue.empty()) s.push_back({kIssue, r.issue});
            if (!r.refresh.empty()) s.push_back({kRefresh, r.refresh});
            return s;
        };
        // The base server speaks plain HTTP and the management server TLS, whose certificate
        // relays_with pins. Both pointers stay null where the case has no such route.
        std::unique_ptr<ApiServer> base = c.base ? std::make_unique<ApiServer>(script(*c.base)) : nullptr;
        std::unique_ptr<ApiServer> mgmt = c.mgmt ? std::make_unique<ApiServer>(script(*c.mgmt), ApiServer::Tls::On) : nullptr;

        std::optional<tavik_base::SecretString> credential;
        if (c.credential) credential = tavik_base::SecretString("LICENSE-SECRET");
        std::optional<tavik_base::SecretString> configured;
        if (c.configured) configured = tavik_base::SecretString("CONFIGURED-TOKEN-SECRET");
        std::optional<std::string> url;
        if (base) url = base->url();

        auto token = run(*rt, resolve_user_token(relays_with(mgmt.get()), {}, credential, configured, url));
        const std::string got = token ? token->expose() : "error: " + token.error().message();
        EXPECT_EQ(got, c.want);

        std::vector<std::pair<Level, std::string>> lines;
        for (const auto& r : log.records()) {
            if (r.target != "tavik_cli") continue;
            // The expiry line's count of seconds depends on the clock: compare up to it.
            const std::string text = r.message.find("user_token for") != std::string::npos
                                         ? r.message.substr(0, r.message.find("expires_in=") + 11)
                                         : r.message;
            // The 11 added above is the length of "expires_in=", so the cut keeps the equals sign
            // and matches the expected lines, which end there too.
            lines.emplace_back(r.level, text);
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(base ? base->requests().size() : 0u, c.base_requests);
        EXPECT_EQ(mgmt ? mgmt->requests().size() : 0u, c.mgmt_requests);

        // What was sent carries the secret; nothing that was logged or returned as an error does.
        for (const auto& r : log.records()) {
            // Unlike the line comparison, this takes in records of every target, with their field
            // names and values, so a secret logged by a lower layer is caught as well.
            std::string all = r.message;
            for (const auto& [k, v] : r.fields) all += " " + k + "=" + v;
            for (const char* secret : {"LICENSE-SECRET", "CONFIGURED-TOKEN-SECRET", "NEW-TOKEN-SECRET"})
                EXPECT_EQ(all.find(secret), std::string::npos) << all;
        }
        if (!token) {
            for (const auto& m : token.error().chain()) {
                EXPECT_EQ(m.find("LICENSE-SECRET"), std::string::npos);
                EXPECT_EQ(m.find("CONFIGURED-TOKEN-SECRET"), std::string::npos);
            }
        }
        for (auto* server : {base.get(), mgmt.get()}) {
            if (server == nullptr) continue;
            for (const auto& req : server->requests()) {
                // Both routes must send the same bodies: the issue path carries the credential,
                // the refresh path the configured token. A mix-up of the two secrets would show
                // here.
                EXPECT_EQ(req.body, req.path == kIssue ? R"({"license_key":"LICENSE-SECRET"})"
                                                       : R"({"token":"CONFIGURED-TOKEN-SECRET"})");
            }
        }
    }
}

// There are no relays and no configured token, so a token can come only from the direct call.
// Success shows that the presence of the credential decides, not its content; a test for emptiness
// in resolve_user_token would end in an error here.
TEST_F(BackendBootstrap, AnEmptyCredentialIsPresentAndSentAsItIs) {
    ApiServer api({{kIssue, {{200, kIssued}}}});
    auto token = run(*rt, resolve_user_token({}, {}, tavik_base::SecretString(""), std::nullopt, api.url()));
    ASSERT_TRUE(token) << token.error().message();
    auto requests = api.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"license_key":""})");
}

}  // namespace
}  // namespace tavik_cli
