// The management client against a real TLS server: exact request bytes, the first answer winning
// whatever its status, each endpoint failure with its text, and no secret in any log event or error.

#include "client/backend_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/log.hpp"
#include "client/testing/backend_fixture.hpp"

namespace tavik_client::backend_client {
namespace {

using namespace std::chrono_literals;
using tavik_base::SecretString;
using testing::MgmtServer;
using testing::Reply;
namespace log = tavik_base::log;

// The tests share the fixture's certificate and its pin. Servers are made inside each test, so
// their connection counts start at zero and depend on that test alone.
class BackendClientTest : public testing::BackendFixture {
  protected:
    BackendClient client_of(const std::vector<MgmtEndpoint>& eps) {
        // value() is taken unchecked, so `eps` must not be empty: create() refuses a list without
        // endpoints.
        return BackendClient::create(relays_of(eps)).value();
    }

    // The head the client must send for a JSON POST, written out here rather than built by the client.
    static std::string expected_request(const tavik_base::SocketAddr& host, std::string_view path,
                                        std::string_view body) {
        // The tests compare this as one string, so the order and spelling of the header lines
        // count as much as their values. Content-Length is the size of the body in bytes, after
        // JSON escaping.
        return "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + host.to_string() +
               "\r\nUser-Agent: tavik-cli/0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    }

    // Success and failure both become one string, so a table row needs a single expected text for
    // either. For an error it is the message alone, not the chain.
    std::string describe(const tavik_base::Result<IssuedToken>& r) {
        if (!r) return r.error().message();
        return r->token.expose() + " " + std::to_string(r->expires_at) + " " + r->user_id + " " + r->region;
    }
    std::string describe(const tavik_base::Result<BurnReportResult>& r) {
        if (!r) return r.error().message();
        return fmt::format("{} {} {}", r->counted, r->burn_count, r->retired);
    }
};

// The text is 73 characters long; the trailing-characters case further down depends on that for
// its column number.
constexpr std::string_view kIssued =
    R"({"token":"tok-NEW","expires_at":1700000000,"user_id":"u-1","region":"eu"})";

TEST_F(BackendClientTest, CreateNeedsOneManagementEndpointSomewhere) {
    // Port 1 is never dialled: create() only looks at whether endpoints exist and opens no
    // connection.
    MgmtEndpoint ep{tavik_base::Ipv4Addr{{127, 0, 0, 1}}, 1, std::nullopt, pin_};
    std::vector<RelayInfo> relays(3);
    // Only the third relay gets an endpoint. That is enough for create(), and relays() must still
    // return all three, the empty ones included.
    relays[2].mgmt_endpoints.push_back(ep);
    auto ok = BackendClient::create(relays);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->relays(), relays);

