/*
 * Generates a throwaway TLS identity in memory and wraps it in a server context. make_server_cert
 * creates the key, fills and signs a certificate with it, hashes the finished encoding into the
 * pin and then loads both into an SSL_CTX that it returns with the pin. The order matters: the
 * signature covers the fields set before it, and the pin covers the signature too. Failures come
 * back as a Result whose text names the step and adds the OpenSSL error.
 */
#include "testbed/farend/certs.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "base/encoding.hpp"

namespace tavik_testbed::farend {

namespace {

// ERR_get_error takes the oldest entry off this thread's OpenSSL error queue, so call this once
// per failure.
std::string openssl_error(const char* what) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return std::string(what) + ": " + buf;
}

// Deleters for unique_ptr, so that the early returns in make_server_cert release the key and the
// certificate.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

// Picks "http/1.1" from the client's list; without it, no protocol is selected.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
    // ALPN wire format: a length byte (8), then the eight characters. It is static because the
    // pointer handed to OpenSSL points into it after the callback has returned.
    static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* selected = nullptr;
    // With no match the function still fills its outputs, hence the local pointer and the check of
    // the result before *out is set.
    if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof kHttp11, in, inlen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// Defined here so that users of the header need only the forward declarations of openssl/types.h.
void SslCtxFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

tavik_base::Result<ServerCert> make_server_cert(const std::string& common_name) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
    if (!key) return tavik_base::fail("{}", openssl_error("EC key"));

    std::unique_ptr<X509, X509Free> cert(X509_new());
    if (!cert) return tavik_base::fail("{}", openssl_error("X509_new"));
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    std::memset(serial, 0, sizeof serial);
    // The mask keeps 31 bits, so the serial is never negative, even where long has 32 bits.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::hash<std::string>{}(common_name) & 0x7fffffff));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    // This points into the certificate: adding the CN edits the subject in place, and there is
    // nothing to free.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    // Issuer equal to subject makes it self-signed. The name is copied, so the CN must already be
    // in it.
    X509_set_issuer_name(cert.get(), name);
    const std::string san = "DNS:" + common_name;
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str())) {
        // X509_add_ext stores a copy, so the extension made here still has to be freed.
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes after the last field change, as a later one would break the signature.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return tavik_base::fail("{}", openssl_error("X509_sign"));

    ServerCert out;
    unsigned char* der = nullptr;
    // A null pointer makes i2d_X509 allocate the buffer, which is then ours to free with
    // OPENSSL_free.
    const int der_len = i2d_X509(cert.get(), &der);
    if (der_len <= 0) return tavik_base::fail("{}", openssl_error("i2d_X509"));
    unsigned int md_len = 0;
    EVP_Digest(der, static_cast<std::size_t>(der_len), out.pin.data(), &md_len, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    out.pin_hex = tavik_base::hex_encode(out.pin);

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return tavik_base::fail("{}", openssl_error("SSL_CTX_new"));
    // The shared_ptr takes over at once, so the failure return below also frees the context.
    out.ctx.reset(ctx, SslCtxFree{});
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The context takes its own references to the certificate and key, so both unique_ptrs may
    // release theirs on return.
    if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        return tavik_base::fail("{}", openssl_error("server certificate"));
    }
    SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
    // Every connection stands alone, as the client's do.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // Turning the cache off stops storage on the server side; stateless tickets are a second way
    // to resume and need their own switch.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    return out;
}

}  // namespace tavik_testbed::farend
