/*
 * Checks the protocol from request text to reply text, with lambdas or a failing stub in place of
 * a real script runner. The HandleRequest tests parse replies back through members() and compare
 * maps, so member order and spacing play no part there; the JsonResponse tests compare raw text
 * and pin exactly those. Log lines are gathered in a vector, so an extra or missing line fails as
 * well as a wrong one.
 */
#include "helper/protocol.hpp"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <vector>

namespace tavik_helper {
namespace {

// A reply read back as member -> value text (strings bare, other values as JSON).
std::map<std::string, std::string> members(const std::string& reply) {
    rapidjson::Document doc;
    doc.Parse(reply.data(), reply.size());
    EXPECT_FALSE(doc.HasParseError()) << reply;
    std::map<std::string, std::string> out;
    // EXPECT_FALSE records a failure without leaving the function, so an unparsable reply has to
    // be turned away again here.
    if (doc.HasParseError() || !doc.IsObject()) return out;
    for (const auto& m : doc.GetObject()) {
        const std::string name(m.name.GetString(), m.name.GetStringLength());
        if (m.value.IsString()) {
            out[name] = std::string(m.value.GetString(), m.value.GetStringLength());
        } else if (m.value.IsBool()) {
            out[name] = m.value.GetBool() ? "true" : "false";
        } else if (m.value.IsInt64()) {
            out[name] = std::to_string(m.value.GetInt64());
        } else {
            out[name] = "?";
        }
    }
    return out;
}

using Members = std::map<std::string, std::string>;

// The version is spelled out, so this literal has to change together with HELPER_VERSION.
const Members PING{{"success", "true"}, {"message", "pong"}, {"version", "2.0.0-alpha.1"}};
const Members INVALID{{"success", "false"},
                      {"error", "invalid request \u2014 expected JSON with action field"}};
const Members MISSING{{"success", "false"}, {"error", "run-script: missing or empty 'script' field"}};

// Stands in as the runner for requests that must be answered without a run. ADD_FAILURE marks the
// test as failed but lets it go on, hence the empty result.
ScriptResult mustNotRun(const std::string& script) {
    ADD_FAILURE() << "script run: " << script;
    return {};
}

TEST(HandleRequest, RepliesWithoutRunningAnything) {
    struct Case {
        std::string request;
        Members reply;
    };
    // Well-formed JSON, 200000 levels deep. It is refused for its top-level array, but only after
    // the iterative parse has gone through all of it; a recursive parser would need stack space
    // for each level.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    // The row with a zero byte is built through std::string, since a plain literal would be cut at
    // the zero. Where action is given twice the last value, ping, wins. The ping row with a script
    // shows that ping ignores that member.
    const Case cases[] = {
        {"", INVALID},
        {"\xFF\xFE", INVALID},
        {"not json", INVALID},
        {"[1,2]", INVALID},
        {R"("ping")", INVALID},
        {"42", INVALID},
        {"null", INVALID},
        {"{}", INVALID},
        {R"({"action":5})", INVALID},
        {R"({"action":null})", INVALID},
        {R"({"action":["ping"]})", INVALID},
        {R"({"nested":{"action":"ping"}})", INVALID},
        {R"({"action":"ping"} trailing)", INVALID},
        {std::string(R"({"action":"ping"})") + '\0' + "x", INVALID},
        {R"({"action":"ping",})", INVALID},
        {R"({"action":"\udc00"})", INVALID},
        {deep, INVALID},
        {R"({"action":"ping"})", PING},
        {" \n{\"action\" : \"ping\"}\r\n\t", PING},
        {R"({"action":"ping","script":"rm -rf /","extra":[1,{"a":null}],"n":1.5})", PING},
        {R"({"action":"run-script","action":"ping"})", PING},
        {R"({"action":"PING"})", {{"success", "false"}, {"error", "unknown action: PING"}}},
        {R"({"action":""})", {{"success", "false"}, {"error", "unknown action: "}}},
        {R"({"action":"h\u00e9\"x"})", {{"success", "false"}, {"error", "unknown action: h\xC3\xA9\"x"}}},
        {R"({"action":"run-script"})", MISSING},
        {R"({"action":"run-script","script":5})", MISSING},
        {R"({"action":"run-script","script":""})", MISSING},
        {R"({"action":"run-script","script":null})", MISSING},
        {R"({"action":"run-script","script":["echo"]})", MISSING},
        {R"({"action":"run-script","script":{"x":"echo"}})", MISSING},
    };
    for (const auto& c : cases) {
        const std::string reply = handleRequest(c.request, mustNotRun);
        // Cut to 80 characters so that a failure on the deep row does not print 400000 brackets.
        EXPECT_EQ(members(reply), c.reply) << testing::PrintToString(c.request.substr(0, 80));
        EXPECT_FALSE(reply.ends_with('\n'));
    }
}

