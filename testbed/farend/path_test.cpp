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

// Random 32-byte values, the size of a WireGuard key, made once per run. The tests compare what
// the client receives with these same strings.
const std::string kServerPub = tavik_base::base64_encode(tavik_base::random::bytes(32));
const std::string kClientPriv = tavik_base::base64_encode(tavik_base::random::bytes(32));

// The common starting point: two relays, stream 0 echoed and a full set of credentials. A test
// changes its own copy before starting the far end.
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

// Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns
// one. On failure the result is null, so each caller has to assert on the pointer before using it.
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
    // The far end takes handshakes as they come: let path 0 be first, so that the order below is known.
    ASSERT_TRUE(fe->wait_until([&] { return fe->sessions().size() == 1; }, 5s));
    ASSERT_TRUE(client.open_path(1, 1));

    auto creds = client.recv_credentials();
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->server_pub, kServerPub);
    EXPECT_EQ(creds->client_priv.expose(), kClientPriv);
    EXPECT_EQ(creds->client_ip.to_string(), "10.7.0.2");
    EXPECT_EQ(creds->mtu, 1380);

    // Path 0 sends twice and path 1 once, which is where the counts of 2 and 1 frames up below
    // come from. The payload of path 1 is one byte longer, 101 against 100.
    for (std::uint8_t path : {0, 1, 0}) {
        const Bytes payload = tavik_base::random::bytes(100 + path);
        ASSERT_TRUE(client.send(path, 0, payload));
        auto back = client.recv_item();
        ASSERT_TRUE(back);
        EXPECT_EQ(back->first, 0u);
        EXPECT_EQ(back->second, payload);
    }

    auto sessions = fe->sessions();
    // Two paths with the same client make one session, and its credentials went out once, not once
    // per path.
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

// The last argument of send sets the sequence number by hand, which lets the test create gaps and
// late packets at will.
TEST(FarEndPath, UplinkIsReorderedBySequenceNumberBeforeDelivery) {
    auto o = echo_options();
    o.uplink_reorder_timeout = 1500ms;  // far longer than the waits below, however loaded the machine
    auto fe = start(o);
    ASSERT_TRUE(fe);
    Client client(*fe);
    ASSERT_TRUE(client.open_path(0, 0));
    ASSERT_TRUE(client.open_path(1, 1));
    ASSERT_TRUE(client.recv_credentials());
    // Packets 1 and 2 arrive before 0, on two paths: nothing is delivered until 0 is there, then all in order.
    ASSERT_TRUE(client.send(1, 0, Bytes{1}, 1));
    ASSERT_TRUE(client.send(0, 0, Bytes{2}, 2));
    // Silence is the expected result. The 200 ms wait ends well before the 1500 ms reorder
    // time-out, so packets 1 and 2 must still be held back.
    EXPECT_FALSE(client.recv_item(200ms));
    ASSERT_TRUE(client.send(1, 0, Bytes{0}, 0));
    for (std::uint8_t want : {0, 1, 2}) {
        auto item = client.recv_item();
        ASSERT_TRUE(item);
        EXPECT_EQ(item->second, Bytes{want});
    }
    // A gap that never fills is skipped after the reorder time-out.
    ASSERT_TRUE(client.send(0, 0, Bytes{9}, 9));
    // Packets 0 to 2 are delivered, so number 9 leaves 3 to 8 missing. It can come out only after
    // the 1500 ms time-out, which the 5 s wait leaves room for.
    auto late = client.recv_item(5s);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->second, Bytes{9});
}

// A UDP socket that answers every datagram with the same bytes, and remembers them.
class UdpEcho {
public:
    UdpEcho() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The address was bound with port 0, so the system picked a free one; getsockname reads it
        // back for address().
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // A receive time-out of 100,000 microseconds, or 100 ms. Without it the thread could block
        // in recvfrom forever and the destructor's join would never return.
        timeval tv{0, 100000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Started last, when the socket is bound and has its time-out, since the thread uses it at
        // once.
        thread_ = std::thread([this] {
            std::uint8_t buf[2048];
            while (!done_) {
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
                // A time-out also lands here and leads back to the check of done_. An empty
                // datagram gives 0 and is recorded and answered like the others.
                if (n < 0) continue;
                {
                    // Recorded before the answer is sent, so whoever has received an echo can rely
                    // on seen() already holding that datagram. The lock covers only the append,
                    // not the send.
                    std::lock_guard lock(mu_);
                    seen_.emplace_back(buf, buf + n);
                }
                ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
            }
        });
    }
    // The order matters: set the flag, wait for the thread to leave its loop, and only then close
    // the socket it was using. The join can take about 100 ms.
    ~UdpEcho() {
        done_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Returns a copy made under the lock, so the caller can look through it while the thread goes
    // on appending.
    std::vector<Bytes> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> done_{false};
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<Bytes> seen_;
};

TEST(FarEndPath, StreamZeroGoesToTheWireGuardPeerByUdpAndItsRepliesComeBack) {
    // Declared before the far end and therefore destroyed after it, so the peer is there for the
    // far end's whole life.
    UdpEcho peer;
    auto o = echo_options();
    o.echo_stream0 = false;
    o.wg_peer = peer.address();
    auto fe = start(o);
    ASSERT_TRUE(fe);
    Client client(*fe);
    ASSERT_TRUE(client.open_path(0, 0));
    ASSERT_TRUE(client.recv_credentials());
    const Bytes datagram = tavik_base::random::bytes(1400);
    ASSERT_TRUE(client.send(0, 0, datagram));
    auto back = client.recv_item();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, 0u);
    EXPECT_EQ(back->second, datagram);
    // No waiting is needed: the echo has come back, and the peer records a datagram before it
    // answers.
    ASSERT_EQ(peer.seen().size(), 1u);
    EXPECT_EQ(peer.seen()[0], datagram);
    // Only stream 0 goes to the peer.
    ASSERT_TRUE(client.send(0, 7, Bytes{1, 2, 3}));
    // This packet marks the end of the check. Had the stream 7 payload been forwarded too, it
    // would be the peer's second datagram in place of {4}.
    ASSERT_TRUE(client.send(0, 0, Bytes{4}));
    ASSERT_TRUE(fe->wait_until([&] { return peer.seen().size() == 2; }, 5s));
    EXPECT_EQ(peer.seen()[1], Bytes{4});
}

