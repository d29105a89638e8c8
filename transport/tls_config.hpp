#pragma once
// How the client speaks TLS to relays: one fixed, ordered cipher-suite profile, three ready-made client
// configurations, certificate pinning by the SHA-256 of the leaf certificate, and the pin parser.
//
// Built on OpenSSL 3. A configuration is an immutable description; every connection turns it into a fresh
// SSL_CTX and SSL of its own (new_client_ssl), so nothing such as a session ticket carries over from one
// connection to the next. No configuration loads root certificates: the verifier replaces the library's
// chain verification entirely, while the library still checks the handshake signature (TLS 1.2 key exchange,
// TLS 1.3 CertificateVerify) against the leaf certificate's public key.

#include <fmt/format.h>
#include <openssl/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.hpp"

namespace tavik_transport::tls_config {

class TlsConfigError {
  public:
    // In this order; only Invalid is produced (by parse_hash_hex).
    enum class Kind : std::uint8_t { Io, NoCertificates, NoPrivateKey, Invalid };

    static TlsConfigError io(std::error_code ec) {
        TlsConfigError e{Kind::Io, {}};
        e.io_ = ec;
        return e;
    }
    static TlsConfigError no_certificates() { return {Kind::NoCertificates, {}}; }
    static TlsConfigError no_private_key() { return {Kind::NoPrivateKey, {}}; }
    static TlsConfigError invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    std::error_code io_error() const { return io_; }
    std::string to_string() const;

    bool operator==(const TlsConfigError&) const = default;

  private:
    TlsConfigError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::error_code io_;
};

using CertHash = std::array<std::uint8_t, 32>;

// A certificate pin written as 64 hexadecimal digits (either case), surrounding Unicode white space
// ignored. Errors: "expected 64 hex chars, got {}" (trimmed length in bytes), "non-utf8 hex" (a digit pair
// that is not complete UTF-8), "invalid hex byte at offset {}" (index of the output byte).
tavik_base::Result<CertHash, TlsConfigError> parse_hash_hex(std::string_view text);

enum class ProtocolVersion : std::uint16_t { Tls12 = 0x0303, Tls13 = 0x0304 };

struct CipherSuite {
    std::string_view name;          // standard (IANA) name
    std::string_view openssl_name;  // the library's name for it
    std::uint16_t id;               // code point in the hello message
    ProtocolVersion version;
};

struct NamedGroup {
    std::string_view name;
    std::string_view openssl_name;
    std::uint16_t id;
};

struct SignatureScheme {
    std::string_view name;  // standard name, also the library's
    std::uint16_t id;
};

// The suites, key-exchange groups and signature schemes offered, each in the order offered.
struct CryptoProvider {
    std::vector<CipherSuite> cipher_suites;
    std::vector<NamedGroup> kx_groups;
    std::vector<SignatureScheme> signature_schemes;
};

// Nine suites (three TLS 1.3, then six ECDHE TLS 1.2 AEAD suites), groups x25519, secp256r1, secp384r1,
// and the standard signature schemes. A new shared object per call.
std::shared_ptr<const CryptoProvider> chrome_provider();

// What a verifier sees of the server when the handshake reaches its certificate.
struct ServerCertificate {
    std::span<const std::uint8_t> leaf_der;
    std::vector<std::span<const std::uint8_t>> intermediates_der;
    std::string_view server_name;
    std::chrono::system_clock::time_point now;
};

// Decides whether the server's certificate is acceptable, in place of chain verification. Verifiers are
// immutable and keep no state between calls, so one may serve any number of connections on any threads.
class ServerCertVerifier {
  public:
    virtual ~ServerCertVerifier() = default;
    // A refusal's text aborts the handshake and is reported as the handshake's failure.
    virtual tavik_base::Result<void, std::string> verify_server_cert(const ServerCertificate& cert) const = 0;
    // The handshake signature schemes offered and accepted; the library verifies the server's handshake
    // signature with the leaf certificate's key by one of these.
    virtual std::vector<SignatureScheme> supported_verify_schemes() const;
    // Debug form, e.g. "InsecureVerifier".
    virtual std::string debug() const = 0;
};

// Trusts a server by the SHA-256 of its leaf certificate's DER alone: no chain, name or validity check.
class PinnedCertVerifier final : public ServerCertVerifier {
  public:
    explicit PinnedCertVerifier(const CertHash& pin) : pinned_cert_hash(pin) {}
    tavik_base::Result<void, std::string> verify_server_cert(const ServerCertificate& cert) const override;
    std::string debug() const override;

