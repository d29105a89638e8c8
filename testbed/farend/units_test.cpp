// The far end's server-only pieces against fixed vectors that testdata/vectors.py computed from the protocol
// description with python3-cryptography (sealed box, session packets both ways, handshakes, obfuscated
// frames), and WebSocket framing against the examples of RFC 6455.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "core/test_support.hpp"
#include "crypto/x25519.hpp"
#include "testbed/farend/frame.hpp"
#include "testbed/farend/handshake.hpp"
#include "testbed/farend/http.hpp"
#include "testbed/farend/server_crypto.hpp"
#include "testbed/farend/vpn_server.hpp"
#include "testbed/farend/ws_codec.hpp"

namespace tavik_testbed::farend {
namespace {

using Bytes = std::vector<std::uint8_t>;

using tavik_core::testing::hex;
using tavik_core::testing::unhex;
using tavik_core::testing::unhex_array;
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- the vector file ----

struct SealedVector {
    // Both fields are hex. The plaintext is compared with what hex() returns, so its digits in the
    // file have to be lower case.
    std::string box, plaintext;
};
struct FrameVector {
    std::string frame;
    std::uint32_t seq = 0;
    std::string plaintext;
};
struct PathVector {
    std::string handshake;
    std::uint8_t path_id = 0;
    std::vector<FrameVector> frames;
    std::string packet, body;
};
// `counter` is the send counter expected just before this packet is encrypted, and `prefix` is the
// 4 bytes handed to encrypt_with so that the output can be compared byte for byte.
struct DownlinkVector {
    std::uint64_t counter = 0;
    std::string prefix, plaintext, packet;
};
struct Vectors {
    std::string server_secret, server_public;
    std::vector<SealedVector> sealed;
    std::string client_public, session_id;
    std::vector<DownlinkVector> downlink;
    std::vector<PathVector> paths;
};

namespace j = tavik_base::json;
// The unnamed parameter carries no data. It selects the overload by type, and its template
// argument brings this namespace into argument-dependent lookup.
auto json_record(std::type_identity<SealedVector>) {
    return j::record<SealedVector>("SealedVector", j::field("box", &SealedVector::box),
                                   j::field("plaintext", &SealedVector::plaintext));
}
auto json_record(std::type_identity<FrameVector>) {
    return j::record<FrameVector>("FrameVector", j::field("frame", &FrameVector::frame),
                                  j::field("seq", &FrameVector::seq), j::field("plaintext", &FrameVector::plaintext));
}
auto json_record(std::type_identity<PathVector>) {
    return j::record<PathVector>("PathVector", j::field("handshake", &PathVector::handshake),
                                 j::field("path_id", &PathVector::path_id), j::field("frames", &PathVector::frames),
                                 j::field("packet", &PathVector::packet), j::field("body", &PathVector::body));
}
auto json_record(std::type_identity<DownlinkVector>) {
    return j::record<DownlinkVector>("DownlinkVector", j::field("counter", &DownlinkVector::counter),
                                     j::field("prefix", &DownlinkVector::prefix),
                                     j::field("plaintext", &DownlinkVector::plaintext),
                                     j::field("packet", &DownlinkVector::packet));
}
auto json_record(std::type_identity<Vectors>) {
    return j::record<Vectors>("Vectors", j::field("server_secret", &Vectors::server_secret),
                              j::field("server_public", &Vectors::server_public), j::field("sealed", &Vectors::sealed),
                              j::field("client_public", &Vectors::client_public),
                              j::field("session_id", &Vectors::session_id), j::field("downlink", &Vectors::downlink),
                              j::field("paths", &Vectors::paths));
}

// Parses the file once, on the first call. If that fails, the calling test gets the failure and
// later callers see an empty Vectors, so the tests that loop over a list first assert its size;
// otherwise they would pass without checking anything.
const Vectors& vectors() {
    static const Vectors v = [] {
        // Without the variable the path is relative to the current directory, which then has to be
        // the source root.
        const char* dir = std::getenv("TAVIK_SOURCE_DIR");
        std::ifstream in(std::string(dir ? dir : ".") + "/testbed/farend/testdata/vectors.json");
        std::stringstream ss;
        ss << in.rdbuf();
        auto parsed = j::from_str<Vectors>(ss.str());
        if (!parsed) {
            ADD_FAILURE() << "vectors.json: " << parsed.error().to_string();
            return Vectors{};
        }
        return std::move(parsed).value();
    }();
    return v;
}

// Only the secret comes from the file. The public key is computed from it, which is what makes the
// comparison with `server_public` below a real check.
crypto::ServerKeyPair server_keys() {
    crypto::ServerKeyPair keys;
    auto secret = unhex_array<32>(vectors().server_secret);
    keys.secret = crypto::Key(std::span<const std::uint8_t, 32>(secret));
    // EXPECT rather than ASSERT, because ASSERT returns void and cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(tavik_crypto::x25519_public(keys.secret.span(), keys.public_key));
    return keys;
}

TEST(FarEndVectors, ServerKeyMatchesThePythonPublicKey) {
    // Asserted before a key is derived, so a file that did not load is reported as that and not as
    // a key mismatch.
    ASSERT_FALSE(vectors().paths.empty());
    EXPECT_EQ(hex(server_keys().public_key), vectors().server_public);
}

// ---- sealed box ----

TEST(FarEndSealedBox, OpensThePythonSeals) {
    const auto keys = server_keys();
    ASSERT_EQ(vectors().sealed.size(), 2u);
    for (const auto& v : vectors().sealed) {
        auto plain = open_sealed_box(keys.secret, unhex(v.box));
        ASSERT_TRUE(plain) << plain.error().to_string();
        EXPECT_EQ(hex(plain->span()), v.plaintext);
    }
}

TEST(FarEndSealedBox, RefusesDamagedShortAndForeignBoxes) {
    const auto keys = server_keys();
    const Bytes box = unhex(vectors().sealed[0].box);
    // Each round flips one bit in a new copy, so a refusal is down to that byte alone: the first,
    // the last or one of two in between.
    for (std::size_t i : {std::size_t{0}, std::size_t{33}, std::size_t{50}, box.size() - 1}) {
        Bytes damaged = box;
        damaged[i] ^= 0x01;
        EXPECT_FALSE(open_sealed_box(keys.secret, damaged)) << "byte " << i;
    }
    // A box that is too short must give the same error as a damaged one, not a separate length
    // error.
    EXPECT_EQ(open_sealed_box(keys.secret, std::span(box).first(59)).error(), crypto::CryptoError::decryption_failed());
    // The box is intact here; only the recipient's key is wrong.
    EXPECT_FALSE(open_sealed_box(crypto::ServerKeyPair::generate().secret, box));
    // A seal made by the client's own code opens too (the empty message included).
    for (std::string_view m : {"", "{\"user_token\":\"a\",\"desired_region\":\"\"}"}) {
        auto sealed = crypto::encrypt_to_public_key(keys.public_key, bytes_of(m));
        ASSERT_TRUE(sealed);
        auto plain = open_sealed_box(keys.secret, *sealed);
        ASSERT_TRUE(plain);
        EXPECT_EQ(std::string(plain->span().begin(), plain->span().end()), m);
    }
}

// ---- the server's session ----

ServerE2eSession vector_session() {
    auto s = ServerE2eSession::create(server_keys().secret, unhex_array<32>(vectors().client_public));
    EXPECT_TRUE(s);
    return std::move(s).value();
}

TEST(FarEndServerSession, EncryptsExactlyAsThePythonServer) {
    auto s = vector_session();
    ASSERT_EQ(vectors().downlink.size(), 3u);
    // The vectors must be used in file order, because each encryption moves the send counter on
    // and the counter is part of the packet.
    for (const auto& v : vectors().downlink) {
        ASSERT_EQ(s.send_counter(), v.counter);
        auto packet = s.encrypt_with(unhex_array<4>(v.prefix), unhex(v.plaintext));
        ASSERT_TRUE(packet);
        EXPECT_EQ(hex(*packet), v.packet);
    }
    // encrypt() is given no prefix, so the whole packet cannot be predicted. Only its size is
    // checked, 3 bytes of plaintext plus 28 of overhead making 31, and the counter, which starts
    // after the 4-byte prefix.
    auto fresh = s.encrypt(Bytes{1, 2, 3});
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->size(), 3u + 28u);
    EXPECT_EQ((*fresh)[4], 3u);  // counter 3, little-endian
}

TEST(FarEndServerSession, RoundTripsWithTheClientCipherAndRefusesReplays) {
    auto keys = crypto::ServerKeyPair::generate();
    auto client = crypto::ClientE2eSession::create(keys.public_key);
    ASSERT_TRUE(client);
    auto server = ServerE2eSession::create(keys.secret, client->client_public());
    ASSERT_TRUE(server);
    auto up = client->encrypt(bytes_of("uplink"));
    ASSERT_TRUE(up);
    auto opened = server->decrypt(*up);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, bytes_of("uplink"));
    // The same bytes a second time are still authentic, so the refusal has to be Replayed and not
    // a decryption failure.
    EXPECT_EQ(server->decrypt(*up).error().kind(), crypto::CryptoError::Kind::Replayed);
    // Made from a new packet with an unused counter, so that the damaged last byte, and not the
    // replay check, is what gets it refused.
    Bytes forged = *client->encrypt(bytes_of("x"));
    forged.back() ^= 1;
    EXPECT_EQ(server->decrypt(forged).error(), crypto::CryptoError::decryption_failed());
    // 27 bytes is one short of the 28 that even an empty plaintext takes up.
    EXPECT_EQ(server->decrypt(Bytes(27)).error(), crypto::CryptoError::decryption_failed());
    for (int i = 0; i < 3; ++i) {
        auto down = server->encrypt(bytes_of("downlink"));
        ASSERT_TRUE(down);
        auto got = client->decrypt(*down);
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(*got, bytes_of("downlink"));
    }
}

