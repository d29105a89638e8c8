#pragma once
// The management API as the far end serves it: on every relay's management endpoints POST
// /v2/auth/issue-token, /v2/auth/refresh-token and /v2/relays/burn-report; on the base URL POST
// /v2/session/init, /v2/auth/issue-token and /v2/auth/refresh-token. It issues the configured token for a
// known license key, refreshes known tokens, counts burn reports per relay id and records every request.
// Faults change how (or whether well-formed) the answer is written. No I/O here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testbed/farend/farend.hpp"
#include "testbed/farend/http.hpp"

namespace tavik_testbed::farend {

enum class MgmtListener { RelayMgmt, BaseHttp, BaseHttps };

class MgmtApi {
public:
    struct Config {
        std::map<std::string, std::string> accounts;  // license key -> token
        std::string server_public_key_hex;
    };
    explicit MgmtApi(Config config) : config_(std::move(config)) {}

    struct Answer {
        http::Response response;
        http::Shape shape;
        std::chrono::milliseconds delay{0};
        bool close_alert = true;
    };
    // Records the request, then answers it (faults applied).
    Answer handle(const http::Request& request, MgmtListener listener, const std::string& listener_name);
    // Records a request that could not be read and answers with its error.
    Answer refuse(const http::ParseError& error);

    // The relay list of the session-init reply (JSON), computed when a reply is made.
    void set_relays_json(std::function<std::string()> relays_json);
    void set_fault(std::optional<MgmtFault> fault);
    void set_session_init(bool empty_key, bool empty_relays);

    std::vector<FarEnd::RecordedRequest> requests() const;
    std::map<std::string, std::size_t> burn_reports() const;

private:
    http::Response route(const http::Request& request, MgmtListener listener);
    http::Response issued(const std::string& token, const std::string& license_key);

    Config config_;
    mutable std::mutex mu_;
    std::function<std::string()> relays_json_;
    std::optional<MgmtFault> fault_;
    bool empty_key_ = false;
    bool empty_relays_ = false;
    std::vector<FarEnd::RecordedRequest> requests_;
    std::map<std::string, std::size_t> burns_;
};

}  // namespace tavik_testbed::farend
