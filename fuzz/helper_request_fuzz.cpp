// Arbitrary client bytes through the helper's decoding and handleRequest. The script runner echoes the
// script so that script text reaches the reply writer; every reply must be one compact JSON object with
// a boolean "success" and no trailing line feed. The same bytes as a log message (peer-supplied text
// reaches the log) must make exactly one line of valid UTF-8 with no control character in it.
#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "helper/log.hpp"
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

    const std::string line = formatLogLine(std::string_view(reinterpret_cast<const char*>(data), size), 0);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if ((c < 0x20 || c == 0x7F) && !(c == '\n' && i + 1 == line.size())) __builtin_trap();
    }
    if (line.empty() || line.back() != '\n') __builtin_trap();
    // Nor a C1 control, nor anything that is not UTF-8 for a terminal to take as one.
    if (!isValidUtf8(line)) __builtin_trap();
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        if (static_cast<unsigned char>(line[i]) == 0xC2 && static_cast<unsigned char>(line[i + 1]) < 0xA0)
            __builtin_trap();
    }
    return 0;
}
