// The far end's management API over real TLS and plain HTTP, byte for byte, with and without each fault.

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "testbed/farend/farend.hpp"
#include "testbed/farend/testing/client.hpp"

namespace tavik_testbed {
namespace {

using testing::post_request;
using testing::raw_http;
using testing::RawExchange;
using namespace std::chrono_literals;
namespace j = tavik_base::json;

// The tests declare their own wire types instead of sharing the server's, so a field renamed on
// the server side shows up as a failure here.
struct IssuedToken {
    std::string token;
    std::uint64_t expires_at = 0;
    std::string user_id, region;
};
struct BurnResult {
    bool counted = false;
    std::uint64_t burn_count = 0;
    bool retired = false;
};
// sni and front_sni are optional, so an endpoint can be read without them.
struct Endpoint {
    std::string ip;
    std::uint16_t port = 0;
    std::string transport;
    std::optional<std::string> sni, front_sni;
    std::string cert_hash;
};
struct Relay {
    std::string id, region;
    std::vector<Endpoint> endpoints;
};
struct Target {
    std::string public_key;
};
struct SessionInit {
    Target target_server;
    std::vector<Relay> relays;
};
auto json_record(std::type_identity<IssuedToken>) {
    return j::record<IssuedToken>("IssuedToken", j::field("token", &IssuedToken::token),
                                  j::field("expires_at", &IssuedToken::expires_at),
                                  j::field("user_id", &IssuedToken::user_id), j::field("region", &IssuedToken::region));
}
auto json_record(std::type_identity<BurnResult>) {
    return j::record<BurnResult>("BurnReportResult", j::field("counted", &BurnResult::counted),
                                 j::field("burn_count", &BurnResult::burn_count), j::field("retired", &BurnResult::retired));
}
auto json_record(std::type_identity<Endpoint>) {
    return j::record<Endpoint>("Endpoint", j::field("ip", &Endpoint::ip), j::field("port", &Endpoint::port),
                               j::field("transport", &Endpoint::transport), j::field("sni", &Endpoint::sni),
                               j::field("front_sni", &Endpoint::front_sni), j::field("cert_hash", &Endpoint::cert_hash));
}
auto json_record(std::type_identity<Relay>) {
    return j::record<Relay>("RelayEntry", j::field("id", &Relay::id), j::field("region", &Relay::region),
                            j::field("endpoints", &Relay::endpoints));
}
auto json_record(std::type_identity<Target>) {
    return j::record<Target>("TargetServerWire", j::field("public_key", &Target::public_key));
}
auto json_record(std::type_identity<SessionInit>) {
    return j::record<SessionInit>("SessionInitWire", j::field("target_server", &SessionInit::target_server),
                                  j::field("relays", &SessionInit::relays));
}

// The reply cut at the empty line, with the untouched exchange kept for checks on raw bytes,
// timing and the TLS close alert.
struct Response {
    std::string head, body;
    RawExchange raw;
};

// The head keeps its closing CR LF CR LF, so it compares directly with ok_head(). Without that
// sequence the whole reply counts as head and the body is empty, which is what happens with an
// LF-only head.
Response split(RawExchange raw) {
    Response r{{}, {}, raw};
    const auto at = raw.response.find("\r\n\r\n");
    r.head = raw.response.substr(0, at == std::string::npos ? raw.response.size() : at + 4);
    r.body = at == std::string::npos ? std::string() : raw.response.substr(at + 4);
    return r;
}

// A token answer with its expiry (now + a day, so it moves with the clock) blanked out.
std::string stable(std::string text) {
    const std::string key = "\"expires_at\":";
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        // Each digit becomes one 'N', so the text keeps its length and sizes taken from it still
        // hold for the original body.
        for (std::size_t i = at + key.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) text[i] = 'N';
    }
    return text;
}

// The exact head of a well-formed 200 answer, header order included, so a comparison also catches
// an added or moved header.
std::string ok_head(std::size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n\r\n";
}

// Every test gets its own far end from SetUp, so recorded requests, burn counts and faults do not
// carry over from one test to the next.
class FarEndMgmt : public ::testing::Test {
protected:
    void SetUp() override {
        FarEndOptions o;
        o.relays = 2;
        // Two endpoints per relay let a test disturb one and use another.
        o.mgmt_endpoints_per_relay = 2;
        o.base_url = true;
        o.accounts = {{"license-1", "token-1"}, {"license-2", "token-2"}};
        auto started = FarEnd::start(std::move(o));
        ASSERT_TRUE(started) << started.error().message();
        fe_ = std::move(started).value();
    }

