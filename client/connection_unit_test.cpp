// The connection manager's logic that needs no relay: frames, handshake records, the periodic adaptation on
// a clock moved by hand, the reorder poll, path liveness and the draining of background dial results. The
// paths here are plain channels the test holds; the networked behaviour is in connection_test.cpp.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "client/connection.hpp"
#include "client/far_end_stub.hpp"
#include "core/obfuscation/obfuscator.hpp"

namespace tavik_client::connection {

// Reaches the fields that only a connect or a dial would fill otherwise.
struct ConnectionManagerTestAccess {
    static void add_writer(ConnectionManager& m, std::uint8_t path_id, PathWriter w) {
        m.paths_.insert_or_assign(path_id, std::move(w));
    }
    // Dials of `paths` in flight, whose results the test sends on the returned sender.
    static tavik_base::Sender<PathDialResult> set_in_flight(ConnectionManager& m, std::vector<std::uint8_t> paths,
                                                            boost::asio::any_io_executor ex) {
        m.dials_ = ChannelEnds<PathDialResult>::make(8);
        m.dialling_.insert(paths.begin(), paths.end());
        m.executor_ = std::move(ex);
        return m.dials_->tx;
    }
    static void set_latest_dial(ConnectionManager& m, std::uint8_t path_id, DialId dial) {
        m.latest_dial_[path_id] = dial;
    }
    static void set_relays(ConnectionManager& m, std::vector<RelayInfo> relays) {
        m.relays_ = std::move(relays);
    }
    static tavik_base::Result<Bytes> handshake(ConnectionManager& m, std::uint8_t path_id,
                                               const tavik_core::types::ObfuscationParams& params) {
        return m.build_handshake(path_id, params);
    }
};

namespace {

namespace asio = boost::asio;
namespace log = tavik_base::log;
namespace types = tavik_core::types;
using session::testing_support::FarEnd;
using Access = ConnectionManagerTestAccess;
using Clock = ConnectionManager::Clock;
using namespace std::chrono_literals;

struct ManualClock {
    Clock::time_point now = Clock::now();
};

struct Fixture : ::testing::Test {
    void SetUp() override {
        ClientConfig cfg;
        cfg.user_token = tavik_base::SecretString("tok-123");
        cfg.desired_region = "eu";
        cfg.server_public_key = far.public_key();
        cfg.num_paths = 3;
        auto m = ConnectionManager::create(std::move(cfg), [c = clock] { return c->now; });
        ASSERT_TRUE(m);
        mgr = std::move(m).value();
        rt = std::move(tavik_base::Runtime::create(2)).value();
    }

    template <typename T>
    T run(asio::awaitable<T> aw) {
        return rt->block_on(std::move(aw));
    }

    // A live path whose frames land in the returned receiver.
    tavik_base::Receiver<QueuedFrame> live_path(std::uint8_t id) {
        mgr->session().add_path(id);
        auto [tx, rx] = tavik_base::channel<QueuedFrame>(kWriterCapacity);
        Access::add_writer(*mgr, id, std::move(tx));
        far.learn(mgr->session());
        return std::move(rx);
    }
    tavik_base::Receiver<QueuedFrame> live_path0() { return live_path(0); }

