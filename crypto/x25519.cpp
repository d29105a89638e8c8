/*
 * Derives X25519 public keys and shared secrets through OpenSSL. Both functions wrap the raw
 * secret in a key object first; x25519 then combines it with the peer's key and succeeds only if
 * the result has full length and is not all zero. Owning pointers free the OpenSSL objects on
 * every return path.
 */
#include "crypto/x25519.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace tavik_crypto {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

PkeyPtr private_key(KeyView secret) {
    return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
}

}  // namespace

bool x25519_public(KeyView secret, PublicKey& out) {
    // OpenSSL computes the public key as it builds the key object.
    const PkeyPtr key = private_key(secret);
    // Goes in as the capacity of out and comes back as the number of bytes written, hence the
    // comparison afterwards.
    std::size_t len = out.size();
    return key && EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) == 1 && len == out.size();
}

bool x25519(KeyView secret, std::span<const std::uint8_t, kKeySize> peer_public, Key& out) {
    const PkeyPtr ours = private_key(secret);
    const PkeyPtr theirs(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
    if (!ours || !theirs) return false;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ours.get(), nullptr));
    std::size_t len = out.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
        // A failed derivation must not leave partial output that a caller could take for a secret.
        out.wipe();
        return false;
    }
    // OpenSSL already refuses an all-zero result; checked here too so that no library version can hand one
    // on.
    static const std::uint8_t zeros[kKeySize] = {};
    // A low-order peer point such as 0 gives zeros whatever our secret is, so the result would be
    // known to everyone. CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (CRYPTO_memcmp(out.data(), zeros, kKeySize) == 0) {
        out.wipe();
        return false;
    }
    return true;
}

}  // namespace tavik_crypto