    relays[2].mgmt_endpoints.clear();
    // Two different ways to have no endpoint: three relays that each lack one, and no relay at
    // all. Both must end in the same error.
    for (auto list : {relays, std::vector<RelayInfo>{}}) {
        auto refused = BackendClient::create(list);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(),
                  "BackendClient: no relay in the supplied list has any mgmt endpoint");
    }
}

TEST_F(BackendClientTest, ExactRequestsAndReplies) {
    struct Case {
        // The stored function is a coroutine lambda that captures `this`, so its closure must live
        // until the coroutine is done. The cases array holds it for the whole loop, and run()
        // returns the finished string.
        std::function<boost::asio::awaitable<std::string>(const BackendClient&)> call;
        std::string_view path;
        std::string_view body;  // as the server must receive it
        std::string reply;
        std::string want;
    };
    auto issue = [this](const BackendClient& c) -> boost::asio::awaitable<std::string> {
        co_return describe(co_await c.issue_token(SecretString(R"(lic-"x"\)")));
    };
    auto refresh = [this](const BackendClient& c) -> boost::asio::awaitable<std::string> {
        co_return describe(co_await c.refresh_token(SecretString("tok-OLD")));
    };
    auto burn = [this](const BackendClient& c) -> boost::asio::awaitable<std::string> {
        // The reason ends in a real line break, which must reach the server as the two characters
        // \n inside the JSON string.
        co_return describe(
            co_await c.report_relay_burn(SecretString("tok-1"), "relay-9", "dial failed: \"x\"\n"));
    };
    auto burn_no_reason = [this](const BackendClient& c) -> boost::asio::awaitable<std::string> {
        co_return describe(co_await c.report_relay_burn(SecretString("tok-1"), "relay-9", std::nullopt));
    };
    // The replies also vary in form. The refresh reply is an array whose values are matched to the
    // fields by position, and the first burn reply has its keys in another order plus an unknown
    // one, which must be ignored.
    const Case cases[] = {
        {issue, "/v2/auth/issue-token", R"({"license_key":"lic-\"x\"\\"})", std::string(kIssued),
         "tok-NEW 1700000000 u-1 eu"},
        {refresh, "/v2/auth/refresh-token", R"({"token":"tok-OLD"})", R"(["tok-2",0,"u","us"])",
         "tok-2 0 u us"},
        {burn, "/v2/relays/burn-report",
         R"({"token":"tok-1","relay_id":"relay-9","reason":"dial failed: \"x\"\n"})",
         R"({"retired":false,"burn_count":2,"counted":true,"extra":[1]})", "true 2 false"},
        {burn_no_reason, "/v2/relays/burn-report", R"({"token":"tok-1","relay_id":"relay-9"})",
         R"({"counted":false,"burn_count":0,"retired":true})", "false 0 true"},
    };
    for (const auto& c : cases) {
        // A new server for each row keeps its record to one connection, so conns[0] is certainly
        // the request of this row.
        MgmtServer server(cert_, {Reply::http(200, c.reply)});
        auto client = client_of({server.endpoint(0, pin_)});
        EXPECT_EQ(run(c.call(client)), c.want) << c.path;
        auto conns = server.connections();
        ASSERT_EQ(conns.size(), 1u);
        EXPECT_EQ(conns[0].request, expected_request(server.address(), c.path, c.body));
        EXPECT_EQ(conns[0].sni, std::nullopt);  // an address is not sent as a server name
    }
}

TEST_F(BackendClientTest, ServerNameIsTheSniButTheHostStaysTheAddress) {
    MgmtServer server(cert_, {Reply::http(200, kIssued)});
    // The third argument is the endpoint's SNI. It has to show up in the TLS handshake and nowhere
    // in the Host line.
    auto client = client_of({server.endpoint(0, pin_, "mgmt.example")});
    auto r = run(client.post_json("/p", tavik_base::SecretBytes()));
    ASSERT_TRUE(r) << r.error().message();
    auto conns = server.connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].sni, "mgmt.example");
    // The request is cut off before the User-Agent line, which leaves the request line and the
    // Host line to compare.
    EXPECT_EQ(conns[0].request.substr(0, conns[0].request.find("\r\nUser-Agent")),
              "POST /p HTTP/1.1\r\nHost: " + server.address().to_string());
}

TEST_F(BackendClientTest, Ipv6EndpointHostLine) {
    // Hosts without an IPv6 loopback skip the test, since the server could not listen there.
    if (!MgmtServer::ipv6_available()) GTEST_SKIP() << "no IPv6 loopback here";
    MgmtServer server(cert_, {Reply::http(200, kIssued)}, {.listeners = 2, .ipv6 = true});
    auto client = client_of({server.endpoint(0, pin_)});
    EXPECT_EQ(describe(run(client.issue_token(SecretString("k")))), "tok-NEW 1700000000 u-1 eu");
    // The second client uses the other listener and carries an SNI. The runs follow one another,
    // so conns[0] belongs to the client without a name and conns[1] to the one with it.
    auto named = client_of({server.endpoint(1, pin_, "mgmt.example")});
    EXPECT_TRUE(run(named.issue_token(SecretString("k"))));

    auto conns = server.connections();
    ASSERT_EQ(conns.size(), 2u);
    const auto port0 = std::to_string(server.address(0).port);
    // An IPv6 address needs square brackets in the Host line, since its own colons would otherwise
    // run into the one before the port.
    EXPECT_EQ(conns[0].request.substr(0, conns[0].request.find("\r\nUser-Agent")),
              "POST /v2/auth/issue-token HTTP/1.1\r\nHost: [::1]:" + port0);
    EXPECT_EQ(conns[0].sni, std::nullopt);
    EXPECT_EQ(conns[1].sni, "mgmt.example");
}

