#pragma once
// The direct route's HTTP client: one JSON POST to the management API's base URL over libcurl, built anew
// for every call and dropped when it ends.
//
// - 15 seconds for the whole request: connecting, TLS, sending, the response head and the whole body.
// - Host pins: a request whose URL host equals a pin's host (ASCII case ignored) connects to the pin's
//   address without any name resolution. A port written in the URL wins over the pin's port; without one
//   the pin's port is used (0: the scheme's). For a host pinned twice, the last pin wins.
// - Server certificates are checked against the root set built into the program (built_in_roots()), never
//   the system's trust settings.
// - Proxies come from http_proxy / HTTP_PROXY, https_proxy / HTTPS_PROXY, all_proxy / ALL_PROXY and
//   no_proxy / NO_PROXY (the lower-case form first), read at each call.
// - HTTP/1.1, http and https URLs only, redirects not followed, "Content-Type: application/json".
//
// The transfer runs on the awaiting coroutine's executor (curl's sockets watched by Asio), so no thread is
// blocked; a cancelled or abandoned request closes its connection.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/net.hpp"
#include "base/secret.hpp"

namespace tavik_cli::direct_http {

inline constexpr std::chrono::seconds kTotalTimeout{15};

// A static host pin (a parsed --backend-resolve entry).
struct Pin {
    std::string host;
    tavik_base::SocketAddr addr;
    bool operator==(const Pin&) const = default;
};

// The PEM root certificates the client trusts: Debian's bundle, copied into the program when it is built.
// Test programs link a variant that adds the project's test root (cli/testdata/test-root.pem).
std::string_view built_in_roots();

struct Response {
    std::uint16_t status = 0;
    // The whole body, or what stopped its reading once the head had arrived (for example the time-out).
    // Empty when the caller asked not to read the body of a failure status.
    tavik_base::Result<tavik_base::SecretBytes> body;
};

enum class FailureBody : std::uint8_t { Read, Skip };

// POSTs `body` to `url`. Fails with the HTTP client's error text when the request cannot be sent or the
// response head does not arrive (unusable URL, name, connection, TLS, time-out). With FailureBody::Skip, the
// body of a status other than 2xx is not read.
boost::asio::awaitable<tavik_base::Result<Response>> post_json(std::string url, tavik_base::SecretBytes body,
                                                               std::vector<Pin> pins, FailureBody failure_body);

// "503 Service Unavailable": the code and its standard reason phrase, or "<unknown status code>".
std::string status_text(std::uint16_t status);

}  // namespace tavik_cli::direct_http
