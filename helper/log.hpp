#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace tavik_helper {

// "[2025-01-31T12:34:56Z] message\n": whole-second UTC time. Control characters (C0, DEL, and the C1
// controls U+0080..U+009F), bytes that are not UTF-8 and backslashes in the message are written as escapes
// (\n, \x1b, \u{9b}, \xff, \\), so text that came from a peer can neither end the line early nor pass
// for a line of its own or a terminal control sequence.
std::string formatLogLine(std::string_view message, std::time_t now);

// Appends the line to the regular file at logPath (creating it when missing) and writes it to outFd.
// The file is opened without following a link and without waiting, and anything other than a regular
// file there is left alone. Drops what it cannot write: logging never fails the caller.
void logTo(const std::string& logPath, int outFd, std::string_view message);

// One line to LOG_PATH and to standard output. The file is opened for every line, so it may be moved
// away or removed at any time and the next line starts a new one.
void log(const std::string& message);

}  // namespace tavik_helper
