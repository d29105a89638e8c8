#include "helper/server.hpp"
#include "helper/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace tavik_helper {
namespace {

using testing_support::readToEnd;

using namespace std::chrono_literals;
using testing::ElementsAre;

struct Lines {
    std::vector<std::string> lines;
    Logger logger() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

TEST(RefusalLog, LetsABurstThroughPerWindowAndCountsTheRest) {
    Lines log;
    RefusalLog refusals(3, 10s);
    const RefusalLog::Clock::time_point t0{1h};
    for (int i = 0; i < 5; ++i) refusals.record("p" + std::to_string(i), log.logger(), t0 + 1s * i);
    EXPECT_THAT(log.lines, ElementsAre("refused peer p0", "refused peer p1", "refused peer p2"));
    log.lines.clear();
    refusals.record("p5", log.logger(), t0 + 9999ms);  // the window still runs
    EXPECT_TRUE(log.lines.empty());
    refusals.record("p6", log.logger(), t0 + 10s);
    refusals.record("p7", log.logger(), t0 + 11s);
    EXPECT_THAT(log.lines, ElementsAre("3 refused peers not logged", "refused peer p6", "refused peer p7"));
}

class Refusing final : public PeerCheck {
  public:
    PeerDecision check(int) const override { return {false, "uid=1 gid=1 pid=1: test", std::nullopt}; }
};

// A refused client sees the refusal and then end of stream, not a reset, whether it half-closes or not and
// even when the helper has closed before it reads; the helper waits for nothing it has not yet sent;
// nothing runs; and a flood of refusals logs no more than the burst.
TEST(ServeConnection, RefusedPeerSeesTheRefusalThenEndOfStream) {
    Lines log;
    RefusalLog refusals;
    bool ran = false;
    const ScriptRunner runner = [&ran](const std::string&) {
        ran = true;
        return ScriptResult{};
    };
    const std::string request = R"({"action":"run-script","script":"touch /tmp/x"})";
    struct Peer {
        const char* what;
        std::size_t padding;  // written by a thread of its own while the helper serves
        bool halfCloses;
    };
    const Peer peers[] = {
        {"writes its request and half-closes", 0, true},
        {"is still writing 300 KB", 300'000, true},
        {"never half-closes", 0, false},
    };
    for (std::size_t i = 0; i < REFUSAL_LOG_BURST + 20; ++i) {
        const Peer& peer = peers[i % std::size(peers)];
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        const int helper = fds[0], client = fds[1];
        const auto send = [client](const std::string& bytes) {
            for (std::size_t done = 0; done < bytes.size();) {
                const ssize_t n = ::send(client, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0) return;
                done += static_cast<std::size_t>(n);
            }
        };
        std::thread writer;
        if (peer.padding > 0) {
            writer = std::thread([&, client] {
                send(request.substr(0, request.size() - 1) + R"(,"pad":")" + std::string(peer.padding, 'p') + "\"}");
                ::shutdown(client, SHUT_WR);
            });
        } else {
            send(request);
            if (peer.halfCloses) ::shutdown(client, SHUT_WR);
        }
        serveConnection(helper, Refusing(), runner, log.logger(), refusals);
        if (writer.joinable()) writer.join();
        ::close(helper);
        int error = 0;
        EXPECT_EQ(readToEnd(client, error), R"({"error":"unauthorized client","success":false})") << peer.what;
        EXPECT_EQ(error, 0) << peer.what << ": " << std::strerror(error);
        ::close(client);
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(log.lines.size(), REFUSAL_LOG_BURST);
    EXPECT_EQ(log.lines.front(), "refused peer uid=1 gid=1 pid=1: test");
}

}  // namespace
}  // namespace tavik_helper
