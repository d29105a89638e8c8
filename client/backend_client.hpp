#pragma once
// The management API through the relays: every management endpoint of every relay in the list is an
// equivalent route to the same API. Each request tries the endpoints one at a time in a fresh random
// order, each try a connection of its own (TCP, TLS pinned to the endpoint's certificate hash, one
// HTTP/1.1 request, "Connection: close") under one time-out for the whole exchange. The first answer,
// whatever its status, is the result; only failures move on to the next endpoint.
//
// Tokens, the account credential and request bodies go into no log event and no error text; an error
// text may carry the text of a response body.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "client/backend_http.hpp"
#include "client/relay_discovery.hpp"

namespace tavik_client::backend_client {

using relay_discovery::MgmtEndpoint;
using relay_discovery::RelayInfo;

inline constexpr std::string_view kLogTarget = "tavik_client::backend_client";
inline constexpr std::string_view kIssueTokenPath = "/v2/auth/issue-token";
inline constexpr std::string_view kRefreshTokenPath = "/v2/auth/refresh-token";
inline constexpr std::string_view kBurnReportPath = "/v2/relays/burn-report";

// ---- request bodies (written compact, keys in this order) ----

struct IssueTokenBody {
    tavik_base::SecretString license_key;  // the account credential
};
inline auto json_record(std::type_identity<IssueTokenBody>) {
    namespace j = tavik_base::json;
    return j::record<IssueTokenBody>("IssueTokenBody", j::field("license_key", &IssueTokenBody::license_key));
}

struct RefreshTokenBody {
    tavik_base::SecretString token;
};
inline auto json_record(std::type_identity<RefreshTokenBody>) {
    namespace j = tavik_base::json;
    return j::record<RefreshTokenBody>("RefreshTokenBody", j::field("token", &RefreshTokenBody::token));
}

struct BurnReportBody {
    tavik_base::SecretString token;
    std::string relay_id;
    std::optional<std::string> reason;  // the key is left out when none
};
inline auto json_record(std::type_identity<BurnReportBody>) {
    namespace j = tavik_base::json;
    return j::record<BurnReportBody>("BurnReportBody", j::field("token", &BurnReportBody::token),
                                     j::field("relay_id", &BurnReportBody::relay_id),
                                     j::field_skip_none("reason", &BurnReportBody::reason));
}

// ---- replies (every key required) ----

struct IssuedToken {
    tavik_base::SecretString token;  // the user token
    std::uint64_t expires_at = 0;    // Unix time, seconds
    std::string user_id;
    std::string region;
};
inline auto json_record(std::type_identity<IssuedToken>) {
    namespace j = tavik_base::json;
    return j::record<IssuedToken>("IssuedToken", j::field("token", &IssuedToken::token),
                                  j::field("expires_at", &IssuedToken::expires_at),
                                  j::field("user_id", &IssuedToken::user_id),
                                  j::field("region", &IssuedToken::region));
}

struct BurnReportResult {
    bool counted = false;
    std::uint64_t burn_count = 0;
    bool retired = false;
};
inline auto json_record(std::type_identity<BurnReportResult>) {
    namespace j = tavik_base::json;
    return j::record<BurnReportResult>("BurnReportResult", j::field("counted", &BurnReportResult::counted),
                                       j::field("burn_count", &BurnReportResult::burn_count),
                                       j::field("retired", &BurnReportResult::retired));
}

// ---- the client ----

// Stands for `BackendClient`. Immutable once made: one client may serve any number of concurrent requests
// (the burn reports share one through a shared_ptr).
class BackendClient {
  public:
    // Stands for `BackendClient::new`. Fails with "BackendClient: no relay in the supplied list has any
    // mgmt endpoint" when no relay has one (also for an empty list).
    static tavik_base::Result<BackendClient> create(std::vector<RelayInfo> relays);

    // POST `path` with a JSON body; the answer whatever its status, or the last endpoint's error. The
    // client must outlive the call (as with every member call below).
    boost::asio::awaitable<tavik_base::Result<BackendResponse>> post_json(std::string path,
                                                                          tavik_base::SecretBytes body) const;

    // The endpoint loop: a fresh random order, one endpoint at a time, each under kEndpointTimeout.
    boost::asio::awaitable<tavik_base::Result<BackendResponse>> request(BackendRequest request) const;

    // POST /v2/auth/issue-token with the account credential; only status 200 succeeds.
    boost::asio::awaitable<tavik_base::Result<IssuedToken>> issue_token(
        tavik_base::SecretString credential) const;
    // POST /v2/auth/refresh-token with the current user token; only status 200 succeeds.
    boost::asio::awaitable<tavik_base::Result<IssuedToken>> refresh_token(
        tavik_base::SecretString token) const;
    // POST /v2/relays/burn-report; only status 200 succeeds.
    boost::asio::awaitable<tavik_base::Result<BurnReportResult>> report_relay_burn(
        tavik_base::SecretString token, std::string relay_id, std::optional<std::string> reason) const;

    const std::vector<RelayInfo>& relays() const { return relays_; }

  private:
    explicit BackendClient(std::vector<RelayInfo> relays) : relays_(std::move(relays)) {}

    // POST `body` to `path`; status 200 and a readable `Reply`, else the texts named by `name`.
    template <typename Reply>
    boost::asio::awaitable<tavik_base::Result<Reply>> call(std::string_view path,
                                                           tavik_base::SecretBytes body,
                                                           std::string_view name) const;

    std::vector<RelayInfo> relays_;
};

// One exchange with one endpoint, without time-out: pin check (no connection when the pin is malformed),
// TCP, TLS, the request, the whole response. Owns its arguments, so it may run on after its caller
// stopped waiting; a terminal cancellation ends it and closes its connection.
boost::asio::awaitable<tavik_base::Result<BackendResponse>> dial_and_request(MgmtEndpoint endpoint,
                                                                             BackendRequest request);

}  // namespace tavik_client::backend_client
