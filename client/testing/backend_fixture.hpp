#pragma once
// What the management-client tests share: a certificate and its pin, a runtime to run the calls on, and
// relay lists around the test server's endpoints.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/runtime.hpp"
#include "client/relay_discovery.hpp"
#include "client/testing/mgmt_server.hpp"
#include "transport/testing/test_peers.hpp"

namespace tavik_client::testing {

class BackendFixture : public ::testing::Test {
  protected:
    template <typename T>
    T run(boost::asio::awaitable<T> call) {
        return runtime_->block_on(std::move(call));
    }

    // One relay per endpoint, each relay also holding a data endpoint that the management client ignores.
    static std::vector<relay_discovery::RelayInfo> relays_of(
        const std::vector<relay_discovery::MgmtEndpoint>& eps) {
        std::vector<relay_discovery::RelayInfo> relays;
        for (std::size_t i = 0; i < eps.size(); ++i) {
            relay_discovery::RelayInfo relay{"relay-" + std::to_string(i), "eu", {}, {eps[i]}, std::nullopt};
            relay.endpoints.push_back({eps[i].ip, 1, relay_discovery::EndpointTransport::Wss, std::nullopt,
                                       std::nullopt, eps[i].cert_hash});
            relays.push_back(std::move(relay));
        }
        return relays;
    }

    tavik_transport::testing::TempDir dir_;
    tavik_transport::testing::KeyPtr key_ =
        tavik_transport::testing::generate_key(tavik_transport::testing::KeyKind::EcP256);
    tavik_transport::testing::TestCert cert_ = tavik_transport::testing::make_cert(dir_, "mgmt", key_.get());
    std::string pin_ = tavik_base::hex_encode(cert_.pin);
    std::unique_ptr<tavik_base::Runtime> runtime_ = std::move(tavik_base::Runtime::create(2)).value();
};

}  // namespace tavik_client::testing
