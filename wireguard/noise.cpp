/*
 * Runs both sides of the handshake over a running chaining key and transcript hash. The initiator
 * writes an initiation and keeps its state; the responder reads that message, answers it and
 * derives its keys at once; the initiator then reads the response against the kept state and
 * derives the same pair. Both sides must mix the same values in the same order, because a single
 * difference changes the following keys and makes the next open fail. Functions work on local
 * copies and hand them to the caller only as their last step, so a failure leaves the caller's
 * state or keys as they were.
 */
#include "wireguard/noise.hpp"

#include <openssl/crypto.h>

#include <cstring>

namespace tavik_wireguard::noise {
namespace {

using crypto::Bytes;
using namespace messages;

// Views the characters without copying; the size excludes any terminating NUL, so none is hashed.
Bytes text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Handshake messages seal under a key used once, so their nonce is always the counter 0.
bool aead_seal(const crypto::Key& key, Bytes plain, Bytes ad, std::uint8_t* out) {
    // `out` needs room for plain.size() + 16 bytes, as the tag goes directly behind the
    // ciphertext.
    auto aead = crypto::ChaCha20Poly1305::create(key.span());
    return aead && aead->seal(nonce(0), ad, plain, out, out + plain.size());
}

// Splits `sealed` into ciphertext and trailing tag. The length test comes first because the
// subtraction would wrap around for input shorter than a tag.
bool aead_open(const crypto::Key& key, Bytes sealed, Bytes ad, std::uint8_t* out) {
    if (sealed.size() < crypto::kTagSize) return false;
    const std::size_t len = sealed.size() - crypto::kTagSize;
    auto aead = crypto::ChaCha20Poly1305::create(key.span());
    return aead && aead->open(nonce(0), ad, sealed.first(len), sealed.data() + len, out);
}

// H = HASH(H || data)
bool mix_hash(crypto::Hash& h, Bytes data) { return crypto::blake2s({h, data}, h); }

// C = KDF1(C, data)
bool mix_key(crypto::Key& ck, Bytes data) { return kdf(ck.span(), data, ck.data()); }

// (C, k) = KDF2(C, data)
bool mix_key2(crypto::Key& ck, Bytes data, crypto::Key& k) { return kdf(ck.span(), data, ck.data(), k.data()); }

// (C, t, k) = KDF3(C, psk); H = HASH(H || t)
bool mix_preshared(crypto::Key& ck, crypto::Hash& h, const crypto::Key& psk, crypto::Key& k) {
    crypto::Key t;
    return kdf(ck.span(), psk.span(), ck.data(), t.data(), k.data()) && mix_hash(h, t.span());
}

// The starting values shared by all handshakes. The hash is computed from the chaining key, so the
// two steps in the constructor cannot be swapped.
struct Constants {
    crypto::Hash chaining_key{};
    crypto::Hash hash{};
    Constants() {
        crypto::blake2s({text(kConstruction)}, chaining_key);
        crypto::blake2s({chaining_key, text(kIdentifier)}, hash);
    }
};

// A function-local static is built on first use, exactly once even when several threads arrive
// together.
const Constants& constants() {
    static const Constants c;
    return c;
}

void initial_chaining_key_into(crypto::Key& ck) {
    std::memcpy(ck.data(), constants().chaining_key.data(), crypto::kHashSize);
}

}  // namespace

// Counter 0x0102 gives n[4] = 0x02 and n[5] = 0x01, with the other bytes zero. Distinct counters
// give distinct nonces, which ChaCha20-Poly1305 requires under one key.
crypto::Nonce nonce(std::uint64_t counter) {
    crypto::Nonce n{};
    for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return n;
}

// Extracts t0 = HMAC(chaining_key, input), then expands t1 = HMAC(t0, 1), t2 = HMAC(t0, t1 || 2)
// and t3 = HMAC(t0, t2 || 3). Asking for out3 therefore requires out2 as well. Outputs are written
// only after every HMAC has succeeded, so false leaves them untouched.
bool kdf(Bytes chaining_key, Bytes input, std::uint8_t* out1, std::uint8_t* out2, std::uint8_t* out3) {
    crypto::Key t0, t1, t2;
    if (!crypto::hmac_blake2s(chaining_key, {input}, t0.span())) return false;
    const std::uint8_t one = 1, two = 2, three = 3;
    if (!crypto::hmac_blake2s(t0.span(), {Bytes(&one, 1)}, t1.span())) return false;
    if (out2 && !crypto::hmac_blake2s(t0.span(), {t1.span(), Bytes(&two, 1)}, t2.span())) return false;
    if (out3) {
        crypto::Key t3;
        if (!crypto::hmac_blake2s(t0.span(), {t2.span(), Bytes(&three, 1)}, t3.span())) return false;
        std::memcpy(out3, t3.data(), crypto::kKeySize);
    }
    // Written last, since out1 is usually the chaining key itself.
    if (out2) std::memcpy(out2, t2.data(), crypto::kKeySize);
    std::memcpy(out1, t1.data(), crypto::kKeySize);
    return true;
}

const crypto::Hash& initial_chaining_key() { return constants().chaining_key; }
const crypto::Hash& initial_hash() { return constants().hash; }

// Does the work that depends on the long-lived keys alone, so that a handshake does not repeat it.
// `out` is filled step by step and must not be used after a failure.
tavik_base::Result<void> make_identity(const crypto::Key& static_private, const crypto::PublicKey& peer_public,
                                       Identity& out) {
    if (!crypto::available()) return tavik_base::fail("the crypto library lacks an algorithm the engine needs");
    out.static_private = static_private;
    out.peer_public = peer_public;
    // A preshared key already in `out` does not survive this call; it has to be set afterwards.
    out.preshared.wipe();
    if (!crypto::x25519_public(out.static_private.span(), out.static_public))
        return tavik_base::fail("cannot derive the public key from the private key");
    if (!crypto::x25519(out.static_private.span(), out.peer_public, out.static_static))
        return tavik_base::fail("the peer's public key is not a usable X25519 key");
    // A handshake's hash starts with the responder's static key: the peer's when we initiate, ours
    // when the peer does.
    if (!crypto::blake2s({initial_hash(), out.peer_public}, out.hash_to_peer) ||
        !crypto::blake2s({initial_hash(), out.static_public}, out.hash_to_us))
        return tavik_base::fail("BLAKE2s failed");
    return {};
}

bool write_initiation(const Identity& id, std::uint32_t local_index, const Tai64n& timestamp,
                      std::span<std::uint8_t, kInitiationSize> msg, InitiatorState& state) {
    InitiatorState s;
    s.local_index = local_index;
    s.hash = id.hash_to_peer;
    initial_chaining_key_into(s.chaining_key);
    // A new ephemeral key for each initiation makes the keys derived below differ from one attempt
    // to the next.
    crypto::random_key(s.ephemeral_private);

    // Clears the reserved bytes and also both mac fields, which stay zero here.
    std::memset(msg.data(), 0, msg.size());
    store_le32(msg.data(), kInitiation);
    store_le32(msg.data() + initiation::kSender, local_index);
    crypto::PublicKey ephemeral;
    if (!crypto::x25519_public(s.ephemeral_private.span(), ephemeral)) return false;
    std::memcpy(msg.data() + initiation::kEphemeral, ephemeral.data(), ephemeral.size());

    crypto::Key shared, k;
    if (!mix_key(s.chaining_key, ephemeral) || !mix_hash(s.hash, ephemeral)) return false;
    if (!crypto::x25519(s.ephemeral_private.span(), id.peer_public, shared) || !mix_key2(s.chaining_key, shared.span(), k))
        return false;
    // Sealed under a key from DH(our ephemeral, peer static), so only the holder of the peer's
    // private key can read who is calling. The hash so far is the associated data; the ciphertext
    // is mixed in afterwards, as the reader will do.
    std::uint8_t* sealed_static = msg.data() + initiation::kStatic;
    if (!aead_seal(k, id.static_public, s.hash, sealed_static) ||
        !mix_hash(s.hash, Bytes(sealed_static, crypto::kKeySize + crypto::kTagSize)))
        return false;
    // Mixing in the static-static secret ties the timestamp's key to our private key. This
    // overwrites k, which has already sealed its one message.
    if (!mix_key2(s.chaining_key, id.static_static.span(), k)) return false;
    std::uint8_t* sealed_time = msg.data() + initiation::kTimestamp;
    if (!aead_seal(k, timestamp, s.hash, sealed_time) ||
        !mix_hash(s.hash, Bytes(sealed_time, timestamp.size() + crypto::kTagSize)))
        return false;
    state = s;
    return true;
}

// Mirrors write_initiation step by step from the responder's side. It does not compare the
// timestamp with earlier ones; that is left to the caller, who gets it in `out`.
tavik_base::Result<void, WgError> read_initiation(const Identity& id, std::span<const std::uint8_t, kInitiationSize> msg,
                                                  ReceivedInitiation& out) {
    using tavik_base::unexpected;
    ReceivedInitiation r;
    r.remote_index = load_le32(msg.data() + initiation::kSender);
    std::memcpy(r.ephemeral.data(), msg.data() + initiation::kEphemeral, r.ephemeral.size());
    r.hash = id.hash_to_us;
    initial_chaining_key_into(r.chaining_key);

    crypto::Key shared, k;
    if (!mix_key(r.chaining_key, r.ephemeral) || !mix_hash(r.hash, r.ephemeral)) return unexpected(WgError::CryptoFailure);
    if (!crypto::x25519(id.static_private.span(), r.ephemeral, shared) || !mix_key2(r.chaining_key, shared.span(), k))
        return unexpected(WgError::CryptoFailure);
    const Bytes sealed_static(msg.data() + initiation::kStatic, crypto::kKeySize + crypto::kTagSize);
    crypto::PublicKey initiator_static;
    // The hash must not yet include sealed_static here, since the sender used the earlier value as
    // associated data; it is mixed in further down.
    if (!aead_open(k, sealed_static, r.hash, initiator_static.data()))
        return unexpected(WgError::InvalidAeadTag);
    // Compared in constant time. A match alone proves little, as anyone who knows our public key
    // can seal this field; the proof is the timestamp opening under the static-static key below.
    if (CRYPTO_memcmp(initiator_static.data(), id.peer_public.data(), crypto::kKeySize) != 0)
        return unexpected(WgError::WrongKey);
    if (!mix_hash(r.hash, sealed_static) || !mix_key2(r.chaining_key, id.static_static.span(), k))
        return unexpected(WgError::CryptoFailure);
    const Bytes sealed_time(msg.data() + initiation::kTimestamp, r.timestamp.size() + crypto::kTagSize);
    if (!aead_open(k, sealed_time, r.hash, r.timestamp.data()))
        return unexpected(WgError::InvalidAeadTag);
    if (!mix_hash(r.hash, sealed_time)) return unexpected(WgError::CryptoFailure);
    out = r;
    return {};
}

namespace {

// The part both sides share once the responder's ephemeral is known: every DH with it, the preshared key and
// the sealed empty payload, then the split into transport keys.
bool finish(crypto::Key& ck, crypto::Hash& h, const crypto::Key& ee, const crypto::Key& se, const crypto::Key& psk,
            crypto::Key& k) {
    // The && chain fixes the order as well as stopping at the first failure. Each step feeds ck to
    // the next, so swapping ee and se would give other keys.
    return mix_key(ck, ee.span()) && mix_key(ck, se.span()) && mix_preshared(ck, h, psk, k);
}

}  // namespace

// Works on copies of the chaining key and hash, so `init` stays unchanged. `msg` may be partly
// written when this returns false.
bool write_response(const Identity& id, const ReceivedInitiation& init, std::uint32_t local_index,
                    std::span<std::uint8_t, kResponseSize> msg, SessionKeys& keys) {
    crypto::Key ck = init.chaining_key;
    crypto::Hash h = init.hash;
    crypto::Key ephemeral_private, ee, se, k;
    crypto::random_key(ephemeral_private);
    crypto::PublicKey ephemeral;
    if (!crypto::x25519_public(ephemeral_private.span(), ephemeral)) return false;

    std::memset(msg.data(), 0, msg.size());
    store_le32(msg.data(), kResponse);
    store_le32(msg.data() + response::kSender, local_index);
    store_le32(msg.data() + response::kReceiver, init.remote_index);
    std::memcpy(msg.data() + response::kEphemeral, ephemeral.data(), ephemeral.size());

    if (!mix_key(ck, ephemeral) || !mix_hash(h, ephemeral)) return false;
    // ee pairs the two ephemerals; se pairs our ephemeral with the initiator's static key. The
    // initiator reaches the same se from its static private key and our ephemeral.
    if (!crypto::x25519(ephemeral_private.span(), init.ephemeral, ee) || !crypto::x25519(ephemeral_private.span(), id.peer_public, se))
        return false;
    if (!finish(ck, h, ee, se, id.preshared, k)) return false;
    std::uint8_t* sealed_empty = msg.data() + response::kEmpty;
    // An empty plaintext leaves just the 16-byte tag, filling offsets 44 to 59 up to mac1. Its key
    // depends on all the secrets mixed so far, the preshared key included.
    if (!aead_seal(k, {}, h, sealed_empty)) return false;

    SessionKeys out;
    // The first output is the initiator-to-responder key, hence receive here and send in
    // read_response. Using the same order on both sides would leave neither able to decrypt the
    // other.
    if (!kdf(ck.span(), {}, out.receive.data(), out.send.data())) return false;
    out.local_index = local_index;
    out.remote_index = init.remote_index;
    out.initiator = false;
    keys = out;
    return true;
}

// `state` is const, so a forged response does not use up the handshake and the genuine one can
// still complete it. The receiver index is not checked here; the caller must have matched it to
// `state`.
tavik_base::Result<void, WgError> read_response(const Identity& id, const InitiatorState& state,
                                                std::span<const std::uint8_t, kResponseSize> msg, SessionKeys& keys) {
    using tavik_base::unexpected;
    crypto::Key ck = state.chaining_key;
    crypto::Hash h = state.hash;
    crypto::PublicKey ephemeral;
    std::memcpy(ephemeral.data(), msg.data() + response::kEphemeral, ephemeral.size());

    crypto::Key ee, se, k;
    if (!mix_key(ck, ephemeral) || !mix_hash(h, ephemeral)) return unexpected(WgError::CryptoFailure);
    if (!crypto::x25519(state.ephemeral_private.span(), ephemeral, ee) || !crypto::x25519(id.static_private.span(), ephemeral, se))
        return unexpected(WgError::CryptoFailure);
    if (!finish(ck, h, ee, se, id.preshared, k)) return unexpected(WgError::CryptoFailure);
    const Bytes sealed_empty(msg.data() + response::kEmpty, crypto::kTagSize);
    // The plaintext is empty, but this gives the cipher a valid output pointer.
    std::uint8_t nothing[1];
    if (!aead_open(k, sealed_empty, h, nothing)) return unexpected(WgError::InvalidAeadTag);

    SessionKeys out;
    if (!kdf(ck.span(), {}, out.send.data(), out.receive.data())) return unexpected(WgError::CryptoFailure);
    out.local_index = state.local_index;
    // The index the responder chose for itself is the one our transport messages must carry as
    // receiver.
    out.remote_index = load_le32(msg.data() + response::kSender);
    out.initiator = true;
    keys = out;
    return {};
}

}  // namespace tavik_wireguard::noise