    FarEnd far;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<ConnectionManager> mgr;
    std::unique_ptr<tavik_base::Runtime> rt;
    log::CaptureSink sink;
};

bool weighted(const ConnectionManager& m, std::uint8_t path_id) {
    for (const auto& [id, w] : m.session().distributor.scheduler.weights())
        if (id == path_id) return w > 0;
    return false;
}

RelayInfo relay_named(std::string id) {
    RelayInfo r;
    r.id = std::move(id);
    return r;
}

TEST(Frames, EncodeLaysOutHeaderThenPayload) {
    SessionId sid;
    for (int i = 0; i < 16; ++i) sid[i] = static_cast<std::uint8_t>(0xA0 + i);
    Bytes envelope(100);
    for (int i = 0; i < 100; ++i) envelope[i] = static_cast<std::uint8_t>(i);
    const Bytes frame = encode_frame(sid, 0x01020304, 7, envelope);
    ASSERT_EQ(frame.size(), 121u);
    Bytes want = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA,
                  0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0x01, 0x02, 0x03, 0x04, 0x07};
    want.insert(want.end(), envelope.begin(), envelope.end());
    EXPECT_EQ(frame, want);
}

TEST(Frames, ParseTakesSequencePathAndPayload) {
    struct Case {
        std::size_t len;
        bool is_frame;
    };
    for (const auto c : {Case{0, false}, Case{1, false}, Case{20, false}, Case{21, true}, Case{22, true}}) {
        Bytes msg(c.len, 0xEE);
        if (c.len >= 21) {
            msg[16] = 0xFF, msg[17] = 0x00, msg[18] = 0x00, msg[19] = 0x01, msg[20] = 9;
        }
        auto p = parse_frame(msg);
        ASSERT_EQ(p.has_value(), c.is_frame) << c.len;
        if (!p) continue;
        EXPECT_EQ(p->seq, 0xFF000001u);
        EXPECT_EQ(p->path_id, 9);
        EXPECT_EQ(p->data, Bytes(c.len - 21, 0xEE));
    }
}

TEST_F(Fixture, HandshakesShareTheSessionButNotTheirSeal) {
    auto p0 = mgr->session().add_path(0);
    auto p1 = mgr->session().add_path(1);
    auto h0 = Access::handshake(*mgr, 0, p0);
    auto h1 = Access::handshake(*mgr, 1, p1);
    ASSERT_TRUE(h0 && h1);
    auto r0 = tavik_base::json::from_slice<types::ClientHandshake>(*h0);
    auto r1 = tavik_base::json::from_slice<types::ClientHandshake>(*h1);
    ASSERT_TRUE(r0 && r1);
    const auto& sid = mgr->session().session_id;
    const auto& eph = mgr->session().e2e.client_public();
    for (const auto* h : {&*r0, &*r1}) {
        EXPECT_EQ(h->session_id, Bytes(sid.begin(), sid.end()));
        EXPECT_EQ(h->eph_public_key, Bytes(eph.begin(), eph.end()));
        std::array<std::uint8_t, 32> digest{};
        SHA256(far.public_key().data(), far.public_key().size(), digest.data());
        EXPECT_EQ(h->target_server_pubkey_hash, digest);
        // The sealed payload is the credential: ephemeral key, nonce, JSON, tag.
        EXPECT_EQ(h->e2e_encrypted_payload.size(),
                  tavik_core::crypto::kSealedBoxOverhead +
                      std::string(R"({"user_token":"tok-123","desired_region":"eu"})").size());
    }
    EXPECT_EQ(r0->path_id, 0);
    EXPECT_EQ(r1->path_id, 1);
    EXPECT_EQ(r0->obfuscation_params, p0);
    EXPECT_EQ(r1->obfuscation_params, p1);
    EXPECT_NE(r0->e2e_encrypted_payload, r1->e2e_encrypted_payload);
    EXPECT_NE(Bytes(r0->e2e_encrypted_payload.begin(), r0->e2e_encrypted_payload.begin() + 32),
              Bytes(r1->e2e_encrypted_payload.begin(), r1->e2e_encrypted_payload.begin() + 32));
}

TEST_F(Fixture, ConnectWithNothingToDialChangesNothing) {
    auto empty = run(mgr->connect({}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "Failed to connect to any relay");
    EXPECT_TRUE(mgr->relays().empty());

    ClientConfig cfg;
    cfg.server_public_key = far.public_key();
    cfg.num_paths = 0;
    auto zero = std::move(ConnectionManager::create(std::move(cfg))).value();
    auto r = run(zero->connect({relay_named("a"), relay_named("b")}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to connect to any relay");
    EXPECT_TRUE(zero->relays().empty());
    EXPECT_TRUE(zero->path_relays().empty());
}

TEST_F(Fixture, SendFramesTheEnvelopeForTheChosenPath) {
    auto frames = live_path0();
    const Bytes payload(67, 0x5A);
    for (std::uint32_t seq = 0; seq < 3; ++seq) {
        const auto before = std::chrono::steady_clock::now();
        ASSERT_TRUE(mgr->send(0, payload));
        auto queued = frames.try_recv();
        ASSERT_TRUE(queued);
        // Stamped on the steady clock the path task judges its age by, not on the manager's own clock
        // (which this fixture moves by hand).
        EXPECT_GE(queued->queued, before);
        EXPECT_LE(queued->queued, std::chrono::steady_clock::now());
        const Bytes* frame = &queued->message;
        const auto& sid = mgr->session().session_id;
        ASSERT_GT(frame->size(), kFrameHeaderLen);
        EXPECT_TRUE(std::equal(sid.begin(), sid.end(), frame->begin()));
        EXPECT_EQ(Bytes(frame->begin() + 16, frame->begin() + 21),
                  (Bytes{0, 0, 0, static_cast<std::uint8_t>(seq), 0}));
        auto opened = far.open(0, Bytes(frame->begin() + kFrameHeaderLen, frame->end()));
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->first, 0u);
        EXPECT_EQ(opened->second, payload);
    }
}

TEST_F(Fixture, SendFailures) {
    // No active path at all.
    auto none = mgr->send(0, Bytes{1});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "Failed to distribute packet");

    // The path's task has ended (its receiver is gone) and its event not yet handled: it takes nothing, and
    // the datagram is dropped without an error, as on a path with a full writer.
    { auto gone = live_path0(); }
    EXPECT_TRUE(mgr->send(0, Bytes{1}));
    EXPECT_EQ(mgr->counters().uplink_dropped.load(), 1u);

    // A record active without a writer: dropped likewise, no error.
    mgr->mark_path_dead(0);
    mgr->session().path_monitor.get_mut(0)->mark_active();
    mgr->session().distributor.update_weights(mgr->session().path_monitor);
    EXPECT_TRUE(mgr->send(0, Bytes{1}));
    EXPECT_EQ(mgr->counters().uplink_dropped.load(), 2u);
}

TEST_F(Fixture, AFullWriterIsPassedOverAndWithEveryWriterFullDatagramsAreDropped) {
    auto frames0 = live_path(0);
    auto frames1 = live_path(1);
    const Bytes payload(10, 1);
    // Fill path 0's writer, as a relay that stopped reading would: everything else goes to path 1.
    std::size_t sent = 0;
    while (frames0.size() < kWriterCapacity) {
        ASSERT_TRUE(mgr->send(0, payload));
        while (frames1.try_recv()) {
        }
        ASSERT_LT(++sent, 4 * kWriterCapacity) << "path 0 never filled";
    }
    const std::size_t on1 = frames1.size();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(mgr->send(0, payload));
    EXPECT_EQ(frames0.size(), kWriterCapacity);
    EXPECT_EQ(frames1.size(), on1 + 100);
    EXPECT_EQ(mgr->counters().uplink_dropped.load(), 0u);

    // Both full: dropped and counted, never waited for, and no sequence number spent on them.
    while (frames1.size() < kWriterCapacity) ASSERT_TRUE(mgr->send(0, payload));
    const auto sent_before = mgr->session().distributor.seq_counter.load();
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(mgr->send(0, payload));
    EXPECT_EQ(mgr->counters().uplink_dropped.load(), 10u);
    EXPECT_EQ(mgr->session().distributor.seq_counter.load(), sent_before);

    // Room again on path 0 only: it takes the next datagram, whose number follows on without a gap.
    auto first = frames0.try_recv();
    ASSERT_TRUE(first);
    ASSERT_TRUE(mgr->send(0, payload));
    EXPECT_EQ(frames0.size(), kWriterCapacity);
    EXPECT_EQ(mgr->session().distributor.seq_counter.load(), sent_before + 1);
}

TEST_F(Fixture, AdaptationEveryFiveSecondsOfDownlinkOnly) {
    live_path0();
    const auto t0 = clock->now;
    std::uint32_t seq = 0;
    auto packet = [&] { return DownlinkPacket{far.seal(0, 0, Bytes{1, 2, 3}), seq++, 0}; };
    // One active path without samples: its average is 1 s, so the adapted time-out is 1 s + 50 ms.
    const auto adapted = 1050ms;
    ASSERT_EQ(mgr->session().reorder.timeout, 200ms);

    clock->now = t0 + 4900ms;
    EXPECT_EQ(mgr->process_downlink(packet()).size(), 1u);
    EXPECT_EQ(mgr->last_adapt(), t0);
    EXPECT_EQ(mgr->session().reorder.timeout, 200ms);

    clock->now = t0 + 5000ms;
    EXPECT_EQ(mgr->process_downlink(packet()).size(), 1u);
    EXPECT_EQ(mgr->last_adapt(), t0 + 5000ms);
    EXPECT_EQ(mgr->session().reorder.timeout, adapted);

    mgr->session().reorder.timeout = 200ms;  // so the next adaptation shows
    clock->now = t0 + 9900ms;
    mgr->process_downlink(packet());
    EXPECT_EQ(mgr->last_adapt(), t0 + 5000ms);
    EXPECT_EQ(mgr->session().reorder.timeout, 200ms);

    // A minute of silence with reorder polls: no adaptation.
    for (int s = 10; s <= 70; ++s) {
        clock->now = t0 + std::chrono::seconds(s);
        mgr->poll_reorder();
    }
    EXPECT_EQ(mgr->last_adapt(), t0 + 5000ms);
    EXPECT_EQ(mgr->session().reorder.timeout, 200ms);

    mgr->process_downlink(packet());
    EXPECT_EQ(mgr->last_adapt(), t0 + 70s);
    EXPECT_EQ(mgr->session().reorder.timeout, adapted);
}

TEST_F(Fixture, ReorderPollDropsUndecryptablePacketsSilently) {
    live_path0();
    // Bytes that de-obfuscate but do not decrypt: obfuscated with the path's own parameters.
    auto obfuscator = std::move(tavik_core::obfuscation::obfuscator::Obfuscator::create(
                                    mgr->session().find_path(0)->params))
                          .value();
    const Bytes garbage = obfuscator.obfuscate(Bytes(40, 0x33));

    // Packet 0 is missing, so 1..4 wait behind the gap.
    EXPECT_TRUE(mgr->process_downlink({far.seal(0, 7, Bytes{9, 9}), 1, 0}).empty());
    EXPECT_TRUE(mgr->process_downlink({garbage, 2, 0}).empty());
    EXPECT_TRUE(mgr->process_downlink({far.seal_raw(0, Bytes{0, 0, 0, 8}), 3, 0}).empty());
    EXPECT_TRUE(mgr->process_downlink({far.seal_raw(0, Bytes{0, 0, 8}), 4, 0}).empty());
    EXPECT_TRUE(mgr->poll_reorder().empty());  // the gap's time-out has not passed

    clock->now += 250ms;
    const auto items = mgr->poll_reorder();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], (DownlinkItem{7, Bytes{9, 9}}));
    EXPECT_EQ(items[1], (DownlinkItem{8, Bytes{}}));  // exactly 4 bytes: an empty payload; 3 bytes: nothing
    auto decrypt_lines = [&] {
        std::size_t n = 0;
        for (const auto& r : sink.records()) n += r.message.starts_with("downlink E2E decrypt failed: ");
        return n;
    };
    EXPECT_EQ(decrypt_lines(), 0u);

