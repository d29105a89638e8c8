// The far end against a client written in Python from the protocol description alone (testdata/ws_client.py:
// python3-websockets and python3-cryptography): handshake, credentials, echo and both ways of closing, so
// that a misreading shared by the far end and the project's own client cannot pass unnoticed.

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "core/types.hpp"
#include "testbed/farend/farend.hpp"
#include "transport/testing/test_peers.hpp"

namespace tavik_testbed {
namespace {

using tavik_transport::testing::Process;
using namespace std::chrono_literals;

// The shell's exit status is zero only when the interpreter starts and both imports succeed, so a
// missing python3 counts as not ready and the test is skipped instead of failing.
bool python_ready() {
    return std::system("/usr/bin/python3 -c 'import websockets, cryptography' 2>/dev/null") == 0;
}

// Without TAVIK_SOURCE_DIR the path is relative, so the test must then run from the root of the
// source tree.
std::string script() {
    const char* dir = std::getenv("TAVIK_SOURCE_DIR");
    return std::string(dir ? dir : ".") + "/testbed/farend/testdata/ws_client.py";
}

TEST(FarEndPythonClient, CredentialsDecryptAndEchoComesBackAndClosesCarryTheirCode) {
    if (!python_ready()) GTEST_SKIP() << "needs /usr/bin/python3 with python3-websockets and python3-cryptography";
    const std::string server_pub = tavik_base::base64_encode(tavik_base::random::bytes(32));
    const std::string client_priv = tavik_base::base64_encode(tavik_base::random::bytes(32));
    FarEndOptions o;
    o.relays = 1;
    o.echo_stream0 = true;
    o.wg_server_public_key_b64 = server_pub;
    o.client_private_key_b64 = client_priv;
    o.client_address = "10.9.8.7";
    o.mtu = 1300;
    auto started = FarEnd::start(std::move(o));
    ASSERT_TRUE(started) << started.error().message();
    auto fe = std::move(started).value();

    // Both rounds use the same far end, so its session list grows by one each time and must hold
    // two after the loop.
    for (bool close_frame : {true, false}) {
        SCOPED_TRACE(close_frame ? "with a close frame" : "dropped");
        Process client({"/usr/bin/python3", script(), "127.0.0.1", std::to_string(fe->data_ports(0)[0]),
                        fe->relay_pin_hex(0), fe->server_public_key_hex(), "py-token", "close"});
        auto creds_line = client.wait_for_line("CREDENTIALS ", 20s);
        ASSERT_TRUE(creds_line) << "no credentials";
        // The 12 skipped bytes are the prefix "CREDENTIALS " with its space; what follows is the
        // payload.
        auto creds = tavik_core::types::read_credentials(
            std::span(reinterpret_cast<const std::uint8_t*>(creds_line->data()) + 12, creds_line->size() - 12));
        ASSERT_TRUE(creds) << *creds_line;
        EXPECT_EQ(creds->server_pub, server_pub);
        EXPECT_EQ(creds->client_priv.expose(), client_priv);
        EXPECT_EQ(creds->client_ip.to_string(), "10.9.8.7");
        EXPECT_EQ(creds->mtu, 1300);
        ASSERT_TRUE(client.wait_for_line("ECHO OK", 20s));
        // Waiting for this line keeps the close from overtaking the echo check.
        ASSERT_TRUE(client.wait_for_line("WAITING", 20s));
        fe->close_all(0, close_frame);
        auto closed = client.wait_for_line("CLOSED ", 20s);
        ASSERT_TRUE(closed);
        // 1000 is the normal closure code carried in a close frame. 1006 never travels on the
        // wire: a WebSocket library reports it itself when the connection ends without a close
        // frame.
        EXPECT_EQ(*closed, close_frame ? "CLOSED 1000" : "CLOSED 1006");
    }
    auto sessions = fe->sessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].user_token, "py-token");
    // The region is not among the arguments passed above, so it has to come from the script
    // itself.
    EXPECT_EQ(sessions[0].region, std::optional<std::string>("py"));
    EXPECT_EQ(sessions[0].stream0_packets_up, 1u);
}

}  // namespace
}  // namespace tavik_testbed
