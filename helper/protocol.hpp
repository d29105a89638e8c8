#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace tavik_helper {

// What running one script gives: standard output and standard error merged, and the exit status (or the
// number of the signal that ended the script).
struct ScriptResult {
    std::string output;
    std::int32_t exitCode = 0;
};

using ScriptRunner = std::function<ScriptResult(const std::string& script)>;
using Logger = std::function<void(const std::string& message)>;

using ReplyValue = std::variant<bool, std::int64_t, std::string>;
using Reply = std::map<std::string, ReplyValue>;

inline constexpr std::string_view SERIALIZATION_FAILED_REPLY =
    R"({"success":false,"error":"JSON serialization failed"})";
inline constexpr std::string_view INVALID_REQUEST_ERROR =
    "invalid request \u2014 expected JSON with action field";
inline constexpr std::string_view MISSING_SCRIPT_ERROR = "run-script: missing or empty 'script' field";
inline constexpr std::string_view UNKNOWN_ACTION_ERROR = "unknown action: ";

// Compact JSON without a trailing line feed; the fixed failure text when a value cannot be written
// (a string that is not valid UTF-8).
std::string jsonResponse(const Reply& reply);

Reply errorReply(std::string_view message);

// The whole protocol for one request: no I/O of its own, the runner and the logger do the rest.
// An empty logger logs nothing.
std::string handleRequest(const std::string& request, const ScriptRunner& runScript, const Logger& log = {});

}  // namespace tavik_helper