    // The same kind of packet arriving in order goes through the session, which does log it.
    EXPECT_TRUE(mgr->process_downlink({garbage, 5, 0}).empty());
    EXPECT_EQ(decrypt_lines(), 1u);
    EXPECT_TRUE(far.ok());
}

TEST_F(Fixture, PathDeathAndReturn) {
    auto frames = live_path0();
    mgr->session().add_path(1);  // a second path, active, never given a writer
    ASSERT_EQ(mgr->active_path_count(), 2u);

    mgr->mark_path_dead(0);
    EXPECT_FALSE(mgr->has_writer(0));
    EXPECT_FALSE(mgr->session().path_monitor.get(0)->active);
    EXPECT_EQ(mgr->active_path_count(), 1u);
    EXPECT_FALSE(weighted(*mgr, 0));
    auto lines =
        sink.find("Path 0 marked dead, scheduler updated (1 active paths)", "tavik_client::connection");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Info);
    // Its writer is gone, so the channel reports closed once drained.
    EXPECT_EQ(frames.try_recv().error(), tavik_base::TryRecvError::Closed);

    // A path without writer: marked inactive all the same, and logged.
    mgr->mark_path_dead(1);
    EXPECT_FALSE(mgr->session().path_monitor.get(1)->active);
    EXPECT_EQ(sink.find("Path 1 marked dead, scheduler updated (0 active paths)").size(), 1u);
    // A path the session never heard of: nothing to mark, still logged.
    mgr->mark_path_dead(9);
    EXPECT_EQ(sink.find("Path 9 marked dead, scheduler updated (0 active paths)").size(), 1u);

    // Without a writer the path could carry nothing: it stays out of use.
    const auto before = sink.records().size();
    mgr->mark_path_alive(0);
    EXPECT_FALSE(mgr->session().path_monitor.get(0)->active);
    EXPECT_EQ(mgr->active_path_count(), 0u);

    auto [writer, back] = tavik_base::channel<QueuedFrame>(kWriterCapacity);
    Access::add_writer(*mgr, 0, std::move(writer));
    mgr->session().path_monitor.get_mut(0)->record_failure();
    mgr->mark_path_alive(0);
    EXPECT_TRUE(mgr->session().path_monitor.get(0)->active);
    EXPECT_EQ(mgr->session().path_monitor.get(0)->consecutive_failures, 0u);
    EXPECT_TRUE(weighted(*mgr, 0));
    EXPECT_EQ(sink.records().size(), before);  // no log line
}

