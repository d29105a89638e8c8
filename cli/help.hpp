#pragma once
// The texts the command line prints itself: help, usage lines and usage errors.

#include "cli/command_table.hpp"

#include <span>
#include <string>
#include <string_view>

namespace tavik_cli::help {

// The chain of commands from the program down to the one meant, e.g. {program, killswitch, enable}.
using Path = std::span<const cmdtable::Cmd* const>;

// The help of the last command of `path`: the short form (-h), or the long form (--help) where the command
// has a long help (otherwise the short one).
std::string render(Path path, bool long_form);

// "Usage: tavik-cli probe [OPTIONS] --relay <RELAY>" (no line break).
std::string usage(Path path);

// A usage error: "error: " and the message, an optional tip, the usage line and a pointer to --help.
std::string usage_error(Path path, std::string_view message, std::string_view tip = {});

// "--relay <RELAY>" or "--verbose": how errors name an option.
std::string option_label(const cmdtable::Opt& opt);

}  // namespace tavik_cli::help