    const CertHash pinned_cert_hash;
};

// Accepts every certificate without looking at it (the relay probe only).
class InsecureVerifier final : public ServerCertVerifier {
  public:
    tavik_base::Result<void, std::string> verify_server_cert(const ServerCertificate& cert) const override;
    std::string debug() const override { return "InsecureVerifier"; }
};

// An immutable client configuration, shared by the connections that use it.
class TlsClientConfig {
  public:
    TlsClientConfig(std::shared_ptr<const CryptoProvider> provider,
                    std::shared_ptr<const ServerCertVerifier> verifier, std::vector<std::string> alpn);

    const CryptoProvider& provider() const { return *provider_; }
    const ServerCertVerifier& verifier() const { return *verifier_; }
    const std::shared_ptr<const ServerCertVerifier>& shared_verifier() const { return verifier_; }
    const std::vector<std::string>& alpn_protocols() const { return alpn_; }
    // TLS 1.3 and TLS 1.2, in that order.
    std::span<const ProtocolVersion> versions() const;

  private:
    std::shared_ptr<const CryptoProvider> provider_;
    std::shared_ptr<const ServerCertVerifier> verifier_;
    std::vector<std::string> alpn_;
};

using SharedTlsClientConfig = std::shared_ptr<const TlsClientConfig>;

// Pinned, ALPN "h2", "http/1.1".
SharedTlsClientConfig client_tls_config_pinned(const CertHash& pin);
// Pinned, ALPN "http/1.1" (relay data paths and management requests).
SharedTlsClientConfig client_tls_config_pinned_http1_only(const CertHash& pin);
// Any certificate, ALPN "h2", "http/1.1" (the relay probe only).
SharedTlsClientConfig client_tls_config_insecure();

// The server name of one connection: a DNS name (sent as server name indication) or the text form of an
// IP address (not sent).
struct ServerName {
    enum class Kind { Dns, Ip };
    Kind kind;
    std::string text;

    // None when the text is neither a valid DNS name nor an IP address text.
    static std::optional<ServerName> parse(std::string_view text);
};

struct SslDeleter {
    void operator()(SSL* ssl) const;
};
using SslHandle = std::unique_ptr<SSL, SslDeleter>;

// A client SSL object for one connection from its own fresh SSL_CTX: the provider's suites, groups and
// schemes, TLS 1.2 to 1.3, the verifier in place of chain verification, the ALPN list, and the server name
// (server name indication for a DNS name only). Fails with the library's text if it cannot be built.
tavik_base::Result<SslHandle, std::string> new_client_ssl(const TlsClientConfig& config,
                                                          const ServerName& name);

// The text to report for a failed handshake on `ssl`: the verifier's refusal when the verifier refused the
// certificate, else the library's own text.
std::string handshake_failure_text(const SSL* ssl, std::string library_text);

}  // namespace tavik_transport::tls_config

template <>
struct fmt::formatter<tavik_transport::tls_config::TlsConfigError> : fmt::formatter<std::string> {
    template <typename Ctx>
    auto format(const tavik_transport::tls_config::TlsConfigError& e, Ctx& ctx) const {
        return fmt::formatter<std::string>::format(e.to_string(), ctx);
    }
};
