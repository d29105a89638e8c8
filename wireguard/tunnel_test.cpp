// Two tunnels talking to each other in memory on one hand-moved clock.

#include "wireguard/tunnel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/random.hpp"
#include "wireguard/cookie.hpp"
#include "wireguard/crypto.hpp"
#include "wireguard/messages.hpp"
#include "wireguard/session.hpp"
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

    struct Sent {
        std::chrono::nanoseconds at;
        bool from_a;
        std::size_t size;
    };

    // Hands a datagram to the other tunnel, and whatever that answers back, as a lossless network would.
    void deliver(WgTunnel& to, WgTunnel& from, const Out& o) {
        if (o.kind != Kind::WriteToNetwork) return;
        for (const Out& r : recv(to, o.bytes)) deliver(from, to, r);
    }

    // Moves time in one-second ticks running both tunnels' timers, as the runner's timer pumps do; returns
    // what the timers sent.
    std::vector<Sent> run_for(std::chrono::nanoseconds d) {
        std::vector<Sent> sent;
        for (std::chrono::nanoseconds elapsed{0}; elapsed < d;) {
            clock->advance(1s);
            elapsed += 1s;
            for (bool from_a : {true, false}) {
                WgTunnel& from = from_a ? a : b;
                Out o = tick(from);
                if (o.kind == Kind::WriteToNetwork) sent.push_back({elapsed, from_a, o.bytes.size()});
                deliver(from_a ? b : a, from, o);
            }
        }
        return sent;
    }

    // Ticks `t` quietly through `quiet`, then once more `rest` later, which must give an initiation.
    Out initiation_after(WgTunnel& t, std::chrono::nanoseconds quiet, std::chrono::nanoseconds rest) {
        clock->advance(quiet);
        EXPECT_EQ(tick(t).kind, Kind::Done);
        clock->advance(rest);
        Out init = tick(t);
        EXPECT_EQ(init.type(), messages::kInitiation);
        return init;
    }

    // Delivers an initiation and its response; returns what the initiator then sent (its first data).
    std::vector<Out> complete(WgTunnel& initiator, WgTunnel& responder, const Out& init) {
        auto resp = recv(responder, init.bytes);
        EXPECT_EQ(resp.at(0).type(), messages::kResponse);
        return recv(initiator, resp.at(0).bytes);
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


TEST_F(TunnelTest, QueuedPacketsReleasedInOrderOnBothSides) {
    // The initiator holds five packets while its handshake runs.
    Out init = send(a, ipv4_packet(10));
    ASSERT_EQ(init.type(), messages::kInitiation);
    for (std::uint8_t i = 11; i < 15; ++i) EXPECT_EQ(send(a, ipv4_packet(i)).kind, Kind::Done);
    EXPECT_EQ(a.queued_packets(), 5u);
    auto resp = recv(b, init.bytes);
    ASSERT_EQ(resp.size(), 1u);
    // The responder cannot send before the initiator confirms the session: its packets wait too, and it does
    // not start a crossing handshake of its own.
    EXPECT_EQ(send(b, ipv4_packet(20)).kind, Kind::Done);
    EXPECT_EQ(send(b, ipv4_packet(21)).kind, Kind::Done);

    auto from_a = recv(a, resp[0].bytes);
    ASSERT_EQ(from_a.size(), 5u);
    EXPECT_EQ(a.queued_packets(), 0u);
    std::vector<Out> at_b;
    for (const Out& d : from_a) {
        ASSERT_EQ(d.type(), messages::kData);
        for (Out& o : recv(b, d.bytes)) at_b.push_back(std::move(o));
    }
    // At b: a's five packets in order, with b's two held datagrams released after the first one.
    std::vector<std::uint8_t> tags_at_b;
    std::vector<Out> b_to_a;
    for (const Out& o : at_b) {
        if (o.kind == Kind::WriteToTunnelV4) tags_at_b.push_back(o.bytes.back());
        if (o.kind == Kind::WriteToNetwork) b_to_a.push_back(o);
    }
    EXPECT_EQ(tags_at_b, (std::vector<std::uint8_t>{10, 11, 12, 13, 14}));
    ASSERT_EQ(b_to_a.size(), 2u);
    EXPECT_EQ(recv_one(a, b_to_a[0].bytes).bytes, ipv4_packet(20));
    EXPECT_EQ(recv_one(a, b_to_a[1].bytes).bytes, ipv4_packet(21));
    EXPECT_EQ(recv_one(a, {}).kind, Kind::Done);
}

TEST_F(TunnelTest, ResponderWhoseSessionIsNeverConfirmedInitiatesItself) {
    Out init = send(a, ipv4_packet(1));
    ASSERT_EQ(recv_one(b, init.bytes).type(), messages::kResponse);  // the response is lost
    EXPECT_EQ(send(b, ipv4_packet(2)).kind, Kind::Done);
    auto data = complete(b, a, initiation_after(b, 4s, 1s));
    EXPECT_EQ(recv_one(a, data.at(0).bytes).bytes, ipv4_packet(2));
}

TEST_F(TunnelTest, FullQueueDropsTheOldestPackets) {
    send(a, ipv4_packet(0));
    for (int i = 1; i < 300; ++i) send(a, ipv4_packet(static_cast<std::uint8_t>(i)));
    EXPECT_EQ(a.queued_packets(), timers::kMaxQueuedPackets);
    Out init = tick(a);  // nothing due yet
    EXPECT_EQ(init.kind, Kind::Done);
    clock->advance(6s);
    init = tick(a);
    ASSERT_EQ(init.type(), messages::kInitiation);
    auto out = recv(a, recv_one(b, init.bytes).bytes);
    ASSERT_EQ(out.size(), timers::kMaxQueuedPackets);
    EXPECT_EQ(recv_one(b, out.front().bytes).bytes, ipv4_packet(300 - timers::kMaxQueuedPackets));
    EXPECT_EQ(recv_one(b, out.back().bytes).bytes, ipv4_packet(299 % 256));
}

TEST_F(TunnelTest, ManyHandshakesNeverReuseALiveSessionIndex) {
    connect(a, b, ipv4_packet(1));
    b.set_under_load([] { return false; });
    for (int i = 0; i < 300; ++i) {
        clock->advance(30ms);
        WgTunnel again = make(ka, kb.pub, std::nullopt, 1);
        ASSERT_EQ(recv_one(b, send(again, ipv4_packet(2)).bytes).type(), messages::kResponse) << i;
        // a's session (b's current) is still the one b decrypts with.
        ASSERT_EQ(recv_one(b, send(a, ipv4_packet(3)).bytes).bytes, ipv4_packet(3)) << i;
    }
}

TEST_F(TunnelTest, RekeyAfter120SecondsBySendingInitiator) {
    connect(a, b, ipv4_packet(1));
    // Only b's keepalive (ten seconds after a's packet) crosses while both idle.
    const auto idle = run_for(119s);
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_FALSE(idle[0].from_a);
    EXPECT_EQ(idle[0].at, 10s);
    recv_one(b, send(a, ipv4_packet(2)).bytes);
    EXPECT_EQ(tick(a).kind, Kind::Done);
    clock->advance(1s);
    Out d = send(a, ipv4_packet(3));
    ASSERT_EQ(d.type(), messages::kData);  // the old session still carries data
    EXPECT_EQ(recv_one(b, d.bytes).kind, Kind::WriteToTunnelV4);
    Out init = tick(a);
    ASSERT_EQ(init.type(), messages::kInitiation);
    // b only answered, it never rekeys on its own (it keeps a packet to answer instead of a keepalive).
    auto resp = recv(b, init.bytes);
    ASSERT_EQ(resp.size(), 1u);
    auto confirm = recv(a, resp[0].bytes);
    ASSERT_EQ(confirm.size(), 1u);
    EXPECT_EQ(confirm[0].bytes.size(), messages::kDataOverhead);  // a keepalive confirms the new session
    EXPECT_EQ(recv_one(b, confirm[0].bytes).kind, Kind::Done);
    EXPECT_LT(*a.time_since_handshake(), 1s);
    // A late packet of the old session is still accepted.
    EXPECT_EQ(recv_one(a, send(b, ipv4_packet(4)).bytes).kind, Kind::WriteToTunnelV4);
    EXPECT_EQ(tick(a).kind, Kind::Done);
}

TEST_F(TunnelTest, HandshakeRetriedEvery5SecondsThenGivenUpAfter90) {
    Out first = send(a, ipv4_packet(1));
    ASSERT_EQ(first.type(), messages::kInitiation);
    std::vector<std::chrono::nanoseconds> sent_at{0s};
    std::vector<Bytes> initiations{first.bytes};
    std::chrono::nanoseconds elapsed{0};
    bool gave_up = false;
    while (elapsed < 120s && !gave_up) {
        clock->advance(50ms);
        elapsed += 50ms;
        Out o = tick(a);
        if (o.kind == Kind::WriteToNetwork) {
            ASSERT_EQ(o.type(), messages::kInitiation);
            sent_at.push_back(elapsed);
            initiations.push_back(o.bytes);
        } else if (o.kind == Kind::Err) {
            EXPECT_EQ(o.error, WgError::ConnectionExpired);
            EXPECT_GE(elapsed, timers::kRekeyAttemptTime);
            EXPECT_LT(elapsed, timers::kRekeyAttemptTime + 6s);
            gave_up = true;
        }
        // Unanswered since the first initiation, whatever the retries; nothing in flight once given up.
        if (gave_up) {
            EXPECT_EQ(a.handshake_pending_for(), std::nullopt);
        } else {
            EXPECT_EQ(a.handshake_pending_for(), elapsed);
        }
    }
    ASSERT_TRUE(gave_up);
    EXPECT_EQ(sent_at.size(), 18u);  // the first and 17 retries within 90 s
    for (std::size_t i = 1; i < sent_at.size(); ++i) {
        const auto gap = sent_at[i] - sent_at[i - 1];
        EXPECT_GE(gap, 5s);
        EXPECT_LE(gap, 5s + timers::kRekeyTimeoutJitterMax + 50ms);
        EXPECT_NE(initiations[i], initiations[i - 1]);  // a fresh ephemeral and timestamp each time
    }
    EXPECT_EQ(a.queued_packets(), 0u);  // held packets dropped with the attempt
    clock->advance(30s);
    EXPECT_EQ(tick(a).kind, Kind::Done);
    // New traffic starts a new attempt, and the peer still takes it.
    Out again = send(a, ipv4_packet(2));
    ASSERT_EQ(again.type(), messages::kInitiation);
    EXPECT_EQ(a.handshake_pending_for(), std::chrono::nanoseconds(0));
    Out response = recv_one(b, again.bytes);
    EXPECT_EQ(response.type(), messages::kResponse);
    clock->advance(2s);
    EXPECT_EQ(a.handshake_pending_for(), std::chrono::nanoseconds(2s));
    (void)recv_one(a, response.bytes);
    EXPECT_EQ(a.handshake_pending_for(), std::nullopt);
    EXPECT_TRUE(a.has_session());
}

TEST_F(TunnelTest, KeysRefusedAfter180Seconds) {
    connect(a, b, ipv4_packet(1));
    Out response_side = send(b, ipv4_packet(2));
    clock->advance(179s);
    Out late = send(a, ipv4_packet(3));
    ASSERT_EQ(late.type(), messages::kData);
    clock->advance(1s);
    Out r = recv_one(b, late.bytes);
    EXPECT_EQ(r.kind, Kind::Err);
    EXPECT_EQ(r.error, WgError::NoCurrentSession);
    EXPECT_EQ(recv_one(a, response_side.bytes).error, WgError::NoCurrentSession);
    EXPECT_FALSE(a.has_session());
    EXPECT_FALSE(b.has_session());
    // Sending now needs a new handshake; the packet waits for it.
    Out init = send(a, ipv4_packet(4));
    ASSERT_EQ(init.type(), messages::kInitiation);
    auto resp = recv(b, init.bytes);
    auto data = recv(a, resp.at(0).bytes);
    EXPECT_EQ(recv_one(b, data.at(0).bytes).bytes, ipv4_packet(4));
    // After the timers ran, the old keys are gone altogether.
    clock->advance(1s);
    tick(b);
    EXPECT_EQ(recv_one(b, late.bytes).error, WgError::WrongIndex);
}

TEST_F(TunnelTest, PassiveKeepaliveTenSecondsAfterReceivedData) {
    connect(a, b, ipv4_packet(1));
    clock->advance(9900ms);
    EXPECT_EQ(tick(b).kind, Kind::Done);
    clock->advance(100ms);
    Out ka = tick(b);
    ASSERT_EQ(ka.kind, Kind::WriteToNetwork);
    EXPECT_EQ(ka.bytes.size(), messages::kDataOverhead);
    EXPECT_EQ(recv_one(a, ka.bytes).kind, Kind::Done);
    // Nothing new received: no further keepalive; and a keepalive received asks for none.
    clock->advance(30s);
    EXPECT_EQ(tick(b).kind, Kind::Done);
    EXPECT_EQ(tick(a).kind, Kind::Done);
    // Data sent back within the ten seconds makes the keepalive unnecessary.
    recv_one(b, send(a, ipv4_packet(2)).bytes);
    clock->advance(5s);
    recv_one(a, send(b, ipv4_packet(3)).bytes);
    clock->advance(6s);
    EXPECT_EQ(tick(b).kind, Kind::Done);
}

TEST_F(TunnelTest, NoReplyFor15SecondsStartsANewHandshake) {
    connect(a, b, ipv4_packet(1));
    EXPECT_EQ(run_for(11s).size(), 1u);  // b's keepalive answers a's packet: no handshake needed
    // The peer restarts and forgets its sessions; a keeps sending into the void.
    b = make(kb, ka.pub, std::nullopt, 2);
    clock->advance(1s);
    Out d = send(a, ipv4_packet(2));
    EXPECT_EQ(recv_one(b, d.bytes).error, WgError::WrongIndex);
    auto ka = complete(a, b, initiation_after(a, 14s, 1s));
    EXPECT_EQ(recv_one(b, ka.at(0).bytes).kind, Kind::Done);
    EXPECT_EQ(recv_one(b, send(a, ipv4_packet(3)).bytes).bytes, ipv4_packet(3));
}

TEST_F(TunnelTest, PersistentKeepaliveEveryNSeconds) {
    a = make(ka, kb.pub, 25, 1);
    // With no session the first tick starts the handshake.
    Out init = tick(a);
    ASSERT_EQ(init.type(), messages::kInitiation);
    auto resp = recv(b, init.bytes);
    auto confirm = recv(a, resp.at(0).bytes);
    EXPECT_EQ(recv_one(b, confirm.at(0).bytes).kind, Kind::Done);
    std::vector<std::chrono::nanoseconds> keepalives;
    for (const Sent& k : run_for(100s)) {
        EXPECT_TRUE(k.from_a);
        EXPECT_EQ(k.size, messages::kDataOverhead);
        keepalives.push_back(k.at);
    }
    EXPECT_EQ(keepalives, (std::vector<std::chrono::nanoseconds>{25s, 50s, 75s, 100s}));
    // Data sent counts: the next keepalive comes N seconds after it (b's own keepalive answers the data).
    run_for(10s);  // (the session is 110 s old: still short of its rekey)
    recv_one(b, send(a, ipv4_packet(1)).bytes);
    const auto after = run_for(25s);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_FALSE(after[0].from_a);
    EXPECT_EQ(after[0].at, 10s);
    EXPECT_TRUE(after[1].from_a);
    EXPECT_EQ(after[1].at, 25s);
}

TEST_F(TunnelTest, ReplayedAndTooOldTransportPacketsRefused) {
    connect(a, b, ipv4_packet(1));
    std::vector<Bytes> sent;
    for (int i = 0; i < 8200; ++i) sent.push_back(send(a, ipv4_packet(static_cast<std::uint8_t>(i))).bytes);
    EXPECT_EQ(recv_one(b, sent[100]).kind, Kind::WriteToTunnelV4);
    Out dup = recv_one(b, sent[100]);
    EXPECT_EQ(dup.kind, Kind::Err);
    EXPECT_EQ(dup.error, WgError::DuplicateCounter);
    EXPECT_EQ(recv_one(b, sent.back()).kind, Kind::WriteToTunnelV4);  // far ahead
    EXPECT_EQ(recv_one(b, sent[5]).error, WgError::InvalidCounter);   // now behind the window
    EXPECT_EQ(recv_one(b, sent[8199 - 2048]).kind, Kind::WriteToTunnelV4);  // 2048 behind: still fine
}

TEST_F(TunnelTest, CookieReplyRoundTripUnderLoad) {
    b.set_under_load([] { return true; });
    Out init = send(a, ipv4_packet(1));
    Out cookie = recv_one(b, init.bytes);
    ASSERT_EQ(cookie.kind, Kind::WriteToNetwork);
    ASSERT_EQ(cookie.type(), messages::kCookieReply);
    ASSERT_EQ(cookie.bytes.size(), messages::kCookieReplySize);
    EXPECT_FALSE(b.has_session());
    EXPECT_EQ(recv_one(a, cookie.bytes).kind, Kind::Done);
    // The same cookie reply twice is refused.
    EXPECT_EQ(recv_one(a, cookie.bytes).error, WgError::UnexpectedPacket);
    // a does not hurry: its retry after the rekey timeout carries mac2 and gets through.
    clock->advance(timers::kRekeyTimeout + timers::kRekeyTimeoutJitterMax);
    Out retry = tick(a);
    ASSERT_EQ(retry.type(), messages::kInitiation);
    auto resp = recv(b, retry.bytes);
    ASSERT_EQ(resp.at(0).type(), messages::kResponse);
    auto data = recv(a, resp[0].bytes);
    EXPECT_EQ(recv_one(b, data.at(0).bytes).bytes, ipv4_packet(1));
    // Once the cookie is stale (two minutes) the mac2 no longer counts and b asks again.
    clock->advance(121s);
    a = make(ka, kb.pub, std::nullopt, 1);
    EXPECT_EQ(recv_one(b, send(a, ipv4_packet(2)).bytes).type(), messages::kCookieReply);
}

TEST_F(TunnelTest, InitiatorUnderLoadAnswersAResponseWithACookie) {
    a.set_under_load([] { return true; });
    Out init = send(a, ipv4_packet(1));
    Out resp = recv_one(b, init.bytes);
    Out cookie = recv_one(a, resp.bytes);
    ASSERT_EQ(cookie.type(), messages::kCookieReply);
    EXPECT_EQ(recv_one(b, cookie.bytes).kind, Kind::Done);  // b stores the cookie for its next response
}

TEST_F(TunnelTest, BuiltInLoadCheckTripsOnAHandshakeFlood) {
    Out last;
    for (int i = 0; i < 20; ++i) {
        WgTunnel fresh = make(ka, kb.pub, std::nullopt, 1);
        last = recv_one(b, send(fresh, ipv4_packet(1)).bytes);
    }
    EXPECT_EQ(last.type(), messages::kCookieReply);
    clock->advance(2s);
    EXPECT_EQ(recv_one(b, send(a, ipv4_packet(1)).bytes).type(), messages::kResponse);
}

TEST_F(TunnelTest, ReplayedInitiationAndFloodRefused) {
    Out init = send(a, ipv4_packet(1));
    ASSERT_EQ(recv_one(b, init.bytes).type(), messages::kResponse);
    clock->advance(1s);
    EXPECT_EQ(recv_one(b, init.bytes).error, WgError::WrongTai64nTimestamp);
    clock->advance(6s);
    Out retry = tick(a);
    ASSERT_EQ(retry.type(), messages::kInitiation);
    clock->advance(5s + timers::kRekeyTimeoutJitterMax);
    Out retry2 = tick(a);
    ASSERT_EQ(retry2.type(), messages::kInitiation);
    EXPECT_EQ(recv_one(b, retry.bytes).type(), messages::kResponse);
    // Two initiations within 20 ms: the second is a flood, even though it is newer.
    EXPECT_EQ(recv_one(b, retry2.bytes).error, WgError::HandshakeFlood);
}

TEST_F(TunnelTest, InitiationFromAnotherKeyRefused) {
    Keys kc = make_keys();
    WgTunnel c = make(kc, kb.pub, std::nullopt, 3);
    Out r = recv_one(b, send(c, ipv4_packet(1)).bytes);
    EXPECT_EQ(r.kind, Kind::Err);
    EXPECT_EQ(r.error, WgError::WrongKey);
    // Meant for someone else entirely: mac1 does not match.
    WgTunnel d = make(kc, kc.pub, std::nullopt, 4);
    EXPECT_EQ(recv_one(b, send(d, ipv4_packet(1)).bytes).error, WgError::InvalidMac);
}

TEST_F(TunnelTest, CrossingHandshakesSettle) {
    Out ia = send(a, ipv4_packet(1));
    Out ib = send(b, ipv4_packet(2));
    Out ra = recv_one(b, ia.bytes);
    Out rb = recv_one(a, ib.bytes);
    ASSERT_EQ(ra.type(), messages::kResponse);
    ASSERT_EQ(rb.type(), messages::kResponse);
    auto da = recv(a, ra.bytes);
    auto db = recv(b, rb.bytes);
    EXPECT_EQ(recv_one(b, da.at(0).bytes).bytes, ipv4_packet(1));
    EXPECT_EQ(recv_one(a, db.at(0).bytes).bytes, ipv4_packet(2));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(recv_one(b, send(a, ipv4_packet(3)).bytes).bytes, ipv4_packet(3));
        EXPECT_EQ(recv_one(a, send(b, ipv4_packet(4)).bytes).bytes, ipv4_packet(4));
    }
}

