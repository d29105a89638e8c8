#pragma once
// Reads the process arguments into `Cli`, or says what to print and with which status to end instead
// (help, version and usage errors).

#include "cli/cli.hpp"

#include <span>
#include <string>
#include <variant>

namespace tavik_cli {

// The process ends here: `out` goes to standard output, `err` to standard error.
struct ParseExit {
    int status;
    std::string out;
    std::string err;
};

using ParseOutcome = std::variant<Cli, ParseExit>;

// `args` are the arguments after the program name.
ParseOutcome parse_command_line(std::span<const std::string> args);

}  // namespace tavik_cli
