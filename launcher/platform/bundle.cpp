/*
 * Finds the bundle around an executable and reads its identifier from Info.plist with plain text
 * search, not an XML parser. The path of the running executable leads three levels up to the
 * bundle directory; constructing a Bundle reads the file once and keeps the result, so later
 * changes on disk are not seen. A missing file, key or string value, an unknown entity or an empty
 * identifier all end as no identifier.
 */
#include "launcher/platform/bundle.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace tavik_launcher::platform {

namespace fs = std::filesystem;

namespace {

bool isXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Decodes in one pass from left to right, so output is never decoded again: "&amp;lt;" gives
// "&lt;", not "<".
std::optional<std::string> decodeEntities(std::string_view text) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '&') {
            out += text[i++];
            continue;
        }
        bool known = false;
        for (const auto& [entity, c] : kEntities) {
            if (text.substr(i, entity.size()) == entity) {
                out += c;
                i += entity.size();
                known = true;
                break;
            }
        }
        if (!known) return std::nullopt;  // numeric references and stray ampersands: not a value we trust
    }
    return out;
}

// An empty identifier counts as none, so callers need to test for absence only.
std::optional<std::string> readIdentifier(const fs::path& bundle) {
    std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary);
    if (!in) return std::nullopt;
    const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto identifier = plist_string_value(xml, "CFBundleIdentifier");
    if (identifier && identifier->empty()) return std::nullopt;
    return identifier;
}

}  // namespace

// Takes the first match of the whole key element, so a key that merely begins with the same text
// does not match. Only white space may stand between key and value: a comment or another element
// there gives none.
std::optional<std::string> plist_string_value(std::string_view xml, std::string_view key) {
    const std::string keyElement = "<key>" + std::string(key) + "</key>";
    const auto keyAt = xml.find(keyElement);
    if (keyAt == std::string_view::npos) return std::nullopt;
    auto at = keyAt + keyElement.size();
    while (at < xml.size() && isXmlSpace(xml[at])) ++at;
    constexpr std::string_view open = "<string>", close = "</string>";
    if (xml.substr(at, open.size()) != open) return std::nullopt;
    at += open.size();
    const auto end = xml.find(close, at);
    if (end == std::string_view::npos) return std::nullopt;
    return decodeEntities(xml.substr(at, end - at));
}

Bundle::Bundle(fs::path path) : path_(path.string()), identifier_(readIdentifier(path)) {}

// Purely lexical, the disk is not consulted: /A/X.app/Contents/MacOS/run loses run, MacOS and
// Contents and leaves /A/X.app.
Bundle Bundle::forExecutable(const fs::path& executable) {
    return Bundle(executable.parent_path().parent_path().parent_path());
}

std::variant<fs::path, std::string> running_executable() {
    std::error_code ec;
    auto executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return "cannot read /proc/self/exe: " + ec.message();
    return executable;
}

const Bundle& Bundle::main() {
    static const Bundle* bundle = [] {
        const auto running = running_executable();
        std::error_code ec;
        const fs::path executable = std::holds_alternative<fs::path>(running)
                                        ? std::get<fs::path>(running)
                                        : fs::current_path(ec) / "TavikVpnLauncher";
        return new Bundle(forExecutable(executable));
    }();
    return *bundle;
}

}  // namespace tavik_launcher::platform