TEST_F(BackendClientTest, FirstAnswerWinsWhateverItsStatus) {
    // Two endpoints on one server: whichever is tried first answers 503, and nothing else is contacted.
    MgmtServer server(cert_, {Reply::http(503, "busy")}, {.listeners = 2});
    auto client = client_of({server.endpoint(0, pin_), server.endpoint(1, pin_)});
    // post_json reports the 503 as a success with its status and body. The issue_token call
    // further down gets the same answer and turns it into an error, because only the token calls
    // judge the status.
    auto answer = run(client.post_json("/x", tavik_base::SecretBytes()));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(std::string(answer->body.span().begin(), answer->body.span().end()), "busy");
    // The pause gives a wrong second connection time to arrive; counting at once could miss it.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.accepted(), 1u);

    auto issued = run(client.issue_token(SecretString("k")));
    ASSERT_FALSE(issued);
    EXPECT_EQ(issued.error().message(), "issue-token returned 503: busy");
    std::this_thread::sleep_for(200ms);
    // The count runs over the whole life of the server, so 2 means one connection for each of the
    // two requests.
    EXPECT_EQ(server.accepted(), 2u);
}

TEST_F(BackendClientTest, EachRequestDrawsAFreshOrder) {
    // With a fixed order one endpoint would answer every time; a fresh draw per request leaves each first
    // about half the time (both never being first in 40 requests has odds of 2^-39).
    MgmtServer a(cert_, {Reply::http(200, "a")});
    MgmtServer b(cert_, {Reply::http(200, "b")});
    auto client = client_of({a.endpoint(0, pin_), b.endpoint(0, pin_)});
    // The bodies "a" and "b" are not looked at; the servers' connection counts tell which endpoint
    // answered.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(run(client.post_json("/x", tavik_base::SecretBytes())));
    EXPECT_GT(a.accepted(), 0u);
    EXPECT_GT(b.accepted(), 0u);
    EXPECT_EQ(a.accepted() + b.accepted(), 40u);  // one endpoint per answered request
}

TEST_F(BackendClientTest, TokenCallOutcomes) {
    struct Case {
        Reply reply;
        std::string want;
    };
    // Column numbers count from 1. A missing field is reported at the closing brace, column 28,
    // and the -1 at its last digit, also column 28. The short array is reported at its bracket,
    // column 11. Behind the 73 characters of kIssued comes a space, so the stray x stands in
    // column 75. Blanks and line breaks around the record are accepted. In the 500 body the lone
    // 0xFF and the cut-off sequence 0xE2 0x82 each become one replacement character.
    const Case cases[] = {
        {Reply::http(204, ""), "refresh-token returned 204: "},
        {Reply::http(201, kIssued), "refresh-token returned 201: " + std::string(kIssued)},
        {Reply::http(500, "\xFF no \xE2\x82"), "refresh-token returned 500: \xEF\xBF\xBD no \xEF\xBF\xBD"},
        {Reply::http(200, R"({"token":"t","expires_at":1})"),
         "refresh-token response parse: missing field `user_id` at line 1 column 28"},
        {Reply::http(200, R"({"token":"t","expires_at":-1,"user_id":"u","region":"r"})"),
         "refresh-token response parse: invalid value: integer `-1`, expected u64 at line 1 column 28"},
        {Reply::http(200, R"(["t",1,"u"])"),
         "refresh-token response parse: invalid length 3, expected struct IssuedToken with 4 elements at "
         "line 1 column 11"},
        {Reply::http(200, std::string(kIssued) + " x"),
         "refresh-token response parse: trailing characters at line 1 column 75"},
        {Reply::http(200, " \n" + std::string(kIssued) + "\n"), "tok-NEW 1700000000 u-1 eu"},
    };
    for (const auto& c : cases) {
        MgmtServer server(cert_, {c.reply});
        auto client = client_of({server.endpoint(0, pin_)});
        EXPECT_EQ(describe(run(client.refresh_token(SecretString("tok")))), c.want);
    }
}

