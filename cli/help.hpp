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

// A usage error: "error: " and the message, the parser's own lines under it, an optional tip, the usage
// line and a pointer to --help. The message and the tip quote words of the command line, which may hold
// anything: they are written as a log line writes its message (line breaks, other controls, C1 controls
// and bytes that are not UTF-8 as escapes), so each stays on its one line and nothing reaches the
// terminal as a control sequence. `own_lines` hold only the command table's names and are written as
// they are.
std::string usage_error(Path path, std::string_view message, std::string_view tip = {},
                        std::span<const std::string> own_lines = {});

// "--relay <RELAY>" or "--verbose": how errors name an option.
std::string option_label(const cmdtable::Opt& opt);

}  // namespace tavik_cli::help
