#pragma once
// The report of a failed command on standard error: "Error: " with the outermost message, then its causes.

#include "base/error.hpp"

#include <string>

namespace tavik_cli {

// "Error: outer", and when the chain has causes a blank line, "Caused by:" and one line per cause (four
// blanks before a single cause; "    0: ", "    1: ", ... before two or more). A cause of several lines
// continues on lines indented by four (single) or seven (numbered) blanks. Ends with a line break.
std::string error_report(const tavik_base::Error& error);

}  // namespace tavik_cli
