#pragma once
// TLS server side for the far end's listeners: a self-signed certificate (EC P-256) made at start, its pin
// (SHA-256 of the DER), and the server context that presents it. ALPN: "http/1.1" when the client offers it.

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace tavik_testbed::farend {

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const;
};

struct ServerCert {
    std::array<std::uint8_t, 32> pin{};
    std::string pin_hex;
    std::shared_ptr<SSL_CTX> ctx;  // TLS 1.2 and 1.3, the certificate and its key loaded
};

// A fresh key and a certificate for `common_name` (also its one DNS name), valid from an hour ago for ten years.
tavik_base::Result<ServerCert> make_server_cert(const std::string& common_name);

}  // namespace tavik_testbed::farend
