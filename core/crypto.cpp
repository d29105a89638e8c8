#include "core/crypto.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/random.hpp"
#include "core/constants.hpp"
#include "crypto/hash.hpp"
#include "crypto/x25519.hpp"

namespace tavik_core::crypto {
namespace {

using tavik_base::unexpected;
using tavik_crypto::ChaCha20Poly1305;

void put_u64_le(std::uint8_t* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_u64_le(const std::uint8_t* in) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | in[i];
    return v;
}

bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX) - 64; }

}  // namespace

// ---- CryptoError ----

std::string CryptoError::to_string() const {
    switch (kind_) {
        case Kind::EncryptionFailed:
            return "encryption failed";
        case Kind::DecryptionFailed:
            return "decryption failed: invalid ciphertext or key";
        case Kind::InvalidPublicKeyLength:
            return fmt::format("invalid public key length: expected 32, got {}", length_);
        case Kind::InvalidNonce:
            return "invalid nonce in ciphertext";
        case Kind::Replayed:
            return fmt::format("replay detected: counter {} (highest seen {})", counter_, highest_);
        case Kind::OutsideReplayWindow:
            return fmt::format("nonce counter outside replay window: counter {}, highest {}", counter_, highest_);
    }
    return "encryption failed";
}

std::string CryptoError::debug_string() const {
    switch (kind_) {
        case Kind::EncryptionFailed:
            return "EncryptionFailed";
        case Kind::DecryptionFailed:
            return "DecryptionFailed";
        case Kind::InvalidPublicKeyLength:
            return fmt::format("InvalidPublicKeyLength({})", length_);
        case Kind::InvalidNonce:
            return "InvalidNonce";
        case Kind::Replayed:
            return fmt::format("Replayed {{ counter: {}, highest: {} }}", counter_, highest_);
        case Kind::OutsideReplayWindow:
            return fmt::format("OutsideReplayWindow {{ counter: {}, highest: {} }}", counter_, highest_);
    }
    return "EncryptionFailed";
}

// ---- key derivation ----

namespace {

// A fresh ephemeral secret agreed with `peer_public`: the AEAD for the derived key and the ephemeral public
// key. The secret and the shared secret are wiped before this returns.
CryptoResult<ChaCha20Poly1305> ephemeral_agreement(PublicKeyView peer_public, PublicKey& eph_public) {
    Key ephemeral;
    tavik_crypto::random_key(ephemeral);
    Key shared;
    if (!tavik_crypto::x25519_public(ephemeral.span(), eph_public) ||
        !tavik_crypto::x25519(ephemeral.span(), peer_public, shared)) {
        return unexpected(CryptoError::encryption_failed());
    }
    auto aead = ChaCha20Poly1305::create(derive_key(shared.span()).span());
    if (!aead) return unexpected(CryptoError::encryption_failed());
    return std::move(*aead);
}

}  // namespace

Key derive_key(std::span<const std::uint8_t, kKeyLen> shared_secret) {
    Key key;
    // SHA-256 of 44 bytes cannot fail once the algorithm exists; without it no key can be made at all.
    if (!tavik_crypto::sha256({shared_secret, constants::kKeyDerivationLabel}, key.span())) std::abort();
    return key;
}

std::array<std::uint8_t, 32> server_pubkey_hash(PublicKeyView public_key) {
    std::array<std::uint8_t, 32> out;
    if (!tavik_crypto::sha256({public_key}, out)) std::abort();
    return out;
}

// ---- sealed box ----

CryptoResult<std::vector<std::uint8_t>> encrypt_to_public_key(PublicKeyView public_key,
                                                              std::span<const std::uint8_t> plaintext) {
    if (!fits_int(plaintext.size() + kSealedBoxOverhead)) return unexpected(CryptoError::encryption_failed());
    PublicKey eph_public;
    auto aead = ephemeral_agreement(public_key, eph_public);
    if (!aead) return unexpected(aead.error());

    std::vector<std::uint8_t> out(kSealedBoxOverhead + plaintext.size());
    std::memcpy(out.data(), eph_public.data(), kKeyLen);
    std::span<std::uint8_t, kNonceLen> nonce(out.data() + kKeyLen, kNonceLen);
    tavik_base::random::fill(nonce);
    if (!aead->seal(nonce, {}, plaintext, std::span(out).subspan(kKeyLen + kNonceLen))) {
        return unexpected(CryptoError::encryption_failed());
    }
    return out;
}

// ---- session ----

CryptoResult<ClientE2eSession> ClientE2eSession::create(PublicKeyView server_public) {
    PublicKey client_public;
    auto aead = ephemeral_agreement(server_public, client_public);
    if (!aead) return unexpected(aead.error());
    // The key lives on only inside the cipher context.
    return ClientE2eSession(std::move(aead).value(), client_public);
}

CryptoResult<std::vector<std::uint8_t>> ClientE2eSession::encrypt(std::span<const std::uint8_t> plaintext) {
    std::vector<std::uint8_t> out(plaintext.size() + kSessionOverhead);
    auto sealed = encrypt_into(plaintext, out);
    if (!sealed) return unexpected(sealed.error());
    return out;
}

