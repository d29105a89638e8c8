#pragma once
// The fixture of the I/O loop tests: a real connection manager and loop against the test far end on
// loopback (echoing stream 0, minting credentials), with the back-off's clock moved by the test and the
// reconnect tick shortened.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "client/connection_test_support.hpp"
#include "client/wg_mode_loop.hpp"
#include "testbed/farend/farend.hpp"

namespace tavik_client::wg_mode::testing {

namespace log = tavik_base::log;
using namespace std::chrono_literals;
using connection::testing::eventually;
using connection::testing::recv_within;
using connection::testing::run_on;
using tavik_testbed::FarEnd;
using tavik_testbed::FarEndOptions;

inline constexpr const char* kTarget = "tavik_client::wg_mode";

class Loop : public ::testing::Test {
protected:
    std::unique_ptr<tavik_base::Runtime> rt = std::move(tavik_base::Runtime::create(4)).value();
    std::unique_ptr<FarEnd> far;
    log::CaptureSink sink;
    std::shared_ptr<std::atomic<std::int64_t>> offset_s = std::make_shared<std::atomic<std::int64_t>>(0);
    const Clock::time_point epoch_ = Clock::now();
    std::chrono::milliseconds probe_timeout = connection::kProbeTimeout;
    std::chrono::milliseconds reconnect_tick = 100ms;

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

    // The clock of the back-off stands still but for what the test adds: whether a retry is due never
    // depends on how fast the machine runs the test.
    IoLoopOptions options() const {
        IoLoopOptions o;
        o.reconnect_tick = reconnect_tick;
        o.now = [epoch = epoch_, off = offset_s] { return epoch + std::chrono::seconds(off->load()); };
        o.probe_timeout = probe_timeout;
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
    // Log lines of any target that begin with `prefix`.
    std::size_t logged(std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& r : sink.records()) n += r.message.starts_with(prefix);
        return n;
    }

    // One relay, one path, up and carrying its session; then the relay refuses and its path is dropped.
    struct Dropped {
        WgClientChannels ch;
        std::string first_session;
    };
    Dropped one_path_then_relay_refuses() {
        start(1);
        auto ch = up(1);
        EXPECT_TRUE(recv_within(ch.creds_rx));
        EXPECT_TRUE(eventually([&] { return far->sessions().size() == 1; }));
        std::string first_session = far->sessions().empty() ? "" : far->sessions().front().session_id;
        far->set_refuse(0, true);
        far->close_all(0, false);
        EXPECT_TRUE(eventually([&] { return count("WG-mode: path died, scheduling reconnect") == 1; }));
        return {std::move(ch), std::move(first_session)};
    }
    // The messages, of any target, that begin with `prefix`.
    std::vector<std::string> with_prefix(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& r : sink.records())
            if (r.message.starts_with(prefix)) out.push_back(r.message);
        return out;
    }
    std::string dump() const {
        std::string out;
        for (const auto& r : sink.records()) out += "\n  " + r.target + ": " + r.message;
        return out;
    }
};

}  // namespace tavik_client::wg_mode::testing