// Every message type forged or garbled: an error, nothing sent, and the real exchange still works afterwards.
TEST_F(TunnelTest, ForgedAndGarbledMessagesRefused) {
    Out init = send(a, ipv4_packet(1));
    struct Case {
        const char* name;
        Bytes datagram;
        WgError expected;
    };
    auto flip = [](Bytes m, std::size_t at) {
        m[at] ^= 0x40;
        return m;
    };
    auto resize = [](Bytes m, std::size_t n) {
        m.resize(n, 0);
        return m;
    };
    // Build a response, a cookie reply and data from a side exchange with tunnels of the same keys, so that
    // they carry valid structure but belong to no state of a and b here.
    std::vector<Case> to_b = {
        {"initiation mac1", flip(init.bytes, messages::initiation::kMac1), WgError::InvalidMac},
        {"initiation static", flip(init.bytes, messages::initiation::kStatic + 3), WgError::InvalidMac},
        {"initiation truncated", resize(init.bytes, 147), WgError::IncorrectPacketLength},
        {"initiation extended", resize(init.bytes, 149), WgError::IncorrectPacketLength},
        {"reserved byte set", flip(init.bytes, 1), WgError::UnknownPacketType},
        {"unknown type", flip(init.bytes, 0), WgError::UnknownPacketType},
        {"three bytes", Bytes{1, 0, 0}, WgError::UnknownPacketType},
        {"short data", Bytes(31, 0), WgError::UnknownPacketType},
    };
    Bytes short_data(31, 0);
    short_data[0] = 4;
    to_b.push_back({"data below minimum", short_data, WgError::IncorrectPacketLength});
    Bytes unknown_data(64, 0);
    unknown_data[0] = 4;
    to_b.push_back({"data for no session", unknown_data, WgError::WrongIndex});
    Bytes stray_response(messages::kResponseSize, 0);
    stray_response[0] = 2;
    to_b.push_back({"response with zero mac", stray_response, WgError::InvalidMac});
    Bytes stray_cookie(messages::kCookieReplySize, 0);
    stray_cookie[0] = 3;
    to_b.push_back({"cookie reply unasked", stray_cookie, WgError::UnexpectedPacket});
    for (const auto& c : to_b) {
        Out r = recv_one(b, c.datagram);
        EXPECT_EQ(r.kind, Kind::Err) << c.name;
        EXPECT_EQ(r.error, c.expected) << c.name << ": " << to_string(r.error);
    }

    Out resp = recv_one(b, init.bytes);
    ASSERT_EQ(resp.type(), messages::kResponse);
    const std::vector<Case> to_a = {
        {"response mac1", flip(resp.bytes, messages::response::kMac1 + 15), WgError::InvalidMac},
        {"response truncated", resize(resp.bytes, 91), WgError::IncorrectPacketLength},
        {"cookie reply garbled", [&] {
             Bytes m(messages::kCookieReplySize, 0x55);
             m[0] = 3, m[1] = m[2] = m[3] = 0;
             std::copy(init.bytes.begin() + 4, init.bytes.begin() + 8, m.begin() + 4);  // our index: gets to AEAD
             return m;
         }(),
         WgError::InvalidAeadTag},
        {"cookie reply wrong index", [&] {
             Bytes m(messages::kCookieReplySize, 0);
             m[0] = 3;
             m[4] = static_cast<std::uint8_t>(init.bytes[4] + 1);
             return m;
         }(),
         WgError::WrongIndex},
    };
    for (const auto& c : to_a) {
        Out r = recv_one(a, c.datagram);
        EXPECT_EQ(r.kind, Kind::Err) << c.name;
        EXPECT_EQ(r.error, c.expected) << c.name << ": " << to_string(r.error);
    }
    auto data = recv(a, resp.bytes);
    ASSERT_EQ(data.at(0).type(), messages::kData);
    const Bytes& d = data[0].bytes;
    const std::vector<Case> data_cases = {
        {"data payload", flip(d, 20), WgError::InvalidAeadTag},
        {"data tag", flip(d, d.size() - 1), WgError::InvalidAeadTag},
        {"data counter", flip(d, messages::data::kCounter), WgError::InvalidAeadTag},
        {"data index", flip(d, messages::data::kReceiver), WgError::WrongIndex},
        {"data truncated", resize(d, d.size() - 16), WgError::InvalidAeadTag},
    };
    for (const auto& c : data_cases) {
        Out r = recv_one(b, c.datagram);
        EXPECT_EQ(r.kind, Kind::Err) << c.name;
        EXPECT_EQ(r.error, c.expected) << c.name << ": " << to_string(r.error);
    }
    EXPECT_EQ(recv_one(b, d).bytes, ipv4_packet(1));
}

