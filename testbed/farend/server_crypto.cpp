/*
 * Turns an X25519 agreement into ChaCha20-Poly1305 ciphers and uses them for single sealed boxes
 * and for the packets of a running session. Both uses take their key from the same derivation
 * step, so a refused peer key stops either before any data is touched. In a session, an incoming
 * packet passes the replay window, then the cipher, and only then moves the window; an outgoing
 * one takes the next counter value into its nonce before it is sealed.
 */
#include "testbed/farend/server_crypto.hpp"

#include <cstring>

#include "base/random.hpp"
#include "crypto/x25519.hpp"

namespace tavik_testbed::farend {

using tavik_base::unexpected;
using crypto::CryptoError;

namespace {

// The length is not checked here: the caller must already know that kNonceLen bytes follow p.
std::span<const std::uint8_t, crypto::kNonceLen> nonce_of(const std::uint8_t* p) {
    return std::span<const std::uint8_t, crypto::kNonceLen>(p, crypto::kNonceLen);
}

crypto::CryptoResult<tavik_crypto::ChaCha20Poly1305> aead_for(const crypto::Key& secret, crypto::PublicKeyView peer) {
    crypto::Key shared;
    // A low-order peer key would make an all-zero secret that anyone can compute.
    if (!tavik_crypto::x25519(secret.span(), peer, shared)) return unexpected(CryptoError::encryption_failed());
    auto aead = tavik_crypto::ChaCha20Poly1305::create(crypto::derive_key(shared.span()).span());
    if (!aead) return unexpected(CryptoError::encryption_failed());
    return std::move(*aead);
}

}  // namespace

crypto::CryptoResult<tavik_base::SecretBytes> open_sealed_box(const crypto::Key& server_secret,
                                                              std::span<const std::uint8_t> box) {
    // The shortest box that passes holds an empty plaintext. The check also keeps the subtraction
    // below from wrapping: 60 bytes give a plaintext of 0, 100 bytes one of 40.
    if (box.size() < crypto::kSealedBoxOverhead) return unexpected(CryptoError::decryption_failed());
    auto aead = aead_for(server_secret, crypto::PublicKeyView(box.data(), crypto::kKeyLen));
    if (!aead) return unexpected(aead.error());
    tavik_base::SecretBytes plain(box.size() - crypto::kSealedBoxOverhead);
    if (!aead->open(nonce_of(box.data() + crypto::kKeyLen), {}, box.subspan(crypto::kKeyLen + crypto::kNonceLen),
                    plain.span())) {
        return unexpected(CryptoError::decryption_failed());
    }
    return plain;
}

crypto::CryptoResult<ServerE2eSession> ServerE2eSession::create(const crypto::Key& server_secret,
                                                                const crypto::PublicKey& client_public) {
    auto rx = aead_for(server_secret, client_public);
    if (!rx) return unexpected(rx.error());
    // The inputs are the same as for rx, so the key is too; a second context is made because each
    // direction needs its own.
    auto tx = aead_for(server_secret, client_public);
    if (!tx) return unexpected(tx.error());
    return ServerE2eSession(std::move(rx).value(), std::move(tx).value());
}

crypto::CryptoResult<std::vector<std::uint8_t>> ServerE2eSession::decrypt(std::span<const std::uint8_t> packet) {
    if (packet.size() < crypto::kSessionOverhead) return unexpected(CryptoError::decryption_failed());
    std::uint64_t counter = 0;
    // Goes from the highest byte down because the counter is little-endian: with packet[4] = 2,
    // packet[5] = 1 and the rest 0 it yields 1 * 256 + 2 = 258.
    for (int i = 7; i >= 0; --i) counter = counter << 8 | packet[4 + i];
    if (auto ok = window_.check(counter); !ok) return unexpected(ok.error());
    std::vector<std::uint8_t> plain(packet.size() - crypto::kSessionOverhead);
    if (!rx_.open(nonce_of(packet.data()), {}, packet.subspan(crypto::kNonceLen), plain)) {
        return unexpected(CryptoError::decryption_failed());
    }
    // Until the open succeeds the counter is unauthenticated. Accepting it earlier would let a
    // corrupt packet with a huge counter push the window ahead, and genuine packets would then
    // look too old.
    window_.accept(counter);
    return plain;
}

crypto::CryptoResult<std::vector<std::uint8_t>> ServerE2eSession::encrypt(std::span<const std::uint8_t> plaintext) {
    return encrypt_with(tavik_base::random::array<4>(), plaintext);
}

crypto::CryptoResult<std::vector<std::uint8_t>> ServerE2eSession::encrypt_with(
    std::array<std::uint8_t, 4> prefix, std::span<const std::uint8_t> plaintext) {
    // Never reuse a nonce: the last counter value is never used and the counter never wraps.
    if (send_counter_ == UINT64_MAX) return unexpected(CryptoError::encryption_failed());
    // The value is used up before sealing, so a failed seal leaves a gap in the numbers but never
    // hands the same counter out twice.
    const std::uint64_t counter = send_counter_++;
    std::vector<std::uint8_t> out(plaintext.size() + crypto::kSessionOverhead);
    std::memcpy(out.data(), prefix.data(), prefix.size());
    // Little-endian, as decrypt() reads it: counter 258 puts 2 in out[4], 1 in out[5] and 0 in the
    // rest.
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    if (!tx_.seal(nonce_of(out.data()), {}, plaintext, std::span(out).subspan(crypto::kNonceLen))) {
        return unexpected(CryptoError::encryption_failed());
    }
    return out;
}

}  // namespace tavik_testbed::farend
