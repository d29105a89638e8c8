// The command line's readers of outside input: the configuration file, the session-init reply, the server
// key text and the --backend-resolve texts. None may crash; what reads must hold together. And the same
// bytes as a log event's message and field values (the management API's answers reach the log) make one
// line of valid UTF-8 with no control character in it.

#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "cli/backend_bootstrap.hpp"
#include "cli/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto cfg = tavik_cli::parse_config(text)) {
        if (tavik_cli::to_relay_infos(cfg->relays).size() != cfg->relays.size()) std::abort();
        (void)tavik_cli::hex_decode_32(cfg->server_public_key);
    } else if (cfg.error().message().find(" at line ") == std::string::npos) {
        std::abort();
    }

    if (auto reply = tavik_base::json::from_slice<tavik_cli::SessionInitWire>(bytes)) {
        // What was read writes back to a reply that reads the same.
        auto again = tavik_base::json::from_str<tavik_cli::SessionInitWire>(tavik_base::json::to_string(*reply));
        if (!again || !(*again == *reply)) std::abort();
    }

    if (tavik_cli::hex_decode_32(text) && tavik_base::utf8::trim(text).size() != 64) std::abort();

    // One --backend-resolve text per line.
    std::vector<std::string> resolves;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t nl = std::min(text.find('\n', start), text.size());
        resolves.emplace_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    if (auto pins = tavik_cli::parse_backend_resolves(resolves)) {
        if (pins->size() != resolves.size()) std::abort();
    }

    namespace log = tavik_base::log;
    const std::optional<std::string> sni{std::string(text)};
    const log::FieldValue fields[] = {log::field("body", text).render(), log::debug_field("sni", sni).render()};
    const std::string line = log::format_line(log::Event{log::Level::Warn, "tavik_cli", text, fields},
                                              std::chrono::system_clock::time_point{}, false);
    if (line.empty() || line.back() != '\n' || !tavik_base::utf8::valid(line)) std::abort();
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7f) std::abort();
        if (c == 0xc2 && static_cast<unsigned char>(line[i + 1]) < 0xa0) std::abort();  // a C1 control
    }
    return 0;
}
