/*
 * Starts a child with posix_spawn and collects its wait status. The process id links the two
 * steps: run() sets it, waitUntilExit() uses it up, and -1 means there is no child to wait for.
 */
#include "launcher/platform/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tavik_launcher::platform {

std::string errno_text(int code) {
    return std::strerror(code);
}

Process::Process(std::string executable, std::vector<std::string> arguments)
    : executable_(std::move(executable)), arguments_(std::move(arguments)) {}

std::optional<Error> Process::run() {
    std::vector<char*> argv;
    // argv only borrows these strings, so the members must stay unchanged until posix_spawn
    // returns.
    argv.push_back(executable_.data());
    for (auto& argument : arguments_) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // The child starts with every signal at its default action and none blocked, whatever this process's
    // threads have set up.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Without these flags the mask and the default set stored above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int failed = posix_spawn(&pid_, executable_.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        pid_ = -1;
        return Error{errno_text(failed)};
    }
    return std::nullopt;
}

int Process::waitUntilExit() {
    int status = 0;
    // Passing -1 to waitpid would collect any child of this process, not just this one.
    if (pid_ <= 0) return status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
}

}  // namespace tavik_launcher::platform
