/*
 * Turns a message into one timestamped line of text and delivers it to a log file and an open
 * descriptor. log supplies the fixed path and standard output to logTo, which has formatLogLine
 * build the line and appendEscaped rewrite the message, then writes the result to both places. No
 * state is kept between calls.
 */
#include "helper/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helper/constants.hpp"
#include "helper/posix.hpp"
#include "helper/text.hpp"

namespace tavik_helper {

namespace {

void appendEscaped(std::string& line, std::string_view message) {
    static constexpr char digits[] = "0123456789abcdef";
    const auto hex = [&](std::string_view prefix, unsigned value) {
        line += prefix;
        line += digits[(value >> 4) & 0x0F];
        line += digits[value & 0x0F];
    };
    while (!message.empty()) {
        // Unsigned, because where plain char is signed a byte such as 0xC3 would be negative and
        // pass the test for being below 0x20.
        const auto byte = static_cast<unsigned char>(message.front());
        std::size_t len = 1;
        if (byte == '\\') {
            line += "\\\\";
        } else if (byte == '\n') {
            line += "\\n";
        } else if (byte == '\r') {
            line += "\\r";
        } else if (byte == '\t') {
            line += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            hex("\\x", byte);
        } else if (byte < 0x80) {
            line += static_cast<char>(byte);
        } else if ((len = utf8SequenceLength(message)) == 0) {
            // Exactly one byte is consumed; with the length left at 0 the loop would never
            // advance.
            len = 1;
            hex("\\x", byte);  // not UTF-8: a lone 0x9B would be a terminal's control sequence introducer
        } else if (byte == 0xC2 && static_cast<unsigned char>(message[1]) < 0xA0) {
            hex("\\u{", static_cast<unsigned char>(message[1]));  // the C1 controls, U+0080..U+009F
            line += '}';
        } else {
            line.append(message.substr(0, len));
        }
        message.remove_prefix(len);
    }
}

}  // namespace

std::string formatLogLine(std::string_view message, std::time_t now) {
    std::tm utc{};
    // Stays as the stamp when gmtime_r cannot convert the time.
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
    // fstat examines the opened descriptor, not the path, so the file checked is the file written.
    if (file.fd >= 0 && ::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode)) writeAll(file.fd, line);
    writeAll(outFd, line);
}

void log(const std::string& message) {
    logTo(std::string(LOG_PATH), STDOUT_FILENO, message);
}

}  // namespace tavik_helper