// mac1 needs only the receiver's public key, so a forger can always get past it: the handshake's AEADs and
// indexes must catch what follows. (The indexes themselves are outside the handshake's hash: a response with
// a rewritten sender index is the protocol's own weakness to an on-path attacker, who can drop packets anyway.)
TEST_F(TunnelTest, ForgedHandshakesWithValidMac1Refused) {
    auto remac = [](Bytes m, std::size_t flip_at, const PublicKey& receiver) {
        m[flip_at] ^= 0x01;
        crypto::Hash key;
        const std::string_view label = cookie::kLabelMac1;
        EXPECT_TRUE(crypto::blake2s({crypto::Bytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()),
                                  receiver},
                                 key));
        crypto::Mac mac1;
        EXPECT_TRUE(crypto::keyed_blake2s(key, crypto::Bytes(m).first(m.size() - 32), mac1));
        std::copy(mac1.begin(), mac1.end(), m.end() - 32);
        return m;
    };
    Out init = send(a, ipv4_packet(1));
    using namespace messages;
    for (auto [name, at, expected] : {std::tuple{"ephemeral", initiation::kEphemeral + 5, WgError::InvalidAeadTag},
                                      std::tuple{"static", initiation::kStatic + 40, WgError::InvalidAeadTag},
                                      std::tuple{"timestamp", initiation::kTimestamp, WgError::InvalidAeadTag}}) {
        EXPECT_EQ(recv_one(b, remac(init.bytes, at, kb.pub)).error, expected) << "initiation " << name;
    }
    Out resp = recv_one(b, init.bytes);
    ASSERT_EQ(resp.type(), kResponse);
    for (auto [name, at, expected] : {std::tuple{"ephemeral", response::kEphemeral + 1, WgError::InvalidAeadTag},
                                      std::tuple{"empty", response::kEmpty + 15, WgError::InvalidAeadTag},
                                      std::tuple{"receiver", response::kReceiver, WgError::WrongIndex}}) {
        EXPECT_EQ(recv_one(a, remac(resp.bytes, at, ka.pub)).error, expected) << "response " << name;
    }
    // None of it disturbed the real exchange.
    auto data = recv(a, resp.bytes);
    EXPECT_EQ(recv_one(b, data.at(0).bytes).bytes, ipv4_packet(1));
}

