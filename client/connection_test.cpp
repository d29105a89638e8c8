// Path dialling, path I/O and the connection manager against the test far end on loopback: real TLS,
// real WebSocket, real relays that refuse, stall, close and come back. The test thread owns the manager
// (as the I/O loop will); its asynchronous operations run on the pool beside the path and dial tasks.

#include "client/connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "client/connection_test_support.hpp"
#include "core/obfuscation/obfuscator.hpp"
#include "core/types.hpp"
#include "testbed/farend/farend.hpp"
#include "transport/testing/test_peers.hpp"

namespace tavik_client::connection {
namespace {

namespace asio = boost::asio;
namespace log = tavik_base::log;
namespace types = tavik_core::types;
using relay_discovery::EndpointTransport;
using relay_discovery::MgmtEndpoint;
using tavik_testbed::FarEnd;
using tavik_testbed::FarEndOptions;
using namespace std::chrono_literals;
using namespace tavik_client::connection::testing;

constexpr const char* kTarget = "tavik_client::connection";

std::string hex4(const SessionId& id) {
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", id[0], id[1], id[2], id[3]);
}

// Client-side TCP connections to `port` that are still established (from /proc/net/tcp and tcp6).
int established_to(std::uint16_t port) {
    int n = 0;
    for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto remote_port = std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16);
            if (remote_port == port && state == "01") ++n;
        }
    }
    return n;
}

class Net : public ::testing::Test {
  protected:
    void SetUp() override {
        auto r = tavik_base::Runtime::create(4);
        ASSERT_TRUE(r);
        rt = std::move(r).value();
    }

    void start(std::size_t relays, std::size_t endpoints_per_relay = 1, bool echo = true) {
        FarEndOptions o;
        o.relays = relays;
        o.data_endpoints_per_relay = endpoints_per_relay;
        o.echo_stream0 = echo;
        auto f = FarEnd::start(std::move(o));
        ASSERT_TRUE(f) << f.error().message();
        far = std::move(f).value();
    }

    Endpoint endpoint(std::size_t relay, std::size_t index = 0) const {
        Endpoint ep;
        ep.ip = tavik_base::IpAddr::parse("127.0.0.1").value();
        ep.port = far->data_ports(relay).at(index);
        ep.transport = EndpointTransport::Wss;
        ep.cert_hash = far->relay_pin_hex(relay);
        return ep;
    }

    RelayInfo relay(std::size_t r) const {
        RelayInfo info;
        info.id = fmt::format("r{}", r);
        info.region = "test";
        for (std::size_t i = 0; i < far->data_ports(r).size(); ++i) info.endpoints.push_back(endpoint(r, i));
        for (auto port : far->mgmt_ports(r)) {
            MgmtEndpoint m;
            m.ip = tavik_base::IpAddr::parse("127.0.0.1").value();
            m.port = port;
            m.cert_hash = far->relay_pin_hex(r);
            info.mgmt_endpoints.push_back(std::move(m));
        }
        return info;
    }

    std::vector<RelayInfo> relays() const {
        std::vector<RelayInfo> out;
        for (std::size_t r = 0; r < far->relay_count(); ++r) out.push_back(relay(r));
        return out;
    }

    std::unique_ptr<ConnectionManager> manager(std::uint8_t num_paths, std::string token = "user-token-1",
                                               std::chrono::milliseconds probe_timeout = kProbeTimeout) {
        ClientConfig cfg;
        cfg.user_token = tavik_base::SecretString(std::move(token));
        cfg.desired_region = "eu";
        cfg.server_public_key = far->server_public_key();
        cfg.num_paths = num_paths;
        return std::move(ConnectionManager::create(std::move(cfg), ConnectionManager::Clock::now, probe_timeout)).value();
    }

    template <typename T>
    T run(asio::awaitable<T> aw) {
        return run_on(*rt, std::move(aw));
    }

    // The one far-end session (the newest when there are several).
    FarEnd::SessionInfo session_at_far() const {
        auto s = far->sessions();
        EXPECT_FALSE(s.empty());
        return s.empty() ? FarEnd::SessionInfo{} : s.back();
    }