TEST_F(BackendClientTest, EndpointFailures) {
    auto other_key = tavik_transport::testing::generate_key(tavik_transport::testing::KeyKind::EcP256);
    // A second certificate, used only for its pin. The server keeps presenting cert_, so an
    // endpoint with this pin completes TCP and then fails in the handshake.
    auto other = tavik_transport::testing::make_cert(dir_, "other", other_key.get());
    testing::RefusingPort refusing;
    const tavik_base::SocketAddr refused_at = tavik_transport::testing::loopback(refusing.port());

    // The endpoint and the expected chain are functions because the server's address is known only
    // once the server of that row exists. `accepted` tells how far the try got: 0 when it failed
    // before or during the TCP connect, 1 when a connection was made first.
    struct Case {
        Reply reply;
        std::function<MgmtEndpoint(const MgmtServer&)> endpoint;
        std::function<std::vector<std::string>(const MgmtServer&)> want_chain;  // outermost first
        std::size_t accepted;
    };
    auto addr = [](const MgmtServer& s) { return s.address().to_string(); };
    // The bad server name still costs a connection, because the name is examined after TCP, while
    // the 63-character pin is refused before it. "short" supplies 5 of the 10 promised bytes. The
    // reply with bare LF line ends never contains the CRLF CRLF that closes the headers, so the
    // reader goes on until the connection ends.
    const Case cases[] = {
        {Reply::http(200, "{}"),
         [&](const MgmtServer& s) { return s.endpoint(0, tavik_base::hex_encode(other.pin)); },
         [&](const MgmtServer& s) {
             return std::vector<std::string>{
                 "TLS handshake to " + addr(s),
                 "TLS error: invalid peer certificate: certificate does not match pinned hash"};
         },
         1},
        {Reply::http(200, "{}"), [&](const MgmtServer& s) { return s.endpoint(0, pin_.substr(1)); },
         [](const MgmtServer&) {
             return std::vector<std::string>{
                 "invalid mgmt cert_hash: invalid TLS config: expected 64 hex chars, got 63"};
         },
         0},
        {Reply::http(200, "{}"), [&](const MgmtServer& s) { return s.endpoint(0, pin_, "not a name!"); },
         [](const MgmtServer&) { return std::vector<std::string>{"ServerName: invalid dns name"}; }, 1},
        {Reply::http(200, "{}"),
         [&](const MgmtServer&) {
             return MgmtEndpoint{refused_at.ip, refused_at.port, std::nullopt, pin_};
         },
         [&](const MgmtServer&) {
             return std::vector<std::string>{"TCP connect " + refused_at.to_string(),
                                             "connection failed: Connection refused"};
         },
         0},
        {Reply::answer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"),
         [&](const MgmtServer& s) { return s.endpoint(0, pin_); },
         [](const MgmtServer&) { return std::vector<std::string>{"EOF mid-body: got 5 of 10 bytes"}; }, 1},
        {Reply::answer("HTTP/1.1 200 OK\r\n\r\nto the end", false),
         [&](const MgmtServer& s) { return s.endpoint(0, pin_); },
         [](const MgmtServer&) { return std::vector<std::string>{"receive failed: stream truncated"}; }, 1},
        {Reply::answer("HTTP/1.1 200 OK\n\nLF LF"), [&](const MgmtServer& s) { return s.endpoint(0, pin_); },
         [](const MgmtServer&) {
             return std::vector<std::string>{"connection closed before response headers complete"};
         },
         1},
    };
    for (const auto& c : cases) {
        MgmtServer server(cert_, {c.reply});
        const MgmtEndpoint ep = c.endpoint(server);
        auto client = client_of({ep});
        // The sink is made before the request, so it sees every event of it. The log line carries
        // the outermost text only, want[0], while the returned error keeps the whole chain.
        log::CaptureSink sink;
        auto r = run(client.post_json("/x", tavik_base::SecretBytes()));
        const auto want = c.want_chain(server);
        ASSERT_FALSE(r) << want[0];
        EXPECT_EQ(r.error().chain(), want);
        auto lines =
            sink.find(fmt::format("BackendClient: mgmt endpoint {}:{} failed: {}", ep.ip, ep.port, want[0]),
                      "tavik_client::backend_client");
        // Exactly one line is expected, since the client has one endpoint and a failed endpoint is
        // not tried again within a request.
        ASSERT_EQ(lines.size(), 1u) << want[0];
        EXPECT_EQ(lines[0].level, log::Level::Debug);
        // The server counts on its own side, so it gets a moment before the count is read; a stray
        // connection in the rows that expect 0 would show up as well.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(server.accepted(), c.accepted) << want[0];
    }
}

