/*
 * Fetches the OpenSSL algorithm objects and initialises libsodium on the first call to
 * algorithms(), leaving a null pointer for a failed fetch so that available() can report it.
 */
#include "crypto/algorithms.hpp"

#include <sodium.h>

#include "base/random.hpp"
#include "crypto/types.hpp"

namespace tavik_crypto {
namespace detail {

Algorithms::Algorithms() {
    chacha20 = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    poly1305 = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    blake2s_mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    // sodium_init() returns 1 if the library was already initialised, which counts as success.
    sodium = sodium_init() >= 0;
}

// Kept for the life of the process.
const Algorithms& algorithms() {
    // Initialisation of a local static is thread-safe, so concurrent first callers share one
    // fetch.
    static const Algorithms a;
    return a;
}

}  // namespace detail

bool available() {
    return detail::algorithms().complete();
}

void random_key(Key& out) {
    tavik_base::random::fill(out.span());
}

}  // namespace tavik_crypto