// ---- handshakes and frames ----

TEST(FarEndHandshake, AcceptsThePythonHandshakesAndDecodesTheirFrames) {
    const auto keys = server_keys();
    // One session opens the frames of all four paths, since they share the session id and the
    // client key. A packet repeated on another path would be refused as a replay, so the frames in
    // the file must be distinct across paths.
    auto session = vector_session();
    ASSERT_EQ(vectors().paths.size(), 4u);
    for (const auto& p : vectors().paths) {
        auto hs = accept_handshake(bytes_of(p.handshake), keys);
        ASSERT_TRUE(hs) << hs.error();
        EXPECT_EQ(hs->path_id, p.path_id);
        EXPECT_EQ(hex(hs->session_id), vectors().session_id);
        EXPECT_EQ(hex(hs->eph_public_key), vectors().client_public);
        // The token holds a quote and a backslash and the region a non-ASCII letter, so JSON
        // escapes and UTF-8 must both survive the sealed payload.
        EXPECT_EQ(hs->user_token.expose(), "tok\"en\\1");
        EXPECT_EQ(hs->desired_region, "Zürich");

        for (const auto& f : p.frames) {
            const Bytes message = unhex(f.frame);
            auto frame = parse_frame(message);
            ASSERT_TRUE(frame);
            EXPECT_EQ(hex(frame->session_id), vectors().session_id);
            EXPECT_EQ(frame->seq, f.seq);
            EXPECT_EQ(frame->path_id, p.path_id);
            auto packet = hs->obfuscator.deobfuscate(frame->payload);
            ASSERT_TRUE(packet);
            auto plain = session.decrypt(*packet);
            ASSERT_TRUE(plain) << plain.error().to_string();
            EXPECT_EQ(hex(*plain), f.plaintext);
        }

        // Downlink: the body of our envelope is the Python forward chain; pad length and padding around it.
        const Bytes packet = unhex(p.packet);
        const Bytes env = hs->obfuscator.obfuscate(packet);
        // The smallest envelope is the pad length byte, the packet and one byte of padding.
        // Stopping here also keeps the subspan below within bounds.
        ASSERT_GE(env.size(), packet.size() + 2);
        // Byte 0 is the pad length and the padding comes last, so a 31-byte packet with a pad of 5
        // gives 37 bytes, with the body at offsets 1 to 31.
        const std::size_t pad = env[0];
        EXPECT_GE(pad, 1u);
        EXPECT_LE(pad, 16u);
        EXPECT_EQ(env.size(), 1 + packet.size() + pad);
        EXPECT_EQ(hex(std::span(env).subspan(1, packet.size())), p.body);
    }
}

