/*
 * Turns an error's chain into the text printed for a failed command: each message is escaped,
 * while the line breaks and blanks of the layout are written as they are.
 */
#include "cli/error_report.hpp"

#include "base/log.hpp"

#include <fmt/format.h>

namespace tavik_cli {

std::string error_report(const tavik_base::Error& error) {
    const std::vector<std::string> chain = error.chain();
    std::string out = "Error: ";
    tavik_base::log::append_escaped(out, chain.front());
    if (chain.size() > 1) {
        out += "\n\nCaused by:";
        const bool numbered = chain.size() > 2;
        for (std::size_t i = 1; i < chain.size(); ++i) {
            if (numbered) {
                // chain[0] is the outer message, so chain[1] gets number 0.
                out += fmt::format("\n{:>5}: ", i - 1);
            } else {
                out += "\n    ";
            }
            tavik_base::log::append_escaped(out, chain[i]);
        }
    }
    out += '\n';
    return out;
}

}  // namespace tavik_cli
