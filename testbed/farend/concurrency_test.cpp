// Many sessions and paths at once: clients on threads of their own talk to one far end with several
// workers, while another thread switches faults and takes snapshots. Every echo must come back intact and
// the counters must add up. Runs under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/random.hpp"
#include "testbed/farend/farend.hpp"
#include "testbed/farend/testing/client.hpp"

namespace tavik_testbed {
namespace {

using testing::Bytes;
using testing::Client;
using namespace std::chrono_literals;

TEST(FarEndConcurrency, SessionsOnSeveralThreadsEchoWhileFaultsAndSnapshotsRun) {
    FarEndOptions o;
    o.relays = 2;
    o.threads = 4;
    o.echo_stream0 = true;
    o.base_url = true;
    auto started = FarEnd::start(o);
    ASSERT_TRUE(started) << started.error().message();
    auto fe = std::move(started).value();

    constexpr int kClients = 6;
    constexpr int kPackets = 150;
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            Client client(*fe, "token-" + std::to_string(c));
            if (!client.open_path(0, 0) || !client.open_path(1, 1)) {
                ++failures;
                return;
            }
            for (int i = 0; i < kPackets; ++i) {
                Bytes payload = tavik_base::random::bytes(64 + static_cast<std::size_t>(i));
                payload[0] = static_cast<std::uint8_t>(c);
                if (!client.send(static_cast<std::uint8_t>(i % 2), 0, payload)) {
                    ++failures;
                    return;
                }
                auto back = client.recv_item(10s);
                if (!back || back->second != payload) {
                    ++failures;
                    return;
                }
            }
        });
    }
    std::thread meddler([&] {
        // Switches that the paths read as they run (no fault takes effect: nobody dials management
        // listeners, the downlink faults stay empty, relay 5 does not exist), and snapshots.
        while (!done) {
            fe->set_listener_stall(0, ListenerKind::Mgmt, 0, true);
            fe->set_downlink_faults(1, {});
            (void)fe->sessions();
            (void)fe->raw_frames_up(0);
            (void)fe->send_short_frame(5, 3);
            fe->set_listener_stall(0, ListenerKind::Mgmt, 0, false);
            std::this_thread::sleep_for(1ms);
        }
    });
    for (auto& t : clients) t.join();
    done = true;
    meddler.join();
    EXPECT_EQ(failures.load(), 0);

    auto sessions = fe->sessions();
    ASSERT_EQ(sessions.size(), static_cast<std::size_t>(kClients));
    std::uint64_t up = 0, down = 0;
    for (const auto& s : sessions) {
        EXPECT_EQ(s.stream0_packets_up, static_cast<std::uint64_t>(kPackets));
        EXPECT_EQ(s.undecodable_up, 0u);
        for (const auto& p : s.paths) {
            up += p.frames_up;
            down += p.frames_down;
        }
    }
    EXPECT_EQ(up, static_cast<std::uint64_t>(kClients * kPackets));
    EXPECT_EQ(down, static_cast<std::uint64_t>(kClients * kPackets));
}

}  // namespace
}  // namespace tavik_testbed
