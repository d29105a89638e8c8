// The far end on a slow link: everything (the far end and a client made of the project's pieces) in a
// network namespace of the test's own whose loopback carries 128 kbit/s. Needs root.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "testbed/farend/farend.hpp"
#include "testbed/farend/testing/client.hpp"
#include "tun/testing/netns.hpp"

namespace tavik_testbed {
namespace {

using testing::Client;
using tavik_tun::testing::NetNs;
using tavik_tun::testing::sh;
using namespace std::chrono_literals;

// A client that takes everything, at the pace of a 128 kbit/s link (tbf with half a second of queue, an
// Ethernet-sized MTU), under a downlink burst of 16 KB packets that would fill it for minutes. The far
// end's writes of 256 KiB need 16 s each on this link, so a rule that counted from the start of a write
// would drop the path within the first one, although the client acknowledges data all along; the path
// must stay up for three stall limits.
TEST(FarEndSlowLink, APathThatTakesDataSlowlyStaysUpWhileItsWritesTakeLong) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (a network namespace and tc)";
    NetNs ns("tvfesl");
    ASSERT_TRUE(ns.ok()) << "ip netns add failed";
    ASSERT_EQ(ns.ip("link set lo mtu 1500 up").status, 0);
    auto tc = sh("tc -n " + ns.name() + " qdisc add dev lo root tbf rate 128kbit burst 16kb latency 500ms");
    ASSERT_EQ(tc.status, 0) << tc.out;
    constexpr std::uint64_t kRateBytes = 128'000 / 8;
    constexpr auto kWatched = 3 * kPathStallLimit;

    ns.run([&] {
        auto fe = FarEnd::start({.relays = 1, .echo_stream0 = true});
        ASSERT_TRUE(fe) << fe.error().message();
        Client client(**fe);
        ASSERT_TRUE(client.open_path(0, 0));
        ASSERT_TRUE((*fe)->wait_until([&] { return (*fe)->sessions().size() == 1; }, 10s));
        ASSERT_EQ((*fe)->burst_downlink(1000, 16000), 1u);
        const auto path = [&] { return (*fe)->sessions()[0].paths.at(0); };
        const auto started = std::chrono::steady_clock::now();
        std::uint64_t received[3] = {};  // packets the client took in each stall limit
        bool live = true;
        for (;;) {
            const auto at = std::chrono::steady_clock::now() - started;
            if (!live || at >= kWatched) break;
            client.poll(100ms);
            received[at / kPathStallLimit] += client.discard(0);
            live = path().live;
        }
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const auto total = received[0] + received[1] + received[2];
        ASSERT_TRUE(live) << "the far end dropped the path after " << took << " s; the client had taken " << total
                          << " packets";
        EXPECT_FALSE(client.path_ended(0, 0ms));
        // The far end's writes got through all along, at a good part of the link's pace: slow, not stuck.
        for (std::uint64_t n : received) EXPECT_GT(n, 0u) << "a stall limit went by without a packet";
        EXPECT_GE(total * 16000, kRateBytes * std::chrono::seconds(kWatched).count() / 4);
        EXPECT_GT(path().injecting, 0u) << "the burst ended: the link was not kept full";
        std::printf("slow link: the client took %llu, %llu and %llu packets of 16 KB in three stall limits\n",
                    static_cast<unsigned long long>(received[0]), static_cast<unsigned long long>(received[1]),
                    static_cast<unsigned long long>(received[2]));
        fe->reset();
    });
}

}  // namespace
}  // namespace tavik_testbed
