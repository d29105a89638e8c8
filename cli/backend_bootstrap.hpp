#pragma once
// What the wg command asks of the management API before its session starts: the session's server key and a
// fresh relay list (session init, only with --backend-url), and the user token (the token bootstrap).
//
// The API is reached by two routes: directly through the base URL (direct_http.hpp; any 2xx succeeds) and
// through the relays' management endpoints (tavik_client::backend_client; only 200 succeeds). Neither the
// account credential nor any user token goes into a log event or an error text. Every log event here has the
// target "tavik_cli".

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "cli/config.hpp"
#include "cli/direct_http.hpp"
#include "client/backend_client.hpp"
#include "client/relay_discovery.hpp"

namespace tavik_cli {

using tavik_client::backend_client::IssuedToken;

struct TargetServerWire {
    std::string public_key;  // 64 hex characters, or empty: keep the configured key
    bool operator==(const TargetServerWire&) const = default;
};

// The session-init reply.
struct SessionInitWire {
    TargetServerWire target_server;
    std::vector<RelayEntry> relays;  // empty: keep the configured relays
    bool operator==(const SessionInitWire&) const = default;
};

inline auto json_record(std::type_identity<TargetServerWire>) {
    namespace j = tavik_base::json;
    return j::record<TargetServerWire>("TargetServerWire", j::field("public_key", &TargetServerWire::public_key));
}

inline auto json_record(std::type_identity<SessionInitWire>) {
    namespace j = tavik_base::json;
    return j::record<SessionInitWire>("SessionInitWire", j::field("target_server", &SessionInitWire::target_server),
                                      j::field("relays", &SessionInitWire::relays));
}

// The --backend-resolve texts (HOST:IP[:PORT], HOST:[IPv6][:PORT]) as pins, in order, or the first error:
// "--backend-resolve `{}` must be HOST:IP[:PORT]", "... has unmatched [ for IPv6", "... looks IPv6-shaped;
// use HOST:[v6] or HOST:[v6]:PORT", "--backend-resolve `{}`: bad IP `{}`" over "invalid IP address syntax",
// or a bad port's own text ("cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type").
tavik_base::Result<std::vector<direct_http::Pin>> parse_backend_resolves(const std::vector<std::string>& texts);

// The --backend-url text without any trailing "/".
std::string base_url(std::string_view backend_url);

// POST {base}/v2/session/init with {"target_server_region": region}; logs each pin ("backend-resolve
// override"). Errors: "POST {base}/v2/session/init" over the client's error; "backend /v2/session/init
// returned {status} (region=Some(\"{region}\"))"; "decode /v2/session/init JSON" over the body's or the
// reader's error.
boost::asio::awaitable<tavik_base::Result<SessionInitWire>> fetch_backend(std::string backend_url, std::string region,
                                                                          std::vector<direct_http::Pin> pins);

// POST {base}/v2/auth/issue-token with {"license_key": credential}. Errors: "POST {base}/v2/auth/issue-token"
// over the client's error; "issue-token returned {status}: {body}"; "decode /v2/auth/issue-token JSON".
boost::asio::awaitable<tavik_base::Result<IssuedToken>> issue_token_direct(std::string backend_url,
                                                                           tavik_base::SecretString credential,
                                                                           std::vector<direct_http::Pin> pins);

// The same for POST {base}/v2/auth/refresh-token with {"token": token}, texts with "refresh-token".
boost::asio::awaitable<tavik_base::Result<IssuedToken>> refresh_token_direct(std::string backend_url,
                                                                             tavik_base::SecretString token,
                                                                             std::vector<direct_http::Pin> pins);

// The user token for the session: with a credential, issued directly (with a base URL), else through the
// relays, else the configured token; with only a configured token, refreshed directly (with a base URL) or
// through the relays (without one), else used as it is. Fails only without a usable token:
// "BackendClient init failed and no fallback user_token: {}" or "issue-token failed and no fallback
// user_token configured: {}". Each fallback logs its line; see the definition.
boost::asio::awaitable<tavik_base::Result<tavik_base::SecretString>> resolve_user_token(
    std::vector<tavik_client::relay_discovery::RelayInfo> relays, std::vector<direct_http::Pin> pins,
    std::optional<tavik_base::SecretString> credential, std::optional<tavik_base::SecretString> configured_token,
    std::optional<std::string> backend_url);

// INFO "{verb} user_token for user_id={} region={} expires_in={}s"; never the token. expires_in counts whole
// seconds from now to `expires_at`, 0 once it has passed, `expires_at` itself on a clock before 1970.
void log_issued_token(const IssuedToken& issued, std::string_view verb);
void log_issued_token(const IssuedToken& issued, std::string_view verb, std::chrono::system_clock::time_point now);

}  // namespace tavik_cli
