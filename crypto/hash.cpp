/*
 * Computes digests and MACs over a list of parts through OpenSSL's EVP interface. The public
 * functions pick an algorithm object from detail::algorithms(), add any parameters and leave the
 * work to digest or run_mac. Both make a fresh context per call, so no state passes between
 * messages. A false return means that out holds no usable result.
 */
#include "crypto/hash.hpp"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <memory>

#include "crypto/algorithms.hpp"

namespace tavik_crypto {
namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

bool digest(const EVP_MD* md, std::initializer_list<Bytes> parts, std::span<std::uint8_t, kHashSize> out) {
    if (md == nullptr) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) return false;
    for (Bytes p : parts) {
        // An empty part adds nothing to the hash, and skipping it keeps a possibly null data()
        // pointer out of the call.
        if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return false;
    }
    unsigned int len = 0;
    return EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == kHashSize;
}

bool run_mac(EVP_MAC* alg, const OSSL_PARAM* params, Bytes key, std::initializer_list<Bytes> parts,
             std::span<std::uint8_t> out) {
    if (alg == nullptr) return false;
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(alg));  // freeing wipes the keyed state
    if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return false;
    for (Bytes p : parts) {
        if (!p.empty() && EVP_MAC_update(ctx.get(), p.data(), p.size()) != 1) return false;
    }
    std::size_t written = 0;
    // out.size() is the capacity given to OpenSSL, and the MAC must fill it exactly; a shorter
    // result counts as failure.
    return EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) == 1 && written == out.size();
}

}  // namespace

bool sha256(std::initializer_list<Bytes> parts, std::span<std::uint8_t, kHashSize> out) {
    return digest(detail::algorithms().sha256, parts, out);
}

bool blake2s(std::initializer_list<Bytes> parts, std::span<std::uint8_t, kHashSize> out) {
    return digest(detail::algorithms().blake2s, parts, out);
}

bool hmac_blake2s(Bytes key, std::initializer_list<Bytes> parts, std::span<std::uint8_t, kHashSize> out) {
    char name[] = "BLAKE2S-256";
    // The parameter keeps a pointer to name, which must therefore live until run_mac returns.
    // Length 0 makes OpenSSL measure the string itself.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name, 0),
                                 OSSL_PARAM_END};
    return run_mac(detail::algorithms().hmac, params, key, parts, out);
}

bool keyed_blake2s(Bytes key, Bytes data, std::span<std::uint8_t> out) {
    if (out.empty() || out.size() > kHashSize) return false;
    // The parameter points at this local rather than copying it, so it has to outlive the run_mac
    // call.
    std::size_t size = out.size();
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_END};
    return run_mac(detail::algorithms().blake2s_mac, params, key, {data}, out);
}

}  // namespace tavik_crypto