TEST(FarEndHandshake, RefusalsNameTheirReason) {
    const auto keys = server_keys();
    const std::string good = vectors().paths[0].handshake;
    // Edits a copy of a good handshake. Text that is not found fails the test, as the handshake
    // would otherwise go through unchanged and the case would prove nothing.
    auto replace = [&](std::string_view from, std::string_view to) {
        std::string s = good;
        auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) s.replace(at, from.size(), to);
        return s;
    };
    // Turns success into the word "accepted", so that every outcome can be compared as a string.
    auto reason = [&](const std::string& text) {
        auto r = accept_handshake(bytes_of(text), keys);
        return r ? std::string("accepted") : r.error();
    };
    EXPECT_EQ(reason(good), "accepted");
    // rfind with position 0 matches only at the start, so this is a prefix test that leaves the
    // rest of the JSON error open.
    EXPECT_EQ(reason("{}").rfind("handshake JSON: missing field `session_id`", 0), 0u);
    // Drops the first element, 160, which leaves 15 of the 16 bytes. The next case does the
    // opposite and inserts one, making 33 of 32.
    EXPECT_EQ(reason(replace("\"session_id\":[160,", "\"session_id\":[")), "session_id must be 16 bytes, got 15");
    const std::string pub = "\"eph_public_key\":[";
    EXPECT_EQ(reason(replace(pub, pub + "1,")), "eph_public_key must be 32 bytes, got 33");
    EXPECT_EQ(reason(replace("\"target_server_pubkey_hash\":[", "\"target_server_pubkey_hash\":[0,")).rfind(
                  "handshake JSON: ", 0),
              0u);  // 33 elements do not fit the fixed array
    auto other = crypto::ServerKeyPair::generate();
    // The sealed payload could not be opened with this key either, so the expected text shows that
    // the key hash is compared before unsealing.
    EXPECT_EQ(accept_handshake(bytes_of(good), other).error(), "handshake is for another server key");
    // The extra leading byte shifts the whole box by one, so it still parses as JSON but no longer
    // opens.
    EXPECT_EQ(reason(replace("\"e2e_encrypted_payload\":[", "\"e2e_encrypted_payload\":[7,")),
              "sealed payload: decryption failed: invalid ciphertext or key");
    EXPECT_EQ(reason(replace("\"layers\":3", "\"layers\":0")).rfind("obfuscation parameters: ", 0), 0u);
}