    std::size_t live_paths_at_far() const {
        std::size_t n = 0;
        for (const auto& s : far->sessions())
            for (const auto& p : s.paths) n += p.live;
        return n;
    }

    // Drains until a retry has ended; its outcome.
    std::optional<RetryOutcome> retry_outcome(ConnectionManager& m) {
        std::optional<RetryOutcome> got;
        eventually([&] {
            m.drain_in_flight_dials();
            auto outcomes = m.take_retry_outcomes();
            if (!outcomes.empty()) got = outcomes.front();
            if (got) ConnectionManager::report_retry(*got);
            return got.has_value();
        }, 15s);
        return got;
    }

    // Drains until every path in `ids` has a writer.
    bool all_live(ConnectionManager& m, std::set<std::uint8_t> ids) {
        return eventually([&] {
            m.drain_in_flight_dials();
            for (auto id : ids)
                if (!m.has_writer(id)) return false;
            return true;
        });
    }

    std::vector<std::string> messages(log::Level level) const {
        std::vector<std::string> out;
        for (const auto& r : sink.records())
            if (r.level == level && r.target == kTarget) out.push_back(r.message);
        return out;
    }

    log::CaptureSink sink;
    std::unique_ptr<tavik_base::Runtime> rt;
    std::unique_ptr<FarEnd> far;
};

// ---- connect ----

TEST_F(Net, FirstSuccessThenBackgroundDials) {
    start(3);
    auto m = manager(3);
    ASSERT_TRUE(run(m->connect(relays())));

    auto first = sink.find("Path connected (first-success)", kTarget);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].level, log::Level::Info);
    const auto first_path = std::stoi(*first[0].field("path_id"));
    EXPECT_EQ(first[0].field("in_flight"), "2");
    EXPECT_LT(std::stoll(*first[0].field("elapsed_ms")), 5000);
    EXPECT_TRUE(m->has_writer(static_cast<std::uint8_t>(first_path)));
    EXPECT_TRUE(m->has_in_flight_dials());

    ASSERT_TRUE(all_live(*m, {0, 1, 2}));
    EXPECT_EQ(m->active_path_count(), 3u);
    EXPECT_FALSE(m->has_in_flight_dials());
    for (int p = 0; p < 3; ++p) {
        if (p == first_path) continue;
        EXPECT_EQ(sink.find(fmt::format("Path {} connected (background), relay r{}", p, p)).size(), 1u);
    }
    // One session at the far end with the three paths; every handshake names it.
    ASSERT_TRUE(far->wait_until([&] { return live_paths_at_far() == 3; }, 5s));
    ASSERT_EQ(far->sessions().size(), 1u);
    const auto& sid = m->session().session_id;
    std::set<std::uint8_t> ids;
    std::set<std::vector<std::uint8_t>> keys;
    for (const auto& text : far->handshakes()) {
        auto hs = tavik_base::json::from_str<types::ClientHandshake>(text);
        ASSERT_TRUE(hs);
        EXPECT_EQ(hs->session_id, Bytes(sid.begin(), sid.end()));
        const auto& eph = m->session().e2e.client_public();
        EXPECT_EQ(hs->eph_public_key, Bytes(eph.begin(), eph.end()));
        ids.insert(hs->path_id);
        keys.insert(hs->obfuscation_params.key);
    }
    EXPECT_EQ(ids, (std::set<std::uint8_t>{0, 1, 2}));
    EXPECT_EQ(keys.size(), 3u);
    EXPECT_TRUE(far->burn_reports().empty());
}

TEST_F(Net, FailedRelayIsReportedOnlyAfterASuccess) {
    start(2);
    far->set_refuse(0, true);
    auto m = manager(2);
    ASSERT_TRUE(run(m->connect(relays())));
    ASSERT_TRUE(eventually([&] {
        m->drain_in_flight_dials();
        return !m->has_in_flight_dials();
    }));

    // Whether path 0's failure came before the success (connect's warn line) or after it (the drain's),
    // relay r0 is reported once and r1 never.
    const auto warns = messages(log::Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(warns[0].starts_with("Path 0 failed to connect to relay r0")) << warns[0];
    auto first = sink.find("Path connected (first-success)");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].field("path_id"), "1");
    const bool failed_first = warns[0].starts_with("Path 0 failed to connect to relay r0: ");
    EXPECT_EQ(first[0].field("in_flight"), failed_first ? "0" : "1");
    EXPECT_TRUE(far->wait_until(
        [&] {
            return far->burn_reports() == std::map<std::string, std::size_t>{{"r0", 1}};
        },
        20s));
    EXPECT_FALSE(m->has_writer(0));
    EXPECT_FALSE(m->session().path_monitor.get(0)->active);
    EXPECT_EQ(m->active_path_count(), 1u);
}

