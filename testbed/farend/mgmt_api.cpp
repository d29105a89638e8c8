/*
 * Answers management requests from memory and keeps a record of them for tests to inspect.
 * handle() is the way in: under one mutex it stores the request, lets route() build the normal
 * answer from the configured accounts and counters, and then lays a matching fault over that
 * answer. The fault changes only the returned Answer; waiting out the delay and writing the shape
 * are left to the caller. The setters and getters take the same mutex, while route() and issued()
 * rely on handle() holding it.
 */
#include "testbed/farend/mgmt_api.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.hpp"
#include "base/log.hpp"

namespace tavik_testbed::farend {

namespace log = tavik_base::log;
namespace j = tavik_base::json;
constexpr const char* kTarget = "tavik_testbed::farend";
// When this many requests are stored, handle() drops the oldest half.
constexpr std::size_t kMaxRecorded = 4096;

namespace {

struct IssueTokenBody {
    std::string license_key;
};
struct TokenBody {
    std::string token;
};
// The reason may be left out. Reports are counted by relay_id alone, so those sent with different
// tokens add up.
struct BurnReportBody {
    std::string token;
    std::string relay_id;
    std::optional<std::string> reason;
};
struct SessionInitBody {
    std::string target_server_region;
};
struct IssuedToken {
    std::string token;
    std::uint64_t expires_at = 0;
    std::string user_id;
    std::string region;
};
struct BurnReportResult {
    bool counted = false;
    std::uint64_t burn_count = 0;
    bool retired = false;
};
struct ErrorBody {
    std::string error;
};

auto json_record(std::type_identity<IssueTokenBody>) {
    return j::record<IssueTokenBody>("IssueTokenBody", j::field("license_key", &IssueTokenBody::license_key));
}
// The record name differs from the struct name here.
auto json_record(std::type_identity<TokenBody>) {
    return j::record<TokenBody>("RefreshTokenBody", j::field("token", &TokenBody::token));
}
auto json_record(std::type_identity<BurnReportBody>) {
    return j::record<BurnReportBody>("BurnReportBody", j::field("token", &BurnReportBody::token),
                                     j::field("relay_id", &BurnReportBody::relay_id),
                                     j::field("reason", &BurnReportBody::reason));
}
auto json_record(std::type_identity<SessionInitBody>) {
    return j::record<SessionInitBody>("SessionInitBody",
                                      j::field("target_server_region", &SessionInitBody::target_server_region));
}
auto json_record(std::type_identity<IssuedToken>) {
    return j::record<IssuedToken>("IssuedToken", j::field("token", &IssuedToken::token),
                                  j::field("expires_at", &IssuedToken::expires_at),
                                  j::field("user_id", &IssuedToken::user_id), j::field("region", &IssuedToken::region));
}
auto json_record(std::type_identity<BurnReportResult>) {
    return j::record<BurnReportResult>("BurnReportResult", j::field("counted", &BurnReportResult::counted),
                                       j::field("burn_count", &BurnReportResult::burn_count),
                                       j::field("retired", &BurnReportResult::retired));
}
auto json_record(std::type_identity<ErrorBody>) {
    return j::record<ErrorBody>("ErrorBody", j::field("error", &ErrorBody::error));
}

// Content type and extra headers keep the defaults of http::Response, so the body must be JSON.
http::Response json_response(std::uint16_t status, std::string body) {
    http::Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

http::Response error_response(std::uint16_t status, std::string text) {
    return json_response(status, j::to_string(ErrorBody{std::move(text)}));
}

// The base URL scope covers both the plain and the TLS listener, hence the test for "not
// RelayMgmt".
bool in_scope(const MgmtFault& f, MgmtListener listener) {
    switch (f.scope) {
        case MgmtFault::Scope::All: return true;
        case MgmtFault::Scope::RelayMgmt: return listener == MgmtListener::RelayMgmt;
        case MgmtFault::Scope::BaseUrl: return listener != MgmtListener::RelayMgmt;
    }
    // Reached only with a value outside the three enumerators.
    return true;
}

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

http::Response MgmtApi::issued(const std::string& token, const std::string& license_key) {
    // A stable user id per account, so tests can name it.
    std::size_t index = 0;
    // The id is the key's 1-based position in the sorted map: with license-1 and license-2, the
    // second gets "user-2". Adding a key that sorts earlier shifts the ids after it. Both callers
    // pass a key taken from the map, so the loop finds it.
    for (const auto& [key, t] : config_.accounts) {
        ++index;
        if (key == license_key) break;
    }
    // 86400 seconds is one day, counted from the moment of the answer.
    return json_response(200, j::to_string(IssuedToken{token, unix_now() + 86400, fmt::format("user-{}", index),
                                                        "test-region"}));
}

http::Response MgmtApi::route(const http::Request& req, MgmtListener listener) {
    const bool base = listener != MgmtListener::RelayMgmt;
    const std::string& path = req.target;
    // The whole target is compared, so a query string makes a path unknown. An unknown path gives
    // 404 whatever the method; 405 is kept for known paths.
    const bool known = path == "/v2/auth/issue-token" || path == "/v2/auth/refresh-token" ||
                       (!base && path == "/v2/relays/burn-report") || (base && path == "/v2/session/init");
    if (!known) return error_response(404, "not found");
    if (req.method != "POST") return error_response(405, "method not allowed");

    if (path == "/v2/auth/issue-token") {
        auto body = j::from_str<IssueTokenBody>(req.body);
        if (!body) return error_response(400, body.error().to_string());
        auto it = config_.accounts.find(body->license_key);
        if (it == config_.accounts.end()) return error_response(401, "unknown license key");
        return issued(it->second, it->first);
    }
    if (path == "/v2/auth/refresh-token") {
        auto body = j::from_str<TokenBody>(req.body);
        if (!body) return error_response(400, body.error().to_string());
        // Accounts are keyed by license key, so a token needs a scan. If two keys share a token,
        // the first in key order sets the user id.
        for (const auto& [key, token] : config_.accounts) {
            if (token == body->token) return issued(token, key);
        }
        return error_response(401, "unknown token");
    }
    if (path == "/v2/relays/burn-report") {
        auto body = j::from_str<BurnReportBody>(req.body);
        if (!body) return error_response(400, body.error().to_string());
        // operator[] starts a new relay id at zero, so its first report returns 1.
        const std::size_t count = ++burns_[body->relay_id];
        TAVIK_LOG_INFO(kTarget, "burn report", log::field("relay_id", body->relay_id), log::field("count", count));
        return json_response(200, j::to_string(BurnReportResult{true, count, false}));
    }
    // session/init
    auto body = j::from_str<SessionInitBody>(req.body);
    if (!body) return error_response(400, body.error().to_string());
    const std::string key = empty_key_ ? "" : config_.server_public_key_hex;
    // The callback runs with mu_ held, so it must not call a locking method of this object:
    // std::mutex is not recursive. Without a callback the list is empty.
    const std::string relays = empty_relays_ || !relays_json_ ? "[]" : relays_json_();
    // The key is quoted by to_string, while relays goes in as it stands and so must already be
    // JSON. Doubled braces are literal ones.
    return json_response(200, fmt::format("{{\"target_server\":{{\"public_key\":{}}},\"relays\":{}}}",
                                          j::to_string(key), relays));
}

MgmtApi::Answer MgmtApi::handle(const http::Request& request, MgmtListener listener, const std::string& listener_name) {
    std::lock_guard lock(mu_);
    // Bounded: a long demo run keeps the latest requests.
    if (requests_.size() >= kMaxRecorded) requests_.erase(requests_.begin(), requests_.begin() + kMaxRecorded / 2);
    requests_.push_back(FarEnd::RecordedRequest{request.method, request.target, request.headers, request.body,
                                                listener_name});
    Answer answer;
    // Routing comes before the fault, so a burn report answered with an injected 500 is still
    // counted.
    answer.response = route(request, listener);
    if (fault_ && in_scope(*fault_, listener) && (!fault_->path || *fault_->path == request.target)) {
        const MgmtFault& f = *fault_;
        // Status and body are replaced independently: a fault with only a status keeps the normal
        // body.
        if (f.status) answer.response.status = *f.status;
        if (f.body) answer.response.body = *f.body;
        answer.delay = f.delay;
        answer.shape = http::Shape{.lf_only = f.lf_only_head,
                                   .no_content_length = f.no_content_length,
                                   .chunked = f.chunked,
                                   .length_excess = f.length_excess};
        answer.close_alert = !f.no_close_alert;
        TAVIK_LOG_INFO(kTarget, "management fault applied", log::field("path", request.target),
                       log::field("listener", listener_name));
        // Only requests that match use up the count: 2 becomes 1, and the next match removes the
        // fault. With 0 it stays until replaced. f refers into fault_, so the reset must come
        // after the last use of f.
        if (f.times == 1) {
            fault_.reset();
        } else if (f.times > 1) {
            --fault_->times;
        }
    }
    return answer;
}

MgmtApi::Answer MgmtApi::refuse(const http::ParseError& error) {
    Answer answer;
    // Shape, delay and close alert keep their defaults, so this answer is well-formed even while a
    // fault is set.
    answer.response = error_response(error.status, error.text);
    return answer;
}

void MgmtApi::set_relays_json(std::function<std::string()> relays_json) {
    std::lock_guard lock(mu_);
    relays_json_ = std::move(relays_json);
}

void MgmtApi::set_fault(std::optional<MgmtFault> fault) {
    std::lock_guard lock(mu_);
    // Replaces the previous fault together with its remaining count; an empty optional clears it.
    fault_ = std::move(fault);
}

void MgmtApi::set_session_init(bool empty_key, bool empty_relays) {
    std::lock_guard lock(mu_);
    empty_key_ = empty_key;
    empty_relays_ = empty_relays;
}

std::vector<FarEnd::RecordedRequest> MgmtApi::requests() const {
    std::lock_guard lock(mu_);
    // Returns a copy, since handle() may add or erase entries as soon as the lock is released.
    return requests_;
}

std::map<std::string, std::size_t> MgmtApi::burn_reports() const {
    std::lock_guard lock(mu_);
    return burns_;
}

}  // namespace tavik_testbed::farend