// The header is the 16-byte session id, the sequence number in 4 bytes, big-endian, and the path
// id in 1. The four bytes of the number differ, so a wrong byte order would show in the hex.
TEST(FarEndFrame, ParsesAndBuildsTheHeader) {
    SessionId sid;
    for (std::size_t i = 0; i < sid.size(); ++i) sid[i] = static_cast<std::uint8_t>(i);
    const Bytes f = build_frame(sid, 0x01020304, 7, Bytes{0xAA, 0xBB});
    EXPECT_EQ(hex(f), "000102030405060708090a0b0c0d0e0f0102030407aabb");
    auto v = parse_frame(f);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->session_id, sid);
    EXPECT_EQ(v->seq, 0x01020304u);
    EXPECT_EQ(v->path_id, 7);
    EXPECT_EQ(hex(v->payload), "aabb");
    // 16 + 4 + 1 = 21 bytes is a bare header and parses with an empty payload; 20 bytes cannot
    // hold the path id.
    EXPECT_TRUE(parse_frame(std::span(f).first(21)));
    EXPECT_TRUE(parse_frame(std::span(f).first(21))->payload.empty());
    EXPECT_FALSE(parse_frame(std::span(f).first(20)));
}

// ---- downlink over a session's paths ----

TEST(FarEndSessionDownlink, AFullPathPassesItsPacketOnAndADroppedPacketUsesNoSequenceNumber) {
    const auto keys = server_keys();
    auto client = crypto::ClientE2eSession::create(keys.public_key);
    ASSERT_TRUE(client);
    auto cipher = ServerE2eSession::create(keys.secret, client->client_public());
    ASSERT_TRUE(cipher);
    auto hs0 = accept_handshake(bytes_of(vectors().paths[0].handshake), keys);
    auto hs1 = accept_handshake(bytes_of(vectors().paths[1].handshake), keys);
    ASSERT_TRUE(hs0 && hs1);
    Session session(*hs0, std::move(cipher).value(), std::chrono::milliseconds(200));
    // Writer queues of one frame (path 0) and three (path 1).
    auto [tx0, rx0] = tavik_base::channel<OutFrame>(1);
    auto [tx1, rx1] = tavik_base::channel<OutFrame>(3);
    std::vector<std::shared_ptr<PathLink>> links{
        std::make_shared<PathLink>(0, hs0->path_id, hs0->obfuscator, std::move(tx0)),
        std::make_shared<PathLink>(1, hs1->path_id, hs1->obfuscator, std::move(tx1))};
    for (const auto& l : links) session.attach(l);
    // The test keeps the receiving ends and plays the path writers, so a queue has room again only
    // when a frame is taken here.
    std::vector<tavik_base::Receiver<OutFrame>*> queues{&rx0, &rx1};

    // Path 0, path 1, path 0 full so path 1, path 1: then both are full.
    for (std::uint8_t i = 0; i < 4; ++i) ASSERT_TRUE(session.send_downlink(0, Bytes{i})) << int(i);
    // Both queues are full, one frame and three, so packet 4 has nowhere to go and is refused.
    EXPECT_FALSE(session.send_downlink(0, Bytes{4}));
    // The loss is counted once, on the session. The links' counters stay at 0, since passing a
    // packet on to another path is not a drop.
    EXPECT_EQ(session.downlink_dropped.load(), 1u);
    EXPECT_EQ(links[0]->downlink_dropped.load() + links[1]->downlink_dropped.load(), 0u);
    std::vector<std::pair<std::size_t, OutFrame>> taken;
    // Frees the single slot of path 0, which is the only room there is for packet 5.
    auto first = rx0.try_recv();
    ASSERT_TRUE(first);
    taken.emplace_back(0, std::move(*first));
    ASSERT_TRUE(session.send_downlink(0, Bytes{5}));  // path 1 is still full: path 0 takes it
    for (std::size_t q = 0; q < queues.size(); ++q) {
        while (auto f = queues[q]->try_recv()) taken.emplace_back(q, std::move(*f));
    }

    // Each frame carries its own path's id and obfuscation; the numbers run on without a gap where the
    // packet was dropped, and decrypt in that order.
    std::map<std::uint32_t, std::pair<std::size_t, Bytes>> by_seq;
    // Draining queue by queue yields the sequence numbers as 0, 4, 1, 2, 3; the map puts them back
    // in order.
    for (auto& [q, f] : taken) {
        auto frame = parse_frame(f.bytes);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->session_id, session.id);
        EXPECT_EQ(frame->path_id, links[q]->path_id);
        auto packet = links[q]->obfuscator.deobfuscate(frame->payload);
        ASSERT_TRUE(packet);
        by_seq[frame->seq] = {q, *packet};
    }
    // The index is the expected sequence number, and each entry gives the queue and the plaintext.
    // The first argument of send_downlink, 0, appears as four zero bytes before the payload.
    // Packet 4 is absent, and packet 5 has number 4.
    const std::vector<std::pair<std::size_t, Bytes>> want{{0, {0, 0, 0, 0, 0}},
                                                          {1, {0, 0, 0, 0, 1}},
                                                          {1, {0, 0, 0, 0, 2}},
                                                          {1, {0, 0, 0, 0, 3}},
                                                          {0, {0, 0, 0, 0, 5}}};
    // A number used twice would overwrite its map entry, so the size check catches duplicates as
    // well as lost frames.
    ASSERT_EQ(by_seq.size(), want.size());
    std::uint32_t seq = 0;
    for (auto& [got_seq, got] : by_seq) {
        EXPECT_EQ(got_seq, seq);
        EXPECT_EQ(got.first, want[seq].first) << seq;
        auto plain = client->decrypt(got.second);
        ASSERT_TRUE(plain) << seq;
        EXPECT_EQ(*plain, want[seq].second) << seq;
        ++seq;
    }
    // Five packets went out with numbers 0 to 4, so the next is 5. Had the refused packet used one
    // up, this would be 6.
    EXPECT_EQ(session.next_seq(), 5u);
}