TEST_F(Net, EveryDialFailing) {
    start(2);
    far->set_refuse(0, true);
    far->set_refuse(1, true);
    {
        auto m = manager(1);
        auto r = run(m->connect(relays()));
        ASSERT_FALSE(r);
        const auto& msg = r.error().message();
        EXPECT_TRUE(
            msg.starts_with("Failed to connect to any relay (1 attempt failed): r0 => relay r0: all 1 "
                            "endpoints failed; errors: Wss 127.0.0.1:"))
            << msg;
        EXPECT_EQ(msg.find("; r1 => "), std::string::npos);  // relay r1 was not dialled
    }
    {
        sink.clear();
        auto m = manager(2);
        auto r = run(m->connect(relays()));
        ASSERT_FALSE(r);
        const auto& msg = r.error().message();
        ASSERT_TRUE(msg.starts_with("Failed to connect to any relay (2 attempts failed): ")) << msg;
        // The detail entries follow the order the failures arrived in, as the warn lines show.
        const auto warns = messages(log::Level::Warn);
        ASSERT_EQ(warns.size(), 2u);
        const auto first_relay = warns[0].substr(std::string("Path 0 failed to connect to relay ").size(), 2);
        const auto second_relay =
            warns[1].substr(std::string("Path 0 failed to connect to relay ").size(), 2);
        const auto detail = msg.substr(msg.find("): ") + 3);
        EXPECT_TRUE(
            detail.starts_with(first_relay + " => relay " + first_relay + ": all 1 endpoints failed"));
        EXPECT_NE(detail.find("; " + second_relay + " => relay " + second_relay + ": all 1 endpoints failed"),
                  std::string::npos);
        EXPECT_FALSE(m->has_in_flight_dials());
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(far->burn_reports().empty());  // no report when every dial failed
}

TEST_F(Net, PathCountIsTheSmallerOfRelaysAndNumPaths) {
    start(3);
    {
        auto m = manager(2);
        ASSERT_TRUE(run(m->connect(relays())));
        ASSERT_TRUE(all_live(*m, {0, 1}));
        EXPECT_EQ(m->relays().size(), 3u);
        EXPECT_EQ(m->path_relays().size(), 2u);
        EXPECT_EQ(m->path_relays().at(1).id, "r1");
    }
    {
        auto m = manager(4);
        auto two = relays();
        two.pop_back();
        ASSERT_TRUE(run(m->connect(two)));
        ASSERT_TRUE(all_live(*m, {0, 1}));
        EXPECT_EQ(m->path_relays().size(), 2u);
        EXPECT_EQ(m->active_path_count(), 2u);
    }
    {
        // 300 relays, 3 paths: only the first three are dialled (the rest would fail: nothing listens).
        auto many = relays();
        for (int i = 3; i < 300; ++i) {
            RelayInfo unreachable = relay(0);
            unreachable.id = fmt::format("x{}", i);
            unreachable.endpoints[0].port = 1;
            many.push_back(std::move(unreachable));
        }
        auto m = manager(3);
        ASSERT_TRUE(run(m->connect(many)));
        ASSERT_TRUE(all_live(*m, {0, 1, 2}));
        EXPECT_EQ(m->relays().size(), 300u);
        EXPECT_EQ(m->path_relays().size(), 3u);
        EXPECT_TRUE(messages(log::Level::Warn).empty());
    }
}

// ---- dialling one relay ----

TEST_F(Net, OneRelayWithARefusingAStalledAndAWorkingEndpoint) {
    start(1, 3);
    using tavik_testbed::ListenerKind;
    far->set_listener_refuse(0, ListenerKind::Data, 0, true);
    far->set_listener_stall(0, ListenerKind::Data, 1, true);
    const auto ports = far->data_ports(0);
    const auto timeout = 1500ms;  // the dial's own is 8000 ms
    auto [dtx, drx] = tavik_base::channel<DownlinkPacket>(kDownlinkCapacity);
    auto [etx, erx] = tavik_base::channel<PathEvent>(kPathEventCapacity);
    const auto t0 = std::chrono::steady_clock::now();
    auto writer = run(dial_path_and_spawn_io(0, relay(0), Bytes{'x'}, dtx, etx, timeout));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(writer) << writer.error().message();
    EXPECT_GE(took, timeout);  // the stalled probe was waited for, though the working one answered at once
    EXPECT_EQ(sink.find(fmt::format(
                            "relay r0: chose endpoint Wss 127.0.0.1:{} sni=None (dropped 0 other successes)",
                            ports[2]))
                  .size(),
              1u);
    // The handshake went on the working endpoint.
    ASSERT_TRUE(far->wait_until([&] { return far->handshakes().size() == 1; }, 5s));
    EXPECT_EQ(far->handshakes()[0], "x");

    // Nothing works: every endpoint once, in order, in its own form.
    RelayInfo dead = relay(0);
    dead.id = "dead";
    dead.endpoints[2].cert_hash.pop_back();
    auto none = run(dial_path_and_spawn_io(1, dead, Bytes{'y'}, dtx, etx, 300ms));
    ASSERT_FALSE(none);
    const auto& msg = none.error().message();
    EXPECT_TRUE(msg.starts_with(fmt::format(
        "relay dead: all 3 endpoints failed; errors: Wss 127.0.0.1:{} -> WSS connect failed: ", ports[0])))
        << msg;
    EXPECT_NE(msg.find(fmt::format(" | Wss 127.0.0.1:{} -> timeout 300ms | ", ports[1])), std::string::npos)
        << msg;
    EXPECT_TRUE(msg.ends_with(fmt::format(
        " | Wss 127.0.0.1:{} -> invalid cert_hash: invalid TLS config: expected 64 hex chars, got 63",
        ports[2])))
        << msg;
}

TEST_F(Net, TwoSuccessesKeepOneAndCloseTheOther) {
    start(2);
    auto won = run(probe_endpoints("pair", {endpoint(0), endpoint(1)}, 3000ms));
    ASSERT_TRUE(won);
    const auto loser =
        won->endpoint.port == far->data_ports(0)[0] ? far->data_ports(1)[0] : far->data_ports(0)[0];
    EXPECT_EQ(
        sink.find(fmt::format(
                      "relay pair: chose endpoint Wss 127.0.0.1:{} sni=None (dropped 1 other successes)",
                      won->endpoint.port))
            .size(),
        1u);
    EXPECT_EQ(established_to(won->endpoint.port), 1);
    // Its socket is closed on the connection's strand, right after the destruction.
    EXPECT_TRUE(eventually([&] { return established_to(loser) == 0; }, 1s));
}

TEST_F(Net, RelayWithoutWssEndpointsIsNotDialled) {
    start(1);
    RelayInfo grpc_only = relay(0);
    grpc_only.endpoints[0].transport = EndpointTransport::Grpc;
    RelayInfo empty = relay(0);
    empty.endpoints.clear();
    for (const auto* r : {&grpc_only, &empty}) {
        auto [dtx, drx] = tavik_base::channel<DownlinkPacket>(4);
        auto [etx, erx] = tavik_base::channel<PathEvent>(4);
        auto w = run(dial_path_and_spawn_io(0, *r, Bytes{'{', '}'}, dtx, etx));
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().message(), "relay r0 has no endpoints with supported transports (Wss)");
    }
    EXPECT_TRUE(far->handshakes().empty());
}

