#pragma once
// ChaCha20-Poly1305 (RFC 8439) with a context that keeps one key for many messages, and the one-shot
// XChaCha20-Poly1305 that cookie replies use.
//
// The context composes RFC 8439 itself from OpenSSL's raw ChaCha20 stream and its Poly1305 MAC instead of
// running OpenSSL's AEAD. OpenSSL 3.0's AEAD pays a ChaCha20 call of its own for the Poly1305 key block and
// another one for a message's last partial 64-byte block; on AVX-512 machines such short calls run on a
// latency-bound four-block lane, each nearly as dear as 1 KiB of keystream made sixteen blocks wide. So
// packets whose length is not a multiple of 64 (nearly all of them) ran at about 0.6 of `openssl speed`. Here
// one keystream call covers the key block and every message block, and Poly1305 is fed in pieces its vector
// code takes whole. The bytes produced are RFC 8439's, nothing else.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "crypto/types.hpp"

namespace tavik_crypto {

// One key, any number of messages, one caller at a time. Sealing and opening allocate nothing: the
// keystream goes through a scratch block the context owns, wiped when the context goes.
class ChaCha20Poly1305 {
  public:
    // None only when the crypto library lacks an algorithm or cannot allocate.
    static std::optional<ChaCha20Poly1305> create(KeyView key);

    ChaCha20Poly1305(ChaCha20Poly1305&&) noexcept;
    ChaCha20Poly1305& operator=(ChaCha20Poly1305&&) noexcept;
    ~ChaCha20Poly1305();

    // Writes plaintext.size() ciphertext bytes to `out` and the tag to `tag`. `out` may be plaintext.data()
    // (in place) or memory that does not overlap it.
    bool seal(NonceView nonce, Bytes aad, Bytes plaintext, std::uint8_t* out, std::uint8_t* tag) noexcept;
    // Checks the tag before anything is written: on failure `out` is left as it was. `out` may be
    // ciphertext.data() (in place) or memory that does not overlap it.
    bool open(NonceView nonce, Bytes aad, Bytes ciphertext, const std::uint8_t* tag,
              std::uint8_t* out) noexcept;

    // The usual layout, ciphertext then tag: `sealed` must hold plaintext.size() + 16 bytes.
    bool seal(NonceView nonce, Bytes aad, Bytes plaintext, std::span<std::uint8_t> sealed) noexcept {
        return sealed.size() == plaintext.size() + kTagSize &&
               seal(nonce, aad, plaintext, sealed.data(), sealed.data() + plaintext.size());
    }
    // `sealed` is ciphertext then tag; `out` must hold sealed.size() - 16 bytes.
    bool open(NonceView nonce, Bytes aad, Bytes sealed, std::span<std::uint8_t> out) noexcept {
        return sealed.size() >= kTagSize && out.size() == sealed.size() - kTagSize &&
               open(nonce, aad, sealed.first(out.size()), sealed.data() + out.size(), out.data());
    }

  private:
    struct State;
    explicit ChaCha20Poly1305(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// XChaCha20-Poly1305 with a 24-byte nonce; `out` gets ciphertext then tag (plain.size() + 16 bytes), or for
// opening the plaintext (sealed.size() - 16 bytes).
bool xaead_seal(Bytes key, Bytes nonce, Bytes plain, Bytes aad, std::uint8_t* out);
bool xaead_open(Bytes key, Bytes nonce, Bytes sealed, Bytes aad, std::uint8_t* out);

}  // namespace tavik_crypto
