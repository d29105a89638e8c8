// Two tunnels talking to each other in memory on one hand-moved clock.

#include "wireguard/tunnel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/random.hpp"
#include "wireguard/messages.hpp"
#include "wireguard/timers.hpp"

namespace tavik_wireguard {
namespace {

using namespace std::chrono_literals;
using Kind = WgTunnelResult::Kind;
using Bytes = std::vector<std::uint8_t>;

// One engine result with its bytes copied out of the engine's buffer.
struct Out {
    Kind kind = Kind::Done;
    WgError error = WgError::InvalidPacket;
    Bytes bytes;
    tavik_base::IpAddr source;

    std::uint32_t type() const { return messages::message_type(bytes); }
};

Out copy(const WgTunnelResult& r) { return {r.kind, r.error, Bytes(r.data.begin(), r.data.end()), r.source}; }

Bytes ipv4_packet(std::uint8_t tag, std::size_t payload = 20) {
    Bytes p(20 + payload, tag);
    p[0] = 0x45;
    p[1] = 0;
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    const std::uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
    std::memcpy(p.data() + 12, src, 4);
    std::memcpy(p.data() + 16, dst, 4);
    return p;
}

Bytes ipv6_packet(std::uint8_t tag, std::size_t payload = 24) {
    Bytes p(40 + payload, tag);
    p[0] = 0x60;
    p[4] = static_cast<std::uint8_t>(payload >> 8);
    p[5] = static_cast<std::uint8_t>(payload);
    for (int i = 8; i < 40; ++i) p[i] = 0;
    p[8] = 0xfd;
    p[23] = 1;  // source fd00::1
    p[24] = 0xfd;
    p[39] = 2;
    return p;
}

struct Keys {
    PrivateKey priv;
    PublicKey pub{};
};

Keys make_keys() {
    Keys k;
    tavik_base::random::fill(k.priv.span());
    EXPECT_TRUE(public_key_of(k.priv, k.pub));
    return k;
}

class TunnelTest : public testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    Keys ka = make_keys(), kb = make_keys();
    WgTunnel a = make(ka, kb.pub, std::nullopt, 1);
    WgTunnel b = make(kb, ka.pub, std::nullopt, 2);
    Bytes buf = Bytes(65536);

    WgTunnel make(const Keys& ours, const PublicKey& peer, std::optional<std::uint16_t> keepalive, std::uint32_t index) {
        auto t = WgTunnel::create(ours.priv, peer, keepalive, index, WgTunnelOptions{clock, {}});
        EXPECT_TRUE(t.has_value());
        return std::move(t).value();
    }

    Out send(WgTunnel& t, const Bytes& packet) { return copy(t.encapsulate(packet, buf)); }
    Out tick(WgTunnel& t) { return copy(t.update_timers(buf)); }
    Out recv_one(WgTunnel& t, const Bytes& datagram) { return copy(t.decapsulate(std::nullopt, datagram, buf)); }

    // A datagram received and then everything the tunnel holds, as the runner fetches it with empty datagrams.
    std::vector<Out> recv(WgTunnel& t, const Bytes& datagram) {
        std::vector<Out> outs{recv_one(t, datagram)};
        for (int i = 0; i < 1000; ++i) {
            Out o = recv_one(t, {});
            if (o.kind == Kind::Done) break;
            outs.push_back(std::move(o));
        }
        return outs;
    }

    // Initiator sends `packet`; the handshake runs; the responder ends up with the packet.
    void connect(WgTunnel& initiator, WgTunnel& responder, const Bytes& packet) {
        Out init = send(initiator, packet);
        ASSERT_EQ(init.kind, Kind::WriteToNetwork);
        ASSERT_EQ(init.type(), messages::kInitiation);
        auto resp = recv(responder, init.bytes);
        ASSERT_EQ(resp.size(), 1u);
        ASSERT_EQ(resp[0].type(), messages::kResponse);
        auto data = recv(initiator, resp[0].bytes);
        ASSERT_EQ(data.size(), 1u);
        ASSERT_EQ(data[0].type(), messages::kData);
        auto got = recv(responder, data[0].bytes);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].kind, Kind::WriteToTunnelV4);
        ASSERT_EQ(got[0].bytes, packet);
    }
};

TEST_F(TunnelTest, HandshakeAndDataBothWays) {
    for (bool a_initiates : {true, false}) {
        SCOPED_TRACE(a_initiates ? "a initiates" : "b initiates");
        a = make(ka, kb.pub, std::nullopt, 1);
        b = make(kb, ka.pub, std::nullopt, 2);
        WgTunnel& ini = a_initiates ? a : b;
        WgTunnel& res = a_initiates ? b : a;
        connect(ini, res, ipv4_packet(1));
        EXPECT_TRUE(ini.has_session());
        EXPECT_TRUE(res.has_session());
        for (auto [from, to] : {std::pair{&ini, &res}, std::pair{&res, &ini}}) {
            const Bytes v4 = ipv4_packet(2, 1000), v6 = ipv6_packet(3, 333);
            Out d4 = send(*from, v4);
            ASSERT_EQ(d4.kind, Kind::WriteToNetwork);
            EXPECT_EQ(d4.bytes.size() % 16, 0u);  // padded
            Out p4 = recv_one(*to, d4.bytes);
            ASSERT_EQ(p4.kind, Kind::WriteToTunnelV4);
            EXPECT_EQ(p4.bytes, v4);
            EXPECT_EQ(p4.source.to_string(), "10.0.0.1");
            Out p6 = recv_one(*to, send(*from, v6).bytes);
            ASSERT_EQ(p6.kind, Kind::WriteToTunnelV6);
            EXPECT_EQ(p6.bytes, v6);
            EXPECT_EQ(p6.source.to_string(), "fd00::1");
        }
    }
}

}  // namespace
}  // namespace tavik_wireguard
