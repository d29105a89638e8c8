#pragma once
// The report of a failed command on standard error: "Error: " with the outermost message, then its causes.

#include "base/error.hpp"

#include <string>

namespace tavik_cli {

// "Error: outer", and when the chain has causes a blank line, "Caused by:" and one line per cause (four
// blanks before a single cause; "    0: ", "    1: ", ... before two or more). Ends with a line break.
//
// Messages carry text from outside (a management API's answer, a configuration value, a path), so each is
// written as a log line writes its message: line breaks, other controls, C1 controls and bytes that are
// not UTF-8 become escapes (log::append_escaped). A message therefore always stays on its own line: the
// report cannot tell a line break of ours from one a server sent, and none of our messages has one.
std::string error_report(const tavik_base::Error& error);

}  // namespace tavik_cli
