/*
 * Tests the client's end-to-end encryption: key derivation, one-shot boxes sealed to a server's
 * public key, the counter-based session, the error texts and the file that stores a server key
 * pair. The session tests run a real ClientE2eSession against FarEnd, which derives the same key
 * from the server's secret, so packets with chosen counters can reach decrypt() in whatever order
 * a test needs. accept() and refuse() use this to drive the replay window to its edges. Where
 * python3-cryptography is present, an external script repeats the computation, so a mistake made
 * alike on both C++ sides would still show.
 */
#include "core/crypto.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/random.hpp"
#include "core/test_support.hpp"
#include "crypto/x25519.hpp"

namespace tavik_core::crypto {

// Writes the session's send counter directly, so the last counter values can be reached without
// sealing 2^64 packets first. It stands outside the unnamed namespace below, where a header could
// not name it as a friend.
struct ClientE2eSessionTestAccess {
    static void set_send_counter(ClientE2eSession& s, std::uint64_t v) { s.send_counter_ = v; }
};

namespace {

using testing::hex;
using testing::unhex;
using testing::unhex_array;
using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- key agreement ----

TEST(KeyAgreement, LowOrderServerKeyIsRefusedNotUsed) {
    const PublicKey zero{};  // the all-zero point has order 1: the shared secret would be all zeros
    EXPECT_EQ(ClientE2eSession::create(zero).error(), CryptoError::encryption_failed());
    EXPECT_EQ(encrypt_to_public_key(zero, to_bytes("x")).error(), CryptoError::encryption_failed());
}

TEST(DeriveKey, FixedVectorsFromIndependentScript) {
    // Produced by core/testdata/crosscheck.py vectors (python3-cryptography / hashlib).
    std::ifstream in(testing::source_dir() + "/core/testdata/derive_key_vectors.txt");
    ASSERT_TRUE(in) << "derive_key_vectors.txt missing";
    std::string shared, key;
    int count = 0;
    while (in >> shared >> key) {
        EXPECT_EQ(hex(derive_key(unhex_array<32>(shared)).span()), key) << shared;
        ++count;
    }
    // The loop ends at the first failed read, so an empty or cut-off vector file would pass
    // without this count.
    EXPECT_EQ(count, 4);
}

TEST(DeriveKey, MatchesIndependentComputationForRandomSecrets) {
    if (!testing::python_cryptography_available()) GTEST_SKIP() << "needs /usr/bin/python3 with python3-cryptography";
    const auto shared = tavik_base::random::array<32>();
    auto lines = testing::crosscheck("derive " + hex(shared));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(hex(derive_key(shared).span()), lines[0]);
}

TEST(ServerPubkeyHash, IsSha256OfTheKeyBytes) {
    EXPECT_EQ(hex(server_pubkey_hash(PublicKey{})),
              "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
}

// ---- sealed box ----

TEST(SealedBox, LayoutAndFreshness) {
    const auto server = ServerKeyPair::generate();
    // Each length is sealed twice with the same message and key, so any difference between a and b
    // comes from fresh randomness. Length 0 checks that an empty message still gives a full box.
    for (std::size_t n : {0u, 1u, 100u}) {
        const Bytes msg(n, 0x42);
        auto a = encrypt_to_public_key(server.public_key, msg);
        auto b = encrypt_to_public_key(server.public_key, msg);
        ASSERT_TRUE(a && b);
        // The 60 bytes are a 32-byte ephemeral key, a 12-byte nonce and a 16-byte tag; the slices
        // below cut at 32 and 44 accordingly.
        EXPECT_EQ(a->size(), n + 60);
        EXPECT_NE(Bytes(a->begin(), a->begin() + 32), Bytes(b->begin(), b->begin() + 32)) << "ephemeral key";
        EXPECT_NE(Bytes(a->begin() + 32, a->begin() + 44), Bytes(b->begin() + 32, b->begin() + 44)) << "nonce";
        // For the empty message this slice holds just the tag, which must differ too, since it
        // depends on the key and nonce.
        EXPECT_NE(Bytes(a->begin() + 44, a->end()), Bytes(b->begin() + 44, b->end())) << "ciphertext";
    }
}

TEST(SealedBox, OpensWithTheServerSecretInAnIndependentImplementation) {
    if (!testing::python_cryptography_available()) GTEST_SKIP() << "needs /usr/bin/python3 with python3-cryptography";
    const auto server = ServerKeyPair::generate();
    const Bytes msg = to_bytes(R"({"user_token":"tok","desired_region":"eu"})");
    auto box = encrypt_to_public_key(server.public_key, msg);
    ASSERT_TRUE(box);
    auto lines = testing::crosscheck("open-sealed " + hex(server.secret.span()) + " " + hex(*box));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], hex(msg));
}

// ---- session ----

// The far end's half of a session, built from the primitives: the key from the server secret and the
// session's public key, packets sealed with a chosen counter.
class FarEnd {
public:
    FarEnd(const ServerKeyPair& server, const ClientE2eSession& session) : aead_(make(server, session)) {}