TEST_F(Fixture, ReconnectOfAnUnknownPathIsAnErrorWithoutADial) {
    const auto before = sink.records().size();
    auto r = mgr->start_reconnect(7);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No relay info for path 7");
    EXPECT_EQ(sink.records().size(), before);
    EXPECT_EQ(mgr->session().path_monitor.get(7), nullptr);
    EXPECT_FALSE(mgr->has_in_flight_dials());
}

// Frames that do not de-obfuscate count against the path whose connection carried them, whatever path id
// they claim: a relay labelling garbage with another path's id switches off its own path, not the other.
TEST_F(Fixture, UndecodableFramesSwitchOffThePathThatCarriedThem) {
    auto frames0 = live_path(0);
    auto frames1 = live_path(1);
    const Bytes undecodable{0xFF};  // an envelope shorter than its pad length byte says
    for (std::uint32_t i = 0; i < 2; ++i)
        EXPECT_TRUE(mgr->process_downlink({undecodable, 100 + i, /*path_id=*/1, /*arrived_on=*/0}).empty());
    EXPECT_TRUE(mgr->has_writer(0));
    EXPECT_TRUE(mgr->session().path_monitor.get(0)->active);
    EXPECT_TRUE(mgr->process_downlink({undecodable, 102, 1, 0}).empty());

    // The third in a row: path 0 goes out of use and loses its writer, so its task ends and reports, and
    // the I/O loop redials it like any dead path. Path 1 is untouched.
    EXPECT_FALSE(mgr->has_writer(0));
    EXPECT_FALSE(mgr->session().path_monitor.get(0)->active);
    EXPECT_EQ(frames0.try_recv().error(), tavik_base::TryRecvError::Closed);
    EXPECT_TRUE(mgr->has_writer(1));
    EXPECT_TRUE(mgr->session().path_monitor.get(1)->active);
    EXPECT_EQ(mgr->session().path_monitor.get(1)->failures, 0u);
    EXPECT_EQ(sink.find("Path 0 switched off: 3 frames in a row on it did not de-obfuscate").size(), 1u);

    // A flood of them costs a few warnings per window, with the count of those held back.
    for (std::uint32_t i = 0; i < 100000; ++i) mgr->process_downlink({undecodable, 200 + i, 1, 1});
    std::size_t warnings = 0;
    for (const auto& r : sink.records()) warnings += r.target == "tavik_client::session";
    EXPECT_LE(warnings, 2 * tavik_base::log::LogLimit::kDefaultBurst);
    EXPECT_GE(warnings, 3u);
}

