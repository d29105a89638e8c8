#include "launcher/launcher_mode.hpp"

#include "launcher/log_text.hpp"
#include "launcher/platform/bundle.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <variant>

namespace tavik_launcher {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHostFileName = "tavikVpn-bin";
constexpr const char* kPathPrefix = "--path=";
constexpr const char* kResModePrefix = "--res-mode=";
constexpr const char* kResModeBundle = "--res-mode=bundle";

constexpr int kExitRuntimeDirectory = 111;
constexpr int kExitChangeDirectory = 112;
constexpr int kExitExec = 113;

bool anyStartsWith(const std::vector<std::string>& list, std::string_view prefix) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return s.starts_with(prefix); });
}

std::optional<fs::path> homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0')
        return fs::path(found->pw_dir);
    return std::nullopt;
}

// Creates the directory with every missing parent, default attributes; the description of the first
// failure, naming the directory that could not be made.
std::optional<std::string> createDirectories(const fs::path& directory) {
    fs::path sofar;
    for (const auto& component : directory) {
        sofar /= component;
        if (component == sofar.root_path() || component.empty()) continue;
        if (mkdir(sofar.c_str(), 0777) == 0) continue;
        int error = errno;
        if (error == EEXIST) {
            struct stat info {};
            if (stat(sofar.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
            error = ENOTDIR;
        }
        return "cannot create directory \"" + sofar.string() + "\": " + std::strerror(error) + " (errno " +
               std::to_string(error) + ")";
    }
    return std::nullopt;
}

// A failure before the runtime directory is made ends with that step's status: the launcher has no other.
// The description names a path, which may hold anything (it comes from HOME or the file system).
[[noreturn]] void failBeforeRuntimeDirectory(const char* what, const std::string& description) {
    std::fprintf(stderr, "[launcher] %s failed: %s\n", what, log_text(description).c_str());
    std::exit(kExitRuntimeDirectory);
}

[[noreturn]] void failRuntimeDirectory(const std::string& description) {
    failBeforeRuntimeDirectory("create runtime dir", description);
}

}  // namespace

std::vector<std::string> host_arguments(const std::vector<std::string>& launcherArguments,
                                        const std::string& hostPath,
                                        const std::string& executablesDirectory) {
    std::vector<std::string> arguments = launcherArguments;
    if (arguments.empty())
        arguments.push_back(hostPath);
    else
        arguments.front() = hostPath;
    if (!anyStartsWith(arguments, kPathPrefix)) arguments.push_back(kPathPrefix + executablesDirectory);
    if (!anyStartsWith(arguments, kResModePrefix)) arguments.push_back(kResModeBundle);
    return arguments;
}

void run_launcher_mode(const std::vector<std::string>& arguments) {
    // Where the launcher lies comes from the kernel, never from the first argument: whoever starts the
    // launcher chooses that freely, and a bare name found through PATH (or none at all) taken against the
    // working directory would run whatever tavikVpn-bin lies there, planted by anyone who can write it.
    const auto running = platform::running_executable();
    if (const auto* why = std::get_if<std::string>(&running)) failBeforeRuntimeDirectory("resolve launcher path", *why);
    const fs::path executablesDirectory = std::get<fs::path>(running).parent_path();
    const std::string hostPath = (executablesDirectory / kHostFileName).string();

    const auto home = homeDirectory();
    if (!home) failRuntimeDirectory("the current user has no home directory");
    const fs::path runtimeDirectory = *home / "Library" / "Application Support" / "tavikVpn" / "runtime";
    if (auto failure = createDirectories(runtimeDirectory)) failRuntimeDirectory(*failure);

    if (chdir(runtimeDirectory.c_str()) != 0) {
        std::perror("[launcher] chdir");
        std::exit(kExitChangeDirectory);
    }

    auto hostArguments = host_arguments(arguments, hostPath, executablesDirectory.string());
    std::vector<char*> argv;
    for (auto& argument : hostArguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execv(hostPath.c_str(), argv.data());
    std::perror("[launcher] execv");
    std::exit(kExitExec);
}

}  // namespace tavik_launcher
