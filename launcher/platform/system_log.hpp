#pragma once

#include <string>

namespace tavik_launcher::platform {

// The environment variable that sends the system log to a file instead: a test seam. Each line goes through
// the same fixed format as it would to syslog(3).
inline constexpr const char* kLogFileVariable = "TAVIK_LAUNCHER_LOG_FILE";

// Writes one line to the system log. The line is passed as data to a fixed format, so a percent sign in it
// is printed as it stands; the versions, error texts and paths it carries come from outside, so it is
// written as log_text shows it (controls, C1 controls and bytes that are not UTF-8 as escapes: one line,
// never a control sequence). Safe to call from any thread.
void system_log(const std::string& line);

}  // namespace tavik_launcher::platform
