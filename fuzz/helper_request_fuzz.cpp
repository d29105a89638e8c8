// Arbitrary client bytes through the helper's decoding and handleRequest. The script runner echoes the
// script so that script text reaches the reply writer; every reply must be one compact JSON object with
// a boolean "success" and no trailing line feed.
#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "helper/protocol.hpp"
#include "helper/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavik_helper;
    const std::string text = decodeUtf8OrEmpty(std::string(reinterpret_cast<const char*>(data), size));
    bool ran = false;
    const std::string reply = handleRequest(
        text,
        [&ran](const std::string& script) {
            ran = true;
            return ScriptResult{script, static_cast<std::int32_t>(script.size())};
        },
        [](const std::string&) {});
    if (reply.empty() || reply.back() == '\n') __builtin_trap();
    rapidjson::Document doc;
    doc.Parse(reply.data(), reply.size());
    if (doc.HasParseError() || !doc.IsObject()) __builtin_trap();
    const auto success = doc.FindMember("success");
    if (success == doc.MemberEnd() || !success->value.IsBool()) __builtin_trap();
    // A script runs only for a run-script request, and then the reply says success.
    if (ran != doc.HasMember("exit") || (ran && !success->value.GetBool())) __builtin_trap();
    return 0;
}