// ---- frames ----

TEST_F(Net, UplinkFrameBytesAsTheRelayReceivesThem) {
    start(1);
    auto m = manager(1);
    ASSERT_TRUE(run(m->connect(relays())));
    // 60 payload bytes make an envelope of 93 + P bytes (P = 1..16 padding): send until P is 7.
    const Bytes payload(60, 0xC3);
    std::optional<Bytes> frame;
    std::uint32_t seq = 0;
    for (; seq < 400 && !frame; ++seq) {
        ASSERT_TRUE(m->send(0, payload));
        ASSERT_TRUE(far->wait_until(
            [&] {
                auto s = far->sessions();
                return s.size() == 1 && s[0].paths.size() == 1 && s[0].paths[0].frames_up == seq + 1;
            },
            5s));
        auto got = far->raw_frames_up(0).back();
        if (got.size() == 121) frame = got;
    }
    ASSERT_TRUE(frame) << "no 100-byte envelope in 400 sends";
    const auto& sid = m->session().session_id;
    const std::uint32_t s = seq - 1;
    Bytes header(sid.begin(), sid.end());
    header.insert(header.end(), {static_cast<std::uint8_t>(s >> 24), static_cast<std::uint8_t>(s >> 16),
                                 static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s), 0});
    EXPECT_EQ(Bytes(frame->begin(), frame->begin() + 21), header);
    // The envelope: pad length 7, the obfuscated session packet, 7 padding bytes; undone with the
    // parameters the relay received in the handshake it recorded, it is the 92-byte session packet.
    EXPECT_EQ((*frame)[21], 7);
    auto hs = tavik_base::json::from_str<types::ClientHandshake>(far->handshakes().at(0));
    ASSERT_TRUE(hs);
    auto obf = tavik_core::obfuscation::obfuscator::Obfuscator::create(hs->obfuscation_params);
    ASSERT_TRUE(obf);
    auto packet = obf->deobfuscate(Bytes(frame->begin() + 21, frame->end()));
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->size(), 4 + 60 + 28u);
    EXPECT_TRUE(far->wait_until([&] { return session_at_far().stream0_packets_up == seq; }, 5s));
}

