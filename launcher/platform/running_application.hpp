#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavik_launcher::platform {

// One running application of the current user. On Linux an application is a process whose executable lies
// directly in a bundle's Contents/MacOS directory; its bundle identifier is that bundle's. The process is
// held by a pidfd from the moment it is listed, so a request never reaches a later process that reused
// the id.
class RunningApplication {
  public:
    // The current user's running applications with this bundle identifier, in process-id order.
    static std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(
        const std::string& identifier);

    pid_t processIdentifier() const { return pid_; }

    // The polite request to quit (SIGTERM here). The application may refuse or take its time; this does
    // not wait. False when the request could not be delivered.
    bool terminate();

    RunningApplication(RunningApplication&& other) noexcept;
    RunningApplication& operator=(RunningApplication&& other) noexcept;
    RunningApplication(const RunningApplication&) = delete;
    RunningApplication& operator=(const RunningApplication&) = delete;
    ~RunningApplication();

  private:
    RunningApplication(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

    pid_t pid_;
    int pidfd_;
};

}  // namespace tavik_launcher::platform
