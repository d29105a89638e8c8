#include "helper/script_runner.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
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

// Writes the whole script to an open file with its final mode, whatever the umask was when it was made.
int writeScript(int fd, const std::string& script) {
    errno = 0;
    if (!writeAll(fd, script)) return errno != 0 ? errno : EIO;
    if (::fchmod(fd, 0700) != 0) return errno;
    return 0;
}

// Unnamed files are refused with one of these where the file system has none (NFS, FUSE, some overlay
// and ZFS set-ups), or where the kernel predates them.
bool noUnnamedFiles(int err) {
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

// The script as an unnamed file of the directory, then linked into place: no other name ever shows where
// a script is about to appear (its final name stays unguessable until it exists).
int publishUnnamed(int fd, const std::string& path, const std::string& script) {
    if (const int err = writeScript(fd, script); err != 0) return err;
    if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
    // Linking the descriptor itself needs a privilege that only root has on older kernels; the
    // descriptor's /proc entry does the same for anyone.
    if (errno != ENOENT && errno != EPERM) return errno;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    return errno;
}

// Where there are no unnamed files: the script is written inside a fresh directory that only root can
// enter, then moved to its final name in one step that never replaces what is there. The directory's
// name shows nothing of the script's, and the final name appears only with the whole script behind it.
int publishStaged(const std::string& directory, const std::string& path, const std::string& script) {
    std::string staging = directory + "/" + std::string(SCRIPT_STAGING_PREFIX) + "XXXXXX";
    if (::mkdtemp(staging.data()) == nullptr) return errno;
    const std::string staged = staging + "/script";
    const int err = [&] {
        UniqueFd file{::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700)};
        if (file.fd < 0) return errno;
        if (const int written = writeScript(file.fd, script); written != 0) return written;
        if (::fsync(file.fd) != 0) return errno;
        // Closed before it has its name: nothing happens to the file under that name but its arrival.
        if (::close(file.release()) != 0) return errno;
        if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
        if (errno != EINVAL && errno != ENOSYS) return errno;
        // A file system whose rename cannot refuse to replace (NFS): a hard link never replaces either.
        return ::link(staged.c_str(), path.c_str()) == 0 ? 0 : errno;
    }();
    ::unlink(staged.c_str());  // gone already after the rename
    ::rmdir(staging.c_str());
    return err;
}

// Publishes the script at `path`, complete and with its final mode, so that nobody can take that name
// first or see a partial script under it. A name already taken is neither followed nor replaced: the run
// fails. Returns 0 or the errno of the failing step; on failure nothing of ours is left.
int publishScript(const std::string& directory, const std::string& path, const std::string& script,
                  bool unnamedFiles) {
    if (unnamedFiles) {
        UniqueFd file{::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0700)};
        if (file.fd >= 0) return publishUnnamed(file.fd, path, script);
        if (!noUnnamedFiles(errno)) return errno;
    }
    return publishStaged(directory, path, script);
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

// The child between fork and exec: system calls only, since nothing it shares with its parent's other
// state may be touched there. Every signal gets its default action, the real-time ones that the C library
// keeps for itself included (its sigaction refuses to touch those, and its spawn leaves them as they
// were, ignored when the helper's starter ignored them), and none stays blocked; a zeroed kernel
// sigaction is the default action with no flags and an empty mask. Standard output and error go to the
// pipe; nothing else of the helper's reaches the script, including descriptors it inherited from
// whoever started it. An exec failure is reported through `reportFd`, which the exec closes.
[[noreturn]] void execShell(int outFd, int reportFd, int maxFd, const char* shell, char* const* argv,
                            char* const* envp) {
    const unsigned long defaultAction[8] = {};
    for (int sig = 1; sig < NSIG; ++sig) ::syscall(SYS_rt_sigaction, sig, defaultAction, nullptr, sizeof(std::uint64_t));
    const std::uint64_t noSignals = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &noSignals, nullptr, sizeof noSignals);
    int err = 0;
    if (::dup2(outFd, STDOUT_FILENO) < 0 || ::dup2(outFd, STDERR_FILENO) < 0) err = errno;
    if (err == 0 && ::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = STDERR_FILENO + 1; fd <= maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (err == 0) {
        ::execve(shell, argv, envp);
        err = errno;
    }
    while (::write(reportFd, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

Started startShell(const std::string& shell, const std::string& path) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {.err = errno};
    UniqueFd readEnd{fds[0]}, writeEnd{fds[1]};
    if (::pipe2(fds, O_CLOEXEC) != 0) return {.err = errno};
    UniqueFd reportRead{fds[0]}, reportWrite{fds[1]};

    std::vector<std::string> args{shell, path};
    std::vector<std::string> env = scriptEnvironment();
    const auto argv = pointers(args);
    const auto envp = pointers(env);
    rlimit files{};
    const int maxFd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536
                          ? static_cast<int>(files.rlim_cur) - 1
                          : 65535;

    // Blocked across the fork, so that no handler of the helper's can run in the child before the
    // child has put every signal back to its default.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) execShell(writeEnd.fd, reportWrite.fd, maxFd, shell.c_str(), argv.data(), envp.data());
    const int forkErr = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return {.err = forkErr};

    writeEnd.reset();
    reportWrite.reset();
    int execErr = 0;
    ssize_t n;
    while ((n = ::read(reportRead.fd, &execErr, sizeof execErr)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof execErr)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return {.err = execErr};
    }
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
    if (const int err = publishScript(options.directory, path, script, options.unnamedFiles); err != 0) {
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