// Opening a path succeeds even when its handshake is refused; the refusal shows afterwards as the
// path ending. The three refused handshakes are still recorded, but none of them leaves a session
// behind.
TEST(FarEndPath, RefusedHandshakesCloseThePath) {
    auto o = echo_options();
    o.refuse_unknown_tokens = true;
    auto fe = start(o);
    ASSERT_TRUE(fe);
    {
        Client stranger(*fe, "no-such-token");
        ASSERT_TRUE(stranger.open_path(0, 0));
        EXPECT_TRUE(stranger.path_ended(0));
    }
    {
        Client wrong_server(*fe);
        // The callback changes the handshake before it is sent. Flipping one bit makes the hash
        // differ from the right one whatever its value.
        ASSERT_TRUE(wrong_server.open_path(0, 0, 0, [](auto& hs) { hs.target_server_pubkey_hash[0] ^= 1; }));
        EXPECT_TRUE(wrong_server.path_ended(0));
    }
    {
        Client garbage(*fe);
        ASSERT_TRUE(garbage.open_path(0, 0, 0, [](auto& hs) { hs.e2e_encrypted_payload.back() ^= 1; }));
        EXPECT_TRUE(garbage.path_ended(0));
    }
    EXPECT_TRUE(fe->sessions().empty());
    EXPECT_EQ(fe->handshakes().size(), 3u);
    // After three refusals the same far end still accepts a client with a known token, and that
    // gives the only session.
    Client member(*fe, "token-1");
    ASSERT_TRUE(member.open_path(0, 0));
    EXPECT_TRUE(member.recv_credentials());
    EXPECT_EQ(fe->sessions().size(), 1u);
}

TEST(FarEndPath, ANewSessionGetsItsOwnCredentialsAndAReconnectedPathItsNewParameters) {
    auto fe = start(echo_options());
    ASSERT_TRUE(fe);
    Client first(*fe);
    ASSERT_TRUE(first.open_path(0, 0));
    ASSERT_TRUE(first.recv_credentials());
    // The same path again in the same session: new obfuscation parameters replace the old ones.
    ASSERT_TRUE(first.open_path(0, 1));
    ASSERT_TRUE(first.send(0, 0, Bytes{5, 5}));
    auto echoed = first.recv_item();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->second, (Bytes{5, 5}));

    Client second(*fe);  // a session reset on the client makes a new session
    ASSERT_TRUE(second.open_path(0, 0));
    ASSERT_TRUE(second.recv_credentials());
    auto sessions = fe->sessions();
    ASSERT_EQ(sessions.size(), 2u);
    // The first session opened its path twice but was sent credentials once; the second client got
    // its own.
    EXPECT_EQ(sessions[0].credentials_sent, 1u);
    EXPECT_EQ(sessions[1].credentials_sent, 1u);
    // The reconnect adds an entry instead of overwriting the old one: index 0 is the replaced
    // connection and index 1 the current one, both for path 0. The old one may end a little later,
    // hence the wait.
    ASSERT_EQ(sessions[0].paths.size(), 2u);
    EXPECT_TRUE(fe->wait_until([&] { return !fe->sessions()[0].paths[0].live; }, 5s));
    EXPECT_TRUE(fe->sessions()[0].paths[1].live);
    EXPECT_EQ(fe->sessions()[0].paths[1].relay, 1u);
}

TEST(FarEndPath, AClientCloseEndsThePath) {
    auto fe = start(echo_options());
    ASSERT_TRUE(fe);
    Client client(*fe);
    ASSERT_TRUE(client.open_path(0, 0));
    ASSERT_TRUE(client.recv_credentials());
    client.close_path(0);
    EXPECT_TRUE(client.path_ended(0));
    // The close is checked from both ends. The far end may note it later than the client does, so
    // its state is waited for rather than read once.
    EXPECT_TRUE(fe->wait_until([&] { return !fe->sessions()[0].paths[0].live; }, 5s));
}

TEST(FarEndPath, ListensOnIpv6Loopback) {
    auto o = echo_options();
    o.listen_host = "::1";
    o.base_url = true;
    auto fe = start(o);
    ASSERT_TRUE(fe);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The address needs brackets in a URL, while the JSON field checked next holds it bare.
    EXPECT_EQ(fe->base_url_http().rfind("http://[::1]:", 0), 0u);
    EXPECT_NE(fe->client_config_json().find(R"("ip":"::1")"), std::string::npos);
    Client client(*fe);
    ASSERT_TRUE(client.open_path(0, 1));
    ASSERT_TRUE(client.recv_credentials());
    ASSERT_TRUE(client.send(0, 0, Bytes{6}));
    auto back = client.recv_item();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->second, Bytes{6});
}

}  // namespace
}  // namespace tavik_testbed
