// The direct route's 15-second limit covers the whole request: a server that never answers fails the call
// under its POST context, one whose body stops arriving fails it under the decode context.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "cli/backend_bootstrap.hpp"
#include "cli/testing/api_server.hpp"

namespace tavik_cli {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::ApiServer;

class DirectHttpStall : public ::testing::Test {
protected:
    std::unique_ptr<tavik_base::Runtime> rt = std::move(tavik_base::Runtime::create(2)).value();

    // Runs `op`, checks it took the whole limit, and returns its error chain.
    template <typename T>
    std::vector<std::string> failure_after_the_limit(boost::asio::awaitable<tavik_base::Result<T>> op) {
        const auto start = std::chrono::steady_clock::now();
        auto r = rt->block_on(std::move(op));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, direct_http::kTotalTimeout - 100ms);
        EXPECT_FALSE(r);
        return r ? std::vector<std::string>{} : r.error().chain();
    }
};

const std::string kReply = R"({"target_server":{"public_key":"k"},"relays":[]})";

TEST_F(DirectHttpStall, NoAnswerFailsTheSessionInitUnderItsPostContext) {
    ApiServer api({{"/v2/session/init", {Answer{200, kReply, /*head_delay=*/20}}}});
    auto chain = failure_after_the_limit(fetch_backend(api.url(), "eu", {}));
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], fmt::format("POST {}/v2/session/init", api.url()));
    EXPECT_NE(chain[1].find("timed out"), std::string::npos) << chain[1];
    EXPECT_EQ(direct_http::kTotalTimeout, 15s);
}

TEST_F(DirectHttpStall, ABodyStillArrivingFailsUnderTheDecodeContext) {
    ApiServer api({{"/v2/session/init", {Answer{200, kReply, 0, /*stall_after=*/5, /*stall_seconds=*/20}}}});
    auto chain = failure_after_the_limit(fetch_backend(api.url(), "eu", {}));
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "decode /v2/session/init JSON");
    EXPECT_NE(chain[1].find("timed out"), std::string::npos) << chain[1];
}

TEST_F(DirectHttpStall, NoAnswerFailsATokenCallUnderItsPostContext) {
    ApiServer api({{"/v2/auth/issue-token", {Answer{200, "{}", 20}}}});
    auto chain = failure_after_the_limit(issue_token_direct(api.url(), tavik_base::SecretString("L"), {}));
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], fmt::format("POST {}/v2/auth/issue-token", api.url()));
}

}  // namespace
}  // namespace tavik_cli
