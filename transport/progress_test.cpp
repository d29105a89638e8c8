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
    // Each step: a reading taken `at` after t0 (with a new wait starting first when `wait` is set), and
    // whether that reading finds a stall. Limit 10 s.
    struct Step {
        Clock::duration at;
        std::uint64_t reading;
        bool wait;
        bool stalled;
    };
    const Clock::time_point t0{std::chrono::hours(1)};
    const std::vector<std::vector<Step>> cases = {
        // A count that never moves: the limit counts from the start of the wait.
        {{0s, 0, true, false}, {9999ms, 0, false, false}, {10s, 0, false, true}},
        // Movement keeps it alive however long the wait; the limit counts from the reading that saw the
        // last movement.
        {{0s, 5, true, false}, {8s, 6, false, false}, {16s, 7, false, false}, {25999ms, 7, false, false},
         {26s, 7, false, true}},
        // A new wait long after the last movement is not stalled at once: it gets the whole limit.
        {{0s, 5, true, false}, {1s, 6, false, false}, {3600s, 6, true, false}, {3609s, 6, false, false},
         {3610s, 6, false, true}},
        // The first reading of a wait that differs from the last one seen counts as movement then.
        {{0s, 5, true, false}, {1s, 5, false, false}, {3600s, 9, true, false}, {3609s, 9, false, false},
         {3610s, 9, false, true}},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(c);
        ProgressWatch watch(10s);
        for (const Step& s : cases[c]) {
            if (s.wait) watch.waiting_from(t0 + s.at);
            EXPECT_EQ(watch.stalled(t0 + s.at, s.reading), s.stalled)
                << std::chrono::duration<double>(s.at).count() << " s";
        }
    }
}

TEST(ProgressWatch, ReadsEightTimesPerLimit) {
    EXPECT_EQ(ProgressWatch(10s).tick(), 1250ms);
    EXPECT_EQ(ProgressWatch(4ms).tick(), 1ms);
}

TEST(TcpProgress, GrowsByAtLeastWhatThePeerReadAndIsZeroWithoutASocket) {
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

    const std::uint64_t before = tcp_progress(client);
    const std::vector<char> data(100'000, 'x');
    std::size_t sent = 0, read = 0;
    std::vector<char> sink(65536);
    while (read < data.size()) {
        if (sent < data.size()) {
            const auto n = ::send(client, data.data() + sent, data.size() - sent, MSG_DONTWAIT);
            if (n > 0) sent += static_cast<std::size_t>(n);
        }
        const auto n = ::recv(server, sink.data(), sink.size(), MSG_DONTWAIT);
        if (n > 0) read += static_cast<std::size_t>(n);
    }
    // The reader has everything, so the kernel has acknowledged it (loopback acknowledges at once, but give
    // the acknowledgement a moment to be processed).
    std::uint64_t after = tcp_progress(client);
    for (int i = 0; i < 100 && after < before + read; ++i) {
        ::usleep(10'000);
        after = tcp_progress(client);
    }
    EXPECT_GE(after, before + read);
    // A descriptor that is no TCP socket, and none at all.
    EXPECT_EQ(tcp_progress(-1), 0u);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    EXPECT_EQ(tcp_progress(pipe_fds[0]), 0u);
    for (int fd : {pipe_fds[0], pipe_fds[1], server, client, listener}) ::close(fd);
}

}  // namespace
}  // namespace tavik_transport