TEST_F(Net, DownlinkFramesAsTheyArrive) {
    start(2);
    auto m = manager(2);
    ASSERT_TRUE(run(m->connect(relays())));
    ASSERT_TRUE(all_live(*m, {0, 1}));
    ASSERT_TRUE(far->wait_until([&] { return live_paths_at_far() == 2; }, 5s));
    auto downlink = m->take_downlink_rx();
    auto events = m->take_path_event_rx();

    // Frames of 20 bytes or fewer are dropped and do not end the path.
    for (std::size_t len : {0u, 1u, 20u}) far->send_short_frame(0, len);
    // A frame on relay 0's path carrying path id 1 is delivered with id 1 and opened with path 1's keys.
    far->send_frame_with_path_id(0, 1, 0, Bytes{1, 2, 3, 4, 5});
    auto packet = recv_within(downlink);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->path_id, 1);
    auto items = m->process_downlink(std::move(*packet));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], (DownlinkItem{0, Bytes{1, 2, 3, 4, 5}}));
    EXPECT_FALSE(events.try_recv());
    EXPECT_TRUE(messages(log::Level::Warn).empty());

    // Echoed stream-0 packets come back over both paths, each once (in the far end's order).
    for (std::uint8_t i = 0; i < 50; ++i) ASSERT_TRUE(m->send(0, Bytes(100, i)));
    std::multiset<std::uint8_t> seen;
    while (seen.size() < 50) {
        auto p = recv_within(downlink);
        ASSERT_TRUE(p) << seen.size();
        for (auto& [stream, data] : m->process_downlink(std::move(*p))) {
            EXPECT_EQ(stream, 0u);
            ASSERT_EQ(data.size(), 100u);
            seen.insert(data[0]);
        }
    }
    for (std::uint8_t i = 0; i < 50; ++i) EXPECT_EQ(seen.count(i), 1u) << int(i);
    EXPECT_EQ(m->active_path_count(), 2u);
}

// ---- path death and return ----

