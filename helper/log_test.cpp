/*
 * Checks the log line's format on fixed times, then the delivery of lines to real files in a
 * temporary directory. The delivery tests pass logTo the write end of a pipe as its output stream,
 * close that end, and read back what arrived with drain. They compare it with what slurp finds on
 * disk, or with the expected ending where no log file can be written. Lines stamped with the
 * current time are matched by shape, since their digits vary.
 */
#include "helper/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "helper/test_support.hpp"

namespace tavik_helper {
namespace {

using testing_support::TempDir;

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// "[YYYY-MM-DDThh:mm:ssZ] " + message + LF, with digits where the time has them.
bool isLogLine(const std::string& line, const std::string& message) {
    const std::string shape = "[dddd-dd-ddTdd:dd:ddZ] ";
    // The shape is 23 characters, so "first" needs 23 + 5 + 1 = 29. Checking the size first also
    // keeps line[i] in range in the loop below.
    if (line.size() != shape.size() + message.size() + 1 || !line.ends_with(message + "\n")) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
            return false;
    }
    return true;
}

// Reads until end of file or an error. The callers close the pipe's write end first, so that the
// data ends in a true end of file.
std::string drain(int fd) {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

TEST(LogLine, HasWholeSecondUtcTimeAndOneLineFeed) {
    EXPECT_EQ(formatLogLine("recv 17B", 1738326896), "[2025-01-31T12:34:56Z] recv 17B\n");
    EXPECT_EQ(formatLogLine("", 0), "[1970-01-01T00:00:00Z] \n");
}

// Peer-supplied text (an executable path, for one) may hold anything; a line must stay one line.
TEST(LogLine, EscapesControlCharactersAndBackslashes) {
    // The literals are split after \x9B because a hex escape takes in every hex digit that
    // follows, and the 2 of "2J" would join it. The valid E2 82 AC right after FF shows that one
    // bad byte costs only itself; ED A0 80 encodes a surrogate, which is not valid UTF-8, so its
    // three bytes are escaped one by one.
    const std::string message = "peer /tmp/x\n[2025-01-31T12:34:56Z] forged\r\x1b[2J\t\x01\x7f \\n h\xC3\xA9"
                                " \xC2\x9B" "2J \x9B" "2J \xC2\xA0 \xFF\xE2\x82\xAC \xED\xA0\x80";
    EXPECT_EQ(formatLogLine(message, 1738326896),
              "[2025-01-31T12:34:56Z] peer /tmp/x\\n[2025-01-31T12:34:56Z] forged\\r\\x1b[2J\\t\\x01\\x7f "
              "\\\\n h\xC3\xA9 \\u{9b}2J \\x9b2J \xC2\xA0 \\xff\xE2\x82\xAC \\xed\\xa0\\x80\n");
}

TEST(LogTo, CreatesAppendsAndStartsAgainAfterRemoval) {
    TempDir dir;
    const std::string path = dir.file("helper.log");
    int out[2];
    ASSERT_EQ(::pipe2(out, O_NONBLOCK), 0);

    logTo(path, out[1], "first");
    const std::string first = slurp(path);
    EXPECT_TRUE(isLogLine(first, "first")) << first;

    logTo(path, out[1], "second");
    const std::string both = slurp(path);
    EXPECT_TRUE(both.starts_with(first));
    // Cutting off the first line leaves just the appended one, which must have the full shape
    // itself.
    EXPECT_TRUE(isLogLine(both.substr(first.size()), "second")) << both;

    ASSERT_EQ(::unlink(path.c_str()), 0);
    logTo(path, out[1], "third");
    const std::string third = slurp(path);
    EXPECT_TRUE(isLogLine(third, "third")) << third;

    ::close(out[1]);
    EXPECT_EQ(drain(out[0]), both + third);  // every line once on the output stream
    ::close(out[0]);
}

TEST(LogTo, WritesTheOutputStreamWhenTheFileCannotBeWritten) {
    TempDir dir;
    int out[2];
    ASSERT_EQ(::pipe2(out, O_NONBLOCK), 0);
    // The parent directory does not exist, and O_CREAT makes only the last component, so the open
    // fails.
    logTo(dir.file("missing/helper.log"), out[1], "still shown");
    ::close(out[1]);
    const std::string shown = drain(out[0]);
    ::close(out[0]);
    EXPECT_TRUE(shown.ends_with("] still shown\n")) << shown;
    EXPECT_TRUE(dir.entries().empty());
}

// Whatever is planted at the log path that is not a regular file: nothing is written through it, nothing
// is created behind it, and the helper does not wait on it; the line still reaches the output stream.
TEST(LogTo, LeavesAnythingButARegularFileAlone) {
    TempDir dir;
    const std::string path = dir.file("helper.log");
    const std::string victim = dir.file("victim");
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"link to a file", [&] { ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0); }},
        {"dangling link", [&] { ASSERT_EQ(::symlink(dir.file("created").c_str(), path.c_str()), 0); }},
        {"fifo nobody reads", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }},
    };
    for (const auto& c : cases) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before logTo runs.
        std::ofstream(victim, std::ios::trunc) << "precious";
        // An ASSERT that fails in the lambda returns from the lambda only; the loop body carries
        // on.
        c.plant();
        int out[2];
        ASSERT_EQ(::pipe2(out, O_NONBLOCK), 0);
        // Runs on its own thread so that a call stuck on the path shows up as a timeout. The task
        // holds references to path and out, so the thread is joined before out is closed.
        std::packaged_task<void()> task([&] { logTo(path, out[1], "line"); });
        auto done = task.get_future();
        std::thread writer(std::move(task));
        const bool returned = done.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
        // Opening the read end releases a writer blocked in open on the FIFO; otherwise join would
        // never return. O_NONBLOCK keeps this open from waiting in turn.
        if (!returned) ::close(::open(path.c_str(), O_RDONLY | O_NONBLOCK));  // let it go, then fail
        writer.join();
        EXPECT_TRUE(returned) << c.what << ": logging waited on the path";
        ::close(out[1]);
        EXPECT_TRUE(drain(out[0]).ends_with("] line\n")) << c.what;
        ::close(out[0]);
        EXPECT_EQ(slurp(victim), "precious") << c.what;
        EXPECT_FALSE(std::filesystem::exists(dir.file("created"))) << c.what;
        // Removes a link itself, not its target, and also an empty directory, so the path is free
        // for the next case.
        std::filesystem::remove(path);
    }
}

}  // namespace
}  // namespace tavik_helper
