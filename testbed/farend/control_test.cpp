// The control channel's commands: what they answer and that they reach the far end.

#include "testbed/farend/control.hpp"

#include <gtest/gtest.h>

#include "testbed/farend/testing/client.hpp"

namespace tavik_testbed::farend {
namespace {

using testing::post_request;
using testing::raw_http;
using namespace std::chrono_literals;

// Every test gets a far end of its own, stopped when the fixture goes. It has two relays, so 0 and
// 1 are valid numbers and 2 is the first that is refused.
class FarEndControl : public ::testing::Test {
protected:
    void SetUp() override {
        FarEndOptions o;
        o.relays = 2;
        o.base_url = true;
        o.echo_stream0 = true;
        // The pair is a licence key and the token that belongs to it; the tests below use the
        // token "tok".
        o.accounts = {{"lic", "tok"}};
        auto started = FarEnd::start(std::move(o));
        ASSERT_TRUE(started) << started.error().message();
        fe_ = std::move(started).value();
    }
    std::string cmd(std::string_view line) { return control_command(*fe_, line); }
    std::unique_ptr<FarEnd> fe_;
};

// No client connects in this test, so commands that report paths answer 0, the lists are empty and
// send-downlink answers false. That fixes the replies exactly and lets them be compared as whole
// strings.
TEST_F(FarEndControl, RepliesAreOneLineOfJson) {
    struct Case {
        std::string line, reply;
    };
    // The cases run in order against one far end, so a switch set by an earlier line is still set
    // for later ones. The reply containing "(try help)" uses the delimiter x because a bracket
    // followed by a quote would end a plain raw string.
    const std::vector<Case> cases = {
        {"", R"({"ok":false,"error":"empty command"})"},
        {"nonsense", R"x({"ok":false,"error":"unknown command nonsense (try help)"})x"},
        {"refuse 0 on", R"({"ok":true})"},
        {"refuse 0 maybe", R"({"ok":false,"error":"expected on or off, got maybe"})"},
        {"refuse 2 on", R"({"ok":false,"error":"no relay 2"})"},
        {"refuse x on", R"({"ok":false,"error":"not a number: x"})"},
        {"stall 1", R"({"ok":false,"error":"missing argument 2"})"},
        {"listener-stall 0 mgmt 0 on", R"({"ok":true})"},
        {"listener-refuse 0 other 0 on", R"({"ok":false,"error":"expected data or mgmt, got other"})"},
        {"close-all 0 frame", R"({"ok":true})"},
        {"close-all 0 politely", R"({"ok":false,"error":"expected frame or drop, got politely"})"},
        {"downlink-faults 1 drop=0.5 reorder=0.1 delay_ms=5", R"({"ok":true})"},
        {"downlink-faults 1 jitter=1", R"({"ok":false,"error":"unknown option jitter"})"},
        {"short-frame 0 5", R"({"ok":true,"paths":0})"},
        {"frame-path-id 0 1 0 0a0b", R"({"ok":true,"paths":0})"},
        {"frame-path-id 0 1 0 zz", R"({"ok":false,"error":"not hexadecimal: zz"})"},
        {"send-downlink 0 00", R"({"ok":true,"sent":false})"},
        {"close-hold 1", R"({"ok":true,"paths":0})"},
        {"stop-reading 1 on", R"({"ok":true})"},
        {"stop-reading 1", R"({"ok":false,"error":"missing argument 2"})"},
        {"garbage-frames 0 1 5", R"({"ok":true,"paths":0})"},
        {"garbage-frames 0 1 5 255", R"({"ok":true,"paths":0})"},
        {"garbage-frames 0 1 5 256", R"({"ok":false,"error":"LEN must be 1 to 255"})"},
        {"garbage-frames 0 1 5 0", R"({"ok":false,"error":"LEN must be 1 to 255"})"},
        {"far-ahead 0 100 16777216", R"({"ok":true,"paths":0})"},
        {"far-ahead 0 100 16777217", R"({"ok":false,"error":"SIZE must be 1 to 16777216"})"},
        {"burst-downlink 30000 1200", R"({"ok":true,"paths":0})"},
        {"burst-downlink 30000 16777217", R"({"ok":false,"error":"LEN must be at most 16777216"})"},
        {"mgmt-fault scope=planet", R"({"ok":false,"error":"scope must be all, relay or base"})"},
        {"mgmt-fault-clear", R"({"ok":true})"},
        {"session-init empty_key", R"({"ok":true})"},
        {"sessions", R"({"ok":true,"sessions":[]})"},
        {"handshakes", R"({"ok":true,"handshakes":[]})"},
        {"burn-reports", R"({"ok":true,"burn_reports":{}})"},
        {"raw-frames 1", R"({"ok":true,"frames":[]})"},
        {"upgrades", R"({"ok":true,"upgrades":[]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(cmd(c.line), c.reply) << c.line;
    // Only the beginning is compared: rfind with position 0 matches at the start or not at all.
    // The rest of the help text may grow, and the ready reply goes on with ports and pins that
    // differ from run to run.
    EXPECT_EQ(cmd("help").rfind(R"({"ok":true,"commands":"ready | refuse R on|off)", 0), 0u);
    EXPECT_EQ(cmd("ready").rfind(R"({"ok":true,"far_end":{"server_public_key":")" + fe_->server_public_key_hex(), 0), 0u);
}

// Follows commands to their visible effect, first on the management answers and then on a
// connected client. The steps build on each other: the path opened halfway through serves the
// checks after it, and closing it comes last.
TEST_F(FarEndControl, CommandsReachTheFarEnd) {
    const std::string refresh = post_request("/v2/auth/refresh-token", R"({"token":"tok"})");
    // times=1 limits the fault to one answer, so the same request gets 418 first and 200 the
    // second time. The body is given in hexadecimal because of its final blank.
    EXPECT_EQ(cmd("mgmt-fault scope=relay status=418 body_hex=74656120 times=1"), R"({"ok":true})");
    auto teapot = raw_http("127.0.0.1", fe_->mgmt_ports(1)[0], refresh, fe_->relay_pin_hex(1));
    // The 21 characters reach just past the carriage return, which shows that the status line ends
    // after "Unknown".
    EXPECT_EQ(teapot.response.substr(0, 21), "HTTP/1.1 418 Unknown\r");
    EXPECT_EQ(teapot.response.substr(teapot.response.size() - 4), "tea ");
    // The status code is the three characters after "HTTP/1.1 ", which is nine long.
    EXPECT_EQ(raw_http("127.0.0.1", fe_->mgmt_ports(1)[0], refresh, fe_->relay_pin_hex(1)).response.substr(9, 3), "200");

    EXPECT_EQ(cmd("session-init empty_key empty_relays"), R"({"ok":true})");
    // This goes to the plain HTTP port of the base URL, so there is no certificate pin to pass.
    auto init = raw_http("127.0.0.1", fe_->base_http_port(), post_request("/v2/session/init", "{\"target_server_region\":\"\"}"),
                         std::nullopt);
    // The body starts four characters after the position found, behind the blank line that ends
    // the head.
    EXPECT_EQ(init.response.substr(init.response.find("\r\n\r\n") + 4), R"({"target_server":{"public_key":""},"relays":[]})");

    testing::Client client(*fe_, "tok", "north");
    // Path id 3 on relay 1: the two numbers differ so that a mix-up of them would show in the
    // sessions reply below.
    ASSERT_TRUE(client.open_path(3, 1));
    // The far end works on its own threads, so the session is waited for and not expected at once.
    ASSERT_TRUE(fe_->wait_until([&] { return fe_->sessions().size() == 1; }, 5s));
    EXPECT_EQ(cmd("short-frame 1 7"), R"({"ok":true,"paths":1})");
    auto shorty = client.recv_raw(3);
    ASSERT_TRUE(shorty);
    EXPECT_EQ(shorty->size(), 7u);
    EXPECT_EQ(cmd("send-downlink 9 0102"), R"({"ok":true,"sent":true})");
    auto item = client.recv_item();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->first, 9u);
    EXPECT_EQ(item->second, (testing::Bytes{1, 2}));
    const std::string sessions = cmd("sessions");
    // The frame and byte counters lie between this fragment and the next; they depend on the
    // traffic so far and are left out. The closing bracket in the second fragment also shows that
    // path 3 is the last in the list.
    EXPECT_NE(sessions.find(R"("user_token":"tok","region":"north","paths":[{"relay":1,"path_id":3,"live":true)"),
              std::string::npos)
        << sessions;
    EXPECT_NE(sessions.find(R"("downlink_dropped":0,"stale_dropped":0,"held":false,"injecting":0}])"), std::string::npos)
        << sessions;
    EXPECT_EQ(cmd("burst-downlink 3 10"), R"({"ok":true,"paths":1})");
    // The burst promised three frames of ten bytes on the one live path. They must arrive on
    // stream 0, unlike the packet sent on stream 9 above.
    for (int i = 0; i < 3; ++i) {
        auto burst = client.recv_item();
        ASSERT_TRUE(burst);
        EXPECT_EQ(burst->first, 0u);
        EXPECT_EQ(burst->second.size(), 10u);
    }
    EXPECT_EQ(cmd("close-all 1 drop"), R"({"ok":true})");
    EXPECT_TRUE(client.path_ended(3));
}

}  // namespace
}  // namespace tavik_testbed::farend
