/*
 * Starts and reaps child processes for the tests and prepares the temporary directories, bundles
 * and files they use. A Child is spawned by its constructor, and its wait status is then collected
 * once, by poll, wait or the destructor, and cached so that the process id is not used after
 * reaping. Timed waiting goes through wait_until, which repeats a condition against the steady
 * clock. Bundles are built from copied executables and, optionally, a generated Info.plist.
 */
#include "launcher/tests/test_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

namespace tavik_launcher::test {

using namespace std::chrono_literals;

TempDir::TempDir() {
    // mkdtemp replaces the X characters in place, so it needs this writable string, which then
    // holds the real name.
    std::string pattern = "/tmp/tavik-launcher-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

Child::Child(const SpawnOptions& options) {
    std::map<std::string, std::string> overrides = options.environment;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer waits a second at every exit by default, which would hide when a child really ends.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    // try_emplace leaves a value chosen by the test alone. Otherwise an inherited "a=1" becomes
    // "a=1:atexit_sleep_ms=0".
    overrides.try_emplace("TSAN_OPTIONS", std::string(tsan != nullptr ? tsan : "") + ":atexit_sleep_ms=0");
#endif
    // Inherited entries whose name is overridden are dropped, so an override of HOME does not
    // leave two HOME entries.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        const auto name = entry.substr(0, entry.find('='));
        if (overrides.count(name) == 0) environment_.push_back(entry);
    }
    for (const auto& [name, value] : overrides) environment_.push_back(name + "=" + value);

    std::vector<std::string> arguments = options.argv.value_or(std::vector<std::string>{options.executable});
    std::vector<char*> argv, envp;
    // argv and envp point into the strings of arguments and environment_, so neither vector may
    // change until posix_spawn returns.
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment_) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.workingDirectory)
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory->c_str());
    if (options.standardError)
        posix_spawn_file_actions_addopen(&actions, 2, options.standardError->c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Taken before the spawn, so durations measured from it include the time spent starting the
    // process.
    started_ = Clock::now();
    const int failed =
        posix_spawn(&pid_, options.executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself. Throwing here also means that the destructor
    // does not run, so it never signals a process id that was not obtained.
    if (failed != 0)
        throw std::runtime_error("cannot start " + options.executable + ": " + std::strerror(failed));
}

Child::~Child() {
    // A stored status means the process was already reaped and its id may belong to another
    // process, so it must not be signalled.
    if (!status_) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
}

std::optional<int> Child::poll() {
    if (!status_) {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child runs. The end time is when this call
        // noticed the exit, so its precision depends on how often poll is called.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            endedAt_ = Clock::now();
        }
    }
    return status_;
}

int Child::wait(Clock::duration timeout) {
    if (!wait_until([this] { return poll().has_value(); }, timeout)) {
        // Records a failure without leaving the function; the caller still gets a status, normally
        // that of SIGKILL.
        ADD_FAILURE() << "process " << pid_ << " still running after " << seconds(timeout) << " s";
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = status;
        endedAt_ = Clock::now();
    }
    return *status_;
}

bool wait_until(const std::function<bool()>& condition, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Tested before the deadline, so even a zero time-out checks the condition once.
        if (condition()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

std::string read_file(const fs::path& path) {
    // A file that cannot be opened reads as empty, which lets tests poll a log before it exists.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    // A last line without a newline still counts: "a\nb" and "a\nb\n" both give two lines, and an
    // empty file gives none.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

void install_executable(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    // copy_file carries the permissions over too, so the copy stays executable.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

fs::path launcher_in(const fs::path& bundle) {
    return bundle / "Contents" / "MacOS" / "TavikVpnLauncher";
}

fs::path make_bundle(const fs::path& root, const std::optional<std::string>& identifier) {
    const fs::path bundle = root / "Tavik.app";
    install_executable(TAVIK_LAUNCHER_BINARY, launcher_in(bundle));
    if (identifier) {
        write_file(bundle / "Contents" / "Info.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                   "\t<key>CFBundleName</key>\n\t<string>Tavik</string>\n"
                   "\t<key>CFBundleIdentifier</key>\n\t<string>" +
                       *identifier + "</string>\n</dict>\n</plist>\n");
    }
    return bundle;
}

std::string unique_identifier() {
    // The process id separates test processes running at once, and the counter separates calls
    // within one: process 42 gets endings "p42-1", then "p42-2".
    static int counter = 0;
    return "test.tavik.launcher.p" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

}  // namespace tavik_launcher::test