// ---- WebSocket framing (RFC 6455 section 5.7 and 1.3) ----

TEST(FarEndWebSocket, AcceptValueOfTheRfcExample) {
    EXPECT_EQ(ws::accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Feeds the input through prepare, copy and commit, and takes out every ready event before the
// next piece. `chunk` must not be 0, or the loop would never advance.
std::vector<ws::Event> read_all(ws::FrameReader& r, const Bytes& input, std::size_t chunk,
                                std::vector<std::string>* texts = nullptr) {
    std::vector<ws::Event> events;
    for (std::size_t at = 0; at < input.size(); at += chunk) {
        const std::size_t n = std::min(chunk, input.size() - at);
        auto room = r.prepare(n);
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
        r.commit(n);
        while (auto e = r.next()) {
            // Copied before more input is fed, so comparing the texts does not depend on how long
            // an event's data stays valid.
            if (texts) texts->emplace_back(e->data.begin(), e->data.end());
            events.push_back(*e);
        }
    }
    return events;
}

TEST(FarEndWebSocket, ReadsTheRfcMaskedExamplesInAnyChunking) {
    // A masked "Hello", then "Hel" + "lo" as two fragments (masked with the same key), then a masked ping.
    const Bytes input = unhex(
        "818537fa213d7f9f4d5158"
        "018337fa213d7f9f4d"
        "808237fa213d5b95"
        "898537fa213d7f9f4d5158");
    // One byte at a time splits the header, the key and the payload at every possible point; the
    // last size delivers all four frames at once.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, input.size()}) {
        ws::FrameReader r;
        std::vector<std::string> texts;
        auto events = read_all(r, input, chunk, &texts);
        // Four frames but three events, because the two fragments come out as a single message.
        ASSERT_EQ(events.size(), 3u) << chunk;
        EXPECT_EQ(events[0].kind, ws::Event::Kind::Message);
        EXPECT_EQ(events[0].opcode, ws::Opcode::Text);
        EXPECT_EQ(texts[0], "Hello");
        EXPECT_EQ(events[1].kind, ws::Event::Kind::Message);
        EXPECT_EQ(texts[1], "Hello");
        EXPECT_EQ(events[2].kind, ws::Event::Kind::Ping);
        EXPECT_EQ(texts[2], "Hello");
    }
}

// Builds a client frame. `first` is written as given, so callers can set any mix of final bit,
// reserved bits and opcode, including invalid ones. The length takes its shortest form, with 0x80
// marking the frame as masked.
Bytes masked_frame(std::uint8_t first, const Bytes& payload, std::array<std::uint8_t, 4> key = {1, 2, 3, 4}) {
    Bytes out{first};
    if (payload.size() < 126) {
        out.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
    } else if (payload.size() <= 0xFFFF) {
        out.push_back(0x80 | 126);
        // Big-endian, with the casts keeping the low byte: a length of 300 becomes 01 2c.
        out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(payload.size()));
    } else {
        out.push_back(0x80 | 127);
        // Always eight bytes, highest first, so 65536 becomes 00 00 00 00 00 01 00 00.
        for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(std::uint64_t{payload.size()} >> s));
    }
    out.insert(out.end(), key.begin(), key.end());
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(payload[i] ^ key[i & 3]);
    return out;
}