TEST_F(Net, PathDeathAndReconnect) {
    start(2);
    auto m = manager(2);
    ASSERT_TRUE(run(m->connect(relays())));
    ASSERT_TRUE(all_live(*m, {0, 1}));
    ASSERT_TRUE(far->wait_until([&] { return live_paths_at_far() == 2; }, 5s));  // both handshakes read
    auto events = m->take_path_event_rx();

    // The relay closes the path: its task logs, reports, and the manager takes it out of use.
    far->close_all(0, true);
    auto ev = recv_within(events);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->path_id, 0);
    EXPECT_EQ(messages(log::Level::Warn), std::vector<std::string>{"Path 0 recv failed, disconnecting"});
    m->mark_path_dead(0);
    EXPECT_EQ(m->active_path_count(), 1u);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(m->send(0, Bytes{1}));  // all on path 1

    {
        auto started = m->start_reconnect(0);
        ASSERT_TRUE(started && *started);  // started now, not "not yet"
    }
    EXPECT_TRUE(m->is_dialling(0));
    auto back = retry_outcome(*m);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->path_id, 0);
    EXPECT_EQ(back->outcome, ReconnectOutcome::Reconnected);
    EXPECT_EQ(sink.find("Path 0 reconnected successfully").size(), 1u);
    EXPECT_TRUE(m->has_writer(0));
    EXPECT_EQ(m->active_path_count(), 2u);
    // The redial carried fresh obfuscation parameters for the same session.
    ASSERT_TRUE(far->wait_until([&] { return far->handshakes().size() >= 3; }, 5s))
        << ::testing::PrintToString(far->handshakes());
    auto hs = far->handshakes();
    ASSERT_EQ(hs.size(), 3u);
    auto first = tavik_base::json::from_str<types::ClientHandshake>(hs[0]).value();
    auto again = tavik_base::json::from_str<types::ClientHandshake>(hs[2]).value();
    EXPECT_EQ(again.path_id, 0);
    EXPECT_EQ(again.session_id, first.session_id);
    EXPECT_EQ(again.obfuscation_params, m->session().find_path(0)->params);

    // The manager drops the path itself: the task closes with a close frame and still reports.
    sink.clear();
    m->mark_path_dead(1);
    ev = recv_within(events);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->path_id, 1);
    auto closing = sink.find("Path 1 writer closed, closing transport");
    ASSERT_EQ(closing.size(), 1u);
    EXPECT_EQ(closing[0].level, log::Level::Debug);

    // A failed redial: the outcome says so, the path stays out of use.
    far->stop_relay(0);
    std::this_thread::sleep_for(50ms);
    auto ev0 = recv_within(events);  // stopping the relay ended path 0 again
    ASSERT_TRUE(ev0);
    m->mark_path_dead(0);
    {
        auto started = m->start_reconnect(0);
        ASSERT_TRUE(started && *started);  // started now, not "not yet"
    }
    auto failed = retry_outcome(*m);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->outcome, ReconnectOutcome::AttemptFailed);
    auto warn = sink.find(
        "Path 0 reconnect attempt failed: relay r0: all 1 endpoints failed; errors: Wss 127.0.0.1:" +
        std::to_string(far->data_ports(0)[0]) +
        " -> WSS connect failed: connection failed: Connection refused");
    EXPECT_EQ(warn.size(), 1u) << ::testing::PrintToString(messages(log::Level::Warn));
    EXPECT_FALSE(m->has_writer(0));
    EXPECT_EQ(m->active_path_count(), 0u);
}

