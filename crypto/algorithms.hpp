#pragma once
// The algorithm objects of the crypto libraries, fetched once per process: an implicit fetch on every use
// costs a provider lookup, which the per-packet path must not pay.

#include <openssl/evp.h>

namespace tavik_crypto::detail {

struct Algorithms {
    EVP_CIPHER* chacha20 = nullptr;  // the raw stream cipher; the AEAD is composed in aead.cpp
    EVP_MAC* poly1305 = nullptr;
    EVP_MD* sha256 = nullptr;
    EVP_MD* blake2s = nullptr;
    EVP_MAC* hmac = nullptr;
    EVP_MAC* blake2s_mac = nullptr;
    bool sodium = false;  // libsodium initialised (XChaCha20-Poly1305)

    Algorithms();
    bool complete() const {
        return chacha20 && poly1305 && sha256 && blake2s && hmac && blake2s_mac && sodium;
    }
};

const Algorithms& algorithms();

}  // namespace tavik_crypto::detail