TEST(FarEndWebSocket, ReadsEveryLengthFormAndCloseCodes) {
    // The sizes sit on both sides of each change of length form: 125 and 126, then 65535 and
    // 65536. The empty payload must still produce an event.
    for (std::size_t n : {std::size_t{0}, std::size_t{125}, std::size_t{126}, std::size_t{65535}, std::size_t{65536}}) {
        Bytes payload(n);
        for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
        ws::FrameReader r;
        // The largest frame is 65536 bytes plus a 14-byte header, so in pieces of 4096 it takes 17
        // rounds and the reader has to hold a partial frame.
        auto events = read_all(r, masked_frame(0x82, payload), 4096);
        ASSERT_EQ(events.size(), 1u) << n;
        EXPECT_EQ(events[0].opcode, ws::Opcode::Binary);
        EXPECT_TRUE(std::equal(events[0].data.begin(), events[0].data.end(), payload.begin(), payload.end())) << n;
    }
    ws::FrameReader r;
    // The first two payload bytes are the close code, 0x03E8 = 1000; the rest is the reason text.
    auto events = read_all(r, masked_frame(0x88, Bytes{0x03, 0xE8, 'b', 'y', 'e'}), 64);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, ws::Event::Kind::Close);
    EXPECT_EQ(events[0].close_code, 1000);
}