    // Builds a packet as decrypt() expects it: 4 random bytes, the counter in 8 bytes, then
    // ciphertext and tag. The first 12 bytes double as the AEAD nonce, so they must be filled in
    // before the seal below reads them.
    Bytes seal(std::uint64_t counter, const Bytes& plaintext) {
        Bytes packet(plaintext.size() + kSessionOverhead);
        tavik_base::random::fill(std::span(packet.data(), 4));
        // Low byte first: counter 0x0102 puts 0x02 in packet[4] and 0x01 in packet[5].
        for (int i = 0; i < 8; ++i) packet[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
        EXPECT_TRUE(aead_.seal(std::span<const std::uint8_t, 12>(packet.data(), 12), {}, plaintext,
                               std::span(packet).subspan(12)));
        return packet;
    }

    // The plaintext of a session packet the client sealed, or an empty buffer when it does not open.
    Bytes open(const Bytes& packet) {
        // The packet must hold at least kSessionOverhead bytes, or this unsigned subtraction wraps
        // to a huge size.
        Bytes plain(packet.size() - kSessionOverhead);
        if (!aead_.open(std::span<const std::uint8_t, 12>(packet.data(), 12), {}, std::span(packet).subspan(12),
                        plain)) {
            return {};
        }
        return plain;
    }

private:
    // X25519 gives the same shared secret from either side, so the server's secret with the
    // client's public key leads to the session's own key. The function is static because it runs
    // while aead_ is still being initialised.
    static tavik_crypto::ChaCha20Poly1305 make(const ServerKeyPair& server, const ClientE2eSession& session) {
        Key shared;
        EXPECT_TRUE(tavik_crypto::x25519(server.secret.span(), session.client_public(), shared));
        return tavik_crypto::ChaCha20Poly1305::create(derive_key(shared.span()).span()).value();
    }
    tavik_crypto::ChaCha20Poly1305 aead_;
};

// Members are initialised in the order written: session needs server's public key and far needs
// both, so they can't be reordered. Each test gets a new fixture, hence a new key, an unused send
// counter and an empty replay window.
struct SessionFixture : ::testing::Test {
    ServerKeyPair server = ServerKeyPair::generate();
    ClientE2eSession session = ClientE2eSession::create(server.public_key).value();
    FarEnd far{server, session};

    // Sends a genuine packet and expects it to open. The payload is the counter's low byte (200
    // gives 0xC8), which ties the plaintext returned to the packet sent. A failed ASSERT leaves
    // this helper alone; the calling test runs on.
    void accept(std::uint64_t counter) {
        auto r = session.decrypt(far.seal(counter, {static_cast<std::uint8_t>(counter)}));
        ASSERT_TRUE(r) << "counter " << counter << ": " << r.error().to_string();
        EXPECT_EQ(*r, Bytes{static_cast<std::uint8_t>(counter)});
    }
    // The packet is correctly sealed, so a refusal can come from its counter alone. The caller
    // compares the returned error, which carries the counter and the highest one seen.
    CryptoError refuse(std::uint64_t counter) {
        auto r = session.decrypt(far.seal(counter, {1, 2, 3}));
        EXPECT_FALSE(r) << "counter " << counter << " was accepted";
        // There is no error to read if the packet was accepted. encryption_failed() then serves as
        // a value that no caller expects, so the caller's comparison fails as well.
        return r ? CryptoError::encryption_failed() : r.error();
    }
};

TEST_F(SessionFixture, BothDirectionsAgreeWithAnIndependentServer) {
    if (!testing::python_cryptography_available()) GTEST_SKIP() << "needs /usr/bin/python3 with python3-cryptography";
    const Bytes up = to_bytes("\x00\x00\x00\x01uplink datagram");
    auto packet = session.encrypt(up);
    ASSERT_TRUE(packet);
    const Bytes down = to_bytes("downlink datagram");
    // The script gets the server secret, the client's public key, the uplink packet, and the
    // counter 7 and plaintext for a downlink packet. Its first line is the opened uplink, its
    // second the sealed downlink.
    auto lines = testing::crosscheck("server " + hex(server.secret.span()) + " " + hex(session.client_public()) +
                                     " " + hex(*packet) + " 7 " + hex(down));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], hex(up));
    auto plain = session.decrypt(unhex(lines[1]));
    ASSERT_TRUE(plain) << plain.error().to_string();
    EXPECT_EQ(*plain, down);
    EXPECT_EQ(session.recv_highest(), 7u);
}