    // One exchange with relay `relay`'s management endpoint `index`.
    Response mgmt(const std::string& path, const std::string& body, std::size_t relay = 0, std::size_t index = 0,
                  std::chrono::seconds limit = 20s) {
        // The relay's pin is handed to the client for the TLS connection; limit bounds the
        // exchange, which matters when a listener is stalled.
        return split(raw_http("127.0.0.1", fe_->mgmt_ports(relay)[index], post_request(path, body), fe_->relay_pin_hex(relay),
                              limit));
    }
    Response base(const std::string& path, const std::string& body, bool https) {
        // Only the HTTPS variant passes a pin; nullopt goes with the plain HTTP port.
        return split(raw_http("127.0.0.1", https ? fe_->base_https_port() : fe_->base_http_port(),
                              post_request(path, body), https ? std::optional(fe_->base_https_pin_hex()) : std::nullopt));
    }

    std::unique_ptr<FarEnd> fe_;
};

// Order matters in this test: the checks at the end go through the recorded requests by position.
TEST_F(FarEndMgmt, TokensAndBurnReportsOnTheRelayEndpoints) {
    // Uses relay 1 and endpoint 1 rather than the defaults, so the recorded listener name below
    // proves that both indexes count.
    auto issued = mgmt("/v2/auth/issue-token", R"({"license_key":"license-2"})", 1, 1);
    EXPECT_EQ(issued.head, ok_head(issued.body.size()));
    EXPECT_TRUE(issued.raw.tls_close_alert);
    auto token = j::from_str<IssuedToken>(issued.body);
    ASSERT_TRUE(token) << issued.body;
    EXPECT_EQ(token->token, "token-2");
    // license-2 is the second account in key order, hence user-2.
    EXPECT_EQ(token->user_id, "user-2");
    EXPECT_GT(token->expires_at, static_cast<std::uint64_t>(std::time(nullptr)));

    auto refreshed = mgmt("/v2/auth/refresh-token", R"({"token":"token-1"})");
    auto again = j::from_str<IssuedToken>(refreshed.body);
    ASSERT_TRUE(again) << refreshed.raw.response;
    EXPECT_EQ(again->token, "token-1");

    // The same report twice: the count in the reply must go from 1 to 2.
    for (std::uint64_t n : {1u, 2u}) {
        auto burn = mgmt("/v2/relays/burn-report", R"({"token":"token-1","relay_id":"relay-1","reason":"timeout"})");
        auto result = j::from_str<BurnResult>(burn.body);
        ASSERT_TRUE(result) << burn.raw.response;
        EXPECT_TRUE(result->counted);
        EXPECT_EQ(result->burn_count, n);
    }
    EXPECT_EQ(fe_->burn_reports(), (std::map<std::string, std::size_t>{{"relay-1", 2}}));

    struct Refused {
        std::string path, body, status_line;
    };
    // An unknown key or token gives 401 and broken JSON 400. session/init has a valid body here
    // but belongs to the base URL, so a relay endpoint answers 404.
    for (const auto& c : std::vector<Refused>{
             {"/v2/auth/issue-token", R"({"license_key":"nope"})", "HTTP/1.1 401 Unauthorized"},
             {"/v2/auth/refresh-token", R"({"token":"nope"})", "HTTP/1.1 401 Unauthorized"},
             {"/v2/auth/issue-token", "{", "HTTP/1.1 400 Bad Request"},
             {"/v2/session/init", R"({"target_server_region":""})", "HTTP/1.1 404 Not Found"},
         }) {
        auto r = mgmt(c.path, c.body);
        EXPECT_EQ(r.head.substr(0, c.status_line.size()), c.status_line) << c.path << " " << c.body;
    }
    auto get = split(raw_http("127.0.0.1", fe_->mgmt_ports(0)[0],
                              "GET /v2/auth/issue-token HTTP/1.1\r\nHost: x\r\n\r\n", fe_->relay_pin_hex(0)));
    // Only the first 30 characters are compared, which is why the expected text stops at "Allowe".
    EXPECT_EQ(get.head.substr(0, 30), "HTTP/1.1 405 Method Not Allowe");

    auto recorded = fe_->requests();
    // One issue, one refresh, two burn reports, four refused requests and the GET make nine:
    // refused requests are recorded as well.
    ASSERT_EQ(recorded.size(), 9u);
    EXPECT_EQ(recorded[0].method, "POST");
    EXPECT_EQ(recorded[0].path, "/v2/auth/issue-token");
    EXPECT_EQ(recorded[0].body, R"({"license_key":"license-2"})");
    EXPECT_EQ(recorded[0].listener, "relay-1/mgmt-1");
    // Headers are kept in arrival order, so the position of User-Agent is fixed by what
    // post_request sends.
    ASSERT_EQ(recorded[0].headers.size(), 5u);
    EXPECT_EQ(recorded[0].headers[1], (std::pair<std::string, std::string>{"User-Agent", "tavik-cli/0.1"}));
    EXPECT_EQ(recorded[8].method, "GET");
}

TEST_F(FarEndMgmt, SessionInitAndTokensOnTheBaseUrl) {
    // Plain HTTP goes first. Each pass makes three requests, so the recorded ones at 0 and 3 are
    // the first of each pass.
    for (bool https : {false, true}) {
        auto r = base("/v2/session/init", R"({"target_server_region":"eu"})", https);
        EXPECT_EQ(r.head, ok_head(r.body.size())) << https;
        auto init = j::from_str<SessionInit>(r.body);
        ASSERT_TRUE(init) << r.body;
        EXPECT_EQ(init->target_server.public_key, fe_->server_public_key_hex());
        ASSERT_EQ(init->relays.size(), 2u);
        EXPECT_EQ(init->relays[1].id, "relay-1");
        // The relay has two management endpoints, but the list carries only its one data endpoint,
        // as the port check below confirms.
        ASSERT_EQ(init->relays[1].endpoints.size(), 1u);
        EXPECT_EQ(init->relays[1].endpoints[0].port, fe_->data_ports(1)[0]);
        EXPECT_EQ(init->relays[1].endpoints[0].cert_hash, fe_->relay_pin_hex(1));
        EXPECT_EQ(init->relays[1].endpoints[0].transport, "wss");
        auto token = j::from_str<IssuedToken>(base("/v2/auth/issue-token", R"({"license_key":"license-1"})", https).body);
        ASSERT_TRUE(token);
        EXPECT_EQ(token->token, "token-1");
        // Burn reports exist only on the relay endpoints. The path is refused before the body is
        // parsed, so "{}" gives 404 and not 400.
        EXPECT_EQ(base("/v2/relays/burn-report", "{}", https).head.substr(0, 12), "HTTP/1.1 404");
    }
    EXPECT_EQ(fe_->requests()[0].listener, "base-http");
    EXPECT_EQ(fe_->requests()[3].listener, "base-https");

    fe_->set_session_init(true, true);
    // Compared as a whole string, which fixes the member order and shows that the key is an empty
    // string and the list an empty array, not missing members.
    EXPECT_EQ(base("/v2/session/init", R"({"target_server_region":""})", true).body,
              R"({"target_server":{"public_key":""},"relays":[]})");
    // The two switches are independent: the key comes back while the list stays empty.
    fe_->set_session_init(false, true);
    EXPECT_EQ(base("/v2/session/init", R"({"target_server_region":""})", false).body,
              R"({"target_server":{"public_key":")" + fe_->server_public_key_hex() + R"("},"relays":[]})");
}

TEST_F(FarEndMgmt, EachFaultShapesTheAnswer) {
    const std::string path = "/v2/auth/refresh-token";
    const std::string body = R"({"token":"token-1"})";
    // Taken before any fault is set, as the reference for the cases. The expiry is blanked because
    // it moves with the clock between requests.
    const std::string normal = stable(mgmt(path, body).body);

    struct Case {
        const char* what;
        MgmtFault fault;
        // The lambdas that compare with normal capture it by reference; it is declared before
        // cases and so outlives them.
        std::function<void(const Response&)> check;
    };
    const std::vector<Case> cases = {
        {"status and body", {.status = 503, .body = "busy"},
         [](const Response& r) {
             // Both status and body are replaced, so the whole reply is known in advance: "busy"
             // is 4 bytes, and the length follows the injected body.
             EXPECT_EQ(r.raw.response, "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                                       "Content-Length: 4\r\nConnection: close\r\n\r\nbusy");
         }},
        {"LF LF head", {.lf_only_head = true},
         [&](const Response& r) {
             EXPECT_EQ(r.raw.response.find('\r'), std::string::npos);
             // split() finds no CR LF CR LF in this reply, so the body is cut from the raw text
             // after the first LF LF.
             EXPECT_EQ(stable(r.raw.response.substr(r.raw.response.find("\n\n") + 2)), normal);
         }},
        {"no Content-Length", {.no_content_length = true},
         [&](const Response& r) {
             EXPECT_EQ(r.head.find("Content-Length"), std::string::npos);
             EXPECT_EQ(stable(r.body), normal);
             // Without a length the end of the connection ends the body, and the close alert marks
             // that end as intended.
             EXPECT_TRUE(r.raw.tls_close_alert);
         }},
        {"chunked", {.chunked = true},
         [&](const Response& r) {
             EXPECT_NE(r.head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
             // The size line is hexadecimal, so a 26-byte body would be announced as "1a". The
             // zero-size chunk and the empty line close the message.
             EXPECT_EQ(stable(r.body), fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", normal.size(), normal));
         }},
        {"Content-Length larger than the body", {.length_excess = 10},
         [&](const Response& r) {
             EXPECT_NE(r.head.find(fmt::format("\r\nContent-Length: {}\r\n", normal.size() + 10)), std::string::npos);
             // The head promises 10 bytes more than are sent, yet the body itself is complete and
             // unchanged.
             EXPECT_EQ(stable(r.body), normal);
         }},
        {"no close alert", {.no_content_length = true, .no_close_alert = true},
         [&](const Response& r) {
             EXPECT_EQ(stable(r.body), normal);
             // The body arrives in full, so only the missing alert sets this case apart from the
             // plain one without Content-Length.
             EXPECT_FALSE(r.raw.tls_close_alert);
         }},
        {"slow answer", {.delay = 600ms},
         [&](const Response& r) {
             // 50 ms under the injected delay, as slack for timer and clock differences.
             EXPECT_GE(r.raw.took, 550ms);
             EXPECT_EQ(stable(r.body), normal);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fe_->set_mgmt_fault(c.fault);
        c.check(mgmt(path, body));
        // A second, normal exchange follows each case to show that the fault leaves nothing behind
        // once cleared.
        fe_->clear_mgmt_fault();
        auto clean = mgmt(path, body);
        EXPECT_EQ(clean.head, ok_head(normal.size()));
        EXPECT_TRUE(clean.raw.tls_close_alert);
    }
}

TEST_F(FarEndMgmt, FaultsCanBeNarrowedToAScopeAPathAndACount) {
    const std::string refresh = R"({"token":"token-1"})";
    // "HTTP/1.1 " is 9 characters long, so the three after it are the status code.
    auto status = [](const Response& r) { return r.head.substr(9, 3); };

    // With a count of 1 the fault is gone after the first match, without being cleared.
    fe_->set_mgmt_fault({.status = 503, .times = 1});
    EXPECT_EQ(status(mgmt("/v2/auth/refresh-token", refresh)), "503");
    EXPECT_EQ(status(mgmt("/v2/auth/refresh-token", refresh)), "200");

    // Each call replaces the fault set before it, so no clearing is needed between the steps.
    fe_->set_mgmt_fault({.scope = MgmtFault::Scope::BaseUrl, .status = 502});
    EXPECT_EQ(status(mgmt("/v2/auth/refresh-token", refresh)), "200");
    EXPECT_EQ(status(base("/v2/auth/refresh-token", refresh, false)), "502");

    // Scope and path must both match: the first request below fails on the path and the last on
    // both, so only the burn report gets the 500.
    fe_->set_mgmt_fault({.scope = MgmtFault::Scope::RelayMgmt, .path = "/v2/relays/burn-report", .status = 500});
    EXPECT_EQ(status(mgmt("/v2/auth/refresh-token", refresh)), "200");
    EXPECT_EQ(status(mgmt("/v2/relays/burn-report", R"({"token":"t","relay_id":"r"})")), "500");
    EXPECT_EQ(status(base("/v2/auth/refresh-token", refresh, true)), "200");
}

TEST_F(FarEndMgmt, ManagementListenersRefuseAndStall) {
    fe_->set_listener_refuse(0, ListenerKind::Mgmt, 1, true);
    // "{}" is no valid body for this path, so an answering server would still send an error; an
    // empty reply shows that nothing was answered at all.
    EXPECT_EQ(mgmt("/v2/auth/refresh-token", "{}", 0, 1).raw.response, "");
    fe_->set_listener_stall(0, ListenerKind::Mgmt, 0, true);
    // The client gives up after 1 s, and the 900 ms bound below tells a stall from an immediate
    // close.
    auto stalled = mgmt("/v2/auth/refresh-token", "{}", 0, 0, 1s);
    EXPECT_EQ(stalled.raw.response, "");
    EXPECT_GE(stalled.raw.took, 900ms);
    // The other relay answers, and data listeners are untouched.
    EXPECT_EQ(mgmt("/v2/auth/refresh-token", R"({"token":"token-1"})", 1, 0).head.substr(9, 3), "200");
    // Releasing the stall must bring the same endpoint back without a restart.
    fe_->set_listener_stall(0, ListenerKind::Mgmt, 0, false);
    EXPECT_EQ(mgmt("/v2/auth/refresh-token", R"({"token":"token-1"})", 0, 0).head.substr(9, 3), "200");
}

}  // namespace
}  // namespace tavik_testbed
