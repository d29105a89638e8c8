#include "core/crypto.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/random.hpp"
#include "core/constants.hpp"

namespace tavik_core::crypto {
namespace {

using tavik_base::unexpected;

// Fetched once: an implicit fetch on every context set-up costs a provider lookup.
const EVP_CIPHER* chacha20_poly1305_cipher() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return cipher;
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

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

// ---- primitives ----

PublicKey x25519_public(std::span<const std::uint8_t, kKeyLen> secret) {
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
    PublicKey out{};
    std::size_t len = out.size();
    // Scalar multiplication of the base point is defined for every 32-byte secret; only an allocation
    // failure inside OpenSSL can get here, and no key pair can be made without it.
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) std::abort();
    return out;
}

CryptoResult<Key> x25519(std::span<const std::uint8_t, kKeyLen> secret, PublicKeyView peer_public) {
    PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
    PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
    if (!own || !peer) return unexpected(CryptoError::encryption_failed());
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    Key shared;
    std::size_t len = shared.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
        return unexpected(CryptoError::encryption_failed());
    }
    return shared;
}

Key derive_key(std::span<const std::uint8_t, kKeyLen> shared_secret) {
    tavik_base::SecretArray<kKeyLen + constants::kKeyDerivationLabel.size()> input;
    std::memcpy(input.data(), shared_secret.data(), kKeyLen);
    std::memcpy(input.data() + kKeyLen, constants::kKeyDerivationLabel.data(), constants::kKeyDerivationLabel.size());
    Key key;
    SHA256(input.data(), input.size(), key.data());
    return key;
}

std::array<std::uint8_t, 32> server_pubkey_hash(PublicKeyView public_key) {
    std::array<std::uint8_t, 32> out;
    SHA256(public_key.data(), public_key.size(), out.data());
    return out;
}

void ChaCha20Poly1305::CtxFree::operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }

CryptoResult<ChaCha20Poly1305> ChaCha20Poly1305::create(std::span<const std::uint8_t, kKeyLen> key) {
    const EVP_CIPHER* cipher = chacha20_poly1305_cipher();
    EVP_CIPHER_CTX* raw = cipher != nullptr ? EVP_CIPHER_CTX_new() : nullptr;
    if (raw == nullptr) return unexpected(CryptoError::encryption_failed());
    ChaCha20Poly1305 aead(raw);
    if (EVP_CipherInit_ex2(raw, cipher, key.data(), nullptr, 1, nullptr) != 1) {
        return unexpected(CryptoError::encryption_failed());
    }
    return aead;
}

bool ChaCha20Poly1305::seal(std::span<const std::uint8_t, kNonceLen> nonce, std::span<const std::uint8_t> aad,
                            std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
    if (out.size() != plaintext.size() + kTagLen || !fits_int(plaintext.size()) || !fits_int(aad.size())) {
        return false;
    }
    EVP_CIPHER_CTX* c = ctx_.get();
    int len = 0;
    // Only the nonce changes: the key schedule set up in create() is kept.
    if (EVP_CipherInit_ex2(c, nullptr, nullptr, nonce.data(), 1, nullptr) != 1) return false;
    if (!aad.empty() && EVP_CipherUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
        return false;
    }
    int written = 0;
    if (!plaintext.empty()) {
        if (EVP_CipherUpdate(c, out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
            return false;
        }
    }
    if (EVP_CipherFinal_ex(c, out.data() + written, &len) != 1) return false;
    if (static_cast<std::size_t>(written + len) != plaintext.size()) return false;
    return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagLen, out.data() + plaintext.size()) == 1;
}

bool ChaCha20Poly1305::open(std::span<const std::uint8_t, kNonceLen> nonce, std::span<const std::uint8_t> aad,
                            std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
    if (sealed.size() < kTagLen || out.size() != sealed.size() - kTagLen || !fits_int(sealed.size()) ||
        !fits_int(aad.size())) {
        return false;
    }
    EVP_CIPHER_CTX* c = ctx_.get();
    const std::size_t ct_len = sealed.size() - kTagLen;
    int len = 0;
    int written = 0;
    bool ok = EVP_CipherInit_ex2(c, nullptr, nullptr, nonce.data(), 0, nullptr) == 1 &&
              (aad.empty() || EVP_CipherUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
              (ct_len == 0 ||
               EVP_CipherUpdate(c, out.data(), &written, sealed.data(), static_cast<int>(ct_len)) == 1) &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagLen,
                                  const_cast<std::uint8_t*>(sealed.data() + ct_len)) == 1 &&
              EVP_CipherFinal_ex(c, out.data() + written, &len) == 1 &&
              static_cast<std::size_t>(written + len) == ct_len;
    if (!ok && !out.empty()) OPENSSL_cleanse(out.data(), out.size());
    return ok;
}

