#pragma once

#include <string>
#include <string_view>

namespace tavik_launcher {

// Text as the launcher's log lines and messages show it. A version, an error text or a path comes from
// outside (the update framework, the file system, the environment): nothing in it may end the line or
// reach a terminal as a control sequence. The rules are the client's log lines' own: the backslash as \\,
// line feed, carriage return and tab as \n \r \t, the other C0 controls, DEL and every byte that is not
// part of valid UTF-8 as \x.. (two lower-case hex digits), the C1 controls U+0080..U+009F as \u{..}; all
// other text, non-ASCII letters and the percent sign included, stays as it is.
std::string log_text(std::string_view text);

}  // namespace tavik_launcher