TEST(FarEndWebSocket, ProtocolErrorsAndTheirCloseCodes) {
    struct Case {
        const char* what;
        Bytes input;
        std::uint16_t code;
    };
    Bytes unmasked = unhex("820548656c6c6f");
    // Correct apart from its size, as a control frame may carry at most 125 bytes.
    Bytes long_ping = masked_frame(0x89, Bytes(126));
    Bytes stray_continuation = masked_frame(0x80, Bytes{1});
    // 0xC2 is the valid 0x82 with the reserved bit 0x40 added.
    Bytes reserved_bit = masked_frame(0xC2, Bytes{1});
    Bytes bad_opcode = masked_frame(0x83, Bytes{1});
    // 0x09 is a ping without the final bit 0x80, and control frames may not be fragmented.
    Bytes fragmented_ping = masked_frame(0x09, Bytes{1});
    // 0x02 opens a fragmented binary message, and the frame appended below starts another before
    // the first has ended.
    Bytes interleaved = masked_frame(0x02, Bytes{1});
    auto second = masked_frame(0x82, Bytes{2});
    interleaved.insert(interleaved.end(), second.begin(), second.end());
    // A close payload is either empty or starts with a two-byte code, so one byte cannot be valid.
    Bytes one_byte_close = masked_frame(0x88, Bytes{3});
    const std::vector<Case> cases = {
        {"unmasked", unmasked, 1002},       {"ping over 125", long_ping, 1002},
        {"continuation", stray_continuation, 1002}, {"reserved bit", reserved_bit, 1002},
        {"opcode 3", bad_opcode, 1002},     {"fragmented ping", fragmented_ping, 1002},
        {"interleaved", interleaved, 1002}, {"1-byte close", one_byte_close, 1002},
    };
    for (const auto& c : cases) {
        ws::FrameReader r;
        auto events = read_all(r, c.input, c.input.size());
        ASSERT_FALSE(events.empty()) << c.what;
        EXPECT_EQ(events.back().kind, ws::Event::Kind::ProtocolError) << c.what;
        EXPECT_EQ(events.back().close_code, c.code) << c.what;
    }
    // With a limit of 10, an 11-byte payload is the smallest that must be refused, and with 1009
    // (message too big) rather than 1002.
    ws::FrameReader small(10);
    auto events = read_all(small, masked_frame(0x82, Bytes(11)), 64);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].close_code, 1009);
    // Once failed, nothing more comes out.
    auto more = read_all(small, masked_frame(0x82, Bytes(1)), 64);
    EXPECT_TRUE(more.empty());
}

TEST(FarEndWebSocket, ServerFramesAreUnmaskedInTheShortestLengthForm) {
    // `head` is the expected header in hex, two digits per byte: for 126 bytes, 827e007e is 4
    // bytes and the frame 130. The size check leaves no room for a masking key.
    struct Case {
        std::size_t n;
        std::string head;
    };
    for (const auto& c : std::vector<Case>{{0, "8200"}, {5, "8205"}, {125, "827d"}, {126, "827e007e"},
                                           {65535, "827effff"}, {65536, "827f0000000000010000"}}) {
        Bytes out;
        ws::append_frame(out, ws::Opcode::Binary, Bytes(c.n, 0x5A));
        ASSERT_EQ(out.size(), c.head.size() / 2 + c.n);
        EXPECT_EQ(hex(std::span(out).first(c.head.size() / 2)), c.head) << c.n;
    }
    Bytes hello;
    ws::append_frame(hello, ws::Opcode::Text, bytes_of("Hello"));
    EXPECT_EQ(hex(hello), "810548656c6c6f");  // the RFC's unmasked example
    EXPECT_EQ(hex(ws::close_frame(1000)), "880203e8");
    // Without a code the payload is empty, rather than a code of zero.
    EXPECT_EQ(hex(ws::close_frame(std::nullopt)), "8800");
}

