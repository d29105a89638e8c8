// The DNS forwarder's reply wait runs its full 5 seconds against an upstream that never answers.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cli/dns_proxy.hpp"
#include "cli/testing/udp_peers.hpp"

namespace tavik_cli {
namespace {

using namespace std::chrono_literals;

TEST(DnsProxySlow, SilentUpstreamTimesOutAfterFiveSecondsAndTheClientGetsNothing) {
    testing::UdpPeer upstream;  // records, never answers
    testing::RunningForwarder fwd(upstream.address());
    testing::UdpPeer client;
    client.send_to(fwd.listen(), testing::bytes_of("anyone?"));
    ASSERT_TRUE(upstream.wait_count(1));
    // Taken once the upstream has the query, so it can lie slightly after the start of the
    // forwarder's own wait.
    const auto sent = std::chrono::steady_clock::now();
    const auto line = fmt::format("DNS forward {} → {}: upstream timeout", client.address(), upstream.address());
    // The limit of 15 seconds leaves ample room beyond the 5-second wait on a busy machine.
    ASSERT_TRUE(fwd.wait_for_log(line, 1, 15s));
    // The 500 ms of slack covers that late start: 4.5 seconds measured here is enough.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, dns_proxy::kReplyWait - 500ms);
    EXPECT_EQ(dns_proxy::kReplyWait, 5s);
    auto lines = fwd.log().find(line, "tavik_cli::dns_proxy");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, tavik_base::log::Level::Debug);
    // The time-out shows only in the log.
    EXPECT_EQ(client.count(), 0u);
}

}  // namespace
}  // namespace tavik_cli
