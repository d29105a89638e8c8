#include "helper/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "helper/constants.hpp"
#include "helper/posix.hpp"

namespace tavik_helper {

std::string formatLogLine(std::string_view message, std::time_t now) {
    std::tm utc{};
    char stamp[32] = "1970-01-01T00:00:00Z";
    if (::gmtime_r(&now, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string line = "[";
    line += stamp;
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

void logTo(const std::string& logPath, int outFd, std::string_view message) {
    const std::string line = formatLogLine(message, std::time(nullptr));
    const int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        writeAll(fd, line);
        ::close(fd);
    }
    writeAll(outFd, line);
}

void log(const std::string& message) {
    logTo(std::string(LOG_PATH), STDOUT_FILENO, message);
}

}  // namespace tavik_helper
