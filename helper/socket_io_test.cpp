#include "helper/socket_io.hpp"
#include "helper/test_support.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace tavik_helper {
namespace {

using testing_support::readToEnd;

using namespace std::chrono_literals;

// A connected pair: the helper's end and the client's end.
struct Pair {
    int helper = -1, client = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        helper = fds[0];
        client = fds[1];
    }
    ~Pair() {
        if (helper >= 0) ::close(helper);
        if (client >= 0) ::close(client);
    }
    void send(const std::string& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(client, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
};

TEST(ReadFullRequest, ReadsUntilTheClientHalfCloses) {
    struct Case {
        std::string sent;
        std::optional<std::string> request;
    };
    const Case cases[] = {
        {"", std::string()},
        {R"({"action":"ping"})", R"({"action":"ping"})"},
        {"h\xC3\xA9", "h\xC3\xA9"},
        {"bad \xFF utf8", std::string()},
        {std::string(1'000'000, 'a'), std::string(1'000'000, 'a')},
        {std::string(4096 * 3, 'b'), std::string(4096 * 3, 'b')},
    };
    for (const auto& c : cases) {
        Pair pair;
        std::thread client([&] {
            pair.send(c.sent);  // one write, however large
            ::shutdown(pair.client, SHUT_WR);
        });
        const auto request = readFullRequest(pair.helper);
        client.join();
        EXPECT_EQ(request, c.request) << c.sent.size() << " bytes";
    }
}

TEST(ReadFullRequest, AbandonsARequestOverTheLimit) {
    for (const std::size_t size : {1000u, 1001u}) {
        Pair pair;
        std::thread client([&] {
            pair.send(std::string(size, 'x'));
            ::shutdown(pair.client, SHUT_WR);
        });
        const auto request = readFullRequest(pair.helper, 5s, 1000);
        client.join();
        EXPECT_EQ(request.has_value(), size == 1000) << size;
    }
}

TEST(ReadFullRequest, AbandonsAClientThatNeverHalfCloses) {
    Pair pair;
    pair.send(R"({"action":"ping"})");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(readFullRequest(pair.helper, 200ms), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
}

TEST(ReadFullRequest, AClosedConnectionEndsTheRequest) {
    Pair pair;
    pair.send("partial");
    ::close(pair.client);
    pair.client = -1;
    EXPECT_EQ(readFullRequest(pair.helper, 5s), "partial");
}

// Nothing waits on the peer: whatever it does, the call returns once the queue is read, and the peer can
// queue nothing more. What it had queued is dropped, so that closing gives it a plain end of stream.
TEST(DropQueuedRequest, DropsWhatIsQueuedWithoutWaitingForMore) {
    struct Case {
        const char* what;
        std::size_t queued;
        bool halfCloses;
        std::size_t limit;
        bool emptied;
    };
    const Case cases[] = {
        {"nothing, never half-closes", 0, false, 4096, true},
        {"a request, never half-closes", 3000, false, 4096, true},
        {"a request, half-closed", 3000, true, 4096, true},
        {"more than the limit", 20000, false, 1000, false},
    };
    for (const auto& c : cases) {
        Pair pair;
        pair.send(std::string(c.queued, 'x'));
        if (c.halfCloses) ::shutdown(pair.client, SHUT_WR);
        EXPECT_EQ(dropQueuedRequest(pair.helper, c.limit), c.emptied) << c.what;
        // The peer can send no more: its sends fail at once instead of waiting to be read.
        EXPECT_EQ(::send(pair.client, "y", 1, MSG_NOSIGNAL | MSG_DONTWAIT), -1) << c.what;
        EXPECT_EQ(errno, EPIPE) << c.what;
        ::close(pair.helper);
        pair.helper = -1;
        int error = 0;
        EXPECT_EQ(readToEnd(pair.client, error), "") << c.what;
        EXPECT_EQ(error, c.emptied ? 0 : ECONNRESET) << c.what;
    }
}

// A client still writing a request larger than the socket buffer is not waited for: its write fails, and
// it reads a plain end of stream.
TEST(DropQueuedRequest, AClientStillWritingIsStopped) {
    Pair pair;
    std::atomic<bool> sendFailed{false};
    std::thread client([&] {
        const std::string request(4 * 1024 * 1024, 'x');
        for (std::size_t done = 0; done < request.size();) {
            const ssize_t n = ::send(pair.client, request.data() + done, request.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                sendFailed = errno == EPIPE;
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    });
    // Once the buffer holds something, the client is blocked or about to be: that is the case to test.
    pollfd p{.fd = pair.helper, .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);
    EXPECT_TRUE(dropQueuedRequest(pair.helper, 8 * 1024 * 1024));
    client.join();
    EXPECT_TRUE(sendFailed);
    ::close(pair.helper);
    pair.helper = -1;
    int error = 0;
    EXPECT_EQ(readToEnd(pair.client, error), "");
    EXPECT_EQ(error, 0);
}

TEST(WriteFullResponse, WritesEverythingTheClientReads) {
    Pair pair;
    const std::string reply(3 * 1024 * 1024 + 7, 'r');
    std::string got;
    std::thread client([&] {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(pair.client, buffer, sizeof buffer)) > 0)
            got.append(buffer, static_cast<std::size_t>(n));
    });
    EXPECT_EQ(writeFullResponse(pair.helper, reply), WriteOutcome::written);
    ::shutdown(pair.helper, SHUT_WR);
    client.join();
    EXPECT_EQ(got, reply);
}

// The deadline runs from the first byte: a client that takes a little now and then cannot stretch it.
TEST(WriteFullResponse, GivesUpOnAClientThatDoesNotReadItAll) {
    for (const bool trickles : {false, true}) {
        Pair pair;
        std::atomic<bool> stop{false};
        std::thread client([&] {
            char buffer[4096];
            while (trickles && !stop) {
                (void)::read(pair.client, buffer, sizeof buffer);
                std::this_thread::sleep_for(20ms);
            }
        });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(writeFullResponse(pair.helper, std::string(8 * 1024 * 1024, 'r'), 300ms),
                  WriteOutcome::timedOut)
            << (trickles ? "trickling client" : "silent client");
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, 300ms);
        stop = true;
        client.join();
    }
}

TEST(WriteFullResponse, StopsQuietlyWhenThePeerHasGone) {
    Pair pair;
    ::close(pair.client);
    pair.client = -1;
    // Would raise SIGPIPE if it were not handled.
    EXPECT_EQ(writeFullResponse(pair.helper, std::string(1 << 20, 'x')), WriteOutcome::peerGone);
}

}  // namespace
}  // namespace tavik_helper
