/*
 * Talks to the backend's HTTP API: posts a region to session/init and returns the decoded reply,
 * and turns a configured credential or token into the user token to run with. Host overrides
 * arrive as text, are parsed into pins, and go along with each direct call. For the token,
 * resolve_user_token picks one of two flows: a credential is exchanged directly, then through the
 * relays, with a configured token as the last resort; a lone token is refreshed, and kept if that
 * fails. The coroutines take their arguments by value, since they may resume after the caller's
 * own objects have gone, and they keep nothing between calls.
 */
#include "cli/backend_bootstrap.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "cli/number.hpp"

namespace tavik_cli {

namespace asio = boost::asio;
using direct_http::Pin;
using tavik_base::Error;
using tavik_base::Result;
using tavik_base::SecretString;
using tavik_base::unexpected;
using tavik_client::backend_client::BackendClient;

namespace {

constexpr std::string_view kTarget = "tavik_cli";

struct SessionInitBody {
    std::string target_server_region;
};

// The quoted string is the key on the wire; the member may be renamed freely as long as that
// string stays.
inline auto json_record(std::type_identity<SessionInitBody>) {
    namespace j = tavik_base::json;
    return j::record<SessionInitBody>("SessionInitBody",
                                      j::field("target_server_region", &SessionInitBody::target_server_region));
}

// Splits at the first colon, so the host itself can never contain one. The pieces are views into
// `text`; they need no storage of their own because `text` outlives the parse.
Result<Pin> parse_backend_resolve(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) return tavik_base::fail("--backend-resolve `{}` must be HOST:IP[:PORT]", text);
    const std::string_view host = std::string_view(text).substr(0, colon);
    const std::string_view rest = std::string_view(text).substr(colon + 1);

    std::string_view addr_text;
    std::optional<std::string_view> port_text;
    // An opening bracket marks IPv6, whose own colons would otherwise be confused with the one
    // before the port. For `h:[v6]:8443`, rest is `[v6]:8443`, close is 3, addr_text becomes `v6`
    // and after is `:8443`, which gives port_text `8443`.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']', 1);
        if (close == std::string_view::npos)
            return tavik_base::fail("--backend-resolve `{}` has unmatched [ for IPv6", text);
        addr_text = rest.substr(1, close - 1);
        const std::string_view after = rest.substr(close + 1);
        // Anything after the bracket other than ":PORT" is ignored.
        if (!after.empty() && after.front() == ':') port_text = after.substr(1);
    } else {
        const auto colons = std::count(rest.begin(), rest.end(), ':');
        // Without brackets, two or more colons are ambiguous: the last group could be a port or
        // part of the address. Such text is refused instead of guessed at.
        if (colons > 1)
            return tavik_base::fail("--backend-resolve `{}` looks IPv6-shaped; use HOST:[v6] or HOST:[v6]:PORT", text);
        if (colons == 1) {
            const auto c = rest.find(':');
            addr_text = rest.substr(0, c);
            port_text = rest.substr(c + 1);
        } else {
            addr_text = rest;
        }
    }

    // Used when no port was written, as in `h:[v6]` or `h:IP`. A port_text that is present goes to
    // the parser even when it is empty, so `h:IP:` does not silently take this default.
    std::uint16_t port = 443;
    if (port_text) {
        auto parsed = number::parse_u16(*port_text);
        // The parser returns either the number or a string with the reason. The reason goes in as
        // an argument, not as the format string, so braces in it are not interpreted.
        if (auto* why = std::get_if<std::string>(&parsed)) return tavik_base::fail("{}", *why);
        port = std::get<std::uint16_t>(parsed);
    }
    auto ip = tavik_base::IpAddr::parse(addr_text);
    if (!ip) {
        return unexpected(
            Error(ip.error().to_string()).context(fmt::format("--backend-resolve `{}`: bad IP `{}`", text, addr_text)));
    }
    // The host is copied into an owning string here, because the pin outlives the text that the
    // view points into.
    return Pin{std::string(host), tavik_base::SocketAddr{*ip, port}};
}

// Only 2xx counts: 204 passes, while a redirect such as 302 is reported as a failure like any 4xx
// or 5xx.
bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

