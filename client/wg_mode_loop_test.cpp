// The WireGuard I/O loop with a real connection manager against the test far end on loopback: datagrams
// both ways, credentials routed, dead paths retried, and the escalation to a full session reset. Time for
// the back-off comes from a clock the test moves; the loop's ticks are shortened.
#include "client/wg_mode_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "client/connection_test_support.hpp"
#include "testbed/farend/farend.hpp"

namespace tavik_client::wg_mode {
namespace {

namespace log = tavik_base::log;
using namespace std::chrono_literals;
using connection::testing::eventually;
using connection::testing::recv_within;
using connection::testing::run_on;
using tavik_testbed::FarEnd;
using tavik_testbed::FarEndOptions;

constexpr const char* kTarget = "tavik_client::wg_mode";

class Loop : public ::testing::Test {
protected:
    std::unique_ptr<tavik_base::Runtime> rt = std::move(tavik_base::Runtime::create(4)).value();
    std::unique_ptr<FarEnd> far;
    log::CaptureSink sink;
    std::shared_ptr<std::atomic<std::int64_t>> offset_s = std::make_shared<std::atomic<std::int64_t>>(0);

    void start(std::size_t relays) {
        FarEndOptions o;
        o.relays = relays;
        o.echo_stream0 = true;
        o.wg_server_public_key_b64 = tavik_base::base64_encode(std::vector<std::uint8_t>(32, 7));
        o.client_private_key_b64 = tavik_base::base64_encode(std::vector<std::uint8_t>(32, 9));
        o.client_address = "10.7.0.2";
        o.mtu = 1380;
        auto f = FarEnd::start(std::move(o));
        ASSERT_TRUE(f) << f.error().message();
        far = std::move(f).value();
    }

    std::vector<RelayInfo> relays() const {
        std::vector<RelayInfo> out;
        for (std::size_t r = 0; r < far->relay_count(); ++r) {
            RelayInfo info;
            info.id = far->relay_id(r);
            for (auto port : far->data_ports(r)) {
                relay_discovery::Endpoint ep;
                ep.ip = tavik_base::IpAddr::parse("127.0.0.1").value();
                ep.port = port;
                ep.cert_hash = far->relay_pin_hex(r);
                info.endpoints.push_back(std::move(ep));
            }
            out.push_back(std::move(info));
        }
        return out;
    }

    // The clock of the back-off: real time plus what the test has added.
    IoLoopOptions options() const {
        IoLoopOptions o;
        o.reconnect_tick = 100ms;
        o.now = [off = offset_s] { return Clock::now() + std::chrono::seconds(off->load()); };
        return o;
    }
    void advance(std::chrono::seconds s) { offset_s->fetch_add(s.count()); }

    WgClientChannels up(std::uint8_t num_paths) {
        connection::ClientConfig cfg;
        cfg.user_token = tavik_base::SecretString("user-token-1");
        cfg.server_public_key = far->server_public_key();
        cfg.num_paths = num_paths;
        auto ch = run_on(*rt, run_wg_client(std::move(cfg), relays(), 64, options()));
        EXPECT_TRUE(ch) << (ch ? "" : ch.error().message());
        return std::move(ch).value();
    }

