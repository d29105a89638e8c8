/*
 * Turns one request text into one reply text. handleRequest parses the text with a streaming
 * reader that keeps just two members of the top-level object, chooses a branch by the action
 * string, and builds a Reply map that jsonResponse serializes. The whole request has to parse
 * before a script can run, so a malformed tail stops a run-script request just as a malformed
 * start does. No state outlives a call.
 */
#include "helper/protocol.hpp"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <optional>
#include <type_traits>

#include "helper/constants.hpp"
#include "helper/text.hpp"

namespace tavik_helper {

namespace {

// The members the protocol reads from the top-level object, collected by a streaming reader so that
// a deeply nested or huge request costs neither stack nor a document tree. A member given twice
// counts with its last value.
class RequestReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RequestReader> {
  public:
    struct Member {
        bool present = false;
        std::optional<std::string> text;  // set when the value is a string
    };

    bool topIsObject = false;
    Member action;
    Member script;

    // Null, booleans and numbers arrive here through the base handler and are recorded as a value
    // without text.
    bool Default() { return value(nullptr); }
    bool String(const char* s, rapidjson::SizeType len, bool) {
        // Returning false ends the parse with an error, so readRequest gives nullopt even when the
        // bad string sits in a member that is otherwise ignored.
        if (!isValidUtf8({s, len})) return false;  // e.g. an escaped lone surrogate
        return value(&s, len);
    }
    bool Key(const char* s, rapidjson::SizeType len, bool) {
        if (!isValidUtf8({s, len})) return false;
        // Depth 1 is directly inside the top-level object. In {"nested":{"action":"ping"}} the
        // inner key comes at depth 2 and selects nothing.
        if (depth_ == 1) {
            const std::string_view key{s, len};
            target_ = key == "action" ? &action : key == "script" ? &script : nullptr;
        }
        return true;
    }
    bool StartObject() {
        if (depth_ == 0) topIsObject = true;
        // Has to run before depth_ rises: the container itself is the value of its depth 1 member,
        // so {"action":{}} leaves the action without text.
        value(nullptr);
        ++depth_;
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return --depth_, true; }
    bool StartArray() {
        value(nullptr);
        ++depth_;
        return true;
    }
    bool EndArray(rapidjson::SizeType) { return --depth_, true; }

  private:
    // s is null for a value that is not a string. Such a value also clears an earlier text:
    // {"action":"ping","action":5} ends with none.
    bool value(const char* const* s, rapidjson::SizeType len = 0) {
        if (depth_ == 1 && target_ != nullptr) {
            target_->present = true;
            target_->text = s ? std::optional<std::string>(std::string(*s, len)) : std::nullopt;
        }
        if (depth_ == 1) target_ = nullptr;
        return true;
    }

    int depth_ = 0;
    Member* target_ = nullptr;
};

// Parses the request; nullopt when it is not exactly one JSON document.
std::optional<RequestReader> readRequest(std::string_view text) {
    RequestReader handler;
    rapidjson::MemoryStream stream(text.data(), text.size());
    rapidjson::Reader reader;
    constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
                               rapidjson::kParseStopWhenDoneFlag;
    // Stopping after the root value leaves the rest of the text to the loop below. For
    // {"action":"ping"} followed by a zero byte and x, the stream stops at offset 17 and the loop
    // refuses the zero byte there.
    if (reader.Parse<flags>(stream, handler).IsError()) return std::nullopt;
    // Only white space may follow the document (the stream reads a zero byte as its end).
    for (std::size_t i = stream.Tell(); i < text.size(); ++i) {
        const char c = text[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return std::nullopt;
    }
    return handler;
}

std::string countText(std::string_view text) {
    return std::to_string(graphemeCount(text)) + "B";
}

}  // namespace

std::string jsonResponse(const Reply& reply) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                      rapidjson::kWriteValidateEncodingFlag>
        writer(buffer);
    bool ok = writer.StartObject();
    for (const auto& [name, value] : reply) {
        // After the first failed write ok stays false and the remaining writes are skipped; the
        // partial buffer is then dropped for the fixed text.
        ok = ok && writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
        ok = ok && std::visit(
                       [&writer](const auto& v) {
                           using T = std::decay_t<decltype(v)>;
                           if constexpr (std::is_same_v<T, bool>) {
                               return writer.Bool(v);
                           } else if constexpr (std::is_same_v<T, std::int64_t>) {
                               return writer.Int64(v);
                           } else {
                               // A type added to ReplyValue lands in this branch unless it gets
                               // its own, and needs data() and size() to compile.
                               return writer.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
                           }
                       },
                       value);
    }
    ok = ok && writer.EndObject() && writer.IsComplete();
    if (!ok) return std::string(SERIALIZATION_FAILED_REPLY);
    return std::string(buffer.GetString(), buffer.GetSize());
}

Reply errorReply(std::string_view message) {
    return {{"success", false}, {"error", std::string(message)}};
}

std::string handleRequest(const std::string& request, const ScriptRunner& runScript, const Logger& log) {
    const auto say = [&log](const std::string& message) {
        if (log) log(message);
    };
    // The socket layer hands over decoded text; anything else is treated as it would be there.
    const std::string_view text = isValidUtf8(request) ? std::string_view(request) : std::string_view();
    say("recv " + countText(text));

    const auto parsed = readRequest(text);
    // A missing action and one that is not a string look alike here: both leave text unset.
    if (!parsed || !parsed->topIsObject || !parsed->action.text) {
        return jsonResponse(errorReply(INVALID_REQUEST_ERROR));
    }
    const std::string& action = *parsed->action.text;
    if (action == "ping") {
        return jsonResponse(
            {{"success", true}, {"message", std::string("pong")}, {"version", std::string(HELPER_VERSION)}});
    }
    if (action == "run-script") {
        const auto& script = parsed->script.text;
        if (!script || script->empty()) return jsonResponse(errorReply(MISSING_SCRIPT_ERROR));
        ScriptResult result = runScript(*script);
        // Logged before the reply is built, since building it moves the output away.
        say("run-script exit=" + std::to_string(result.exitCode) + " output=" + countText(result.output));
        return jsonResponse({{"success", true},
                             {"exit", std::int64_t{result.exitCode}},
                             {"stdout", std::move(result.output)},
                             {"stderr", std::string()}});
    }
    // The match is case-sensitive, so PING lands here and is echoed after JSON decoding.
    return jsonResponse(errorReply(std::string(UNKNOWN_ACTION_ERROR) + action));
}

}  // namespace tavik_helper