// ---- HTTP ----

TEST(FarEndHttp, ReadsARequestWithItsBodyWhenComplete) {
    const std::string req =
        "POST /v2/auth/issue-token HTTP/1.1\r\nHost: 127.0.0.1:9\r\ncontent-length: 5\r\nX-A:  b \r\n\r\nhelloEXTRA";
    // The cuts fall inside the request line, right after the blank line with no body yet, and one
    // byte short of the body, where only "hell" has arrived.
    for (std::size_t cut : {std::size_t{10}, req.find("\r\n\r\n") + 4, req.size() - 6}) {
        auto r = http::parse_request(std::string_view(req).substr(0, cut));
        ASSERT_TRUE(r);
        // There are two levels: the outer result fails for a bad request, while an empty optional
        // inside a good result means that more input is needed.
        EXPECT_FALSE(r->has_value()) << cut;
    }
    auto r = http::parse_request(req);
    ASSERT_TRUE(r && r->has_value());
    const auto& p = **r;
    EXPECT_EQ(p.request.method, "POST");
    EXPECT_EQ(p.request.target, "/v2/auth/issue-token");
    EXPECT_EQ(p.request.body, "hello");
    // Leaves out the 5 bytes of "EXTRA", so a caller can tell where this request ended.
    EXPECT_EQ(p.consumed, req.size() - 5);
    ASSERT_EQ(p.request.headers.size(), 3u);
    // The spaces on both sides of the value are stripped.
    EXPECT_EQ(p.request.headers[2].second, "b");
    // The header was sent in lower case, so finding it this way shows that names are matched
    // without regard to case.
    ASSERT_NE(p.request.header("CONTENT-LENGTH"), nullptr);
    EXPECT_EQ(*p.request.header("Host"), "127.0.0.1:9");
    EXPECT_EQ(p.request.header("Missing"), nullptr);
}

TEST(FarEndHttp, RefusesWhatItCannotRead) {
    struct Case {
        std::string input;
        std::uint16_t status;
    };
    // The 413 case carries no body, so the declared length alone must be refused. The 431 case
    // never ends its headers, so the parser has to give up on their size instead of asking for
    // more.
    const std::vector<Case> cases = {
        {"GET  / HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/2\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nno colon\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
        {"POST / HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", 413},
        {"GET / HTTP/1.1\r\nX: " + std::string(70000, 'a'), 431},
    };
    for (const auto& c : cases) {
        auto r = http::parse_request(c.input);
        ASSERT_FALSE(r) << c.input.substr(0, 40);
        EXPECT_EQ(r.error().status, c.status) << c.input.substr(0, 40);
    }
}

TEST(FarEndHttp, WritesEachResponseShapeByteForByte) {
    http::Response resp;
    resp.status = 503;
    resp.body = "{\"e\":1}";
    struct Case {
        http::Shape shape;
        std::string expect;
    };
    // The body is 7 bytes, so the plain length and the chunk size are both 7, and an excess of 10
    // declares 17 while the body stays the same.
    const std::vector<Case> cases = {
        {{}, "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 7\r\n"
             "Connection: close\r\n\r\n{\"e\":1}"},
        {{.lf_only = true}, "HTTP/1.1 503 Service Unavailable\nContent-Type: application/json\nContent-Length: 7\n"
                            "Connection: close\n\n{\"e\":1}"},
        {{.no_content_length = true},
         "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{\"e\":1}"},
        {{.chunked = true}, "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                            "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n7\r\n{\"e\":1}\r\n0\r\n\r\n"},
        {{.length_excess = 10}, "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                                "Content-Length: 17\r\nConnection: close\r\n\r\n{\"e\":1}"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::serialize(resp, c.shape), c.expect);
    // A status without a known reason phrase is written as "Unknown", a cleared content type
    // leaves its header out, and an empty body still gets a Content-Length of 0.
    http::Response bare;
    bare.status = 599;
    bare.content_type.clear();
    EXPECT_EQ(http::serialize(bare),
              "HTTP/1.1 599 Unknown\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace tavik_testbed::farend