    std::size_t count(std::string_view message) const { return sink.find(message, kTarget).size(); }
    std::string dump() const {
        std::string out;
        for (const auto& r : sink.records()) out += "\n  " + r.target + ": " + r.message;
        return out;
    }
};

TEST_F(Loop, CarriesDatagramsBothWaysAndRoutesTheCredentials) {
    start(2);
    auto ch = up(2);
    auto line = sink.find("WG-mode tavik session up", kTarget);
    ASSERT_EQ(line.size(), 1u);
    ASSERT_TRUE(eventually([&] { return !far->sessions().empty(); }));
    const auto id = tavik_base::hex_decode(far->sessions().front().session_id).value();
    EXPECT_EQ(line[0].field("session"), fmt::format("[{}, {}, {}, {}]", id[0], id[1], id[2], id[3]));
    EXPECT_TRUE(line[0].field("elapsed_ms").has_value());

    auto creds = recv_within(ch.creds_rx);
    ASSERT_TRUE(creds) << "no credentials reached the runner's channel";
    EXPECT_EQ(creds->client_ip.to_string(), "10.7.0.2");
    EXPECT_EQ(creds->mtu, 1380);

    for (std::size_t size : {0u, 1u, 1400u}) {
        Datagram d(size);
        for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>(i * 31 + size);
        ASSERT_TRUE(ch.uplink_tx.try_send(Datagram(d)));
        auto back = recv_within(ch.inbound_rx);
        ASSERT_TRUE(back) << size;
        EXPECT_EQ(*back, d);
    }
}

TEST_F(Loop, ADeadPathIsRetriedOnlyWhenItsSecondHasPassed) {
    start(2);
    auto ch = up(2);
    ASSERT_TRUE(eventually([&] { return !far->sessions().empty() && far->sessions().front().paths.size() == 2; }));
    far->close_all(1, true);
    ASSERT_TRUE(eventually([&] { return count("WG-mode: path died, scheduling reconnect") == 1; }));
    const auto died = sink.find("WG-mode: path died, scheduling reconnect", kTarget);
    const std::string path = died[0].field("path").value();
    // The clock has not moved: ticks come and go, nothing is due yet.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(count("WG-mode: path reconnected"), 0u);
    advance(1s);
    ASSERT_TRUE(eventually([&] { return count("WG-mode: path reconnected") == 1; }));
    auto back = sink.find("WG-mode: path reconnected", kTarget);
    EXPECT_EQ(back[0].field("path"), path);
    EXPECT_EQ(back[0].field("attempt"), "1");
    // Traffic still flows after the return.
    ASSERT_TRUE(ch.uplink_tx.try_send(Datagram{1, 2, 3}));
    auto echo = recv_within(ch.inbound_rx);
    ASSERT_TRUE(echo);
    EXPECT_EQ(*echo, (Datagram{1, 2, 3}));
}

TEST_F(Loop, EveryPathDownEscalatesToAFreshSessionAndTrafficFlowsAgain) {
    start(1);
    auto ch = up(1);
    ASSERT_TRUE(recv_within(ch.creds_rx));
    ASSERT_TRUE(eventually([&] { return far->sessions().size() == 1; }));
    const std::string first_session = far->sessions().front().session_id;

    // Four ticks of failed retries against a refusing relay.
    far->set_refuse(0, true);
    far->close_all(0, false);
    ASSERT_TRUE(eventually([&] { return count("WG-mode: path died, scheduling reconnect") == 1; }));
    auto failed = [&] {
        std::size_t n = 0;
        for (const auto& r : sink.records()) n += r.message.starts_with("Path 0 reconnect attempt failed: ");
        return n;
    };
    for (std::size_t tick = 1; tick <= 4; ++tick) {
        advance(60s);
        ASSERT_TRUE(eventually([&] { return failed() >= tick; })) << tick << dump();
    }
    EXPECT_EQ(count("WG-mode: all paths down, escalating to reset_session"), 0u);

    // The fifth retry stalls until its probe time-out; meanwhile the relay heals, so the reset's dial works.
    far->set_refuse(0, false);
    far->set_stall(0, true);
    advance(60s);
    std::this_thread::sleep_for(1s);
    far->set_stall(0, false);
    ASSERT_TRUE(eventually([&] { return count("WG-mode: all paths down, escalating to reset_session") == 1; }, 15s));
    EXPECT_EQ(sink.find("WG-mode: all paths down, escalating to reset_session", kTarget)[0].field("failures"), "5");

    ASSERT_TRUE(eventually([&] { return far->sessions().size() == 2; }, 10s));
    EXPECT_NE(far->sessions().back().session_id, first_session);
    // The new session's downlink reaches the loop: datagrams echo again, and no retry is left pending.
    ASSERT_TRUE(eventually([&] {
        (void)ch.uplink_tx.try_send(Datagram{4, 5, 6});
        auto echo = recv_within(ch.inbound_rx, 200ms);
        return echo && *echo == Datagram{4, 5, 6};
    }, 10s));
    const auto failures_before = failed();
    advance(600s);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(failed(), failures_before) << "a retry of the old session ran after the reset";
}

}  // namespace
}  // namespace tavik_client::wg_mode