TEST_F(BackendClientTest, ReadToTheEndNeedsTheCloseAlertOnlyWithoutALength) {
    // Without a length only the end of the stream marks the end of the body, so the close alert
    // has to confirm that nothing was cut off. With Content-Length: 3 the response is complete
    // after "abc", and the missing alert no longer matters. The failure table above holds the
    // opposite case, no length and no alert.
    const Reply ok[] = {Reply::answer("HTTP/1.1 200 OK\r\n\r\nto the end", true),
                        Reply::answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false)};
    for (const auto& reply : ok) {
        MgmtServer server(cert_, {reply});
        auto client = client_of({server.endpoint(0, pin_)});
        auto r = run(client.post_json("/x", tavik_base::SecretBytes()));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->status, 200);
    }
}

TEST_F(BackendClientTest, MalformedPinSkipsToTheNextEndpointWithoutConnecting) {
    MgmtServer bad(cert_, {Reply::http(200, "{}")});
    MgmtServer good(cert_, {Reply::http(200, "fine")});
    // One added digit makes the first pin 65 characters long, which parse_hash_hex refuses before
    // any connection is opened.
    auto client = client_of({bad.endpoint(0, pin_ + "0"), good.endpoint(0, pin_)});
    // The order is random, so a single request might never meet the bad endpoint. Over four
    // requests it comes first at least once in 15 of 16 runs, and the counts below must hold for
    // any order.
    for (int i = 0; i < 4; ++i) {
        auto r = run(client.post_json("/x", tavik_base::SecretBytes()));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->status, 200);
    }
    EXPECT_EQ(bad.accepted(), 0u);
    EXPECT_EQ(good.accepted(), 4u);
}

TEST_F(BackendClientTest, EveryEndpointFailedGivesTheLastError) {
    // Two separate refusing ports make the two failures distinguishable: their texts differ in the
    // port number alone.
    testing::RefusingPort a, b;
    const auto ip = tavik_base::IpAddr(tavik_base::Ipv4Addr{{127, 0, 0, 1}});
    auto client = client_of(
        {MgmtEndpoint{ip, a.port(), std::nullopt, pin_}, MgmtEndpoint{ip, b.port(), std::nullopt, pin_}});
    log::CaptureSink sink;
    auto r = run(client.post_json("/x", tavik_base::SecretBytes()));
    ASSERT_FALSE(r);
    // The result is the failure of the endpoint tried last, which the second debug line names.
    const std::string last = r.error().message();
    // Two records mean that each endpoint was tried once and that nothing else was logged.
    const auto all = sink.records();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[1].message.ends_with(":" + last.substr(last.rfind(':') + 1) + " failed: " + last))
        << all[1].message;
    // The first line must name the other port; otherwise the error of the first try would have
    // been returned.
    EXPECT_FALSE(all[0].message.ends_with(" failed: " + last)) << all[0].message;
    // Which port comes first is random, so each is looked up by itself and has to appear exactly
    // once.
    for (auto port : {a.port(), b.port()}) {
        EXPECT_EQ(sink.find(fmt::format(
                                "BackendClient: mgmt endpoint 127.0.0.1:{} failed: TCP connect 127.0.0.1:{}",
                                port, port))
                      .size(),
                  1u);
    }
}