// A relay that closes every path right after its handshake: the path task ends at once, so its event and
// its dial's result race to the owner. In either order the path stays dead and without a writer, and no
// retry outcome says it came back; the event alone stands for its end. (The owner here plays the I/O loop,
// taking the event before or after the drain takes the result.)
TEST_F(Net, ARelayThatClosesRightAfterTheHandshakeNeverRevivesItsPath) {
    namespace tt = tavik_transport::testing;
    start(1);
    tt::TempDir dir;
    auto key = tt::generate_key(tt::KeyKind::EcP256);
    const auto cert = tt::make_cert(dir, "closer", key.get());
    tt::PythonWsServer closer(dir, cert, "script");  // a few messages, then a close frame
    RelayInfo closing;
    closing.id = "closer";
    Endpoint ep;
    ep.ip = closer.address().ip;
    ep.port = closer.address().port;
    ep.transport = EndpointTransport::Wss;
    ep.cert_hash = tavik_base::hex_encode(cert.pin);
    closing.endpoints.push_back(ep);

    auto m = manager(2);
    ASSERT_TRUE(run(m->connect({relay(0), closing})));
    ASSERT_TRUE(all_live(*m, {0}));
    auto events = m->take_path_event_rx();
    // The first dial of path 1 ends the same way; settle it as the loop would.
    auto first = recv_within(events, 10s);
    ASSERT_TRUE(first);
    ASSERT_TRUE(eventually([&] {
        m->drain_in_flight_dials();
        return !m->is_dialling(1);
    }));
    if (m->is_current(*first)) m->mark_path_dead(1);

    std::size_t rounds[2] = {0, 0};  // event first, result first
    for (int i = 0; i < 40 && (rounds[0] < 10 || rounds[1] < 10); ++i) {
        const bool event_first = i % 2 == 0;
        auto started = m->start_reconnect(1);
        ASSERT_TRUE(started && *started);
        auto ev = recv_within(events, 10s);  // the event is taken before any drain
        if (!ev) {  // the dial itself failed (the relay closed before the handshake went out)
            ASSERT_TRUE(retry_outcome(*m));
            continue;
        }
        ASSERT_EQ(ev->path_id, 1);
        ASSERT_TRUE(m->is_current(*ev));
        if (event_first) m->mark_path_dead(1);
        ASSERT_TRUE(eventually([&] {
            m->drain_in_flight_dials();
            return !m->is_dialling(1);
        }));
        if (!event_first) m->mark_path_dead(1);
        EXPECT_FALSE(m->has_writer(1));
        EXPECT_EQ(m->active_path_count(), 1u);
        EXPECT_TRUE(m->take_retry_outcomes().empty());
        ++rounds[event_first ? 0 : 1];
    }
    EXPECT_GE(rounds[0], 10u);
    EXPECT_GE(rounds[1], 10u);
    EXPECT_TRUE(sink.find("Path 1 reconnected successfully").empty());
    // Path 0 carried on all along.
    EXPECT_TRUE(m->has_writer(0));
    ASSERT_TRUE(m->send(0, Bytes{1, 2, 3}));
}

// A reset dials every path at once: a relay that never answers TLS holds up neither the reset nor the
// paths whose relays did answer, which carry traffic while its dial waits out the probe time-out (made
// longer than any test run, so that the dial is still waiting whatever the machine's load).
TEST_F(Net, AResetUsesEachPathAsSoonAsItsDialSucceeds) {
    start(2);
    auto m = manager(2, "user-token-1", 10min);
    ASSERT_TRUE(run(m->connect(relays())));
    ASSERT_TRUE(all_live(*m, {0, 1}));
    far->set_stall(1, true);
    m->reset_session();
    ASSERT_TRUE(all_live(*m, {0}));
    EXPECT_TRUE(m->is_dialling(1));
    EXPECT_FALSE(m->take_reset_done());
    ASSERT_TRUE(far->wait_until([&] { return live_paths_at_far() == 1; }, 5s));
    const auto before = far->raw_frames_up(0).size();
    for (std::uint8_t i = 0; i < 20; ++i) ASSERT_TRUE(m->send(0, Bytes(30, i)));
    EXPECT_EQ(m->counters().uplink_dropped.load(), 0u);
    ASSERT_TRUE(far->wait_until([&] { return far->raw_frames_up(0).size() == std::min<std::size_t>(before + 20, 256); }, 5s));
    EXPECT_TRUE(m->is_dialling(1));
}

