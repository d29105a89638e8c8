/*
 * Finds the current user's running processes that belong to a given application bundle and can ask
 * them to quit. The search walks /proc, opens a pidfd for each candidate and compares the
 * identifier of the bundle around its executable. Each match owns its pidfd, which terminate()
 * signals through and which is closed exactly once, however often the object is moved.
 */
#include "launcher/platform/running_application.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

// This C library's header lacks the C++ linkage block.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <utility>

#include "launcher/platform/bundle.hpp"

namespace tavik_launcher::platform {

namespace fs = std::filesystem;

namespace {

// Accepts a name only if all of it is a positive number: "123" gives 123, while "self", "12a" and
// "-5" give none.
std::optional<pid_t> parsePid(const std::string& name) {
    pid_t pid = 0;
    const auto* end = name.data() + name.size();
    auto [ptr, ec] = std::from_chars(name.data(), end, pid);
    if (ec != std::errc() || ptr != end || pid <= 0) return std::nullopt;
    return pid;
}

// The bundle identifier of the application that a process runs, or none when it is no bundle application.
std::optional<std::string> applicationIdentifier(const fs::path& executable) {
    const auto macos = executable.parent_path();
    if (macos.filename() != "MacOS" || macos.parent_path().filename() != "Contents") return std::nullopt;
    return Bundle::forExecutable(executable).bundleIdentifier();
}

}  // namespace

std::vector<RunningApplication> RunningApplication::runningApplicationsWithBundleIdentifier(
    const std::string& identifier) {
    std::vector<RunningApplication> found;
    std::error_code ec;
    const uid_t user = getuid();
    // An error while listing ends the loop, and the matches found so far are still returned.
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto pid = parsePid(it->path().filename().string());
        if (!pid) continue;
        struct stat owner {};
        if (stat(it->path().c_str(), &owner) != 0 || owner.st_uid != user) continue;
        // Hold the process first, then look at it: what we check is what we will signal.
        const int pidfd = pidfd_open(*pid, 0);
        if (pidfd < 0) continue;
        // The object owns the descriptor from here on, so the skip below closes it too.
        RunningApplication application(*pid, pidfd);
        std::error_code linkError;
        const auto executable = fs::read_symlink(it->path() / "exe", linkError);
        // An absent identifier compares unequal to every string, so processes outside a bundle
        // drop out here.
        if (linkError || applicationIdentifier(executable) != identifier) continue;
        found.push_back(std::move(application));
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.pid_ < b.pid_; });
    return found;
}

// True means that the signal was sent, not that the process has ended. A moved-from object returns
// false.
bool RunningApplication::terminate() {
    return pidfd_ >= 0 && pidfd_send_signal(pidfd_, SIGTERM, nullptr, 0) == 0;
}

RunningApplication::RunningApplication(RunningApplication&& other) noexcept
    : pid_(other.pid_), pidfd_(std::exchange(other.pidfd_, -1)) {}

RunningApplication& RunningApplication::operator=(RunningApplication&& other) noexcept {
    if (this != &other) {
        if (pidfd_ >= 0) close(pidfd_);
        pid_ = other.pid_;
        pidfd_ = std::exchange(other.pidfd_, -1);
    }
    return *this;
}

RunningApplication::~RunningApplication() {
    if (pidfd_ >= 0) close(pidfd_);
}

}  // namespace tavik_launcher::platform
