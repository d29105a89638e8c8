#pragma once
// A stand-in for the far end of a session (the VPN server's side), for tests and benchmarks of the client
// session. Built from the same records and primitives as the client, not from the session's own code.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "base/random.hpp"
#include "client/session.hpp"
#include "core/crypto.hpp"
#include "crypto/aead.hpp"
#include "crypto/x25519.hpp"

namespace tavik_client::session::testing_support {

namespace crypto = tavik_core::crypto;
using Bytes = std::vector<std::uint8_t>;

// The VPN server's side of one session, built from the same records: it opens what the client seals and
// seals what the client opens, and undoes or applies each path's obfuscation from the handshake parameters.
class FarEnd {
  public:
    FarEnd() : keys_(crypto::ServerKeyPair::generate()) {}
    const crypto::PublicKey& public_key() const { return keys_.public_key; }

    void learn(const ClientSession& s) {
        crypto::Key shared;
        if (!tavik_crypto::x25519(keys_.secret.span(), s.e2e.client_public(), shared)) std::abort();
        auto key = crypto::derive_key(shared.span());
        aead_.emplace(std::move(tavik_crypto::ChaCha20Poly1305::create(key.span())).value());
        for (const auto& p : s.paths)
            obfuscators_.insert_or_assign(p.path_id, std::move(Obfuscator::create(p.params)).value());
    }

    // (stream id, payload) of an uplink envelope.
    std::optional<DownlinkItem> open(std::uint8_t path, const Bytes& envelope) {
        auto packet = obfuscators_.at(path).deobfuscate(envelope);
        if (!packet || packet->size() < crypto::kSessionOverhead) return std::nullopt;
        Bytes plain(packet->size() - crypto::kSessionOverhead);
        if (!aead_->open(std::span<const std::uint8_t, crypto::kNonceLen>(packet->data(), crypto::kNonceLen),
                         {}, std::span(*packet).subspan(crypto::kNonceLen), plain))
            return std::nullopt;
        if (plain.size() < 4) return std::nullopt;
        std::uint32_t stream = plain[0] << 24 | plain[1] << 16 | plain[2] << 8 | plain[3];
        return DownlinkItem{stream, Bytes(plain.begin() + 4, plain.end())};
    }

    // A session packet of `plain` (no stream id added), obfuscated for `path`.
    Bytes seal_raw(std::uint8_t path, const Bytes& plain) {
        Bytes packet(plain.size() + crypto::kSessionOverhead);
        tavik_base::random::fill(std::span(packet.data(), 4));
        for (int i = 0; i < 8; ++i) packet[4 + i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
        ++counter_;
        ok_ &= aead_->seal(std::span<const std::uint8_t, crypto::kNonceLen>(packet.data(), crypto::kNonceLen),
                           {}, plain, std::span(packet).subspan(crypto::kNonceLen));
        return obfuscators_.at(path).obfuscate(packet);
    }

    Bytes seal(std::uint8_t path, std::uint32_t stream, const Bytes& payload) {
        Bytes plain(4 + payload.size());
        for (int i = 0; i < 4; ++i) plain[i] = static_cast<std::uint8_t>(stream >> (24 - 8 * i));
        std::copy(payload.begin(), payload.end(), plain.begin() + 4);
        return seal_raw(path, plain);
    }

    // False once a seal failed (cannot happen with a sound key; checked by the tests).
    bool ok() const { return ok_; }

  private:
    bool ok_ = true;
    crypto::ServerKeyPair keys_;
    std::optional<tavik_crypto::ChaCha20Poly1305> aead_;
    std::map<std::uint8_t, Obfuscator> obfuscators_;
    std::uint64_t counter_ = 0;
};

}  // namespace tavik_client::session::testing_support
