// Liveness by progress: the stall rule on a fake clock, and the kernel's progress count of a real socket.

#include "transport/progress.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace tavik_transport {
namespace {

using namespace std::chrono_literals;
using Clock = ProgressWatch::Clock;

TEST(ProgressWatch, StallsOnlyOnceNothingHasMovedForTheLimitWhileDataWaits) {
    // Each step, `at` after t0: a write starts first (`write`), then a reading of `count` with data still
    // waiting or not (`waiting`), which finds a stall or not (`stalled`). Limit 10 s.
    struct Step {
        Clock::duration at;
        bool write;
        std::uint64_t count;
        bool waiting;
        bool stalled;
    };
    const Clock::time_point t0{std::chrono::hours(1)};
    const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
        {"a count that never moves: the limit runs from the start of the wait",
         {{0s, true, 0, true, false}, {9999ms, false, 0, true, false}, {10s, false, 0, true, true}}},
        {"movement keeps it alive however long the wait; the limit runs from the reading that saw the last",
         {{0s, true, 5, true, false},
          {8s, false, 6, true, false},
          {16s, false, 7, true, false},
          {25999ms, false, 7, true, false},
          {26s, false, 7, true, true}}},
        {"writes that go nowhere do not restart the limit (a black hole under a trickle of pings)",
         {{0s, true, 5, true, false},
          {4s, true, 5, true, false},
          {8s, true, 5, true, false},
          {10s, true, 5, true, true}}},
        {"a reading with nothing waiting ends the wait; a new one long after gets the whole limit",
         {{0s, true, 5, true, false},
          {1s, false, 5, false, false},
          {3600s, true, 5, true, false},
          {3609s, false, 5, true, false},
          {3610s, false, 5, true, true}}},
        {"the first reading of a wait that differs from the last one seen counts as movement then",
         {{0s, true, 5, true, false},
          {1s, false, 5, false, false},
          {3600s, true, 9, true, false},
          {3609s, false, 9, true, false},
          {3610s, false, 9, true, true}}},
    };
    for (const auto& [name, steps] : cases) {
        SCOPED_TRACE(name);
        ProgressWatch watch(10s);
        EXPECT_FALSE(watch.waiting());
        for (const Step& s : steps) {
            if (s.write) watch.waiting_from(t0 + s.at);
            EXPECT_TRUE(watch.waiting());
            EXPECT_EQ(watch.stalled(t0 + s.at, s.count, s.waiting), s.stalled)
                << std::chrono::duration<double>(s.at).count() << " s";
            EXPECT_EQ(watch.waiting(), s.waiting);
        }
    }
}

TEST(ProgressWatch, ReadsTwentyTimesPerLimit) {
    EXPECT_EQ(ProgressWatch(10s).tick(), 500ms);
    EXPECT_EQ(ProgressWatch(4ms).tick(), 1ms);
}

// A loopback pair whose reader first reads nothing, then everything.
TEST(TcpProgress, SaysWhetherDataWaitsAndGrowsByAtLeastWhatThePeerRead) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), len), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), len), 0);
    const int server = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);

    const auto before = tcp_progress(client);
    ASSERT_TRUE(before);
    EXPECT_FALSE(before->waiting);
    // Until the socket takes no more: the reader's window closes and data waits unsent.
    const std::vector<char> data(64 * 1024, 'x');
    std::size_t sent = 0;
    for (;;) {
        const auto n = ::send(client, data.data(), data.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    EXPECT_TRUE(tcp_progress(client).value().waiting);
    std::size_t read = 0;
    std::vector<char> sink(65536);
    while (read < sent) {
        const auto n = ::recv(server, sink.data(), sink.size(), 0);
        ASSERT_GT(n, 0);
        read += static_cast<std::size_t>(n);
    }
    // The reader has everything, so the kernel has acknowledged it (give the acknowledgement a moment).
    Progress after = tcp_progress(client).value();
    for (int i = 0; i < 200 && (after.waiting || after.count < before->count + read); ++i) {
        ::usleep(10'000);
        after = tcp_progress(client).value();
    }
    EXPECT_GE(after.count, before->count + read);
    EXPECT_FALSE(after.waiting);
    // A descriptor that is no TCP socket, and none at all.
    EXPECT_FALSE(tcp_progress(-1));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    EXPECT_FALSE(tcp_progress(pipe_fds[0]));
    for (int fd : {pipe_fds[0], pipe_fds[1], server, client, listener}) ::close(fd);
}

}  // namespace
}  // namespace tavik_transport
