#pragma once
// The control channel of the tavik-farend program: one command per line, one line of JSON back
// ({"ok":true,...} or {"ok":false,"error":"..."}). Every fault and observation of FarEnd has a command;
// `help` lists them.

#include <string>
#include <string_view>

#include "testbed/farend/farend.hpp"

namespace tavik_testbed::farend {

// Runs one command line against the far end and returns the reply (no line break).
std::string control_command(FarEnd& far_end, std::string_view line);

}  // namespace tavik_testbed::farend