// Only frames that fail in a row switch a path off: one that de-obfuscates ends the run on the connection
// that carried it. Frames still queued from an earlier connection of the path answer for nothing.
TEST_F(Fixture, AFrameThatDeobfuscatesEndsTheRunOfUndecodableOnes) {
    struct Case {
        const char* name;
        std::string frames;  // b: undecodable, g: decodable; o and G: the same from an earlier connection
        bool switched_off;
    };
    std::string scattered;  // three rounds of 300 good frames and one bad one
    for (int round = 0; round < 3; ++round) scattered += std::string(300, 'g') + "b";
    for (const Case& c : std::vector<Case>{
             {"three in a row", "bbb", true},
             {"a good one between", "bbgbb", false},
             {"a good one, then three in a row", "bgbbb", true},
             {"scattered over the path's life", scattered, false},
             {"an earlier connection's good one does not end the run", "bbGb", true},
             {"an earlier connection's bad ones do not count", "ooobb", false},
         }) {
        sink.clear();
        auto frames = live_path(0);
        Access::set_latest_dial(*mgr, 0, 5);
        const Bytes undecodable{0xFF};  // an envelope shorter than its pad length byte says
        std::uint32_t seq = 0;
        for (char f : c.frames) {
            const bool earlier = f == 'o' || f == 'G';
            const bool good = f == 'g' || f == 'G';
            DownlinkPacket packet{good ? far.seal(0, 0, Bytes{1}) : undecodable, seq++, 0, 0, earlier ? DialId{4} : 5};
            mgr->process_downlink(std::move(packet));
        }
        EXPECT_EQ(!mgr->has_writer(0), c.switched_off) << c.name;
        EXPECT_EQ(!mgr->session().path_monitor.get(0)->active, c.switched_off) << c.name;
        EXPECT_EQ(sink.find("Path 0 switched off: 3 frames in a row on it did not de-obfuscate").size(),
                  c.switched_off ? 1u : 0u)
            << c.name;
    }
}

