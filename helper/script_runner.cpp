#include "helper/script_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "helper/constants.hpp"
#include "helper/posix.hpp"
#include "helper/text.hpp"

extern char** environ;

namespace tavik_helper {

namespace {

constexpr std::string_view WRITE_FAILED = "helper: failed to write script tmpfile: ";
constexpr std::string_view LAUNCH_FAILED = "helper: failed to launch /bin/bash: ";

std::optional<UuidBytes> kernelRandom() {
    UuidBytes bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        got += static_cast<std::size_t>(n);
    }
    return bytes;
}

std::string hex(const std::uint8_t* p, std::size_t n) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 0x0F];
    }
    return out;
}

std::string errorText(int err) {
    return std::strerror(err);
}

// Publishes the script at `path`, complete and with its final mode: it is written into an unnamed file
// of the directory and then linked into place, so that no other name ever shows where a script is about
// to appear (its final name stays unguessable until it exists) and nobody can take that name first. A
// name already taken is neither followed nor replaced: the run fails. Returns 0 or the errno of the
// failing step; on failure nothing of ours is left.
int publishScript(const std::string& directory, const std::string& path, const std::string& script) {
    UniqueFd file{::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0700)};
    if (file.fd < 0) return errno;
    errno = 0;
    if (!writeAll(file.fd, script)) return errno != 0 ? errno : EIO;
    // The creation mode went through the umask; the script's mode is fixed whatever the umask is.
    if (::fchmod(file.fd, 0700) != 0) return errno;
    if (::linkat(file.fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
    // Linking the descriptor itself needs a privilege that only root has on older kernels; the
    // descriptor's /proc entry does the same for anyone.
    if (errno != ENOENT && errno != EPERM) return errno;
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    return errno;
}

std::vector<std::string> scriptEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::string_view(*e).starts_with("PATH=")) continue;
        env.emplace_back(*e);
    }
    env.push_back("PATH=" + std::string(SCRIPT_PATH_ENV));
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Starts the shell on the file with both output streams on one pipe and every signal at its default.
// Returns the child's pid and the pipe's read end, or the errno of the failure.
struct Started {
    pid_t pid = -1;
    int readFd = -1;
    int err = 0;
};

Started startShell(const std::string& shell, const std::string& path) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {.err = errno};
    UniqueFd readEnd{fds[0]}, writeEnd{fds[1]};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDERR_FILENO);
    // Standard input stays the helper's; nothing else of the helper's reaches the script, including
    // descriptors it inherited from whoever started it.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> args{shell, path};
    std::vector<std::string> env = scriptEnvironment();
    auto argv = pointers(args);
    auto envp = pointers(env);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, shell.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return {.err = rc};
    return {.pid = pid, .readFd = readEnd.release()};
}

std::string readToEnd(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::int32_t waitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return 1;
}

}  // namespace

std::string formatUuid(UuidBytes b) {
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return hex(&b[0], 4) + "-" + hex(&b[4], 2) + "-" + hex(&b[6], 2) + "-" + hex(&b[8], 2) + "-" +
           hex(&b[10], 6);
}

ScriptResult runScriptWith(const std::string& script, const ScriptRunOptions& options) {
    const auto random = options.random ? options.random() : kernelRandom();
    if (!random) return {std::string(WRITE_FAILED) + errorText(errno ? errno : EIO), 1};
    const std::string uuid = formatUuid(*random);
    const std::string path =
        options.directory + "/" + std::string(SCRIPT_PREFIX) + uuid + std::string(SCRIPT_SUFFIX);
    // A failed publish placed nothing at the path: whatever is there is not ours and stays.
    if (const int err = publishScript(options.directory, path, script); err != 0) {
        return {std::string(WRITE_FAILED) + errorText(err), 1};
    }

    const Started child = startShell(options.shell, path);
    if (child.err != 0) {
        ::unlink(path.c_str());
        return {std::string(LAUNCH_FAILED) + errorText(child.err), 1};
    }
    // Drain the pipe before waiting, or a script with more output than the pipe holds never ends.
    std::string bytes = readToEnd(child.readFd);
    ::close(child.readFd);
    const std::int32_t exitCode = waitForExit(child.pid);
    ::unlink(path.c_str());
    return {decodeUtf8OrEmpty(std::move(bytes)), exitCode};
}

ScriptResult runScript(const std::string& script) {
    return runScriptWith(script, ScriptRunOptions{});
}

}  // namespace tavik_helper
