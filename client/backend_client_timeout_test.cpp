// The endpoint loop's time-out: a stalled endpoint costs its 8 s, is logged once, and its connection is
// closed by the client; the next endpoint's answer is used.

#include <gtest/gtest.h>

#include <chrono>

#include "base/log.hpp"
#include "client/backend_client.hpp"
#include "client/testing/backend_fixture.hpp"

namespace tavik_client::backend_client {
namespace {

using namespace std::chrono_literals;
using testing::MgmtServer;
using testing::Reply;
namespace log = tavik_base::log;

class BackendTimeoutTest : public testing::BackendFixture {};

TEST_F(BackendTimeoutTest, StalledEndpointTimesOutAndTheNextAnswers) {
    // Two endpoints on one server: whichever is tried first stalls after reading the request, the other
    // answers.
    MgmtServer server(cert_, {Reply::stall(), Reply::http(200, "second")}, {.listeners = 2});
    auto client =
        BackendClient::create(relays_of({server.endpoint(0, pin_), server.endpoint(1, pin_)})).value();
    log::CaptureSink sink;
    const auto start = std::chrono::steady_clock::now();
    auto r = run(client.post_json("/x", tavik_base::SecretBytes()));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(std::string(r->body.span().begin(), r->body.span().end()), "second");
    EXPECT_GE(elapsed, kEndpointTimeout);

    auto conns = server.connections();
    ASSERT_EQ(conns.size(), 2u);
    const auto stalled = server.address(conns[0].listener);
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Debug);
    EXPECT_EQ(records[0].target, "tavik_client::backend_client");
    EXPECT_EQ(records[0].message,
              fmt::format("BackendClient: mgmt endpoint {}:{} timed out", stalled.ip, stalled.port));

    // The abandoned exchange closed its connection soon after its time ran out, not when the process ends.
    ASSERT_TRUE(server.wait_until([](const auto& cs) { return cs[0].client_closed; }, 5s));
    EXPECT_LT(server.connections()[0].closed_at - start, kEndpointTimeout + 2s);
}

TEST_F(BackendTimeoutTest, EveryEndpointTimingOutGivesTimeout) {
    MgmtServer server(cert_, {Reply::stall()});
    auto client = BackendClient::create(relays_of({server.endpoint(0, pin_)})).value();
    auto r = run(client.refresh_token(tavik_base::SecretString("tok")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{"timeout"});
    EXPECT_TRUE(server.wait_until([](const auto& cs) { return cs[0].client_closed; }, 5s));
}

}  // namespace
}  // namespace tavik_client::backend_client
