#pragma once
// The testbed programs' command lines end the same way: --help or a parse error becomes the text CLI11
// prints and the status to leave with.

#include <CLI/CLI.hpp>
#include <optional>
#include <sstream>
#include <string>

namespace tavik_testbed {

struct UsageExit {
    std::string text;
    int status;
};

// Parses the command line; none when the program should go on.
inline std::optional<UsageExit> parse_or_exit(CLI::App& app, int argc, const char* const* argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out, err;
        const int status = app.exit(e, out, err);
        return UsageExit{out.str() + err.str(), status};
    }
    return std::nullopt;
}

}  // namespace tavik_testbed
