// What waits beneath a path's queue: the budget that follows the link's rate, and a socket whose writes end
// records of their own keeping its unsent bytes within the limit.

#include "transport/send_budget.hpp"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "transport/record_socket.hpp"

namespace tavik_transport {
namespace {

namespace asio = boost::asio;

TEST(BeneathBudget, FollowsTheRateFallingAtOnceAndGrowingAtMostTwofoldPerReading) {
    // Readings one after another (bytes per second, 0: unknown; the progress count, which moves with each
    // reading unless `still`) and the budget after each.
    struct Step {
        std::uint64_t rate;
        std::size_t bytes;
        bool changed;
        bool still = false;
    };
    const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
        {"unknown: the first budget stays", {{0, kFirstBeneath, false}, {0, kFirstBeneath, false}}},
        {"a 256 kbit/s link: the least at once", {{32'000, kMinBeneath, true}, {32'000, kMinBeneath, false}}},
        {"a link of 1 MB/s: 50 ms of it, reached in two steps",
         {{1'000'000, 32 * 1024, true}, {1'000'000, 50'000, true}, {1'000'000, 50'000, false}}},
        {"a fast link: doubling up to the most, then down at once when it slows",
         {{100'000'000, 32 * 1024, true},
          {100'000'000, 64 * 1024, true},
          {100'000'000, 128 * 1024, true},
          {100'000'000, 256 * 1024, true},
          {100'000'000, 512 * 1024, true},
          {100'000'000, kMaxBeneath, true},
          {100'000'000, kMaxBeneath, false},
          {0, kMaxBeneath, false},
          {32'000, kMinBeneath, true}}},
        {"a link that takes nothing: its last rate, however high, counts for nothing",
         {{32'000, kMinBeneath, true},
          {100'000'000, kMinBeneath, false, true},
          {100'000'000, kMinBeneath, false, true},
          {100'000'000, 2 * kMinBeneath, true}}},
    };
    for (const auto& [name, steps] : cases) {
        SCOPED_TRACE(name);
        BeneathBudget budget;
        std::uint64_t count = 0;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(i);
            if (!steps[i].still) ++count;
            EXPECT_EQ(budget.update(steps[i].rate, count), steps[i].changed);
            EXPECT_EQ(budget.bytes(), steps[i].bytes);
        }
    }
}

std::size_t unsent_bytes(int fd) {
    int n = 0;
    EXPECT_EQ(::ioctl(fd, SIOCOUTQNSD, &n), 0);
    return static_cast<std::size_t>(n);
}

TEST(RecordSocket, KeepsWhatWaitsUnsentWithinTheLimitAndOneWrite) {
    // A peer that reads nothing: once its window is full, everything written waits unsent in our socket.
    // Writes of one frame each, until the socket takes no more: it must have stopped at the limit (plus
    // the write that crossed it), not filled a whole segment of the kernel's beyond it.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket plain(io);
    plain.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket peer = acceptor.accept();
    ASSERT_TRUE(set_unsent_limit(plain.native_handle(), kMinBeneath));
    int read_back = 0;
    socklen_t len = sizeof read_back;
    ASSERT_EQ(::getsockopt(plain.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &read_back, &len), 0);
    EXPECT_EQ(read_back, static_cast<int>(kMinBeneath));

    detail::RecordSocket socket(std::move(plain));
    socket.lowest_layer().non_blocking(true);
    const std::vector<std::uint8_t> frame(1400, 0x5a);
    std::size_t max_unsent = 0;
    for (int i = 0; i < 100'000; ++i) {
        boost::system::error_code ec;
        (void)socket.write_some(asio::buffer(frame), ec);
        max_unsent = std::max(max_unsent, unsent_bytes(socket.lowest_layer().native_handle()));
        if (ec == asio::error::would_block) break;
        ASSERT_FALSE(ec) << ec.message();
    }
    EXPECT_GE(max_unsent, kMinBeneath) << "the socket refused a write before the limit was reached";
    EXPECT_LE(max_unsent, kMinBeneath + frame.size());
}

}  // namespace
}  // namespace tavik_transport
