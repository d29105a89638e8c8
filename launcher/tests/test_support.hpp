#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavik_launcher::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, the clock the signal stand-in records

// A fresh directory of its own under /tmp, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

struct SpawnOptions {
    std::string executable;
    // The argument vector; none means just the executable's path. An empty vector starts the program
    // with no arguments at all (argc 0).
    std::optional<std::vector<std::string>> argv;
    std::map<std::string, std::string> environment;  // added to, or replacing, the test's own
    std::optional<fs::path> workingDirectory;
    std::optional<fs::path> standardError;  // a file that receives the child's standard error
};

// A child process; killed and reaped when the test lets go of it before it ended.
class Child {
  public:
    explicit Child(const SpawnOptions& options);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }
    // The wait status once the child has ended, without blocking.
    std::optional<int> poll();
    // The wait status; kills the child and fails the test when it outlives the time-out.
    int wait(Clock::duration timeout);
    // When poll first saw the child ended.
    std::optional<Clock::time_point> endedAt() const { return endedAt_; }

    // The environment the child was given, in order, as "NAME=value".
    const std::vector<std::string>& environment() const { return environment_; }

  private:
    pid_t pid_ = -1;
    Clock::time_point started_;
    std::optional<int> status_;
    std::optional<Clock::time_point> endedAt_;
    std::vector<std::string> environment_;
};

// Polls until the condition holds; false after the time-out.
bool wait_until(const std::function<bool()>& condition, Clock::duration timeout);

double seconds(Clock::duration duration);

// How late, in seconds, timed work may run in this build on a busy machine: sanitizers slow the launcher
// and its children several times over. Only upper bounds use it; lower bounds stay exact.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr double kLateness = 6.0;
#else
inline constexpr double kLateness = 1.2;
#endif

std::string read_file(const fs::path& path);
std::vector<std::string> read_lines(const fs::path& path);
void write_file(const fs::path& path, const std::string& content);
// Copies an executable, creating the directories it goes into.
void install_executable(const fs::path& from, const fs::path& to);

// A bundle <root>/Tavik.app with the launcher at Contents/MacOS/TavikVpnLauncher and, when an identifier
// is given, a Contents/Info.plist naming it.
fs::path make_bundle(const fs::path& root, const std::optional<std::string>& identifier);
fs::path launcher_in(const fs::path& bundle);

// An identifier no other test uses at the same time.
std::string unique_identifier();

}  // namespace tavik_launcher::test