TEST_F(Net, ResetSessionWithOneRelayDown) {
    start(3);
    auto m = manager(3);
    ASSERT_TRUE(run(m->connect(relays())));
    ASSERT_TRUE(all_live(*m, {0, 1, 2}));
    ASSERT_TRUE(far->wait_until([&] { return live_paths_at_far() == 3; }, 5s));
    const SessionId old_sid = m->session().session_id;
    const auto old_eph = m->session().e2e.client_public();
    auto old_downlink = m->take_downlink_rx();
    auto old_events = m->take_path_event_rx();
    std::map<std::uint8_t, types::ObfuscationParams> old_params;
    for (std::uint8_t p = 0; p < 3; ++p) old_params[p] = m->session().find_path(p)->params;

    far->stop_relay(2);
    const auto handshakes_before = far->handshakes().size();
    m->reset_session();  // never waits: the paths dial in the background
    auto downlink = m->take_downlink_rx();
    auto events = m->take_path_event_rx();
    ASSERT_TRUE(eventually([&] {
        m->drain_in_flight_dials();
        return m->take_reset_done();
    }));

    const SessionId sid = m->session().session_id;
    EXPECT_NE(sid, old_sid);
    EXPECT_NE(m->session().e2e.client_public(), old_eph);
    EXPECT_TRUE(m->has_writer(0));
    EXPECT_TRUE(m->has_writer(1));
    EXPECT_FALSE(m->has_writer(2));
    EXPECT_EQ(m->active_path_count(), 2u);
    EXPECT_FALSE(m->session().path_monitor.get(2)->active);
    for (std::uint8_t p = 0; p < 2; ++p) EXPECT_NE(m->session().find_path(p)->params, old_params[p]);
    EXPECT_EQ(m->path_relays().size(), 3u);

    EXPECT_EQ(sink.find("Performing full session reset (new session ID + E2E keys)").size(), 1u);
    EXPECT_EQ(sink.find("Path 0 reconnected after session reset (relay r0)").size(), 1u);
    EXPECT_EQ(sink.find("Path 1 reconnected after session reset (relay r1)").size(), 1u);
    auto failed = sink.find(
        "Path 2 failed to reconnect after session reset: relay r2: all 1 endpoints failed; errors: Wss "
        "127.0.0.1:" +
        std::to_string(far->data_ports(2)[0]) +
        " -> WSS connect failed: connection failed: Connection refused");
    ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(messages(log::Level::Warn));
    EXPECT_EQ(failed[0].level, log::Level::Warn);
    EXPECT_EQ(sink.find("Session reset complete. New session " + hex4(sid) + "...").size(), 1u);

    // Every later handshake and frame carries the new session.
    ASSERT_TRUE(far->wait_until([&] { return far->handshakes().size() == handshakes_before + 2; }, 5s));
    auto hs = far->handshakes();
    for (std::size_t i = handshakes_before; i < hs.size(); ++i) {
        auto h = tavik_base::json::from_str<types::ClientHandshake>(hs[i]).value();
        EXPECT_EQ(h.session_id, Bytes(sid.begin(), sid.end()));
        const auto& eph = m->session().e2e.client_public();
        EXPECT_EQ(h.eph_public_key, Bytes(eph.begin(), eph.end()));
    }
    const auto frames_before = far->raw_frames_up(0).size() + far->raw_frames_up(1).size();
    for (std::uint8_t i = 0; i < 40; ++i) ASSERT_TRUE(m->send(0, Bytes(30, i)));
    ASSERT_TRUE(far->wait_until(
        [&] { return far->raw_frames_up(0).size() + far->raw_frames_up(1).size() == frames_before + 40; },
        5s));
    for (std::size_t r = 0; r < 2; ++r) {
        auto frames = far->raw_frames_up(r);
        for (const auto& f : frames) {
            if (!std::equal(old_sid.begin(), old_sid.end(), f.begin())) {
                EXPECT_TRUE(std::equal(sid.begin(), sid.end(), f.begin()));
            }
        }
    }
    std::size_t echoed = 0;
    while (echoed < 40) {
        auto p = recv_within(downlink);
        ASSERT_TRUE(p) << echoed;
        echoed += m->process_downlink(std::move(*p)).size();
    }

    // The old paths' ends went into the old channels only.
    std::set<std::uint8_t> ended;
    while (ended.size() < 3) {
        auto ev = recv_within(old_events);
        ASSERT_TRUE(ev) << ended.size();
        ended.insert(ev->path_id);
    }
    EXPECT_FALSE(events.try_recv());
    EXPECT_FALSE(downlink.try_recv());
}

}  // namespace
}  // namespace tavik_client::connection