// A connection can end before its dial's result is taken in (a relay that closes right after the
// handshake): its path task's event and the result race. Whichever comes first, the path stays dead and
// without a writer, no retry outcome is handed on, and the event counts as the path's death.
TEST_F(Fixture, AConnectionThatEndedBeforeItsDialWasTakenInNeverRevivesThePath) {
    for (const bool event_first : {true, false}) {
        SCOPED_TRACE(event_first ? "the event first" : "the result first");
        sink.clear();
        mgr->session().add_path(0);
        mgr->session().path_monitor.get_mut(0)->mark_inactive();
        auto results_tx = Access::set_in_flight(*mgr, {0}, rt->executor());
        Access::set_latest_dial(*mgr, 0, 7);
        auto [w_tx, rx] = tavik_base::channel<QueuedFrame>(4);
        std::optional<tavik_base::Receiver<QueuedFrame>> w_rx(std::move(rx));
        const PathEvent event{0, 7};
        ASSERT_TRUE(mgr->is_current(event));
        EXPECT_FALSE(mgr->is_current(PathEvent{0, 6}));  // an earlier connection's end

        if (event_first) {
            mgr->mark_path_dead(0);  // as the loop does for a current event
        } else {
            w_rx.reset();  // the task has ended: its event is on its way
        }
        ASSERT_TRUE(results_tx.try_send(PathDialResult{0, relay_named("r0"), std::move(w_tx), DialKind::Retry, 7}));
        mgr->drain_in_flight_dials();
        EXPECT_FALSE(mgr->is_dialling(0));
        EXPECT_FALSE(mgr->has_writer(0));
        EXPECT_FALSE(mgr->session().path_monitor.get(0)->active);
        EXPECT_EQ(mgr->active_path_count(), 0u);
        EXPECT_TRUE(mgr->take_retry_outcomes().empty());
        EXPECT_TRUE(sink.find("Path 0 reconnected successfully").empty());
        if (w_rx) {
            EXPECT_EQ(w_rx->try_recv().error(), tavik_base::TryRecvError::Closed);  // the writer went with it
        }
        // The event still stands for the path's death: the loop retries the path from there.
        EXPECT_TRUE(mgr->is_current(event));
    }
}

TEST_F(Fixture, DrainWithNothingInFlightIsSilent) {
    mgr->drain_in_flight_dials();
    EXPECT_TRUE(sink.records().empty());
}