CryptoResult<void> ClientE2eSession::encrypt_into(std::span<const std::uint8_t> plaintext,
                                                  std::span<std::uint8_t> packet) {
    const std::uint64_t counter = send_counter_;
    // At the last value the counter is exhausted: failing this packet (and every later one) is the only way
    // never to reuse a nonce without stopping the process.
    if (counter == UINT64_MAX) return unexpected(CryptoError::encryption_failed());
    send_counter_ = counter + 1;  // used up even if sealing fails below
    if (!fits_int(plaintext.size() + kSessionOverhead) || packet.size() != plaintext.size() + kSessionOverhead) {
        return unexpected(CryptoError::encryption_failed());
    }
    std::uint8_t* const body = packet.data() + kNonceLen;
    // Sealing works in place or between separate buffers, nothing in between.
    if (plaintext.data() != body && plaintext.data() < packet.data() + packet.size() &&
        packet.data() < plaintext.data() + plaintext.size()) {
        return unexpected(CryptoError::encryption_failed());
    }
    tavik_base::random::fill(packet.first(4));
    put_u64_le(packet.data() + 4, counter);
    if (!aead_.seal(std::span<const std::uint8_t, kNonceLen>(packet.data(), kNonceLen), {}, plaintext, body,
                    body + plaintext.size())) {
        return unexpected(CryptoError::encryption_failed());
    }
    return {};
}

CryptoResult<std::vector<std::uint8_t>> ClientE2eSession::decrypt(std::span<const std::uint8_t> packet) {
    if (packet.size() < kSessionOverhead) return unexpected(CryptoError::decryption_failed());
    std::vector<std::uint8_t> plain(packet.size() - kSessionOverhead);
    auto opened = decrypt_into(packet, plain);
    if (!opened) return unexpected(opened.error());
    return plain;
}

CryptoResult<void> ClientE2eSession::decrypt_into(std::span<const std::uint8_t> packet,
                                                  std::span<std::uint8_t> plaintext) {
    if (packet.size() < kSessionOverhead || plaintext.size() != packet.size() - kSessionOverhead) {
        return unexpected(CryptoError::decryption_failed());
    }
    const std::uint8_t* const body = packet.data() + kNonceLen;
    if (plaintext.data() != body && plaintext.data() < packet.data() + packet.size() &&
        packet.data() < plaintext.data() + plaintext.size()) {
        return unexpected(CryptoError::decryption_failed());
    }
    const std::uint64_t counter = get_u64_le(packet.data() + 4);

    // Rejected duplicates and stale packets never reach the cipher.
    if (auto fresh = window_.check(counter); !fresh) return unexpected(fresh.error());

    const std::size_t len = plaintext.size();
    if (!aead_.open(std::span<const std::uint8_t, kNonceLen>(packet.data(), kNonceLen), {},
                    packet.subspan(kNonceLen, len), body + len, plaintext.data())) {
        return unexpected(CryptoError::decryption_failed());
    }

    // Only an authenticated packet moves the window, so forged high counters cannot push genuine ones out.
    window_.accept(counter);
    return {};
}

// ---- replay window ----

CryptoResult<void> ReplayWindow::check(std::uint64_t counter) const {
    if (!initialised_ || counter > highest_) return {};
    const std::uint64_t d = highest_ - counter;
    if (d >= kReplayWindow) return unexpected(CryptoError::outside_replay_window(counter, highest_));
    if ((bitmap_ >> d) & 1) return unexpected(CryptoError::replayed(counter, highest_));
    return {};
}

void ReplayWindow::accept(std::uint64_t counter) {
    if (!initialised_) {
        highest_ = counter;
        bitmap_ = 1;
        initialised_ = true;
    } else if (counter > highest_) {
        const std::uint64_t shift = counter - highest_;
        bitmap_ = shift < kReplayWindow ? (bitmap_ << shift) | 1 : 1;
        highest_ = counter;
    } else {
        bitmap_ |= std::uint64_t{1} << (highest_ - counter);
    }
}

// ---- server key pair and key file ----

ServerKeyPair ServerKeyPair::generate() {
    ServerKeyPair pair;
    tavik_crypto::random_key(pair.secret);
    // Scalar multiplication of the base point is defined for every 32-byte secret; only an allocation failure
    // inside OpenSSL can get here, and no key pair can be made without it.
    if (!tavik_crypto::x25519_public(pair.secret.span(), pair.public_key)) std::abort();
    return pair;
}

CryptoResult<void> save_keypair_to_file(const ServerKeyPair& pair, const std::filesystem::path& path) {
    const auto failed = [] { return unexpected(CryptoError::encryption_failed()); };
    if (path.empty()) return failed();
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return failed();
    }

    // O_NONBLOCK keeps a FIFO at the path from blocking the open; it is refused below as not a regular file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return failed();
    struct Closer {
        int fd;
        bool closed = false;
        ~Closer() {
            if (!closed) ::close(fd);
        }
    } closer{fd};

    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return failed();
    // A secret must never land in a file that others can read: tighten an existing file's mode first.
    if ((st.st_mode & 07777 & ~static_cast<mode_t>(0600)) != 0 && ::fchmod(fd, 0600) != 0) return failed();

    const std::uint8_t* p = pair.secret.data();
    std::size_t left = pair.secret.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed();
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return failed();
    closer.closed = true;
    if (::close(fd) != 0) return failed();
    return {};
}

}  // namespace tavik_core::crypto