TEST_F(TunnelTest, DecryptedGarbageThatIsNoIpPacketRefused) {
    connect(a, b, ipv4_packet(1));
    Bytes not_ip(40, 0x11);
    EXPECT_EQ(recv_one(b, send(a, not_ip).bytes).error, WgError::InvalidPacket);
    Bytes lying = ipv4_packet(2);
    lying[3] = static_cast<std::uint8_t>(lying[3] + 9);  // total length beyond the packet and its padding
    EXPECT_EQ(recv_one(b, send(a, lying).bytes).error, WgError::InvalidPacket);
    Bytes v6 = ipv6_packet(3);
    v6[5] = static_cast<std::uint8_t>(v6[5] + 16);
    EXPECT_EQ(recv_one(b, send(a, v6).bytes).error, WgError::InvalidPacket);
}

TEST_F(TunnelTest, SmallOutputBuffersRefusedWithoutLosingState) {
    std::vector<std::uint8_t> tiny(100);
    const Bytes packet = ipv4_packet(1);
    auto r = a.encapsulate(packet, tiny);
    EXPECT_EQ(r.kind, Kind::Err);
    EXPECT_EQ(r.error, WgError::DestinationBufferTooSmall);
    EXPECT_EQ(a.queued_packets(), 0u);
    connect(a, b, packet);
    Out big = send(a, ipv4_packet(2, 1400));
    std::vector<std::uint8_t> small(64);
    auto d = b.decapsulate(std::nullopt, big.bytes, small);
    EXPECT_EQ(d.error, WgError::DestinationBufferTooSmall);
    // The packet was not consumed by the failed attempt.
    EXPECT_EQ(recv_one(b, big.bytes).bytes, ipv4_packet(2, 1400));
}