// One direct token call: issue-token or refresh-token.
asio::awaitable<Result<IssuedToken>> token_call(std::string backend_url, std::string_view call,
                                                tavik_base::SecretBytes body, std::vector<Pin> pins) {
    // Built before the call and kept in a local, since the error context below needs it after the
    // request. `call` is only a view, so it must stay valid across the suspension; both callers
    // pass string literals.
    const std::string url = fmt::format("{}/v2/auth/{}", base_url(backend_url), call);
    auto response = co_await direct_http::post_json(url, std::move(body), std::move(pins), direct_http::FailureBody::Read);
    if (!response) co_return unexpected(std::move(response).error().context(fmt::format("POST {}", url)));
    // The status is judged before the body. On a failing status, an unreadable body merely leaves
    // the message's text empty, so the status still reaches the user; on a 2xx the same unreadable
    // body is an error of its own.
    if (!success(response->status)) {
        const std::string text = response->body ? tavik_base::utf8::lossy(response->body->span()) : std::string();
        co_return tavik_base::fail("{} returned {}: {}", call, direct_http::status_text(response->status), text);
    }
    const std::string decode = fmt::format("decode /v2/auth/{} JSON", call);
    if (!response->body) co_return unexpected(std::move(response->body).error().context(decode));
    auto issued = tavik_base::json::from_slice<IssuedToken>(response->body->span());
    if (!issued) co_return unexpected(Error(issued.error().to_string()).context(decode));
    co_return std::move(*issued);
}

}  // namespace

// One bad text fails the whole list, so a caller never gets a partial set of pins. Order and
// duplicates are kept as given.
Result<std::vector<Pin>> parse_backend_resolves(const std::vector<std::string>& texts) {
    std::vector<Pin> pins;
    pins.reserve(texts.size());
    for (const auto& text : texts) pins.push_back(TAVIK_TRY(parse_backend_resolve(text)));
    return pins;
}

// The callers append paths that begin with a slash, so trailing ones are dropped to avoid a double
// slash: `host//` becomes `host`. Text made only of slashes, or empty text, gives an empty string.
std::string base_url(std::string_view backend_url) {
    while (!backend_url.empty() && backend_url.back() == '/') backend_url.remove_suffix(1);
    return std::string(backend_url);
}

asio::awaitable<Result<SessionInitWire>> fetch_backend(std::string backend_url, std::string region,
                                                       std::vector<Pin> pins) {
    const std::string base = base_url(backend_url);
    // Logged before the request because the pins are moved into it.
    for (const auto& pin : pins) {
        const std::string addr = pin.addr.to_string();
        TAVIK_LOG_INFO(kTarget, "backend-resolve override", tavik_base::log::field("host", pin.host),
                       tavik_base::log::field("addr", addr));
    }
    // The region is copied into the body, not moved, because the failure message below still
    // quotes it.
    auto body = tavik_base::json::to_secret_vec(SessionInitBody{region});
    auto response = co_await direct_http::post_json(base + "/v2/session/init", std::move(body), std::move(pins),
                                                    direct_http::FailureBody::Skip);
    if (!response) co_return unexpected(std::move(response).error().context(fmt::format("POST {}/v2/session/init", base)));
    // The body of a failed reply is not asked for here (FailureBody::Skip), unlike in token_call,
    // so the message carries the status and the requested region instead.
    if (!success(response->status)) {
        std::string region_debug = "Some(";
        tavik_base::log::append_quoted(region_debug, region);
        region_debug += ')';
        co_return tavik_base::fail("backend /v2/session/init returned {} (region={})",
                                   direct_http::status_text(response->status), region_debug);
    }
    constexpr std::string_view kDecode = "decode /v2/session/init JSON";
    if (!response->body) co_return unexpected(std::move(response->body).error().context(std::string(kDecode)));
    auto reply = tavik_base::json::from_slice<SessionInitWire>(response->body->span());
    if (!reply) co_return unexpected(Error(reply.error().to_string()).context(std::string(kDecode)));
    co_return std::move(*reply);
}

// Differs from refresh_token_direct only in the body type and the last path segment; status and
// decoding rules are those of token_call.
asio::awaitable<Result<IssuedToken>> issue_token_direct(std::string backend_url, SecretString credential,
                                                        std::vector<Pin> pins) {
    auto body = tavik_base::json::to_secret_vec(tavik_client::backend_client::IssueTokenBody{std::move(credential)});
    co_return co_await token_call(std::move(backend_url), "issue-token", std::move(body), std::move(pins));
}

asio::awaitable<Result<IssuedToken>> refresh_token_direct(std::string backend_url, SecretString token,
                                                          std::vector<Pin> pins) {
    auto body = tavik_base::json::to_secret_vec(tavik_client::backend_client::RefreshTokenBody{std::move(token)});
    co_return co_await token_call(std::move(backend_url), "refresh-token", std::move(body), std::move(pins));
}

