#include "cli/error_report.hpp"

#include <fmt/format.h>

#include <string_view>

namespace tavik_cli {

namespace {

void append_indented(std::string& out, std::string_view text, std::string_view continuation) {
    for (std::size_t nl; (nl = text.find('\n')) != std::string_view::npos;) {
        out.append(text.substr(0, nl + 1));
        out.append(continuation);
        text.remove_prefix(nl + 1);
    }
    out.append(text);
}

}  // namespace

std::string error_report(const tavik_base::Error& error) {
    const std::vector<std::string> chain = error.chain();
    std::string out = "Error: " + chain.front();
    if (chain.size() > 1) {
        out += "\n\nCaused by:";
        const bool numbered = chain.size() > 2;
        for (std::size_t i = 1; i < chain.size(); ++i) {
            if (numbered) {
                out += fmt::format("\n{:>5}: ", i - 1);
                append_indented(out, chain[i], "       ");
            } else {
                out += "\n    ";
                append_indented(out, chain[i], "    ");
            }
        }
    }
    out += '\n';
    return out;
}

}  // namespace tavik_cli
