/*
 * Turns a shared, immutable client configuration into a ready OpenSSL client object for one
 * connection, and parses the pins and server names that go into it. A factory pairs the common
 * suite profile with a verifier and an ALPN list; new_client_ssl then writes these into a fresh
 * context and attaches a VerifyState to the new SSL. During the handshake OpenSSL calls
 * verify_certificate, which finds that state again, asks the verifier and stores any refusal in
 * it. After a failed handshake, and before the SSL is freed, handshake_failure_text reads the
 * refusal back, so the caller sees the verifier's words and not the library's general error.
 */
#include "transport/tls_config.hpp"

#include <fmt/ranges.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/net.hpp"
#include "base/utf8.hpp"

namespace tavik_transport::tls_config {

// Only Io reads io_ and only Invalid reads text_; the other kinds have fixed texts. The return
// after the switch is reached only by a value outside the enumerators.
std::string TlsConfigError::to_string() const {
    switch (kind_) {
        case Kind::Io:
            return fmt::format("failed to read file: {}", io_.message());
        case Kind::NoCertificates:
            return "no certificates found in PEM file";
        case Kind::NoPrivateKey:
            return "no private key found in PEM file";
        case Kind::Invalid:
            return fmt::format("invalid TLS config: {}", text_);
    }
    return "unknown TLS config error";
}

// ---------------------------------------------------------------------------------------------------------
// Pin parsing

namespace {

// Whether two bytes on their own are complete UTF-8 text: two ASCII bytes or one two-byte sequence.
bool is_complete_utf8_pair(unsigned char a, unsigned char b) {
    // A lead byte below 0xC2 is refused because 0xC0 and 0xC1 could only begin overlong encodings;
    // the mask tests that b has the continuation form 10xxxxxx.
    if (a < 0x80 && b < 0x80) return true;
    return a >= 0xC2 && a <= 0xDF && (b & 0xC0) == 0x80;
}

// Gives -1 for anything but a hex digit, so a caller must test the sign before shifting the value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

tavik_base::Result<CertHash, TlsConfigError> parse_hash_hex(std::string_view text) {
    std::string_view s = tavik_base::utf8::trim(text);
    // The length counts bytes, not characters, and is checked before the loop so that the highest
    // index read, 2 * 31 + 1 = 63, exists.
    if (s.size() != 64) {
        return tavik_base::unexpected(
            TlsConfigError::invalid(fmt::format("expected 64 hex chars, got {}", s.size())));
    }
    CertHash out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        char hi = s[2 * i], lo = s[2 * i + 1];
        // Runs before the digit check and so decides which error is reported. The two bytes of "é"
        // (C3 A9) filling one pair pass here and fail below as an invalid hex byte; if "a" shifts
        // them, the pair 'a', C3 is cut mid-character and gives "non-utf8 hex".
        if (!is_complete_utf8_pair(static_cast<unsigned char>(hi), static_cast<unsigned char>(lo))) {
            return tavik_base::unexpected(TlsConfigError::invalid("non-utf8 hex"));
        }
        int h = hex_value(hi), l = hex_value(lo);
        if (h < 0 || l < 0) {
            // The offset is the index of the pair: a bad character at position 7 of the trimmed
            // text is reported as offset 3.
            return tavik_base::unexpected(
                TlsConfigError::invalid(fmt::format("invalid hex byte at offset {}", i)));
        }
        // The first digit is the high half: "a7" gives 10 << 4 | 7 = 167, which is 0xA7.
        out[i] = static_cast<std::uint8_t>(h << 4 | l);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// Provider and verifiers

std::shared_ptr<const CryptoProvider> chrome_provider() {
    using V = ProtocolVersion;
    // List order matters, since new_client_ssl hands the names to OpenSSL in this order. It passes
    // openssl_name, not the standard name or the code point, so a new entry needs the library's
    // exact spelling.
    return std::make_shared<const CryptoProvider>(CryptoProvider{
        .cipher_suites =
            {
                {"TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256", 0x1301, V::Tls13},
                {"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384", 0x1302, V::Tls13},
                {"TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256", 0x1303, V::Tls13},
                {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256", 0xC02B,
                 V::Tls12},
                {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256", 0xC02F, V::Tls12},
                {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305", 0xCCA9,
                 V::Tls12},
                {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305", 0xCCA8,
                 V::Tls12},
                {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384", 0xC02C,
                 V::Tls12},
                {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384", 0xC030, V::Tls12},
            },
        .kx_groups =
            {
                {"x25519", "X25519", 0x001D},
                {"secp256r1", "P-256", 0x0017},
                {"secp384r1", "P-384", 0x0018},
            },
        .signature_schemes =
            {
                {"ecdsa_secp384r1_sha384", 0x0503},
                {"ecdsa_secp256r1_sha256", 0x0403},
                {"ed25519", 0x0807},
                {"rsa_pss_rsae_sha512", 0x0806},
                {"rsa_pss_rsae_sha384", 0x0805},
                {"rsa_pss_rsae_sha256", 0x0804},
                {"rsa_pkcs1_sha512", 0x0601},
                {"rsa_pkcs1_sha384", 0x0501},
                {"rsa_pkcs1_sha256", 0x0401},
            },
    });
}

std::vector<SignatureScheme> ServerCertVerifier::supported_verify_schemes() const {
    // Built on the first call and kept, with initialisation that is thread-safe in C++; callers
    // get a copy of the list.
    static const std::shared_ptr<const CryptoProvider> standard = chrome_provider();
    return standard->signature_schemes;
}

tavik_base::Result<void, std::string> PinnedCertVerifier::verify_server_cert(
    const ServerCertificate& cert) const {
    CertHash digest{};
    unsigned int len = 0;
    // The tests run left to right, so a failed hash or an unexpected length is refused as a
    // mismatch before the zero-filled or partial digest could be compared with the pin.
    if (EVP_Digest(cert.leaf_der.data(), cert.leaf_der.size(), digest.data(), &len, EVP_sha256(), nullptr) !=
            1 ||
        len != digest.size() || digest != pinned_cert_hash) {
        return tavik_base::unexpected(std::string("certificate does not match pinned hash"));
    }
    return {};
}

std::string PinnedCertVerifier::debug() const {
    // The bytes print in decimal, so a pin starting with 0xAB shows 171 first. Doubled braces are
    // fmt's escape for a single one.
    return fmt::format("PinnedCertVerifier {{ pinned_cert_hash: [{}] }}", fmt::join(pinned_cert_hash, ", "));
}

tavik_base::Result<void, std::string> InsecureVerifier::verify_server_cert(const ServerCertificate&) const {
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Configurations

TlsClientConfig::TlsClientConfig(std::shared_ptr<const CryptoProvider> provider,
                                 std::shared_ptr<const ServerCertVerifier> verifier,
                                 std::vector<std::string> alpn)
    : provider_(std::move(provider)), verifier_(std::move(verifier)), alpn_(std::move(alpn)) {}

std::span<const ProtocolVersion> TlsClientConfig::versions() const {
    // Static storage keeps the returned span valid after the call. The range a connection really
    // offers is set in new_client_ssl, so a change of versions has to be made in both places.
    static constexpr ProtocolVersion kVersions[] = {ProtocolVersion::Tls13, ProtocolVersion::Tls12};
    return kVersions;
}

namespace {

SharedTlsClientConfig make_config(std::shared_ptr<const ServerCertVerifier> verifier,
                                  std::vector<std::string> alpn) {
    return std::make_shared<const TlsClientConfig>(chrome_provider(), std::move(verifier), std::move(alpn));
}

}  // namespace

SharedTlsClientConfig client_tls_config_pinned(const CertHash& pin) {
    // ALPN entries are in order of preference, so h2 is offered ahead of http/1.1.
    return make_config(std::make_shared<const PinnedCertVerifier>(pin), {"h2", "http/1.1"});
}

SharedTlsClientConfig client_tls_config_pinned_http1_only(const CertHash& pin) {
    // With h2 left out of the offer, a server that follows ALPN cannot select it, which suits
    // callers that speak only HTTP/1.1.
    return make_config(std::make_shared<const PinnedCertVerifier>(pin), {"http/1.1"});
}

SharedTlsClientConfig client_tls_config_insecure() {
    return make_config(std::make_shared<const InsecureVerifier>(), {"h2", "http/1.1"});
}

// ---------------------------------------------------------------------------------------------------------
// Server names

namespace {

bool is_label_char(char c) {
    // Explicit ranges do not depend on the locale and are well defined for negative char values,
    // so every byte from 0x80 up is refused.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A reference DNS name as certificate name checks understand it: labels of 1 to 63 letters, digits, '-'
// or '_', no label starting or ending with '-', at most 253 bytes, an optional final dot, and a last label
// that is not all digits (so a malformed IPv4 address is not taken for a name).
bool is_valid_dns_name(std::string_view name) {
    // Only one final dot is dropped: "a.." becomes "a." and then fails on its empty last label,
    // while "." becomes empty and fails on the next line.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    bool last_all_digits = false;
    std::size_t start = 0;
    // The comparison is <= so that a name still ending in a dot gets one more round, with start
    // equal to size, and its empty label is refused. After a normal last label start is size + 1
    // and the loop ends.
    while (start <= name.size()) {
        std::size_t end = name.find('.', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        if (!std::all_of(label.begin(), label.end(), is_label_char)) return false;
        last_all_digits =
            std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
        start = end + 1;
    }
    return !last_all_digits;
}

}  // namespace

std::optional<ServerName> ServerName::parse(std::string_view text) {
    // Addresses are tried first and keep their text as given; the kind chosen here later decides
    // whether a server name indication is sent.
    if (tavik_base::IpAddr::parse(text)) return ServerName{Kind::Ip, std::string(text)};
    // A valid name is never empty, so back() has a character to read.
    if (is_valid_dns_name(text)) {
        // The name indication carries the name without a final dot.
        if (text.back() == '.') text.remove_suffix(1);
        return ServerName{Kind::Dns, std::string(text)};
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------
// Per-connection SSL objects

void SslDeleter::operator()(SSL* ssl) const {
    // When this drops the last reference, OpenSSL also runs free_verify_state on the attached
    // state and releases the SSL's hold on its context.
    SSL_free(ssl);
}

namespace {

// What the certificate callback needs for one connection; owned by the SSL object through its ex_data.
struct VerifyState {
    // Shared ownership keeps the verifier alive for the handshake even if the configuration is
    // released meanwhile.
    std::shared_ptr<const ServerCertVerifier> verifier;
    std::string server_name;
    // Empty unless the verifier refused the certificate; written by verify_certificate and read by
    // handshake_failure_text.
    std::optional<std::string> refusal;
};

// OpenSSL calls this while freeing an SSL, with a null pointer if no state was attached; deleting
// null does nothing.
void free_verify_state(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<VerifyState*>(ptr);
}

int verify_state_index() {
    // Registered once per process, because storing and looking up the state must use the same
    // index.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_verify_state);
    return index;
}

std::string openssl_error_text() {
    // Takes the oldest queued error, usually nearest the cause, and drops the rest so that they
    // cannot be blamed on a later operation on this thread.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown TLS library error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

std::vector<std::uint8_t> der_of(X509* cert) {
    // The first call only measures and the second writes. The second also advances the pointer it
    // is given, hence the separate p. An encoding failure gives an empty vector.
    int len = i2d_X509(cert, nullptr);
    if (len <= 0) return {};
    std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    return der;
}

// Replaces the library's chain verification: the verifier alone decides on the certificate. Handshake
// signatures are checked by the library afterwards with the leaf's key, whatever this returns.
int verify_certificate(X509_STORE_CTX* store, void*) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* state = ssl ? static_cast<VerifyState*>(SSL_get_ex_data(ssl, verify_state_index())) : nullptr;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    // Without a state there is no verifier to ask, so the handshake is refused; no refusal text is
    // stored, and the library's own text is reported.
    if (state == nullptr || leaf == nullptr) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    std::vector<std::uint8_t> leaf_der = der_of(leaf);
    std::vector<std::vector<std::uint8_t>> chain_der;
    // The stack is borrowed from the store and must not be freed here. It holds what the server
    // sent, the leaf included, so certificates equal to the leaf are left out of the
    // intermediates.
    if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store)) {
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            X509* c = sk_X509_value(chain, i);
            if (X509_cmp(c, leaf) != 0) chain_der.push_back(der_of(c));
        }
    }
    // The certificate holds views into the local vectors and the state, so a verifier must not
    // keep them beyond its call.
    ServerCertificate cert{.leaf_der = leaf_der,
                           .intermediates_der = {chain_der.begin(), chain_der.end()},
                           .server_name = state->server_name,
                           .now = std::chrono::system_clock::now()};
    auto verdict = state->verifier->verify_server_cert(cert);
    if (!verdict) {
        // Kept because the library's error would say only that verification failed, not why.
        state->refusal = verdict.error();
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
}

template <typename T, typename F>
std::string join_names(const std::vector<T>& items, F name_of) {
    std::string out;
    for (const auto& item : items) {
        // The separator goes before each item but the first, as in "X25519:P-256:P-384". An empty
        // list gives an empty string.
        if (!out.empty()) out += ':';
        out += name_of(item);
    }
    return out;
}

struct SslCtxDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

}  // namespace

tavik_base::Result<SslHandle, std::string> new_client_ssl(const TlsClientConfig& config,
                                                          const ServerName& name) {
    using tavik_base::unexpected;
    // Clears errors left by earlier work on this thread, so that a text returned below belongs to
    // this call.
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return unexpected(openssl_error_text());

    // A library that cannot offer these versions could serve no connection at all, so the process
    // stops here and the caller gets no error value.
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
        std::fputs("TLS 1.3 / 1.2 must be available\n", stderr);
        std::abort();
    }

    const CryptoProvider& provider = config.provider();
    // OpenSSL configures TLS 1.3 suites and older ones through separate calls, so the list is
    // split by version, with the order kept within each part.
    std::vector<CipherSuite> tls13, tls12;
    for (const auto& s : provider.cipher_suites)
        (s.version == ProtocolVersion::Tls13 ? tls13 : tls12).push_back(s);
    auto suite_name = [](const CipherSuite& s) { return std::string(s.openssl_name); };
    // The schemes come from the verifier, not from the provider's signature_schemes, so a verifier
    // that overrides the method changes what is offered.
    std::string schemes = join_names(config.verifier().supported_verify_schemes(),
                                     [](const SignatureScheme& s) { return std::string(s.name); });
    // Wire form: each name follows a one-byte length, so a name has to fit in 255 bytes. "h2" and
    // "http/1.1" become 2, h2, 8, http/1.1: 12 bytes in all.
    std::vector<std::uint8_t> alpn_wire;
    for (const auto& p : config.alpn_protocols()) {
        alpn_wire.push_back(static_cast<std::uint8_t>(p.size()));
        alpn_wire.insert(alpn_wire.end(), p.begin(), p.end());
    }
    // The chain stops at the first setting refused, whose error is then returned. With no
    // protocols the ALPN call is skipped and the extension is not sent.
    if (SSL_CTX_set_ciphersuites(ctx.get(), join_names(tls13, suite_name).c_str()) != 1 ||
        SSL_CTX_set_cipher_list(ctx.get(), join_names(tls12, suite_name).c_str()) != 1 ||
        SSL_CTX_set1_groups_list(
            ctx.get(),
            join_names(provider.kx_groups, [](const NamedGroup& g) { return std::string(g.openssl_name); })
                .c_str()) != 1 ||
        SSL_CTX_set1_sigalgs_list(ctx.get(), schemes.c_str()) != 1 ||
        // set_alpn_protos alone returns 0 on success.
        (!alpn_wire.empty() && SSL_CTX_set_alpn_protos(ctx.get(), alpn_wire.data(),
                                                       static_cast<unsigned>(alpn_wire.size())) != 0)) {
        return unexpected(openssl_error_text());
    }
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    // Peer verification must be on for a refusal to count: in a client with SSL_VERIFY_NONE the
    // handshake would go on although the callback returned 0.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx.get(), verify_certificate, nullptr);

    SslHandle ssl(SSL_new(ctx.get()));  // holds its own reference to the context
    if (!ssl) return unexpected(openssl_error_text());
    auto* state = new VerifyState{config.shared_verifier(), name.text, std::nullopt};
    // Ownership passes to the SSL only if this succeeds. On failure the state is deleted here; on
    // later returns it must not be, since freeing the handle does it.
    if (SSL_set_ex_data(ssl.get(), verify_state_index(), state) != 1) {
        delete state;
        return unexpected(openssl_error_text());
    }
    if (name.kind == ServerName::Kind::Dns && SSL_set_tlsext_host_name(ssl.get(), name.text.c_str()) != 1) {
        return unexpected(openssl_error_text());
    }
    // Selects the client role, which has to be set before the handshake starts; nothing is sent
    // yet.
    SSL_set_connect_state(ssl.get());
    return ssl;
}

// For a pin mismatch the result is "invalid peer certificate: certificate does not match pinned
// hash". A null ssl, a missing state or a failure without a refusal gives library_text unchanged.
std::string handshake_failure_text(const SSL* ssl, std::string library_text) {
    if (ssl != nullptr) {
        if (auto* state = static_cast<const VerifyState*>(SSL_get_ex_data(ssl, verify_state_index()));
            state != nullptr && state->refusal) {
            return fmt::format("invalid peer certificate: {}", *state->refusal);
        }
    }
    return library_text;
}

}  // namespace tavik_transport::tls_config
