// The far end's relay paths end to end: a client made of the project's transport and session pieces dials
// real TLS + WebSocket listeners, sends handshakes and frames, and reads what the far end sends back.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "testbed/farend/farend.hpp"
#include "testbed/farend/testing/client.hpp"

namespace tavik_testbed {
namespace {

using testing::Bytes;
using testing::Client;
using namespace std::chrono_literals;

const std::string kServerPub = tavik_base::base64_encode(tavik_base::random::bytes(32));
const std::string kClientPriv = tavik_base::base64_encode(tavik_base::random::bytes(32));

FarEndOptions echo_options() {
    FarEndOptions o;
    o.relays = 2;
    o.echo_stream0 = true;
    o.wg_server_public_key_b64 = kServerPub;
    o.client_private_key_b64 = kClientPriv;
    o.client_address = "10.7.0.2/32";
    o.mtu = 1380;
    o.accounts = {{"license-1", "token-1"}};
    return o;
}

std::unique_ptr<FarEnd> start(FarEndOptions o) {
    auto fe = FarEnd::start(std::move(o));
    EXPECT_TRUE(fe) << fe.error().message();
    return fe ? std::move(fe).value() : nullptr;
}

TEST(FarEndPath, HandshakeBringsCredentialsAndStreamZeroEchoes) {
    auto fe = start(echo_options());
    ASSERT_TRUE(fe);
    Client client(*fe, "token-1", "Zürich");
    ASSERT_TRUE(client.open_path(0, 0));
    ASSERT_TRUE(client.open_path(1, 1));

    auto creds = client.recv_credentials();
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->server_pub, kServerPub);
    EXPECT_EQ(creds->client_priv.expose(), kClientPriv);
    EXPECT_EQ(creds->client_ip.to_string(), "10.7.0.2");
    EXPECT_EQ(creds->mtu, 1380);

    for (std::uint8_t path : {0, 1, 0}) {
        const Bytes payload = tavik_base::random::bytes(100 + path);
        ASSERT_TRUE(client.send(path, 0, payload));
        auto back = client.recv_item();
        ASSERT_TRUE(back);
        EXPECT_EQ(back->first, 0u);
        EXPECT_EQ(back->second, payload);
    }

    auto sessions = fe->sessions();
    ASSERT_EQ(sessions.size(), 1u);
    const auto& s = sessions[0];
    EXPECT_EQ(s.session_id, client.session_id_hex());
    EXPECT_EQ(s.user_token, "token-1");
    EXPECT_EQ(s.region, std::optional<std::string>("Zürich"));
    EXPECT_EQ(s.credentials_sent, 1u);
    EXPECT_EQ(s.stream0_packets_up, 3u);
    ASSERT_EQ(s.paths.size(), 2u);
    EXPECT_EQ(s.paths[0].relay, 0u);
    EXPECT_EQ(s.paths[0].path_id, 0);
    EXPECT_EQ(s.paths[1].relay, 1u);
    EXPECT_TRUE(s.paths[0].live && s.paths[1].live);
    EXPECT_EQ(s.paths[0].frames_up, 2u);
    EXPECT_EQ(s.paths[1].frames_up, 1u);
    EXPECT_EQ(s.paths[0].frames_down + s.paths[1].frames_down, 4u);  // credentials and three echoes
    EXPECT_EQ(fe->handshakes().size(), 2u);
    EXPECT_EQ(fe->raw_frames_up(0).size(), 2u);
    ASSERT_EQ(fe->upgrade_requests().size(), 2u);
    EXPECT_EQ(fe->upgrade_requests()[0].path, "/tavik-relay/");
    EXPECT_EQ(fe->upgrade_requests()[0].listener, "relay-0/data-0");
}

}  // namespace
}  // namespace tavik_testbed