TEST_F(SessionFixture, PacketLayoutCarriesTheCounterLittleEndian) {
    auto p0 = session.encrypt(to_bytes("abc"));
    auto p1 = session.encrypt(to_bytes("abc"));
    ASSERT_TRUE(p0 && p1);
    // The 28 bytes are the 12-byte nonce and the 16-byte tag.
    EXPECT_EQ(p0->size(), 3u + 28);
    EXPECT_EQ(Bytes(p0->begin() + 4, p0->begin() + 12), Bytes(8, 0));
    EXPECT_EQ(Bytes(p1->begin() + 4, p1->begin() + 12), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
    // The random prefix is drawn anew for each packet; two draws of 4 bytes match by chance once
    // in 2^32.
    EXPECT_NE(Bytes(p0->begin(), p0->begin() + 4), Bytes(p1->begin(), p1->begin() + 4));
    EXPECT_EQ(session.send_counter(), 2u);
}

// 27 bytes is one short of an empty packet's 28. Neither short input may start the replay window,
// and the genuine packet after them, with counter 0 and no payload, must be accepted as the first.
TEST_F(SessionFixture, ShortAndEmptyPackets) {
    EXPECT_EQ(session.decrypt(Bytes(27, 0)).error(), CryptoError::decryption_failed());
    EXPECT_EQ(session.decrypt(Bytes{}).error(), CryptoError::decryption_failed());
    EXPECT_FALSE(session.recv_initialised());
    auto empty = session.decrypt(far.seal(0, {}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST_F(SessionFixture, InOrderThenDuplicate) {
    for (std::uint64_t c = 0; c <= 9; ++c) accept(c);
    // A replay error carries the refused counter and then the highest accepted. The accept(10)
    // that follows shows that the refusal did not disturb the window.
    EXPECT_EQ(refuse(5), CryptoError::replayed(5, 9));
    accept(10);
}

TEST_F(SessionFixture, WindowEdgeAtSixtyFour) {
    accept(100);
    accept(37);  // d = 63: the oldest slot
    EXPECT_EQ(refuse(37), CryptoError::replayed(37, 100));
    EXPECT_EQ(refuse(36), CryptoError::outside_replay_window(36, 100));
    // Bit d of the bitmap stands for the counter d below the highest: 100 is bit 0 and 37 is bit
    // 63. Counter 36 would need bit 64, so it is reported as outside the window, not as a replay.
    EXPECT_EQ(session.recv_bitmap(), (std::uint64_t{1} << 63) | 1);
}

TEST_F(SessionFixture, LargeJumpKeepsOnlyTheNewHighest) {
    accept(100);
    accept(99);
    accept(200);
    // A jump from 100 to 200 moves every older mark out of the 64 bits, leaving bit 0 for 200
    // itself.
    EXPECT_EQ(session.recv_bitmap(), 1u);
    accept(150);
    EXPECT_EQ(refuse(150), CryptoError::replayed(150, 200));
    // Counter 100 was accepted before, but at a distance of 100 the window no longer remembers it,
    // so the error is the window one and not a replay.
    EXPECT_EQ(refuse(100), CryptoError::outside_replay_window(100, 200));
}

TEST_F(SessionFixture, FirstPacketMayCarryAnyCounter) {
    const std::uint64_t first = 1'000'000'000'000;
    accept(first);
    EXPECT_EQ(refuse(first - 64), CryptoError::outside_replay_window(first - 64, first));
    accept(first - 63);
    // The largest counter must be accepted and marked like any other, with no overflow in the
    // distance arithmetic; its repeat is then seen as a replay.
    accept(UINT64_MAX);
    EXPECT_EQ(refuse(UINT64_MAX), CryptoError::replayed(UINT64_MAX, UINT64_MAX));
}

TEST_F(SessionFixture, DamagedPacketLeavesTheWindowUnchanged) {
    accept(10);
    const Bytes genuine = far.seal(12, to_bytes("payload"));
    // Each position: the random nonce part, the counter (moved high), the ciphertext, the tag.
    for (std::size_t pos : {std::size_t{0}, std::size_t{4}, std::size_t{11}, std::size_t{15}, genuine.size() - 1}) {
        Bytes damaged = genuine;
        // At position 4 the flip turns counter 12 into 140, and at 11 it adds 2^63. Both lie ahead
        // of the window, so a decrypt() that moved the window before checking the tag would show
        // it in the highest counter below.
        damaged[pos] ^= 0x80;
        auto r = session.decrypt(damaged);
        ASSERT_FALSE(r) << "byte " << pos;
        EXPECT_EQ(r.error(), CryptoError::decryption_failed()) << "byte " << pos;
        EXPECT_EQ(session.recv_highest(), 10u);
        EXPECT_EQ(session.recv_bitmap(), 1u);
    }
    // Counter 12 must still be free. Had a damaged copy marked it as seen, this genuine packet
    // would be refused as a replay.
    auto ok = session.decrypt(genuine);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, to_bytes("payload"));
}

TEST_F(SessionFixture, EncryptIntoCallerBuffers) {
    const Bytes plain = to_bytes("\x00\x00\x00\x00a datagram of some length");
    // In place: the plaintext already sits where the ciphertext goes.
    Bytes in_place(plain.size() + kSessionOverhead);
    std::copy(plain.begin(), plain.end(), in_place.begin() + kNonceLen);
    ASSERT_TRUE(session.encrypt_into(std::span(in_place).subspan(kNonceLen, plain.size()), in_place));
    EXPECT_EQ(far.open(in_place), plain);
    Bytes apart(plain.size() + kSessionOverhead);
    ASSERT_TRUE(session.encrypt_into(plain, apart));
    EXPECT_EQ(far.open(apart), plain);
    // The in-place call above took counter 0, so this second packet carries 1.
    EXPECT_EQ(Bytes(apart.begin() + 4, apart.begin() + 12), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));

    // Wrong sizes and a plaintext overlapping the packet anywhere but in place are refused, and the counter
    // is still used up.
    Bytes too_small(plain.size() + kSessionOverhead - 1);
    EXPECT_EQ(session.encrypt_into(plain, too_small).error(), CryptoError::encryption_failed());
    Bytes shifted(plain.size() + kSessionOverhead);
    EXPECT_EQ(session.encrypt_into(std::span(shifted).subspan(1, plain.size()), shifted).error(),
              CryptoError::encryption_failed());
    EXPECT_EQ(session.send_counter(), 4u);
}

TEST_F(SessionFixture, DecryptIntoCallerBuffers) {
    const Bytes plain = to_bytes("downlink in place");
    Bytes packet = far.seal(3, plain);
    // The output is the ciphertext's own place in the packet, just after the nonce; the tag behind
    // it is not part of the output.
    ASSERT_TRUE(session.decrypt_into(packet, std::span(packet).subspan(kNonceLen, plain.size())));
    EXPECT_EQ(Bytes(packet.begin() + kNonceLen, packet.begin() + kNonceLen + plain.size()), plain);

    Bytes damaged = far.seal(4, plain);
    damaged.back() ^= 1;
    // The 0xee filler makes any write by the failed call visible.
    Bytes out(plain.size(), 0xee);
    EXPECT_EQ(session.decrypt_into(damaged, out).error(), CryptoError::decryption_failed());
    EXPECT_EQ(out, Bytes(plain.size(), 0xee)) << "nothing unauthenticated is written";
    // The output must match the plaintext length exactly; even one byte too many is refused.
    Bytes wrong(plain.size() + 1);
    EXPECT_EQ(session.decrypt_into(far.seal(5, plain), wrong).error(), CryptoError::decryption_failed());
    EXPECT_EQ(session.recv_highest(), 3u);
}

// UINT64_MAX - 1 is the last counter sent. After it the counter rests at UINT64_MAX and each call
// fails, since wrapping to 0 would use counters again under the same key. The second pass of the
// loop shows that the failure lasts.
TEST_F(SessionFixture, ExhaustedSendCounterFailsWithoutWrapping) {
    ClientE2eSessionTestAccess::set_send_counter(session, UINT64_MAX - 1);
    auto last = session.encrypt(to_bytes("x"));
    ASSERT_TRUE(last);
    EXPECT_EQ(Bytes(last->begin() + 4, last->begin() + 12), (Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    for (int i = 0; i < 2; ++i) {
        auto r = session.encrypt(to_bytes("x"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), CryptoError::encryption_failed());
        EXPECT_EQ(session.send_counter(), UINT64_MAX);
    }
}

TEST(CryptoErrorTest, TextsAndDebugForms) {
    struct Case {
        CryptoError error;
        const char* text;
        const char* debug;
    };
    const Case cases[] = {
        {CryptoError::encryption_failed(), "encryption failed", "EncryptionFailed"},
        {CryptoError::decryption_failed(), "decryption failed: invalid ciphertext or key", "DecryptionFailed"},
        {CryptoError::invalid_public_key_length(31), "invalid public key length: expected 32, got 31",
         "InvalidPublicKeyLength(31)"},
        {CryptoError::invalid_nonce(), "invalid nonce in ciphertext", "InvalidNonce"},
        {CryptoError::replayed(5, 9), "replay detected: counter 5 (highest seen 9)",
         "Replayed { counter: 5, highest: 9 }"},
        {CryptoError::outside_replay_window(36, 100), "nonce counter outside replay window: counter 36, highest 100",
         "OutsideReplayWindow { counter: 36, highest: 100 }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.text);
        // Formatting through fmt must give the same text as to_string().
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
        EXPECT_EQ(c.error.debug_string(), c.debug);
    }
}

// ---- server key pair and key file ----

TEST(ServerKeyPairTest, PublicKeyBelongsToTheSecret) {
    const auto a = ServerKeyPair::generate();
    const auto b = ServerKeyPair::generate();
    PublicKey derived{};
    ASSERT_TRUE(tavik_crypto::x25519_public(a.secret.span(), derived));
    EXPECT_EQ(a.public_key, derived);
    EXPECT_NE(a.public_key, b.public_key);
}

class KeyFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a writable string, and dir can
        // be set only after the call.
        std::string tmpl = (std::filesystem::temp_directory_path() / "tavik-core-keyfile-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    static Bytes read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so comparing with
    // 0600 rules those out too.
    static mode_t mode(const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }

    std::filesystem::path dir;
    ServerKeyPair pair = ServerKeyPair::generate();
    Bytes secret_bytes() const { return Bytes(pair.secret.span().begin(), pair.secret.span().end()); }
};

TEST_F(KeyFileTest, CreatesMissingDirectoriesAndAPrivateFile) {
    const auto path = dir / "a" / "b" / "server.key";
    ASSERT_TRUE(save_keypair_to_file(pair, path));
    // The file holds the raw secret bytes and nothing else; the public key can be computed from
    // them.
    EXPECT_EQ(read(path), secret_bytes());
    EXPECT_EQ(mode(path), 0600u);
}

TEST_F(KeyFileTest, ExistingFileIsTruncatedAndTightened) {
    const auto path = dir / "server.key";
    {
        // The old content is longer than the 32-byte secret, so without truncation its tail would
        // remain. The inner scope closes the stream before the file is saved over.
        std::ofstream out(path);
        out << std::string(100, 'x');
    }
    // The mode given when opening a file counts only when the file is created, so an existing one
    // has to be tightened separately.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(save_keypair_to_file(pair, path));
    EXPECT_EQ(read(path), secret_bytes());
    EXPECT_EQ(mode(path), 0600u);
}

TEST_F(KeyFileTest, FailuresAreEncryptionFailed) {
    {
        std::ofstream out(dir / "plain-file");
    }
    const auto target = dir / "target";
    {
        std::ofstream out(target);
        out << "untouched";
    }
    std::filesystem::create_symlink(target, dir / "link");
    const std::filesystem::path cases[] = {
        dir / "plain-file" / "sub" / "server.key",  // a parent that cannot be a directory
        dir / "link",                               // a symbolic link is not followed
        dir,                                        // a directory
        "",
    };
    for (const auto& p : cases) {
        auto r = save_keypair_to_file(pair, p);
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error(), CryptoError::encryption_failed()) << p;
    }
    // The link case must fail without the target having been truncated or written through the
    // link.
    EXPECT_EQ(read(target), to_bytes("untouched"));
}

}  // namespace
}  // namespace tavik_core::crypto
