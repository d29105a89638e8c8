#include "helper/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helper/constants.hpp"
#include "helper/posix.hpp"

namespace tavik_helper {

namespace {

void appendEscaped(std::string& line, std::string_view message) {
    static constexpr char digits[] = "0123456789abcdef";
    for (const char c : message) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            line += "\\\\";
        } else if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else if (c == '\t') {
            line += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            line += "\\x";
            line += digits[byte >> 4];
            line += digits[byte & 0x0F];
        } else {
            line += c;
        }
    }
}

}  // namespace

std::string formatLogLine(std::string_view message, std::time_t now) {
    std::tm utc{};
    char stamp[32] = "1970-01-01T00:00:00Z";
    if (::gmtime_r(&now, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string line = "[";
    line += stamp;
    line += "] ";
    appendEscaped(line, message);
    line += '\n';
    return line;
}

void logTo(const std::string& logPath, int outFd, std::string_view message) {
    const std::string line = formatLogLine(message, std::time(nullptr));
    // O_NONBLOCK: a FIFO planted at the path must not stop the helper in open or write.
    UniqueFd file{
        ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644)};
    struct stat st {};
    if (file.fd >= 0 && ::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode)) writeAll(file.fd, line);
    writeAll(outFd, line);
}

void log(const std::string& message) {
    logTo(std::string(LOG_PATH), STDOUT_FILENO, message);
}

}  // namespace tavik_helper
