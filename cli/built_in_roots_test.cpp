// The root set of the shipped program: exactly Debian's bundle as it was when the program was built. A server
// whose certificate the test root signed is refused, even when OpenSSL's own variables point at that root.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "base/runtime.hpp"
#include "cli/backend_bootstrap.hpp"
#include "cli/testing/api_server.hpp"

namespace tavik_cli {
namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(BuiltInRoots, AreDebiansBundleAndNothingElse) {
    const std::string bundle = slurp("/etc/ssl/certs/ca-certificates.crt");
    ASSERT_FALSE(bundle.empty());
    EXPECT_EQ(direct_http::built_in_roots(), bundle + "\n");
    EXPECT_EQ(direct_http::built_in_roots().find(slurp(std::string(TAVIK_CLI_TESTDATA) + "/test-root.pem")),
              std::string_view::npos);
}

TEST(BuiltInRoots, TheSystemsTrustSettingsDoNotCount) {
    const std::string root = std::string(TAVIK_CLI_TESTDATA) + "/test-root.pem";
    testing::ScopedEnv file("SSL_CERT_FILE", root);
    testing::ScopedEnv dir("SSL_CERT_DIR", TAVIK_CLI_TESTDATA);
    testing::ScopedEnv curl_bundle("CURL_CA_BUNDLE", root);
    testing::ApiServer api({{"/v2/session/init", {{200, R"({"target_server":{"public_key":""},"relays":[]})"}}}},
                           testing::ApiServer::Tls::On);
    auto rt = std::move(tavik_base::Runtime::create(1)).value();
    auto reply = rt->block_on(fetch_backend(api.url(), "eu", {}));
    ASSERT_FALSE(reply);
    auto chain = reply.error().chain();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], fmt::format("POST {}/v2/session/init", api.url()));
    EXPECT_NE(chain[1].find("certificate"), std::string::npos) << chain[1];
    EXPECT_TRUE(api.requests().empty());
}

}  // namespace
}  // namespace tavik_cli