namespace {

// Step 1 of the bootstrap: a credential is configured (and maybe a token as the fallback).
asio::awaitable<Result<SecretString>> issue_for_credential(std::vector<tavik_client::relay_discovery::RelayInfo> relays,
                                                           std::vector<Pin> pins, SecretString credential,
                                                           std::optional<SecretString> fallback,
                                                           std::optional<std::string> backend_url) {
    if (backend_url) {
        // The credential is passed as a copy because the relay route below needs it again if this
        // call fails. The pins can be moved, as only the direct route uses them.
        auto issued = co_await issue_token_direct(*backend_url, credential, std::move(pins));
        if (issued) {
            log_issued_token(*issued, "Issued");
            co_return std::move(issued->token);
        }
        TAVIK_LOG_WARN(kTarget, fmt::format("direct issue-token failed ({}); trying mgmt-relay path",
                                            issued.error().message()));
    }
    // Reached without a backend_url or after the direct call failed. From here on, each failure
    // ends in the fallback token if there is one, and in an error only if there is none.
    auto client = BackendClient::create(std::move(relays));
    if (!client) {
        if (!fallback)
            co_return tavik_base::fail("BackendClient init failed and no fallback user_token: {}", client.error().message());
        TAVIK_LOG_WARN(kTarget, fmt::format("BackendClient init failed ({}); falling back to embedded user_token",
                                            client.error().message()));
        co_return std::move(*fallback);
    }
    auto issued = co_await client->issue_token(std::move(credential));
    if (issued) {
        log_issued_token(*issued, "Issued");
        co_return std::move(issued->token);
    }
    if (!fallback) {
        co_return tavik_base::fail("issue-token failed and no fallback user_token configured: {}",
                                   issued.error().message());
    }
    TAVIK_LOG_WARN(kTarget,
                   fmt::format("issue-token failed ({}); falling back to embedded user_token", issued.error().message()));
    co_return std::move(*fallback);
}

// Step 2: only a token is configured. Every failure keeps it as it is.
asio::awaitable<SecretString> refresh_configured(std::vector<tavik_client::relay_discovery::RelayInfo> relays,
                                                 std::vector<Pin> pins, SecretString token,
                                                 std::optional<std::string> backend_url) {
    if (backend_url) {
        // Passed as a copy so that the original is still there to return if the refresh fails.
        auto refreshed = co_await refresh_token_direct(*backend_url, token, std::move(pins));
        if (refreshed) {
            log_issued_token(*refreshed, "Refreshed");
            co_return std::move(refreshed->token);
        }
        // The relays are not tried: the direct route has answered for the API.
        TAVIK_LOG_WARN(kTarget, fmt::format("direct refresh-token failed ({}); using embedded user_token as-is",
                                            refreshed.error().message()));
        co_return token;
    }
    // Only reached when no backend_url is set. Failing to create a client is logged as
    // information, not as a warning, and the token is used unchanged.
    auto client = BackendClient::create(std::move(relays));
    if (!client) {
        TAVIK_LOG_INFO(kTarget, fmt::format("No mgmt endpoints for refresh ({}); using statically embedded user_token "
                                            "as-is",
                                            client.error().message()));
        co_return token;
    }
    auto refreshed = co_await client->refresh_token(token);
    if (refreshed) {
        log_issued_token(*refreshed, "Refreshed");
        co_return std::move(refreshed->token);
    }
    TAVIK_LOG_WARN(kTarget, fmt::format("refresh-token failed ({}); using statically embedded user_token as-is",
                                        refreshed.error().message()));
    co_return token;
}

}  // namespace

asio::awaitable<Result<SecretString>> resolve_user_token(std::vector<tavik_client::relay_discovery::RelayInfo> relays,
                                                         std::vector<Pin> pins, std::optional<SecretString> credential,
                                                         std::optional<SecretString> configured_token,
                                                         std::optional<std::string> backend_url) {
    // The credential wins when both are configured; the token is then only handed on as the
    // fallback and is not refreshed.
    if (credential) {
        co_return co_await issue_for_credential(std::move(relays), std::move(pins), std::move(*credential),
                                                std::move(configured_token), std::move(backend_url));
    }
    if (configured_token) {
        co_return co_await refresh_configured(std::move(relays), std::move(pins), std::move(*configured_token),
                                              std::move(backend_url));
    }
    co_return tavik_base::fail("the configuration has neither a license_key nor a user_token");
}

// Takes the time as an argument, so the result depends on its inputs alone. The token itself is
// left out of the line.
void log_issued_token(const IssuedToken& issued, std::string_view verb, std::chrono::system_clock::time_point now) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::uint64_t expires_in = issued.expires_at;  // a clock before 1970 reads as no time having passed
    if (since_epoch >= 0) {
        const auto now_secs = static_cast<std::uint64_t>(since_epoch);
        // Both values are unsigned, so an expired token must not reach the subtraction, which
        // would wrap to a huge number. With now_secs 1400, expires_at 5000 gives 3600 and
        // expires_at 1000 gives 0.
        expires_in = issued.expires_at > now_secs ? issued.expires_at - now_secs : 0;
    }
    TAVIK_LOG_INFO(kTarget, fmt::format("{} user_token for user_id={} region={} expires_in={}s", verb, issued.user_id,
                                        issued.region, expires_in));
}

void log_issued_token(const IssuedToken& issued, std::string_view verb) {
    log_issued_token(issued, verb, std::chrono::system_clock::now());
}

}  // namespace tavik_cli
