/*
 * Picks the log's destination on the first line logged and keeps it for the life of the process.
 * Each line is escaped by log_text and then goes through one printf-style call, either syslog or a
 * function of the same shape that appends to a file.
 */
#include "launcher/platform/system_log.hpp"

#include "launcher/log_text.hpp"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace tavik_launcher::platform {

namespace {

using LogCall = void (*)(int priority, const char* format, ...);

// Set by chooseLogCall before it hands out fileLogCall, so that function never writes to -1.
int logFile = -1;

// The seam's stand-in for syslog(3): formats exactly as syslog would and appends one line with one write,
// so lines from several threads never interleave.
__attribute__((format(printf, 2, 3))) void fileLogCall(int /*priority*/, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The measuring pass uses up args, so the formatting pass needs its own copy.
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        return;
    }
    // The extra byte takes vsnprintf's terminator, which then becomes the newline: "hello" has
    // length 5 and is written as 6 bytes.
    std::string line(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(line.data(), line.size(), format, again);
    va_end(again);
    line.back() = '\n';
    [[maybe_unused]] auto written = write(logFile, line.data(), line.size());
}

LogCall chooseLogCall() {
    if (const char* path = std::getenv(kLogFileVariable); path != nullptr && *path != '\0') {
        logFile = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (logFile >= 0) return fileLogCall;
    }
    // Also reached when the named file cannot be opened.
    openlog("TavikVpnLauncher", LOG_PID, LOG_USER);
    return syslog;
}

}  // namespace

void system_log(const std::string& line) {
    // Initialised once even when threads race here; changing the variable after the first line has
    // no effect.
    static const LogCall logCall = chooseLogCall();
    logCall(LOG_NOTICE, "%s", log_text(line).c_str());
}

}  // namespace tavik_launcher::platform