// ---- sealed box ----

CryptoResult<std::vector<std::uint8_t>> encrypt_to_public_key(PublicKeyView public_key,
                                                              std::span<const std::uint8_t> plaintext) {
    if (!fits_int(plaintext.size() + kSealedBoxOverhead)) return unexpected(CryptoError::encryption_failed());
    Key ephemeral;
    tavik_base::random::fill(ephemeral.span());
    auto shared = x25519(ephemeral.span(), public_key);
    if (!shared) return unexpected(shared.error());
    auto aead = ChaCha20Poly1305::create(derive_key(shared->span()).span());
    if (!aead) return unexpected(aead.error());

    std::vector<std::uint8_t> out(kSealedBoxOverhead + plaintext.size());
    const PublicKey eph_public = x25519_public(ephemeral.span());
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
    Key ephemeral;
    tavik_base::random::fill(ephemeral.span());
    const PublicKey client_public = x25519_public(ephemeral.span());
    auto shared = x25519(ephemeral.span(), server_public);
    if (!shared) return unexpected(shared.error());
    auto aead = ChaCha20Poly1305::create(derive_key(shared->span()).span());
    if (!aead) return unexpected(aead.error());
    // ephemeral, shared and the derived key wipe themselves here; the key lives on only inside the cipher.
    return ClientE2eSession(std::move(aead).value(), client_public);
}

CryptoResult<std::vector<std::uint8_t>> ClientE2eSession::encrypt(std::span<const std::uint8_t> plaintext) {
    const std::uint64_t counter = send_counter_;
    // At the last value the counter is exhausted: failing this packet (and every later one) is the only way
    // never to reuse a nonce without stopping the process.
    if (counter == UINT64_MAX) return unexpected(CryptoError::encryption_failed());
    send_counter_ = counter + 1;  // used up even if sealing fails below
    if (!fits_int(plaintext.size() + kSessionOverhead)) return unexpected(CryptoError::encryption_failed());

    std::vector<std::uint8_t> out(plaintext.size() + kSessionOverhead);
    tavik_base::random::fill(std::span(out.data(), 4));
    put_u64_le(out.data() + 4, counter);
    if (!aead_.seal(std::span<const std::uint8_t, kNonceLen>(out.data(), kNonceLen), {}, plaintext,
                    std::span(out).subspan(kNonceLen))) {
        return unexpected(CryptoError::encryption_failed());
    }
    return out;
}

CryptoResult<std::vector<std::uint8_t>> ClientE2eSession::decrypt(std::span<const std::uint8_t> packet) {
    if (packet.size() < kSessionOverhead) return unexpected(CryptoError::decryption_failed());
    const std::uint64_t counter = get_u64_le(packet.data() + 4);

    // Rejected duplicates and stale packets never reach the cipher.
    if (recv_initialised_ && counter <= recv_highest_) {
        const std::uint64_t d = recv_highest_ - counter;
        if (d >= kReplayWindow) return unexpected(CryptoError::outside_replay_window(counter, recv_highest_));
        if ((recv_bitmap_ >> d) & 1) return unexpected(CryptoError::replayed(counter, recv_highest_));
    }

    std::vector<std::uint8_t> plain(packet.size() - kSessionOverhead);
    if (!aead_.open(std::span<const std::uint8_t, kNonceLen>(packet.data(), kNonceLen), {},
                    packet.subspan(kNonceLen), plain)) {
        return unexpected(CryptoError::decryption_failed());
    }

    // Only an authenticated packet moves the window, so forged high counters cannot push genuine ones out.
    if (!recv_initialised_) {
        recv_highest_ = counter;
        recv_bitmap_ = 1;
        recv_initialised_ = true;
    } else if (counter > recv_highest_) {
        const std::uint64_t shift = counter - recv_highest_;
        recv_bitmap_ = shift < kReplayWindow ? (recv_bitmap_ << shift) | 1 : 1;
        recv_highest_ = counter;
    } else {
        recv_bitmap_ |= std::uint64_t{1} << (recv_highest_ - counter);
    }
    return plain;
}

// ---- server key pair and key file ----

ServerKeyPair ServerKeyPair::generate() {
    ServerKeyPair pair;
    tavik_base::random::fill(pair.secret.span());
    pair.public_key = x25519_public(pair.secret.span());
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