TEST(HandleRequest, RunsTheScriptAndRepliesWithItsResult) {
    std::vector<std::string> scripts;
    std::vector<std::string> logged;
    const ScriptRunner runner = [&](const std::string& script) {
        scripts.push_back(script);
        return ScriptResult{"h\xC3\xA9llo\n\x01", 3};
    };
    // The script comes before the action, so member order must not matter, and its escapes must
    // reach the runner decoded, as real quotes and a line feed.
    const std::string request = R"({"script":"echo \"hi\"\nexit 3","action":"run-script"})";
    const std::string reply =
        handleRequest(request, runner, [&](const std::string& m) { logged.push_back(m); });
    EXPECT_EQ(scripts, std::vector<std::string>{"echo \"hi\"\nexit 3"});
    EXPECT_EQ(
        members(reply),
        (Members{{"success", "true"}, {"exit", "3"}, {"stdout", "h\xC3\xA9llo\n\x01"}, {"stderr", ""}}));
    // The request is ASCII, one character per byte; the output is h é l l o LF U+0001, 7 characters.
    EXPECT_EQ(logged, (std::vector<std::string>{"recv " + std::to_string(request.size()) + "B",
                                                "run-script exit=3 output=7B"}));
}

// In a run-script reply, success means that the request was handled, not that the script worked: a
// launch failure travels as exit 1 with its reason in stdout.
TEST(HandleRequest, RunnerFailureIsStillASuccessfulScriptReply) {
    const std::string reply =
        handleRequest(R"({"action":"run-script","script":"x"})", [](const std::string&) {
            return ScriptResult{"helper: failed to launch /bin/bash: No such file or directory", 1};
        });
    EXPECT_EQ(members(reply),
              (Members{{"success", "true"},
                       {"exit", "1"},
                       {"stdout", "helper: failed to launch /bin/bash: No such file or directory"},
                       {"stderr", ""}}));
}

TEST(HandleRequest, LogsCharacterCountsAndNothingElse) {
    struct Case {
        std::string request;
        std::vector<std::string> lines;
    };
    // In the fourth row, e followed by U+0301 is three bytes and two code points but one
    // character. The run-script row has no script, so it is answered before the second log line.
    const Case cases[] = {
        {"", {"recv 0B"}},
        {"\xFF", {"recv 0B"}},      // invalid UTF-8 is the empty text
        {"\xC3\xA9", {"recv 1B"}},  // one accented letter, two bytes
        {"e\xCC\x81", {"recv 1B"}},
        {R"({"action":"ping"})", {"recv 17B"}},
        {R"({"action":"nope"})", {"recv 17B"}},
        {R"({"action":"run-script"})", {"recv 23B"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> logged;
        handleRequest(c.request, mustNotRun, [&](const std::string& m) { logged.push_back(m); });
        EXPECT_EQ(logged, c.lines) << testing::PrintToString(c.request);
    }
}

// Calling an empty std::function throws std::bad_function_call, so this passes only because
// handleRequest tests the logger before using it.
TEST(HandleRequest, WorksWithoutALogger) {
    EXPECT_EQ(members(handleRequest(R"({"action":"ping"})", mustNotRun, Logger{})), PING);
}

TEST(JsonResponse, IsCompactWithoutTrailingLineFeed) {
    // Reply is a std::map, so members come out sorted by name, whatever order they are given in.
    EXPECT_EQ(
        jsonResponse(
            {{"success", true}, {"message", std::string("pong")}, {"version", std::string("2.0.0-alpha.1")}}),
        R"({"message":"pong","success":true,"version":"2.0.0-alpha.1"})");
    EXPECT_EQ(jsonResponse({{"exit", std::int64_t{-2147483648}},
                            {"stdout", std::string("a \"b\"\n\t\\ \x01 \xC3\xA9 /")}}),
              "{\"exit\":-2147483648,\"stdout\":\"a \\\"b\\\"\\n\\t\\\\ \\u0001 \xC3\xA9 /\"}");
    // The explicit length 5 keeps the zero byte and the x; without it the string would end after
    // nul.
    EXPECT_EQ(jsonResponse({{"stdout", std::string("nul\0x", 5)}}), R"({"stdout":"nul\u0000x"})");
}

TEST(JsonResponse, FallsBackToTheFixedTextWhenAValueCannotBeWritten) {
    EXPECT_EQ(SERIALIZATION_FAILED_REPLY.size(), 53u);
    EXPECT_EQ(jsonResponse({{"success", true}, {"stdout", std::string("\xFF")}}), SERIALIZATION_FAILED_REPLY);
    // Names are validated like values: \xC3 opens a two-byte sequence that is never completed.
    EXPECT_EQ(jsonResponse({{"bad\xC3", true}}), SERIALIZATION_FAILED_REPLY);
}

}  // namespace
}  // namespace tavik_helper