TEST_F(BackendClientTest, NoSecretInAnyLogEventOrErrorText) {
    // Every route fails in its own way, the server's body included; then one succeeds.
    auto other_key = tavik_transport::testing::generate_key(tavik_transport::testing::KeyKind::EcP256);
    // This certificate goes to a server whose endpoint is given pin_, so the handshake there fails
    // on the pin.
    auto other = tavik_transport::testing::make_cert(dir_, "other", other_key.get());
    testing::RefusingPort refusing;
    // The replies are used in order: the issue call gets the 500, the refresh call after it gets
    // the 200 with the new token.
    MgmtServer answers(
        cert_, {Reply::http(500, "denied"),
                Reply::http(200, R"({"token":"NEW-SECRET-7","expires_at":1,"user_id":"u","region":"r"})")});
    MgmtServer mismatched(other, {Reply::http(200, "{}")});
    const auto ip = tavik_base::IpAddr(tavik_base::Ipv4Addr{{127, 0, 0, 1}});
    // Both routes of this client fail before the request is written, one at TCP and one in the
    // handshake, so each call on it runs through two failures and returns the later one.
    auto failing =
        client_of({MgmtEndpoint{ip, refusing.port(), std::nullopt, pin_}, mismatched.endpoint(0, pin_)});
    auto answering = client_of({answers.endpoint(0, pin_)});
    const std::string secrets[] = {"CRED-SECRET-1", "TOKEN-SECRET-2", "TOKEN-SECRET-3", "NEW-SECRET-7"};

    log::CaptureSink sink;
    std::vector<tavik_base::Error> errors;
    // The lambda is generic because the calls return different result types. A call that succeeds
    // by mistake adds nothing, and the count of four below then fails.
    auto keep = [&](const auto& r) {
        if (!r) errors.push_back(r.error());
    };
    // The order matters for the index used below: the three calls on the failing client fill
    // errors[0] to errors[2], and the 500 answer becomes errors[3].
    keep(run(failing.issue_token(SecretString(secrets[0]))));
    keep(run(failing.refresh_token(SecretString(secrets[1]))));
    keep(run(failing.report_relay_burn(SecretString(secrets[2]), "r", "why")));
    keep(run(answering.issue_token(SecretString(secrets[0]))));
    auto issued = run(answering.refresh_token(SecretString(secrets[1])));
    ASSERT_TRUE(issued);
    // The new token did reach the client, so the search for it in the log below tests something
    // that could have leaked.
    EXPECT_EQ(issued->token.expose(), secrets[3]);

    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[3].message(), "issue-token returned 500: denied");
    ASSERT_EQ(sink.records().size(), 6u);  // two failed endpoints for each of the three failing calls
    // Each secret is searched for in every text of every error chain, not just the outer message,
    // and in both the message and the field values of every log record. The field's name alone is
    // printed on failure, so the report does not repeat the value.
    for (const auto& s : secrets) {
        for (const auto& e : errors) {
            for (const auto& m : e.chain()) EXPECT_EQ(m.find(s), std::string::npos) << m;
        }
        for (const auto& rec : sink.records()) {
            EXPECT_EQ(rec.message.find(s), std::string::npos) << rec.message;
            for (const auto& [name, value] : rec.fields) EXPECT_EQ(value.find(s), std::string::npos) << name;
        }
    }
}

}  // namespace
}  // namespace tavik_client::backend_client