TEST(TunnelCreateTest, RefusesUnusableKeysAndIndexes) {
    Keys k = make_keys();
    const PublicKey zero{};
    auto bad_peer = WgTunnel::create(k.priv, zero, std::nullopt, 1);
    ASSERT_FALSE(bad_peer.has_value());
    EXPECT_EQ(bad_peer.error().message(), "the peer's public key is not a usable X25519 key");
    auto bad_index = WgTunnel::create(k.priv, make_keys().pub, std::nullopt, 1u << 24);
    ASSERT_FALSE(bad_index.has_value());
    EXPECT_EQ(bad_index.error().message(), "tunnel index 16777216 is not below 2^24");
}

TEST(SessionTest, CounterSpaceExhaustionStopsSending) {
    noise::SessionKeys keys;
    tavik_base::random::fill(keys.send.span());
    keys.receive = keys.send;
    auto s = Session::create(keys, Instant{});
    ASSERT_TRUE(s);
    Bytes out(64);
    s->set_send_counter_for_testing(timers::kRejectAfterMessages - 1);
    auto last = s->encrypt(Bytes(8, 1), out);
    ASSERT_TRUE(last.has_value());
    Bytes plain(64);
    // Its own receive side (same key) takes the last counter.
    ASSERT_TRUE(s->decrypt(std::span(out).first(*last), plain).has_value());
    EXPECT_FALSE(s->can_send());
    auto refused = s->encrypt(Bytes(8, 1), out);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), WgError::NoCurrentSession);
}

}  // namespace
}  // namespace tavik_wireguard
