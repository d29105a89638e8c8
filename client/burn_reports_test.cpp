// Burn reports: nothing at all without a token or failures, one report per failure otherwise, running
// side by side on the pool and sharing one client, each logging its outcome.

#include "client/burn_reports.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <set>
#include <thread>

#include "base/log.hpp"
#include "client/testing/backend_fixture.hpp"

namespace tavik_client::connection {
namespace {

using namespace std::chrono_literals;
using relay_discovery::MgmtEndpoint;
using relay_discovery::RelayInfo;
using tavik_base::SecretString;
using testing::MgmtServer;
using testing::Reply;
namespace log = tavik_base::log;

class BurnReportsTest : public testing::BackendFixture {
  protected:
    // Builds one failure per relay in the same order. The quotes inside the reason make the
    // report's JSON escaping matter: relay-0 yields the text dial of relay-0 failed: "refused",
    // which must arrive with both quotes escaped.
    static std::vector<RelayFailure> failures_of(const std::vector<RelayInfo>& relays) {
        std::vector<RelayFailure> out;
        for (const auto& r : relays) out.push_back({r, "dial of " + r.id + " failed: \"refused\""});
        return out;
    }

    // Waits until the sink holds `n` events of the connection target.
    static bool wait_for_events(const log::CaptureSink& sink, std::size_t n) {
        // Polls every 10 ms and gives up after 20 s with false, so a lost report fails the
        // caller's assertion instead of hanging the run.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::size_t found = 0;
            // The comparison adds 1 for a matching target and 0 otherwise, so events of other
            // targets don't count.
            for (const auto& r : sink.records()) found += r.target == "tavik_client::connection";
            if (found >= n) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST_F(BurnReportsTest, NothingAtAllWithoutTokenOrFailures) {
    // The server is up and would answer with a success, so zero accepted connections can only come
    // from the early return.
    MgmtServer server(cert_, {Reply::http(200, R"({"counted":true,"burn_count":1,"retired":false})")});
    const auto relays = relays_of({server.endpoint(0, pin_)});
    // Neither a task nor an event: an executor that nobody runs must have nothing queued afterwards.
    boost::asio::io_context io;
    log::CaptureSink sink;
    spawn_burn_reports(io.get_executor(), SecretString(""), relays, failures_of(relays));
    spawn_burn_reports(io.get_executor(), SecretString("tok"), relays, {});
    // poll runs whatever is ready without blocking and returns how many handlers ran, so 0 shows
    // that neither call queued a task.
    EXPECT_EQ(io.poll(), 0u);
    EXPECT_TRUE(sink.records().empty());
    EXPECT_EQ(server.accepted(), 0u);
}

TEST_F(BurnReportsTest, NoManagementEndpointSkipsWithOneDebugEvent) {
    // The endpoint only serves to get a relay out of the fixture; it is cleared on the next line,
    // so its port is never dialled.
    auto relays = relays_of({MgmtEndpoint{tavik_base::Ipv4Addr{{127, 0, 0, 1}}, 1, std::nullopt, pin_}});
    relays[0].mgmt_endpoints.clear();
    boost::asio::io_context io;
    log::CaptureSink sink;
    spawn_burn_reports(io.get_executor(), SecretString("tok"), relays, failures_of(relays));
    EXPECT_EQ(io.poll(), 0u);
    const auto records = sink.records();
    // The event is logged by the call itself before it returns, so no wait is needed here.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Debug);
    EXPECT_EQ(records[0].target, "tavik_client::connection");
    EXPECT_EQ(records[0].message,
              "burn-report skipped: BackendClient init failed: BackendClient: no relay in the supplied list "
              "has any "
              "mgmt endpoint");
}

TEST_F(BurnReportsTest, OneReportPerFailure) {
    MgmtServer server(cert_, {Reply::http(200, R"({"counted":true,"burn_count":4,"retired":false})")},
                      {.listeners = 3});
    const auto relays =
        relays_of({server.endpoint(0, pin_), server.endpoint(1, pin_), server.endpoint(2, pin_)});
    log::CaptureSink sink;
    spawn_burn_reports(runtime_->executor(), SecretString("tok-B"), relays, failures_of(relays));
    // A success event is logged only after the response has been received, so once three events
    // are in, the server has all three requests and its connections can be read.
    ASSERT_TRUE(wait_for_events(sink, 3));

    // The tasks run concurrently and finish in no fixed order, so bodies are compared as a set.
    std::set<std::string> bodies;
    for (const auto& c : server.connections())
        bodies.insert(c.request.substr(c.request.find("\r\n\r\n") + 4));
    EXPECT_EQ(bodies,
              (std::set<std::string>{
                  R"({"token":"tok-B","relay_id":"relay-0","reason":"dial of relay-0 failed: \"refused\""})",
                  R"({"token":"tok-B","relay_id":"relay-1","reason":"dial of relay-1 failed: \"refused\""})",
                  R"({"token":"tok-B","relay_id":"relay-2","reason":"dial of relay-2 failed: \"refused\""})",
              }));

    std::set<std::string> reported;
    for (const auto& r : sink.find("burn-report sent", "tavik_client::connection")) {
        EXPECT_EQ(r.level, log::Level::Info);
        // Fields keep the order of the log call, which the index checks below rely on.
        ASSERT_EQ(r.fields.size(), 4u);
        EXPECT_EQ(r.fields[0].first, "relay_id");
        EXPECT_EQ(r.fields[1], (std::pair<std::string, std::string>{"counted", "true"}));
        EXPECT_EQ(r.fields[2], (std::pair<std::string, std::string>{"burn_count", "4"}));
        EXPECT_EQ(r.fields[3], (std::pair<std::string, std::string>{"retired", "false"}));
        reported.insert(r.fields[0].second);
    }
    EXPECT_EQ(reported, (std::set<std::string>{"relay-0", "relay-1", "relay-2"}));
}

TEST_F(BurnReportsTest, AFailedReportIsLoggedWithItsRelay) {
    // Two ways to fail: an error status, and a success status whose body does not parse.
    MgmtServer server(cert_, {Reply::http(500, "no"), Reply::http(200, "not json")});
    const auto relays = relays_of({server.endpoint(0, pin_)});
    auto failures = failures_of(relays);
    // A second failure of the same relay is not merged with the first, so two reports go out and
    // use both replies.
    failures.push_back({relays[0], "again"});
    log::CaptureSink sink;
    spawn_burn_reports(runtime_->executor(), SecretString("SECRET-TOKEN"), relays, failures);
    ASSERT_TRUE(wait_for_events(sink, 2));
    // Either task may get either reply, so order is ignored, but a multiset still keeps
    // duplicates: the same message twice would not pass.
    std::multiset<std::string> messages;
    for (const auto& r : sink.records()) {
        EXPECT_EQ(r.level, log::Level::Debug);
        EXPECT_EQ(r.field("relay_id"), "relay-0");
        // An error text must not carry the token into the log.
        EXPECT_EQ(r.message.find("SECRET-TOKEN"), std::string::npos);
        messages.insert(r.message);
    }
    // The first text holds the status and body of the reply. In the second, the n of "not json"
    // can only start null, so parsing stops at the o in column 2.
    EXPECT_EQ(messages,
              (std::multiset<std::string>{
                  "burn-report failed: burn-report returned 500: no",
                  "burn-report failed: burn-report response parse: expected ident at line 1 column 2"}));
}

}  // namespace
}  // namespace tavik_client::connection
