// The far end's management endpoints against the client's own management client (BackendClient): what a
// well-behaved far end answers reads, and each management fault fails the way the client is written to
// fail, so the faults are what tests of the client expect them to be.

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "client/backend_client.hpp"
#include "testbed/farend/farend.hpp"
#include "testbed/farend/testing/relays.hpp"

namespace tavik_testbed {
namespace {

using tavik_base::SecretString;
using tavik_client::backend_client::BackendClient;
using namespace std::chrono_literals;

class FarEndWithBackendClient : public ::testing::Test {
protected:
    void SetUp() override {
        FarEndOptions o;
        o.relays = 2;
        o.accounts = {{"license-1", "token-1"}};
        auto started = FarEnd::start(std::move(o));
        ASSERT_TRUE(started) << started.error().message();
        fe_ = std::move(started).value();
    }
    template <typename T>
    T run(boost::asio::awaitable<T> call) {
        return runtime_->block_on(std::move(call));
    }
    // The outcome of an issue-token call through every management endpoint, as one line.
    std::string issue(const std::string& license) {
        auto client = BackendClient::create(testing::relay_infos(*fe_)).value();
        auto r = run(client.issue_token(SecretString(license)));
        if (!r) return "error: " + r.error().message();
        return r->token.expose() + " " + r->user_id;
    }

    std::unique_ptr<tavik_base::Runtime> runtime_ = std::move(tavik_base::Runtime::create(2)).value();
    std::unique_ptr<FarEnd> fe_;
};

TEST_F(FarEndWithBackendClient, TokensAndBurnReportsRead) {
    EXPECT_EQ(issue("license-1"), "token-1 user-1");
    EXPECT_EQ(issue("license-9").rfind("error: issue-token returned 401", 0), 0u);
    auto client = BackendClient::create(testing::relay_infos(*fe_)).value();
    auto refreshed = run(client.refresh_token(SecretString("token-1")));
    ASSERT_TRUE(refreshed) << refreshed.error().message();
    EXPECT_EQ(refreshed->token.expose(), "token-1");
    auto burn = run(client.report_relay_burn(SecretString("token-1"), "relay-1", "all endpoints failed"));
    ASSERT_TRUE(burn) << burn.error().message();
    EXPECT_TRUE(burn->counted);
    EXPECT_EQ(burn->burn_count, 1u);
    EXPECT_EQ(fe_->burn_reports().at("relay-1"), 1u);
    const auto requests = fe_->requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3].body, R"({"token":"token-1","relay_id":"relay-1","reason":"all endpoints failed"})");
}

TEST_F(FarEndWithBackendClient, EachFaultFailsTheWayTheClientExpects) {
    struct Case {
        const char* what;
        MgmtFault fault;
        std::string expect;  // the start of the outcome
    };
    const std::vector<Case> cases = {
        {"status", {.status = 503, .body = "busy"}, "error: issue-token returned 503"},
        {"LF LF head", {.lf_only_head = true}, "error: connection closed before response headers complete"},
        {"length larger than the body", {.length_excess = 3}, "error: EOF mid-body"},
        {"chunked", {.chunked = true}, "error: issue-token response parse: "},
        {"no length, close alert", {.no_content_length = true}, "token-1 user-1"},
        {"no length, no close alert", {.no_content_length = true, .no_close_alert = true}, "error: "},
        {"slow but in time", {.delay = 300ms}, "token-1 user-1"},
    };
    for (const auto& c : cases) {
        fe_->set_mgmt_fault(c.fault);
        const std::string got = issue("license-1");
        EXPECT_EQ(got.rfind(c.expect, 0), 0u) << c.what << ": " << got;
        EXPECT_EQ(got.find("license-1"), std::string::npos) << c.what;
    }
    fe_->clear_mgmt_fault();
    EXPECT_EQ(issue("license-1"), "token-1 user-1");
    // The first endpoint tried answers 503: no other endpoint is asked.
    fe_->set_mgmt_fault({.status = 503, .times = 1});
    const std::size_t before = fe_->requests().size();
    EXPECT_EQ(issue("license-1").rfind("error: issue-token returned 503", 0), 0u);
    EXPECT_EQ(fe_->requests().size(), before + 1);
}

}  // namespace
}  // namespace tavik_testbed