TEST_F(Fixture, DrainTakesWaitingResultsInArrivalOrder) {
    mgr->session().add_path(0);
    mgr->session().add_path(1);
    mgr->session().path_monitor.get_mut(0)->mark_inactive();
    mgr->session().path_monitor.get_mut(1)->mark_inactive();
    Access::set_relays(*mgr, {relay_named("r0"), relay_named("r1")});

    auto results_tx = Access::set_in_flight(*mgr, {0, 1}, rt->executor());
    mgr->drain_in_flight_dials();  // nothing waiting yet
    EXPECT_TRUE(mgr->has_in_flight_dials());
    EXPECT_TRUE(sink.records().empty());

    auto [w_tx, w_rx] = tavik_base::channel<QueuedFrame>(4);
    ASSERT_TRUE(results_tx.try_send(PathDialResult{1, relay_named("r1"), std::move(w_tx)}));
    ASSERT_TRUE(results_tx.try_send(
        PathDialResult{0, relay_named("r0"), tavik_base::unexpected(std::string("boom"))}));

    mgr->drain_in_flight_dials();
    auto recs = sink.records();
    std::vector<std::string> messages;
    for (const auto& r : recs) {
        if (r.target == "tavik_client::connection" && r.level != log::Level::Debug)
            messages.push_back(r.message);
    }
    EXPECT_EQ(messages,
              (std::vector<std::string>{"Path 1 connected (background), relay r1",
                                        "Path 0 failed to connect to relay r0 (background): boom"}));
    EXPECT_TRUE(mgr->has_writer(1));
    EXPECT_FALSE(mgr->has_writer(0));
    EXPECT_TRUE(mgr->session().path_monitor.get(1)->active);
    EXPECT_EQ(mgr->session().path_monitor.get(1)->avg_rtt(), std::chrono::milliseconds(50));
    EXPECT_FALSE(mgr->session().path_monitor.get(0)->active);
    EXPECT_EQ(mgr->active_path_count(), 1u);
    EXPECT_FALSE(mgr->has_in_flight_dials());
    // One failed-relay report was started: with no management endpoint in the list it stops at once.
    EXPECT_EQ(
        sink.find("burn-report skipped: BackendClient init failed: BackendClient: no relay in the supplied "
                  "list has any mgmt endpoint")
            .size(),
        1u);
}

// The retries' results are logged by kind and handed to the I/O loop in the order they ended.
TEST_F(Fixture, RetryResultsAreLoggedAndHandedOn) {
    mgr->session().add_path(0);
    mgr->session().add_path(1);
    auto results_tx = Access::set_in_flight(*mgr, {0, 1}, rt->executor());
    auto [w_tx, w_rx] = tavik_base::channel<QueuedFrame>(4);
    ASSERT_TRUE(results_tx.try_send(
        PathDialResult{1, relay_named("r1"), tavik_base::unexpected(std::string("refused")), DialKind::Retry}));
    ASSERT_TRUE(results_tx.try_send(PathDialResult{0, relay_named("r0"), std::move(w_tx), DialKind::Retry}));
    mgr->drain_in_flight_dials();
    EXPECT_TRUE(mgr->has_writer(0));
    EXPECT_FALSE(mgr->has_writer(1));
    const auto outcomes = mgr->take_retry_outcomes();
    ASSERT_EQ(outcomes.size(), 2u);
    for (const auto& o : outcomes) ConnectionManager::report_retry(o);
    EXPECT_EQ(sink.find("Path 1 reconnect attempt failed: refused").size(), 1u);
    EXPECT_EQ(sink.find("Path 0 reconnected successfully").size(), 1u);
    EXPECT_EQ(outcomes[0].path_id, 1);
    EXPECT_EQ(outcomes[0].outcome, ReconnectOutcome::AttemptFailed);
    EXPECT_EQ(outcomes[1].path_id, 0);
    EXPECT_EQ(outcomes[1].outcome, ReconnectOutcome::Reconnected);
    EXPECT_TRUE(mgr->take_retry_outcomes().empty());
}

TEST_F(Fixture, TakenReceiversLeaveClosedOnesBehind) {
    auto downlink = mgr->take_downlink_rx();
    auto events = mgr->take_path_event_rx();
    EXPECT_EQ(mgr->take_downlink_rx().try_recv().error(), tavik_base::TryRecvError::Closed);
    EXPECT_EQ(mgr->take_path_event_rx().try_recv().error(), tavik_base::TryRecvError::Closed);
    // The taken ones are the live channels: still open, empty.
    EXPECT_EQ(downlink.try_recv().error(), tavik_base::TryRecvError::Empty);
    EXPECT_EQ(events.try_recv().error(), tavik_base::TryRecvError::Empty);
}

}  // namespace
}  // namespace tavik_client::connection
